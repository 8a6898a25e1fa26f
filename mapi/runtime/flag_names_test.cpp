// The flag and enumeration names: every table's edge values (zero, unknown bits alone and after
// names, bits outside a mask that the formatter ignores, the two constant texts), a texts cut
// short by a small buffer, and the entry-identifier tags against the known-property table.
#include "mapi/runtime/flag_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapi/runtime/known_properties.h"

namespace sorvan {
namespace {

using Formatter = const char* (*)(char* buffer, std::size_t size);

// One row drives two tests: the full-size comparison and the small-buffer test, which runs the
// same formatter again at several shorter sizes. A row must therefore give the same text on every
// call, whatever the buffer size allows it to keep.
struct Case {
    const char* what;
    Formatter format;
    // The complete, uncut text. The small-buffer test derives both its buffer sizes and the cut
    // texts it expects from this string, so a shortened value here would break more than one
    // check.
    const char* expected;
};

// The fields not set here stay 0, so just four values can match: 10, 11, 40 and 77. Identifier 40
// has to yield two labels, subtree before inbox as in the struct, while 41 and -4 match nothing
// and give "CONTAINER".
SpecialFolderIds SampleIds() {
    SpecialFolderIds ids;
    ids.container = 10;
    ids.mapiRootFolder = 11;
    ids.ipmSubtreeFolder = 40;
    ids.ipmInboxFolder = 40;  // the same folder under two names
    ids.ipmSpamFolder = 77;
    return ids;
}

// Every identifier equal: the longest text a formatter writes.
SpecialFolderIds AllEqual(std::uint32_t id) {
    SpecialFolderIds ids;
    // The fill treats the struct as a run of 32-bit fields, 84 bytes / 4 = 21 of them. A new
    // std::uint32_t identifier is picked up without a change here, but a member of another type or
    // size would break both the count and the values written.
    std::uint32_t* fields = &ids.container;
    for (std::size_t i = 0; i < sizeof ids / sizeof *fields; ++i) {
        fields[i] = id;
    }
    return ids;
}

// Entry identifier flag bytes.
constexpr std::uint8_t kNoFlags[4] = {};
// Bit 0x80 of byte 0 has a name and is masked out of the unknown part (0x80 & 0x07 = 0), so the
// expected text shows a zero first group and only byte 2 as 00000001.
constexpr std::uint8_t kShortTermByte2[4] = {0x80, 0, 1, 0};
// 0xF8 sets the five named bits of byte 0 and 0x80 the one of byte 1. Both masks leave 0, and
// bytes 2 and 3 are 0, so no UNKNOWN part may follow the six names.
constexpr std::uint8_t kAllNamed[4] = {0xF8, 0x80, 0, 0};
// The reverse mix: byte 0 holds just unnamed bits, and 0xFF in byte 1 splits into the named 0x80
// and the stray 0x7F. Byte 3 shows that the last byte is reported too.
constexpr std::uint8_t kStrayBits[4] = {0x07, 0xFF, 0, 2};

// Wraps a call in a lambda whose parameters `b` and `n` the call must name. The lambda captures
// nothing, which is what lets it convert to the plain function pointer in Case; a row can
// therefore use constants, namespace-scope arrays and functions, but no local variables. The
// commas inside the call are protected by its own parentheses, so the macro still sees one
// argument.
#define FORMAT(call) [](char* b, std::size_t n) -> const char* { return call; }

// Some expected texts need working out. Store support 0x80280000 loses the named 0x00200000 and
// reports the rest, 80080000. Sync 0x820 in short form has the unnamed bit 0x20 in its low byte,
// so every unnamed bit is printed, 00000820, and AGE is 0x800 = 2048. Sync 0x800 in detailed form
// has a zero low byte, so its unnamed bit goes unreported. Sync 0x306 in short form does not name
// 0x100 and 0x200; they appear only in AGE=768.
const Case kCases[] = {
    // Flag lists: zero, names in table order, unknown bits alone and after the names.
    {"message flags 0", FORMAT(MessageFlagsText(0, b, n)), ""},
    {"message flags 3", FORMAT(MessageFlagsText(3, b, n)), "MSGFLAG_READ MSGFLAG_UNMODIFIED"},
    {"message flags 0x401", FORMAT(MessageFlagsText(0x401, b, n)), "MSGFLAG_READ UNKNOWN [00000400]"},
    {"message flags 0x400", FORMAT(MessageFlagsText(0x400, b, n)), "UNKNOWN [00000400]"},
    {"access 0x3F", FORMAT(MapiAccessFlagsText(0x3F, b, n)),
     "MAPI_ACCESS_MODIFY MAPI_ACCESS_READ MAPI_ACCESS_DELETE MAPI_ACCESS_CREATE_HIERARCHY "
     "MAPI_ACCESS_CREATE_CONTENTS MAPI_ACCESS_CREATE_ASSOCIATED"},
    {"access level 3", FORMAT(AccessLevelText(3, b, n)), "MAPI_MODIFY UNKNOWN [00000002]"},
    {"attach flags 5", FORMAT(AttachFlagsText(5, b, n)), "ATT_INVISIBLE_IN_HTML ATT_MHTML_REF"},
    {"store support, Unicode before ANSI", FORMAT(StoreSupportMaskText(0x60002, b, n)),
     "STORE_READONLY STORE_UNICODE_OK STORE_ANSI_OK"},
    {"store support, unknown mask", FORMAT(StoreSupportMaskText(0x80280000, b, n)),
     "STORE_ITEMPROC UNKNOWN [80080000]"},
    {"store state", FORMAT(StoreStateText(0x1000001, b, n)), "STORE_HAS_SEARCHES UNKNOWN [00000001]"},
    {"submit flags", FORMAT(SubmitFlagsText(3, b, n)), "SUBMITFLAG_LOCKED SUBMITFLAG_PREPROCESS"},
    {"item tmpflags", FORMAT(ItemTmpFlagsText(1, b, n)), "ITEM_READ_BUT_NOT_MARKED"},
    {"recipient flags 0x133", FORMAT(RecipientFlagsText(0x133, b, n)),
     "RECIP_SENDABLE RECIP_ORGANIZER RECIP_EXCEPTIONA_RESPONSE RECIP_EXCEPTIONA_DELETED RECIP_ORIGINAL"},
    {"recipient flags 0x104", FORMAT(RecipientFlagsText(0x104, b, n)), "RECIP_ORIGINAL UNKNOWN [00000004]"},
    {"one-off 0x8003", FORMAT(OneOffFlagsText(0x8003, b, n)),
     "MAPI_ONE_OFF_NO_RICH_INFO MAPI_ONE_OFF_UNICODE UNKNOWN [00000002]"},
    {"message status order", FORMAT(MessageStatusText(0x300F, b, n)),
     "MSGSTATUS_DELMARKED MSGSTATUS_HIDDEN MSGSTATUS_HIGHLIGHTED MSGSTATUS_REMOTE_DELETE "
     "MSGSTATUS_REMOTE_DOWNLOAD MSGSTATUS_TAGGED"},
    {"offline actions 0x81", FORMAT(OfflineActionsText(0x81, b, n)),
     "GenericWrapper::SEARCH_CRITERIA_CHANGED GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD"},
    {"offline actions 0x102", FORMAT(OfflineActionsText(0x102, b, n)),
     "GenericWrapper::MESSAGE_SUBMITED UNKNOWN [00000100]"},
    {"store open order", FORMAT(StoreOpenFlagsText(0x800000AD, b, n)),
     "MAPI_DEFERRED_ERRORS MAPI_UNICODE MDB_NO_DIALOG MDB_NO_MAIL MDB_TEMPORARY MDB_WRITE"},
    {"store open 0x0C", FORMAT(StoreOpenFlagsText(0x0C, b, n)), "MAPI_DEFERRED_ERRORS MDB_WRITE"},
    {"store open 0x2", FORMAT(StoreOpenFlagsText(0x2, b, n)), "UNKNOWN [00000002]"},
    {"tray filter", FORMAT(TrayMessageFilterText(0xC, b, n)),
     "MESSAGE_SERVER_CONNECTION MESSAGE_QUOTA_WARNINGS"},
    {"auto config", FORMAT(AutoConfigOptionText(0x19, b, n)),
     "ACO_SERVER_ASK ACO_IGNORE_CONFLICT UNKNOWN [00000010]"},

    // Entry identifier flag bytes.
    {"entry ID flags 0", FORMAT(EntryIdFlagsText(kNoFlags, b, n)), ""},
    {"entry ID flags 80 00 01 00", FORMAT(EntryIdFlagsText(kShortTermByte2, b, n)),
     "MAPI_SHORTTERM UNKNOWN [00000000][00000000][00000001][00000000]"},
    {"entry ID flags F8 80", FORMAT(EntryIdFlagsText(kAllNamed, b, n)),
     "MAPI_SHORTTERM MAPI_NOTRECIP MAPI_THISSESSION MAPI_NOW MAPI_NOTRESERVED MAPI_COMPOUND"},
    {"entry ID flags 07 FF 00 02", FORMAT(EntryIdFlagsText(kStrayBits, b, n)),
     "MAPI_COMPOUND UNKNOWN [00000007][0000007F][00000000][00000002]"},

    // Object types: the low four bits, then associated or the unknown high nibble.
    {"object 0x45", FORMAT(MapiObjectTypeText(0x45, b, n)), "MAPI_MESSAGE MAPI_ASSOCIATED"},
    {"object 0x25", FORMAT(MapiObjectTypeText(0x25, b, n)), "MAPI_MESSAGE UNKNOWN [00000020]"},
    {"object 0x105", FORMAT(MapiObjectTypeText(0x105, b, n)), "MAPI_MESSAGE"},
    {"object 0x0C", FORMAT(MapiObjectTypeText(0x0C, b, n)), "MAPI_FORMINFO"},
    {"object 0x0D", FORMAT(MapiObjectTypeText(0x0D, b, n)), "UNKNOWN"},

    // Enumerations.
    {"folder type", FORMAT(FolderTypeText(2, b, n)), "FOLDER_SEARCH"},
    {"folder type 3", FORMAT(FolderTypeText(3, b, n)), "UNKNOWN"},
    {"attach method", FORMAT(AttachMethodText(5, b, n)), "ATTACH_EMBEDDED_MSG"},
    {"attach method 7", FORMAT(AttachMethodText(7, b, n)), "UNKNOWN"},
    {"flag status", FORMAT(FlagStatusText(2, b, n)), "FOLLOWUP_FLAGGED"},
    {"display type DT_WAN", FORMAT(DisplayTypeText(0x40000, b, n)), "DT_WAN"},
    {"display type combined", FORMAT(DisplayTypeText(0x40006, b, n)), "UNKNOWN"},
    {"track status 1", FORMAT(TrackStatusText(1, b, n)), "UNKNOWN"},
    {"track status 4", FORMAT(TrackStatusText(4, b, n)), "RESP_DECLINED"},
    {"auth type", FORMAT(AuthTypeText(5, b, n)), "MACL_SUPP"},
    {"auth type 6", FORMAT(AuthTypeText(6, b, n)), "UNKNOWN"},
    {"recipient 0x80000001", FORMAT(RecipientTypeText(0x80000001, b, n)), "MAPI_TO MAPI_SUBMITTED"},
    {"recipient 0x80000000", FORMAT(RecipientTypeText(0x80000000, b, n)), "UNKNOWN MAPI_SUBMITTED"},
    {"recipient P1", FORMAT(RecipientTypeText(0x10000000, b, n)), "MAPI_P1"},
    {"principal -4", FORMAT(PrincipalIdText(-4, b, n)), "USER"},
    {"principal -6", FORMAT(PrincipalIdText(-6, b, n)), "DAPI::PRINCIPAL_ID_SHARED_NAMESPACE_OWNER"},
    {"principal -1", FORMAT(PrincipalIdText(-1, b, n)), "DAPI::PRINCIPAL_ID_INVALID"},

    // Sync types, short and detailed.
    {"sync disabled short", FORMAT(SyncTypeText(0xFFFFFFFF, false, b, n)), "SYNC_DISABLED"},
    {"sync disabled detailed", FORMAT(SyncTypeText(0xFFFFFFFF, true, b, n)), "SYNC_DISABLED"},
    {"sync 0 short", FORMAT(SyncTypeText(0, false, b, n)), "MSG_SYNC_NONE AGE=0"},
    {"sync 0x306 short", FORMAT(SyncTypeText(0x306, false, b, n)), "MSG_SYNC_PROPS MSG_SYNC_BODY AGE=768"},
    {"sync 0x20 detailed", FORMAT(SyncTypeText(0x20, true, b, n)), "MSG_SYNC_NONE UNKNOWN [00000020]"},
    {"sync 0x820 short", FORMAT(SyncTypeText(0x820, false, b, n)),
     "MSG_SYNC_NONE UNKNOWN [00000820] AGE=2048"},
    {"sync 0x800 detailed", FORMAT(SyncTypeText(0x800, true, b, n)), "MSG_SYNC_NONE"},
    {"sync 0x71F detailed", FORMAT(SyncTypeText(0x71F, true, b, n)),
     "MSG_SYNC_READ_FLAGS MSG_SYNC_PROPS MSG_SYNC_BODY MSG_SYNC_ATTACH MSG_SYNC_DELETE MSG_SYNC_DELAYED "
     "MSG_SYNC_DISABLED MSG_SYNC_INITIALIZING"},
    {"sync 0x311 short", FORMAT(SyncTypeText(0x311, false, b, n)),
     "MSG_SYNC_READ_FLAGS MSG_SYNC_DELETE AGE=768"},

    // Resource identifiers.
    {"resource 0", FORMAT(ResourceIdText(0, SampleIds(), b, n)), "NONE"},
    {"resource -1", FORMAT(ResourceIdText(-1, SampleIds(), b, n)), "DAPI::RESOURCE_ID_INVALID"},
    {"resource -2", FORMAT(ResourceIdText(-2, SampleIds(), b, n)), "DAPI::RESOURCE_ID_ROOT_FOLDER"},
    {"resource -3", FORMAT(ResourceIdText(-3, SampleIds(), b, n)), "DAPI::RESOURCE_ID_SHARED_NAMESPACE"},
    {"resource container", FORMAT(ResourceIdText(10, SampleIds(), b, n)), "profileContext->CONTAINER_ID"},
    {"resource inbox and subtree", FORMAT(ResourceIdText(40, SampleIds(), b, n)),
     "profileContext->IPM_SUBTREE_FOLDER_ID profileContext->IPM_INBOX_FOLDER_ID"},
    {"resource spam", FORMAT(ResourceIdText(77, SampleIds(), b, n)), "profileContext->IPM_SPAM_FOLDER_ID"},
    {"resource unmatched", FORMAT(ResourceIdText(41, SampleIds(), b, n)), "CONTAINER"},
    {"resource -4", FORMAT(ResourceIdText(-4, SampleIds(), b, n)), "CONTAINER"},
};

#undef FORMAT

TEST(FlagNamesTest, TablesAndEdgeValues) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        char buffer[kFlagTextBufferSize];
        // Nonzero filling keeps a leftover zero byte from passing for the formatter's own
        // terminator. This matters most for rows that expect an empty text, where the terminator
        // is all there is to write.
        std::memset(buffer, 'x', sizeof buffer);
        // Compares through the returned pointer, not through `buffer`, because rows such as
        // "SYNC_DISABLED" and "NONE" return a constant text and need not touch the buffer.
        EXPECT_STREQ(c.format(buffer, sizeof buffer), c.expected);
    }
}

TEST(FlagNamesTest, LongestTextsFitTheDocumentedBuffer) {
    char buffer[kFlagTextBufferSize];
    // One identifier matching all 21 labels (785 characters with the blank after the last,
    // which goes), and every bit of the store-support mask.
    EXPECT_EQ(std::strlen(ResourceIdText(5, AllEqual(5), buffer, sizeof buffer)), 784u);
    // Copied because the later calls in this test reuse `buffer`. Reading it directly works here
    // since identifier 5 matches labels and so is written to the buffer, unlike the constant text
    // for 0.
    const std::string resources = buffer;
    EXPECT_EQ(resources.find("profileContext->CONTAINER_ID profileContext->MAPI_ROOT_FOLDER_ID "), 0u);
    // The last label is 34 characters long, 16 for "profileContext->" and 18 for the rest, so it
    // must start at 784 - 34 = 750. This fails if a blank is left at the end or if another label
    // comes last.
    EXPECT_EQ(resources.rfind("profileContext->IPM_SPAM_FOLDER_ID"), resources.size() - 34);
    // With all bits set the text holds every name in the table plus the UNKNOWN part, since bits
    // such as 0x80000000 have no name. Adding a name to the table changes this number.
    EXPECT_EQ(std::strlen(StoreSupportMaskText(0xFFFFFFFF, buffer, sizeof buffer)), 353u);
    // Identifiers left at 0 never match, and the 0 identifier is "NONE" whatever they hold.
    EXPECT_STREQ(ResourceIdText(7, SpecialFolderIds{}, buffer, sizeof buffer), "CONTAINER");
    EXPECT_STREQ(ResourceIdText(0, AllEqual(0), buffer, sizeof buffer), "NONE");
}

// A buffer below the documented size gets the start of the text, terminated, and nothing is
// written past its end; a zero size leaves it untouched.
TEST(FlagNamesTest, SmallBufferCutsShortAndStaysTerminated) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string full = c.expected;
        // Size 1 has room for the terminator alone, full.size() loses exactly the last character
        // and full.size() + 1 just fits. For a row expecting an empty text, full.size() is 0, so
        // that row also passes through the zero-size case here.
        for (const std::size_t size :
             {std::size_t{1}, std::size_t{2}, std::size_t{9}, full.size(), full.size() + 1}) {
            SCOPED_TRACE(size);
            // The eight extra characters are guards behind the size the formatter is told. They
            // also keep the vector from being empty when `size` is 0, so data() points at real
            // storage.
            std::vector<char> buffer(size + 8, '#');
            const char* text = c.format(buffer.data(), size);
            // A pointer other than the buffer's means a constant text, which is never cut:
            // "SYNC_DISABLED" comes back whole even at size 1. The static empty text for size 0
            // takes this path too, which keeps `size - 1` below from wrapping around.
            if (text != buffer.data()) {
                EXPECT_EQ(std::string(text), full);  // a constant text
                continue;
            }
            // One character goes to the terminator: "MAPI_FORMINFO" at size 9 becomes "MAPI_FOR".
            // When the text is shorter than the room, substr stops at its end, so "UNKNOWN" at
            // size 9 stays whole.
            const std::string expected = full.substr(0, size - 1);
            EXPECT_EQ(std::string(text), expected);
            for (std::size_t i = size; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], '#') << "written at " << i;
            }
        }
        char untouched = '#';
        // Only the pointer is compared, not the text behind it. A single character is enough of a
        // buffer, because with size 0 even a lone terminator would overwrite it and fail the next
        // check.
        EXPECT_NE(c.format(&untouched, 0), &untouched);
        EXPECT_EQ(untouched, '#');
    }
}

// Works in both directions: each listed tag must be accepted and carry the expected name in the
// known-property table, then a count over that whole table shows that no unlisted row is accepted.
// A new entry-identifier tag needs a row here, or the count fails.
TEST(FlagNamesTest, EntryIdTagsAreTheKnownTablesEntryIds) {
    const struct {
        std::uint32_t tag;
        // Null marks a tag that the renderer decodes but for which the lookup must find no name.
        const char* name;
    } tags[] = {
        {0x003F0102, "PR_RECEIVED_BY_ENTRYID"},
        {0x00410102, "PR_SENT_REPRESENTING_ENTRYID"},
        {0x00430102, "PR_RCVD_REPRESENTING_ENTRYID"},
        {0x00450102, "PR_REPORT_ENTRYID"},
        {0x00460102, "PR_READ_RECEIPT_ENTRYID"},
        {0x004C0102, "PR_ORIGINAL_AUTHOR_ENTRYID"},
        {0x005B0102, "PR_ORIGINAL_SENDER_ENTRYID"},
        {0x005E0102, "PR_ORIGINAL_SENT_REPRESENTING_ENTRYID"},
        {0x0C190102, "PR_SENDER_ENTRYID"},
        {0x0E090102, "PR_PARENT_ENTRYID"},
        {0x0E0A0102, "PR_SENTMAIL_ENTRYID"},
        {0x0FFB0102, "PR_STORE_ENTRYID"},
        {0x0FFF0102, "PR_ENTRYID"},
        {0x10120102, "PR_ORIGINALLY_INTENDED_RECIP_ENTRYID"},
        {0x35E00102, "PR_IPM_SUBTREE_ENTRYID"},
        {0x35E20102, "PR_IPM_OUTBOX_ENTRYID"},
        {0x35E30102, "PR_IPM_WASTEBASKET_ENTRYID"},
        {0x35E40102, "PR_IPM_SENTMAIL_ENTRYID"},
        {0x35E50102, "PR_VIEWS_ENTRYID"},
        {0x35E60102, "PR_COMMON_VIEWS_ENTRYID"},
        {0x35E70102, "PR_FINDER_ENTRYID"},
        {0x36160102, "PR_DEFAULT_VIEW_ENTRYID"},
        {0x36D81102, "PR_ADDITIONAL_REN_ENTRYIDS"},
        {0x3A120102, "PR_ORIGINAL_ENTRYID"},
        {0x3A531102, nullptr},  // decoded, though the known-property table has no row for it
        {0x3E010102, "PR_IDENTITY_ENTRYID"},
        {0x3E060102, "PR_OWN_STORE_ENTRYID"},
        {0x3E0A0102, "PR_HEADER_FOLDER_ENTRYID"},
    };
    // The table has to exist for the lookups and the count below. It is released only at the end,
    // after the last use of a row's name.
    BuildKnownPropertyTable();
    for (const auto& t : tags) {
        SCOPED_TRACE(t.tag);
        EXPECT_TRUE(IsEntryIdTag(t.tag));
        const KnownProperty row = FindKnownProperty(t.tag);
        if (t.name == nullptr) {
            EXPECT_EQ(row.name, nullptr);
        } else {
            ASSERT_NE(row.name, nullptr);
            EXPECT_STREQ(row.name, t.name);
        }
    }
    // The error form, another type and a tag beside them are not entry IDs.
    for (const std::uint32_t other : {0x0FFF000Au, 0x0FFF0003u, 0x0FFE0102u, 0x32FF0102u, 0x36D80102u, 0u}) {
        SCOPED_TRACE(other);
        // The whole tag must match, type included: 0x36D80102 differs from the listed 0x36D81102
        // only by the multi-value bit 0x1000 and is still refused.
        EXPECT_FALSE(IsEntryIdTag(other));
    }
    // The known-property table holds no other tag that the renderer decodes.
    std::size_t known = 0;
    for (std::size_t i = 0; i < KnownPropertyCount(); ++i) {
        known += IsEntryIdTag(KnownPropertyAt(i).tag) ? 1 : 0;
    }
    // 28 listed tags less the one without a table row gives 27. The 1 stands for the number of
    // null names in the list and must change with it.
    EXPECT_EQ(known, std::size(tags) - 1);
    FreeKnownPropertyTable();
}

}  // namespace
}  // namespace sorvan
