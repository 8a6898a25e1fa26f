// The compressed RTF of MAPI message bodies ("LZFu" compressed and "MELA" stored blocks, the
// published Compressed Rich Text Format), and the two plain converters between text and RTF.
//
// A block is a 16-byte header (compressed size = block size - 4, raw size, type, CRC), all
// little-endian, then the content: for "LZFu" runs of up to eight tokens, each run led by a control
// byte whose bits (lowest first) mark two-byte references into a 4096-byte circular dictionary
// that starts with the format's 207-byte initial text; for "MELA" the raw RTF.
//
// Results that these functions allocate come from MemAlloc and are released with MemFree.
// Blocks come from files and servers: every size in a header is checked against the block and
// the caller's buffer before anything is allocated or copied.
#pragma once

#include <cstdint>

namespace sorvan {

// Compresses `length` bytes of RTF into a new "LZFu" block, or with `base64` into its base64 text
// (no line breaks). 0, or -1 when the text is null with a length, or the result would pass 2 GiB.
int CompressRtf(char** output, std::int32_t* outputLength, const char* rtf, std::uint32_t length,
                bool base64);

// The match search of CompressRtf: the first longest run of the pattern's first bytes (at most
// 255) in the window, CR and LF never part of it, as the compressor's scan finds it. The length
// (0 when nothing matches) and the start in the window through `position` (null for none).
std::int32_t FindLongestMatch(const char* window, std::int32_t windowLength, const char* pattern,
                              std::int32_t patternLength, const char** position);

// A reader over one block: the caller's bytes, which must outlive it, or its own copy decoded
// from base64.
class CompressedRtf {
public:
    // Type fields, as the little-endian word at offset 8 reads.
    static constexpr std::uint32_t kCompressed = 0x75465A4C;  // "LZFu"
    static constexpr std::uint32_t kStored = 0x414C454D;      // "MELA"
    static constexpr std::int32_t kHeaderSize = 16;

    // With `base64` the data is zero-terminated base64 text (the length only has to be positive).
    // A null or empty block, a failed decode, a block shorter than 12 bytes or of another type
    // give an object that is not valid.
    CompressedRtf(const char* data, std::int32_t length, bool base64);
    ~CompressedRtf();
    CompressedRtf(const CompressedRtf&) = delete;
    CompressedRtf& operator=(const CompressedRtf&) = delete;

    // At least 12 bytes with the type "LZFu" or "MELA".
    static bool IsCompressedRtf(const char* data, std::int32_t length);

    bool IsValid() const { return header_ != nullptr; }
    // The buffer size GetRtf and GetText need: raw size + 1. 0 when the object is not valid or
    // its raw size cannot be what the block holds (more than a stored block carries, or than a
    // compressed one can expand to).
    std::int32_t GetRtfSize() const;
    // The RTF into `buffer`, whose size must be GetRtfSize(); zero-terminated. 0 or -1 (a wrong
    // size, an invalid or corrupt block).
    int GetRtf(char* buffer, const std::int32_t* size) const;
    // The RTF converted by RtfToText into `buffer` of *size bytes (any size); an empty document
    // gives an empty text. 0 or -1.
    int GetText(char* buffer, const std::int32_t* size) const;

    // Decompresses an "LZFu" block into `output`, which must have room for the raw size. False
    // for a missing block or output, a header whose raw size exceeds the output or what the
    // content can expand to, or content that ends before the raw size was produced; the output
    // is then zero-filled.
    static bool Decompress(const char* block, std::int32_t blockLength, char* output,
                           std::int32_t outputSize);

private:
    std::uint32_t RawSize() const;

    const char* data_ = nullptr;
    std::int32_t length_ = 0;
    bool ownsData_ = false;
    const char* header_ = nullptr;
};

// A new RTF document of `text`: a fixed prologue (Tahoma as font 0, a colour table, 8-point
// text), the text with TAB as \tab, FF as \page, CR LF as \par, '\', '{' and '}' escaped, other
// bytes outside 0x20..0x7F (a lone CR or LF too) as \'hh, and "}". 0, or -1 for no text or a
// result that would pass 2 GiB.
int TextToRtf(char** output, std::int32_t* outputLength, const char* text, std::uint32_t length);
// The same for UTF-16 text: U+00A0..U+00FF as \'hh (the document's code page 1252 agrees with
// Latin-1 there), every other unit past U+007F as \uN? (N the unit as a signed 16-bit number, a
// surrogate pair as two), so that no character is lost to the code page.
int TextToRtf(char** output, std::int32_t* outputLength, const char16_t* text, std::uint32_t length);

// The text of an RTF document into `output`, zero-terminated, whose capacity *size gives on
// entry: plain characters, \par and \line as CR LF, \tab as TAB, \page as FF, \'hh as its byte,
// \\, \{ and \} as characters; raw CR and LF are ignored, and so are the groups that are not text
// (those marked \*, font, colour and style tables, document information, pictures). On success
// *size receives the text length + 1. 0, or -1 for missing arguments or a text that does not fit.
int RtfToText(char* output, std::int32_t* size, const char* rtf, std::uint32_t length);

}  // namespace sorvan
