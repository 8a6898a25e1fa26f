#include "tools/sorvan/command_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "lib/base/core/log_hook.h"

namespace sorvan::cli {
namespace {

std::mutex logMutex;
// Opened at the first line, so that a command which logs nothing leaves no file (the log verb
// says there is no log rather than showing an empty one).
std::string logPath;
std::FILE* logFile = nullptr;
bool toStandardError = false;
std::string lastBox;
int boxCount = 0;

const char* LevelName(int level) {
    switch (level) {
        case kLogDebug: return "DBG ";
        case kLogInfo: return "INFO";
        case kLogWarning: return "WARN";
        case kLogError: return "ERR ";
        default: return "CRIT";
    }
}

void WriteLine(int level, const char* format, va_list arguments) {
    if (level < kLogInfo) {
        return;
    }
    char text[4096];
    std::vsnprintf(text, sizeof text, format, arguments);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::lock_guard lock(logMutex);
    if (logFile == nullptr && !logPath.empty()) {
        // The user's own: made unreadable to others from the start.
        const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        logFile = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
        if (logFile == nullptr) {
            if (fd >= 0) {
                ::close(fd);
            }
            logPath.clear();  // not tried again for every line
        }
    }
    if (logFile != nullptr) {
        std::fprintf(logFile, "%s %s sorvan: %s\n", stamp, LevelName(level), text);
        std::fflush(logFile);
    }
    if (toStandardError) {
        std::fprintf(stderr, "%s %s\n", LevelName(level), text);
    }
}

}  // namespace

std::string CommandLogPath(const std::string& home, const std::string& profile) {
    return home + "/tmp/" + profile + ".sorvan.log";
}

void StartCommandLog(const std::string& path, bool verbose) {
    {
        std::lock_guard lock(logMutex);
        if (logFile == nullptr) {
            logPath = path;
        }
        toStandardError = verbose;
    }
    SetLogHook(&WriteLine);
}

void NoteMessageBox(const std::string& caption, const std::string& text) {
    {
        std::lock_guard lock(logMutex);
        lastBox = text;
        ++boxCount;
    }
    LogHookPrint(kLogWarning, "[%s] %s", caption.c_str(), text.c_str());
}

std::string LastMessageBox() {
    std::lock_guard lock(logMutex);
    return lastBox;
}

int MessageBoxCount() {
    std::lock_guard lock(logMutex);
    return boxCount;
}

}  // namespace sorvan::cli
