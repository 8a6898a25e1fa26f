// The scoped hold of a profile context's read or write lock, for the context's own files.
#pragma once

#include "lib/base/thread/rw_object.h"

namespace sorvan {

// Holds the object's read or write lock for a scope, so that a failed copy cannot leave it held.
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
