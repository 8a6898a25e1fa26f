/*
 * The root exposes only itself, so any other identifier gives null.
 */
#include "lib/base/core/castable.h"

namespace sorvan {

void* ACastable::CastTo(ClassIdentifier id) {
    return id == ClassId() ? this : nullptr;
}

}  // namespace sorvan
