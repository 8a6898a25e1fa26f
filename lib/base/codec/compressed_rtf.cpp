/*
 * Packs RTF into "LZFu" blocks and unpacks those and stored blocks. CompressRtf lays the initial
 * dictionary and the text end to end in one buffer, so each earlier byte is a candidate for
 * FindLongestMatch, and reduces positions to ring offsets only when it writes them; Decompress
 * replays the tokens on a real 4096-byte ring. The two agree only while both start writing right
 * behind the same dictionary. A CompressedRtf settles in its constructor whether its block is
 * usable, and the getters rely on GetRtfSize to vet the header before they touch the content.
 */
#include "lib/base/codec/compressed_rtf.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/crc32.h"
#include "lib/base/thread/object_pool.h"

namespace sorvan {

namespace {

// The format's initial dictionary.
constexpr char kInitialDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// Without the literal's terminating zero. The first write position equals this length, so a
// dictionary one byte longer or shorter would shift the meaning of the offsets in existing blocks.
constexpr std::int32_t kInitialSize = sizeof kInitialDictionary - 1;
static_assert(kInitialSize == 207);

// These limits follow from the two-byte reference: 12 bits of offset reach 4096 positions, and 4
// bits of length plus 2 reach 17. A run of two would cost as much as two literals, so references
// start at three.
constexpr std::int32_t kRing = 4096;
constexpr std::int32_t kMaxRun = 17;
constexpr std::int32_t kMinRun = 3;
constexpr std::int64_t kMaxResult = std::numeric_limits<std::int32_t>::max();

// The bytes are read as unsigned because a negative char would smear its sign over the higher
// bits; assembling them one by one also makes alignment and host byte order irrelevant.
std::uint32_t ReadLe32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

void WriteLe32(char* p, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        p[k] = static_cast<char>(value >> (8 * k) & 0xFF);
    }
}

// The most compressed content of `bytes` bytes can expand to: each control byte leads at most
// eight references of 17 bytes, which take 16 bytes.
std::int64_t MaxExpansion(std::int64_t bytes) {
    // The + 1 pays for a last group that is cut short: 20 bytes give (1 + 1) * 8 * 17 = 272. The
    // result is an upper bound, not an estimate.
    return (bytes / (1 + 8 * 2) + 1) * 8 * kMaxRun;
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

std::int32_t FindLongestMatch(const char* window, std::int32_t windowLength, const char* pattern,
                              std::int32_t patternLength, const char** position) {
    *position = nullptr;
    const std::int32_t limit = std::min(patternLength, 255);
    // The limit is tested before pattern[0] is read, so an empty pattern is never dereferenced.
    if (window == nullptr || pattern == nullptr || windowLength <= 0 || limit <= 0 || IsLineEnd(pattern[0])) {
        return 0;
    }
    // The scan never steps back: after a mismatch the next attempt starts on the mismatching
    // byte. Each attempt finds its first byte with memchr, which is what keeps compression of
    // large bodies practical without changing which match wins.
    std::int32_t best = 0;
    std::int32_t s = 0;
    // A start at s can match at most windowLength - s bytes, so the scan ends once that cannot
    // beat best. For window "aaab" and pattern "aab", the first attempt matches 2 and leaves s at
    // 2; 2 + 2 reaches the window's end, and the result is 2 at position 0.
    while (s + best < windowLength) {
        const void* first = std::memchr(window + s, pattern[0], static_cast<std::size_t>(windowLength - s));
        if (first == nullptr) {
            break;
        }
        // From here s is one past the last matched byte, which is why the match starts at s - k
        // below.
        s = static_cast<std::int32_t>(static_cast<const char*>(first) - window) + 1;
        std::int32_t k = 1;
        while (k < limit && s < windowLength && pattern[k] == window[s] && !IsLineEnd(pattern[k])) {
            ++k;
            ++s;
        }
        // Strictly greater, so the earliest of equally long runs wins.
        if (k > best) {
            best = k;
            *position = window + s - k;
            if (best == limit) {
                break;
            }
        }
    }
    return best;
}

// Greedy: at each position the longest match becomes a reference, otherwise one byte goes out as a
// literal. The output arguments are set only on success, and the caller then owns the block.
int CompressRtf(char** output, std::int32_t* outputLength, const char* rtf, std::uint32_t length,
                bool base64) {
    if (output == nullptr || outputLength == nullptr || (rtf == nullptr && length > 0)) {
        return -1;
    }
    // Incompressible text is all literals: one control byte per eight tokens, the end
    // reference counted as one.
    const std::int64_t worst =
        CompressedRtf::kHeaderSize + std::int64_t{length} + (std::int64_t{length} + 8) / 8 + 2;
    // Computed in 64 bits, this one test covers both allocations, since the work buffer is never
    // larger than worst + kInitialSize. Eight literals, for example, need 16 + 8 + 2 + 2 = 28
    // bytes: the ninth token, the end reference, opens a second control byte.
    if (worst + kInitialSize > kMaxResult) {
        return -1;
    }
    const auto textLength = static_cast<std::int32_t>(length);
    auto* work = static_cast<char*>(MemAlloc(kInitialSize + textLength));
    auto* block = static_cast<char*>(MemAlloc(static_cast<std::int32_t>(worst)));
    if (work == nullptr || block == nullptr) {
        MemFree(work);
        MemFree(block);
        return -1;
    }
    std::memcpy(work, kInitialDictionary, kInitialSize);
    if (textLength > 0) {
        std::memcpy(work + kInitialSize, rtf, static_cast<std::size_t>(textLength));
    }
    // Control bytes are built by OR-ing bits in, so they have to start at zero.
    std::memset(block, 0, static_cast<std::size_t>(worst));
    std::int32_t out = CompressedRtf::kHeaderSize;
    std::int32_t control = out;
    std::int32_t tokens = 0;
    for (std::int32_t p = 0;; ++tokens) {
        if (tokens % 8 == 0) {
            // The control byte's place is reserved ahead of its tokens and remembered, because its
            // bits become known only as they are written.
            control = out++;
        }
        const std::int32_t at = kInitialSize + p;
        if (p == textLength) {
            // The end mark is a reference to the decoder's own write position. For an empty text
            // that is 207, or 0x0CF, written as 0C F0.
            const std::int32_t offset = at % kRing;
            block[control] = static_cast<char>(block[control] | 1 << (tokens % 8));
            block[out++] = static_cast<char>(offset >> 4);
            block[out++] = static_cast<char>((offset & 15) << 4);
            break;
        }
        // Going back at most 4095 bytes keeps a real match apart from the end mark: at position
        // 4303 a match starting at 207 would have offset 207, the same as 4303 % 4096.
        const std::int32_t start = std::max(0, at - (kRing - 1));
        const char* match = nullptr;
        // The window stops at the current byte, so a run never overlaps the bytes it produces, and
        // the pattern stops at the text's end.
        const std::int32_t run =
            FindLongestMatch(work + start, at - start, work + at, std::min(textLength - p, kMaxRun), &match);
        if (run >= kMinRun) {
            const auto offset = static_cast<std::int32_t>(match - work) % kRing;
            block[control] = static_cast<char>(block[control] | 1 << (tokens % 8));
            block[out++] = static_cast<char>(offset >> 4);
            // Offset 206 with a run of 3 becomes 0C E1: the high eight bits of 0x0CE, then its low
            // four bits beside 3 - 2.
            block[out++] = static_cast<char>((offset & 15) << 4 | (run - 2));
            p += run;
        } else {
            block[out++] = work[at];
            ++p;
        }
    }
    MemFree(work);
    // The size field does not count its own four bytes: a 19-byte block records 15.
    WriteLe32(block, static_cast<std::uint32_t>(out - 4));
    WriteLe32(block + 4, length);
    WriteLe32(block + 8, CompressedRtf::kCompressed);
    WriteLe32(block + 12,
              Crc32Update(block + CompressedRtf::kHeaderSize, out - CompressedRtf::kHeaderSize, 0, 0));
    if (!base64) {
        *output = block;
        *outputLength = out;
        return 0;
    }
    const std::int32_t capacity = Base64EncodedLength(out);
    auto* text = capacity > 0 ? static_cast<char*>(MemAlloc(capacity)) : nullptr;
    std::int32_t textSize = capacity;
    // The block is only an intermediate here, so it is freed on both paths.
    if (text == nullptr || Base64Encode(block, out, text, &textSize, false) != 0) {
        MemFree(text);
        MemFree(block);
        return -1;
    }
    MemFree(block);
    *output = text;
    *outputLength = textSize;
    return 0;
}

CompressedRtf::CompressedRtf(const char* data, std::int32_t length, bool base64) {
    if (data == nullptr || length <= 0) {
        return;
    }
    if (base64) {
        // A zero terminator before `length` ends the text.
        const auto textLength = static_cast<std::int32_t>(strnlen(data, static_cast<std::size_t>(length)));
        // Four characters carry three bytes, and the 4 extra cover an incomplete last group.
        // Dividing first keeps the product within 32 bits.
        std::int32_t size = textLength / 4 * 3 + 4;
        auto* decoded = textLength > 0 ? static_cast<char*>(MemAlloc(size)) : nullptr;
        if (decoded == nullptr || Base64Decode(data, textLength, decoded, &size, false) != 0) {
            MemFree(decoded);
            return;
        }
        data_ = decoded;
        length_ = size;
        ownsData_ = true;
    } else {
        data_ = data;
        length_ = length;
    }
    if (!IsCompressedRtf(data_, length_)) {
        if (ownsData_) {
            MemFree(const_cast<char*>(data_));
        }
        data_ = nullptr;
        length_ = 0;
        // Without this reset the destructor would free the decoded block a second time.
        ownsData_ = false;
        return;
    }
    header_ = data_;
}

CompressedRtf::~CompressedRtf() {
    if (ownsData_) {
        MemFree(const_cast<char*>(data_));
    }
}

bool CompressedRtf::IsCompressedRtf(const char* data, std::int32_t length) {
    // Twelve bytes reach just past the type field. A block of 12 to 15 bytes can therefore be
    // valid and still get 0 from GetRtfSize, which needs the whole header.
    if (data == nullptr || length < 12) {
        return false;
    }
    const std::uint32_t type = ReadLe32(data + 8);
    return type == kCompressed || type == kStored;
}

// Reads through header_ unchecked, so IsValid() must hold first.
std::uint32_t CompressedRtf::RawSize() const {
    return ReadLe32(header_ + 4);
}

std::int32_t CompressedRtf::GetRtfSize() const {
    if (!IsValid() || length_ < kHeaderSize) {
        return 0;
    }
    // Widened so that adding 1 to a raw size of 0xFFFFFFFF cannot wrap to 0. A usable block yields
    // at least 1, which leaves 0 free to mean failure.
    const std::int64_t raw = RawSize();
    const std::int64_t content = length_ - kHeaderSize;
    const std::int64_t most = ReadLe32(header_ + 8) == kStored ? content : MaxExpansion(content);
    if (raw > most || raw + 1 > kMaxResult) {
        return 0;
    }
    return static_cast<std::int32_t>(raw + 1);
}

int CompressedRtf::GetRtf(char* buffer, const std::int32_t* size) const {
    const std::int32_t needed = GetRtfSize();
    if (buffer == nullptr || size == nullptr || needed == 0 || *size != needed) {
        return -1;
    }
    const std::int32_t raw = needed - 1;
    if (ReadLe32(header_ + 8) == kStored) {
        std::memcpy(buffer, data_ + kHeaderSize, static_cast<std::size_t>(raw));
        buffer[raw] = 0;
        return 0;
    }
    // No terminator is added here: Decompress zeroes all `needed` bytes and fills only the first
    // needed - 1.
    return Decompress(data_, length_, buffer, needed) ? 0 : -1;
}

int CompressedRtf::GetText(char* buffer, const std::int32_t* size) const {
    const std::int32_t needed = GetRtfSize();
    if (buffer == nullptr || size == nullptr || needed == 0) {
        return -1;
    }
    // RtfToText writes the resulting size back, and the caller's *size is const, so it works on a
    // copy.
    std::int32_t capacity = *size;
    if (needed == 1) {
        // An empty document has an empty text.
        if (capacity < 1) {
            return -1;
        }
        std::memset(buffer, 0, static_cast<std::size_t>(capacity));
        return 0;
    }
    if (ReadLe32(header_ + 8) == kStored) {
        return RtfToText(buffer, &capacity, data_ + kHeaderSize, static_cast<std::uint32_t>(needed - 1));
    }
    // Compressed content needs a scratch buffer for the RTF, whereas a stored block is converted
    // in place from its own bytes.
    auto* rtf = static_cast<char*>(MemAlloc(needed));
    if (rtf == nullptr) {
        return -1;
    }
    int result = -1;
    if (Decompress(data_, length_, rtf, needed)) {
        result = RtfToText(buffer, &capacity, rtf, static_cast<std::uint32_t>(needed - 1));
    }
    MemFree(rtf);
    return result;
}

bool CompressedRtf::Decompress(const char* block, std::int32_t blockLength, char* output,
                               std::int32_t outputSize) {
    if (block == nullptr || output == nullptr || outputSize < 0 || blockLength < kHeaderSize) {
        return false;
    }
    std::memset(output, 0, static_cast<std::size_t>(outputSize));
    const std::int64_t raw = ReadLe32(block + 4);
    // The writes below test only produced < raw; this comparison is what keeps them inside the
    // output.
    if (raw > outputSize || raw > MaxExpansion(blockLength - kHeaderSize)) {
        return false;
    }
    // The dictionary as the ring it is: references reach at most one ring back, and positions
    // never written read as zero.
    unsigned char ring[kRing] = {};
    std::memcpy(ring, kInitialDictionary, kInitialSize);
    std::int32_t write = kInitialSize;
    std::int64_t produced = 0;
    std::int32_t in = kHeaderSize;
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    bool ended = false;
    while (produced < raw && !ended && in < blockLength) {
        const unsigned control = bytes[in++];
        for (int bit = 0; bit < 8 && produced < raw; ++bit) {
            if ((control >> bit & 1) == 0) {
                if (in >= blockLength) {
                    // The break leaves only the loop over the bits; the flag stops the outer loop
                    // too.
                    ended = true;
                    break;
                }
                ring[write] = bytes[in++];
                output[produced++] = static_cast<char>(ring[write]);
                write = (write + 1) & (kRing - 1);
                continue;
            }
            if (in + 2 > blockLength) {
                ended = true;
                break;
            }
            // The inverse of the compressor's packing: 0C E1 gives offset 206 and run 1 + 2 = 3.
            std::int32_t read = bytes[in] << 4 | bytes[in + 1] >> 4;
            const std::int32_t run = (bytes[in + 1] & 15) + 2;
            in += 2;
            // A reference to the write position is the end mark.
            if (read == write) {
                ended = true;
                break;
            }
            // Copied byte by byte because a reference may run into its own output. With "WXYZ"
            // just written at 214 to 217, offset 214 and run 16 repeat it four times, reading
            // bytes this same loop stored. The raw size can also cut a run short.
            for (std::int32_t k = 0; k < run && produced < raw; ++k) {
                ring[write] = ring[read];
                output[produced++] = static_cast<char>(ring[write]);
                write = (write + 1) & (kRing - 1);
                read = (read + 1) & (kRing - 1);
            }
        }
    }
    if (produced < raw) {
        // A block cut short is corrupt: what was decoded is not the document.
        std::memset(output, 0, static_cast<std::size_t>(outputSize));
        return false;
    }
    return true;
}

}  // namespace sorvan
