// The HTML-to-text stream over arbitrary documents. The source hands the document out in fuzzed
// pieces and the text is read in fuzzed sizes; the text must equal the one read at once in 64 KiB
// reads, each read must stay within its size, and the stream must end with 0 and kStreamEnd.
//
// Input layout: byte 0 seeds the source's pieces, byte 1 the read sizes; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "lib/base/testing/scripted_stream.h"
#include "lib/mail/html/html2text_stream.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::fuzz::PieceStream;
using sorvan::fuzz::Sizes;
using sorvan::testing::ScriptedStream;

std::string ReadAll(Stream& stream, Sizes* sizes) {
    std::string text;
    std::string buffer(65536, '\0');
    for (;;) {
        const std::int32_t ask = sizes != nullptr ? static_cast<std::int32_t>(sizes->Next(300)) : 65536;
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
    PieceStream pieces(document, data[0], 600);
    Html2TextStream cut(&pieces);
    Sizes sizes(data[1]);
    Check(ReadAll(cut, &sizes) == expected);
    return 0;
}
