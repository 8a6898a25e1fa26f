// The HTML-to-text stream over arbitrary documents. The source hands the document out in fuzzed
// pieces and the text is read in fuzzed sizes; the text must equal the one read at once in 64 KiB
// reads, each read must stay within its size, and the stream must end with 0 and kStreamEnd.
//
// Input layout: byte 0 seeds the source's pieces, byte 1 the read sizes; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/html/html2text_stream.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::testing::ScriptedStream;

// One seed byte gives a whole sequence of sizes.
class Sizes {
public:
    explicit Sizes(std::uint8_t seed) : state_(0x9E3779B9u ^ seed * 0x01000193u) {}
    std::int32_t Next(std::uint32_t most) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::int32_t>(1 + state_ % most);
    }

private:
    std::uint32_t state_;
};

class PieceSource : public ScriptedStream {
public:
    PieceSource(std::string input, std::uint8_t seed) : ScriptedStream(std::move(input)), sizes_(seed) {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        readChunk = sizes_.Next(600);
        return ScriptedStream::Read(buffer, count);
    }

private:
    Sizes sizes_;
};

std::string ReadAll(Stream& stream, Sizes* sizes) {
    std::string text;
    std::string buffer(65536, '\0');
    for (;;) {
        const std::int32_t ask = sizes != nullptr ? sizes->Next(300) : 65536;
        const std::int32_t got = stream.Read(buffer.data(), ask);
        Check(got <= ask);
        if (got <= 0) {
            Check(got == 0 && stream.ReadState() == kStreamEnd);
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string document(reinterpret_cast<const char*>(data) + 2, size - 2);
    ScriptedStream whole(document);
    Html2TextStream once(&whole);
    const std::string expected = ReadAll(once, nullptr);
    PieceSource pieces(document, data[0]);
    Html2TextStream cut(&pieces);
    Sizes sizes(data[1]);
    Check(ReadAll(cut, &sizes) == expected);
    return 0;
}
