#include "mapi/common/backend/part_copy.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/testing/scripted_stream.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/testing/memory_stream.h"

namespace sorvan {
namespace {

using ::mapi::test::ContentOf;

std::string Utf16(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

TEST(PartCopyTest, CopiesExactlyThePartAndConvertsItsCodePage) {
    const std::string kilobytes(3000, 'k');
    const struct {
        const char* name;
        UINT codePage;
        std::string source;
        std::uint64_t size;
        PartLength length;
        HRESULT expected;
        std::string content;  // what the target holds afterwards
    } cases[] = {
        {"unchanged, the rest of the source left", 0, std::string("abc\0def\r\nA1 OK", 15), 9,
         PartLength::kExact, S_OK, std::string("abc\0def\r\n", 9)},
        {"several pieces", 0, kilobytes + "tail", 3000, PartLength::kExact, S_OK, kilobytes},
        {"empty part", 0, "x", 0, PartLength::kExact, S_OK, ""},
        {"part ends early", 0, "abc", 5, PartLength::kExact, E_FAIL, "abc"},
        {"windows-1252", 1252, "caf\xE9!", 4, PartLength::kExact, S_OK, Utf16(u"caf\u00E9")},
        // Three bytes of UTF-8 become two of UTF-16: the sized target is cut to what was written.
        {"utf-8 shorter in UTF-16", 65001, "\xE2\x82\xAC", 3, PartLength::kExact, S_OK, Utf16(u"\u20AC")},
        {"converted part ends early", 1252, "ab", 4, PartLength::kExact, E_FAIL, Utf16(u"ab")},
        // Bytes that only switch a stateful code page back to ASCII are an empty text, not a failure.
        {"ISO-2022-JP holding only ESC ( B", 50220, "\x1B(B", 3, PartLength::kExact, S_OK, ""},
        // A decoded part ends below its structure's size: all of it, and no zeros after it.
        {"upper bound, part ends early", 0, "abc", 5, PartLength::kUpperBound, S_OK, "abc"},
        {"upper bound, converted part ends early", 1252, "ab", 4, PartLength::kUpperBound, S_OK,
         Utf16(u"ab")},
        {"upper bound reached, the rest left", 0, "abcdef", 4, PartLength::kUpperBound, S_OK, "abcd"},
    };
    for (const auto& c : cases) {
        for (const std::int32_t chunk : {4096, 1}) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? ", a byte at a time" : ""));
            testing::ScriptedStream source(c.source);
            source.readChunk = chunk;
            IStream* target = nullptr;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
            EXPECT_EQ(CopyPartToStream(c.codePage, c.size, c.length, &source, target), c.expected);
            EXPECT_EQ(ContentOf(target), c.content);
            // Never a byte past the part.
            EXPECT_LE(source.position, std::min<std::size_t>(c.source.size(), c.size));
            target->Release();
        }
    }
}

TEST(PartCopyTest, WithoutATargetThePartIsReadAndDropped) {
    testing::ScriptedStream source("0123456789rest");
    EXPECT_EQ(CopyPartToStream(0, 10, PartLength::kExact, &source, nullptr), S_OK);
    EXPECT_EQ(source.position, 10u);
    testing::ScriptedStream shortSource("0123");
    EXPECT_EQ(CopyPartToStream(0, 10, PartLength::kExact, &shortSource, nullptr), E_FAIL);
    EXPECT_EQ(CopyPartToStream(0, 10, PartLength::kExact, nullptr, nullptr), E_INVALIDARG);
}

// A failing part fails the copy even when its size is only an upper bound: a read of -1 is the
// connection's or the decoder's failure, never the part's end.
TEST(PartCopyTest, AFailingPartFailsWhateverItsLength) {
    for (const PartLength length : {PartLength::kExact, PartLength::kUpperBound}) {
        for (const UINT codePage : {0u, 1252u}) {
            testing::ScriptedStream source("0123456789");
            source.readFailures[4] = ERROR_TIMEOUT;
            IStream* target = nullptr;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
            EXPECT_EQ(CopyPartToStream(codePage, 10, length, &source, target), E_FAIL);
            target->Release();
        }
    }
}

}  // namespace
}  // namespace sorvan
