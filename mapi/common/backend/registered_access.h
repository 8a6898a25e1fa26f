// A process-wide record of functions that a layer above the back end registers at start-up for
// the back end to call (the back end cannot include that layer). Set and Get may run on any
// thread; Get hands out a copy, empty until something was registered.
#pragma once

#include <mutex>

namespace sorvan {

template <class Access>
class RegisteredAccess {
public:
    static void Set(const Access& access) {
        std::lock_guard held(Lock());
        Slot() = access;
    }
    static Access Get() {
        std::lock_guard held(Lock());
        return Slot();
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static Access& Slot() {
        static Access access;
        return access;
    }
};

}  // namespace sorvan
