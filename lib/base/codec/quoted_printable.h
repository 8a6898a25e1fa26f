// Quoted-printable (RFC 2045) over whole buffers, for the MIME writer, the header words and the
// codec streams: the encoder with its small state, the decoder, a resumable decoder of the
// header form, and the character tests behind them. Results are 0 for success and -1 for
// failure with the cause in the thread's last error (ERROR_BAD_ARGUMENTS, ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_DATA for text a strict decode refuses, ERROR_NOT_ENOUGH_MEMORY). Buffers that
// these functions allocate come from MemAlloc and are released with MemFree.
#pragma once

#include <cstdint>

namespace sorvan {

// Characters per line before a soft line break: body text, and header words.
inline constexpr int kQPLineLength = 76;
inline constexpr int kQPHeaderLineLength = 64;

// The most blanks between "=" and a line end that still leave the line break soft (blanks that
// transports add at line ends): more than a whole encoded line's worth cannot be such padding.
inline constexpr int kQPMaxTransportBlanks = 76;

// The encoder's options, combined with |.
enum QPOption : unsigned {
    kQPStandard = 0,
    kQPStrict = 1u << 0,  // also escape "!\"#$@[\\]^`{|}~"
    kQPBinary = 1u << 1,  // escape CR and LF rather than writing them as line breaks
    kQPHeader = 1u << 2,  // header words: '_' for a space, ",?_" escaped, 64-character lines
};

// The encoder's options and the state it carries from one block of input to the next, so that
// a stream that encodes what is written to it gives the same text however its input was cut:
// the column, a CR whose LF may open the next block, and white space at the end of a block,
// whose form depends on the byte that follows it.
//
// Bytes are written literally, as an escape ('=' and two upper-case hexadecimal digits), as '_'
// (a space in header mode) or as a line break (CR LF; a lone CR or LF also becomes CR LF unless
// the binary option escapes them). The "!\"#$@[\\]^`{|}~" characters are escaped only in strict
// mode, ",?_" only in header mode. White space right before a line break or at the end of the
// input is escaped, since transports strip it. A soft line break ("=" CR LF) keeps every line
// within the line length, the "=" included (RFC 2045 forbids longer ones), and never cuts an
// escape. The escapes of one UTF-8 character stay on one line: a lead byte whose character
// would not fit moves to the next line. Bytes that are no such character (a continuation byte
// no lead byte announced) break wherever the line is full; decoding gives the same bytes either
// way, since a soft break stands for nothing.
class QPEncoder {
public:
    QPEncoder() = default;

    // Every byte of `characters` is escaped from now on, on top of the built-in rules; a null or
    // empty text changes nothing. Each call starts again from the built-in rules.
    void SetEscapedChars(const char* characters);

    // Encodes the whole input. `*out` receives a new buffer (zero-terminated for convenience;
    // `*outLength` does not count the terminator) that the caller releases with MemFree. An
    // empty input gives an empty text. On failure `*out` is null and `*outLength` 0.
    int Encode(const void* data, std::int32_t length, char** out, std::int32_t* outLength, unsigned options);

    // Streaming: Start sets the options and begins a new input; each EncodeBlock encodes the
    // next block of it into a new buffer as Encode does (which may hold back one byte of white
    // space for the next block); the block with `last` ends the input (it may be empty) and
    // leaves the encoder ready for a new one with the same options. After a failure the input
    // must start again with Start.
    void Start(unsigned options);
    int EncodeBlock(const void* data, std::int32_t length, bool last, char** out, std::int32_t* outLength);

private:
    class Output;

    unsigned char ClassOf(unsigned char c) const;
    void Place(Output& out, unsigned char c, bool escape);
    void Reset();

    unsigned char ownTable_[256] = {};
    bool ownTableInUse_ = false;
    bool strict_ = false;
    bool binary_ = false;
    bool header_ = false;
    int lineLength_ = kQPLineLength;
    int column_ = 0;
    int pendingContinuations_ = 0;  // continuation bytes the last UTF-8 lead byte announced
    bool skipLf_ = false;           // a CR ended the last block and was written as CR LF
    int heldSpace_ = -1;            // white space that ended the last block, or -1
};

// Decodes quoted-printable text. `*buffer` non-null is the caller's buffer with capacity
// `*outLength`, which must be at least length + 1 (the decoded text is never longer than the
// input and is zero-terminated); `*buffer` null makes the decoder allocate one (release it with
// MemFree). `*outLength` receives the decoded length.
//
// "=XY" gives a byte (strict: upper-case digits only); "=" CR LF, "=" at the very end, and
// (lenient) "=" LF are soft line breaks, also with up to kQPMaxTransportBlanks blanks between "="
// and the line end: RFC 2045 has decoders drop the white space transports add at line ends.
// Other trailing blanks stay, as common readers keep them. "=" CR before another byte is dropped
// (strict: fails); "=" before any other byte up to 0x7E is kept as it is and before 0x7F and
// above dropped (strict: both fail). CR LF, LF, TAB and 0x20-0x7E are kept; '_' is a space in
// header mode; a CR without LF and other control bytes or 0x7F and above are dropped (strict:
// fail), except that a lenient decode in header mode keeps bytes from 0x80 up (and "=" before
// them): the text of an encoded word that a broken sender left unencoded, in the word's charset.
// A failure releases a buffer the decoder allocated and zeroes the first byte of a caller's
// buffer.
int QPDecode(const void* data, std::int32_t length, char** buffer, std::int32_t* outLength, bool strict,
             bool header);

// A resumable decoder of header-form quoted-printable ('_' is a space) for text that arrives in
// pieces: decodes from `*cursor` up to `inputEnd` into `*output` .. `outputEnd` and advances
// both; an escape that the input or the room cuts is left for the next call, which starts at
// its '='. Control bytes (CR and LF included), 0x7F and above are dropped; "=" CR and "=" LF are
// soft line breaks. An escape is read with HexPairValue and writes nothing when its first
// character is no hexadecimal digit. Returns the bytes written (0 for null pointers).
std::int32_t QPDecodeIncremental(char** output, const char* outputEnd, const char** cursor,
                                 const char* inputEnd);

// False for the UTF-8 continuation bytes 0x80-0xBF.
bool IsNotUtf8Continuation(unsigned char c);

// True for TAB and for 0x20-0x7E except '_' and '=': what a header word may carry literally.
bool IsQPHeaderLiteral(unsigned char c);

// The soft-break rule as a function: when column + width is below the line length (room stays
// for the "="), the column grows by width; otherwise "=" CR LF is appended at
// `output + *outputLength` (the caller provides room for 3 more bytes), `*outputLength` grows
// by 3 and the column becomes width.
void QPSoftBreak(int lineLength, char* output, std::int32_t* outputLength, int* column, int width);

// The two characters read as a base-16 number by the C library's strtol: leading hexadecimal
// digits count, none gives 0.
int HexPairValue(char first, char second);

}  // namespace sorvan
