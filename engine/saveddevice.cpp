// SPDX-License-Identifier: GPL-3.0-or-later
#include "saveddevice.h"

#include "accountstate.h"
#include "destination.h"

namespace engine {

// Asks the folders' saved states first, and reads the account's own state only when they yield no
// identifier.
std::string savedDeviceId(const QString& directory, const std::string& user,
                          const std::string& server) {
    const std::string fromFolders = Destination::savedDeviceId(directory, user, server);
    if (!fromFolders.empty())
        return fromFolders;
    AccountState account;
    // The state read must name `user` itself; an empty `server` matches whatever server it holds.
    if (AccountState::read(directory, user, account) != AccountState::Read::Ok ||
        account.user != user || (!server.empty() && account.server != server))
        return std::string();
    return account.deviceId;
}

} // namespace engine
