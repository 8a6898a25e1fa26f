/*
 * Exercises the text values from construction to output: unescaping, the plain, raw and escaped
 * writes, quoting, the length limit, failed writes, and cloning. Most cases compare exact bytes,
 * either through Written for the plain write or through the local Escaped helper for WriteEscaped.
 * Values are built afresh for each table row, because an escaped write may alter the value it
 * writes.
 */
#include "lib/calendar/str_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/base/testing/scripted_stream.h"
#include "lib/calendar/calendar_test_support.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

using testing::Written;

// Takes a non-const reference because WriteEscaped may cut the stored text. The marker returned on
// failure makes a refused write differ from an empty one.
std::string Escaped(StrValue& value) {
    StringStream stream;
    return value.WriteEscaped(&stream) == 0 ? std::string(stream.Text()) : "<refused>";
}

TEST(StrValue, UnescapesOnlyWhenAsked) {
    struct Case {
        const char* input;
        const char* unescaped;
    };
    // The compiler halves the backslashes in these literals. The first input holds a, backslash,
    // n, b, backslash, comma, c and two backslashes; the final two become one.
    const Case cases[] = {
        {"a\\nb\\,c\\\\", "a\r\nb,c\\"},
        {"x\\Ny\\;z", "x\r\ny;z"},
        {"trailing\\", "trailing"},
        {"\\q\\:", "q:"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrValueRestricted(c.input, kUnescapeText).GetString(), c.unescaped) << c.input;
        // Without the flag the same input must be stored byte for byte, backslashes included.
        EXPECT_EQ(StrValueRestricted(c.input).GetString(), c.input);
    }
    EXPECT_EQ(StrValueRestricted(nullptr, kUnescapeText).GetString(), "");
    // The length form stops at its length and at a NUL.
    EXPECT_EQ(StrValueRelaxed("abc\\ndef", 5, kUnescapeText).GetString(), "abc\r\n");
    // The length covers all five bytes, so it is the embedded NUL that ends the text after two.
    EXPECT_EQ(StrValueRelaxed("ab\0cd", 5, 0).GetString(), "ab");
}

TEST(StrValue, EscapedWrite) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // CR LF gives one escape, while a CR or LF alone gives one each. Colons and double quotes pass
    // unchanged.
    const Case cases[] = {
        {"x;y,z\r\n", "x\\;y\\,z\\n"},
        {"lone\rcr", "lone\\ncr"},
        {"lf\nonly", "lf\\nonly"},
        {"back\\slash", "back\\\\slash"},
        {"colon: \"quote\"", "colon: \"quote\""},
        {"\r\n\r\n", "\\n\\n"},
    };
    for (const Case& c : cases) {
        StrValueRestricted value(c.text);
        EXPECT_EQ(Escaped(value), c.escaped) << c.text;
        // These texts are far below the write limit, so the escaped write leaves the stored text
        // whole.
        EXPECT_EQ(value.GetString(), c.text);
    }
}

TEST(StrValue, PlainWriteCannotBreakTheLineOrTheParameter) {
    struct Case {
        const char* text;
        const char* context;
        const char* written;
    };
    // A null context leaves quotes and carets alone. With a parameter name, a caret is doubled
    // only where the next byte is n, an apostrophe or another caret, since only there could a
    // reader take the two for an escape; the carets before x and at the end stay single.
    const Case cases[] = {
        // Property values: only line breaks are escaped.
        {"plain, text; as is\\", nullptr, "plain, text; as is\\"},
        {"uid\r\nBEGIN:VEVENT", nullptr, "uid\\nBEGIN:VEVENT"},
        {"a\rb\nc", nullptr, "a\\nb\\nc"},
        {"say \"hi\" ^n", nullptr, "say \"hi\" ^n"},
        // Parameter values: RFC 6868.
        {"Jane \"JJ\" Doe", "CN", "Jane ^'JJ^' Doe"},
        {"two\r\nlines", "CN", "two^nlines"},
        {"caret^n ^' ^^ ^x ^", "CN", "caret^^n ^^' ^^^ ^x ^"},
    };
    for (const Case& c : cases) {
        StrValueRestricted value(c.text);
        EXPECT_EQ(Written(value, c.context), c.written) << c.text;
    }
}

TEST(StrValue, QuotedText) {
    QuotedStrValue quoted("\"abc\"");
    EXPECT_EQ(quoted.GetString(), "abc");
    EXPECT_EQ(quoted.GetType(), kValueQuotedText);
    EXPECT_EQ(Written(quoted), "\"abc\"");
    // A lone quote, or an opening quote with no partner, is kept as text; only a full pair is
    // removed.
    EXPECT_EQ(QuotedStrValue("\"").GetString(), "\"");
    EXPECT_EQ(QuotedStrValue("\"abc").GetString(), "\"abc");
    EXPECT_EQ(QuotedStrValue("\"\"").GetString(), "");
    // An inner quote would end the quoted string early.
    QuotedStrValue inner("say \"hi\"");
    EXPECT_EQ(Written(inner, "CN"), "\"say ^'hi^'\"");
    // Quoted text uses the caret escapes even without a context, whereas plain TEXT lets its
    // quotes through there.
    EXPECT_EQ(Written(inner), "\"say ^'hi^'\"");
    QuotedStrValue unescaped("\"a\\,b\"", kUnescapeText);
    EXPECT_EQ(unescaped.GetString(), "a,b");
}

TEST(StrValue, LongTextsAreCutAtACodePoint) {
    // 16383 ASCII bytes and a two-byte character across the limit.
    std::string text(16383, 'a');
    // The character occupies offsets 16383 and 16384, so a cut after 16384 bytes would keep only
    // its first half. The writes therefore stop at 16383.
    text += "\xC3\xA9";
    text += std::string(3000, 'b');
    StrValueRestricted value(text.c_str());
    EXPECT_EQ(Written(value).size(), 16383u);
    EXPECT_EQ(value.GetString().size(), text.size());  // the plain write leaves the text alone
    StringStream raw;
    ASSERT_EQ(value.WriteRaw(&raw), 0);
    EXPECT_EQ(raw.Text().size(), 16383u);
    // Has to follow the plain and raw checks, because this write shortens the value they need at
    // full length.
    EXPECT_EQ(Escaped(value).size(), 16383u);
    EXPECT_EQ(value.GetString().size(), 16383u);  // the escaped write keeps the cut text

    // Each byte is a whole character here, so the cut falls exactly on the limit.
    std::string ascii(20000, 'x');
    StrValueRelaxed plain(ascii.c_str());
    EXPECT_EQ(Written(plain).size(), 16384u);
    EXPECT_EQ(Escaped(plain).size(), 16384u);
    EXPECT_EQ(plain.GetString().size(), 16384u);

    // Bytes that are not UTF-8 are cut where the limit falls.
    std::string continuation(20000, '\x80');
    StrValueRelaxed broken(continuation.c_str());
    EXPECT_EQ(Written(broken).size(), 16384u);
}

TEST(StrValue, ShortWritesFail) {
    StrValueRestricted value("some text");
    sorvan::testing::ScriptedStream stream;
    // The text has nine bytes, so a budget of four cannot hold either form.
    stream.writeBudget = 4;
    EXPECT_EQ(value.Write(&stream, nullptr), -1);
    EXPECT_EQ(value.WriteEscaped(&stream), -1);
    // A null stream is reported as a failed write too.
    EXPECT_EQ(value.Write(nullptr, nullptr), -1);
}

TEST(StrValue, KindsClonesAndConversions) {
    // The same source text is unescaped in one value and kept as it is in the other, so both the
    // kind and the flag show in the results.
    std::unique_ptr<StrValue> restricted(NewTextValue("a\\,b", true, kUnescapeText));
    std::unique_ptr<StrValue> relaxed(NewTextValue("a\\,b", false, 0));
    EXPECT_EQ(restricted->GetType(), kValueText);
    EXPECT_EQ(restricted->GetString(), "a,b");
    EXPECT_EQ(relaxed->GetType(), kValueRelaxedText);
    EXPECT_EQ(relaxed->GetString(), "a\\,b");

    std::unique_ptr<Value> clone(relaxed->Clone());
    EXPECT_EQ(clone->GetType(), kValueRelaxedText);
    EXPECT_EQ(AsStrValue(clone.get())->GetString(), "a\\,b");
    QuotedStrValue quoted("\"q\"");
    std::unique_ptr<Value> quotedClone(quoted.Clone());
    EXPECT_EQ(Written(*quotedClone), "\"q\"");

    // Assign does not unescape: the backslash and the n stay two separate characters.
    relaxed->Assign(std::string("new\\n"));
    EXPECT_EQ(relaxed->GetString(), "new\\n");
    relaxed->Assign(static_cast<const char*>(nullptr));
    EXPECT_EQ(relaxed->GetString(), "");

    IntValue number(3);
    // A value that is not text gives null rather than a wrong cast, and a null value gives null as
    // well.
    EXPECT_EQ(AsStrValue(&number), nullptr);
    EXPECT_EQ(AsStrValue(static_cast<Value*>(nullptr)), nullptr);
    EXPECT_EQ(AsStrValue(&quoted), &quoted);
    // Printing leaves out the quotes that the written form adds.
    EXPECT_EQ(testing::Printed(quoted), "q");
}

}  // namespace
}  // namespace sorvan::Calendar
