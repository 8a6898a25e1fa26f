#include "mapi/accountinfo/editor_texts.h"

#include <map>
#include <memory>
#include <mutex>

#include "mapi/runtime/language_library.h"
#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

struct TextRecord {
    std::unique_ptr<const std::u16string> text;  // null: absent
};

struct TextState {
    std::mutex lock;
    // Records are never erased while the process runs (except by the test hook), so a text's
    // pointer stays the same for every user.
    std::map<std::uint32_t, TextRecord> records;
    testing::EditorTextLoader loader = nullptr;
    int lookups = 0;
};

TextState& State() {
    static TextState* state = new TextState();  // outlives every user, at exit too
    return *state;
}

std::optional<std::u16string> DefaultLoad(std::uint32_t id) {
    if (auto text = LoadLanguageText(id)) {
        return text;
    }
    // Without a library the built-in English text stands in (the same as the English file).
    if (const char* english = BuiltInEnglishText(id)) {
        return win32::Utf8ToUtf16(english);
    }
    return std::nullopt;
}

}  // namespace

const char16_t* EditorText(std::uint32_t id) {
    TextState& state = State();
    std::lock_guard guard(state.lock);
    if (const auto found = state.records.find(id); found != state.records.end()) {
        return found->second.text ? found->second.text->c_str() : nullptr;
    }
    ++state.lookups;
    auto text = state.loader != nullptr ? state.loader(id) : DefaultLoad(id);
    TextRecord& record = state.records[id];
    if (text && !text->empty()) {
        if (text->size() > kMaxEditorTextChars) {
            text->resize(kMaxEditorTextChars);
        }
        record.text = std::make_unique<const std::u16string>(std::move(*text));
    }
    return record.text ? record.text->c_str() : nullptr;
}

std::string EditorTextUtf8(std::uint32_t id) {
    const char16_t* text = EditorText(id);
    return text != nullptr ? win32::Utf16ToUtf8(text) : std::string();
}

namespace testing {

void SetEditorTextLoader(EditorTextLoader loader) {
    TextState& state = State();
    std::lock_guard guard(state.lock);
    state.loader = loader;
    state.lookups = 0;
}

int EditorTextLookups() {
    TextState& state = State();
    std::lock_guard guard(state.lock);
    return state.lookups;
}

}  // namespace testing

}  // namespace sorvan
