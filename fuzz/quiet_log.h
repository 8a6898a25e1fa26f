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

}  // namespace sorvan::fuzz
