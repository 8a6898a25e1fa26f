// iCalendar text from hostile input: the reader never fails unsafely, the trees it builds keep
// its limits, and what the writer makes of them reads back (as a calendar, or as one component
// with the single-component flag) and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"

namespace {

using namespace sorvan;
using namespace sorvan::Calendar;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;

std::unique_ptr<Component> Read(const std::string& text, bool single, LexerCallback* callback = nullptr) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    CalLexer lexer(callback);
    std::unique_ptr<Component> root(lexer.Parse(&stream, single));
    if (callback != nullptr && !single) {
        root.release();  // the callback owns the calendar it was given
    }
    return root;
}

std::string Write(Component& component) {
    StringStream stream;
    Check(component.Write(&stream, nullptr) == 0);
    return std::string(stream.Text());
}

// The reader's limits, checked on the tree it built.
int CheckLimits(const Component& component) {
    int properties = 0;
    for (const auto& [kind, list] : component.GetProperties()) {
        for (const auto& property : list) {
            ++properties;
            int parameters = 0;
            for (const auto& [parameterKind, parameterList] : property->GetParameters()) {
                parameters += static_cast<int>(parameterList.size());
            }
            Check(parameters <= CalLexer::kMostParameters);
            Check(property->CountValues() <= CalLexer::kMostValues);
        }
    }
    Check(properties <= CalLexer::kMostProperties);
    int components = 0;
    for (const auto& [kind, list] : component.GetComponents()) {
        for (const auto& child : list) {
            components += 1 + CheckLimits(*child);
        }
    }
    return components;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietLog(kLogError);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool single = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::unique_ptr<Component> first = Read(text, single);
    {
        ParseInMemoryCallback callback;
        Read(text, single, &callback);
    }
    if (first == nullptr) {
        return 0;
    }
    Check(CheckLimits(*first) <= CalLexer::kMostInMemoryComponents);
    const std::string written = Write(*first);
    std::unique_ptr<Component> second = Read(written, single);
    Check(second != nullptr);
    const std::string again = Write(*second);
    std::unique_ptr<Component> third = Read(again, single);
    Check(third != nullptr);
    Check(Write(*third) == again);
    return 0;
}
