#include "mime/gmime_init.h"

#include <gmime/gmime.h>

namespace tanvik {

void ensureGMimeInitialised() {
    // A function-local static is initialised exactly once, even when threads
    // race for it; GMime stays set up until the process ends.
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

}  // namespace tanvik
