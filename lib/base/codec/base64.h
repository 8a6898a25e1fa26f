// Base64 (RFC 4648, standard alphabet, '=' padding) over whole buffers, for the MIME writer, the
// header words, SASL and the codec streams. Results are 0 for success and -1 for failure with
// the cause in the thread's last error: ERROR_BAD_ARGUMENTS for null or negative arguments,
// ERROR_INSUFFICIENT_BUFFER for a buffer that is too small (the length parameter then holds the
// size that would have been needed), ERROR_INVALID_DATA for text a strict decode refuses.
#pragma once

#include <cstdint>

namespace sorvan {

// Input bytes per line of line-broken text (76 characters).
inline constexpr std::int32_t kBase64LineBytes = 57;

// The buffer size Base64Encode needs for n input bytes, terminator included; the line breaks
// are counted whether or not they are asked for (57 gives 77, 58 gives 83). 0 for n <= 0, -1
// (ERROR_BAD_ARGUMENTS) when the size would not fit in 32 bits.
[[nodiscard]] std::int32_t Base64EncodedLength(std::int32_t n);

// Encodes `count` bytes (count > 0) into `output`, whose capacity `*length` gives on entry and
// must be at least Base64EncodedLength(count). With `lineBreaks`, CR LF cuts the text into lines
// of 76 characters; the text never ends with a line break. The text is zero-terminated and
// `*length` receives its length without the terminator.
int Base64Encode(const void* data, std::int32_t count, char* output, std::int32_t* length, bool lineBreaks);

// Base64Encode with the URL-safe alphabet ('-' and '_'), without line breaks and without the
// trailing '=' (for keys in file names and URLs). Same capacity rule.
int Base64EncodeUrlSafe(const void* data, std::int32_t count, char* output, std::int32_t* length);

// Base64Encode with line breaks and without padding: a final group of one or two bytes gives
// two or three characters. Same capacity rule.
int Base64EncodeUnpadded(const void* data, std::int32_t count, char* output, std::int32_t* length);

// Decodes `length` characters (length > 0) into `output`, whose capacity `*outLength` gives on
// entry and must be at least length * 3 / 4 + 1. CR and LF are skipped anywhere. Other bytes
// outside the alphabet fail a strict decode and are skipped otherwise. A group with '=' in its
// first or second place ends the decode (strict: failure); '=' in the third or fourth place ends
// it after the group's bytes (strict: only line breaks may follow the padding, and "=" in the
// third place needs "=" in the fourth); an incomplete group at the end fails a strict decode and is
// dropped otherwise. The output is zero-terminated and `*outLength` receives the byte count.
// Text that ends without giving a byte fails (ERROR_INVALID_DATA, `*outLength` 0).
int Base64Decode(const char* text, std::int32_t length, void* output, std::int32_t* outLength, bool strict);

// Base64Decode for text without padding ('=' is outside the alphabet): a final group of two or
// three characters gives one or two bytes; a single left-over character is dropped (strict:
// failure).
int Base64DecodeUnpadded(const char* text, std::int32_t length, void* output, std::int32_t* outLength,
                         bool strict);

// Base64Decode, not strict, of the text followed by the '=' that make its length a multiple of
// four, without copying it (for the words of header text whose senders leave the padding out).
// The capacity must be at least (length + 3) / 4 * 3 + 1.
int Base64DecodePaddingAdded(const char* text, std::int32_t length, void* output, std::int32_t* outLength);

// A resumable decoder for text that arrives in pieces. Decodes from `*cursor` up to
// `inputEnd` into `*output` .. `outputEnd`, taking at most as many characters as fill whole
// groups in the room (a room below 4 takes nothing), CR and LF not counted. Both pointers
// advance; the cursor stops at the start of an unfinished group, so the next call continues
// there. '=' in the third or fourth place of a group ends the call after the group. A group with
// '=' in its first or second place writes nothing: the call returns what the groups before it
// gave and leaves the cursor on that group, so the next call returns 0. Characters outside the
// alphabet count as group characters of value 0. Returns the bytes written; 0 for null
// pointers.
std::int32_t Base64DecodeIncremental(unsigned char** output, const unsigned char* outputEnd,
                                     const char** cursor, const char* inputEnd);

// 1 for the 64 characters of the alphabet and '=', 0 for every other byte.
int IsBase64Char(unsigned char c);

enum class Base64Alphabet { kStandard, kUrlSafe };

// The encoder's state between pieces of one text, for streams that encode what is written to
// them: the bytes of an unfinished group and the position in the current line. Update writes
// only whole groups and never padding, so a stream can hand its text out at any time and go on;
// Finish ends the text. Pieces encoded one after the other give exactly the text of
// Base64Encode over their concatenation (a line break is written before the group that opens a
// new line, so the text never ends with one).
class Base64Encoder {
public:
    explicit Base64Encoder(bool lineBreaks, Base64Alphabet alphabet = Base64Alphabet::kStandard,
                           bool padding = true);

    // The room Update needs for `count` more bytes, -1 when it would not fit in 32 bits.
    std::int32_t UpdateLength(std::int32_t count) const;
    // The room Finish needs (at most 6: a line break and a final group).
    std::int32_t FinishLength() const;

    // Encodes the whole groups of the held-back bytes and `data`, and holds the rest (at most
    // two bytes) back. `*length`: capacity on entry (at least UpdateLength(count)), characters
    // written on return. No terminator is written.
    int Update(const void* data, std::int32_t count, char* output, std::int32_t* length);

    // Ends the text with the held-back bytes as a final group (padded when asked for) and makes
    // the encoder ready for a new text. `*length` as for Update (capacity FinishLength()).
    int Finish(char* output, std::int32_t* length);

private:
    char* EncodeGroups(const unsigned char* data, std::int64_t groups, char* out);

    Base64Alphabet alphabet_;
    bool lineBreaks_;
    bool padding_;
    int lineGroups_ = 0;  // groups on the current line, 0 to 19
    int held_ = 0;
    unsigned char hold_[2] = {};
};

}  // namespace sorvan
