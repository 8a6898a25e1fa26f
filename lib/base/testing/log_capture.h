// Test support: captures what reaches the library's log hook while a scope lives.
#pragma once

#include <atomic>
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
// Lines from every thread are kept.
class ScopedLogCapture {
public:
    ScopedLogCapture() {
        Current().store(this);
        previous_ = SetLogHook(&Hook);
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    ~ScopedLogCapture() {
        SetLogHook(previous_);
        Current().store(nullptr);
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
    static std::atomic<ScopedLogCapture*>& Current() {
        static std::atomic<ScopedLogCapture*> current{nullptr};
        return current;
    }

    static void Hook(int level, const char* format, va_list arguments) {
        ScopedLogCapture* capture = Current().load();
        if (capture == nullptr) {
            return;
        }
        va_list copy;
        va_copy(copy, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
        std::lock_guard lock(capture->mutex_);
        capture->lines_.push_back({level, format, std::move(text)});
    }

    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    LogHook previous_ = nullptr;
};

}  // namespace sorvan::testing
