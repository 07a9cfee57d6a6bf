#include "saveddevice.h"

#include "mailboxstate.h"
#include "mboxsink.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace engine {

std::string savedDeviceId(const QString& directory, const std::string& user,
                          const std::string& server) {
    const QDir stateDir(MboxSink::stateDirectory(directory));
    const QFileInfoList states =
        stateDir.entryInfoList(QStringList() << QStringLiteral("*.state"), QDir::Files);
    std::string found;
    QDateTime newest;
    for (const QFileInfo& file : states) {
        MailboxState state;
        if (MailboxState::read(file.filePath(), state) != MailboxState::Read::Ok)
            continue;
        if (state.user != user || state.deviceId.empty())
            continue;
        if (!server.empty() && state.server != server)
            continue;
        const QDateTime saved = file.lastModified();
        if (found.empty() || saved > newest) {
            found = state.deviceId;
            newest = saved;
        }
    }
    return found;
}

} // namespace engine
