#include "accountstate.h"

#include "durablefile.h"
#include "mailboxstate.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace engine {

namespace {

const char* const magic = "quillmere-account-state";

// Writes of the account states of this process, one at a time (workers store keys from their
// own threads).
std::mutex& writeMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

namespace {

// The destination's ".quillmere" folder, opened without following a symlink; -1 when it is
// missing (and not to be made) or is anything but a folder.
int openStateDirectory(const QString& directory, bool create) {
    const int destination = durable::openDirectory(directory);
    if (destination < 0)
        return -1;
    const int states = durable::openDirectoryAt(destination, QStringLiteral(".quillmere"), create);
    ::close(destination);
    return states;
}

// The name of `user`'s state file inside ".quillmere".
QString fileNameFor(const std::string& user) {
    const std::uint64_t hash = fnv1a(user.data(), user.size());
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return QLatin1String(name) + QLatin1String(".account");
}

// At most `limit` bytes of an open file; closes it.
QByteArray readUpTo(int fd, qsizetype limit) {
    QByteArray contents;
    char buffer[8192];
    while (contents.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        contents.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return contents;
}

} // namespace

AccountState::Read AccountState::read(const QString& directory, const std::string& user,
                                      AccountState& state) {
    const int states = openStateDirectory(directory, false);
    if (states < 0)
        return Read::Missing;
    const int fd = durable::openFileAt(states, fileNameFor(user), O_RDONLY);
    const int error = errno;
    ::close(states);
    if (fd < 0)
        return error == ENOENT ? Read::Missing : Read::Corrupt;
    const QByteArray contents = readUpTo(fd, 1024 * 1024);
    if (!contents.endsWith('\n'))
        return Read::Corrupt;
    const QList<QByteArray> lines = contents.chopped(1).split('\n');
    const QList<QByteArray> head = lines.value(0).split(' ');
    if (head.size() != 2 || head[0] != magic)
        return Read::Corrupt;
    bool versionRead = false;
    const int version = head[1].toInt(&versionRead);
    if (!versionRead || version < 1)
        return Read::Corrupt;
    if (version > formatVersion)
        return Read::Newer;

    AccountState s;
    bool ended = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].split(' ');
        const QByteArray& name = fields[0];
        if (ended)
            return Read::Corrupt;
        if (name == "end" && fields.size() == 2 && fields[1] == "ok") {
            ended = true;
        } else if (fields.size() == 2 && name == "server") {
            s.server = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "moved-from") {
            s.movedFrom = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "user") {
            s.user = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "device") {
            s.deviceId = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "offered") {
            s.offeredVersions.push_back(stateFieldValue(fields[1]));
        } else if (fields.size() == 2 && name == "version") {
            s.protocolVersion = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "policy-key") {
            s.policyKey = stateFieldValue(fields[1]);
        } else if (fields.size() == 3 && name == "policy") {
            s.policy.push_back({stateFieldValue(fields[1]), stateFieldValue(fields[2])});
        } else {
            return Read::Corrupt;
        }
    }
    if (!ended || s.user.empty())
        return Read::Corrupt;
    state = s;
    return Read::Ok;
}

bool AccountState::write(const QString& directory) const {
    std::string text;
    text += std::string(magic) + " " + std::to_string(formatVersion) + "\n";
    text += "server " + stateFieldText(server) + "\n";
    if (!movedFrom.empty())
        text += "moved-from " + stateFieldText(movedFrom) + "\n";
    text += "user " + stateFieldText(user) + "\n";
    text += "device " + stateFieldText(deviceId) + "\n";
    for (const std::string& v : offeredVersions)
        text += "offered " + stateFieldText(v) + "\n";
    text += "version " + stateFieldText(protocolVersion) + "\n";
    text += "policy-key " + stateFieldText(policyKey) + "\n";
    for (const eas::policy_setting& s : policy)
        text += "policy " + stateFieldText(s.name) + " " + stateFieldText(s.value) + "\n";
    text += "end ok\n";
    const int states = openStateDirectory(directory, true);
    if (states < 0)
        return false;
    const bool written = durable::replaceFileAt(states, fileNameFor(user), text);
    ::close(states);
    return written;
}

std::string AccountState::keyFor(const std::string& server, const std::string& user,
                                 const std::string& deviceId) const {
    if (user != this->user || deviceId != this->deviceId ||
        (!server.empty() && server != this->server))
        return std::string();
    return policyKey;
}

bool keepAccountState(const QString& directory, AccountState state,
                      const std::shared_ptr<eas::policy_holder>& holder) {
    if (holder) {
        state.policyKey = holder->key();
        const std::vector<eas::policy_setting> settings = holder->settings();
        if (!settings.empty())
            state.policy = settings;
    }
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(writeMutex());
        written = state.write(directory);
    }
    if (holder) {
        // The holder lives as long as the run's connections; the state is copied in.
        std::weak_ptr<eas::policy_holder> weak = holder;
        holder->set_key_listener([directory, state, weak](const std::string& key) mutable {
            state.policyKey = key;
            if (const auto h = weak.lock()) {
                const std::vector<eas::policy_setting> settings = h->settings();
                if (!settings.empty())
                    state.policy = settings;
            }
            std::lock_guard<std::mutex> lock(writeMutex());
            state.write(directory);
        });
    }
    return written;
}

} // namespace engine
