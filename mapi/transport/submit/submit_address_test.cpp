/*
 * Pins how an address becomes what the submit command carries, in three tables: cutting the text
 * down and judging whether it may go as an atom, converting UTF-16 to the thread's code page and
 * refusing unusable input, and choosing between the represented sender and the user's own address.
 * The conversion test changes the code page in use, so it puts 1252 back when it ends.
 */
#include "mapi/transport/submit/submit_address.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

TEST(CleanSubmitAddressTest, DelimitersSpacesAndTheAtomAlphabet) {
    struct Case {
        std::string input;
        std::string cleaned;
        bool atom;
    };
    const Case cases[] = {
        {"bob@example.org", "bob@example.org", true},
        {"First.Last_9@Example.ORG", "First.Last_9@Example.ORG", true},
        {"\"John Smith\"", "John Smith", false},  // ten characters, one space: a literal of 10
        {"<bob@example.org>", "bob@example.org", true},
        {"<bob@example.org> Bob", "bob@example.org", true},
        {"\"a\"b@x\"", "a", true},  // up to the first closing quote
        {"\"unclosed@x", "unclosed@x", true},
        {"<unclosed@x", "unclosed@x", true},
        {"<a b@x>", "a b@x", false},
        {"\"<x>\"", "<x>", true},
        {"bob@x.org (Bob)", "bob@x.org", true},
        {" bob@x.org", "", true},
        {"", "", true},
        {"\"\"", "", true},
        {"<>", "", true},
        {"bob+tag@x.org", "bob+tag@x.org", false},
        {"x-y@x.org", "x-y@x.org", false},
        {"a\r\nb@x", "a\r\nb@x", false},
        {"{5}@x", "{5}@x", false},
        {"(bob)", "(bob)", false},
        {"\xE9t\xE9@x", "\xE9t\xE9@x", false},  // bytes past ASCII are no letters of an atom
        {std::string("a\0b", 3), std::string("a\0b", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string text = c.input;
        EXPECT_EQ(CleanSubmitAddress(text), c.atom);
        EXPECT_EQ(text, c.cleaned);
    }
}

TEST(PrepareSubmitAddressTest, ThreadCodePageAndAddressesThatNameNoOne) {
    struct Case {
        std::u16string input;
        UINT codePage;
        HRESULT result;
        std::string text;
        bool atom;
    };
    const HRESULT untranslatable = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
    // U+0416 is the byte C6 in 1251 and has no place in 1252, so the same text passes in one row
    // and fails in the next. A quoted name wins over the bracketed address behind it.
    const Case cases[] = {
        {u"bob@example.org", 1252, S_OK, "bob@example.org", true},
        {u"\"J\u00F6rg M\u00FCller\" <j@x>", 1252, S_OK, "J\xF6rg M\xFCller", false},
        {u"\u0416@x.ru", 1251, S_OK, "\xC6@x.ru", false},
        {u"\u0416@x.ru", 1252, untranslatable, "", false},  // '?' would name someone else
        {u"\u4E2D@x", 1252, untranslatable, "", false},
        {u"", 1252, MAPI_E_INVALID_PARAMETER, "", false},
        {u"\"\"", 1252, MAPI_E_INVALID_PARAMETER, "", false},
        {u" x@y", 1252, MAPI_E_INVALID_PARAMETER, "", false},
        {std::u16string(u"a\0b@x", 5), 1252, MAPI_E_INVALID_PARAMETER, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.codePage));
        ASSERT_TRUE(mapi::SetAnsiCodePage(c.codePage));
        // Starting from stale values proves that a failing call clears both fields instead of
        // leaving the previous address in place.
        SubmitAddress out{"stale", true};
        EXPECT_EQ(PrepareSubmitAddress(c.input, &out), c.result);
        EXPECT_EQ(out.text, c.text);
        EXPECT_EQ(out.atom, c.atom);
    }
    // The setting outlives the loop, so 1252 is restored whichever row comes last.
    ASSERT_TRUE(mapi::SetAnsiCodePage(1252));
}

TEST(ChooseSubmitSenderTest, OnBehalfExceptForMeetingRequests) {
    const std::u16string boss = u"boss@x";
    const std::u16string empty;
    struct Case {
        std::u16string messageClass;
        const std::u16string* sentRepresenting;
        std::u16string expected;
    };
    // A null and an empty represented sender both fall back to the user's own address.
    const Case cases[] = {
        {u"IPM.Note", &boss, u"boss@x"},
        {u"IPM.Note", nullptr, u"me@x"},
        {u"IPM.Note", &empty, u"me@x"},
        {u"IPM.Schedule.Meeting.Request", &boss, u"me@x"},
        {u"IPM.Schedule.Meeting.Resp.Pos", &boss, u"boss@x"},
        {u"ipm.schedule.meeting.request", &boss, u"boss@x"},  // the class is compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.messageClass.begin(), c.messageClass.end()));
        EXPECT_EQ(ChooseSubmitSender(c.messageClass, c.sentRepresenting, u"me@x"), c.expected);
    }
}

}  // namespace
}  // namespace sorvan
