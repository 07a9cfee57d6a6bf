// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef HIERARCHYSTATE_H
#define HIERARCHYSTATE_H

#include "logincredentials.h"
#include "mailfolders.h"

#include <QByteArray>
#include <QString>
#include <eas/errors.hpp>

#include <string>

class QSettings;

namespace eas {
class connection;
}

namespace engine {

// The account's folder list as one device last synced it, and the FolderSync key that brings it
// up to date: the next sign-in of that device sends the key instead of starting over (which some
// servers take as "forget every folder's sync state"). Kept beside the mail for a destination's
// device (one file per account address in ".quillmere", replaced atomically like the account
// state), and in the settings for the device the wizard signs in with (kUserDeviceIdKey), which
// the command's folder listing without a destination shares.
struct HierarchyState {
    static const int formatVersion = 1;

    std::string server;
    std::string user;
    std::string deviceId;
    std::string syncKey = "0";
    // Every folder the server listed, as it gave them: id, parent id, name and type.
    FolderList folders;

    enum class Read { Ok, Missing, Corrupt, Newer };

    // Whether the list was synced by this device of this account on this server.
    bool belongsTo(const std::string& server, const std::string& user,
                   const std::string& deviceId) const;

    // The state as the text of its file, and back (Corrupt for anything else).
    std::string text() const;
    static Read parse(const QByteArray& contents, HierarchyState& state);

    // `user`'s kept list in the destination `directory`. Nothing is followed through a symlink
    // and only a regular file is read: anything else there is Corrupt.
    static Read read(const QString& directory, const std::string& user, HierarchyState& state);
    // Writes the state atomically into `directory`'s ".quillmere" (made when missing, never
    // followed through a symlink); false when any step failed (the old file is then in place).
    bool write(const QString& directory) const;

    // `user`'s kept list in the settings (one entry per account address).
    static Read read(const QSettings& settings, const std::string& user, HierarchyState& state);
    void write(QSettings& settings) const;
};

// The list to start a sign-in of this server, user and device from: the kept one when it is
// theirs, else an empty one (key "0"). The server may be empty when it is not known yet (the
// sign-in checks it again once found).
HierarchyState keptHierarchy(const QString& destination, const std::string& server,
                             const std::string& user, const std::string& deviceId);
HierarchyState keptHierarchy(const QSettings& settings, const std::string& server,
                             const std::string& user, const std::string& deviceId);

// The device's list brought up to date (blocking): FolderSync over `connection` (which signs in
// as `credentials.deviceId`) from the list kept for that device in `destination`, written back
// only when the key or the list changed. A deleted folder only leaves the list; its mailbox is
// never touched. `folders` gets every folder of the account. False with `problem` set when the
// server refused the list or the exchange failed (`failure`, when given, gets the exchange's kind
// of failure, eas::failure::other for a refused list); true with `problem` set when the list was
// had but could not be kept.
bool refreshHierarchy(eas::connection& connection, const QString& destination,
                      const LoginCredentials& credentials, FolderList* folders, QString* problem,
                      eas::failure* failure = nullptr);

} // namespace engine

#endif
