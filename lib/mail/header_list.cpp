/*
 * Reads a block of header fields from a stream, finds and changes them by name, and writes them
 * back. All texts lie in one growing arena, and the entries hold offsets into it, so they stay
 * valid when the arena moves while views and pointers into it do not. Reading gathers the raw
 * lines of a field at the arena's end, then keeps them as an entry or cuts them off again. Fields
 * set in memory are appended there as separate texts. Lookups share a cursor, and values that need
 * rebuilding go through one scratch buffer, so such a result lasts until the next one is built.
 */
#include "lib/mail/header_list.h"

#include <algorithm>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/stream/tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/header_chars.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/whole_line_reader.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Lines still carry their line end here. A line of blanks is not empty: it continues the field
// before it.
bool IsEmptyLine(std::string_view line) {
    return line == "\n" || line == "\r\n";
}

}  // namespace

void HeaderList::Clear() {
    fields_.clear();
    arena_.clear();
    cursorIndex_ = -1;
    cursorOccurrence_ = -1;
}

std::int64_t HeaderList::Parse(Stream* stream, std::int64_t offset) {
    return Read(Filter::kAll, nullptr, stream, offset);
}

std::int64_t HeaderList::ParseOnly(const HeaderNameSet& names, Stream* stream, std::int64_t offset) {
    return Read(Filter::kOnly, &names, stream, offset);
}

std::int64_t HeaderList::ParseExcept(const HeaderNameSet& names, Stream* stream, std::int64_t offset) {
    return Read(Filter::kExcept, &names, stream, offset);
}

// Returns the stream position after the block, or -1. Old fields are gone even when the arguments
// are bad, and after a read failure the fields finished before it remain in the list.
std::int64_t HeaderList::Read(Filter filter, const HeaderNameSet* names, Stream* stream,
                              std::int64_t offset) {
    Clear();
    endedWithEmptyLine_ = false;
    if (stream == nullptr || offset < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (stream->Seek(offset, kSeekBegin) != offset) {
        return -1;
    }
    // Declared outside the block so that the tokenizer is destroyed before the stream is moved to
    // its final place.
    std::int64_t position;
    {
        // NUL is data: a header line holding one must not be cut into two lines.
        LineTokenizer tokenizer(stream, kLineEndLf | kLineEndCrLf | kTokenNulIsText, false);
        // A stream read in place (a memory block) keeps its own size; that is not a failure.
        tokenizer.SetBufferSize(kHeaderFieldLimit);
        WholeLineReader lines(tokenizer, kHeaderFieldLimit);
        // The field in progress is its raw text at the arena's end, from fieldStart on.
        std::size_t fieldStart = 0;
        bool accumulating = false;
        bool tooLong = false;
        for (;;) {
            std::string_view line;
            bool delimited = false;
            const WholeLineReader::Kind kind = lines.Next(&line, &delimited);
            if (kind == WholeLineReader::Kind::kFailed) {
                // The field in progress has no entry yet, so its partial text is cut off the
                // arena.
                if (accumulating) {
                    arena_.resize(fieldStart);
                }
                return -1;
            }
            if (kind == WholeLineReader::Kind::kEnd) {
                break;
            }
            if (delimited && IsEmptyLine(line)) {
                endedWithEmptyLine_ = true;
                break;
            }
            const bool overlong = kind == WholeLineReader::Kind::kTooLong;
            // Without a field in progress, a line that begins with a blank starts one of its own.
            // Its continuation lines then gather behind it, and Finish drops them together.
            if (accumulating && IsHeaderBlank(line[0])) {
                // The limit applies to the whole field, not just to each line of it.
                if (overlong ||
                    arena_.size() - fieldStart + line.size() > static_cast<std::size_t>(kHeaderFieldLimit)) {
                    tooLong = true;
                }
                // Once a field is too long, its text is given up but it still counts as in
                // progress. Its remaining continuation lines are thus swallowed here and not
                // attached to another field.
                if (tooLong) {
                    arena_.resize(fieldStart);
                } else {
                    arena_.append(line);
                }
                continue;
            }
            // Only the next line shows that a field is complete, so the previous one is finished
            // here and the last one after the loop.
            if (accumulating && !tooLong) {
                Finish(fieldStart, filter, names);
            }
            fieldStart = arena_.size();
            accumulating = true;
            tooLong = overlong;
            if (!tooLong) {
                arena_.append(line);
            }
        }
        if (accumulating && !tooLong) {
            Finish(fieldStart, filter, names);
        } else if (accumulating) {
            arena_.resize(fieldStart);
        }
        position = tokenizer.Seek(0, kSeekCurrent);
    }
    // The tokenizer read ahead through its buffer; the caller finds the stream after the block.
    if (position >= 0 && stream->Seek(position, kSeekBegin) < 0) {
        return -1;
    }
    return position;
}

// Turns the arena's text from `start` on into an entry, or cuts it off when it is no field or the
// filter rejects it. `names` is not touched for Filter::kAll, so it may be null there.
void HeaderList::Finish(std::size_t start, Filter filter, const HeaderNameSet* names) {
    const std::string_view raw(arena_.data() + start, arena_.size() - start);
    const auto drop = [&] { arena_.resize(start); };
    // A continuation line that opens the block has no field to continue.
    if (raw.empty() || IsHeaderBlank(raw[0])) {
        return drop();
    }
    // The name ends at a colon of the first line; one found further on would make a name that
    // holds a line break.
    const std::size_t colon = raw.find(':');
    // In "abc\r\n d: e" the colon is at 7 and the line end at 4, so the text is dropped.
    const std::size_t lineEnd = raw.find('\n');
    if (colon == std::string::npos || colon == 0 || (lineEnd != std::string::npos && colon > lineEnd)) {
        return drop();
    }
    // Blanks before the colon are not part of the name: "Subject : hi" has its colon at 8 and a
    // name of 7 characters. The first character is no blank, so the name is never empty.
    std::size_t nameEnd = colon;
    while (nameEnd > 1 && IsHeaderBlank(raw[nameEnd - 1])) {
        --nameEnd;
    }
    const std::string_view name = raw.substr(0, nameEnd);
    if (filter == Filter::kOnly && !names->Contains(name)) {
        return drop();
    }
    if (filter == Filter::kExcept && names->Contains(name)) {
        return drop();
    }
    // The value is the whole raw text, which starts at the same offset as the name.
    fields_.push_back(
        Entry{start, static_cast<std::int32_t>(nameEnd), static_cast<std::int32_t>(raw.size()), 0, true});
    // GetRaw hands out this text in place, so it needs a terminator, which valueLength does not
    // count. Growing the arena may move it, so `raw` and `name` must not be used after this.
    arena_.push_back('\0');
}

// Appends the three texts, each terminated, and returns their entry without adding it to the list.
// "To", "a" and ": " take 8 bytes, with the value at offset + 3 and the separator at offset + 5.
// The arguments must not point into the arena, since the first append may move it.
HeaderList::Entry HeaderList::AppendMade(std::string_view name, std::string_view value,
                                         std::string_view separator) {
    const Entry entry{arena_.size(), static_cast<std::int32_t>(name.size()),
                      static_cast<std::int32_t>(value.size()), static_cast<std::int32_t>(separator.size()),
                      false};
    for (const std::string_view text : {name, value, separator}) {
        arena_.append(text);
        arena_.push_back('\0');
    }
    return entry;
}

// The views in the result point into the arena and are good only until it next changes.
HeaderList::Field HeaderList::FieldOf(const Entry& entry) const {
    Field field;
    const char* at = arena_.data() + entry.offset;
    field.name_ = std::string_view(at, static_cast<std::size_t>(entry.nameLength));
    field.raw_ = entry.raw;
    if (entry.raw) {
        field.value_ = std::string_view(at, static_cast<std::size_t>(entry.valueLength));
        field.separator_ = HeaderField::kDefaultSeparator;
        return field;
    }
    at += entry.nameLength + 1;
    field.value_ = std::string_view(at, static_cast<std::size_t>(entry.valueLength));
    at += entry.valueLength + 1;
    field.separator_ = std::string_view(at, static_cast<std::size_t>(entry.separatorLength));
    return field;
}

int HeaderList::Count(const char* name) const {
    if (name == nullptr) {
        return 0;
    }
    return static_cast<int>(std::count_if(fields_.begin(), fields_.end(), [this, name](const Entry& entry) {
        return AsciiEqualIgnoreCase(NameOf(entry), name);
    }));
}

// Finds occurrence `n` of a name, counted from 0. The last hit is remembered, so asking for 0, 1,
// 2 and so on walks the list once instead of starting over each time.
const HeaderList::Entry* HeaderList::Find(const char* name, int n) {
    if (name == nullptr || n < 0) {
        cursorIndex_ = -1;
        return nullptr;
    }
    std::size_t start = 0;
    int remaining = n;
    // The entry at the cursor is itself a match and is counted again. With the cursor on
    // occurrence 2 and n = 3, remaining is 1: the cursor's entry uses it up and the next match is
    // returned.
    if (cursorIndex_ >= 0 && n >= cursorOccurrence_ && AsciiEqualIgnoreCase(cursorName_, name)) {
        start = static_cast<std::size_t>(cursorIndex_);
        remaining = n - cursorOccurrence_;
    }
    for (std::size_t i = start; i < fields_.size(); ++i) {
        if (!AsciiEqualIgnoreCase(NameOf(fields_[i]), name)) {
            continue;
        }
        if (remaining-- == 0) {
            cursorIndex_ = static_cast<int>(i);
            cursorOccurrence_ = n;
            cursorName_.assign(name);
            return &fields_[i];
        }
    }
    cursorIndex_ = -1;
    cursorOccurrence_ = -1;
    return nullptr;
}

// For a raw field this is all that follows the first colon, with leading blanks, folds and the
// final line end still in it.
std::string_view HeaderList::ValueText(const Field& field) const {
    const std::string_view value = field.ValueView();
    if (!field.IsRaw()) {
        return value;
    }
    const std::size_t colon = value.find(':');
    return colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
}

const char* HeaderList::GetRaw(const char* name, std::int32_t* length, int n) {
    const Entry* entry = Find(name, n);
    if (entry == nullptr) {
        *length = -1;
        return nullptr;
    }
    const Field field = FieldOf(*entry);
    if (field.IsRaw()) {
        *length = static_cast<std::int32_t>(field.ValueView().size());
        // Points into the arena, so a later Set or parse may invalidate it.
        return field.ValueView().data();
    }
    scratch_.clear();
    ComposeHeaderField(field.NameView(), field.SeparatorView(), field.ValueView(), true, &scratch_);
    *length = static_cast<std::int32_t>(scratch_.size());
    return scratch_.c_str();
}

// Both forms skip blanks and breaks at the start and leave out every CR and LF. With `unfold`, a
// break and the blanks after it become one space; without it, those blanks stay. "a\r\n \tb" gives
// "a b" unfolded and "a \tb" joined.
const char* HeaderList::GetValue(const char* name, std::int32_t* length, int n, bool unfold) {
    const Entry* entry = Find(name, n);
    if (entry == nullptr) {
        *length = -1;
        return nullptr;
    }
    const std::string_view text = ValueText(FieldOf(*entry));
    std::size_t i = 0;
    while (i < text.size() && (IsHeaderBlank(text[i]) || IsLineBreakChar(text[i]))) {
        ++i;
    }
    scratch_.clear();
    bool inFold = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (IsLineBreakChar(c)) {
            inFold = unfold;
            continue;
        }
        if (inFold) {
            if (IsHeaderBlank(c)) {
                continue;
            }
            // The space is added only once more text follows, so the line end that closes a raw
            // field leaves no trailing space.
            scratch_.push_back(' ');
            inFold = false;
        }
        scratch_.push_back(c);
    }
    *length = static_cast<std::int32_t>(scratch_.size());
    return scratch_.c_str();
}

const char* HeaderList::GetValueJoined(const char* name, std::int32_t* length, int n) {
    return GetValue(name, length, n, false);
}

const char* HeaderList::GetValueUnfolded(const char* name, std::int32_t* length, int n) {
    return GetValue(name, length, n, true);
}

// Changes the first field of that name, or adds one at the end. A null value sets an empty one and
// does not remove the field.
int HeaderList::Set(const char* name, const char* value) {
    if (name == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Copies first: the texts may lie in the arena (a raw text from GetRaw), which moves as it
    // grows.
    const std::string newName(name);
    const std::string newValue(value != nullptr ? value : "");
    for (Entry& entry : fields_) {
        if (AsciiEqualIgnoreCase(NameOf(entry), newName)) {
            // The name and separator stay.
            const Field field = FieldOf(entry);
            // These are copies because AppendMade grows the arena under the views. The stored
            // spelling of the name is kept, not the caller's.
            const std::string kept(field.NameView());
            const std::string separator(field.SeparatorView());
            // The entry keeps its place and its name, so the lookup cursor stays right. The old
            // text remains in the arena until Clear.
            entry = AppendMade(kept, newValue, separator);
            return 0;
        }
    }
    fields_.push_back(AppendMade(newName, newValue, HeaderField::kDefaultSeparator));
    return 0;
}

// Writes all fields except those in `names`, which may be null, and returns the bytes written. On
// -1 part of the output may already be in the stream.
std::int64_t HeaderList::Write(Stream* stream, const HeaderNameSet* names, bool end) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::int64_t total = 0;
    for (const Entry& entry : fields_) {
        const Field field = FieldOf(entry);
        if (names != nullptr && names->Contains(field.NameView())) {
            continue;
        }
        if (!field.IsRaw()) {
            const std::int64_t written =
                WriteHeaderField(*stream, field.NameView(), field.SeparatorView(), field.ValueView(), true);
            if (written < 0) {
                return -1;
            }
            total += written;
            continue;
        }
        // Raw fields go out byte for byte, with their own folds and line ends.
        const std::string_view raw = field.ValueView();
        if (!WriteText(*stream, raw)) {
            return -1;
        }
        total += static_cast<std::int64_t>(raw.size());
        // The last field of a block cut by the end of its stream has no line end; without one
        // the next field would be glued to it.
        if (raw.empty() || raw.back() != '\n') {
            if (!WriteText(*stream, "\r\n")) {
                return -1;
            }
            total += 2;
        }
    }
    // The empty line that closes the header block.
    if (end) {
        if (!WriteText(*stream, "\r\n")) {
            return -1;
        }
        total += 2;
    }
    return total;
}

}  // namespace sorvan
