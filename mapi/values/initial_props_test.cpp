/*
 * Checks the property list makers by turning each finished list into text and comparing it with
 * the full expected text. One comparison thus covers the tags, their order, their flags and their
 * values. The fixture sets a fixed clock before each test, so that time values can be compared
 * with a known number. Refused arguments are checked apart, by result code.
 */
#include "mapi/values/initial_props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

constexpr ULONGLONG kNow = 134100000000000000ULL;  // a fixed clock for the creation times

class InitialPropsTest : public ::testing::Test {
protected:
    // The clock must be set before a list is made, because the makers read the time while they
    // build their tables.
    void SetUp() override {
        win32::SetClock([] { return kNow; });
    }
    // Clears the fixed clock so that it does not outlast the test.
    void TearDown() override { win32::SetClock(nullptr); }
};

// What a list holds, tag by tag in its order, with the entries' flags, as text.
std::string Describe(PropValueList& list) {
    std::string text;
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        ULONG flags = 0;
        const SPropValue* value = list.GetAt(i, &flags);
        EXPECT_NE(value, nullptr);
        if (value == nullptr) {
            // The null entry has already been reported by the expectation above; skipping it lets
            // the rest of the list still be shown.
            continue;
        }
        char head[32];
        // Tag in eight hex digits, then the flags in hex: PR_IMPORTANCE stored with kPropChanged
        // gives "00170003/8000=". The longest head is 18 characters, well within the buffer.
        std::snprintf(head, sizeof head, "%08X/%X=", value->ulPropTag, flags);
        text += head;
        switch (PROP_TYPE(value->ulPropTag)) {
            case PT_LONG:
                text += std::to_string(value->Value.l);
                break;
            case PT_BOOLEAN:
                text += value->Value.b ? "true" : "false";
                break;
            case PT_SYSTIME:
                // The two 32-bit halves of the FILETIME are joined into one 64-bit number; the
                // high half is widened before the shift so that no bits are lost.
                text += (static_cast<ULONGLONG>(value->Value.ft.dwHighDateTime) << 32 |
                         value->Value.ft.dwLowDateTime) == kNow
                            ? "now"
                            : "other time";
                break;
            case PT_UNICODE:
                for (const WCHAR* c = value->Value.lpszW; *c != 0; ++c) {
                    // Keeps the low byte of each unit only, which is enough for the ASCII texts
                    // used in these tests.
                    text += static_cast<char>(*c);
                }
                break;
            case PT_BINARY:
                // Shows the length and the first byte only, so a test that cares about the rest
                // has to compare it separately. At least one byte is needed here.
                text += std::to_string(value->Value.bin.cb) + " bytes from " +
                        std::to_string(value->Value.bin.lpb[0]);
                break;
            default:
                text += "?";
        }
        text += "\n";
    }
    return text;
}

TEST_F(InitialPropsTest, NewFolderProps) {
    std::unique_ptr<PropValueList> list;
    ASSERT_EQ(NewFolderProps(FOLDER_GENERIC, u"Inbox", nullptr, &list), S_OK);
    // The last four hex digits of a tag are its type: 0003 long, 000B boolean, 001F Unicode text.
    // The access value 63 is 0x3F, all six access bits set.
    const std::string common =
        "36020003/0=0\n36030003/0=0\n36170003/0=0\n360A000B/0=false\n360B0003/0=0\n36010003/0=1\n"
        "0FF40003/0=63\n3001001F/0=Inbox\n3613001F/0=IPF.Note\n";
    EXPECT_EQ(Describe(*list), common);
    // The comment, and only it, is flagged for the save.
    ASSERT_EQ(NewFolderProps(FOLDER_SEARCH, u"Found", u"kept", &list), S_OK);
    EXPECT_EQ(Describe(*list),
              "36020003/0=0\n36030003/0=0\n36170003/0=0\n360A000B/0=false\n360B0003/0=0\n36010003/0=2\n"
              "0FF40003/0=63\n3001001F/0=Found\n3613001F/0=IPF.Note\n3004001F/8000=kept\n");
    // Either null is refused before any table is built, so the list from the previous call is left
    // alone.
    EXPECT_EQ(NewFolderProps(FOLDER_GENERIC, nullptr, nullptr, &list), E_INVALIDARG);
    EXPECT_EQ(NewFolderProps(FOLDER_GENERIC, u"x", nullptr, nullptr), E_INVALIDARG);
}

TEST_F(InitialPropsTest, NewMessageProps) {
    BYTE key[kSearchKeySize];
    for (ULONG i = 0; i < kSearchKeySize; ++i) {
        // The bytes run from 0xA0 to 0xAF, all different, so a shifted or shortened key would
        // show. The first one is the 160 in the expected text.
        key[i] = static_cast<BYTE>(0xA0 + i);
    }
    struct Case {
        bool associated;
        const char* flags;
    };
    // The message flags in decimal: 1 + 2 + 64 = 67 for an associated message (read, unmodified,
    // associated), 1 + 2 + 8 = 11 for a normal one (read, unmodified, unsent).
    for (const Case& c : {Case{true, "67"}, Case{false, "11"}}) {
        SCOPED_TRACE(c.associated);
        std::unique_ptr<PropValueList> list;
        ASSERT_EQ(NewMessageProps(c.associated, key, &list), S_OK);
        EXPECT_EQ(Describe(*list), std::string("0E070003/8000=") + c.flags +
                                       "\n30070040/8000=now\n30080040/8000=now\n0E1B000B/8000=false\n"
                                       "00260003/8000=0\n00360003/8000=0\n00170003/8000=1\n"
                                       "300B0102/8000=16 bytes from 160\n001A001F/8000=IPM.Note\n"
                                       "0E170003/8000=0\n");
        const SPropValue* stored = list->GetEntry(PR_SEARCH_KEY, nullptr);
        ASSERT_NE(stored, nullptr);
        // Describe shows just the first byte of the key, so the full 16 are compared here.
        EXPECT_EQ(std::vector<BYTE>(stored->Value.bin.lpb, stored->Value.bin.lpb + 16),
                  std::vector<BYTE>(key, key + 16));
    }
    std::unique_ptr<PropValueList> list;
    EXPECT_EQ(NewMessageProps(false, nullptr, &list), E_INVALIDARG);
    // The null key is refused before a list is made, so the holder is still empty.
    EXPECT_EQ(list, nullptr);
}

TEST_F(InitialPropsTest, NewAttachmentProps) {
    std::unique_ptr<PropValueList> list;
    ASSERT_EQ(NewAttachmentProps(&list), S_OK);
    // Zero flags throughout, unlike a message; the last line ends after "=" because the name is an
    // empty string.
    EXPECT_EQ(Describe(*list),
              "37050003/0=0\n0E200003/0=0\n30070040/0=now\n30080040/0=now\n3001001F/0=\n");
    EXPECT_EQ(NewAttachmentProps(nullptr), E_INVALIDARG);
}

TEST_F(InitialPropsTest, AddPropValues) {
    SPropValue values[4] = {};
    values[0].ulPropTag = PR_IMPORTANCE;
    values[0].Value.l = 2;
    values[1].ulPropTag = PROP_TAG(PT_ERROR, 0x0037);  // passed over, as SetProps does
    values[1].Value.err = MAPI_E_NOT_FOUND;
    values[2].ulPropTag = PR_SUBJECT_W;
    values[2].Value.lpszW = const_cast<LPWSTR>(u"Hi");
    values[3].ulPropTag = PR_PRIORITY;
    values[3].Value.l = 1;

    // No list yet: one is made.
    std::unique_ptr<PropValueList> list;
    // Four values go in and three come out, yet the result is S_OK: the PT_ERROR entry is passed
    // over, not refused.
    ASSERT_EQ(AddPropValues(4, values, &list, kPropChanged), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Describe(*list), "00170003/8000=2\n0037001F/8000=Hi\n00260003/8000=1\n");
    // A value under a held identifier replaces it and goes to the end.
    values[0].Value.l = 0;
    ASSERT_EQ(AddPropValues(1, values, &list, 0), S_OK);
    EXPECT_EQ(Describe(*list), "0037001F/8000=Hi\n00260003/8000=1\n00170003/0=0\n");
    // A value the list refuses is reported, not lost in silence; the others are stored.
    SPropValue refused[2] = {};
    refused[0].ulPropTag = PR_BODY_W;  // a string without its text
    refused[0].Value.lpszW = nullptr;
    // Placed after the refused value on purpose: it is stored only if the loop goes on past a
    // refusal.
    refused[1].ulPropTag = PR_SENSITIVITY;
    refused[1].Value.l = 3;
    EXPECT_EQ(AddPropValues(2, refused, &list, kPropChanged), MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(Describe(*list), "0037001F/8000=Hi\n00260003/8000=1\n00170003/0=0\n00360003/8000=3\n");

    // Null values are fine with a count of 0, but not with a count of 1.
    EXPECT_EQ(AddPropValues(0, nullptr, &list, 0), S_OK);
    EXPECT_EQ(AddPropValues(1, nullptr, &list, 0), E_INVALIDARG);
    EXPECT_EQ(AddPropValues(1, values, nullptr, 0), E_INVALIDARG);
}

}  // namespace
}  // namespace sorvan
