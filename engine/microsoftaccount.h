// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef MICROSOFTACCOUNT_H
#define MICROSOFTACCOUNT_H

#include <QString>
#include <QUrl>

class QSettings;

namespace engine {

// Addresses of Microsoft's personal accounts (outlook.com, hotmail.*, live.*, msn.com), which
// sign in with OAuth 2.0 in the browser instead of a password.
bool isMicrosoftAddress(const QString& email);

// Where and how a Microsoft sign-in happens. Every value is a setting with today's published
// default; the client id's default is the build option QUILLMERE_OAUTH_CLIENT_ID.
struct MicrosoftSignInSettings {
    QString clientId;
    QString scope;
    QUrl authorizeUrl;
    QUrl tokenUrl;
    // The device authorization endpoint (sign-in with a code entered on another device).
    QUrl deviceAuthorizationUrl;
    // The ActiveSync endpoint for the account.
    QString activeSyncUrl;

    // Both use the authority of the setting "oauth.authority" ("common" by default, which takes
    // personal and work accounts alike).
    // For personal accounts.
    static MicrosoftSignInSettings personal(const QSettings& settings);
    // For work and school accounts of Microsoft 365.
    static MicrosoftSignInSettings work(const QSettings& settings);
};

} // namespace engine

#endif
