// SPDX-License-Identifier: GPL-3.0-or-later
#include "microsoftaccount.h"

#include "settingskeys.h"

#include <QSettings>
#include <QStringList>

namespace engine {

#ifndef QUILLMERE_OAUTH_CLIENT_ID
// Recognizes addresses of Microsoft's personal accounts and assembles the settings a sign-in
// needs. personal() and work() hand load() their own endpoint keys and default ActiveSync address,
// while authority, client id and scope come from keys the two share. load() settles the authority
// first, since the default endpoints are built from it, and reads each setting through value(),
// which supplies the default.
#define QUILLMERE_OAUTH_CLIENT_ID ""
#endif

namespace {

const char identityPlatform[] = "https://login.microsoftonline.com/";

// Surrounding spaces are dropped and a blank setting counts as unset, so clearing a field brings
// the default back.
QString value(const QSettings& settings, const char* key, const QString& fallback) {
    const QString configured = settings.value(QLatin1String(key)).toString().trimmed();
    return configured.isEmpty() ? fallback : configured;
}

MicrosoftSignInSettings load(const QSettings& settings, const char* authorizeKey,
                             const char* tokenKey, const char* deviceKey, const char* urlKey,
                             const char* defaultUrl) {
    // Only the characters of a tenant name or id: the value becomes part of an address.
    QString authority = value(settings, kOAuthAuthorityKey, QLatin1String(kDefaultOAuthAuthority));
    // One bad character discards the whole authority: "contoso.com" passes, "a/b" becomes the
    // default. The test for 0x80 is needed because isLetterOrNumber() also accepts letters outside
    // ASCII.
    for (const QChar c : authority) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('-') &&
            c != QLatin1Char('.')) {
            authority = QLatin1String(kDefaultOAuthAuthority);
            break;
        }
    }
    const QString base = QLatin1String(identityPlatform) + authority;
    MicrosoftSignInSettings s;
    s.clientId = value(settings, kOAuthClientIdKey, QStringLiteral(QUILLMERE_OAUTH_CLIENT_ID));
    s.scope = value(settings, kOAuthScopeKey, QLatin1String(kDefaultOAuthScope));
    // A configured endpoint replaces the built one whole, so the authority then has no effect on
    // it.
    s.authorizeUrl =
        QUrl(value(settings, authorizeKey, base + QLatin1String("/oauth2/v2.0/authorize")));
    s.tokenUrl = QUrl(value(settings, tokenKey, base + QLatin1String("/oauth2/v2.0/token")));
    s.deviceAuthorizationUrl =
        QUrl(value(settings, deviceKey, base + QLatin1String("/oauth2/v2.0/devicecode")));
    s.activeSyncUrl = value(settings, urlKey, QLatin1String(defaultUrl));
    return s;
}

} // namespace

bool isMicrosoftAddress(const QString& email) {
    // The last @ counts, since a quoted local part may hold one too.
    const int at = email.lastIndexOf(QLatin1Char('@'));
    if (at < 0) {
        return false;
    }
    const QString domain = email.mid(at + 1).trimmed().toLower();
    const QStringList labels = domain.split(QLatin1Char('.'));
    if (labels.size() < 2) {
        return false;
    }
    const QString first = labels.first();
    // "hotmail.co.uk" passes with its three labels; outlook and msn count only under .com.
    return domain == QLatin1String("outlook.com") || domain == QLatin1String("msn.com") ||
           (labels.size() <= 3 &&
            (first == QLatin1String("hotmail") || first == QLatin1String("live")));
}

MicrosoftSignInSettings MicrosoftSignInSettings::personal(const QSettings& settings) {
    return load(settings, kOAuthPersonalAuthorizeKey, kOAuthPersonalTokenKey,
                kOAuthPersonalDeviceKey, kPersonalActiveSyncUrlKey, kDefaultPersonalActiveSyncUrl);
}

MicrosoftSignInSettings MicrosoftSignInSettings::work(const QSettings& settings) {
    return load(settings, kOAuthWorkAuthorizeKey, kOAuthWorkTokenKey, kOAuthWorkDeviceKey,
                kWorkActiveSyncUrlKey, kDefaultWorkActiveSyncUrl);
}

} // namespace engine
