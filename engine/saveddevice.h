// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SAVEDDEVICE_H
#define SAVEDDEVICE_H

#include <QString>

#include <string>

namespace engine {

// The device identifier the backups of an account in a destination directory were made with,
// from the states beside the mail: reusing it keeps the server's sync keys valid, so a backup
// goes on where it stopped whichever program made it. Only states of `user` count, and of
// `server` when it is given; among the folders' states, the one of the most recently saved state
// wins; without any, the device of the account's state (written when a run starts, before any
// folder is saved). Empty when the directory holds none.
std::string savedDeviceId(const QString& directory, const std::string& user,
                          const std::string& server = std::string());

} // namespace engine

#endif
