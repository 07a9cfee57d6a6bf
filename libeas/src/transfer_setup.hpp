// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_TRANSFER_SETUP_HPP
#define EAS_TRANSFER_SETUP_HPP

#include "eas/errors.hpp"
#include "eas/network.hpp"

#include <curl/curl.h>
#include <memory>
#include <string>

namespace eas {
namespace detail {

struct header_list_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
typedef std::unique_ptr<curl_slist, header_list_deleter> header_list;

/// Appends one line to a header or CONNECT_TO list; throws std::bad_alloc when it cannot.
void append(header_list& list, const std::string& line);

/// Sets the options every transfer of the library shares: no signals, http and https only
/// (redirects too), the connect and stall limits, the host mapping, extra trust anchors and
/// cookies. `connect_to` must outlive the transfer.
void apply_network_options(CURL* handle, const network_options& options,
                           const header_list& connect_to);

/// The CONNECT_TO list for the options (null when empty).
header_list connect_to_list(const network_options& options);

/// What a failed transfer means to the user.
failure classify(CURLcode code);

/// Lower-cased scheme of a URL ("https" for "HTTPS://host"), empty when it has none.
std::string scheme_of(const std::string& url);
/// Lower-cased host of an absolute URL, without port, brackets or user information.
std::string host_of(const std::string& url);
/// True for "localhost", 127.x.y.z and ::1.
bool is_loopback_host(const std::string& host);

} // namespace detail
} // namespace eas

#endif
