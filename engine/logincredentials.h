#ifndef LOGINCREDENTIALS_H
#define LOGINCREDENTIALS_H

#include <QMetaType>
#include <eas/connection.hpp>
#include <eas/network.hpp>
#include <eas/tokens.hpp>
#include <memory>
#include <string>
#include <vector>

namespace engine {

// What one sign-in produced: everything a connection to the account needs. The first four
// fields are in the order of the eas::connection constructor; configure() applies the rest.
struct LoginCredentials {
    std::string server;
    std::string user;
    std::string password;
    std::string deviceId;
    // Set for accounts that sign in with OAuth: the run's one source of Bearer tokens, shared by
    // every connection (the password is then empty). Tokens stay in memory only.
    std::shared_ptr<eas::token_source> tokens{};
    // How the server is reached, with the run's in-memory cookies.
    eas::network_options network{};
    // The ActiveSync versions the server offered at sign-in, and the one chosen from them
    // (empty: the library's default).
    std::vector<std::string> offeredVersions{};
    std::string protocolVersion{};
    // The device's policy key, shared by every connection of the run so that the device is
    // provisioned once.
    std::shared_ptr<eas::policy_holder> policy{};

    // Gives a connection built from the first four fields the rest of what the sign-in found.
    void configure(eas::connection& connection) const {
        connection.set_network(network);
        if (tokens) {
            connection.set_token_source(tokens);
        }
        if (!protocolVersion.empty()) {
            connection.set_protocol_version(protocolVersion);
        }
        if (policy) {
            connection.set_policy(policy);
        }
    }
};

} // namespace engine

Q_DECLARE_METATYPE(engine::LoginCredentials)

#endif
