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

TEST(PartCopyTest, CopiesExactlyThePartAndReadsItsCharset) {
    const std::string kilobytes(3000, 'k');
    const struct {
        const char* name;
        const char* charset;  // null: unchanged
        std::string source;
        std::uint64_t size;
        PartLength length;
        HRESULT expected;
        std::string content;  // what the target holds afterwards
    } cases[] = {
        {"unchanged, the rest of the source left", nullptr, std::string("abc\0def\r\nA1 OK", 15), 9,
         PartLength::kExact, S_OK, std::string("abc\0def\r\n", 9)},
        {"several pieces", nullptr, kilobytes + "tail", 3000, PartLength::kExact, S_OK, kilobytes},
        {"empty part", nullptr, "x", 0, PartLength::kExact, S_OK, ""},
        {"part ends early", nullptr, "abc", 5, PartLength::kExact, E_FAIL, "abc"},
        {"windows-1252", "windows-1252", "caf\xE9!", 4, PartLength::kExact, S_OK, Utf16(u"caf\u00E9")},
        // Three bytes of UTF-8 become two of UTF-16: the sized target is cut to what was written.
        {"utf-8 shorter in UTF-16", "utf-8", "\xE2\x82\xAC", 3, PartLength::kExact, S_OK, Utf16(u"\u20AC")},
        {"converted part ends early", "windows-1252", "ab", 4, PartLength::kExact, E_FAIL, Utf16(u"ab")},
        // Bytes that only switch a stateful code page back to ASCII are an empty text, not a failure.
        {"ISO-2022-JP holding only ESC ( B", "iso-2022-jp", "\x1B(B", 3, PartLength::kExact, S_OK, ""},
        // A decoded part ends below its structure's size: all of it, and no zeros after it.
        {"upper bound, part ends early", nullptr, "abc", 5, PartLength::kUpperBound, S_OK, "abc"},
        {"upper bound, converted part ends early", "windows-1252", "ab", 4, PartLength::kUpperBound, S_OK,
         Utf16(u"ab")},
        {"upper bound reached, the rest left", nullptr, "abcdef", 4, PartLength::kUpperBound, S_OK, "abcd"},
        // The charsets that once read as Latin-1 in a body, though a Subject of theirs read right.
        {"gb2312 as its superset", "gb2312", "\xD5\xE2\xCA\xC7\xD6\xD0\xCE\xC4\xA1\xA3", 10, PartLength::kExact,
         S_OK, Utf16(u"\u8FD9\u662F\u4E2D\u6587\u3002")},
        {"euc-kr", "euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", 6, PartLength::kExact, S_OK, Utf16(u"\uD55C\uAD6D\uC5B4")},
        {"a stateful charset", "iso-2022-jp", "\x1B$B$3$s\x1B(B!", 11, PartLength::kExact, S_OK,
         Utf16(u"\u3053\u3093!")},
        {"undefined bytes", "iso-8859-6", "a\xA1" "b", 3, PartLength::kExact, S_OK, Utf16(u"a\uFFFDb")},
        // No charset, US-ASCII, or one nobody knows: UTF-8 when the bytes are, else Windows-1252.
        {"undeclared UTF-8", "", "Gr\xC3\xBC\xC3\x9F" "e", 7, PartLength::kExact, S_OK, Utf16(u"Gr\u00FC\u00DFe")},
        {"US-ASCII holding UTF-8", "us-ascii", "K\xC3\xB6ln", 5, PartLength::kExact, S_OK, Utf16(u"K\u00F6ln")},
        {"undeclared, not UTF-8", "US-ASCII", "\x93q\x94 5\x80", 6, PartLength::kExact, S_OK,
         Utf16(u"\u201Cq\u201D 5\u20AC")},
        {"an unknown charset", "x-unknown", "caf\xC3\xA9", 5, PartLength::kExact, S_OK, Utf16(u"caf\u00E9")},
    };
    for (const auto& c : cases) {
        for (const std::int32_t chunk : {4096, 1}) {
            SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? ", a byte at a time" : ""));
            testing::ScriptedStream source(c.source);
            source.readChunk = chunk;
            IStream* target = nullptr;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
            EXPECT_EQ(CopyPartToStream(c.charset, c.size, c.length, &source, target), c.expected);
            EXPECT_EQ(ContentOf(target), c.content);
            // Never a byte past the part.
            EXPECT_LE(source.position, std::min<std::size_t>(c.source.size(), c.size));
            target->Release();
        }
    }
}

TEST(PartCopyTest, WithoutATargetThePartIsReadAndDropped) {
    testing::ScriptedStream source("0123456789rest");
    EXPECT_EQ(CopyPartToStream(nullptr, 10, PartLength::kExact, &source, nullptr), S_OK);
    EXPECT_EQ(source.position, 10u);
    testing::ScriptedStream shortSource("0123");
    EXPECT_EQ(CopyPartToStream(nullptr, 10, PartLength::kExact, &shortSource, nullptr), E_FAIL);
    EXPECT_EQ(CopyPartToStream(nullptr, 10, PartLength::kExact, nullptr, nullptr), E_INVALIDARG);
}

// A failing part fails the copy even when its size is only an upper bound: a read of -1 is the
// connection's or the decoder's failure, never the part's end.
TEST(PartCopyTest, AFailingPartFailsWhateverItsLength) {
    for (const PartLength length : {PartLength::kExact, PartLength::kUpperBound}) {
        for (const char* charset : {static_cast<const char*>(nullptr), "windows-1252"}) {
            testing::ScriptedStream source("0123456789");
            source.readFailures[4] = ERROR_TIMEOUT;
            IStream* target = nullptr;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
            EXPECT_EQ(CopyPartToStream(charset, 10, length, &source, target), E_FAIL);
            target->Release();
        }
    }
}

}  // namespace
}  // namespace sorvan
