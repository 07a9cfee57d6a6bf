// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_WBXML_BYTES_H
#define TESTSUPPORT_WBXML_BYTES_H

// WBXML as bytes for GoogleTest programs: encoding a document, and a readable dump of bytes.

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "eas/codec.hpp"

namespace testsupport {

typedef std::vector<unsigned char> bytes;

/// The document encoded as WBXML; a failure fails the test and gives no bytes.
inline bytes encode(const std::string& xml) {
    boost::shared_ptr<unsigned char> out;
    unsigned int length = 0;
    const int code = eas::xml_to_wbxml(xml, out, length);
    EXPECT_EQ(0, code) << eas::wbxml_error_text(code);
    return code == 0 ? bytes(out.get(), out.get() + length) : bytes();
}

/// "03 01 6A 00": each byte as two upper-case hex digits, separated by blanks.
template <typename Bytes> std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace testsupport

#endif
