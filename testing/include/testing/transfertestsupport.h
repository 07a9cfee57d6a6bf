// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TRANSFERTESTSUPPORT_H
#define TRANSFERTESTSUPPORT_H

// Shared pieces of the transfer and wizard tests: the transfer page as the user reads it (rows,
// heading, buttons), and a gate that holds download workers at a given message.

#include <QLabel>
#include <QLayout>
#include <QList>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>

#include <atomic>
#include <memory>

#include "syncthread.h"
#include "testing/worker_gate.h"
#include "transferdialog.h"

namespace transfertest {

// One folder row as the user sees it: the folder's name, its status text, its bar and the
// icon's accessible name ("Downloading", "Done" or "Failed").
struct Row {
    QWidget* widget = nullptr;
    QLabel* name = nullptr;
    QLabel* status = nullptr;
    QLabel* icon = nullptr;
    QProgressBar* bar = nullptr;

    bool busy() const { return bar->minimum() == 0 && bar->maximum() == 0; }
    bool full() const { return bar->maximum() > 0 && bar->value() == bar->maximum(); }
    // What the bar reads, e.g. "12 of 60"; empty for a busy bar.
    QString barText() const { return busy() ? QString() : bar->text(); }
};

// The rows from top to bottom.
inline QList<Row> rowsOf(TransferDialog& dialog) {
    QList<Row> rows;
    auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("rows"));
    if (area == nullptr || area->widget() == nullptr)
        return rows;
    QLayout* layout = area->widget()->layout();
    for (int i = 0; layout != nullptr && i < layout->count(); ++i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (widget == nullptr || widget->objectName() != QStringLiteral("folderRow"))
            continue;
        Row row;
        row.widget = widget;
        row.name = widget->findChild<QLabel*>(QStringLiteral("folderName"));
        row.status = widget->findChild<QLabel*>(QStringLiteral("folderStatus"));
        row.icon = widget->findChild<QLabel*>(QStringLiteral("folderIcon"));
        row.bar = widget->findChild<QProgressBar*>(QStringLiteral("folderProgress"));
        rows.append(row);
    }
    return rows;
}

// Row r, counting from 1 as the user reads them.
inline Row rowAt(TransferDialog& dialog, int r) {
    return rowsOf(dialog).value(r - 1);
}

inline Row rowNamed(TransferDialog& dialog, const QString& name) {
    for (const Row& row : rowsOf(dialog))
        if (row.name->text() == name)
            return row;
    return Row();
}

inline QString headingOf(TransferDialog& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("heading"))->text();
}

inline QString overallOf(TransferDialog& dialog) {
    return dialog.findChild<QLabel*>(QStringLiteral("overall"))->text();
}

// Stop, later Close.
inline QPushButton* buttonOf(TransferDialog& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("closeButton"));
}

inline QPushButton* retryButtonOf(TransferDialog& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("retryButton"));
}

inline QPushButton* openFolderButtonOf(TransferDialog& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("openFolderButton"));
}

inline bool finished(TransferDialog& dialog) {
    return buttonOf(dialog)->text() == QStringLiteral("&Close") && buttonOf(dialog)->isEnabled();
}

using Gate = testsupport::WorkerGate;

} // namespace transfertest

#endif
