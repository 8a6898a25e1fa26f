#include "lib/base/codec/quoted_printable.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/base/codec/codec_internal.h"
#include "lib/base/core/errors.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/thread/object_pool.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

enum : unsigned char {
    kEscaped = 0,
    kLiteral = 1,
    kWhiteSpace = 2,
    kLineBreak = 3,
    kEscapedWhenStrict = 4,
    kEscapedInHeader = 5,
};

constexpr std::array<unsigned char, 256> MakeClassTable() {
    std::array<unsigned char, 256> table{};
    for (const char c : "%&'()*+-./:;<>") {
        table[static_cast<unsigned char>(c)] = kLiteral;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = kLiteral;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = kLiteral;
        table[static_cast<unsigned char>(AsciiLower(static_cast<char>(c)))] = kLiteral;
    }
    table['\t'] = kWhiteSpace;
    table[' '] = kWhiteSpace;
    table['\n'] = kLineBreak;
    table['\r'] = kLineBreak;
    for (const char c : "!\"#$@[\\]^`{|}~") {
        table[static_cast<unsigned char>(c)] = kEscapedWhenStrict;
    }
    for (const char c : ",?_") {
        table[static_cast<unsigned char>(c)] = kEscapedInHeader;
    }
    // The loops over string literals also visited their terminators.
    table[0] = kEscaped;
    return table;
}

constexpr std::array<unsigned char, 256> kClasses = MakeClassTable();

// Input bytes encoded between two checks of the output's room; each takes at most 6 bytes (a
// soft break and an escape).
constexpr std::int64_t kChunk = 4096;
constexpr std::int64_t kMaxOutputPerByte = 6;

bool IsLowerHexDigit(unsigned char c) {
    return IsAsciiLower(static_cast<char>(c)) && IsHexDigit(static_cast<char>(c));
}

// The bytes a decode copies as they are, in either mode: TAB, LF and 0x20-0x7E but "=" (and,
// in header mode, "_", which is a space there).
// Entries are 0 or 1, so four of them combine with one bitwise AND.
constexpr std::array<std::uint8_t, 256> MakeCopiedTable(bool header) {
    std::array<std::uint8_t, 256> table{};
    table['\t'] = 1;
    table['\n'] = 1;
    for (int c = 0x20; c <= 0x7E; ++c) {
        table[c] = c != '=' && !(header && c == '_') ? 1 : 0;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kCopied = MakeCopiedTable(false);
constexpr std::array<std::uint8_t, 256> kCopiedInHeader = MakeCopiedTable(true);

#if defined(__SSE2__)
// A bit for each of the 16 bytes of `v` that a decode does not copy as it is (the table above).
inline unsigned NotCopiedMask(__m128i v, bool header) {
    // 0x20-0x7E: above 0x1F and below 0x7F as signed bytes, so 0x80 and above (negative) fail too.
    const __m128i printable =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    __m128i copied = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), printable);
    if (header) {
        copied = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('_')), copied);
    }
    copied = _mm_or_si128(
        copied, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    return ~static_cast<unsigned>(_mm_movemask_epi8(copied)) & 0xFFFFu;
}
#endif

// Copies the run of bytes a decode keeps as they are from `*in` (whose first byte is one) to
// `*out`, advancing both.
inline void CopyRun(const unsigned char** inOut, const unsigned char* end, char** outOut,
                    const std::array<std::uint8_t, 256>& copied, bool header, bool wideStores) {
    const unsigned char* in = *inOut;
    char* out = *outOut;
#if defined(__SSE2__)
    // Sixteen bytes a step. A run ends at the first byte of the mask; the step's store writes all
    // sixteen, which is only done where those bytes cannot be input still to be read.
    while (end - in >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const unsigned mask = NotCopiedMask(v, header);
        if (mask == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            in += 16;
            out += 16;
            continue;
        }
        const auto run = static_cast<std::size_t>(__builtin_ctz(mask));
        if (wideStores) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        } else {
            std::memmove(out, in, run);
        }
        *inOut = in + run;
        *outOut = out + run;
        return;
    }
#else
    (void)header;
    (void)wideStores;
#endif
    // Checked by table four at a time (a 4-byte move compiles to one load and store; memmove as
    // `out` may trail `in`), then one at a time.
    while (end - in >= 4 && (copied[in[0]] & copied[in[1]] & copied[in[2]] & copied[in[3]]) != 0) {
        std::memmove(out, in, 4);
        in += 4;
        out += 4;
    }
    while (in < end && copied[*in] != 0) {
        *out++ = static_cast<char>(*in++);
    }
    *inOut = in;
    *outOut = out;
}

// The decoder's work: the end of the decoded text in `out`, or null when a strict decode meets
// something it refuses. Writes at most one byte per input byte, never ahead of its reading, so
// `out` may be `in` itself.
char* DecodeInto(const unsigned char* in, const unsigned char* end, char* out, bool strict, bool header) {
    const std::array<std::uint8_t, 256>& copied = header ? kCopiedInHeader : kCopied;
    // Whether the output lies clear of the input, so that a store may run ahead of the decoded
    // text by up to sixteen bytes (the caller's buffer has room for the whole input's length).
    const auto outAt = reinterpret_cast<std::uintptr_t>(out);
    const bool wideStores =
        outAt >= reinterpret_cast<std::uintptr_t>(end) ||
        outAt + static_cast<std::uintptr_t>(end - in) <= reinterpret_cast<std::uintptr_t>(in);
    while (in < end) {
        if (copied[*in] != 0) {
            // Most of a mail text is runs of such bytes.
            CopyRun(&in, end, &out, copied, header, wideStores);
            continue;
        }
        const unsigned char c = *in++;
        if (c == '=') {
            if (in == end) {
                break;  // a soft line break that ends the text
            }
            const unsigned char next = *in;
            if (end - in >= 2) {
                const std::uint8_t high = kHexDigitValues[next];
                const std::uint8_t low = kHexDigitValues[in[1]];
                if ((high | low) < 16) {  // both digits (a non-digit's value is 255)
                    if (strict && (IsLowerHexDigit(next) || IsLowerHexDigit(in[1]))) {
                        return nullptr;
                    }
                    *out++ = static_cast<char>(high << 4 | low);
                    in += 2;
                    continue;
                }
            }
            if (next == '\r' && end - in >= 2 && in[1] == '\n') {
                in += 2;
                continue;
            }
            // Blanks between "=" and the line end were added in transport (an encoder never
            // writes them): the break is still soft.
            const unsigned char* afterBlanks = in;
            while (afterBlanks < end && afterBlanks - in < kQPMaxTransportBlanks &&
                   (*afterBlanks == ' ' || *afterBlanks == '\t')) {
                ++afterBlanks;
            }
            if (afterBlanks > in) {
                if (afterBlanks == end || (*afterBlanks == '\r' && afterBlanks + 1 == end)) {
                    break;  // the soft break of a last line, as "=" and "=" CR at the end
                }
                if (*afterBlanks == '\r' && end - afterBlanks >= 2 && afterBlanks[1] == '\n') {
                    in = afterBlanks + 2;
                    continue;
                }
                if (*afterBlanks == '\n' && !strict) {
                    in = afterBlanks + 1;
                    continue;
                }
            }
            if (strict) {
                return nullptr;
            }
            ++in;
            if (next != '\r' && next != '\n' && (next <= 0x7E || (header && next >= 0x80))) {
                *out++ = '=';
                *out++ = static_cast<char>(next);
            }
            continue;
        }
        if (c == '\r') {
            if (in < end && *in == '\n') {
                *out++ = '\r';
                *out++ = '\n';
                ++in;
            } else if (strict) {
                return nullptr;
            }
            continue;
        }
        if (header && c == '_') {
            *out++ = ' ';
            continue;
        }
        // Broken senders put 8-bit text into header words unencoded; it is text of the word's
        // charset, which the word's reader converts.
        if (header && !strict && c >= 0x80) {
            *out++ = static_cast<char>(c);
            continue;
        }
        if (strict) {
            return nullptr;
        }
    }
    return out;
}

}  // namespace

// The encoder's growing result, released to the caller at the end or freed on failure.
class QPEncoder::Output {
public:
    bool Reserve(std::int64_t extra) {
        const std::int64_t needed = size_ + extra + 1;  // and a terminator
        if (needed <= capacity_) {
            return true;
        }
        if (needed > kMaxCodecLength) {
            return false;
        }
        const std::int64_t capacity = std::min(std::max(capacity_ * 2, needed), kMaxCodecLength);
        auto* grown = static_cast<char*>(MemRealloc(data_.get(), static_cast<std::int32_t>(capacity)));
        if (grown == nullptr) {
            return false;
        }
        data_.release();
        data_.reset(grown);
        capacity_ = capacity;
        return true;
    }

    void Put(char c) { data_.get()[size_++] = c; }

    void Release(char** out, std::int32_t* length) {
        data_.get()[size_] = '\0';
        *length = static_cast<std::int32_t>(size_);
        *out = data_.release();
    }

private:
    std::unique_ptr<char, MemFreeDeleter> data_;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
};

void QPEncoder::SetEscapedChars(const char* characters) {
    if (characters == nullptr || characters[0] == '\0') {
        return;
    }
    std::memcpy(ownTable_, kClasses.data(), sizeof ownTable_);
    for (const char* p = characters; *p != '\0'; ++p) {
        ownTable_[static_cast<unsigned char>(*p)] = kEscaped;
    }
    ownTableInUse_ = true;
}

unsigned char QPEncoder::ClassOf(unsigned char c) const {
    return ownTableInUse_ ? ownTable_[c] : kClasses[c];
}

void QPEncoder::Reset() {
    column_ = 0;
    pendingContinuations_ = 0;
    skipLf_ = false;
    heldSpace_ = -1;
}

void QPEncoder::Start(unsigned options) {
    strict_ = (options & kQPStrict) != 0;
    binary_ = (options & kQPBinary) != 0;
    header_ = (options & kQPHeader) != 0;
    lineLength_ = header_ ? kQPHeaderLineLength : kQPLineLength;
    Reset();
}

void QPEncoder::Place(Output& out, unsigned char c, bool escape) {
    const int width = escape ? 3 : 1;
    // A lead byte breaks the line early when the escapes of its whole character would not fit;
    // the continuation bytes it announces then fit behind it. Whatever the bytes, no line grows
    // past the length: the last check breaks anywhere outside an escape.
    const int sequence = Utf8SequenceLength(c);
    int needed = width;
    if (sequence > 1) {
        needed = 3 * sequence;
        pendingContinuations_ = sequence - 1;
    } else if (pendingContinuations_ > 0 && !IsNotUtf8Continuation(c)) {
        --pendingContinuations_;
    } else {
        pendingContinuations_ = 0;
    }
    if (column_ > 0 && (column_ + needed >= lineLength_ || column_ + width >= lineLength_)) {
        out.Put('=');
        out.Put('\r');
        out.Put('\n');
        column_ = 0;
    }
    if (escape) {
        out.Put('=');
        out.Put(kUpperHexDigits[c >> 4]);
        out.Put(kUpperHexDigits[c & 15]);
    } else {
        out.Put(header_ && c == ' ' ? '_' : static_cast<char>(c));
    }
    column_ += width;
}

int QPEncoder::Encode(const void* data, std::int32_t length, char** out, std::int32_t* outLength,
                      unsigned options) {
    Start(options);
    return EncodeBlock(data, length, true, out, outLength);
}

int QPEncoder::EncodeBlock(const void* data, std::int32_t length, bool last, char** out,
                           std::int32_t* outLength) {
    if (out == nullptr || outLength == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    *out = nullptr;
    *outLength = 0;
    if (length < 0 || (data == nullptr && length > 0)) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    const auto* const p = static_cast<const unsigned char*>(data);
    Output result;
    // Room for white space held back from the last block and for the final escape.
    if (!result.Reserve(std::max<std::int64_t>(length, 2 * kMaxOutputPerByte))) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::int64_t i = 0;
    while (i < length) {
        const std::int64_t chunkEnd = std::min<std::int64_t>(length, i + kChunk);
        if (!result.Reserve((chunkEnd - i + 2) * kMaxOutputPerByte)) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        for (; i < chunkEnd; ++i) {
            const unsigned char c = p[i];
            if (skipLf_) {
                skipLf_ = false;
                if (c == '\n') {
                    continue;
                }
            }
            if (heldSpace_ >= 0) {
                Place(result, static_cast<unsigned char>(heldSpace_), c == '\r' || c == '\n');
                heldSpace_ = -1;
            }
            switch (ClassOf(c)) {
                case kLiteral:
                    Place(result, c, false);
                    break;
                case kEscapedWhenStrict:
                    Place(result, c, strict_);
                    break;
                case kEscapedInHeader:
                    Place(result, c, header_);
                    break;
                case kLineBreak:
                    if (binary_) {
                        Place(result, c, true);
                        break;
                    }
                    result.Put('\r');
                    result.Put('\n');
                    column_ = 0;
                    pendingContinuations_ = 0;
                    if (c == '\r') {
                        if (i + 1 < length) {
                            if (p[i + 1] == '\n') {
                                ++i;
                            }
                        } else if (!last) {
                            skipLf_ = true;
                        }
                    }
                    break;
                case kWhiteSpace:
                    if (header_) {
                        Place(result, c, c != ' ');
                    } else if (i + 1 < length) {
                        Place(result, c, p[i + 1] == '\r' || p[i + 1] == '\n');
                    } else if (last) {
                        // Trailing white space would be stripped in transport.
                        Place(result, c, true);
                    } else {
                        heldSpace_ = c;
                    }
                    break;
                default:
                    Place(result, c, true);
                    break;
            }
        }
    }
    if (last) {
        if (heldSpace_ >= 0) {
            Place(result, static_cast<unsigned char>(heldSpace_), true);
        }
        Reset();
    }
    result.Release(out, outLength);
    return 0;
}

int QPDecode(const void* data, std::int32_t length, char** buffer, std::int32_t* outLength, bool strict,
             bool header) {
    if (buffer == nullptr || outLength == nullptr || length < 0 || (data == nullptr && length > 0)) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    const std::int64_t needed = static_cast<std::int64_t>(length) + 1;
    std::unique_ptr<char, MemFreeDeleter> own;
    char* out = *buffer;
    if (out != nullptr) {
        // The decoded text is at most as long as the input, and the terminator follows it.
        if (*outLength < needed) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
    } else {
        if (needed > kMaxCodecLength) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        own.reset(static_cast<char*>(MemAlloc(static_cast<std::int32_t>(needed))));
        if (own == nullptr) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        out = own.get();
    }
    const auto* in = static_cast<const unsigned char*>(data);
    char* const end = length > 0 ? DecodeInto(in, in + length, out, strict, header) : out;
    if (end == nullptr) {
        out[0] = '\0';
        *outLength = 0;
        return Fail(ERROR_INVALID_DATA);
    }
    *end = '\0';
    *outLength = static_cast<std::int32_t>(end - out);
    if (own != nullptr) {
        *buffer = own.release();
    }
    return 0;
}

std::int32_t QPDecodeIncremental(char** output, const char* outputEnd, const char** cursor,
                                 const char* inputEnd) {
    if (output == nullptr || *output == nullptr || outputEnd == nullptr || cursor == nullptr ||
        *cursor == nullptr || inputEnd == nullptr || outputEnd < *output || inputEnd < *cursor) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return 0;
    }
    char* const begin = *output;
    // The result must fit in 32 bits, so one call never fills more than that.
    const char* const limit = outputEnd - begin > kMaxCodecLength ? begin + kMaxCodecLength : outputEnd;
    char* out = begin;
    const char* in = *cursor;
    enum { kPlain, kAfterEquals, kAfterFirstDigit } state = kPlain;
    char first = 0;
    while (in < inputEnd && out < limit) {
        const auto c = static_cast<unsigned char>(*in++);
        switch (state) {
            case kPlain:
                if (c == '=') {
                    state = kAfterEquals;
                } else if (c == '_') {
                    *out++ = ' ';
                } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
                    *out++ = static_cast<char>(c);
                }
                break;
            case kAfterEquals:
                if (c == '\r' || c == '\n') {
                    state = kPlain;
                } else {
                    first = static_cast<char>(c);
                    state = kAfterFirstDigit;
                }
                break;
            case kAfterFirstDigit:
                if (IsHexDigit(first)) {
                    *out++ = static_cast<char>(HexPairValue(first, static_cast<char>(c)));
                }
                state = kPlain;
                break;
        }
    }
    // An escape cut by the end of the input starts the next call.
    if (state == kAfterEquals) {
        in -= 1;
    } else if (state == kAfterFirstDigit) {
        in -= 2;
    }
    *cursor = in;
    *output = out;
    return static_cast<std::int32_t>(out - begin);
}

bool IsNotUtf8Continuation(unsigned char c) {
    return c < 0x80 || c >= 0xC0;
}

bool IsQPHeaderLiteral(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E && c != '_' && c != '=');
}

void QPSoftBreak(int lineLength, char* output, std::int32_t* outputLength, int* column, int width) {
    if (*column + width < lineLength) {
        *column += width;
        return;
    }
    char* end = output + *outputLength;
    end[0] = '=';
    end[1] = '\r';
    end[2] = '\n';
    *outputLength += 3;
    *column = width;
}

int HexPairValue(char first, char second) {
    const char text[3] = {first, second, '\0'};
    return static_cast<int>(std::strtol(text, nullptr, 16));
}

}  // namespace sorvan
