// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TERMINALPROGRESS_H
#define TERMINALPROGRESS_H

#include <QString>
#include <QtGlobal>

#include "transfermeter.h"

#include <cstdio>
#include <vector>

// One progress line per folder on a terminal, redrawn in place:
//     "Inbox 1,234/5,000 12.3 MB 180 msg/s 0:21 left"
// The rate is taken over the last few seconds; the total and the time left appear once known.
class TerminalProgress {
public:
    struct Folder {
        QString name;
        qint64 messages = 0;  // begun by this run
        qint64 expected = -1; // to fetch, -1 when unknown
        qint64 bytes = 0;     // added to the mailbox by this run
        QString state;        // empty while running; else "done", "failed: ...", ...
        QString note;         // while not ended, in place of the rate: "waiting", the server's
                              // pause ("Server asked to wait 30 s")
    };

    explicit TerminalProgress(std::FILE* out) : out(out) {}

    // The terminal's size, instead of asking the terminal (for tests). The drawing never takes
    // more than rows - 1 lines, nor a line more than columns - 1 characters, so that redrawing
    // in place still lands where it began: folders beyond that are summed up in one last line,
    // finished ones first.
    void setTerminalSize(int rows, int columns);

    // Draws the lines again with the new figures (the first call draws them).
    void update(const std::vector<Folder>& folders, qint64 elapsedMs);
    // Leaves the last drawing on the screen; later output goes below it.
    void finish();

    // One folder's line; `messagesPerSecond` < 0 when no rate is known yet.
    static QString line(const Folder& folder, double messagesPerSecond);
    // "1,234", with the user's digit grouping (English grouping in the C locale).
    static QString number(qint64 n);
    // "12.3 MB".
    static QString size(qint64 bytes);
    // "0:21", "1:02:03".
    static QString duration(qint64 seconds);

private:
    // Rows and columns of the terminal; 0 when unknown.
    void terminalSize(int& rows, int& columns) const;

    std::FILE* out;
    int fixedRows = 0;
    int fixedColumns = 0;
    int drawnLines = 0;
    std::vector<engine::TransferMeter> meters; // one per folder
};

#endif
