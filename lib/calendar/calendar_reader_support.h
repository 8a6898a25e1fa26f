// Test support of the calendar reader: parsing texts, capturing the reader's log, building texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"

namespace sorvan::Calendar::testing {

// Collects what the reader logs at error level while it lives.
class LogCapture {
public:
    LogCapture() { previous_ = SetLevelWriter(kLogError, &LogCapture::Record); }
    ~LogCapture() {
        SetLevelWriter(kLogError, previous_);
        Lines().clear();
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static void Record(const char* format, va_list arguments) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, arguments);
        Lines().emplace_back(text);
    }

    LevelWriter previous_;
};

// The lines joined, each ended by CR LF.
inline std::string CrLf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

// A VCALENDAR around the lines.
inline std::string Calendar(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Sorvan//Test//EN"};
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back("END:VCALENDAR");
    return CrLf(all);
}

// A VCALENDAR with one VEVENT around the lines.
inline std::string Event(const std::vector<std::string>& lines) {
    std::vector<std::string> all = {"BEGIN:VEVENT", "UID:1", "DTSTAMP:20240101T000000Z"};
    all.insert(all.end(), lines.begin(), lines.end());
    all.push_back("END:VEVENT");
    return Calendar(all);
}

// The tree read without a callback (the caller owns it), or null.
inline std::unique_ptr<Component> Read(const std::string& text, bool singleComponent = false) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    CalLexer lexer;
    return std::unique_ptr<Component>(lexer.Parse(&stream, singleComponent));
}

inline std::string WriteText(Component& component) {
    StringStream stream;
    if (component.Write(&stream, nullptr) != 0) {
        return "<refused>";
    }
    return std::string(stream.Text());
}

}  // namespace sorvan::Calendar::testing
