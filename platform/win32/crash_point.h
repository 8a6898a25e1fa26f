// Named points where a crash test kills the process. A test runs its child with
// SORVAN_CRASH_POINT=<name> (or <name>:<n>, the n-th time the point is passed, counting from 1)
// and the child ends with SIGKILL when it reaches that point: no destructor, no flush, as a
// power cut or a killed process would leave its files. Without the variable a point costs one
// comparison.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win32 {

namespace crash_point_detail {

struct Chosen {
    std::string name;
    long pass = 1;
    std::atomic<long> seen{0};
    Chosen() { Read(); }
    void Read() {
        name.clear();
        pass = 1;
        seen = 0;
        const char* value = std::getenv("SORVAN_CRASH_POINT");
        if (value == nullptr) {
            return;
        }
        name = value;
        if (const auto colon = name.rfind(':'); colon != std::string::npos) {
            pass = std::strtol(name.c_str() + colon + 1, nullptr, 10);
            name.resize(colon);
            if (pass < 1) {
                pass = 1;
            }
        }
    }
};

inline Chosen& TheChosen() {
    static Chosen chosen;
    return chosen;
}

}  // namespace crash_point_detail

// Reads SORVAN_CRASH_POINT again: for a child forked from a process that already passed a point
// (the variable is read once, at the first point passed). Call it while the process has one thread.
inline void ReloadCrashPoint() {
    crash_point_detail::TheChosen().Read();
}

inline void CrashPoint(const char* name) {
    auto& chosen = crash_point_detail::TheChosen();
    if (chosen.name.empty() || chosen.name != name) {
        return;
    }
    if (chosen.seen.fetch_add(1) + 1 == chosen.pass) {
        std::raise(SIGKILL);
    }
}

}  // namespace win32
