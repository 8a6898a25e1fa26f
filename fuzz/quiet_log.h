// Fuzz targets' log: hostile input makes the libraries warn and report errors on purpose, and
// those lines would bury libFuzzer's own report.
#pragma once

#include <cstdarg>

#include "lib/base/core/log_hook.h"

namespace sorvan::fuzz {

inline void DiscardLogLine(const char* /*format*/, va_list /*arguments*/) {}

// Drops the lines of one log level (kLogWarning, kLogError, ...) from now on.
inline void QuietLog(int level) {
    SetLevelWriter(level, &DiscardLogLine);
}

// Drops warnings and errors, once per process (a target calls it on every input).
inline void QuietWarningsAndErrors() {
    static const bool quiet = [] {
        QuietLog(kLogError);
        QuietLog(kLogWarning);
        return true;
    }();
    (void)quiet;
}

}  // namespace sorvan::fuzz
