// SPDX-License-Identifier: GPL-3.0-or-later
// Any text -> the bounded JSON reader of the OAuth and device code answers, and the refusal
// message made from what it read: read or refuse, never recurse without bound.
#include "bounded_json.hpp"
#include "form_post.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    eas::detail::json_object object;
    std::string error;
    if (eas::detail::read_json_object(text, object, &error)) {
        eas::detail::refusal_message(object, "The token endpoint", "client_id=c&scope=s");
        eas::detail::sign_in_refusal(object);
        eas::detail::json_seconds(object, "expires_in", 3600);
    } else if (error.empty() || !object.empty()) {
        __builtin_trap();
    }
    return 0;
}
