/*
 * Stores a header field's name, value and separator in one buffer, each ended by a NUL, with the
 * lengths beside it. Constructors and setters go through Assign, which fills a new buffer instead
 * of writing into the old one.
 */
#include "lib/mail/header_field.h"

#include <cstring>
#include <limits>
#include <new>

namespace sorvan {

namespace {

// A string_view must not be built from a null pointer, so null counts as empty.
std::string_view ViewOf(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

HeaderField::HeaderField(const char* name, const char* value) {
    Assign(ViewOf(name), ViewOf(value), kDefaultSeparator);
}

HeaderField::HeaderField(std::string_view name, std::string_view value, std::string_view separator) {
    Assign(name, value, separator);
}

void HeaderField::Assign(std::string_view name, std::string_view value, std::string_view separator) {
    // The 3 is for the terminators: "Subject", "hi" and ": " need 7 + 2 + 2 + 3 = 14 bytes, at
    // offsets 0, 8 and 11.
    const std::size_t total = name.size() + value.size() + separator.size() + 3;
    if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::bad_alloc();
    }
    // The texts may lie in the buffer being replaced, so the new one is filled first.
    std::shared_ptr<char[]> fresh(new char[total]);
    char* at = fresh.get();
    for (std::string_view text : {name, value, separator}) {
        if (!text.empty()) {
            std::memcpy(at, text.data(), text.size());
        }
        at[text.size()] = '\0';
        at += text.size() + 1;
    }
    // Nothing in the field changes before this line, so a failed allocation leaves it as it was.
    buffer_ = std::move(fresh);
    nameLength_ = static_cast<std::int32_t>(name.size());
    valueLength_ = static_cast<std::int32_t>(value.size());
    separatorLength_ = static_cast<std::int32_t>(separator.size());
}

void HeaderField::SetValue(std::string_view value) {
    Assign(NameView(), value, SeparatorView());
    raw_ = false;
}

void HeaderField::SetValue(const char* value) {
    SetValue(ViewOf(value));
}

void HeaderField::SetNameValue(const char* name, const char* value) {
    Assign(ViewOf(name), ViewOf(value), kDefaultSeparator);
    raw_ = false;
}

void HeaderField::CopyFrom(const HeaderField& other, bool deep) {
    if (deep) {
        Assign(other.NameView(), other.ValueView(), other.SeparatorView());
    } else {
        *this = other;
    }
    // Assign does not touch raw_, so a deep copy needs this line.
    raw_ = other.raw_;
}

}  // namespace sorvan
