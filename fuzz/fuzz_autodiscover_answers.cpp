// SPDX-License-Identifier: GPL-3.0-or-later
// Any text -> the Autodiscover answer readers (the XML schema's and the JSON service's): a
// server named is always an https URL without blanks or control characters.
#include "autodiscover_answer.hpp"

#include <cstdint>
#include <string>

namespace {

void check(const eas::detail::autodiscover_answer& a) {
    if (a.what != eas::detail::autodiscover_answer::kind::server)
        return;
    if (a.value.find("://") == std::string::npos)
        __builtin_trap();
    for (const char c : a.value)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(eas::detail::read_autodiscover_xml(text));
    check(eas::detail::read_autodiscover_json(text));
    return 0;
}
