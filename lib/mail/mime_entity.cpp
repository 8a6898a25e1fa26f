/*
 * Reads, edits and writes one mail header block together with the body that follows it.
 * ReadHeaders pulls whole lines out of the folded-line tokenizer, Content trims them, ParseLine
 * appends the usable ones to fields_, and EndBlock notes where the body begins. Finding a field by
 * name goes through IndexOf, and edits are made in fields_ itself, so the order is kept. Reading
 * the headers and copying the body advance the same input_, so ReadHeaders has to run before
 * WriteBody for the copy to start at the body.
 */
#include "lib/mail/mime_entity.h"

#include <algorithm>

#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/body_lines.h"
#include "lib/mail/header_chars.h"
#include "lib/mail/header_line_writer.h"
#include "lib/mail/whole_line_reader.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::string_view kContentPrefix = "Content-";

}  // namespace

MimeEntity::MimeEntity() = default;

MimeEntity::MimeEntity(Stream* stream, bool dotMode, std::uint32_t tokenizerFlags)
    : dotMode_(dotMode), flags_(tokenizerFlags) {
    input_.Assign(
        new FoldedLineTokenizer(stream, tokenizerFlags, (tokenizerFlags & kTokenZeroTerminate) != 0));
    // The same limit goes to the WholeLineReader in ReadHeaders; keep the two equal when changing
    // it.
    input_->SetBufferSize(kMimeEntityLineLimit);
}

MimeEntity::~MimeEntity() = default;

void MimeEntity::CopyHeadersFrom(const MimeEntity& other) {
    // Without this test the clear below would empty the source as well.
    if (this == &other) {
        return;
    }
    fields_.clear();
    fields_.reserve(other.fields_.size());
    for (const HeaderField& field : other.fields_) {
        fields_.emplace_back(field.NameView(), field.ValueView(), field.SeparatorView());
    }
    // What was learned from reading, such as endedByEmptyLine_ and bodyOffset_, is not copied: it
    // describes the other entity's input.
    noFolding_ = other.noFolding_;
    bodyText_ = other.bodyText_;
    hasBodyText_ = other.hasBodyText_;
}

// Gives the callers one form of line whether or not the tokenizer strips line ends. With
// kLineEndCrLf set and stripping off, "A: 1\r\n" becomes "A: 1" and a bare "\r\n" becomes empty,
// which is what ends the block.
std::string_view MimeEntity::Content(std::string_view line, bool delimited) const {
    if (!delimited || (flags_ & kTokenStripDelimiter) != 0 || line.empty()) {
        return line;
    }
    // Two bytes count as one line end only when the flags ask for that pair; otherwise just the
    // single delimiter byte goes.
    const bool pair = line.size() >= 2 && (((flags_ & kLineEndCrLf) != 0 && line.ends_with("\r\n")) ||
                                           ((flags_ & kLineEndLfCr) != 0 && line.ends_with("\n\r")));
    line.remove_suffix(pair ? 2 : 1);
    return line;
}

int MimeEntity::ReadHeaders() {
    if (!input_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    WholeLineReader lines(*input_, kMimeEntityLineLimit);
    for (;;) {
        std::string_view token;
        bool delimited = false;
        switch (lines.Next(&token, &delimited)) {
            case WholeLineReader::Kind::kFailed:
                return -1;
            case WholeLineReader::Kind::kEnd:
                return EndBlock(false);
            case WholeLineReader::Kind::kTooLong:
                // Its first part alone would be a field with a cut value.
                continue;
            case WholeLineReader::Kind::kLine:
                break;
        }
        const std::string_view line = Content(token, delimited);
        // Tested on the trimmed line, so a value holding a dot does not match. This exit bypasses
        // EndBlock, so the body offset stays -1.
        if (dotMode_ && line == ".") {
            dotSeen_ = true;
            return 0;
        }
        if (line.empty()) {
            // An empty token without a delimiter is not an empty line, so the flag is passed on
            // and WriteHeaders adds no empty line for it.
            return EndBlock(delimited);
        }
        // Fields past the limit are skipped, not left for the body.
        if (fields_.size() < static_cast<std::size_t>(kMimeEntityFieldLimit)) {
            ParseLine(line);
        }
    }
}

// Records the end of the block only while the input's read state is ok or at its end; in another
// state the offset stays -1, though the result is still 0.
int MimeEntity::EndBlock(bool hadLineEnd) {
    const StreamState state = input_->ReadState();
    if (state != kStreamOk && state != kStreamEnd) {
        return 0;
    }
    endedByEmptyLine_ = hadLineEnd;
    // A seek by 0 from the current position moves nothing and yields the position just after the
    // block.
    bodyOffset_ = input_->Seek(0, kSeekCurrent);
    return 0;
}

// Splits a line into name, separator and value. "B : 2" gives "B", ": " and "2": blanks before the
// colon are lost, while those after it stay in the separator so that the field can be written back
// as read.
void MimeEntity::ParseLine(std::string_view line) {
    // A continuation line that opens the block has no field to continue, and a name that begins
    // with other white space would be written back as one.
    if (line.empty() || IsHeaderSpace(line[0])) {
        return;
    }
    std::size_t colon = 0;
    // A NUL stops the search too, so a colon behind one does not count and the line is dropped
    // below.
    while (colon < line.size() && line[colon] != ':' && line[colon] != '\0') {
        ++colon;
    }
    if (colon == line.size() || line[colon] != ':') {
        return;
    }
    std::size_t nameEnd = colon;
    while (nameEnd > 0 && IsHeaderSpace(line[nameEnd - 1])) {
        --nameEnd;
    }
    if (nameEnd == 0) {
        return;
    }
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && IsHeaderSpace(line[valueStart])) {
        ++valueStart;
    }
    std::size_t valueEnd = line.size();
    // Only line-end bytes are cut here; trailing blanks belong to the value. The bound at
    // valueStart keeps the length from going below zero when the value is empty.
    while (valueEnd > valueStart && (line[valueEnd - 1] == '\r' || line[valueEnd - 1] == '\n')) {
        --valueEnd;
    }
    fields_.emplace_back(line.substr(0, nameEnd), line.substr(valueStart, valueEnd - valueStart),
                         line.substr(colon, valueStart - colon));
}

void MimeEntity::InsertHeader(const char* name, const char* value) {
    if (name != nullptr) {
        fields_.emplace(fields_.begin(), name, value);
    }
}

void MimeEntity::AppendHeader(const char* name, const char* value) {
    if (name != nullptr) {
        fields_.emplace_back(name, value);
    }
}

int MimeEntity::IndexOf(const char* name, int n) const {
    if (name == nullptr || n < 0) {
        return -1;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // The count goes down only on a name match, because && skips n-- otherwise. With n = 1 the
        // first match leaves 0 and the second one is returned.
        if (AsciiEqualIgnoreCase(fields_[i].NameView(), name) && n-- == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The pointer leads into fields_, so adding or removing fields can leave it dangling; look the
// field up again after such a change.
HeaderField* MimeEntity::FindHeader(const char* name, int n) {
    const int index = IndexOf(name, n);
    return index < 0 ? nullptr : &fields_[static_cast<std::size_t>(index)];
}

const char* MimeEntity::GetValue(const char* name, int n) {
    const HeaderField* field = FindHeader(name, n);
    return field != nullptr ? field->Value() : nullptr;
}

const char* MimeEntity::GetSeparator(const char* name, int n) {
    const HeaderField* field = FindHeader(name, n);
    return field != nullptr ? field->Separator() : nullptr;
}

int MimeEntity::CountHeaders(const char* name) const {
    if (name == nullptr) {
        return 0;
    }
    return static_cast<int>(std::count_if(fields_.begin(), fields_.end(), [name](const HeaderField& field) {
        return AsciiEqualIgnoreCase(field.NameView(), name);
    }));
}

HeaderField* MimeEntity::GetContentHeader(int n) {
    if (n < 0) {
        return nullptr;
    }
    for (HeaderField& field : fields_) {
        if (AsciiStartsWithIgnoreCase(field.NameView(), kContentPrefix) && n-- == 0) {
            return &field;
        }
    }
    return nullptr;
}

// The field keeps its place in the block, since it is changed where it stands.
int MimeEntity::ReplaceHeader(const char* newName, const char* newValue, const char* name, int n) {
    HeaderField* field = FindHeader(name, n);
    if (field == nullptr || newName == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    field->SetNameValue(newName, newValue);
    return 0;
}

int MimeEntity::AppendToValue(const char* text, const char* name, int n) {
    return EditValue(text, name, n, true);
}

int MimeEntity::PrependToValue(const char* text, const char* name, int n) {
    return EditValue(text, name, n, false);
}

int MimeEntity::EditValue(const char* text, const char* name, int n, bool append) {
    HeaderField* field = FindHeader(name, n);
    if (field == nullptr || text == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The result is built in a string of its own before the field is touched, because the old
    // value is read from the field, and text may come from GetValue on the same field.
    const std::string value =
        append ? std::string(field->ValueView()) + text : text + std::string(field->ValueView());
    field->SetValue(std::string_view(value));
    return 0;
}

int MimeEntity::RemoveHeader(const char* name, int n) {
    const int index = IndexOf(name, n);
    if (index < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    fields_.erase(fields_.begin() + index);
    return 0;
}

void MimeEntity::RemoveContentHeaders() {
    std::erase_if(fields_, [](const HeaderField& field) {
        return AsciiStartsWithIgnoreCase(field.NameView(), kContentPrefix);
    });
}

void MimeEntity::RemoveAllHeaders() {
    fields_.clear();
}

bool MimeEntity::IsTextPlain() {
    const char* value = GetValue("Content-Type", 0);
    // A missing field counts as plain text, the MIME default. Comparing only the start lets
    // parameters follow, as in "text/plain; charset=utf-8".
    return value == nullptr || AsciiStartsWithIgnoreCase(value, "text/plain");
}

bool MimeEntity::IsNotBase64() {
    const char* value = GetValue("Content-Transfer-Encoding", 0);
    return value == nullptr || !AsciiStartsWithIgnoreCase(value, "base64");
}

void MimeEntity::SetBodyText(const char* text) {
    if (text == nullptr) {
        return;
    }
    bodyText_ = text;
    // A flag of its own lets an empty text count as a body: WriteBody then writes nothing instead
    // of turning to the input.
    hasBodyText_ = true;
    if (HeaderField* type = FindHeader("Content-Type", 0)) {
        type->SetNameValue("Content-Type", "text/plain; charset=utf-8");
    }
}

int MimeEntity::WriteHeaders(Stream* out) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    for (const HeaderField& field : fields_) {
        if (WriteHeaderField(*out, field.NameView(), field.SeparatorView(), field.ValueView(), !noFolding_) <
            0) {
            return -1;
        }
    }
    // An entity built in memory never sets this flag, so its caller has to write the empty line
    // before a body.
    if (endedByEmptyLine_ && !WriteText(*out, "\r\n")) {
        return -1;
    }
    return WriteStateResult(*out);
}

int MimeEntity::WriteBody(Stream* out, bool lineMode) {
    if (out == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // A set text wins over the input, which is then left unread.
    if (hasBodyText_) {
        return WriteText(*out, bodyText_) ? 0 : -1;
    }
    if (!input_) {
        return 0;
    }
    if (!lineMode && !dotMode_) {
        std::int64_t count = 0;
        return input_->CopyTo(*out, &count);
    }
    // NUL is data here: ending a line at it would put a line break in its place.
    return WriteBodyLines(input_.Get(), kLineEndLf | kLineEndCrLf | kTokenStripDelimiter | kTokenNulIsText,
                          dotMode_, *out);
}

int MimeEntity::Write(Stream* out, bool lineMode) {
    // A failure here, a null output included, stops before any of the body is written.
    if (WriteHeaders(out) != 0) {
        return -1;
    }
    // The copy's own result can come back from WriteBody, so whatever is not 0 is turned into -1.
    return WriteBody(out, lineMode) == 0 ? 0 : -1;
}

}  // namespace sorvan
