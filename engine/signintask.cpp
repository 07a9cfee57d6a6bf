// SPDX-License-Identifier: GPL-3.0-or-later
#include "signintask.h"

#include <eas/connection.hpp>
#include <eas/folder_hierarchy.hpp>

namespace engine {

void SignInTask::cancel() {
    canceled_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) {
        connection_->cancel();
    }
}

SignInTask::Outcome SignInTask::run(const Input& input) {
    Outcome outcome;
    try {
        return attempt(input, outcome);
    } catch (const eas::connection_error& e) {
        outcome.ok = false;
        outcome.kind = canceled_ ? eas::failure::canceled : e.kind();
        outcome.message = e.what();
    } catch (const std::exception& e) {
        // An answer that cannot be read: not the user's fault, and nothing to retry with.
        outcome.ok = false;
        outcome.kind = canceled_ ? eas::failure::canceled : eas::failure::not_activesync;
        outcome.message = e.what();
    }
    return outcome;
}

SignInTask::Outcome SignInTask::attempt(const Input& input, Outcome& outcome) {
    std::string server = input.server;
    std::string user = input.email;
    if (server.empty()) {
        eas::autodiscover::settings how;
        how.network = input.network;
        how.lookup = input.lookup;
        how.ask = input.consent;
        how.canceled = &canceled_;
        const auto basic = std::dynamic_pointer_cast<eas::basic_credentials>(input.credentials);
        const eas::autodiscover::result found = eas::autodiscover::discover(
            input.email, basic ? basic->password() : std::string(), how);
        server = found.url;
        user = found.email;
    }
    outcome.server = server;

    eas::connection connection(server, user, input.credentials, input.deviceId);
    outcome.credentials.server = server;
    outcome.credentials.user = user;
    outcome.credentials.source = input.credentials;
    outcome.credentials.deviceId = input.deviceId;
    outcome.credentials.network = input.network;
    outcome.credentials.policy =
        input.policy ? input.policy : std::make_shared<eas::policy_holder>();
    outcome.credentials.configure(connection);
    // A move to another site (X-MS-Location) needs the same consent as Autodiscover's.
    connection.set_redirect_consent(input.consent);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = &connection;
        // A cancel that came before the connection existed ends its first exchange.
        if (canceled_) {
            connection.cancel();
        }
    }
    struct forget {
        SignInTask* task;
        ~forget() {
            std::lock_guard<std::mutex> lock(task->mutex_);
            task->connection_ = nullptr;
        }
    } forgetting{this};

    outcome.credentials.offeredVersions =
        connection.check_protocol_version(input.maxProtocolVersion);
    outcome.credentials.protocolVersion = connection.protocol_version();
    // The kept list only when it is this device's on this server.
    eas::foldersync::hierarchy kept;
    if (input.keptHierarchy.belongsTo(server, user, input.deviceId) &&
        !input.keptHierarchy.server.empty()) {
        kept.sync_key = input.keptHierarchy.syncKey;
        kept.folders = input.keptHierarchy.folders;
    }
    const eas::foldersync::hierarchy hierarchy = eas::foldersync::sync_hierarchy(connection, kept);
    if (hierarchy.status != eas::errc::success) {
        outcome.kind = hierarchy.status == eas::errc::credentials_refused
                           ? eas::failure::unauthorized
                           : eas::failure::other;
        outcome.message =
            "The server refused the folder list (status " + std::to_string(hierarchy.status) + ")";
        if (hierarchy.status == eas::errc::maximum_devices_reached) {
            outcome.kind = eas::failure::provisioning;
            outcome.message = eas::connection::device_limit_text;
        }
        return outcome;
    }
    // The server moved the account: the downloads, and later runs, go to the new address.
    const std::string moved = connection.redirected_endpoint();
    if (!moved.empty()) {
        outcome.server = moved;
        outcome.credentials.server = moved;
    }
    outcome.ok = true;
    outcome.folders = hierarchy.folders;
    outcome.credentials.hierarchyDevice = input.deviceId;
    outcome.hierarchy.server = outcome.credentials.server;
    outcome.hierarchy.user = user;
    outcome.hierarchy.deviceId = input.deviceId;
    outcome.hierarchy.syncKey = hierarchy.sync_key;
    outcome.hierarchy.folders = hierarchy.folders;
    // A list kept for the old address is this one's too once the server moved the account.
    outcome.hierarchyChanged = hierarchy.changed || outcome.credentials.server != server;
    outcome.hierarchyReset = hierarchy.reset;
    return outcome;
}

} // namespace engine
