// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef METAOBJECTTABLE_H
#define METAOBJECTTABLE_H

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>

// A class's own signals and slots in meta-object order, each as
// "signal|slot signature [parameter names]", for comparing against the designed tables.
inline QStringList ownMethods(const QMetaObject& mo) {
    QStringList out;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        const QMetaMethod m = mo.method(i);
        QStringList names;
        for (const QByteArray& n : m.parameterNames())
            names << QString::fromLatin1(n);
        out << QStringLiteral("%1 %2 [%3]")
                   .arg(m.methodType() == QMetaMethod::Signal ? QStringLiteral("signal")
                                                              : QStringLiteral("slot"),
                        QString::fromLatin1(m.methodSignature()), names.join(u','));
    }
    return out;
}

#endif
