#ifndef LOGINCREDENTIALS_H
#define LOGINCREDENTIALS_H

#include <QMetaType>
#include <string>

// What one sign-in produced: everything a connection to the account needs, in the order of the
// eas::connection constructor.
struct LoginCredentials {
    std::string server;
    std::string user;
    std::string password;
    std::string deviceId;
};

Q_DECLARE_METATYPE(LoginCredentials)

#endif
