/*
 * Follows a refused submission from the server's reply to a failure code, then to the user's text,
 * then to the box. Expected texts are built from the built-in English texts by the same
 * replacement function the code uses, so that function has its own test with literal results and
 * the table of refusals leans on it. Only the last test opens the box, through a policy that
 * records the request instead.
 */
#include "mapi/transport/submit/submit_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/runtime/language_strings.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// The English texts with the marks filled in.
std::string FromRefused(const std::string& sender, const std::string& subject) {
    // An error in the replacement could appear on both sides of a comparison and go unseen; the
    // literal results in MarksAreReplacedInOnePass guard against that.
    return ReplaceRefusalMarks(BuiltInEnglishText(kTextSubmitFromRefused), sender, subject);
}
std::string Refused(const std::string& reason, const std::string& subject) {
    return ReplaceRefusalMarks(BuiltInEnglishText(kTextSubmitRefused), reason, subject);
}

// A text that lost a mark would still load and show, but without the sender, the reason or the
// subject, so each text must hold both marks.
TEST(SubmitRefusalTest, TheTextsCarryTheirMarks) {
    for (const std::uint32_t id : {kTextSubmitFromRefused, kTextSubmitRefused}) {
        const std::string text = LoadLanguageString(id);
        EXPECT_NE(text.find('#'), std::string::npos) << id;
        EXPECT_NE(text.find('$'), std::string::npos) << id;
    }
    ASSERT_NE(LoadLanguageString(kTextSubmitCaption), nullptr);
    // These seven ids, 7000 to 7006 inclusive, only have to exist; their wording is not checked.
    for (std::uint32_t id = 7000; id <= 7006; ++id) {
        EXPECT_NE(LoadLanguageString(id), nullptr) << id;
    }
}

TEST(SubmitRefusalTest, MarksAreReplacedInOnePass) {
    struct Case {
        std::string text;
        std::string hash;
        std::string dollar;
        std::string expected;
    };
    // The "#|$" case tells one pass from two: replacing "#" first gives "cost$@x|$", and a second
    // pass for "$" would then damage the sender, giving "cost#1 item@x|#1 item". In "$$" each mark
    // counts by itself, so "2" comes out twice.
    const Case cases[] = {
        {"as #: \"$\"", "a@x", "Hi", "as a@x: \"Hi\""},
        {"# and # and $$", "1", "2", "1 and 1 and 22"},
        {"no marks", "a", "b", "no marks"},
        // What goes in is never read again: a sender with "$" keeps it, a subject with "#" too.
        {"#|$", "cost$@x", "#1 item", "cost$@x|#1 item"},
        {"", "a", "b", ""},
        {"#", std::string(100000, 'h'), "", std::string(100000, 'h')},  // grows as needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReplaceRefusalMarks(c.text, c.hash, c.dollar), c.expected);
    }
}

TEST(SubmitRefusalTest, CodeFromTheReply) {
    EXPECT_EQ(SubmitRefusalCode("A000002 NO VYNSUBMIT failed: FROM address not allowed\r\n"),
              SORVAN_E_SUBMIT_FROM_REFUSED);
    // The phrase is looked for in the whole reply, so an untagged line ahead of the tagged
    // completion is enough, even without "VYNSUBMIT failed:".
    EXPECT_EQ(SubmitRefusalCode("* NO FROM address not allowed\r\nA1 NO failed\r\n"),
              SORVAN_E_SUBMIT_FROM_REFUSED);
    EXPECT_EQ(SubmitRefusalCode("A000002 NO VYNSUBMIT failed: no recipients\r\n"), SORVAN_E_SUBMIT_REFUSED);
    EXPECT_EQ(SubmitRefusalCode("A1 BAD\r\n"), SORVAN_E_SUBMIT_REFUSED);
    // An empty reply still gets a code: the caller already knows it was a refusal, and the text
    // only picks which one.
    EXPECT_EQ(SubmitRefusalCode(""), SORVAN_E_SUBMIT_REFUSED);
}

TEST(SubmitRefusalTest, WhatTheUserIsTold) {
    static constexpr char kControlBytes[] = "A2 NO VYNSUBMIT failed: a\0b\x1B[2Jc\x7F";
    // The length is given because the reply holds a zero byte, at which a string built from the
    // pointer alone would end after "a". One is taken off for the literal's own terminator.
    const std::string kControlReply(kControlBytes, sizeof kControlBytes - 1);
    struct Case {
        const char* name;
        HRESULT code;
        std::string response;
        std::string sender;
        std::string subject;
        HRESULT result;
        std::string text;
    };
    // A failure that is no refusal. Its case carries the full phrase in the reply and still
    // expects no box, so the code decides before the text is looked at.
    const HRESULT lost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
    // An empty reason still gives a box, while a reply without the exact phrase gives none. With
    // two phrases the first one counts, and its reason stops at the line end. The bytes 0, 1B and
    // 7F each become one space, the last of them kept at the end. E9 would begin a three-byte
    // sequence, but "!" cannot continue it, so E9 alone becomes EF BF BD and "!" survives.
    const Case cases[] = {
        {"sender refused", SORVAN_E_SUBMIT_FROM_REFUSED,
         "A2 NO VYNSUBMIT failed: FROM address not allowed\r\n", "boss@x", "Plans", E_FAIL,
         FromRefused("boss@x", "Plans")},
        {"sender refused, none used", SORVAN_E_SUBMIT_FROM_REFUSED, "A2 NO x\r\n", "", "Plans", E_FAIL, ""},
        {"other refusal", SORVAN_E_SUBMIT_REFUSED, "A2 NO VYNSUBMIT failed: quota exceeded\r\n", "a@x",
         "Unknown", E_FAIL, Refused("quota exceeded", "Unknown")},
        {"reason ends at its line", SORVAN_E_SUBMIT_REFUSED,
         "* NO VYNSUBMIT failed:   too big\r\nA2 NO VYNSUBMIT failed: later\r\n", "a@x", "S", E_FAIL,
         Refused("too big", "S")},
        {"reason without a line end", SORVAN_E_SUBMIT_REFUSED, "A2 NO VYNSUBMIT failed: cut", "a@x", "S",
         E_FAIL, Refused("cut", "S")},
        {"empty reason", SORVAN_E_SUBMIT_REFUSED, "A2 NO VYNSUBMIT failed:\r\n", "a@x", "S", E_FAIL,
         Refused("", "S")},
        {"control bytes", SORVAN_E_SUBMIT_REFUSED, kControlReply, "a@x", "S", E_FAIL,
         Refused("a b [2Jc ", "S")},
        {"bad UTF-8", SORVAN_E_SUBMIT_REFUSED, "A2 NO VYNSUBMIT failed: caf\xE9!\r\n", "a@x", "S", E_FAIL,
         Refused("caf\xEF\xBF\xBD!", "S")},
        {"marks in the reason", SORVAN_E_SUBMIT_REFUSED, "A2 NO VYNSUBMIT failed: # and $\r\n", "a@x", "S",
         E_FAIL, Refused("# and $", "S")},
        {"refusal without the phrase", SORVAN_E_SUBMIT_REFUSED, "A2 BAD parse error\r\n", "a@x", "S", E_FAIL,
         ""},
        {"phrase in another case", SORVAN_E_SUBMIT_REFUSED, "A2 no vynsubmit failed: x\r\n", "a@x", "S",
         E_FAIL, ""},
        {"lost connection", lost, "A2 NO VYNSUBMIT failed: x\r\n", "a@x", "S", lost, ""},
        {"out of memory", E_OUTOFMEMORY, "", "a@x", "S", E_OUTOFMEMORY, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SubmitRefusal refusal = ReadSubmitRefusal(c.code, c.response, c.sender, c.subject);
        EXPECT_EQ(refusal.result, c.result);
        EXPECT_EQ(refusal.text, c.text);
    }
}

TEST(SubmitRefusalTest, TheBoxIsCaptionedAndShownOnlyWithAText) {
    std::vector<ui::MessageBoxRequest> shown;
    // The policy holds a reference to the local vector, so it must not stay installed after this
    // test returns.
    const ui::MessageBoxPolicy previous =
        ui::SetMessageBoxPolicy([&shown](const ui::MessageBoxRequest& request) {
            shown.push_back(request);
            return IDOK;
        });
    EXPECT_EQ(ShowSubmitRefusal(0, ""), 0);
    // The sender has a two-byte UTF-8 character, so a box text widened byte by byte would not
    // match.
    EXPECT_EQ(ShowSubmitRefusal(0, FromRefused("b\xC3\xB6ss@x", "S")), IDOK);
    // Put back before the ASSERT below, which leaves the function at once when it fails and would
    // skip a later restore.
    ui::SetMessageBoxPolicy(previous);
    // Two calls, one request: the empty text never reached the policy. ASSERT, since the lines
    // below read the first element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, win32::Utf8ToUtf16(FromRefused("b\xC3\xB6ss@x", "S")));
    EXPECT_EQ(shown[0].caption, win32::Utf8ToUtf16(LoadLanguageString(kTextSubmitCaption)));
    EXPECT_EQ(shown[0].type, MB_OK | MB_ICONERROR);
}

}  // namespace
}  // namespace sorvan
