#include "folderidentity.h"

namespace engine {

FolderPlan planFolders(const FolderPlanInput& input) {
    (void)input;
    return FolderPlan(); // stub
}

FolderReport reconcileFolders(const QString& directory, const LoginCredentials& credentials,
                              const FolderList& accountFolders,
                              const std::vector<std::string>& chosen,
                              const std::map<std::string, int>& counts, bool reorganize) {
    (void)directory;
    (void)credentials;
    (void)accountFolders;
    (void)chosen;
    (void)counts;
    (void)reorganize;
    return FolderReport(); // stub
}

} // namespace engine
