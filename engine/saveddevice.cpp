#include "saveddevice.h"

#include "accountstate.h"
#include "destination.h"

namespace engine {

std::string savedDeviceId(const QString& directory, const std::string& user,
                          const std::string& server) {
    const std::string fromFolders = Destination::savedDeviceId(directory, user, server);
    if (!fromFolders.empty())
        return fromFolders;
    AccountState account;
    const bool accountRead =
        AccountState::read(directory, user, account) == AccountState::Read::Ok &&
        account.user == user && !account.deviceId.empty();
    if (accountRead && (server.empty() || account.server == server))
        return account.deviceId;
    if (server.empty())
        return std::string();
    // The same account reached at another address of its server (Autodiscover found another
    // host name than an earlier run, or the server moved it): its backup here goes on with its
    // own device rather than starting every folder again under a new one.
    const std::string anyServer = Destination::savedDeviceId(directory, user);
    if (!anyServer.empty())
        return anyServer;
    return accountRead ? account.deviceId : std::string();
}

} // namespace engine
