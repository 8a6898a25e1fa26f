/*
 * Sends log messages through two replaceable stages: a writer for each level, then one
 * process-wide hook that the default writers feed. A level whose writer is replaced reaches the
 * hook only if the new writer passes its messages on. Both stages are atomic pointers, and null is
 * swapped for the default before it is stored, so a loaded pointer can be called without a check.
 */
#include "lib/base/core/log_hook.h"

#include <atomic>
#include <cstdio>

namespace sorvan {

namespace {

void DefaultLogHook(int level, const char* format, va_list arguments) {
    if (level < kLogError) {
        return;
    }
    // Longer messages are cut to 1023 characters; vsnprintf still terminates them.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::fprintf(stderr, "%s\n", line);
}

std::atomic<LogHook> g_logHook{DefaultLogHook};

// A LevelWriter receives no level, so each default writer has its own built in as the template
// argument.
template <int Level>
void DefaultLevelWriter(const char* format, va_list arguments) {
    LogHookPrintV(Level, format, arguments);
}

constexpr LevelWriter kDefaultWriters[] = {
    DefaultLevelWriter<kLogDebug>, DefaultLevelWriter<kLogInfo>,     DefaultLevelWriter<kLogWarning>,
    DefaultLevelWriter<kLogError>, DefaultLevelWriter<kLogCritical>,
};
constexpr int kLevels = sizeof kDefaultWriters / sizeof kDefaultWriters[0];

std::atomic<LevelWriter> g_levelWriters[kLevels] = {
    {kDefaultWriters[0]}, {kDefaultWriters[1]}, {kDefaultWriters[2]},
    {kDefaultWriters[3]}, {kDefaultWriters[4]},
};

// Does not check the level: its callers are the five functions generated below, whose constants
// fit the array.
void WriteAtLevel(int level, const char* format, va_list arguments) {
    g_levelWriters[level].load()(format, arguments);
}

}  // namespace

LogHook SetLogHook(LogHook hook) {
    return g_logHook.exchange(hook != nullptr ? hook : DefaultLogHook);
}

LogHook GetLogHook() {
    return g_logHook.load();
}

void LogHookPrintV(int level, const char* format, va_list arguments) {
    g_logHook.load()(level, format, arguments);
}

void LogHookPrint(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogHookPrintV(level, format, arguments);
    va_end(arguments);
}

LevelWriter SetLevelWriter(int level, LevelWriter writer) {
    if (level < 0 || level >= kLevels) {
        return nullptr;
    }
    return g_levelWriters[level].exchange(writer != nullptr ? writer : kDefaultWriters[level]);
}

// The arguments of a variadic function can be handed on only as a va_list started in that
// function, so each level needs a full body.
#define SORVAN_LEVEL_WRITER(name, level)        \
    void name(const char* format, ...) {        \
        va_list arguments;                      \
        va_start(arguments, format);            \
        WriteAtLevel(level, format, arguments); \
        va_end(arguments);                      \
    }

SORVAN_LEVEL_WRITER(LogDebug, kLogDebug)
SORVAN_LEVEL_WRITER(LogInfo, kLogInfo)
SORVAN_LEVEL_WRITER(LogWarning, kLogWarning)
SORVAN_LEVEL_WRITER(LogError, kLogError)
SORVAN_LEVEL_WRITER(LogCritical, kLogCritical)

#undef SORVAN_LEVEL_WRITER

}  // namespace sorvan
