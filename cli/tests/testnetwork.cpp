// SPDX-License-Identifier: GPL-3.0-or-later
#include "testnetwork.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace {

// Accepts "localhost" in any case or a literal loopback address. Brackets are taken off first,
// because QHostAddress parses a bare IPv6 address. Another host name leaves the address null and
// is refused without a look-up.
bool loopback(const QString& host) {
    QString name = host;
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

} // namespace

bool applyTestNetwork(eas::network_options& network, eas::autodiscover::srv_lookup& lookup,
                      std::string& error) {
    const QByteArray connectTo = qgetenv("QUILLMERE_TEST_CONNECT_TO");
    if (!connectTo.isEmpty()) {
        for (const QString& entry :
             QString::fromUtf8(connectTo).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // HOST:PORT:CONNECT-HOST:CONNECT-PORT; the connect host may be a bracketed IPv6.
            const int portColon = entry.lastIndexOf(QLatin1Char(':'));
            int hostColon = -1;
            if (portColon > 0 && entry.at(portColon - 1) == QLatin1Char(']'))
                hostColon = entry.lastIndexOf(QLatin1Char('['), portColon) - 1;
            else if (portColon > 0)
                hostColon = entry.lastIndexOf(QLatin1Char(':'), portColon - 1);
            const QString target =
                hostColon >= 0 ? entry.mid(hostColon + 1, portColon - hostColon - 1) : QString();
            // The check comes before the entry is added. Entries accepted earlier stay in
            // `network`, so a caller that gets false must not go on with it.
            if (target.isEmpty() || !loopback(target)) {
                error = "QUILLMERE_TEST_CONNECT_TO may only point at this machine: " +
                        entry.toStdString();
                return false;
            }
            network.connect_to.push_back(entry.trimmed().toStdString());
        }
        lookup = [](const std::string&) { return std::vector<eas::autodiscover::srv_record>(); };
    }
    const QByteArray caFile = qgetenv("QUILLMERE_TEST_CA_FILE");
    if (!caFile.isEmpty())
        network.ca_file = caFile.toStdString();
    return true;
}
