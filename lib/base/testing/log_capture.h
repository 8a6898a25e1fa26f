// Test support: captures what reaches the library's log hook while a scope lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"

namespace sorvan::testing {

struct CapturedLine {
    int level;
    std::string format;  // as the hook received it
    std::string text;    // formatted
};

// Installs itself as the log hook and restores the previous hook when it ends; one at a time.
// Lines from every thread are kept; its end waits for a line another thread is adding.
class ScopedLogCapture {
public:
    ScopedLogCapture() {
        {
            std::lock_guard guard(CurrentLock());
            Current() = this;
        }
        previous_ = SetLogHook(&Hook);
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    ~ScopedLogCapture() {
        SetLogHook(previous_);
        // A thread that took the hook before it was restored may still be in it.
        std::lock_guard guard(CurrentLock());
        Current() = nullptr;
    }

    std::vector<CapturedLine> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Whether a captured line holds `text`.
    bool Contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const CapturedLine& line : lines_) {
            if (line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // The capture lines go to, held under CurrentLock while a line is added.
    static ScopedLogCapture*& Current() {
        static ScopedLogCapture* current = nullptr;
        return current;
    }
    static std::mutex& CurrentLock() {
        static std::mutex lock;
        return lock;
    }

    static void Hook(int level, const char* format, va_list arguments) {
        va_list copy;
        va_copy(copy, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
        std::lock_guard guard(CurrentLock());
        ScopedLogCapture* capture = Current();
        if (capture == nullptr) {
            return;
        }
        std::lock_guard lock(capture->mutex_);
        capture->lines_.push_back({level, format, std::move(text)});
    }

    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    LogHook previous_ = nullptr;
};

}  // namespace sorvan::testing
