// SPDX-License-Identifier: GPL-3.0-or-later
#include "hierarchystate.h"

#include "destination.h"
#include "mailboxstate.h"
#include "signinerrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QSettings>

#include <eas/connection.hpp>
#include <eas/errors.hpp>
#include <eas/folder_hierarchy.hpp>

#include <exception>
#include <mutex>

namespace engine {

namespace {

// Keeps a device's folder list and its FolderSync key between runs and brings both up to date with
// the server. refreshHierarchy() loads them through keptHierarchy(), passes them to
// sync_hierarchy() and writes the result back only after a change. text() and parse() define one
// format for both stores, the destination's file and the settings. Key and list belong together,
// as the key stands for the state the list was in, so a kept list is used only after belongsTo()
// has matched it to the account and device.
const char* const magic = "quillmere-folder-list";
// The settings' entries, one per account address, named by a hash of the address so that no
// address can reach outside the group.
const char* const settingsGroup = "hierarchy";

// One mutex for every destination in this process; it does not hold off another process. As a
// local static it is created on first use, which C++ makes thread-safe.
std::mutex& writeMutex() {
    static std::mutex mutex;
    return mutex;
}

QString settingsKey(const std::string& user) {
    return QLatin1String(settingsGroup) + QLatin1Char('/') +
           QString::fromStdString(hexField(fnv1a(user.data(), user.size())));
}

QString tr(const char* text) {
    return QCoreApplication::translate("HierarchyState", text);
}

// Missing, Corrupt and Newer end the same way as a list of another device: a new state with no
// folders and the default key "0", so the next sync fetches the whole list.
HierarchyState kept(HierarchyState::Read read, const HierarchyState& found,
                    const std::string& server, const std::string& user,
                    const std::string& deviceId) {
    HierarchyState state;
    if (read == HierarchyState::Read::Ok && found.belongsTo(server, user, deviceId))
        return found;
    state.server = server;
    state.user = user;
    state.deviceId = deviceId;
    return state;
}

} // namespace

// An empty device id matches nothing, not even a state whose own id is empty. An empty server
// matches whichever server was kept.
bool HierarchyState::belongsTo(const std::string& server, const std::string& user,
                               const std::string& deviceId) const {
    return user == this->user && deviceId == this->deviceId && !deviceId.empty() &&
           (server.empty() || server == this->server);
}

// One record per line with single spaces between the fields. parse() splits on spaces and checks
// the field count, so a field written here without stateFieldText() must not contain a space.
std::string HierarchyState::text() const {
    std::string text;
    text += std::string(magic) + " " + std::to_string(formatVersion) + "\n";
    text += "server " + stateFieldText(server) + "\n";
    text += "user " + stateFieldText(user) + "\n";
    text += "device " + stateFieldText(deviceId) + "\n";
    text += "key " + stateFieldText(syncKey) + "\n";
    for (const Folder& f : folders)
        text += "folder " + stateFieldText(f.server_id) + " " + stateFieldText(f.parent_id) + " " +
                std::to_string(f.type) + " " + stateFieldText(f.display_name) + "\n";
    // Written last, so that a file cut short lacks it and parse() refuses it.
    text += "end ok\n";
    return text;
}

// Strict on purpose of the format: an unknown record or a wrong field count makes the whole text
// Corrupt, so a new kind of record needs a higher formatVersion. `state` is assigned only when
// everything was read.
HierarchyState::Read HierarchyState::parse(const QByteArray& contents, HierarchyState& state) {
    QList<QByteArray> lines;
    switch (stateFileLines(contents, magic, formatVersion, lines)) {
    case StateHeader::Ok:
        break;
    case StateHeader::Corrupt:
        return Read::Corrupt;
    case StateHeader::Newer:
        return Read::Newer;
    }
    HierarchyState s;
    // The default "0" would hide a missing "key" line; cleared, it is caught by the check at the
    // end.
    s.syncKey.clear();
    bool ended = false;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // split() returns at least one item, even for an empty line, so fields[0] exists.
        const QByteArray& name = fields[0];
        if (ended)
            return Read::Corrupt;
        if (name == "end" && fields.size() == 2 && fields[1] == "ok") {
            ended = true;
        } else if (fields.size() == 2 && name == "server") {
            s.server = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "user") {
            s.user = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "device") {
            s.deviceId = stateFieldValue(fields[1]);
        } else if (fields.size() == 2 && name == "key") {
            s.syncKey = stateFieldValue(fields[1]);
        } else if (fields.size() == 5 && name == "folder") {
            bool number = false;
            // toInt() gives 0 for text that is no number, so only `number` tells that apart from a
            // real 0.
            const int type = fields[3].toInt(&number);
            if (!number)
                return Read::Corrupt;
            s.folders.push_back(Folder(stateFieldValue(fields[1]))
                                    .set_parent_id(stateFieldValue(fields[2]))
                                    .set_type(type)
                                    .set_display_name(stateFieldValue(fields[4])));
        } else {
            return Read::Corrupt;
        }
    }
    // The server and the device may be empty here; belongsTo() deals with those.
    if (!ended || s.user.empty() || s.syncKey.empty())
        return Read::Corrupt;
    state = s;
    return Read::Ok;
}

HierarchyState::Read HierarchyState::read(const QString& directory, const std::string& user,
                                          HierarchyState& state) {
    QByteArray contents;
    // Results other than Ok and Missing are all reported as Corrupt, so Newer can only come from
    // parse() below.
    switch (Destination::readHierarchyFile(directory, user, contents)) {
    case MailboxState::Read::Ok:
        break;
    case MailboxState::Read::Missing:
        return Read::Missing;
    default:
        return Read::Corrupt;
    }
    HierarchyState found;
    const Read read = parse(contents, found);
    // The address inside the file decides, not the place it was found in: another account's list
    // must not be used with this account's key.
    if (read == Read::Ok && found.user != user)
        return Read::Corrupt;
    if (read == Read::Ok)
        state = found;
    return read;
}

bool HierarchyState::write(const QString& directory) const {
    // The text is built before the lock is taken, so that the lock covers only the file's
    // replacement.
    const std::string contents = text();
    std::lock_guard<std::mutex> lock(writeMutex());
    return Destination::writeHierarchyFile(directory, user, contents);
}

HierarchyState::Read HierarchyState::read(const QSettings& settings, const std::string& user,
                                          HierarchyState& state) {
    const QVariant value = settings.value(settingsKey(user));
    if (!value.isValid())
        return Read::Missing;
    HierarchyState found;
    const Read read = parse(value.toString().toUtf8(), found);
    // The entry's name is only a hash, which two addresses could share; the address stored in the
    // text settles whose list it is.
    if (read == Read::Ok && found.user != user)
        return Read::Corrupt;
    if (read == Read::Ok)
        state = found;
    return read;
}

// Replaces the account's earlier entry. setValue() returns nothing, so unlike the write to a
// directory this one cannot report a failure.
void HierarchyState::write(QSettings& settings) const {
    settings.setValue(settingsKey(user), QString::fromStdString(text()));
}

HierarchyState keptHierarchy(const QString& destination, const std::string& server,
                             const std::string& user, const std::string& deviceId) {
    HierarchyState found;
    // Without a destination there is no file to look for, and the caller gets the empty list with
    // key "0".
    const HierarchyState::Read read = destination.isEmpty()
                                          ? HierarchyState::Read::Missing
                                          : HierarchyState::read(destination, user, found);
    return kept(read, found, server, user, deviceId);
}

HierarchyState keptHierarchy(const QSettings& settings, const std::string& server,
                             const std::string& user, const std::string& deviceId) {
    HierarchyState found;
    // kept() takes `found` by reference and its body runs after read() has filled it, so the order
    // in which the arguments are evaluated does not matter.
    return kept(HierarchyState::read(settings, user, found), found, server, user, deviceId);
}

bool refreshHierarchy(eas::connection& connection, const QString& destination,
                      const LoginCredentials& credentials, FolderList* folders, QString* problem,
                      eas::failure* failure) {
    const HierarchyState before =
        keptHierarchy(destination, credentials.server, credentials.user, credentials.deviceId);
    eas::foldersync::hierarchy kept;
    kept.sync_key = before.syncKey;
    kept.folders = before.folders;
    eas::foldersync::hierarchy now;
    try {
        now = eas::foldersync::sync_hierarchy(connection, kept);
    } catch (const eas::connection_error& e) {
        // Some failures carry no message of their own (a refused password): the sign-in's words.
        if (problem)
            *problem = signInErrorText(e.kind(), QString::fromStdString(e.what()), true);
        if (failure)
            *failure = e.kind();
        return false;
    } catch (const std::exception& e) {
        // An answer that cannot be read.
        if (problem)
            *problem = QString::fromStdString(e.what());
        if (failure)
            *failure = eas::failure::not_activesync;
        return false;
    }
    // The exchange worked but the answer is a refusal. Nothing is written, so the next run starts
    // again from the same key and list.
    if (now.status != eas::errc::success) {
        if (problem)
            *problem = tr("The server refused the folder list (status %1)").arg(now.status);
        if (failure)
            *failure = eas::failure::other;
        return false;
    }
    // Handed over before the test for changes, so the caller gets the full list also when nothing
    // is new.
    if (folders)
        *folders = now.folders;
    if (!now.changed)
        return true;
    // The copy brings along the user and device, which keptHierarchy() has already matched to the
    // credentials or filled in from them.
    HierarchyState after = before;
    after.server = credentials.server;
    after.syncKey = now.sync_key;
    after.folders = now.folders;
    // write() stands first in the condition so that it runs even when `problem` is null. A failed
    // write still returns true, since the caller has the current list; the next run then syncs
    // from the older key.
    if (!after.write(destination) && problem)
        *problem = tr("The folder list could not be kept in %1")
                       .arg(QDir::toNativeSeparators(Destination::stateDirectory(destination)));
    return true;
}

} // namespace engine
