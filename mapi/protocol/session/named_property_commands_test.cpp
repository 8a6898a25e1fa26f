// The named-property commands against the scripted server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"

namespace sorvan {
namespace {

using testing::CommandCase;
using testing::kBytes;

// The parameter type admits only 16 characters plus the closing zero, so a set of the wrong length
// does not compile. sizeof guid copies the 16 and leaves the zero out.
GUID GuidOf(const char (&bytes)[17]) {
    GUID guid;
    std::memcpy(&guid, bytes, sizeof guid);
    return guid;
}

// Each case pairs a call with the pieces of text expected from it, or with no text and the error
// it must return.
TEST(NamedPropertyCommandsTest, CommandTexts) {
    GUID plain = GuidOf("ABCDEFGHIJKLMNOP");
    // The quote and the carriage return cannot stand in a quoted string, so this set has to go as
    // a literal even when it is not the last.
    GUID special = GuidOf("AB\"DEFGH\rJKLMNOP");
    WCHAR hello[] = u"Hello";
    MAPINAMEID number{&plain, MNID_ID, {}};
    // 0x8501 is the 34049 of the expected commands, and 0x8502 below is 34050.
    number.Kind.lID = 0x8501;
    MAPINAMEID string{&special, MNID_STRING, {}};
    string.Kind.lpwstrName = hello;
    MAPINAMEID other{&plain, MNID_ID, {}};
    other.Kind.lID = 0x8502;
    // Kind 7 is neither MNID_ID nor MNID_STRING, so this entry reaches the final refusal although
    // its set is valid.
    MAPINAMEID bad{&plain, 7, {}};
    const MAPINAMEID* names[] = {&number, &string, &other, &bad};
    const ULONG first[] = {0};
    // Differs from the array order, so the expected text shows the string first, then 34050, then
    // 34049.
    const ULONG order[] = {1, 2, 0};
    const ULONG badOrder[] = {3};
    // 4 equals the number of names, the smallest index that must be refused; it is also past the
    // two tags.
    const ULONG past[] = {4};
    const ULONG mapping = 5;
    // The low halves differ and must not show up in the commands, which carry only 34049 and
    // 34050.
    const ULONG tags[] = {0x85010003, 0x8502001F};
    const ULONG both[] = {1, 0};
    // The length is given because the text holds zero bytes; without it the string would end after
    // the H.
    const std::string helloBytes("H\0e\0l\0l\0o\0\0\0", 12);
    // The calls capture the locals above by reference, so those must live until RunCommandCases
    // has returned.
    const std::vector<CommandCase> cases = {
        // The only name is also the last: its set goes as a literal although it could be quoted.
        {"one number",
         [&](CImapStub& s) { return s.GetIDsFromNames(1, first, names, 4, &mapping, true); },
         {"VYNGETID 5 (DOCREATE) (34049 {16+}", "ABCDEFGHIJKLMNOP)"}},
        // A string name: UTF-16LE with its terminator, 2 x 5 + 2 bytes. A set with special bytes
        // goes as a literal, one without quoted.
        {"names in the index order",
         [&](CImapStub& s) { return s.GetIDsFromNames(3, order, names, 4, &mapping, false); },
         {"VYNGETID 5 () ({12+}", kBytes + helloBytes + " {16+}\r\n", kBytes + "AB\"DEFGH\rJKLMNOP",
          " 34050 \"ABCDEFGHIJKLMNOP\" 34049 {16+}", "ABCDEFGHIJKLMNOP)"}},
        {"unknown kind",
         [&](CImapStub& s) { return s.GetIDsFromNames(1, badOrder, names, 4, &mapping, false); },
         {},
         E_INVALIDARG},
        {"index past the names",
         [&](CImapStub& s) { return s.GetIDsFromNames(1, past, names, 4, &mapping, false); },
         {},
         E_INVALIDARG},
        {"no names",
         [&](CImapStub& s) { return s.GetIDsFromNames(0, first, names, 4, &mapping, false); },
         {},
         E_INVALIDARG},
        {"ids without a set",
         [&](CImapStub& s) { return s.GetNamesFromIDs(2, both, tags, 2, nullptr, 0x3, 9); },
         {"VYNGETNAME 9 {0+}", " (NOIDNOSTR) (34050 34049)"}},
        {"ids of a set",
         [&](CImapStub& s) { return s.GetNamesFromIDs(1, first, tags, 2, &plain, 0x1, 9); },
         {"VYNGETNAME 9 {16+}", "ABCDEFGHIJKLMNOP (NOSTR) (34049)"}},
        {"id index past the tags",
         [&](CImapStub& s) { return s.GetNamesFromIDs(1, past, tags, 2, &plain, 0, 9); },
         {},
         E_INVALIDARG},
    };
    ProfileContext context;
    testing::RunCommandCases(&context, cases);
}

}  // namespace
}  // namespace sorvan
