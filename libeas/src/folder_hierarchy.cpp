#include "eas/folder_hierarchy.hpp"

#include "eas/errors.hpp"

#include <algorithm>
#include <boost/shared_ptr.hpp>

namespace eas {
namespace foldersync {

hierarchy complete_hierarchy(connection& conn, int max_rounds) {
    hierarchy result;
    boost::shared_ptr<response> answer;
    for (int round = 0; round < std::max(1, max_rounds); ++round) {
        conn.send(request(result.sync_key), answer);
        if (round == 0) {
            result.status = answer->status;
            if (answer->status != errc::success)
                return result;
        } else if (answer->status != errc::success) {
            break;
        }
        result.sync_key = answer->sync_key;
        for (const folder& changed : answer->updated) {
            for (folder& known : result.folders) {
                if (known.server_id == changed.server_id)
                    known = changed;
            }
        }
        for (const folder& gone : answer->deleted) {
            result.folders.erase(
                std::remove_if(result.folders.begin(), result.folders.end(),
                               [&gone](const folder& f) { return f.server_id == gone.server_id; }),
                result.folders.end());
        }
        bool added = false;
        for (const folder& f : answer->added) {
            const bool known =
                std::any_of(result.folders.begin(), result.folders.end(),
                            [&f](const folder& k) { return k.server_id == f.server_id; });
            if (!known) {
                result.folders.push_back(f);
                added = true;
            }
        }
        if (!added)
            break;
    }
    return result;
}

} // namespace foldersync
} // namespace eas
