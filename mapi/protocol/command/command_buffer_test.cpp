/*
 * Checks CommandBuffer, which builds protocol command text in one private-heap block, by comparing
 * its text, capacity and live block count after chosen appends. The fixture notes the live blocks
 * before a test and compares them once the test's buffers are gone, while injected allocation and
 * conversion failures drive the error paths. Tables of cases feed the parameterized suites for
 * growth, string forms and UTF-16 literals, and single tests cover what does not fit a table. Two
 * kinds of failure are kept apart throughout: a buffer that cannot get its block throws
 * CAException, whereas a UTF-16 text that cannot be converted returns -1 and appends nothing.
 */
#include "mapi/protocol/command/command_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/testing/stream_bytes.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/text_conversion.h"

namespace sorvan {
namespace {

using testing::BytePattern;

// The cast is needed because 0x8007000E does not fit a signed 32-bit value, so the literal is
// unsigned while HRESULT is signed.
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

// The span points into `bytes` and copies nothing, so the string must outlive it. A temporary
// passed here lives to the end of the full expression, which covers the append it is used in.
// Going through string_view takes the length from the string, so an embedded NUL does not cut it.
ByteSpan Span(const std::string& bytes) {
    return ByteSpan(std::string_view(bytes));
}

// Every test leaves the private heap as it found it and cancels any failure it injected.
class CommandBufferTest : public ::testing::Test {
protected:
    // A baseline is taken instead of expecting zero, so blocks that were live before the test do
    // not count against it.
    void SetUp() override { liveBlocks_ = testing::PrivateHeapLiveBlocks(); }
    // Runs after the test body has returned, so buffers local to the test have already given their
    // blocks back. A count of 0 cancels an injected failure that was never reached, which would
    // otherwise hit a later test.
    void TearDown() override {
        testing::FailNthHeapAllocation(0);
        testing::FailNthConversion(0);
        EXPECT_EQ(testing::PrivateHeapLiveBlocks(), liveBlocks_);
    }
    std::int64_t LiveBlocksAdded() const { return testing::PrivateHeapLiveBlocks() - liveBlocks_; }

private:
    std::int64_t liveBlocks_ = 0;
};

// Runs `append` and expects it to throw CAException(E_OUTOFMEMORY).
template <typename Append>
void ExpectOutOfMemory(Append append) {
    // Only CAException is caught. Another exception type leaves this function and fails the test,
    // and no exception at all reaches ADD_FAILURE.
    try {
        append();
        ADD_FAILURE() << "no CAException";
    } catch (const CAException& e) {
        EXPECT_EQ(e.Code(), kOutOfMemory);
        EXPECT_STREQ(e.what(), "CAException 0x8007000E");
    }
}

// ---------------------------------------------------------------------------------------------
// The block

TEST_F(CommandBufferTest, InitTakesOneBlockThatFreeAndTheDestructorReturn) {
    {
        // Construction takes no block; Data stays null until Init or a first append.
        CommandBuffer buffer;
        EXPECT_EQ(buffer.Data(), nullptr);
        buffer.Init();
        EXPECT_EQ(buffer.Capacity(), 2048u);
        EXPECT_EQ(buffer.Length(), 0u);
        EXPECT_EQ(buffer.WritePosition(), buffer.Data());
        EXPECT_EQ(LiveBlocksAdded(), 1);
        // A second Init starts again in a new block and does not keep the old one.
        buffer.Append("abc");
        buffer.Init();
        EXPECT_EQ(buffer.Text(), "");
        EXPECT_EQ(LiveBlocksAdded(), 1);
        buffer.Free();
        EXPECT_EQ(LiveBlocksAdded(), 0);
        EXPECT_EQ(buffer.Data(), nullptr);
        EXPECT_EQ(buffer.Capacity(), 0u);
        // Freeing twice must do no harm. The Init after it leaves a block in place, so that the
        // closing brace tests the destructor and not Free.
        buffer.Free();
        buffer.Init();
    }
    EXPECT_EQ(LiveBlocksAdded(), 0);
}

TEST_F(CommandBufferTest, InitOutOfMemoryThrowsAndHoldsNothing) {
    CommandBuffer buffer;
    buffer.Init();
    // The count starts at this call, so 1 means the very next allocation, the one inside the
    // second Init.
    testing::FailNthHeapAllocation(1);
    ExpectOutOfMemory([&] { buffer.Init(); });
    // A failed Init does not fall back to the block the buffer had: that one is gone too, so no
    // block is live. A failed growth behaves differently and keeps its block.
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(LiveBlocksAdded(), 0);
}

// ---------------------------------------------------------------------------------------------
// Growth

struct GrowthCase {
    // Becomes part of the test's name through the suite's name function, so it must be unique in
    // the table and hold only letters, digits and underscores.
    const char* name;
    bool init;                              // Init first, or start with no block
    std::vector<std::uint32_t> appends;     // AppendBytes of these lengths, in turn
    std::vector<std::uint32_t> capacities;  // the capacity after each
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, so it has to stay in the namespace of GrowthCase.
void PrintTo(const GrowthCase& c, std::ostream* os) {
    *os << c.name;
}

// In the step formulas the number subtracted is the need modulo 128, where the need is the length
// plus the request. For 3,000 + 2,000 the need is 5,000, 5,000 mod 128 is 8, and 5,000 - 8 + 512
// gives 5,504. A step therefore leaves between 385 and 512 bytes beyond the need. Changing the
// growth rule means recomputing these capacities by hand.
const GrowthCase kGrowthCases[] = {
    {"doubles_when_the_request_fits", true, {2000, 100}, {2048, 4096}},
    {"one_byte_less_than_the_free_space_fits", true, {2047}, {2048}},
    // An append of exactly the free space grows: a byte stays free for a terminator.
    {"the_whole_free_space_grows", true, {2048}, {4096}},
    // The double must exceed the need: 4,096 - 0 + 512.
    {"a_double_equal_to_the_need_steps", true, {2000, 2096}, {2048, 4608}},
    // Doubling stops below 8,192: 5,000 - 8 + 512.
    {"no_doubling_to_8192", true, {3000, 2000}, {4096, 5504}},
    // 7,700 - 20 + 512 = 8,192; then 8,000 of 8,192 receiving 300: 8,300 - 108 + 512.
    {"steps_past_8192", true, {7700, 300, 300}, {8192, 8192, 8704}},
    // 8,800 - 96 + 512.
    {"steps_keep_a_margin", true, {7700, 300, 300, 400, 100}, {8192, 8192, 8704, 8704, 9216}},
    {"a_request_beyond_the_double", true, {10000}, {10000 - 16 + 512}},
    // No block yet: 10 - 10 + 512, then 1,024 by doubling.
    {"without_init", false, {10, 600}, {512, 1024}},
    // Below 64 KiB the steps stay just large enough: 65,535 - 127 + 512 = 65,920.
    {"steps_up_to_64_kib", true, {65000, 535}, {65000 - 104 + 512, 65535 - 127 + 512}},
    // From 64 KiB a block grows by half (65,920 + 32,960), or to the request's step when that is
    // more (265,936 - 80 + 512).
    {"by_half_past_64_kib", true, {65535, 1, 400, 200000}, {65920, 65920, 98880, 266368}},
};

// Deriving from the fixture as well keeps the live block check around the parameterized cases.
class CommandBufferGrowthTest : public CommandBufferTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(CommandBufferGrowthTest, GrowsByTheRuleAndKeepsTheText) {
    const GrowthCase& c = GetParam();
    // An ASSERT, because the loop indexes `capacities` by the position in `appends` and a shorter
    // list would be read past its end.
    ASSERT_EQ(c.appends.size(), c.capacities.size());
    CommandBuffer buffer;
    // Without Init the first append has to take the block itself, and its size then comes from the
    // step formula instead of the 2,048 bytes of Init.
    if (c.init) {
        buffer.Init();
    }
    std::string expected;
    for (std::size_t k = 0; k < c.appends.size(); ++k) {
        SCOPED_TRACE(::testing::Message() << "append " << k << " of " << c.appends[k] << " bytes");
        const std::string bytes = BytePattern(c.appends[k], static_cast<int>(k));
        buffer.AppendBytes(Span(bytes));
        expected += bytes;
        // Checked after each append, so a growth that loses earlier bytes is reported at the step
        // that lost them. One live block shows that the outgrown block was returned.
        EXPECT_EQ(buffer.Capacity(), c.capacities[k]);
        EXPECT_EQ(buffer.Text(), expected);
        EXPECT_EQ(LiveBlocksAdded(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandBufferGrowthTest, ::testing::ValuesIn(kGrowthCases),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) { return info.param.name; });

TEST_F(CommandBufferTest, SmallAppendsGrowOnlyWhenTheyMust) {
    CommandBuffer buffer;
    buffer.Init();
    // AppendChar fills the block to its last byte before it grows, by doubling.
    for (int k = 0; k < 2048; ++k) {
        buffer.AppendChar('x');
    }
    EXPECT_EQ(buffer.Capacity(), 2048u);
    // AppendChar leaves no spare byte, whereas AppendBytes of 2,048 bytes into a new block already
    // grows it.
    EXPECT_EQ(buffer.FreeSpace(), 0u);
    buffer.AppendChar('y');
    EXPECT_EQ(buffer.Capacity(), 4096u);
    EXPECT_EQ(buffer.Text(), std::string(2048, 'x') + "y");

    // CR LF needs two free bytes.
    CommandBuffer crlf;
    crlf.Init();
    // 2,046 bytes leave exactly two free, so CR LF fills the block without growth. Below, 2,047
    // bytes leave one, and the same call has to double the block to 4,096.
    crlf.AppendBytes(Span(std::string(2046, 'a')));
    crlf.AppendCRLF();
    EXPECT_EQ(crlf.Capacity(), 2048u);
    crlf.Free();
    crlf.Init();
    crlf.AppendBytes(Span(std::string(2047, 'a')));
    crlf.AppendCRLF();
    EXPECT_EQ(crlf.Capacity(), 4096u);
    EXPECT_EQ(crlf.Text(), std::string(2047, 'a') + "\r\n");
}

TEST_F(CommandBufferTest, GrowOutOfMemoryThrowsAndKeepsTheBuffer) {
    CommandBuffer buffer;
    buffer.Init();
    // 2,000 bytes leave 48 free, so the 100 that follow must grow the block and meet the injected
    // failure.
    const std::string text = BytePattern(2000);
    buffer.AppendBytes(Span(text));
    testing::FailNthHeapAllocation(1);
    ExpectOutOfMemory([&] { buffer.AppendBytes(Span(BytePattern(100))); });
    // The old block may be given up only once the new one is there: after the failure the
    // capacity, the text and the single live block are as before.
    EXPECT_EQ(buffer.Capacity(), 2048u);
    EXPECT_EQ(buffer.Text(), text);
    EXPECT_EQ(LiveBlocksAdded(), 1);
    // The next growth succeeds.
    buffer.AppendBytes(Span(BytePattern(100)));
    EXPECT_EQ(buffer.Capacity(), 4096u);
}

TEST_F(CommandBufferTest, HugeRequestsThrowInsteadOfWrapping) {
    CommandBuffer buffer;
    buffer.Init();
    const std::string text = BytePattern(2000);
    buffer.AppendBytes(Span(text));
    // With 32-bit sizes the need (2,000 + 4 GiB - 101) would wrap to 1,899 and a 4,096-byte block
    // would be taken for it.
    ExpectOutOfMemory([&] { buffer.Grow(UINT32_MAX - 100); });
    // The need fits in 32 bits but its rounding and margin do not.
    CommandBuffer empty;
    // 0xFFFFFF00 is a multiple of 128, so nothing is rounded off, and adding 512 passes 2^32 by
    // 256. In 32 bits the block would come out as 256 bytes.
    ExpectOutOfMemory([&] { empty.Grow(0xFFFFFF00u); });
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(buffer.Capacity(), 2048u);
    EXPECT_EQ(buffer.Text(), text);
    EXPECT_EQ(LiveBlocksAdded(), 1);
}

TEST_F(CommandBufferTest, AnExceptionNeverLeaksTheBlock) {
    // The buffer is local to the lambda, so unwinding from the failed append runs its destructor,
    // the only thing that can return the block here.
    const auto buildCommand = [] {
        CommandBuffer buffer;
        buffer.Init();
        buffer.Append("a SEARCH ").AppendBytes(Span(BytePattern(3000)));
        buffer.AppendBytes(Span(BytePattern(3000)));
    };
    // Allocation 1 is Init. Allocation 2 is the growth for 9 + 3,000 = 3,009 bytes, to 4,096.
    // Allocation 3 is the growth for 6,009 bytes and fails while the buffer holds text.
    testing::FailNthHeapAllocation(3);
    ExpectOutOfMemory(buildCommand);
    EXPECT_EQ(LiveBlocksAdded(), 0);
}

// ---------------------------------------------------------------------------------------------
// Texts, numbers and string forms

enum class Form { kAString, kQuoted, kLiteral };

// `expected` is the form alone, without the text the test puts before and after it. Both strings
// carry their own length, so they can hold NUL bytes.
struct FormCase {
    const char* name;
    Form form;
    std::string input;
    std::string expected;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

using namespace std::string_literals;

// An astring is quoted as it stands when it holds no special byte, and becomes a literal
// otherwise; it never escapes. The literal's number counts bytes, not characters: "caf\xC3\xA9" is
// four characters but is announced as 5. Rows with an embedded NUL need the `s` suffix, since a
// plain string literal would end at the NUL when converted to std::string.
const FormCase kFormCases[] = {
    {"astring_atom_text", Form::kAString, "Inbox", "\"Inbox\""},
    {"astring_empty", Form::kAString, "", "\"\""},
    {"astring_spaces_and_parentheses", Form::kAString, "a (b) %*", "\"a (b) %*\""},
    {"astring_quote", Form::kAString, "say \"hi\"", "{8+}\r\nsay \"hi\""},
    {"astring_cr", Form::kAString, "a\rb", "{3+}\r\na\rb"},
    {"astring_lf", Form::kAString, "a\nb", "{3+}\r\na\nb"},
    {"astring_nul", Form::kAString, "a\0b"s, "{3+}\r\na\0b"s},
    {"astring_backslash", Form::kAString, "a\\b", "{3+}\r\na\\b"},
    {"astring_high_byte", Form::kAString, "caf\xC3\xA9", "{5+}\r\ncaf\xC3\xA9"},
    {"astring_0x80", Form::kAString, "\x80", "{1+}\r\n\x80"},
    {"quoted_plain", Form::kQuoted, "Sent Items", "\"Sent Items\""},
    {"quoted_empty", Form::kQuoted, "", "\"\""},
    {"quoted_backslash_doubled", Form::kQuoted, "a\\b", "\"a\\\\b\""},
    {"quoted_every_special", Form::kQuoted, "\"\r\n\0\\\xE9\xFF"s, "\"\\\"\\\r\\\n\\\0\\\\\\\xE9\\\xFF\""s},
    {"quoted_runs_between_specials", Form::kQuoted, "ab\"cd\"ef", "\"ab\\\"cd\\\"ef\""},
    {"literal_empty", Form::kLiteral, "", "{0+}\r\n"},
    {"literal_bytes_raw", Form::kLiteral, "a\"\r\n\0"s, "{5+}\r\na\"\r\n\0"s},
};

class CommandBufferFormTest : public CommandBufferTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(CommandBufferFormTest, WritesTheForm) {
    const FormCase& c = GetParam();
    CommandBuffer buffer;
    buffer.Init();
    // Text on both sides of the form shows that it starts at the write position and that the next
    // append follows directly after its last byte.
    buffer.Append("a ");
    switch (c.form) {
        case Form::kAString:
            buffer.AppendAString(Span(c.input));
            break;
        case Form::kQuoted:
            buffer.AppendQuoted(Span(c.input));
            break;
        case Form::kLiteral:
            buffer.AppendLiteral(Span(c.input));
            break;
    }
    buffer.AppendCRLF();
    EXPECT_EQ(buffer.Text(), "a " + c.expected + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandBufferFormTest, ::testing::ValuesIn(kFormCases),
                         [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// The special bytes, every byte value: NUL, LF, CR, '"', '\\' and 0x80 to 0xFF.
TEST_F(CommandBufferTest, EveryByteValueTakesItsForm) {
    // The counter is wider than a byte so that the loop can end: an eight-bit one would wrap from
    // 0xFF to 0. It also lets `value >= 0x80` work whether char is signed or not.
    for (unsigned value = 0; value <= 0xFF; ++value) {
        SCOPED_TRACE(::testing::Message() << "byte " << value);
        const char byte = static_cast<char>(value);
        const bool special =
            value == 0 || value == '\n' || value == '\r' || value == '"' || value == '\\' || value >= 0x80;
        // The byte alone, first, inside and last.
        for (const std::string& before : {""s, "x"s}) {
            for (const std::string& after : {""s, "y"s}) {
                const std::string input = before + byte + after;
                CommandBuffer buffer;
                buffer.AppendAString(Span(input));
                // For a quote between x and y the input is three bytes, and the expected text is
                // {3+}, CR LF and the three bytes unchanged. For a plain letter it is the input
                // between quotes.
                EXPECT_EQ(buffer.Text(), special ? "{" + std::to_string(input.size()) + "+}\r\n" + input
                                                 : "\"" + input + "\"");
                CommandBuffer quoted;
                quoted.AppendQuoted(Span(input));
                // The quoted form keeps the byte and puts one backslash before it when it is
                // special, even for NUL, CR, LF and bytes from 0x80.
                EXPECT_EQ(quoted.Text(), "\"" + before + (special ? "\\"s : ""s) + byte + after + "\"");
            }
        }
    }
}

// Escaping doubles a text of special bytes; the buffer grows under the pairs.
TEST_F(CommandBufferTest, QuotingGrowsAcrossTheBlock) {
    CommandBuffer buffer;
    buffer.Init();
    // 3,000 backslashes become 6,000, and with the two quotes 6,002 bytes, so a block sized by the
    // input's length would be too small.
    const std::string input(3000, '\\');
    buffer.AppendQuoted(Span(input));
    EXPECT_EQ(buffer.Text(), "\"" + std::string(6000, '\\') + "\"");
    CommandBuffer literal;
    literal.Init();
    // Eight bytes stay free, but the header {3000+} with its CR LF takes nine, so the growth is
    // due even before the text.
    literal.AppendBytes(Span(std::string(2040, 'a')));
    literal.AppendAString(Span(input));
    EXPECT_EQ(literal.Text(), std::string(2040, 'a') + "{3000+}\r\n" + input);
}

struct NumberCase {
    std::uint32_t value;
    const char* digits;
};

TEST_F(CommandBufferTest, NumbersAreUnsignedDecimal) {
    // The values include both sides of the signed range: a bit pattern that is negative as an int
    // must still print without a minus sign. The longest result has ten digits.
    const NumberCase kCases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {65536, "65536"},
        {2147483647, "2147483647"},
        {4294967295u, "4294967295"},
        {static_cast<std::uint32_t>(-1), "4294967295"},
        {static_cast<std::uint32_t>(INT32_MIN), "2147483648"},
    };
    for (const NumberCase& c : kCases) {
        CommandBuffer buffer;
        buffer.AppendNumber(c.value);
        EXPECT_EQ(buffer.Text(), c.digits);
    }
    // A negative int passed as it is.
    const int negative = -2;
    // The implicit conversion adds 2^32, so -2 arrives as 4,294,967,294.
    CommandBuffer buffer;
    buffer.AppendNumber(negative);
    EXPECT_EQ(buffer.Text(), "4294967294");
}

TEST_F(CommandBufferTest, AppendsChain) {
    CommandBuffer buffer;
    buffer.Init();
    // Each append returns the buffer it was called on, so mixed kinds of append can follow one
    // another and land in call order.
    buffer.Append("A7 ").Append("VYNGETID").AppendChar(' ').AppendNumber(42).AppendChar(' ');
    buffer.AppendAString(Span(std::string("Inbox"))).AppendCRLF();
    EXPECT_EQ(buffer.Text(), "A7 VYNGETID 42 \"Inbox\"\r\n");
    // An empty append is valid and adds nothing. The 24 bytes are 15 up to the space after 42, 7
    // for the quoted name and 2 for CR LF.
    buffer.Append("");
    EXPECT_EQ(buffer.Length(), 24u);
}

// ---------------------------------------------------------------------------------------------
// UTF-16 literals

struct WideCase {
    // `utf8` holds the expected bytes without the literal's header. `text` is passed as a
    // NUL-terminated pointer, so a case with an embedded NUL would be cut there.
    const char* name;
    std::u16string text;
    std::string utf8;
};

void PrintTo(const WideCase& c, std::ostream* os) {
    *os << c.name;
}

// The Latin row splits its expected string because a hex escape takes in all hex digits that
// follow: without the break, the "e" would be read as part of \x9F. The supplementary row has one
// character made of two UTF-16 units that becomes four UTF-8 bytes, so with the "!" its length is
// 5.
const WideCase kWideCases[] = {
    {"empty", u"", ""},
    {"ascii", u"Inbox", "Inbox"},
    {"latin", u"Gr\u00FC\u00DFe",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},
    {"supplementary", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
    {"specials_raw", u"a\"\\\r\n", "a\"\\\r\n"},
    // Lengths a 16-bit count would cut: 65,535, 65,536 (announced as 0) and beyond.
    {"just_below_64k", std::u16string(65535, u'a'), std::string(65535, 'a')},
    {"exactly_64k", std::u16string(32768, u'\u00E9'),
     [] {
         // 32,768 characters of two bytes each make exactly 65,536, the first length whose low 16
         // bits are all zero.
         std::string s;
         for (int k = 0; k < 32768; ++k) {
             s += "\xC3\xA9";
         }
         return s;
     }()},
    {"beyond_64k", std::u16string(30000, u'\u65E5'),
     [] {
         // 30,000 characters of three bytes each make 90,000 bytes. A 16-bit count would announce
         // 24,464 and the rest would be read as further command text.
         std::string s;
         for (int k = 0; k < 30000; ++k) {
             s += "\xE6\x97\xA5";
         }
         return s;
     }()},
};

class CommandBufferWideTest : public CommandBufferTest, public ::testing::WithParamInterface<WideCase> {};

TEST_P(CommandBufferWideTest, WritesTheUtf8LiteralWithItsWholeLength) {
    const WideCase& c = GetParam();
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("a SEARCH TEXT ");
    EXPECT_EQ(buffer.AppendLiteralW(c.text.c_str()), 0);
    buffer.AppendCRLF();
    EXPECT_EQ(buffer.Text(), "a SEARCH TEXT {" + std::to_string(c.utf8.size()) + "+}\r\n" + c.utf8 + "\r\n");
    // The conversion uses a heap block of its own for the UTF-8 text. One live block here means
    // that it was returned and only the buffer's remains.
    EXPECT_EQ(LiveBlocksAdded(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandBufferWideTest, ::testing::ValuesIn(kWideCases),
                         [](const ::testing::TestParamInfo<WideCase>& info) { return info.param.name; });

TEST_F(CommandBufferTest, AFailedConversionOrAllocationAppendsNothing) {
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("a ");
    // No text: the size query fails.
    EXPECT_EQ(buffer.AppendLiteralW(nullptr), -1);
    // The size query, then the conversion itself.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        // The failure is set again on each pass, counted from here: 1 hits the size query, 2 lets
        // that pass and hits the conversion.
        testing::FailNthConversion(call);
        EXPECT_EQ(buffer.AppendLiteralW(u"Gr\u00FC\u00DFe"), -1);
    }
    // The block for the UTF-8 text.
    testing::FailNthHeapAllocation(1);
    // Running out of memory for the temporary block is reported as -1, not thrown. Only a failure
    // to grow the buffer itself throws.
    EXPECT_EQ(buffer.AppendLiteralW(u"Gr\u00FC\u00DFe"), -1);
    // Not even the literal's header may be left behind: a length announced without its bytes would
    // make the receiver take the following text for them.
    EXPECT_EQ(buffer.Text(), "a ");
    EXPECT_EQ(LiveBlocksAdded(), 1);
    EXPECT_EQ(buffer.AppendLiteralW(u"ok"), 0);
    EXPECT_EQ(buffer.Text(), "a {2+}\r\nok");
}

TEST_F(CommandBufferTest, AGrowthFailureInALiteralThrowsAndFreesTheUtf8Block) {
    CommandBuffer buffer;
    buffer.Init();
    // Eight bytes stay free, so a literal of 100 characters cannot be written without growth.
    buffer.AppendBytes(Span(BytePattern(2040)));
    // The first allocation is the UTF-8 block, the second the growth for the text.
    testing::FailNthHeapAllocation(2);
    ExpectOutOfMemory([&] { buffer.AppendLiteralW(std::u16string(100, u'z').c_str()); });
    // The one block left is the buffer's own, still at its old size; the UTF-8 block had to be
    // freed while the exception passed through.
    EXPECT_EQ(LiveBlocksAdded(), 1);
    EXPECT_EQ(buffer.Capacity(), 2048u);
}

// ---------------------------------------------------------------------------------------------
// Buffers, termination and spans

TEST_F(CommandBufferTest, AppendingABufferToItselfDoesNothing) {
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("abc");
    // The buffer itself is returned in this case too, so a chain can go on after it.
    EXPECT_EQ(&buffer.AppendBuffer(buffer), &buffer);
    EXPECT_EQ(buffer.Text(), "abc");
}

TEST_F(CommandBufferTest, AppendingAnotherBufferTerminatesItAndCopiesItsText) {
    CommandBuffer other;
    other.Init();
    other.Append("(1 2) ");
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("x ").AppendBuffer(other).Append("y");
    EXPECT_EQ(buffer.Text(), "x (1 2) y");
    EXPECT_EQ(other.Text(), "(1 2) ");
    // The terminator sits at the write position, outside the length, so the next append to `other`
    // overwrites it.
    EXPECT_EQ(*other.WritePosition(), '\0');
    EXPECT_STREQ(other.Data(), "(1 2) ");

    // A long text grows the buffer first.
    CommandBuffer large;
    large.Init();
    // With the 9 bytes already in `buffer` the need is 2,109, which the 2,048-byte block cannot
    // hold and its double can.
    const std::string text = BytePattern(2100);
    large.AppendBytes(Span(text));
    buffer.AppendBuffer(large);
    EXPECT_EQ(buffer.Text(), "x (1 2) y" + text);
    EXPECT_EQ(buffer.Capacity(), 4096u);
}

// A full block has no byte for the terminator: it grows by one instead of writing past its end.
TEST_F(CommandBufferTest, AFullOrEmptyOtherBufferIsTerminatedInsideItsBlock) {
    CommandBuffer full;
    full.Init();
    const std::string text = BytePattern(2048);
    // Filled one character at a time because AppendBytes would grow the block before using its
    // last byte, and the full block this test needs would not arise.
    for (char c : text) {
        full.AppendChar(c);
    }
    ASSERT_EQ(full.FreeSpace(), 0u);
    CommandBuffer buffer;
    buffer.AppendBuffer(full);
    EXPECT_EQ(buffer.Text(), text);
    EXPECT_EQ(full.Text(), text);
    EXPECT_EQ(full.Capacity(), 4096u);
    // Index 2,048 is the first byte after the text and exists only because the block was grown.
    EXPECT_EQ(full.Data()[2048], '\0');

    // A buffer that never had a block counts as an empty text.
    CommandBuffer none;
    buffer.AppendBuffer(none);
    EXPECT_EQ(buffer.Text(), text);
    EXPECT_EQ(none.Length(), 0u);
}

TEST_F(CommandBufferTest, TerminateKeepsTheWritePosition) {
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("a SORT (DATE) UTF-8 ALL");
    // The pointer may be compared later only because the 23 characters and their terminator fit
    // the first block; a growth could move the block.
    char* position = buffer.WritePosition();
    EXPECT_STREQ(buffer.Terminate(), "a SORT (DATE) UTF-8 ALL");
    EXPECT_EQ(buffer.WritePosition(), position);
    // Overwrites the terminator, so no NUL is left in the middle of the command.
    buffer.AppendChar('!');
    EXPECT_EQ(buffer.Text(), "a SORT (DATE) UTF-8 ALL!");
}

TEST(ByteSpanTest, SixteenBitFormsCutAndTheWholeFormKeepsTheLength) {
    const char* bytes = "abc";
    // Only the stored length is looked at, so it may exceed the three bytes `bytes` points to. The
    // 16-bit forms below turn 70,000 into 4,464 and -1 into 65,535.
    EXPECT_EQ(ByteSpan(bytes, std::uint32_t{70000}).length, 70000u);
    EXPECT_EQ(ByteSpan(bytes, std::uint16_t{3}).length, 3u);
    EXPECT_EQ(ByteSpan(bytes, static_cast<std::uint16_t>(70000)).length, 70000u - 65536u);
    EXPECT_EQ(ByteSpan(bytes, std::int16_t{-1}).length, 65535u);
    EXPECT_EQ(ByteSpan(std::string_view(bytes)).length, 3u);
    EXPECT_EQ(ByteSpan(std::string_view(bytes)).data, bytes);
    // A wider length matches no form better than the others: it cannot be cut unnoticed.
    static_assert(!std::is_constructible_v<ByteSpan, const char*, int>);
    static_assert(!std::is_constructible_v<ByteSpan, const char*, std::size_t>);
    // A string_view has to be turned into a span explicitly; it does not convert by itself when
    // passed as an argument.
    static_assert(!std::is_convertible_v<std::string_view, ByteSpan>);
}

TEST_F(CommandBufferTest, TruncateTakesBackOnlyWhatFollowsTheLength) {
    CommandBuffer buffer;
    buffer.Init();
    buffer.Append("UID SEARCH ");
    // The mark is a length and not a pointer, so it would stay valid if an append after it moved
    // the text to a new block.
    const std::uint32_t mark = buffer.Length();
    buffer.Append("NOT ").AppendLiteral(Span("a b"));
    // One call takes back several appends at once, here the word and the whole literal with its
    // header.
    buffer.Truncate(mark);
    EXPECT_EQ(buffer.Text(), "UID SEARCH ");
    buffer.Truncate(mark + 100);  // past the text: nothing changes
    EXPECT_EQ(buffer.Text(), "UID SEARCH ");
    buffer.Append("ALL");
    EXPECT_EQ(buffer.Text(), "UID SEARCH ALL");
}

}  // namespace
}  // namespace sorvan
