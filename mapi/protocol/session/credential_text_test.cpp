#include "mapi/protocol/session/credential_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mapi/code_page.h"

namespace sorvan {
namespace {

struct CredentialCase {
    const char16_t* text;
    std::string bytes;
};

TEST(CredentialTextTest, AnsiWhereEveryCharacterFitsUtf8Otherwise) {
    ASSERT_EQ(GetACP(), 1252u);
    const CredentialCase cases[] = {
        {u"", ""},
        {u"alicepw", "alicepw"},
        {u"bob secret", "bob secret"},
        // Windows-1252: the umlaut and the euro sign have their single bytes.
        {u"p\u00e4ss\u20ac", "p\xe4ss\x80"},
        // Cyrillic has no place in Windows-1252: UTF-8, not "??????".
        {u"\u043f\u0430\u0440\u043e\u043b\u044c", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
        // One character that does not fit sends the whole text in UTF-8.
        {u"\u00e4\u043f", "\xc3\xa4\xd0\xbf"},
        {u"\U0001F600x", "\xf0\x9f\x98\x80x"},
    };
    for (const CredentialCase& c : cases) {
        EXPECT_EQ(CredentialBytes(c.text), c.bytes) << c.bytes;
    }
}

TEST(CredentialTextTest, Utf8) {
    EXPECT_EQ(ToUtf8(u"Entw\u00fcrfe"), "Entw\xc3\xbcrfe");
    EXPECT_EQ(ToUtf8(u""), "");
    // A lone surrogate cannot be encoded: the replacement character stands for it.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(ToUtf8(lone),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace sorvan
