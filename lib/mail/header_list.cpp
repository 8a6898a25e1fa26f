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

bool IsEmptyLine(std::string_view line) {
    return line == "\n" || line == "\r\n";
}

}  // namespace

void HeaderList::Clear() {
    fields_.clear();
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
    std::int64_t position;
    {
        // NUL is data: a header line holding one must not be cut into two lines.
        LineTokenizer tokenizer(stream, kLineEndLf | kLineEndCrLf | kTokenNulIsText, false);
        // A stream read in place (a memory block) keeps its own size; that is not a failure.
        tokenizer.SetBufferSize(kHeaderFieldLimit);
        WholeLineReader lines(tokenizer, kHeaderFieldLimit);
        std::string field;
        bool accumulating = false;
        bool tooLong = false;
        for (;;) {
            std::string_view line;
            bool delimited = false;
            const WholeLineReader::Kind kind = lines.Next(&line, &delimited);
            if (kind == WholeLineReader::Kind::kFailed) {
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
            if (accumulating && IsHeaderBlank(line[0])) {
                if (overlong || field.size() + line.size() > static_cast<std::size_t>(kHeaderFieldLimit)) {
                    tooLong = true;
                }
                if (tooLong) {
                    field.clear();
                } else {
                    field.append(line);
                }
                continue;
            }
            if (accumulating && !tooLong) {
                Finish(field, filter, names);
            }
            accumulating = true;
            tooLong = overlong;
            if (tooLong) {
                field.clear();
            } else {
                field.assign(line);
            }
        }
        if (accumulating && !tooLong) {
            Finish(field, filter, names);
        }
        position = tokenizer.Seek(0, kSeekCurrent);
    }
    // The tokenizer read ahead through its buffer; the caller finds the stream after the block.
    if (position >= 0 && stream->Seek(position, kSeekBegin) < 0) {
        return -1;
    }
    return position;
}

void HeaderList::Finish(const std::string& raw, Filter filter, const HeaderNameSet* names) {
    // A continuation line that opens the block has no field to continue.
    if (raw.empty() || IsHeaderBlank(raw[0])) {
        return;
    }
    // The name ends at a colon of the first line; one found further on would make a name that
    // holds a line break.
    const std::size_t colon = raw.find(':');
    const std::size_t lineEnd = raw.find('\n');
    if (colon == std::string::npos || colon == 0 || (lineEnd != std::string::npos && colon > lineEnd)) {
        return;
    }
    std::size_t nameEnd = colon;
    while (nameEnd > 1 && IsHeaderBlank(raw[nameEnd - 1])) {
        --nameEnd;
    }
    const std::string_view name(raw.data(), nameEnd);
    if (filter == Filter::kOnly && !names->Contains(name)) {
        return;
    }
    if (filter == Filter::kExcept && names->Contains(name)) {
        return;
    }
    auto made = std::make_unique<HeaderField>(name, raw, HeaderField::kDefaultSeparator);
    made->MarkRaw(true);
    fields_.push_back(std::move(made));
}

int HeaderList::Count(const char* name) const {
    if (name == nullptr) {
        return 0;
    }
    return static_cast<int>(std::count_if(fields_.begin(), fields_.end(), [name](const auto& field) {
        return AsciiEqualIgnoreCase(field->NameView(), name);
    }));
}

HeaderField* HeaderList::Find(const char* name, int n) {
    if (name == nullptr || n < 0) {
        cursorIndex_ = -1;
        return nullptr;
    }
    std::size_t start = 0;
    int remaining = n;
    if (cursorIndex_ >= 0 && n >= cursorOccurrence_ && AsciiEqualIgnoreCase(cursorName_, name)) {
        start = static_cast<std::size_t>(cursorIndex_);
        remaining = n - cursorOccurrence_;
    }
    for (std::size_t i = start; i < fields_.size(); ++i) {
        if (!AsciiEqualIgnoreCase(fields_[i]->NameView(), name)) {
            continue;
        }
        if (remaining-- == 0) {
            cursorIndex_ = static_cast<int>(i);
            cursorOccurrence_ = n;
            cursorName_.assign(name);
            return fields_[i].get();
        }
    }
    cursorIndex_ = -1;
    cursorOccurrence_ = -1;
    return nullptr;
}

std::string_view HeaderList::ValueText(const HeaderField& field) const {
    const std::string_view value = field.ValueView();
    if (!field.IsRaw()) {
        return value;
    }
    const std::size_t colon = value.find(':');
    return colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
}

const char* HeaderList::GetRaw(const char* name, std::int32_t* length, int n) {
    const HeaderField* field = Find(name, n);
    if (field == nullptr) {
        *length = -1;
        return nullptr;
    }
    if (field->IsRaw()) {
        *length = field->ValueLength();
        return field->Value();
    }
    scratch_.clear();
    ComposeHeaderField(field->NameView(), field->SeparatorView(), field->ValueView(), true, &scratch_);
    *length = static_cast<std::int32_t>(scratch_.size());
    return scratch_.c_str();
}

const char* HeaderList::GetValue(const char* name, std::int32_t* length, int n, bool unfold) {
    const HeaderField* field = Find(name, n);
    if (field == nullptr) {
        *length = -1;
        return nullptr;
    }
    const std::string_view text = ValueText(*field);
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

int HeaderList::Set(const char* name, const char* value) {
    if (name == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    for (auto& field : fields_) {
        if (AsciiEqualIgnoreCase(field->NameView(), name)) {
            field->SetValue(value);
            return 0;
        }
    }
    fields_.push_back(std::make_unique<HeaderField>(name, value));
    return 0;
}

std::int64_t HeaderList::Write(Stream* stream, const HeaderNameSet* names, bool end) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    std::int64_t total = 0;
    for (const auto& field : fields_) {
        if (names != nullptr && names->Contains(field->NameView())) {
            continue;
        }
        if (!field->IsRaw()) {
            const std::int64_t written = WriteHeaderField(*stream, field->NameView(), field->SeparatorView(),
                                                          field->ValueView(), true);
            if (written < 0) {
                return -1;
            }
            total += written;
            continue;
        }
        const std::string_view raw = field->ValueView();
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
    if (end) {
        if (!WriteText(*stream, "\r\n")) {
            return -1;
        }
        total += 2;
    }
    return total;
}

}  // namespace sorvan
