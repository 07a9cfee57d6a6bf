/*
 * Draws one progress line per folder on a terminal and redraws the block in place. An update
 * records the message counts with their time, derives rates from the oldest sample kept, then
 * overwrites the lines drawn last time. Folders are paired with older samples by index, so their
 * order must stay the same between updates until finish().
 */
#include "terminalprogress.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// The rate is measured over this much of the recent past.
const qint64 rateWindowMs = 5000;

// The C locale omits digit grouping, so US English stands in for it.
QLocale numberLocale() {
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

} // namespace

QString TerminalProgress::number(qint64 n) {
    return numberLocale().toString(n);
}

QString TerminalProgress::size(qint64 bytes) {
    return numberLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

QString TerminalProgress::duration(qint64 seconds) {
    if (seconds < 0)
        seconds = 0;
    // 3725 seconds gives 1, 2 and 5, shown as 1:02:05.
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString TerminalProgress::line(const Folder& folder, double messagesPerSecond) {
    QString text = folder.name + QLatin1Char(' ') + number(folder.messages);
    // A negative expected count means unknown. The total never shows below the count: 12 of 10
    // reads 12/12.
    if (folder.expected >= 0)
        text += QLatin1Char('/') + number(std::max(folder.expected, folder.messages));
    text += QLatin1Char(' ') + size(folder.bytes);
    if (!folder.state.isEmpty())
        return text + QLatin1Char(' ') + folder.state;
    if (messagesPerSecond >= 0) {
        text += QStringLiteral(" %1 msg/s").arg(qint64(messagesPerSecond + 0.5));
        // A zero rate would divide by zero below. Rounding up turns 5 messages at 2 per second
        // into 0:03.
        if (folder.expected >= 0 && messagesPerSecond > 0) {
            const qint64 left = std::max<qint64>(0, folder.expected - folder.messages);
            text += QStringLiteral(" %1 left")
                        .arg(duration(qint64(std::ceil(double(left) / messagesPerSecond))));
        }
    }
    return text;
}

void TerminalProgress::update(const std::vector<Folder>& folders, qint64 elapsedMs) {
    Sample now{elapsedMs, {}};
    for (const Folder& folder : folders)
        now.messages.push_back(folder.messages);
    samples.push_back(now);
    // Two samples always stay, so updates further apart than the window still yield a rate.
    while (samples.size() > 2 && elapsedMs - samples.front().ms > rateWindowMs)
        samples.pop_front();
    const Sample& first = samples.front();
    const qint64 span = elapsedMs - first.ms;

    QByteArray text;
    if (drawnLines > 0)
        text += "\x1b[" + QByteArray::number(drawnLines) + "A";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        double rate = -1;
        // With under a second of history the rate stays -1, which line() leaves out.
        if (span >= 1000 && i < first.messages.size())
            rate = double(folders[i].messages - first.messages[i]) * 1000.0 / double(span);
        text += "\r\x1b[2K" + line(folders[i], rate).toLocal8Bit() + "\n";
    }
    drawnLines = int(folders.size());
    std::fputs(text.constData(), out);
    std::fflush(out);
}

// The next update then draws below the old block instead of over it.
void TerminalProgress::finish() {
    drawnLines = 0;
    samples.clear();
}
