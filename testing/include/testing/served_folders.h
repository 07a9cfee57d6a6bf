// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef TESTSUPPORT_SERVED_FOLDERS_H
#define TESTSUPPORT_SERVED_FOLDERS_H

#include <eas/foldersync.hpp>
#include <string>

#include "localserver/mail_store.hpp"
#include "mailfolders.h"

namespace testsupport {

/// The mail folders a local server serves from the account in `root`, as a sign-in lists them.
inline eas::foldersync::folder_list served_mail_folders(const std::string& root) {
    localserver::mail_store store(root);
    eas::foldersync::folder_list all;
    for (const localserver::store_folder& f : store.folders())
        all.push_back(eas::foldersync::folder(f.server_id)
                          .set_parent_id(f.parent_id)
                          .set_display_name(f.display_name)
                          .set_type(f.type));
    return engine::mailFolders(all);
}

} // namespace testsupport

#endif
