/*
 * Turns bytes into Base64 text and back, over whole buffers and piece by piece. Whole-buffer
 * encoding runs through the same Base64Encoder that streams use: Update writes full groups of
 * three bytes and holds back up to two, and Finish writes those as the last group, so Finish has
 * to come after the last Update. Full groups go to an AVX2 or a table routine, picked once by what
 * the processor can do. The three whole-buffer decoders share one loop, which reads four digits at
 * a time and falls back to single characters at line breaks, padding and foreign bytes. The
 * incremental decoder has its own loop, because it must leave its cursor at a place where the next
 * call can go on.
 */
#include "lib/base/codec/base64.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "lib/base/codec/base64_paths.h"
#include "lib/base/codec/base64_tables.h"
#include "lib/base/codec/codec_internal.h"
#include "lib/base/core/errors.h"
#include "platform/win32/error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards both the vector routine and the code that selects it; builds for other processors have
// only the table path.
#define SORVAN_BASE64_AVX2 1
#endif

namespace sorvan {
namespace {

// EncodeGroupsByTable and Finish index these with values of 0 to 63, and MakeOffsets derives the
// vector path's constants from them.
constexpr const char* kStandardAlphabet = kBase64Alphabet;
constexpr const char* kUrlSafeAlphabet = kBase64UrlSafeAlphabet;

// 57 bytes make 19 groups, and 19 groups of four characters make the 76 characters of a full line.
constexpr int kGroupsPerLine = kBase64LineBytes / 3;

// Values of the decode table beyond the 64 digits: line ends are skipped, other bytes are bad.
enum : unsigned char { kPad = kBase64Pad, kSkip = kBase64LineEnd, kBad = kBase64Other };

// IsBase64Char tests for "at most kPad", so the value for '=' has to lie directly above the
// digits' 0 to 63 and below those for line ends and other bytes.
constexpr const std::array<unsigned char, 256>& kDecode = kBase64Decode;

// For the fast path over whole groups of digits: each digit's value already shifted to its place
// in the group, and the top bit set for every other byte, so that one OR of four look-ups gives
// the group's 24 bits or says that the slow path must look.
constexpr std::uint32_t kNotDigit = 0x80000000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> MakePlacedTables() {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int place = 0; place < 4; ++place) {
        for (int c = 0; c < 256; ++c) {
            const unsigned char value = kDecode[static_cast<std::size_t>(c)];
            // Place 0 shifts by 18, place 3 by 0. The largest digit in the first place gives 63 <<
            // 18 = 0xFC0000, which stays below bit 24, so digits cannot set the kNotDigit bit.
            tables[static_cast<std::size_t>(place)][static_cast<std::size_t>(c)] =
                value < 64 ? static_cast<std::uint32_t>(value) << (18 - 6 * place) : kNotDigit;
        }
    }
    return tables;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = MakePlacedTables();

const char* Digits(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeAlphabet : kStandardAlphabet;
}

// Reads groups * 3 bytes, writes groups * 4 characters and returns the end of the text, without a
// terminator. It knows nothing of lines or padding; the callers see to both.
char* EncodeGroupsByTable(const unsigned char* data, std::size_t groups, Base64Alphabet alphabet, char* out) {
    const char* const digits = Digits(alphabet);
    for (; groups > 0; --groups, data += 3, out += 4) {
        const unsigned value =
            static_cast<unsigned>(data[0]) << 16 | static_cast<unsigned>(data[1]) << 8 | data[2];
        // The value has 24 bits, so the top field needs no mask. The bytes 4D 61 6E give the
        // fields 19, 22, 5 and 46, in the standard alphabet "TWFu".
        out[0] = digits[value >> 18];
        out[1] = digits[(value >> 12) & 63];
        out[2] = digits[(value >> 6) & 63];
        out[3] = digits[value & 63];
    }
    return out;
}

#ifdef SORVAN_BASE64_AVX2

// What to add to a 6-bit index to get its character, by the index's range: 0-25 are read at entry
// 13, 26-51 at entry 0, 52-61 at entries 1-10, 62 and 63 at entries 11 and 12.
constexpr std::array<char, 16> MakeOffsets(const char* digits) {
    // One offset serves a whole range because its characters are consecutive codes: 'A' - 0 = 65,
    // 'a' - 26 = 71, '0' - 52 = -4. Digits 62 and 63 have no such neighbours, so each gets its own
    // entry, and these are where the two alphabets differ.
    const auto offset = [digits](int index) { return static_cast<char>(digits[index] - index); };
    std::array<char, 16> offsets{};
    offsets[0] = offset(26);
    for (int k = 1; k <= 10; ++k) {
        offsets[static_cast<std::size_t>(k)] = offset(52);
    }
    offsets[11] = offset(62);
    offsets[12] = offset(63);
    offsets[13] = offset(0);
    return offsets;
}

// The 16-byte alignment is required by the aligned load in EncodeGroupsAvx2.
alignas(16) constexpr std::array<char, 16> kStandardOffsets = MakeOffsets(kStandardAlphabet);
alignas(16) constexpr std::array<char, 16> kUrlSafeOffsets = MakeOffsets(kUrlSafeAlphabet);

// Eight groups a step: the low 128-bit lane holds groups 0-3 (bytes 0-11 of a load at the
// start), the high lane groups 4-7 (bytes 4-15 of a load 8 bytes on), so exactly the 24 bytes of
// the groups are read. Each lane's bytes are spread so that every 32-bit word holds one group as
// b1 b0 b2 b1; two multiplies move its four 6-bit fields into the four bytes, in text order.
__attribute__((target("avx2"))) char* EncodeGroupsAvx2(const unsigned char* data, std::size_t groups,
                                                       Base64Alphabet alphabet, char* out) {
    // The second row starts at 4 because the high lane is loaded from data + 8, so byte 12, the
    // first of group 4, sits at index 4 there.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14);
    const __m256i offsets = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(
        (alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeOffsets : kStandardOffsets).data())));
    // A step needs eight whole groups. A full line of 19 groups takes two steps and leaves three
    // groups to the table.
    for (; groups >= 8; groups -= 8, data += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 8));
        const __m256i in =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        // Fields 0 and 2 (bits 10-15 of the low half, 6-11 of the high half) shifted down by the
        // high half of a multiply; fields 1 and 3 shifted up into bytes 1 and 3 by the low half.
        const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                                 _mm256_set1_epi32(0x04000040));
        // Traced for 4D 61 6E: the low half is 0x4D61. Masked with 0xFC00 it is 0x4C00, and the
        // high half of its product with 0x40 is 19, field 0. Masked with 0x03F0 it is 0x0160, and
        // times 0x10 that is 0x1600, which puts 22, field 1, into byte 1.
        const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                                  _mm256_set1_epi32(0x01000010));
        const __m256i indices = _mm256_or_si256(first, second);
        // 52-63 become 1-12, everything below 52 becomes 0; below 26 then becomes 13.
        __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        // The comparison is signed, which is fine for indices of at most 63. An index below 26 has
        // range 0 at this point, so the OR gives exactly 13: index 10 reads entry 13, 30 reads
        // entry 0, 62 reads entry 11.
        const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
        range = _mm256_or_si256(range, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    // Up to seven groups are left; the table routine finishes them and returns the end of the
    // whole text.
    return EncodeGroupsByTable(data, groups, alphabet, out);
}

#endif

// Checks the arguments and the full capacity first, then lets a local encoder write the text in
// one Update and one Finish.
int Encode(const void* data, std::int32_t count, char* output, std::int32_t* length, bool lineBreaks,
           Base64Alphabet alphabet, bool padding) {
    if (length == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    if (data == nullptr || count <= 0 || output == nullptr) {
        *length = 0;
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // This counts padding, line breaks and terminator whatever the options are, so one byte asks
    // for a capacity of 5 even when the unpadded text has two characters.
    const std::int32_t needed = Base64EncodedLength(count);
    if (needed < 0) {
        *length = 0;
        // Base64EncodedLength has already set the last error.
        return -1;
    }
    if (*length < needed) {
        // A caller that ignores the failure then finds an empty string, provided there is room for
        // the terminator.
        if (*length > 0) {
            output[0] = '\0';
        }
        *length = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    Base64Encoder encoder(lineBreaks, alphabet, padding);
    // The encoder's length parameter goes in as capacity and comes back as the count written,
    // hence a copy: *length must keep the full capacity until the room for Finish is worked out.
    std::int32_t written = *length;
    if (encoder.Update(data, count, output, &written) != 0) {
        return -1;
    }
    std::int32_t last = *length - written;
    if (encoder.Finish(output + written, &last) != 0) {
        return -1;
    }
    written += last;
    // There is room for this zero because the capacity check above included the terminator, which
    // neither Update nor Finish writes.
    output[written] = '\0';
    *length = written;
    return 0;
}

// The end of a decode: zero-terminates what was written.
int Decoded(unsigned char* begin, unsigned char* end, std::int32_t* outLength) {
    *end = 0;
    *outLength = static_cast<std::int32_t>(end - begin);
    return 0;
}

// True for an empty range as well, which is the usual case of padding at the very end of the text.
bool OnlyLineBreaks(const unsigned char* in, const unsigned char* end) {
    for (; in < end; ++in) {
        if (kDecode[*in] != kSkip) {
            return false;
        }
    }
    return true;
}

// A refusal can come after groups have been written, so the output is reset to an empty result.
// Writing begin[0] relies on Decode having checked the capacity first, which is at least one byte.
int Refused(unsigned char* begin, std::int32_t* outLength) {
    begin[0] = 0;
    *outLength = 0;
    return Fail(ERROR_INVALID_DATA);
}

// How a text ends: with its padding, without ('=' is then outside the alphabet), or with the
// padding left out by its sender, read as if the '=' that make its length a multiple of four
// followed it.
enum class Padding { kPadded, kUnpadded, kAdded };

// Shared body of the three whole-buffer decoders. Strict mode turns what is otherwise skipped or
// dropped into a failure, and the padding mode decides what '=' means and whether some are
// supplied after the text.
int Decode(const char* text, std::int32_t length, void* output, std::int32_t* outLength, bool strict,
           Padding padding) {
    const bool padded = padding != Padding::kUnpadded;
    if (outLength == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    if (text == nullptr || length <= 0 || output == nullptr) {
        *outLength = 0;
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    auto* const begin = static_cast<unsigned char*>(output);
    // A length of 6 gets two, 7 gets one, 8 none. A length of 5 gets three, and the group they
    // complete has '=' in its second place, so the left-over character gives no byte.
    int pads = padding == Padding::kAdded ? (4 - length % 4) % 4 : 0;
    // Computed in 64 bits because length * 3 can exceed 32; the result itself fits again. Six
    // characters with two supplied '=' need 8 * 3 / 4 + 1 = 7 bytes, the last for the terminator.
    const std::int64_t needed = (static_cast<std::int64_t>(length) + pads) * 3 / 4 + 1;
    if (*outLength < needed) {
        if (*outLength > 0) {
            begin[0] = 0;
        }
        *outLength = static_cast<std::int32_t>(needed);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // Every four collected characters give at most three bytes, so the capacity checked above
    // bounds what the loop below writes.
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const auto* const end = in + length;
    unsigned char* out = begin;
    unsigned char group[4];
    int collected = 0;
    while (in < end || pads > 0) {
        // The fast path may start only between groups, or it would split one that is partly
        // collected. After a CR LF the slow path skips each of the two, and the fast path then
        // resumes by itself.
        if (collected == 0) {
            while (end - in >= 4) {
                const std::uint32_t value =
                    kPlaced[0][in[0]] | kPlaced[1][in[1]] | kPlaced[2][in[2]] | kPlaced[3][in[3]];
                // One test covers all four bytes. The group is left unread, so the code below
                // looks at it again character by character.
                if ((value & kNotDigit) != 0) {
                    break;
                }
                out[0] = static_cast<unsigned char>(value >> 16);
                out[1] = static_cast<unsigned char>(value >> 8);
                out[2] = static_cast<unsigned char>(value);
                out += 3;
                in += 4;
            }
            // Without this exit, the step below would take a '=' that is not owed and push pads
            // below zero.
            if (in == end && pads == 0) {
                break;
            }
        }
        // Once the real text is used up, each further turn stands for one supplied '='.
        unsigned char value = kPad;
        if (in < end) {
            value = kDecode[*in++];
        } else {
            --pads;
        }
        if (value == kSkip) {
            continue;
        }
        // In unpadded text '=' counts as a foreign byte, so it is refused or skipped and never
        // reaches the group.
        if (value == kBad || (value == kPad && !padded)) {
            if (strict) {
                return Refused(begin, outLength);
            }
            continue;
        }
        group[collected++] = value;
        if (collected < 4) {
            continue;
        }
        collected = 0;
        // A byte needs two digits, so a group with '=' this early gives none. A decode that is not
        // strict keeps what the earlier groups gave.
        if (group[0] == kPad || group[1] == kPad) {
            if (strict) {
                return Refused(begin, outLength);
            }
            return Decoded(begin, out, outLength);
        }
        // Padding ends the data: a strict decode refuses "=" followed by a character of the
        // alphabet, and anything but line breaks after the padding.
        const bool endsInPadding = group[2] == kPad || group[3] == kPad;
        if (strict && endsInPadding && ((group[2] == kPad && group[3] != kPad) || !OnlyLineBreaks(in, end))) {
            return Refused(begin, outLength);
        }
        *out++ = static_cast<unsigned char>(group[0] << 2 | group[1] >> 4);
        // For "TQ==" the digits 19 and 16 give 19 << 2 | 16 >> 4 = 77, the single byte 4D, and the
        // decode ends here. "TWE=" goes one byte further and ends at the next test.
        if (group[2] == kPad) {
            return Decoded(begin, out, outLength);
        }
        *out++ = static_cast<unsigned char>(group[1] << 4 | group[2] >> 2);
        if (group[3] == kPad) {
            return Decoded(begin, out, outLength);
        }
        *out++ = static_cast<unsigned char>(group[2] << 6 | group[3]);
    }
    // The text ended inside a group. Without padding, two digits hold one byte and three hold two;
    // a single digit has only six bits and gives nothing. Where padding is expected, the
    // incomplete group is dropped.
    if (collected > 0) {
        if (padded || collected == 1) {
            if (strict) {
                return Refused(begin, outLength);
            }
        } else {
            *out++ = static_cast<unsigned char>(group[0] << 2 | group[1] >> 4);
            if (collected == 3) {
                *out++ = static_cast<unsigned char>(group[1] << 4 | group[2] >> 2);
            }
        }
    }
    // Reaching the end without a byte fails even when the decode is not strict, for example for
    // text made only of line breaks.
    if (out == begin) {
        return Refused(begin, outLength);
    }
    return Decoded(begin, out, outLength);
}

}  // namespace

namespace base64_paths {

// The processor is asked once; the static keeps the answer, and its initialization is thread-safe.
EncodeWidth BestEncode() {
#ifdef SORVAN_BASE64_AVX2
    // The built-in also asks whether the operating system saves the 256-bit registers.
    static const EncodeWidth best = __builtin_cpu_supports("avx2") ? EncodeWidth::kAvx2 : EncodeWidth::kTable;
    return best;
#else
    return EncodeWidth::kTable;
#endif
}

// The width is taken at its word: kAvx2 may be passed only where BestEncode returns it, since the
// vector routine does not check the processor itself.
char* EncodeGroups(const unsigned char* data, std::size_t groups, Base64Alphabet alphabet, char* out,
                   EncodeWidth width) {
#ifdef SORVAN_BASE64_AVX2
    if (width == EncodeWidth::kAvx2) {
        return EncodeGroupsAvx2(data, groups, alphabet, out);
    }
#else
    static_cast<void>(width);
#endif
    return EncodeGroupsByTable(data, groups, alphabet, out);
}

}  // namespace base64_paths

std::int32_t Base64EncodedLength(std::int32_t n) {
    if (n <= 0) {
        return 0;
    }
    // Rounds up to whole groups, in 64 bits so that neither this nor the size can overflow before
    // the limit is tested.
    const std::int64_t rounded = (static_cast<std::int64_t>(n) + 2) / 3 * 3;
    // The minus one keeps a full last line from counting a break after it: 114 bytes are two full
    // lines with one break, so 152 + 2 + 1 = 155.
    const std::int64_t breaks = rounded >= kBase64LineBytes + 1 ? (rounded - 1) / kBase64LineBytes : 0;
    const std::int64_t size = rounded / 3 * 4 + 2 * breaks + 1;
    if (size > kMaxCodecLength) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return static_cast<std::int32_t>(size);
}

int Base64Encode(const void* data, std::int32_t count, char* output, std::int32_t* length, bool lineBreaks) {
    return Encode(data, count, output, length, lineBreaks, Base64Alphabet::kStandard, true);
}

int Base64EncodeUrlSafe(const void* data, std::int32_t count, char* output, std::int32_t* length) {
    return Encode(data, count, output, length, false, Base64Alphabet::kUrlSafe, false);
}

int Base64EncodeUnpadded(const void* data, std::int32_t count, char* output, std::int32_t* length) {
    return Encode(data, count, output, length, true, Base64Alphabet::kStandard, false);
}

int Base64Decode(const char* text, std::int32_t length, void* output, std::int32_t* outLength, bool strict) {
    return Decode(text, length, output, outLength, strict, Padding::kPadded);
}

int Base64DecodeUnpadded(const char* text, std::int32_t length, void* output, std::int32_t* outLength,
                         bool strict) {
    return Decode(text, length, output, outLength, strict, Padding::kUnpadded);
}

// Has no strict parameter: foreign bytes are skipped and an unusable last group is dropped.
int Base64DecodePaddingAdded(const char* text, std::int32_t length, void* output, std::int32_t* outLength) {
    return Decode(text, length, output, outLength, false, Padding::kAdded);
}

std::int32_t Base64DecodeIncremental(unsigned char** output, const unsigned char* outputEnd,
                                     const char** cursor, const char* inputEnd) {
    if (output == nullptr || *output == nullptr || outputEnd == nullptr || cursor == nullptr ||
        *cursor == nullptr || inputEnd == nullptr || outputEnd < *output || inputEnd < *cursor) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return 0;
    }
    // The result must fit in 32 bits, so one call never fills more than that.
    const std::int64_t room = std::min<std::int64_t>(outputEnd - *output, kMaxCodecLength);
    // Returns without moving either pointer or setting an error, so 0 may mean that the output has
    // to be emptied first.
    if (room < 4) {
        return 0;
    }
    // A room of 10 takes 12 characters for 9 bytes. No terminator is written, so none is allowed
    // for.
    const std::int64_t take = (room - room % 3) / 3 * 4;
    const char* in = *cursor;
    // Compares distances, so that no pointer beyond the end of the input is formed.
    const char* limit = inputEnd - in <= take ? inputEnd : in + take;
    unsigned char* const begin = *output;
    unsigned char* out = begin;
    const char* groupStart = in;
    unsigned char group[4];
    int collected = 0;
    auto finish = [&](const char* resume) {
        *cursor = resume;
        *output = out;
        return static_cast<std::int32_t>(out - begin);
    };
    while (in < limit) {
        const auto c = static_cast<unsigned char>(*in++);
        if (c == '\r' || c == '\n') {
            // Line breaks give no output, so each one moves the limit on by one and take still
            // counts group characters only.
            if (limit < inputEnd) {
                ++limit;
            }
            continue;
        }
        if (collected == 0) {
            // Taken at the group's first character, after any line breaks before it, so that a
            // resumed call starts exactly on the group.
            groupStart = in - 1;
        }
        const unsigned char value = kDecode[c];
        // Foreign bytes keep their place in the group as 0, unlike in Decode, which skips them.
        // '=' keeps its own value for the tests below.
        group[collected++] = value == kBad ? 0 : value;
        if (collected < 4) {
            continue;
        }
        collected = 0;
        if (group[0] == kPad || group[1] == kPad) {
            return finish(groupStart);
        }
        *out++ = static_cast<unsigned char>(group[0] << 2 | (group[1] >> 4));
        if (group[2] == kPad) {
            return finish(in);
        }
        *out++ = static_cast<unsigned char>(group[1] << 4 | group[2] >> 2);
        if (group[3] == kPad) {
            return finish(in);
        }
        *out++ = static_cast<unsigned char>(group[2] << 6 | group[3]);
    }
    // The characters of an unfinished group are handed back and read again by the next call, so
    // nothing is kept between calls. "TWFuTW" gives 3 bytes and leaves the cursor at offset 4.
    return finish(collected > 0 ? groupStart : in);
}

int IsBase64Char(unsigned char c) {
    return kDecode[c] <= kPad ? 1 : 0;
}

Base64Encoder::Base64Encoder(bool lineBreaks, Base64Alphabet alphabet, bool padding)
    : alphabet_(alphabet), lineBreaks_(lineBreaks), padding_(padding) {}

// Must agree with what Update writes, since Update relies on it for its only capacity check.
// Held-back bytes count too: with two held, one more byte completes a group.
std::int32_t Base64Encoder::UpdateLength(std::int32_t count) const {
    if (count < 0) {
        return -1;
    }
    const std::int64_t groups = (held_ + static_cast<std::int64_t>(count)) / 3;
    const std::int64_t breaks = lineBreaks_ && groups > 0 ? (lineGroups_ + groups - 1) / kGroupsPerLine : 0;
    const std::int64_t size = groups * 4 + breaks * 2;
    return size > kMaxCodecLength ? -1 : static_cast<std::int32_t>(size);
}

// Without held-back bytes there is no final group and hence no break either, even if the line is
// full. Unpadded, one byte takes two characters and two bytes take three.
std::int32_t Base64Encoder::FinishLength() const {
    if (held_ == 0) {
        return 0;
    }
    const int lineBreak = lineBreaks_ && lineGroups_ == kGroupsPerLine ? 2 : 0;
    return lineBreak + (padding_ ? 4 : held_ + 1);
}

// Cuts the groups into runs that end where a line ends. With 17 groups on the line and 5 to write,
// it writes 2, a CR LF and then 3, and lineGroups_ ends at 3. Without line breaks everything is
// one run.
char* Base64Encoder::EncodeGroups(const unsigned char* data, std::int64_t groups, char* out) {
    const base64_paths::EncodeWidth width = base64_paths::BestEncode();
    while (groups > 0) {
        std::int64_t run = groups;
        if (lineBreaks_) {
            // The break is put off until another group really follows, which is why lineGroups_
            // can stay at 19 between calls and the text does not end with a break.
            if (lineGroups_ == kGroupsPerLine) {
                *out++ = '\r';
                *out++ = '\n';
                lineGroups_ = 0;
            }
            run = std::min<std::int64_t>(groups, kGroupsPerLine - lineGroups_);
            lineGroups_ += static_cast<int>(run);
        }
        groups -= run;
        out = base64_paths::EncodeGroups(data, static_cast<std::size_t>(run), alphabet_, out, width);
        data += run * 3;
    }
    return out;
}

int Base64Encoder::Update(const void* data, std::int32_t count, char* output, std::int32_t* length) {
    if (length == nullptr || count < 0 || (data == nullptr && count > 0)) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // All checks come before any state changes, so after a failure the same piece can be passed
    // again with a larger buffer.
    const std::int32_t needed = UpdateLength(count);
    if (needed < 0) {
        *length = 0;
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // A null output is accepted when nothing would be written, as when a piece only adds to the
    // held-back bytes.
    if (*length < needed || (output == nullptr && needed > 0)) {
        *length = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    const auto* in = static_cast<const unsigned char*>(data);
    std::int64_t left = count;
    char* out = output;
    // Completes the group begun by an earlier piece. With one byte held and seven new ones, two go
    // here, three form a group of their own and two are held back.
    if (held_ > 0 && held_ + left >= 3) {
        unsigned char group[3] = {hold_[0], hold_[1], 0};
        const int taken = 3 - held_;
        for (int k = 0; k < taken; ++k) {
            group[held_ + k] = in[k];
        }
        in += taken;
        left -= taken;
        // Must be cleared before the next test, which would otherwise skip the whole groups still
        // in the data.
        held_ = 0;
        out = EncodeGroups(group, 1, out);
    }
    // False only if the piece was too short to complete the held group; all of its bytes then join
    // hold_.
    if (held_ == 0) {
        const std::int64_t groups = left / 3;
        out = EncodeGroups(in, groups, out);
        in += groups * 3;
        left -= groups * 3;
    }
    // At most two bytes are held after this loop: either the remainder of a division by three, or
    // a total that was below three above. That is the size of hold_.
    for (; left > 0; --left) {
        hold_[held_++] = *in++;
    }
    *length = static_cast<std::int32_t>(out - output);
    return 0;
}

int Base64Encoder::Finish(char* output, std::int32_t* length) {
    if (length == nullptr) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    // A buffer that is too small leaves the held bytes in place, so Finish can be called again.
    const std::int32_t needed = FinishLength();
    if (*length < needed || (output == nullptr && needed > 0)) {
        *length = needed;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    char* out = output;
    if (held_ > 0) {
        if (lineBreaks_ && lineGroups_ == kGroupsPerLine) {
            *out++ = '\r';
            *out++ = '\n';
        }
        // The second byte is used only if it is held, since hold_[1] may still contain a byte of
        // an earlier group. The missing bits are zero: 4D alone gives the fields 19 and 16, "TQ"
        // before padding.
        const unsigned value = static_cast<unsigned>(hold_[0]) << 16 | (held_ > 1 ? hold_[1] << 8 : 0);
        const char* const digits = Digits(alphabet_);
        *out++ = digits[value >> 18];
        *out++ = digits[(value >> 12) & 63];
        if (held_ > 1) {
            *out++ = digits[(value >> 6) & 63];
        } else if (padding_) {
            *out++ = '=';
        }
        // The second '=' for one held byte, the only one for two.
        if (padding_) {
            *out++ = '=';
        }
    }
    // Done even when no bytes were held, so that the next text starts on a fresh line.
    held_ = 0;
    lineGroups_ = 0;
    *length = static_cast<std::int32_t>(out - output);
    return 0;
}

}  // namespace sorvan

// Nothing of this file's configuration reaches a source compiled after it in the same unit.
#undef SORVAN_BASE64_AVX2
