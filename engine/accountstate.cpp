// SPDX-License-Identifier: GPL-3.0-or-later
#include "accountstate.h"

#include "destination.h"
#include "mailboxstate.h"

#include <QByteArray>
#include <QList>

#include <mutex>

namespace engine {

namespace {

// First word of the state file's header line, followed by formatVersion. write() puts both there
// and read() passes both to stateFileLines, so the two sides must keep using the same constants.
const char* const magic = "quillmere-account-state";

// Writes of the account states of this process, one at a time (workers store keys from their
// own threads).
std::mutex& writeMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Parses into a local AccountState and assigns `state` only at the very end, so every result other
// than Ok leaves the caller's object untouched.
AccountState::Read AccountState::read(const QString& directory, const std::string& user,
                                      AccountState& state) {
    QByteArray contents;
    switch (Destination::readAccountFile(directory, user, contents)) {
    case MailboxState::Read::Ok:
        break;
    case MailboxState::Read::Missing:
        return Read::Missing;
    // Only a file that is not there counts as Missing; every other failure to read it is reported
    // as Corrupt.
    default:
        return Read::Corrupt;
    }
    QList<QByteArray> lines;
    switch (stateFileLines(contents, magic, formatVersion, lines)) {
    case StateHeader::Ok:
        break;
    case StateHeader::Corrupt:
        return Read::Corrupt;
    case StateHeader::Newer:
        return Read::Newer;
    }

    AccountState s;
    bool ended = false;
    for (int i = 0; i < lines.size(); ++i) {
        // Splitting always gives at least one field, so fields[0] exists even for an empty line,
        // which then matches no name and makes the file Corrupt.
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
            // "offered" and "policy" lines accumulate in file order, which keeps the server's
            // order of versions. For the single-valued names a repeated line replaces the earlier
            // value.
            s.offeredVersions.push_back(stateFieldValue(fields[1]));
        } else if (fields.size() == 2 && name == "version") {
            s.protocolVersion = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "policy-key") {
            s.policyKey = stateFieldValue(fields[1]);
        } else if (fields.size() == 3 && name == "policy") {
            s.policy.push_back({stateFieldValue(fields[1]), stateFieldValue(fields[2])});
        } else {
            // An unknown name or a wrong number of fields rejects the whole file, so a line added
            // to write() needs its branch here too.
            return Read::Corrupt;
        }
    }
    // Without the closing "end ok" the file may be cut short and is refused. The user is the one
    // value that must be present; the others may stay empty.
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
    // The same state again (every run signs in) leaves the file as it is: a run with nothing
    // new changes nothing in the destination.
    QByteArray kept;
    // A kept file that cannot be read, or differs in a single byte, falls through to the write
    // below.
    if (Destination::readAccountFile(directory, user, kept) == MailboxState::Read::Ok &&
        kept == QByteArray::fromStdString(text))
        return true;
    return Destination::writeAccountFile(directory, user, text);
}

std::string AccountState::keyFor(const std::string& server, const std::string& user,
                                 const std::string& deviceId) const {
    // An empty `server` skips only the server check; user and device must still match exactly.
    // With "a" kept, asking for "" or "a" gives the key and asking for "b" gives an empty string.
    // movedFrom is not consulted.
    if (user != this->user || deviceId != this->deviceId ||
        (!server.empty() && server != this->server))
        return std::string();
    return policyKey;
}

// Without a holder the state is written once as passed in, and no listener is installed.
bool keepAccountState(const QString& directory, AccountState state,
                      const std::shared_ptr<eas::policy_holder>& holder) {
    if (holder) {
        state.policyKey = holder->key();
        const std::vector<eas::policy_setting> settings = holder->settings();
        // Empty settings do not erase the policy that `state` already carries.
        if (!settings.empty())
            state.policy = settings;
    }
    bool written = false;
    {
        // The inner block releases the mutex before the listener is installed, because the
        // listener locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(writeMutex());
        written = state.write(directory);
    }
    if (holder) {
        // The holder lives as long as the run's connections; the state is copied in.
        std::weak_ptr<eas::policy_holder> weak = holder;
        // The lambda is mutable because its own copy of the state carries the latest key and
        // policy from one call to the next. It is installed even when the first write failed, so a
        // later key is still written.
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
