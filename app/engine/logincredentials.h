#ifndef LOGINCREDENTIALS_H
#define LOGINCREDENTIALS_H

#include <QMetaType>
#include <eas/connection.hpp>
#include <eas/network.hpp>
#include <eas/tokens.hpp>
#include <memory>
#include <string>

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

    // Gives a connection built from the first four fields the rest of what the sign-in found.
    void configure(eas::connection& connection) const {
        connection.set_network(network);
        if (tokens) {
            connection.set_token_source(tokens);
        }
    }
};

Q_DECLARE_METATYPE(LoginCredentials)

#endif
