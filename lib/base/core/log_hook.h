// The library's process-wide log hook and the level writers.
//
// Library code that has something to say calls LogDebug ... LogCritical, or the hook itself with
// a level. Each level writer can be replaced on its own; by default it passes its text to the
// hook with its level. Until the program installs its own, the hook writes errors and worse to
// the standard error stream and drops the rest. The log service replaces both at start-up.
#pragma once

#include <cstdarg>

namespace sorvan {

enum LogLevel : int {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogWarning = 2,
    kLogError = 3,
    kLogCritical = 4,
};

// Called with a level and a printf-style format and its arguments.
using LogHook = void (*)(int level, const char* format, va_list arguments);

// Installs `hook` (null restores the default) and returns the one it replaces.
LogHook SetLogHook(LogHook hook);
LogHook GetLogHook();

// Formats through the current hook.
void LogHookPrint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogHookPrintV(int level, const char* format, va_list arguments);

// A level writer: a printf-style format and its arguments.
using LevelWriter = void (*)(const char* format, va_list arguments);

// Installs `writer` for `level` (null restores the default, which feeds the hook) and returns
// the one it replaces. Levels outside kLogDebug..kLogCritical are ignored (null is returned).
LevelWriter SetLevelWriter(int level, LevelWriter writer);

void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogCritical(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sorvan
