// SPDX-License-Identifier: GPL-3.0-or-later
#include "autodiscover_answer.hpp"

#include "bounded_json.hpp"
#include "bounded_xml.hpp"
#include "transfer_setup.hpp"

#include <boost/algorithm/string/predicate.hpp>

namespace eas {
namespace detail {
namespace {

// Turns the body of an Autodiscover reply, XML or JSON, into an autodiscover_answer. Both readers
// start from an answer of kind unreadable and return it unchanged when a required check fails, so
// `what` and `value` are set together and only after the value has passed. The address and URL
// texts are trimmed first, and a server URL must pass usable_server_url in either format.
std::string trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Callers trim first, so a space or control byte found here sits inside the URL. The cast lets
// bytes from 0x80 up pass; as signed chars they would be negative and fail the 0x20 test.
bool usable_server_url(const std::string& url) {
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return scheme_of(url) == "https" && !host_of(url).empty();
}

} // namespace

autodiscover_answer read_autodiscover_xml(const std::string& body) {
    autodiscover_answer answer;
    xml_element root;
    if (!read_xml_document(body, root) || root.name != "Autodiscover")
        return answer;
    const xml_element* response = root.child("Response");
    const xml_element* action = response ? response->child("Action") : nullptr;
    if (!action)
        return answer;
    // A Redirect takes precedence: if its address is unusable, the answer stays unreadable and
    // Settings is not tried.
    if (const xml_element* redirect = action->child("Redirect")) {
        const std::string address = trimmed(redirect->text);
        const std::string::size_type at = address.rfind('@');
        // Something must follow the last '@': for "user@", at + 1 is 5, the size, so it is
        // refused.
        if (at == std::string::npos || at + 1 == address.size())
            return answer;
        answer.what = autodiscover_answer::kind::address;
        answer.value = address;
        return answer;
    }
    const xml_element* found = action->child("Settings");
    if (!found)
        return answer;
    for (const xml_element* server : found->all("Server")) {
        const xml_element* type = server->child("Type");
        const xml_element* url = server->child("Url");
        if (!type || !url || trimmed(type->text) != "MobileSync")
            continue;
        const std::string value = trimmed(url->text);
        // An unusable URL only skips this Server; a later MobileSync entry can still be taken.
        if (!usable_server_url(value))
            continue;
        answer.what = autodiscover_answer::kind::server;
        answer.value = value;
        return answer;
    }
    return answer;
}

autodiscover_answer read_autodiscover_json(const std::string& body) {
    autodiscover_answer answer;
    json_object object;
    if (!read_json_object(body, object))
        return answer;
    // A missing Protocol counts as ActiveSync; a different one makes the answer unreadable.
    const std::string protocol = object.get("Protocol", "ActiveSync");
    const std::string url = trimmed(object.get("Url"));
    if (!boost::algorithm::iequals(protocol, "ActiveSync") || !usable_server_url(url))
        return answer;
    answer.what = autodiscover_answer::kind::server;
    answer.value = url;
    return answer;
}

} // namespace detail
} // namespace eas
