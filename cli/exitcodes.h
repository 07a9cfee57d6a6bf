// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EXITCODES_H
#define EXITCODES_H

// The command's exit status, for scripts and schedulers.
namespace exitcode {
const int complete = 0;          // every chosen folder is complete
const int folderFailed = 1;      // some folder failed
const int usage = 2;             // the command line (or the password source) is wrong
const int signInRefused = 3;     // the server refused the credentials
const int serverUnreachable = 4; // the server was not found, cannot be reached or is not one
const int destination = 5;       // the destination cannot be written (or another run holds it)
// Stopped by a signal: 128 + its number, as shells report it.
inline int stoppedBy(int signal) {
    return 128 + signal;
}
} // namespace exitcode

#endif
