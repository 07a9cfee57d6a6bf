// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_DEVICE_GRANT_HPP
#define LOCALSERVER_DEVICE_GRANT_HPP

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "localserver/server.hpp"

namespace localserver {

/// The authorization server's side of the device authorization grant: the device and user
/// codes handed out, what the user has decided about each, and the answers to the polls.
/// Thread-safe.
class device_grant {
public:
    struct answer {
        int status = 200;
        /// The JSON body; empty when `grant` is set.
        std::string body;
        /// The poll succeeds: the caller issues the tokens.
        bool grant = false;
    };

    /// A POST to the device authorization URL.
    answer authorize(const options& o, const std::string& client_id,
                     const std::string& verification_uri);
    /// A poll of the token URL with the device_code grant.
    answer poll(const options& o, const std::string& client_id, const std::string& device_code);

    /// A GET of the verification address: with a pending user_code it approves the sign-in, as
    /// a user who signed in there would (a stand-in for the real page, for demos and tests that
    /// follow the printed address). Plain text.
    answer verification_page(const std::string& user_code);

    bool approve(const std::string& user_code);
    bool deny(const std::string& user_code);
    std::vector<std::string> pending_user_codes() const;
    int polls() const;
    int early_polls() const;

private:
    typedef std::chrono::steady_clock clock;
    enum class decision { none, approved, denied };
    struct pending {
        std::string user_code;
        clock::time_point expires;
        clock::time_point last_poll;
        int polls = 0;
        long interval_s = 5;
        decision decided = decision::none;
    };

    bool decide(const std::string& user_code, decision d);

    mutable std::mutex mutex_;
    /// By device code.
    std::map<std::string, pending> codes_;
    int polls_ = 0;
    int early_polls_ = 0;
};

} // namespace localserver

#endif
