// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/codec.hpp"

namespace eas {

const std::string& activesync_doctype() {
    // The converter picks its ActiveSync code pages by this public identifier; the system
    // identifier is the one libwbxml records for the language.
    static const std::string doctype =
        "<!DOCTYPE ActiveSync PUBLIC \"-//MICROSOFT//DTD ActiveSync//EN\" "
        "\"http://www.microsoft.com/\">";
    return doctype;
}

} // namespace eas
