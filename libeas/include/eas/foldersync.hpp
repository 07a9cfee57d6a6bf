// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef EAS_FOLDERSYNC_HPP
#define EAS_FOLDERSYNC_HPP

#include <string>
#include <vector>

namespace eas {
namespace foldersync {

/// One folder as the server describes it.
struct folder {
    explicit folder(const std::string& server_id = std::string()) : server_id(server_id) {}

    folder& set_parent_id(const std::string& value) {
        parent_id = value;
        return *this;
    }
    folder& set_display_name(const std::string& value) {
        display_name = value;
        return *this;
    }
    folder& set_type(int value) {
        type = value;
        return *this;
    }

    std::string server_id;
    std::string parent_id;
    std::string display_name;
    int type = -1;
};

typedef std::vector<folder> folder_list;

/// FolderSync request for one sync key ("0" lists every folder as added).
class request {
public:
    explicit request(const std::string& sync_key);
    const std::string& command() const;
    const std::string& xml() const { return xml_; }

private:
    std::string sync_key_;
    std::string xml_;
};

/// FolderSync answer; missing or unreadable fields take their defaults.
class response {
public:
    explicit response(const std::string& xml);

    int status = -1;
    std::string sync_key = "0";
    folder_list added;
    folder_list updated;
    folder_list deleted;
};

} // namespace foldersync
} // namespace eas

#endif
