// One header field: its name, its value and the separator written between them, kept as three
// zero-terminated texts one after the other in a single buffer. A field read by the header list
// holds the field's raw text as its value (name, colon, value and every line end of the field
// and its continuation lines); such a field is marked raw, and one made or changed in memory is
// not, so writers and value getters know which of the two the value is.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace sorvan {

class HeaderField {
public:
    static constexpr std::string_view kDefaultSeparator = ": ";

    // The separator is ": ". A null name or value counts as empty.
    HeaderField(const char* name, const char* value);
    // Each text is copied as it is (zero bytes inside included) and terminated.
    HeaderField(std::string_view name, std::string_view value, std::string_view separator);

    // A copy shares the buffer of the original, as CopyFrom(field, false) does; texts are never
    // changed in place, so sharing is safe.
    HeaderField(const HeaderField&) = default;
    HeaderField& operator=(const HeaderField&) = default;
    HeaderField(HeaderField&&) noexcept = default;
    HeaderField& operator=(HeaderField&&) noexcept = default;

    // A new value (null: empty); the name and the separator stay. The field is no longer raw.
    void SetValue(std::string_view value);
    void SetValue(const char* value);
    // A new name and value; the separator becomes ": " and the field is no longer raw.
    void SetNameValue(const char* name, const char* value);
    // Becomes a copy of `other`: with `deep` in a buffer of its own, else sharing its buffer.
    void CopyFrom(const HeaderField& other, bool deep);

    // The value is the raw text of a field read from a stream.
    bool IsRaw() const { return raw_; }
    void MarkRaw(bool raw) { raw_ = raw; }

    const char* Name() const { return buffer_.get(); }
    std::int32_t NameLength() const { return nameLength_; }
    const char* Value() const { return buffer_.get() + nameLength_ + 1; }
    std::int32_t ValueLength() const { return valueLength_; }
    const char* Separator() const { return buffer_.get() + nameLength_ + 1 + valueLength_ + 1; }
    std::int32_t SeparatorLength() const { return separatorLength_; }

    std::string_view NameView() const { return {Name(), static_cast<std::size_t>(nameLength_)}; }
    std::string_view ValueView() const { return {Value(), static_cast<std::size_t>(valueLength_)}; }
    std::string_view SeparatorView() const {
        return {Separator(), static_cast<std::size_t>(separatorLength_)};
    }

private:
    // Fills a new buffer; texts longer than 2^31 - 1 bytes together throw std::bad_alloc.
    void Assign(std::string_view name, std::string_view value, std::string_view separator);

    std::shared_ptr<char[]> buffer_;
    std::int32_t nameLength_ = 0;
    std::int32_t valueLength_ = 0;
    std::int32_t separatorLength_ = 0;
    bool raw_ = false;
};

}  // namespace sorvan
