// A header block as an ordered list of fields, each kept as its name and its raw text: the
// whole logical line as it stood in the stream, name, colon, value and every line end of the
// field and its continuation lines included. The convertor copies transport headers and the
// headers of embedded parts with it, keeping only some fields or all but some.
//
// Reading stops at the empty line that ends the block, or at the end of the stream. A field
// whose first line has no colon, or a colon in the first place, is dropped, and so is one longer
// than 262144 bytes and a continuation line that opens the block (there is no field for it to
// continue). The name is the text before the colon without the blanks that may follow it.
//
// The occurrence getters remember where they found the last occurrence of a name, so a loop over
// occurrences 0, 1, 2 ... of one name is linear.
//
// Memory: the texts of all fields lie in one arena per list, each zero-terminated; a read field is
// its raw text only (its name is the start of it), so reading a block costs one copy of its bytes
// and no allocation per field. Set appends a field's new texts; the old ones stay until Clear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/stream/stream.h"
#include "lib/mail/header_field.h"
#include "lib/mail/header_name_set.h"

namespace sorvan {

// The most one field of a read block may hold, line ends included.
inline constexpr std::int32_t kHeaderFieldLimit = 0x40000;

class HeaderList {
public:
    // One field as the list holds it: views into the list's arena, valid until the list changes.
    // Name and value are zero-terminated; for a raw field the value is the raw text.
    class Field {
    public:
        std::string_view NameView() const { return name_; }
        std::string_view ValueView() const { return value_; }
        std::string_view SeparatorView() const { return separator_; }
        bool IsRaw() const { return raw_; }

    private:
        friend class HeaderList;
        std::string_view name_;
        std::string_view value_;
        std::string_view separator_;
        bool raw_ = false;
    };

    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    // Frees every field; the lookup cursor is reset.
    void Clear();

    // Clears the list, then reads the block that starts `offset` bytes from the start of
    // `stream`: all fields, only those named in `names`, or all but those. The result is the
    // position right after the block (after its empty line when it has one), where the stream is
    // left standing; -1 when the stream cannot be positioned or a line cannot be read (a
    // time-out included), with the fields finished before it kept.
    std::int64_t Parse(Stream* stream, std::int64_t offset);
    std::int64_t ParseOnly(const HeaderNameSet& names, Stream* stream, std::int64_t offset);
    std::int64_t ParseExcept(const HeaderNameSet& names, Stream* stream, std::int64_t offset);

    // The fields in stream order.
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    Field FieldAt(int index) const { return FieldOf(fields_[static_cast<std::size_t>(index)]); }
    // The last block read ended with its empty line.
    bool EndedWithEmptyLine() const { return endedWithEmptyLine_; }

    // The number of fields with that name.
    int Count(const char* name) const;

    // The raw text of the n-th field (from 0) with that name and its length; null and -1 when
    // there is none. For a field made or changed by Set it is the text Write writes for it,
    // kept in the list's scratch text until the next getter call.
    const char* GetRaw(const char* name, std::int32_t* length, int n);
    // The value of the n-th field with that name (the text after the colon of a raw field),
    // without its leading blanks and line breaks: Joined leaves out every CR and LF, Unfolded
    // turns every line break with the blanks after it into one space (none at the end). The text
    // stays in the list's scratch text until the next getter call; null and -1 when missing.
    const char* GetValueJoined(const char* name, std::int32_t* length, int n);
    const char* GetValueUnfolded(const char* name, std::int32_t* length, int n);

    // Gives the first field with that name the value, or appends a new field. 0; -1 for a null
    // name (ERROR_BAD_ARGUMENTS).
    int Set(const char* name, const char* value);

    // Writes every field in order, leaving out those named in `names` when it is given: a raw
    // field as its raw text, a field made or changed by Set as name, separator and value (folded
    // and made safe, see header_line_writer.h) with CR LF; then, with `end`, an empty line. The
    // number of bytes written, or -1 when the stream took fewer.
    std::int64_t Write(Stream* stream, const HeaderNameSet* names, bool end);

private:
    enum class Filter { kAll, kOnly, kExcept };

    // Where a field's texts lie in the arena. A raw field: its raw text at `offset` (`valueLength`
    // bytes), whose first `nameLength` bytes are the name. A field made by Set: name, value and
    // separator one after the other from `offset`, each followed by its zero byte.
    struct Entry {
        std::size_t offset;
        std::int32_t nameLength;
        std::int32_t valueLength;
        std::int32_t separatorLength;
        bool raw;
    };

    std::int64_t Read(Filter filter, const HeaderNameSet* names, Stream* stream, std::int64_t offset);
    // Makes the raw text at the arena's end, from `start` on, a field when it is one and the filter
    // keeps it; otherwise takes it out of the arena.
    void Finish(std::size_t start, Filter filter, const HeaderNameSet* names);
    // Appends name, value and separator, each zero-terminated; the entry of the texts.
    Entry AppendMade(std::string_view name, std::string_view value, std::string_view separator);
    Field FieldOf(const Entry& entry) const;
    std::string_view NameOf(const Entry& entry) const {
        return {arena_.data() + entry.offset, static_cast<std::size_t>(entry.nameLength)};
    }
    // The n-th field with that name, through the cursor; null when missing.
    const Entry* Find(const char* name, int n);
    std::string_view ValueText(const Field& field) const;
    // The value without its leading blanks and line breaks, the others left out or, with
    // `unfold`, each fold turned into one space.
    const char* GetValue(const char* name, std::int32_t* length, int n, bool unfold);

    std::string arena_;
    std::vector<Entry> fields_;
    std::string scratch_;
    bool endedWithEmptyLine_ = false;
    int cursorIndex_ = -1;
    int cursorOccurrence_ = -1;
    std::string cursorName_;
};

}  // namespace sorvan
