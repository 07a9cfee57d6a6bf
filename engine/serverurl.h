// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SERVERURL_H
#define SERVERURL_H

#include <QString>

class QSettings;

namespace engine {

// The server remembered for the sign-in page's Server field: the setting "server.url" when it
// passes acceptedServerUrl(), otherwise an empty string (the server is then found from the
// address).
QString activeSyncServerUrl(const QSettings& settings);

// Checks one server the user typed or a setting holds and returns it as
// "scheme://host[:port]", or an empty string when it is refused. Accepted: an https URL, or an
// http URL whose host is a loopback address ("localhost", 127.x.y.z, ::1); with no user
// information, query or fragment, and no path other than "/" or the ActiveSync endpoint
// "/Microsoft-Server-ActiveSync" (both dropped). A bare host name means https.
QString acceptedServerUrl(const QString& candidate);

} // namespace engine

#endif
