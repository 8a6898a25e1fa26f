// The base64 and quoted-printable decoders over arbitrary input, strict and lenient, each into a
// buffer of exactly the size it asks for (so one byte too many shows), the resumable decoders
// with small rooms, and the encoders' output read back strictly: in one piece and in blocks. The
// lenient decode with the padding added in place must read as a copy with the padding appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/codec/quoted_printable.h"
#include "lib/base/testing/codec_texts.h"
#include "lib/base/thread/object_pool.h"

namespace {

using namespace sorvan;
using testing::WithCrLf;

// Aborts rather than asserts, so that a broken rule also stops the fuzzer in builds that define
// NDEBUG.
void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Decodes with both decoders and both modes; a text the strict decoder takes, the lenient one
// reads the same way.
void DecodeBase64(const char* text, std::int32_t length) {
    for (const bool padded : {true, false}) {
        std::string results[2];
        int codes[2];
        for (const bool strict : {false, true}) {
            // Four characters give at most three bytes, and one more holds the closing zero: a
            // text of 4 gets a buffer of 4. The length goes in as the room and comes back as the
            // count.
            std::vector<unsigned char> out(static_cast<std::size_t>(length) * 3 / 4 + 1);
            auto outLength = static_cast<std::int32_t>(out.size());
            const int code = padded ? Base64Decode(text, length, out.data(), &outLength, strict)
                                    : Base64DecodeUnpadded(text, length, out.data(), &outLength, strict);
            // Holds for refused texts too: the count stays within the buffer and a zero follows
            // the bytes, whatever the code.
            Check(outLength >= 0 && static_cast<std::size_t>(outLength) < out.size());
            Check(out[static_cast<std::size_t>(outLength)] == 0);
            codes[strict] = code;
            results[strict].assign(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(outLength));
        }
        // Tested one way only, since the lenient mode may take texts that the strict one refuses.
        // Index 1 is strict, 0 lenient.
        if (codes[1] == 0) {
            Check(codes[0] == 0 && results[0] == results[1]);
        }
    }
    // The padding added in place reads as the padding appended to a copy.
    std::string padded(text, static_cast<std::size_t>(length));
    // The outer remainder keeps a text of full groups unpadded: length 5 gets three signs, 6 gets
    // two and 8 gets none.
    padded.append((4 - padded.size() % 4) % 4, '=');
    std::vector<unsigned char> appended(padded.size() * 3 / 4 + 1);
    auto appendedLength = static_cast<std::int32_t>(appended.size());
    const int appendedCode = Base64Decode(padded.data(), static_cast<std::int32_t>(padded.size()),
                                          appended.data(), &appendedLength, false);
    // Sized for the padded text, not the given one: for length 5 that is 7 bytes, where the bare
    // length would give only 4.
    std::vector<unsigned char> added(appended.size());
    auto addedLength = static_cast<std::int32_t>(added.size());
    const int addedCode = Base64DecodePaddingAdded(text, length, added.data(), &addedLength);
    // The lengths are compared before the bytes, so memcmp stays inside both buffers. The extra
    // byte compares the closing zeros.
    Check(addedCode == appendedCode && addedLength == appendedLength &&
          std::memcmp(added.data(), appended.data(), static_cast<std::size_t>(addedLength) + 1) == 0);
}

void DecodeQP(const char* text, std::int32_t length) {
    // The four modes are the pairs of two flags: bit 0 for strict, bit 1 for header.
    for (int mode = 0; mode < 4; ++mode) {
        const bool strict = (mode & 1) != 0;
        const bool header = (mode & 2) != 0;
        std::vector<char> given(static_cast<std::size_t>(length) + 1);
        char* buffer = given.data();
        auto outLength = static_cast<std::int32_t>(given.size());
        const int code = QPDecode(text, length, &buffer, &outLength, strict, header);
        // A buffer that the caller gives must be used and not replaced, and decoding never makes a
        // text longer, even when it fails.
        Check(buffer == given.data() && outLength >= 0 && outLength <= length);

        char* own = nullptr;
        std::int32_t ownLength = 0;
        // A null pointer makes the decoder allocate the result itself. It must agree with the
        // first call, and leave the pointer null on failure.
        const int ownCode = QPDecode(text, length, &own, &ownLength, strict, header);
        Check(ownCode == code);
        if (code == 0) {
            Check(own != nullptr && ownLength == outLength &&
                  std::memcmp(own, given.data(), static_cast<std::size_t>(outLength)) == 0);
        } else {
            Check(own == nullptr);
        }
        MemFree(own);
    }
}

// The decoded bytes are thrown away; only the pointers are judged. Each call must report as many
// bytes as it moved the output pointer, and the cursor may not go back or pass the end.
void DecodeIncrementally(const char* text, std::size_t size, std::size_t room) {
    const char* cursor = text;
    const char* const end = text + size;
    std::vector<unsigned char> bytes(room);
    for (int calls = 0; calls < 100000 && cursor < end; ++calls) {
        unsigned char* out = bytes.data();
        const char* before = cursor;
        const std::int32_t written = Base64DecodeIncremental(&out, bytes.data() + room, &cursor, end);
        Check(written >= 0 && out == bytes.data() + written && cursor >= before && cursor <= end);
        // The next call would get the same arguments again, so a call that takes no input ends the
        // loop.
        if (cursor == before) {
            break;
        }
    }
    cursor = text;
    std::vector<char> chars(room);
    for (int calls = 0; calls < 100000 && cursor < end; ++calls) {
        char* out = chars.data();
        const char* before = cursor;
        const std::int32_t written = QPDecodeIncremental(&out, chars.data() + room, &cursor, end);
        Check(written >= 0 && out == chars.data() + written && cursor >= before && cursor <= end);
        if (cursor == before) {
            break;
        }
    }
}

// Copies by length, so zero bytes in the result survive, and frees the buffer. The caller's
// pointer must not be read afterwards.
std::string TakeResult(char* out, std::int32_t length) {
    std::string text(out, static_cast<std::size_t>(length));
    MemFree(out);
    return text;
}

void RoundTrip(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size);
    if (size > 0) {
        std::vector<char> text(static_cast<std::size_t>(Base64EncodedLength(length)));
        auto textLength = static_cast<std::int32_t>(text.size());
        Check(Base64Encode(data, length, text.data(), &textLength, true) == 0);
        std::vector<unsigned char> back(static_cast<std::size_t>(textLength) * 3 / 4 + 1);
        auto backLength = static_cast<std::int32_t>(back.size());
        Check(Base64Decode(text.data(), textLength, back.data(), &backLength, true) == 0);
        Check(backLength == length && std::memcmp(back.data(), data, size) == 0);
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Each option is tried alone, never in combination.
    for (const unsigned options : {kQPStandard, kQPBinary, kQPHeader, kQPStrict}) {
        QPEncoder encoder;
        char* out = nullptr;
        std::int32_t outLength = 0;
        Check(encoder.Encode(data, length, &out, &outLength, options) == 0);
        const std::string whole = TakeResult(out, outLength);

        // The same input in blocks cut where its own bytes say.
        encoder.Start(options);
        std::string pieces;
        std::size_t done = 0;
        for (std::size_t k = 0; done < size; ++k) {
            // Blocks are 1 to 17 bytes, cut short at the end. With 20 bytes of input and a first
            // byte of 33, the first block has 17 bytes and the second at most 3.
            const std::size_t block = std::min<std::size_t>(size - done, 1 + data[k % size] % 17);
            Check(encoder.EncodeBlock(data + done, static_cast<std::int32_t>(block), false, &out,
                                      &outLength) == 0);
            pieces += TakeResult(out, outLength);
            done += block;
        }
        // The closing call brings no data but lets the encoder put out what it held back. For
        // empty input it is the only block call.
        Check(encoder.EncodeBlock(nullptr, 0, true, &out, &outLength) == 0);
        pieces += TakeResult(out, outLength);
        Check(pieces == whole);

        char* decoded = nullptr;
        std::int32_t decodedLength = 0;
        Check(QPDecode(whole.data(), static_cast<std::int32_t>(whole.size()), &decoded, &decodedLength, true,
                       (options & kQPHeader) != 0) == 0);
        // Only the binary option keeps line breaks as they were; with the others they come back as
        // CRLF, so the input is converted before comparing.
        Check(TakeResult(decoded, decodedLength) == ((options & kQPBinary) != 0 ? input : WithCrLf(input)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The limit also keeps the casts of the size to 32 bits exact.
    if (size > (1u << 16)) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    const auto length = static_cast<std::int32_t>(size);
    DecodeBase64(text, length);
    DecodeQP(text, length);
    // The first byte sets an output room of 1 to 9 bytes, small enough to make the decoders stop
    // and resume often.
    DecodeIncrementally(text, size, size > 0 ? 1 + data[0] % 9 : 4);
    RoundTrip(data, size);
    return 0;
}
