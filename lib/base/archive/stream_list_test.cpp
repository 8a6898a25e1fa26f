/*
 * Joins one-letter streams and reads them back, so the resulting string shows both the order and
 * any stream left out. The helper class owns one reference to each stream and leaves each at its
 * end, so a letter appears only if joining has rewound its stream. Refusals are checked by the
 * null result and the last error.
 */
#include "lib/base/archive/stream_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/stream_bytes.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ReadString;

// Reads in pieces until an empty one, since a single read may stop short at the end of one joined
// stream.
std::string ReadAll(Stream& stream) {
    std::string all;
    for (std::string piece; !(piece = ReadString(stream, 3)).empty();) {
        all += piece;
    }
    return all;
}

// Streams of one letter each, left standing at their ends: the concatenation rewinds them.
class Letters {
public:
    explicit Letters(std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            auto* stream = new StringStream();
            const char letter = static_cast<char>('a' + k);
            EXPECT_GE(stream->Write(&letter, 1), 0);
            streams.push_back(stream);
        }
    }
    ~Letters() {
        for (Stream* stream : streams) {
            ReleaseStream(stream);
        }
    }
    std::vector<Stream*> streams;
};

TEST(StreamListTest, ReadsEveryStreamInOrder) {
    // Counts 1 to 9 reach every branch: the single stream, the direct joins of 2 and 3, and the
    // halving from 4 upwards, which for 9 goes two levels deep.
    for (std::size_t count = 1; count <= 9; ++count) {
        SCOPED_TRACE(count);
        Letters letters(count);
        StreamPtr joined(StreamList(letters.streams).Concatenate());
        ASSERT_TRUE(joined);
        EXPECT_EQ(ReadAll(*joined), std::string("abcdefghi").substr(0, count));
        EXPECT_EQ(joined->Size(), static_cast<std::int64_t>(count));
        for (Stream* stream : letters.streams) {
            EXPECT_GE(stream->RefCount(), 2) << "held by the tree";
        }
    }
}

TEST(StreamListTest, OneStreamGivesANewStreamFromItsStart) {
    Letters letters(1);
    StreamPtr joined(StreamList(letters.streams).Concatenate());
    ASSERT_TRUE(joined);
    EXPECT_NE(joined.Get(), letters.streams[0]);
    EXPECT_EQ(ReadAll(*joined), "a");
}

TEST(StreamListTest, RefusesWhatItCannotJoin) {
    Letters letters(4);
    // A copy, so `letters` still holds all four streams for its destructor and for the valid range
    // at the end.
    std::vector<Stream*> withNull = letters.streams;
    withNull[2] = nullptr;
    struct Case {
        const char* what;
        std::vector<Stream*> streams;
        std::size_t first;
        std::size_t count;
    };
    // With four streams, 3 + 2 runs one past the end, while a start of 5 already lies outside the
    // list.
    const Case cases[] = {
        {"one stream", letters.streams, 0, 1},
        {"a range past the end", letters.streams, 3, 2},
        {"a range beyond the list", letters.streams, 5, 2},
        {"a null stream", withNull, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_EQ(StreamList(c.streams).ConcatenateRange(c.first, c.count), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    }
    EXPECT_EQ(StreamList(withNull).Concatenate(), nullptr);
    EXPECT_EQ(StreamList({}).Concatenate(), nullptr);
    // A list of one does not pass through ConcatenateRange, so its null check is a separate one.
    std::vector<Stream*> lone{nullptr};
    EXPECT_EQ(StreamList(lone).Concatenate(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

    // Three streams from index 1: "b" and "c" are paired first, then joined to "d".
    StreamPtr middle(StreamList(letters.streams).ConcatenateRange(1, 3));
    ASSERT_TRUE(middle);
    EXPECT_EQ(ReadAll(*middle), "bcd");
}

}  // namespace
}  // namespace sorvan
