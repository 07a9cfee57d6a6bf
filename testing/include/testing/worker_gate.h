// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_WORKER_GATE_H
#define TESTSUPPORT_WORKER_GATE_H

#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>

#include "syncthread.h"

// Test support only: the engine's names unqualified.
using namespace engine;

namespace testsupport {

/// Holds the download workers that announce message `at` (or a later one) before they fetch it,
/// until open(). Declared after whatever owns the workers, it opens itself first when it goes,
/// so that the owner can always stop them; the workers keep its state alive for as long as they
/// need it.
class WorkerGate {
public:
    explicit WorkerGate(int at) : state(std::make_shared<State>()) { state->at = at; }
    ~WorkerGate() { open(); }
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    void attach(engine::SyncThread* worker) {
        std::shared_ptr<State> shared = state;
        QObject::connect(
            worker, &engine::SyncThread::currentFolderMessage, worker,
            [shared](int count) {
                if (count < shared->at)
                    return;
                ++shared->held;
                ++shared->inside;
                while (!shared->opened.load())
                    QThread::msleep(2);
                --shared->inside;
            },
            Qt::DirectConnection);
    }
    void open() { state->opened.store(true); }
    /// How many times a worker has been held so far.
    int waiting() const { return state->held.load(); }
    /// Whether a worker is being held now.
    bool holding() const { return state->inside.load() > 0; }

private:
    struct State {
        int at = 0;
        std::atomic<bool> opened{false};
        std::atomic<int> held{0};
        std::atomic<int> inside{0};
    };
    std::shared_ptr<State> state;
};

} // namespace testsupport

#endif
