// SPDX-License-Identifier: GPL-3.0-or-later
#include "localserver/temporary_directory.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace localserver {

// Creates a uniquely named directory under the system's temporary directory and removes it with
// its contents on destruction; mkdtemp writes the name into its argument, hence the writable,
// null-terminated copy.
temporary_directory::temporary_directory() {
    const std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("Cannot create a temporary directory");
    }
    path_ = buffer.data();
}

temporary_directory::~temporary_directory() {
    // With an error code remove_all does not report failures by throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace localserver
