// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_ACTIVESYNC_CODE_PAGES_HPP
#define EAS_ACTIVESYNC_CODE_PAGES_HPP

namespace eas {
namespace detail {

/// One WBXML code page: its XML namespace and the element name of each token (null: none).
struct code_page {
    const char* name_space;
    const char* elements[64];
};

const int activesync_code_page_count = 25;
extern const code_page activesync_code_pages[activesync_code_page_count];

/// True for the elements that carry binary data, written as Base64 in the XML text.
bool is_binary_element(int page, int token);

} // namespace detail
} // namespace eas

#endif
