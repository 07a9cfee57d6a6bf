// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOGINCREDENTIALS_H
#define LOGINCREDENTIALS_H

#include <QMetaType>
#include <eas/connection.hpp>
#include <eas/credentials.hpp>
#include <eas/network.hpp>
#include <eas/request_gate.hpp>
#include <eas/tokens.hpp>
#include <memory>
#include <string>
#include <vector>

namespace engine {

// The device's policy key and the settings the server's policy holds.
using PolicyHolder = eas::policy_holder;
using PolicySetting = eas::policy_setting;

// What one sign-in produced: everything a connection to the account needs. The first four
// fields are in the order of the eas::connection constructor; configure() applies the rest.
// Copies share one credential source, so the password or the tokens are held once however
// many workers run.
struct LoginCredentials {
    LoginCredentials() = default;
    // Credentials that sign in with `password` (held in a new shared source).
    LoginCredentials(std::string server, std::string user, const std::string& password,
                     std::string deviceId)
        : server(std::move(server)), user(std::move(user)),
          source(eas::make_basic_credentials(password)), deviceId(std::move(deviceId)) {}

    std::string server;
    std::string user;
    // The run's one credential source, shared by every connection: the password, or for
    // accounts that sign in with OAuth the source of Bearer tokens. Secrets stay in memory only.
    std::shared_ptr<eas::credential_source> source{};
    std::string deviceId;
    // How the server is reached, with the run's in-memory cookies.
    eas::network_options network{};
    // The ActiveSync versions the server offered at sign-in, and the one chosen from them
    // (empty: the library's default).
    std::vector<std::string> offeredVersions{};
    std::string protocolVersion{};
    // The device's policy key, shared by every connection of the run so that the device is
    // provisioned once.
    std::shared_ptr<eas::policy_holder> policy{};
    // The run's requests in flight and the server's pauses, shared by every connection of the
    // run (the sign-in's, the counts', the workers'), so that no connection asks the server
    // while it has asked for a pause.
    std::shared_ptr<eas::request_gate> gate = std::make_shared<eas::request_gate>();
    // The device whose folder list the sign-in brought up to date (with FolderSync); a run
    // under another device (a destination's own) brings that device's list up to date first.
    std::string hierarchyDevice{};

    // The password when the account signs in with one, else empty.
    const std::string& password() const {
        static const std::string none;
        const auto* basic = dynamic_cast<const eas::basic_credentials*>(source.get());
        return basic ? basic->password() : none;
    }

    // The OAuth token source when the account signs in with tokens, else null.
    std::shared_ptr<eas::token_source> tokens() const {
        return std::dynamic_pointer_cast<eas::token_source>(source);
    }

    // The newest OAuth refresh token when the account signs in with tokens, else empty: what a
    // later run needs to sign in again.
    std::string refreshToken() const {
        const auto* oauth = dynamic_cast<const eas::oauth_token_source*>(source.get());
        return oauth ? oauth->current_refresh_token() : std::string();
    }
    // A new connection to the account, configured.
    std::unique_ptr<eas::connection> connect() const {
        auto connection = std::make_unique<eas::connection>(server, user, source, deviceId);
        configure(*connection);
        return connection;
    }

    // Gives a connection built from the first four fields the rest of what the sign-in found.
    void configure(eas::connection& connection) const {
        connection.set_network(network);
        connection.set_credentials(source);
        if (!protocolVersion.empty()) {
            connection.set_protocol_version(protocolVersion);
        }
        if (policy) {
            connection.set_policy(policy);
        }
        if (gate) {
            connection.set_request_gate(gate);
        }
    }
};

} // namespace engine

Q_DECLARE_METATYPE(engine::LoginCredentials)

#endif
