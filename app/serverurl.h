#ifndef SERVERURL_H
#define SERVERURL_H

#include <QString>

class QSettings;

// Base URL of the web-mail service's ActiveSync front end: scheme and host, no path. The
// connection appends the endpoint path itself.
inline constexpr char kDefaultServerUrl[] = "https://m.hotmail.com";

// The base URL a sign-in talks to. The setting "server.url" replaces the built-in URL when it
// passes acceptedServerUrl(); when it is absent or refused the built-in URL is used.
QString activeSyncServerUrl(const QSettings& settings);

// Checks one candidate base URL and returns it as "scheme://host[:port]", or an empty string
// when it is refused. Accepted: an https URL, or an http URL whose host is a loopback address
// ("localhost", 127.x.y.z, ::1); with no user information, path (a lone "/" is dropped),
// query or fragment.
QString acceptedServerUrl(const QString& candidate);

#endif
