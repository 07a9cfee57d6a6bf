// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ENGINE_TRANSFERMETER_H
#define ENGINE_TRANSFERMETER_H

#include <QtGlobal>

#include <deque>

namespace engine {

// The rate of a download and the time it still needs, from samples of what it has done so far.
//
// Each sample is a moment (milliseconds on one clock) with the bytes and messages done by then.
// The rate is taken over the recent past: samples older than the window are dropped, but the
// two newest are always kept, so that a slow sampler still gets a rate.
class TransferMeter {
public:
    explicit TransferMeter(qint64 windowMs) : windowMs(windowMs) {}

    void add(qint64 ms, qint64 bytes, qint64 messages);
    void clear() { samples.clear(); }

    // The time the samples span; 0 with fewer than two.
    qint64 spanMs() const;
    // Over the span; 0 when the span is empty.
    double bytesPerSecond() const;
    double messagesPerSecond() const;
    // Whole seconds (rounded up) to do `messagesLeft` more messages at the present rate; -1 when
    // no messages are being done.
    qint64 secondsLeft(qint64 messagesLeft) const;
    // The same for a rate known otherwise.
    static qint64 secondsFor(qint64 messagesLeft, double messagesPerSecond);

private:
    struct Sample {
        qint64 ms;
        qint64 bytes;
        qint64 messages;
    };

    qint64 windowMs;
    std::deque<Sample> samples;
};

} // namespace engine

#endif
