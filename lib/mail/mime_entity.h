// The header block of a message or body part as an ordered list of fields, read from a stream of
// folded lines or built in memory, and written out again with long fields folded. An entity read
// from a stream remembers where its body starts and can copy the body, line by line or as it
// stands; in dot mode a line "." ends the data, as in SMTP.
//
// Reading keeps at most 4096 fields; further fields of the block are skipped, but the block is
// still read to its end so that the body offset is right. A field whose line has no colon, only
// blanks before it, or that is longer than 262144 bytes, is dropped; so is a line that begins
// with white space (a continuation line that opens the block).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/stream/folded_line_tokenizer.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/stream/tokenizer.h"
#include "lib/mail/header_field.h"

namespace sorvan {

inline constexpr int kMimeEntityFieldLimit = 4096;
inline constexpr std::int32_t kMimeEntityLineLimit = 0x40000;

// Header lines ending at LF or CR LF, delivered without their line end and with folds unfolded
// to their blank; a NUL byte is data, not a line end.
inline constexpr std::uint32_t kMimeEntityDefaultFlags =
    kLineEndLf | kLineEndCrLf | kTokenNulIsText | kTokenStripDelimiter | kTokenUnfold;

class MimeEntity {
public:
    // An entity built in memory: no input, no body.
    MimeEntity();
    // An entity read from `stream` (one reference is taken) through a folded-line tokenizer with
    // `tokenizerFlags`.
    MimeEntity(Stream* stream, bool dotMode, std::uint32_t tokenizerFlags = kMimeEntityDefaultFlags);
    ~MimeEntity();
    MimeEntity(const MimeEntity&) = delete;
    MimeEntity& operator=(const MimeEntity&) = delete;

    // Copies the fields (each into a buffer of its own), the folding setting and the body text
    // of `other`; the input stays this entity's own.
    void CopyHeadersFrom(const MimeEntity& other);

    // Reads the header block and appends its fields. 0 (also when the block is cut by the end of
    // the data or a "." line in dot mode); -1 without an input or when a line cannot be read (a
    // time-out included).
    int ReadHeaders();

    // New fields with the separator ": ", before all others or after all others. A null name adds
    // nothing; a null value counts as empty.
    void InsertHeader(const char* name, const char* value);
    void AppendHeader(const char* name, const char* value);

    // The n-th field (from 0) with that name, compared without regard to case; null when missing.
    HeaderField* FindHeader(const char* name, int n);
    const char* GetValue(const char* name, int n);
    const char* GetSeparator(const char* name, int n);
    int CountHeaders(const char* name) const;
    // The n-th field whose name begins with "Content-".
    HeaderField* GetContentHeader(int n);

    // The n-th field with that name gets the new name and value and the separator ": ". 0, or -1
    // when it is missing or the new name is null.
    int ReplaceHeader(const char* newName, const char* newValue, const char* name, int n);
    // The n-th field's value becomes value + text, or text + value. 0, or -1 for a null text or a
    // missing field.
    int AppendToValue(const char* text, const char* name, int n);
    int PrependToValue(const char* text, const char* name, int n);
    // 0, or -1 when missing.
    int RemoveHeader(const char* name, int n);
    void RemoveContentHeaders();
    void RemoveAllHeaders();

    // No "Content-Type", or the first one is text/plain.
    bool IsTextPlain();
    // No "Content-Transfer-Encoding", or the first one is not base64.
    bool IsNotBase64();

    // The text becomes the body to write (null does nothing); the first "Content-Type", when
    // there is one, becomes "text/plain; charset=utf-8".
    void SetBodyText(const char* text);
    void SetNoFolding() { noFolding_ = true; }

    // Every field as name, separator and value with CR LF, folded unless folding is off and made
    // safe (header_line_writer.h); then the empty line when the block read had one. 0, or -1 on
    // a short write or when the output's write state shows an error.
    int WriteHeaders(Stream* out);
    // The body text when one is set; else, without `lineMode` and dot mode, the rest of the input
    // as it stands (the copy's result); else the rest of the input line by line with CR LF line
    // ends, up to a "." line in dot mode. 0 or -1.
    int WriteBody(Stream* out, bool lineMode);
    int Write(Stream* out, bool lineMode);

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    const HeaderField& FieldAt(int index) const { return fields_[static_cast<std::size_t>(index)]; }
    // The input's position after the header block, -1 until the block was read to its end.
    std::int64_t BodyOffset() const { return bodyOffset_; }
    bool DotSeen() const { return dotSeen_; }
    bool EndedByEmptyLine() const { return endedByEmptyLine_; }

private:
    // The index of the n-th field with that name, or -1.
    int IndexOf(const char* name, int n) const;
    void ParseLine(std::string_view line);
    int EditValue(const char* text, const char* name, int n, bool append);
    // The empty line, or the end of the data, closes the block.
    int EndBlock(bool hadLineEnd);
    // The token without its line end, when the flags keep it in.
    std::string_view Content(std::string_view line, bool delimited) const;

    bool dotMode_ = false;
    std::uint32_t flags_ = 0;
    BasicStreamPtr<FoldedLineTokenizer> input_;
    bool dotSeen_ = false;
    bool endedByEmptyLine_ = false;
    std::int64_t bodyOffset_ = -1;
    std::vector<HeaderField> fields_;
    bool noFolding_ = false;
    std::string bodyText_;
    bool hasBodyText_ = false;
};

}  // namespace sorvan
