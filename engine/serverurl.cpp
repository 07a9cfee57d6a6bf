// SPDX-License-Identifier: GPL-3.0-or-later
#include "serverurl.h"

#include "settingskeys.h"

#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace engine {

namespace {

// Reduces a server typed by the user or kept in the settings to scheme, host and port, or to an
// empty string when it is refused. The remembered setting goes through the same check as typed
// text, so a value edited by hand gains nothing. Plain http depends on the loopback helpers, which
// compare text and never look a name up.
bool isIpv4Loopback(const QString& host) {
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        if (!ok || part.isEmpty() || value < 0 || value > 255) {
            return false;
        }
    }
    return parts.first() == QLatin1String("127");
}

bool isLoopbackHost(const QString& host) {
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           host == QLatin1String("::1") || isIpv4Loopback(host);
}

} // namespace

QString acceptedServerUrl(const QString& candidate) {
    QString text = candidate.trimmed();
    // Without a scheme, "localhost:8080" would parse with "localhost" as its scheme. Empty input
    // stays empty and is refused below as an invalid URL.
    if (!text.isEmpty() && !text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("https://"));
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        return QString();
    }
    const QString path = url.path();
    if (!path.isEmpty() && path != QLatin1String("/") &&
        path.compare(QLatin1String("/Microsoft-Server-ActiveSync"), Qt::CaseInsensitive) != 0) {
        return QString();
    }
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") &&
        !(scheme == QLatin1String("http") && isLoopbackHost(url.host()))) {
        return QString();
    }
    return scheme + QLatin1String("://") + url.authority(QUrl::FullyEncoded);
}

QString activeSyncServerUrl(const QSettings& settings) {
    const QVariant configured = settings.value(QLatin1String(kServerUrlKey));
    if (configured.isValid()) {
        const QString accepted = acceptedServerUrl(configured.toString());
        if (!accepted.isEmpty()) {
            return accepted;
        }
    }
    return QString();
}

} // namespace engine
