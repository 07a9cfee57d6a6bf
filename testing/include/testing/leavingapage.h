// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LEAVINGAPAGE_H
#define LEAVINGAPAGE_H

#include <QAbstractButton>
#include <QDialog>
#include <QtTest>

// The ways a user leaves a wizard page backwards, as the rows of a data-driven test with the
// column "how", and doing it.
namespace leavingapage {

enum Way { BackButton, EscapeKey, WindowClosed, AltB };

inline void addWays() {
    QTest::addColumn<int>("how");
    QTest::newRow("Back button") << int(BackButton);
    QTest::newRow("Escape key") << int(EscapeKey);
    QTest::newRow("window closed") << int(WindowClosed);
    QTest::newRow("Alt+B") << int(AltB);
}

inline void leave(QDialog& dialog, QAbstractButton* back, int how) {
    switch (how) {
    case BackButton:
        QTest::mouseClick(back, Qt::LeftButton);
        break;
    case EscapeKey:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
    case WindowClosed:
        dialog.close();
        break;
    default:
        QTest::keyClick(&dialog, Qt::Key_B, Qt::AltModifier);
        break;
    }
}

} // namespace leavingapage

#endif
