/*
 * Checks that a header field keeps its texts and lengths, and that setters and copies leave alone
 * what they do not replace. Fields are built in memory, changed or copied, then read back through
 * views and pointers. The pointers show where a text is terminated and whether two fields share a
 * buffer.
 */
#include "lib/mail/header_field.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan {
namespace {

using namespace std::string_literals;

TEST(HeaderFieldTest, KeepsNameValueAndSeparator) {
    const HeaderField made("Subject", "hello");
    EXPECT_EQ(made.NameView(), "Subject");
    EXPECT_EQ(made.NameLength(), 7);
    EXPECT_EQ(made.ValueView(), "hello");
    EXPECT_EQ(made.SeparatorView(), ": ");
    EXPECT_EQ(made.SeparatorLength(), 2);
    EXPECT_STREQ(made.Separator(), ": ");
    EXPECT_FALSE(made.IsRaw());

    const HeaderField empty(nullptr, nullptr);
    EXPECT_EQ(empty.NameView(), "");
    EXPECT_EQ(empty.ValueView(), "");

    // Zero bytes inside a text are kept; the lengths say where each text ends.
    const std::string value = "a\0b"s;
    const HeaderField binary("X", value, ":\t");
    EXPECT_EQ(binary.ValueView(), value);
    EXPECT_EQ(binary.SeparatorView(), ":\t");
    // The value has 3 bytes, so index 3 is the terminator after it, not the zero byte inside.
    EXPECT_EQ(binary.Value()[binary.ValueLength()], '\0');
}

TEST(HeaderFieldTest, SettersKeepWhatTheyDoNotReplace) {
    // Two blanks make this separator differ from the default, so a setter that reset it would
    // show.
    HeaderField field("To", "a", ":  ");
    field.MarkRaw(true);
    field.SetValue("b");
    EXPECT_EQ(field.NameView(), "To");
    EXPECT_EQ(field.SeparatorView(), ":  ");
    EXPECT_EQ(field.ValueView(), "b");
    EXPECT_FALSE(field.IsRaw()) << "a new value is no longer the raw text";

    // The argument points into the field's own buffer, so its text has to be copied before that
    // buffer is let go.
    field.SetValue(field.Value());
    EXPECT_EQ(field.ValueView(), "b") << "a value taken from the field itself";

    field.SetNameValue("Cc", "c");
    EXPECT_EQ(field.NameView(), "Cc");
    EXPECT_EQ(field.ValueView(), "c");
    EXPECT_EQ(field.SeparatorView(), ": ");
}

TEST(HeaderFieldTest, DeepCopiesOwnTheirBufferShallowOnesShareIt) {
    HeaderField original("Received", "from x", ": ");
    original.MarkRaw(true);
    HeaderField shallow("a", "b");
    shallow.CopyFrom(original, false);
    HeaderField deep("a", "b");
    deep.CopyFrom(original, true);
    // On char pointers EXPECT_EQ compares addresses, not texts, which tells a shared buffer from
    // an equal copy.
    EXPECT_EQ(shallow.Name(), original.Name());
    EXPECT_NE(deep.Name(), original.Name());
    for (const HeaderField* copy : {&shallow, &deep}) {
        EXPECT_EQ(copy->NameView(), "Received");
        EXPECT_EQ(copy->ValueView(), "from x");
        EXPECT_TRUE(copy->IsRaw());
    }
    // A change to one never shows in the other.
    original.SetValue("changed");
    EXPECT_EQ(shallow.ValueView(), "from x");
    EXPECT_EQ(deep.ValueView(), "from x");
}

}  // namespace
}  // namespace sorvan
