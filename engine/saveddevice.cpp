#include "saveddevice.h"

#include "destination.h"

namespace engine {

std::string savedDeviceId(const QString& directory, const std::string& user,
                          const std::string& server) {
    return Destination::savedDeviceId(directory, user, server);
}

} // namespace engine
