// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef REFRESHTOKENSTORE_H
#define REFRESHTOKENSTORE_H

#include <QString>

namespace engine {

// The OAuth refresh token of an account, kept in the desktop's secret store (the Secret Service
// of GNOME Keyring or KWallet, through QtKeychain) under the service name "Quillmere" and the
// account's address. Nothing is ever written anywhere else: when no secret store answers, the
// token is simply not kept.
//
// The calls wait for the secret store's answer (at most `timeoutMs`), running a local event
// loop; they need a QCoreApplication and belong on the thread that runs it.
class RefreshTokenStore {
public:
    enum Status {
        Ok,
        NotFound,    // nothing is kept for the address
        Unavailable, // no secret store answers (a machine without a desktop session)
        Failed,      // the secret store answered with an error (locked, access refused, ...)
    };

    // Long enough for a user to unlock a keyring when it asks.
    static constexpr int kDefaultTimeoutMs = 25000;

    // The token kept for `address` into `token` (left alone unless Ok).
    static Status read(const QString& address, QString* token, QString* message = nullptr,
                       int timeoutMs = kDefaultTimeoutMs);
    // Keeps `token` for `address`, replacing any earlier one.
    static Status write(const QString& address, const QString& token, QString* message = nullptr,
                        int timeoutMs = kDefaultTimeoutMs);
    // Forgets the token kept for `address`. When none was kept the answer is Ok or NotFound,
    // depending on the secret store (the Secret Service does not tell).
    static Status remove(const QString& address, QString* message = nullptr,
                         int timeoutMs = kDefaultTimeoutMs);

    // The service name the secrets are kept under.
    static QString serviceName();
};

// The password of an account (server and address), kept in the same secret store under the same
// service name, under its own key ("password " + the address in lower case + " " + the server's
// URL), apart from the account's refresh token. Written only when the user asks for it
// ("Remember password"), read by scheduled backups. The same statuses, the same rules: nothing
// is ever written anywhere else, and the calls wait on the main thread.
class PasswordStore {
public:
    using Status = RefreshTokenStore::Status;

    static Status read(const QString& address, const QString& server, QString* password,
                       QString* message = nullptr,
                       int timeoutMs = RefreshTokenStore::kDefaultTimeoutMs);
    static Status write(const QString& address, const QString& server, const QString& password,
                        QString* message = nullptr,
                        int timeoutMs = RefreshTokenStore::kDefaultTimeoutMs);
    static Status remove(const QString& address, const QString& server, QString* message = nullptr,
                         int timeoutMs = RefreshTokenStore::kDefaultTimeoutMs);
};

} // namespace engine

#endif
