// SPDX-License-Identifier: GPL-3.0-or-later
#include "terminalprogress.h"

#include "displaytext.h"
#include "sizetext.h"
#include "transfermeter.h"

#include <QLocale>

#include <algorithm>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace engine;

namespace {

// The rate is measured over this much of the recent past.
const qint64 rateWindowMs = 5000;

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
    return sizeText(bytes, numberLocale());
}

QString TerminalProgress::duration(qint64 seconds) {
    // A negative estimate is shown as 0:00.
    if (seconds < 0)
        seconds = 0;
    // 3723 seconds give h = 1, m = 62 % 60 = 2 and s = 3, so "1:02:03". Below an hour the minutes
    // lead and are not padded: 21 gives "0:21".
    const qint64 h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString TerminalProgress::line(const Folder& folder, double messagesPerSecond) {
    QString text = displayText(folder.name) + QLatin1Char(' ') + number(folder.messages);
    // The total is not allowed to fall below the count: 12 messages where 10 were expected read
    // "12/12".
    if (folder.expected >= 0)
        text += QLatin1Char('/') + number(std::max(folder.expected, folder.messages));
    text += QLatin1Char(' ') + size(folder.bytes);
    // A state outranks a note and a note outranks the rate; each of the first two ends the line.
    if (!folder.state.isEmpty())
        return text + QLatin1Char(' ') + displayText(folder.state);
    if (!folder.note.isEmpty())
        return text + QLatin1Char(' ') + displayText(folder.note);
    if (messagesPerSecond >= 0) {
        // Adding 0.5 before the cut rounds to the nearest whole number: 179.6 becomes 180. A rate
        // of 0 is still shown, but no time left can be worked out from it.
        text += QStringLiteral(" %1 msg/s").arg(qint64(messagesPerSecond + 0.5));
        if (folder.expected >= 0 && messagesPerSecond > 0) {
            text += QStringLiteral(" %1 left")
                        .arg(duration(TransferMeter::secondsFor(folder.expected - folder.messages,
                                                                messagesPerSecond)));
        }
    }
    return text;
}

void TerminalProgress::update(const std::vector<Folder>& folders, qint64 elapsedMs) {
    // Each folder's rate over the same moments.
    if (meters.size() != folders.size())
        meters.assign(folders.size(), TransferMeter(rateWindowMs));
    for (std::size_t i = 0; i < folders.size(); ++i)
        meters[i].add(elapsedMs, folders[i].bytes, folders[i].messages);

    int rows = 0, columns = 0;
    terminalSize(rows, columns);
    // Which folders get a line: all of them when they fit; else the running ones before the
    // finished ones, in their order, and one line for the rest.
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < folders.size(); ++i)
        shown.push_back(i);
    std::size_t hidden = 0;
    if (rows > 1 && folders.size() > std::size_t(rows - 1)) {
        const std::size_t room = std::size_t(std::max(rows - 2, 0));
        std::stable_partition(shown.begin(), shown.end(),
                              [&](std::size_t i) { return folders[i].state.isEmpty(); });
        hidden = shown.size() - room;
        shown.resize(room);
        // The partition moved the running folders to the front; sorting the indexes brings back
        // the caller's order.
        std::sort(shown.begin(), shown.end());
    }
    std::vector<QString> lines;
    for (const std::size_t i : shown) {
        // Less than a second of samples gives no usable rate, and -1 makes line() leave it out.
        const double rate = meters[i].spanMs() >= 1000 ? meters[i].messagesPerSecond() : -1;
        lines.push_back(line(folders[i], rate));
    }
    if (hidden > 0)
        lines.push_back(QStringLiteral("and %1 more %2")
                            .arg(number(qint64(hidden)), hidden == 1 ? QStringLiteral("folder")
                                                                     : QStringLiteral("folders")));

    QByteArray text;
    // Climbs back to the first line of the last drawing; on the first call there is nothing to
    // climb.
    if (drawnLines > 0)
        text += "\x1b[" + QByteArray::number(drawnLines) + "A";
    for (QString& l : lines) {
        // A line that wraps would take two rows and the next redraw would climb too few.
        if (columns > 1 && l.size() > columns - 1)
            l = l.left(columns - 2) + QChar(0x2026);
        text += "\r\x1b[2K" + l.toLocal8Bit() + "\n";
    }
    // A drawing with fewer lines than the last leaves the rest below it cleared.
    for (int extra = int(lines.size()); extra < drawnLines; ++extra)
        text += "\r\x1b[2K\n";
    // The cleared lines also end in a newline, so the cursor stays below the tallest drawing so
    // far. After 5 lines and then 3, the next call must still climb 5.
    drawnLines = std::max(drawnLines, int(lines.size()));
    std::fputs(text.constData(), out);
    std::fflush(out);
}

void TerminalProgress::setTerminalSize(int rows, int columns) {
    fixedRows = rows;
    fixedColumns = columns;
}

void TerminalProgress::terminalSize(int& rows, int& columns) const {
    rows = fixedRows;
    columns = fixedColumns;
    winsize size{};
    // A fixed size wins for its own dimension, and only a missing one is asked for. If the request
    // fails, as it does when the output is not a terminal, the value stays 0 and sets no limit.
    if ((rows == 0 || columns == 0) && ioctl(fileno(out), TIOCGWINSZ, &size) == 0) {
        rows = rows ? rows : size.ws_row;
        columns = columns ? columns : size.ws_col;
    }
}

void TerminalProgress::finish() {
    // With 0 here a later update() starts a new drawing below this one instead of climbing into
    // it.
    drawnLines = 0;
    meters.clear();
}
