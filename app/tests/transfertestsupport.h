#ifndef TRANSFERTESTSUPPORT_H
#define TRANSFERTESTSUPPORT_H

// Shared pieces of the transfer and wizard tests: the widgets of a transfer row as the dialog
// lays them out, and a gate that holds download workers at a given message.

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

#include "syncthread.h"
#include "transferdialog.h"

namespace transfertest {

// The widgets of one folder row, found through the grid as the dialog lays them out.
struct Row {
    QLabel* image = nullptr;
    QLabel* name = nullptr;
    QLabel* error = nullptr;
    QProgressBar* bar = nullptr;
};

inline QGridLayout* gridOf(TransferDialog& dialog) {
    auto* area = dialog.findChild<QScrollArea*>(QStringLiteral("centerFrame"));
    return area && area->widget() ? qobject_cast<QGridLayout*>(area->widget()->layout()) : nullptr;
}

inline Row rowAt(TransferDialog& dialog, int r) {
    Row row;
    QGridLayout* grid = gridOf(dialog);
    if (grid == nullptr || grid->itemAtPosition(r, 1) == nullptr ||
        grid->itemAtPosition(r, 2) == nullptr)
        return row;
    row.image = qobject_cast<QLabel*>(grid->itemAtPosition(r, 1)->widget());
    auto* column = qobject_cast<QVBoxLayout*>(grid->itemAtPosition(r, 2)->layout());
    if (column == nullptr || column->count() != 2)
        return row;
    auto* labels = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
    if (labels == nullptr || labels->count() != 2)
        return row;
    row.name = qobject_cast<QLabel*>(labels->itemAt(0)->widget());
    row.error = qobject_cast<QLabel*>(labels->itemAt(1)->widget());
    row.bar = qobject_cast<QProgressBar*>(column->itemAt(1)->widget());
    return row;
}

inline QPushButton* buttonOf(TransferDialog& dialog) {
    return dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"));
}

// Holds the workers that announce message `at` (or later) before they fetch it, until open().
// Declared after the dialog, it opens itself first when the test ends, so that the dialog can
// always stop its workers; the workers keep its state alive for as long as they need it.
class Gate {
public:
    explicit Gate(int at) : state(std::make_shared<State>()) { state->at = at; }
    ~Gate() { open(); }

    void attach(SyncThread* worker) {
        std::shared_ptr<State> shared = state;
        QObject::connect(
            worker, &SyncThread::currentFolderMessage, worker,
            [shared](int count) {
                if (count < shared->at)
                    return;
                ++shared->held;
                while (!shared->opened.load())
                    QThread::msleep(2);
            },
            Qt::DirectConnection);
    }
    void open() { state->opened.store(true); }
    int waiting() const { return state->held.load(); }

private:
    struct State {
        int at = 0;
        std::atomic<bool> opened{false};
        std::atomic<int> held{0};
    };
    std::shared_ptr<State> state;
};

} // namespace transfertest

#endif
