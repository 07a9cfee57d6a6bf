// SPDX-License-Identifier: GPL-3.0-or-later
#include "destinationcheck.h"

#include "sizetext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryFile>

namespace {

// Turns typed text into a usable folder and tests that folder by really using it. destinationPath
// comes first and gives an absolute path or nothing; prepareDestination then returns at the first
// check that fails. Its messages are translated in the context "StoreLocationDialog", so they must
// be listed there in the catalogues.
QString tr(const char* text) {
    return QCoreApplication::translate("StoreLocationDialog", text);
}

} // namespace

QString destinationPath(const QString& typed) {
    QString path = typed.trimmed();
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    // "~name/mail" is not expanded above, so it counts as relative and is refused, like "mail".
    if (path.isEmpty() || QDir::isRelativePath(path))
        return QString();
    return QDir::cleanPath(path);
}

QString prepareDestination(const QString& path, qint64 neededBytes) {
    const QString shown = QDir::toNativeSeparators(path);
    const QFileInfo info(path);
    if (info.exists() && !info.isDir())
        return tr("\u201c%1\u201d is a file, not a folder. Choose a folder.").arg(shown);
    if (!info.exists() && !QDir().mkpath(path)) {
        return tr("The folder \u201c%1\u201d cannot be created. Check the path and that you may "
                  "write in its parent folder.")
            .arg(shown);
    }

    // Creating a file is the test. It needs the folder made above, and QTemporaryFile deletes it
    // when the function returns.
    QTemporaryFile probe(QDir(path).filePath(QStringLiteral(".quillmere-write-test-XXXXXX")));
    if (!probe.open()) {
        return tr("Quillmere cannot write into \u201c%1\u201d (%2). Choose a folder you may "
                  "write to.")
            .arg(shown, probe.errorString());
    }
    probe.close();

    if (neededBytes > 0) {
        const QStorageInfo storage(path);
        // -1 means the room is unknown, which does not stop the user.
        const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
        if (available >= 0 && available < neededBytes) {
            return tr("There is not enough room in \u201c%1\u201d: the messages need about %2, "
                      "and %3 are free.")
                .arg(shown, engine::sizeText(neededBytes), engine::sizeText(available));
        }
    }
    return QString();
}
