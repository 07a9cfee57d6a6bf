#include "imageresources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void registerImages() {
    Q_INIT_RESOURCE(images);
}

static void unregisterImages() {
    Q_CLEANUP_RESOURCE(images);
}

namespace {

struct ImageResources {
    ImageResources() { registerImages(); }
    ~ImageResources() { unregisterImages(); }
};

const ImageResources imageResources;

} // namespace

void ensureImageResources() {}
