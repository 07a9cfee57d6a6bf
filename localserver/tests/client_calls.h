// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_TESTS_CLIENT_CALLS_H
#define LOCALSERVER_TESTS_CLIENT_CALLS_H

// Commands as the client library sends them, for the local server's tests.

#include <boost/shared_ptr.hpp>
#include <string>

#include "eas/eas.hpp"

namespace servertest {

// Sync of one collection without body text.
inline boost::shared_ptr<eas::sync::response> sync(eas::connection& c, const std::string& key,
                                                   const std::string& collection, int window = 25) {
    boost::shared_ptr<eas::sync::response> r;
    c.send(eas::sync::request(key, collection, eas::sync::no_filter, eas::sync::truncate_all,
                              window, 0),
           r);
    return r;
}

inline boost::shared_ptr<eas::foldersync::response> folder_sync(eas::connection& c,
                                                                const std::string& key) {
    boost::shared_ptr<eas::foldersync::response> r;
    c.send(eas::foldersync::request(key), r);
    return r;
}

} // namespace servertest

#endif
