// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LOCALSERVER_TEMPORARY_DIRECTORY_HPP
#define LOCALSERVER_TEMPORARY_DIRECTORY_HPP

#include <string>

namespace localserver {

/// A fresh directory under the system's temporary directory, removed with its contents when the
/// object goes away.
class temporary_directory {
public:
    temporary_directory();
    ~temporary_directory();

    temporary_directory(const temporary_directory&) = delete;
    temporary_directory& operator=(const temporary_directory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace localserver

#endif
