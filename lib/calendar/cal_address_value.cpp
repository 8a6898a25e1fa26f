/*
 * Keeps a calendar address free of outer blanks and writes it back with its prefix. The
 * constructors and both Assign forms store the text through the base class and then call Trim, so
 * WriteText can join prefix and address directly.
 */
#include "lib/calendar/cal_address_value.h"

#include <cstring>

#include "lib/calendar/kinds.h"
#include "lib/calendar/value_support.h"

namespace sorvan::Calendar {

CalAddressValue::CalAddressValue(const char* text) : StrValueRestricted(text, 0) {
    Trim();
}

// Trimming follows the cut at `length`, so blanks just before the cut go too.
CalAddressValue::CalAddressValue(const char* text, std::size_t length) : StrValueRestricted(text, length, 0) {
    Trim();
}

int CalAddressValue::GetType() const {
    return kValueCalAddress;
}

Value* CalAddressValue::Clone() const {
    return NewOrNull<CalAddressValue>(*this);
}

void CalAddressValue::Assign(const std::string& text) {
    StrValueRestricted::Assign(text);
    Trim();
}

void CalAddressValue::Assign(const char* text) {
    StrValueRestricted::Assign(text);
    Trim();
}

// For "  someone\t", `first` is 2 and the last kept byte is at 8: the tail goes from 9, then two
// bytes in front. Text of blanks alone becomes empty.
void CalAddressValue::Trim() {
    const std::size_t first = text_.find_first_not_of(" \t");
    if (first == std::string::npos) {
        text_.clear();
        return;
    }
    text_.erase(text_.find_last_not_of(" \t") + 1);
    text_.erase(0, first);
}

// A null `context` means a property value, which always gets the prefix. The raw form skips
// AppendProtectedText.
int CalAddressValue::WriteText(Stream* stream, const char* context, bool raw) {
    std::string text;
    if (quoted_) {
        text.push_back('"');
    }
    if (context == nullptr || std::strstr(context, "EMAIL") == nullptr) {
        text.append("mailto:");
    }
    if (raw) {
        text.append(WrittenText());
    } else {
        AppendProtectedText(&text, WrittenText(), context != nullptr, quoted_);
    }
    if (quoted_) {
        text.push_back('"');
    }
    return WriteBytes(stream, text);
}

CalAddressValue* AsCalAddressValue(Value* value) {
    return value != nullptr && value->GetType() == kValueCalAddress ? static_cast<CalAddressValue*>(value)
                                                                    : nullptr;
}

const CalAddressValue* AsCalAddressValue(const Value* value) {
    return value != nullptr && value->GetType() == kValueCalAddress
               ? static_cast<const CalAddressValue*>(value)
               : nullptr;
}

}  // namespace sorvan::Calendar
