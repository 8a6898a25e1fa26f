// Named points where a crash test kills the process. A test runs its child with
// SORVAN_CRASH_POINT=<name> (or <name>:<n>, the n-th time the point is passed, counting from 1)
// and the child ends with SIGKILL when it reaches that point: no destructor, no flush, as a
// power cut or a killed process would leave its files. With SORVAN_CRASH_TRACE=<file> each point
// passed appends its name and a line feed to the file (one write, so that processes and threads
// side by side do not mix their lines): a test learns which points a run reaches before it kills
// a run at them. Without the variables a point costs two comparisons.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
    std::string trace;  // SORVAN_CRASH_TRACE: the file the points passed are written to
    Chosen() { Read(); }
    void Read() {
        name.clear();
        pass = 1;
        seen = 0;
        const char* traced = std::getenv("SORVAN_CRASH_TRACE");
        trace = traced != nullptr ? traced : "";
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

inline void Trace(const std::string& path, const char* name) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string line = std::string(name) + "\n";
    (void)!::write(fd, line.data(), line.size());
    (void)::close(fd);
}

}  // namespace crash_point_detail

// Reads SORVAN_CRASH_POINT again: for a child forked from a process that already passed a point
// (the variable is read once, at the first point passed). Call it while the process has one thread.
inline void ReloadCrashPoint() {
    crash_point_detail::TheChosen().Read();
}

inline void CrashPoint(const char* name) {
    auto& chosen = crash_point_detail::TheChosen();
    if (!chosen.trace.empty()) {
        crash_point_detail::Trace(chosen.trace, name);
    }
    if (chosen.name.empty() || chosen.name != name) {
        return;
    }
    if (chosen.seen.fetch_add(1) + 1 == chosen.pass) {
        std::raise(SIGKILL);
    }
}

}  // namespace win32
