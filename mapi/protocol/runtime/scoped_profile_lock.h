// Holds the profile context's read or write lock for a scope, so that an early return or a
// failed copy cannot leave it held. For the context's own sources.
#pragma once

#include "lib/base/thread/rw_object.h"

namespace sorvan {

class ScopedProfileLock {
public:
    ScopedProfileLock(RWObject& object, bool write) : object_(object), write_(write) {
        if (write_) {
            object_.WriteLock(-1);
        } else {
            object_.ReadLock(-1);
        }
    }
    ScopedProfileLock(const ScopedProfileLock&) = delete;
    ScopedProfileLock& operator=(const ScopedProfileLock&) = delete;
    ~ScopedProfileLock() {
        if (write_) {
            object_.WriteUnlock();
        } else {
            object_.ReadUnlock();
        }
    }

private:
    RWObject& object_;
    bool write_;
};

}  // namespace sorvan
