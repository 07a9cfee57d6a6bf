// SPDX-License-Identifier: GPL-3.0-or-later
#include "transfer_setup.hpp"

#include <cctype>
#include <mutex>
#include <new>

namespace eas {

// Prepares libcurl transfers and interprets their URLs and errors. A cookie_jar owns a share
// handle through which several transfers use the same cookies, guarded by one mutex for each kind
// of shared data; apply_network_options() attaches it to a transfer along with the common limits.
// connect_to_list() builds the host mapping passed to that function. host_of() yields the
// lower-case form without brackets that is_loopback_host() compares with.
struct cookie_jar::locks {
    std::mutex mutexes[CURL_LOCK_DATA_LAST];
};

namespace {

// The user pointer is the start of the mutex array set with CURLSHOPT_USERDATA, and the kind of
// data is the index into it. The access mode is ignored, so shared readers exclude each other too.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* l = static_cast<std::mutex*>(user);
    l[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    auto* l = static_cast<std::mutex*>(user);
    l[data].unlock();
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

cookie_jar::cookie_jar() : share_(curl_share_init()), locks_(new locks) {
    if (!share_)
        throw std::bad_alloc();
    CURLSH* share = static_cast<CURLSH*>(share_);
    // The callbacks and their data are set before any transfer is attached, since libcurl refuses
    // to change a share that is in use.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, locks_->mutexes);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

// Transfers using the share must be cleaned up first: libcurl does not free a share still in use.
// The cleanup itself calls the lock callbacks, so the mutexes have to exist until it returns.
cookie_jar::~cookie_jar() {
    curl_share_cleanup(static_cast<CURLSH*>(share_));
}

namespace detail {

void append(header_list& list, const std::string& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (!appended)
        throw std::bad_alloc();
    // For a list that is not empty, curl_slist_append returns the same head. Without the release,
    // reset() would free the very list it is about to hold. When appending fails, the old list
    // stays owned and intact.
    list.release();
    list.reset(appended);
}

header_list connect_to_list(const network_options& options) {
    header_list list;
    for (const std::string& entry : options.connect_to)
        append(list, entry);
    return list;
}

void apply_network_options(CURL* handle, const network_options& options,
                           const header_list& connect_to) {
    // Without this, libcurl may use SIGALRM to time out name lookups, which does not suit programs
    // with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    // A transfer that receives nothing for the stall limit fails; there is no overall limit,
    // so large messages on slow links still arrive.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
    if (connect_to)
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    if (!options.ca_file.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.cookies) {
        curl_easy_setopt(handle, CURLOPT_SHARE, options.cookies->share_handle());
        // An empty file name turns the cookie engine on without reading or writing any file.
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    }
}

// Certificate problems and failed TLS handshakes share one result. Codes not listed, such as a
// refused protocol, end as other.
failure classify(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return failure::host_not_found;
    case CURLE_COULDNT_CONNECT:
        return failure::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
        return failure::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return failure::untrusted;
    default:
        return failure::other;
    }
}

std::string scheme_of(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    if (colon == std::string::npos)
        return std::string();
    return lowered(url.substr(0, colon));
}

std::string host_of(const std::string& url) {
    std::string::size_type start = url.find("://");
    if (start == std::string::npos)
        return std::string();
    start += 3;
    // Without a delimiter the count is far larger than what remains, and substr takes the whole
    // rest.
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    // The last '@' is used, so one inside the user information does not end up in the host.
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    // The colons of an IPv6 literal are not port separators, so it is cut at the bracket:
    // "me@[::1]:8443" gives "::1". Without a closing bracket, everything after the opening one is
    // taken.
    if (!authority.empty() && authority[0] == '[') {
        const std::string::size_type close = authority.find(']');
        return lowered(
            authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    return lowered(authority.substr(0, authority.find(':')));
}

// Expects the form host_of() returns; "LOCALHOST" or "[::1]" would not match.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1")
        return true;
    if (host.compare(0, 4, "127.") != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

} // namespace detail
} // namespace eas
