// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ACCOUNTSTATE_H
#define ACCOUNTSTATE_H

#include <QString>

#include <eas/provisioning.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// What a destination directory keeps about the account itself, beside the folders' states in
// ".quillmere": the ActiveSync versions the server offered, the version chosen from them, and the
// device's policy key with the policy's settings. Replaced as a whole, atomically, like the
// folders' states. One file per account address.
struct AccountState {
    static const int formatVersion = 1;

    std::string server;
    // The address asked for when the server moved the account to `server` with X-MS-Location
    // (empty: it did not): a later run asked for the same address starts at `server`.
    std::string movedFrom;
    std::string user;
    std::string deviceId;
    // As the server listed them, in its order.
    std::vector<std::string> offeredVersions;
    std::string protocolVersion;
    std::string policyKey;
    std::vector<eas::policy_setting> policy;

    enum class Read { Ok, Missing, Corrupt, Newer };

    // Reads `user`'s state in the destination `directory`. Nothing is followed through a symlink
    // and only a regular file is read: anything else there is Corrupt.
    static Read read(const QString& directory, const std::string& user, AccountState& state);
    // Writes the state atomically into `directory`'s ".quillmere" (made when missing, never
    // followed through a symlink); false when any step failed (the old file is then in place).
    bool write(const QString& directory) const;

    // The policy key to start a run with: the kept one when it belongs to this server (if given),
    // user and device; empty otherwise.
    std::string keyFor(const std::string& server, const std::string& user,
                       const std::string& deviceId) const;
};

// Keeps `holder`'s key and policy in the account's state in `directory` from now on: written now
// with the version chosen, and again each time the holder stores a new key (from whichever
// worker provisioned). Returns false when the first write failed.
bool keepAccountState(const QString& directory, AccountState state,
                      const std::shared_ptr<eas::policy_holder>& holder);

} // namespace engine

#endif
