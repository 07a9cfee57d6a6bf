// SPDX-License-Identifier: GPL-3.0-or-later
#include "device_grant.hpp"

#include <cctype>

#include "encodings.hpp"

namespace localserver {
namespace {

// Eight consonants as "BCDF-GHJK": easy to read out and to type, no words, no look-alikes.
std::string random_user_code() {
    static const char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
    std::string out;
    for (unsigned char c : random_bytes(8)) {
        // The length is 4 just once, before the fifth letter; with the hyphen added it is 5 and
        // grows from there.
        if (out.size() == 4) {
            out += '-';
        }
        // The remainder keeps the index within the 20 letters: a byte of 45 gives 5, which is 'H'.
        out += letters[c % 20];
    }
    return out;
}

// The address as it may stand in a JSON string: the Host header it comes from is the client's.
std::string json_safe_address(const std::string& address) {
    std::string out;
    for (char c : address) {
        // Other characters are dropped, not escaped, so a quote or backslash can't end the JSON
        // string early. The cast is needed because std::isalnum is undefined for negative char
        // values.
        if (std::isalnum(static_cast<unsigned char>(c)) ||
            std::string(".:/-_~[]").find(c) != std::string::npos) {
            out += c;
        }
    }
    return out;
}

device_grant::answer error_answer(const char* error) {
    device_grant::answer a;
    a.status = 400;
    // The name is put in unescaped, so callers pass plain literals.
    a.body = std::string("{\"error\":\"") + error + "\"}";
    return a;
}

} // namespace

device_grant::answer device_grant::authorize(const options& o, const std::string& client_id,
                                             const std::string& address) {
    const std::string verification_uri = json_safe_address(address);
    const device_authorization_options& d = o.device_authorization;
    if (client_id != o.oauth_client_id) {
        return error_answer("invalid_client");
    }
    // The scripted answer goes out as it stands with status 200. No code is stored for it, so it
    // adds nothing that a later poll could find.
    if (!d.raw_answer.empty()) {
        answer a;
        a.body = d.raw_answer;
        return a;
    }
    pending p;
    p.expires = clock::now() + std::chrono::seconds(d.lifetime_s);
    p.interval_s = d.interval_s;
    std::string device_code;
    {
        // One lock spans the check for a free device code and its insertion, so two simultaneous
        // requests can't claim the same key.
        std::lock_guard<std::mutex> lock(mutex_);
        do {
            p.user_code = random_user_code();
            device_code = random_token(20);
        } while (codes_.count(device_code) > 0);
        // The map gets a copy. The answer is then built from the local one, with the mutex already
        // released.
        codes_[device_code] = p;
    }
    const std::string address_name = d.legacy_field_names ? "verification_url" : "verification_uri";
    answer a;
    a.body = "{\"device_code\":\"" + device_code + "\",\"user_code\":\"" + p.user_code + "\",\"" +
             address_name + "\":\"" + verification_uri + "\"";
    // The address with the code filled in goes only with the newer field names.
    if (!d.legacy_field_names) {
        a.body += ",\"verification_uri_complete\":\"" + verification_uri +
                  "?user_code=" + p.user_code + "\"";
    }
    a.body += ",\"expires_in\":" + std::to_string(d.lifetime_s) +
              ",\"interval\":" + std::to_string(d.interval_s) + ",\"message\":\"To sign in, open " +
              verification_uri + " and enter the code " + p.user_code + ".\"}";
    return a;
}

// The order of the checks decides the answer: client, scripted answer, known code, pace, expiry,
// scripted decision, then the decision itself.
device_grant::answer device_grant::poll(const options& o, const std::string& client_id,
                                        const std::string& device_code) {
    const device_authorization_options& d = o.device_authorization;
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts every call, also those refused for their client or code; the count inside a pending
    // entry covers that one code.
    ++polls_;
    if (client_id != o.oauth_client_id) {
        return error_answer("invalid_client");
    }
    if (!d.raw_poll_answer.empty()) {
        answer a;
        a.body = d.raw_poll_answer;
        return a;
    }
    const auto it = codes_.find(device_code);
    if (it == codes_.end()) {
        return error_answer("invalid_grant");
    }
    pending& p = it->second;
    const clock::time_point now = clock::now();
    const bool first = p.polls == 0;
    // The first poll has no predecessor to be measured against, so it is never early.
    const bool early = !first && now - p.last_poll < std::chrono::seconds(p.interval_s);
    ++p.polls;
    // Early polls move this time too, so the wait starts over from them. With an interval of 5,
    // polls at 0 s and 3 s make the second one early; the interval becomes 10, and the next poll
    // is in time from 13 s on.
    p.last_poll = now;
    if (early) {
        ++early_polls_;
        p.interval_s += 5;
        return error_answer("slow_down");
    }
    if (now >= p.expires && !d.pending_after_expiry) {
        // Once erased, the code is unknown and further polls get invalid_grant. The reference p
        // must not be used after this.
        codes_.erase(it);
        return error_answer("expired_token");
    }
    // The poll count was raised above, so 1 means the code's first poll; 0 switches the script
    // off.
    if (d.approve_at_poll > 0 && p.polls == d.approve_at_poll) {
        p.decided = decision::approved;
    }
    // Comes after the approval, so denial wins when both name the same poll.
    if (d.deny_at_poll > 0 && p.polls == d.deny_at_poll) {
        p.decided = decision::denied;
    }
    if (p.decided == decision::approved) {
        codes_.erase(it); // a device code is redeemed once
        answer a;
        a.grant = true;
        return a;
    }
    if (p.decided == decision::denied) {
        codes_.erase(it);
        return error_answer("access_denied");
    }
    // Reached only while nothing is decided. The longer interval is stored, so the next poll is
    // measured against it.
    if (first && d.slow_down_once) {
        p.interval_s += 5;
        return error_answer("slow_down");
    }
    return error_answer("authorization_pending");
}

device_grant::answer device_grant::verification_page(const std::string& user_code) {
    answer a;
    if (user_code.empty()) {
        a.body = "Local test server: add ?user_code=CODE to this address to approve a sign-in.\n";
    } else if (approve(user_code)) {
        a.body = "Signed in. You may close this page and return to the program.\n";
    } else {
        a.status = 404;
        a.body = "No sign-in waits for this code.\n";
    }
    return a;
}

// The map is keyed by device code, so a user code has to be searched for. An entry already decided
// is passed over: a second decision on the same code returns false.
bool device_grant::decide(const std::string& user_code, decision d) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& code : codes_) {
        if (code.second.user_code == user_code && code.second.decided == decision::none) {
            code.second.decided = d;
            return true;
        }
    }
    return false;
}

bool device_grant::approve(const std::string& user_code) {
    return decide(user_code, decision::approved);
}

bool device_grant::deny(const std::string& user_code) {
    return decide(user_code, decision::denied);
}

std::vector<std::string> device_grant::pending_user_codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    const clock::time_point now = clock::now();
    for (const auto& code : codes_) {
        // Expired codes stay in the map until a poll removes them, so they are filtered out here.
        if (code.second.decided == decision::none && now < code.second.expires) {
            out.push_back(code.second.user_code);
        }
    }
    return out;
}

int device_grant::polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

int device_grant::early_polls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return early_polls_;
}

} // namespace localserver
