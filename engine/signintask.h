// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef SIGNINTASK_H
#define SIGNINTASK_H

#include "hierarchystate.h"
#include "logincredentials.h"

#include <atomic>
#include <eas/autodiscover.hpp>
#include <eas/errors.hpp>
#include <eas/foldersync.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace eas {
class connection;
}

namespace engine {

// One sign-in attempt, GUI-free: finds the server from the address (Autodiscover) unless one is
// given, chooses the newest ActiveSync version both sides speak, and brings the device's folder
// list up to date from the one kept for it (provisioning the device first when the server asks
// for it). run()
// blocks (a pool thread calls it); cancel() ends it from any thread within a moment.
class SignInTask {
public:
    struct Input {
        std::string email;
        // The password (eas::basic_credentials) or, for OAuth accounts, the token source; the
        // credentials of the outcome share it.
        std::shared_ptr<eas::credential_source> credentials;
        // The server typed or remembered, or the endpoint of a Microsoft account; empty: find it.
        std::string server;
        std::string deviceId;
        eas::network_options network;
        eas::autodiscover::srv_lookup lookup = &eas::autodiscover::system_srv_lookup;
        // Asked (from the task's thread) before credentials go to a host outside the address's
        // domain (Autodiscover), or outside the server's own site (the server moving the account
        // with X-MS-Location); unset means No.
        eas::autodiscover::consent consent;
        // The newest ActiveSync version to use (a setting, or --protocol).
        std::string maxProtocolVersion = "16.1";
        // The device's policy key, kept from an earlier run or fresh; shared with the workers
        // through the credentials. Unset: a new one without a key.
        std::shared_ptr<eas::policy_holder> policy;
        // The folder list kept for this device (keptHierarchy()): used when it belongs to the
        // server found, the user and the device; otherwise every folder is listed from key "0".
        HierarchyState keptHierarchy;
    };

    struct Outcome {
        bool ok = false;
        eas::failure kind = eas::failure::other;
        // The library's message for a failure of kind other; never holds a secret.
        std::string message;
        // The server found or used, or the one the server moved the account to (empty when none
        // was found).
        std::string server;
        LoginCredentials credentials;
        eas::foldersync::folder_list folders;
        // The device's folder list now, to be kept where the kept one came from when
        // `hierarchyChanged` (its key or its folders differ from the kept ones). `hierarchyReset`:
        // the server refused the kept key and the list was made again from key "0".
        HierarchyState hierarchy;
        bool hierarchyChanged = false;
        bool hierarchyReset = false;
    };

    Outcome run(const Input& input);
    void cancel();
    bool canceled() const { return canceled_; }

private:
    Outcome attempt(const Input& input, Outcome& outcome);

    std::atomic<bool> canceled_{false};
    std::mutex mutex_;
    eas::connection* connection_ = nullptr;
};

} // namespace engine

#endif
