// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EXCHANGE_SUPPORT_H
#define EXCHANGE_SUPPORT_H

// One FolderSync exchange and how it ended, for the library's connection tests.

#include "eas/eas.hpp"

#include <string>
#include <utility>

namespace exchangetest {

inline std::string folder_sync(eas::connection& c) {
    std::string xml;
    c.execute("FolderSync", eas::foldersync::request("0").xml(), xml);
    return xml;
}

// The failure kind and message of one FolderSync ("ok" when it succeeds).
inline std::pair<eas::failure, std::string> failure_of(eas::connection& c) {
    try {
        folder_sync(c);
    } catch (const eas::connection_error& e) {
        return {e.kind(), e.what()};
    }
    return {eas::failure::other, "ok"};
}

} // namespace exchangetest

#endif
