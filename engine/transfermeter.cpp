// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfermeter.h"

#include <algorithm>
#include <cmath>

namespace engine {

void TransferMeter::add(qint64 ms, qint64 bytes, qint64 messages) {
    samples.push_back({ms, bytes, messages});
    // A sample exactly windowMs old stays. With a window of 5000, adding 6000 after 0 and 3000
    // drops only 0.
    while (samples.size() > 2 && ms - samples.front().ms > windowMs)
        samples.pop_front();
}

qint64 TransferMeter::spanMs() const {
    return samples.empty() ? 0 : samples.back().ms - samples.front().ms;
}

double TransferMeter::bytesPerSecond() const {
    const qint64 span = spanMs();
    // Also catches samples sharing one millisecond, which would otherwise divide by zero.
    if (span <= 0)
        return 0;
    // Samples hold running totals, so the two ends suffice: 3000 bytes more over 1500 ms gives
    // 2000.
    return double(samples.back().bytes - samples.front().bytes) * 1000.0 / double(span);
}

double TransferMeter::messagesPerSecond() const {
    const qint64 span = spanMs();
    if (span <= 0)
        return 0;
    return double(samples.back().messages - samples.front().messages) * 1000.0 / double(span);
}

qint64 TransferMeter::secondsLeft(qint64 messagesLeft) const {
    return secondsFor(messagesLeft, messagesPerSecond());
}

qint64 TransferMeter::secondsFor(qint64 messagesLeft, double messagesPerSecond) {
    if (messagesPerSecond <= 0)
        return -1;
    // A negative remainder counts as 0; 10 messages at 4 per second take 2.5, so 3.
    return qint64(std::ceil(double(std::max<qint64>(0, messagesLeft)) / messagesPerSecond));
}

} // namespace engine
