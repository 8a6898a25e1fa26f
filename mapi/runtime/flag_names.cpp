/*
 * Spells out flag words, enumerated values and identifiers as text for logs. Most functions hand a
 * constant table to one of two helpers: one lists the name of each set bit, the other finds the
 * single row equal to the value. Both write through a small bounded writer into the caller's
 * buffer and return it. Values with a layout of their own, such as entry identifier flags, object
 * types and sync types, drive the writer directly. Some results are literals that leave the buffer
 * untouched, so callers should read the returned pointer and not the buffer.
 */
#include "mapi/runtime/flag_names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

namespace sorvan {

namespace {

// A row for values that combine bits: it matches when its bit is set, whatever else is set. Tables
// of this type go to FlagList.
struct FlagName {
    std::uint32_t bit;
    const char* name;
};

// A row for values that exclude each other: it matches only when the whole value is equal. Tables
// of this type go to FindName or Enumeration.
struct ValueName {
    std::uint32_t value;
    const char* name;
};

// Appends to a caller's buffer without ever passing its end; the text stays terminated after
// every call, cut short when the buffer is too small.
class TextWriter {
public:
    // Needs a non-null buffer of at least one byte, as it stores the terminator at once. The
    // functions that create a writer test for this first.
    TextWriter(char* buffer, std::size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

    void Append(std::string_view text) {
        // One byte is reserved for the terminator. The subtraction can't wrap, because the length
        // stays at or below size - 1.
        const std::size_t room = size_ - 1 - length_;
        const std::size_t count = std::min(room, text.size());
        std::memcpy(buffer_ + length_, text.data(), count);
        length_ += count;
        buffer_[length_] = '\0';
        // Once set it stays set. After a cut the buffer is full, so later pieces add nothing and
        // the text is a plain prefix of the complete one.
        cut_ = cut_ || count < text.size();
    }

    void AppendHex(std::uint32_t value) {
        // Eight digits, two brackets and the terminator take 11 bytes.
        char digits[16];
        std::snprintf(digits, sizeof digits, "[%08X]", value);
        Append(digits);
    }

    void AppendDecimal(std::uint32_t value) {
        // The largest value, 4294967295, takes 10 digits and the terminator.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%u", value);
        Append(digits);
    }

    // Removes the blank after the last name (a cut text keeps what it holds).
    void DropTrailingSpace() {
        // A blank at the end of a cut text is part of the prefix and is left there. With 0x3 as
        // access flags and a size of 20, "MAPI_ACCESS_MODIFY " fills the buffer and keeps its
        // blank, because the second name was lost.
        if (!cut_ && length_ > 0 && buffer_[length_ - 1] == ' ') {
            buffer_[--length_] = '\0';
        }
    }

    const char* Text() const { return buffer_; }

private:
    char* buffer_;
    std::size_t size_;
    // Characters written so far, without the terminator; also the place where the next piece goes.
    std::size_t length_ = 0;
    bool cut_ = false;
};

// Lists the names of the set bits in table order, then the bits no row covers as one hexadecimal
// number. For the access flags, 0x43 gives "MAPI_ACCESS_MODIFY MAPI_ACCESS_READ UNKNOWN
// [00000040]". A value of 0 gives an empty text.
template <std::size_t N>
const char* FlagList(std::uint32_t value, const FlagName (&table)[N], char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return "";
    }
    TextWriter out(buffer, size);
    // Collects the bits of all rows, set in the value or not, so that what remains outside it is
    // exactly what the table can't name.
    std::uint32_t known = 0;
    for (const FlagName& flag : table) {
        known |= flag.bit;
        if ((value & flag.bit) != 0) {
            out.Append(flag.name);
            out.Append(" ");
        }
    }
    if ((value & ~known) != 0) {
        out.Append("UNKNOWN ");
        out.AppendHex(value & ~known);
    } else {
        // Needed only here: in the other branch the text ends with the bracket of the number.
        out.DropTrailingSpace();
    }
    return out.Text();
}

// Returns the first row with the value, or `otherwise` as it was passed. That may be null, which
// lets a caller tell a missing row from a found one.
const char* FindName(std::uint32_t value, std::span<const ValueName> table, const char* otherwise) {
    const auto match = std::find_if(table.begin(), table.end(),
                                    [value](const ValueName& row) { return row.value == value; });
    return match != table.end() ? match->name : otherwise;
}

// Writes one name for the value. `otherwise` must not be null here, since it is appended as text.
// The number itself isn't printed, so different values without a row read the same in the log.
const char* Enumeration(std::uint32_t value, std::span<const ValueName> table, const char* otherwise,
                        char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return "";
    }
    TextWriter out(buffer, size);
    out.Append(FindName(value, table, otherwise));
    return out.Text();
}

constexpr FlagName kAccessFlags[] = {
    {0x01, "MAPI_ACCESS_MODIFY"},          {0x02, "MAPI_ACCESS_READ"},
    {0x04, "MAPI_ACCESS_DELETE"},          {0x08, "MAPI_ACCESS_CREATE_HIERARCHY"},
    {0x10, "MAPI_ACCESS_CREATE_CONTENTS"}, {0x20, "MAPI_ACCESS_CREATE_ASSOCIATED"},
};

constexpr FlagName kAccessLevel[] = {{0x01, "MAPI_MODIFY"}};

constexpr ValueName kFolderTypes[] = {{0, "FOLDER_ROOT"}, {1, "FOLDER_GENERIC"}, {2, "FOLDER_SEARCH"}};

constexpr ValueName kAttachMethods[] = {
    {0, "NO_ATTACHMENT"},       {1, "ATTACH_BY_VALUE"},
    {2, "ATTACH_BY_REFERENCE"}, {3, "ATTACH_BY_REF_RESOLVE"},
    {4, "ATTACH_BY_REF_ONLY"},  {5, "ATTACH_EMBEDDED_MSG"},
    {6, "ATTACH_OLE"},
};

constexpr FlagName kAttachFlags[] = {
    {0x1, "ATT_INVISIBLE_IN_HTML"}, {0x2, "ATT_INVISIBLE_IN_RTF"}, {0x4, "ATT_MHTML_REF"}};

// Names come out in row order and not in bit order: 0x60000 gives "STORE_UNICODE_OK
// STORE_ANSI_OK", though the second has the lower bit.
constexpr FlagName kStoreSupport[] = {
    {0x1, "STORE_ENTRYID_UNIQUE"},    {0x2, "STORE_READONLY"},
    {0x4, "STORE_SEARCH_OK"},         {0x8, "STORE_MODIFY_OK"},
    {0x10, "STORE_CREATE_OK"},        {0x20, "STORE_ATTACH_OK"},
    {0x40, "STORE_OLE_OK"},           {0x80, "STORE_SUBMIT_OK"},
    {0x100, "STORE_NOTIFY_OK"},       {0x200, "STORE_MV_PROPS_OK"},
    {0x400, "STORE_CATEGORIZE_OK"},   {0x800, "STORE_RTF_OK"},
    {0x1000, "STORE_RESTRICTION_OK"}, {0x2000, "STORE_SORT_OK"},
    {0x4000, "STORE_PUBLIC_FOLDERS"}, {0x8000, "STORE_UNCOMPRESSED_RTF"},
    {0x10000, "STORE_HTML_OK"},       {0x40000, "STORE_UNICODE_OK"},
    {0x20000, "STORE_ANSI_OK"},       {0x200000, "STORE_ITEMPROC"},
};

constexpr FlagName kStoreState[] = {{0x1000000, "STORE_HAS_SEARCHES"}};

constexpr FlagName kMessageFlags[] = {
    {0x1, "MSGFLAG_READ"},          {0x2, "MSGFLAG_UNMODIFIED"}, {0x4, "MSGFLAG_SUBMIT"},
    {0x8, "MSGFLAG_UNSENT"},        {0x10, "MSGFLAG_HASATTACH"}, {0x20, "MSGFLAG_FROMME"},
    {0x40, "MSGFLAG_ASSOCIATED"},   {0x80, "MSGFLAG_RESEND"},    {0x100, "MSGFLAG_RN_PENDING"},
    {0x200, "MSGFLAG_NRN_PENDING"},
};

constexpr FlagName kSubmitFlags[] = {{0x1, "SUBMITFLAG_LOCKED"}, {0x2, "SUBMITFLAG_PREPROCESS"}};

constexpr FlagName kItemTmpFlags[] = {{0x1, "ITEM_READ_BUT_NOT_MARKED"}};

// Compared as whole values after RecipientTypeText has removed the top bit, so 0x10000000 combined
// with another type matches no row.
constexpr ValueName kRecipientTypes[] = {
    {1, "MAPI_TO"}, {2, "MAPI_CC"}, {3, "MAPI_BCC"}, {0x10000000, "MAPI_P1"}};

constexpr ValueName kFlagStatus[] = {{1, "FOLLOWUP_COMPLETE"}, {2, "FOLLOWUP_FLAGGED"}};

// The high values are not flags: 0x30000 is a row of its own and not the sum of 0x10000 and
// 0x20000. That is why the table is searched for equality.
constexpr ValueName kDisplayTypes[] = {
    {0, "DT_MAILUSER"},
    {1, "DT_DISTLIST"},
    {2, "DT_FORUM"},
    {3, "DT_AGENT"},
    {4, "DT_ORGANIZATION"},
    {5, "DT_PRIVATE_DISTLIST"},
    {6, "DT_REMOTE_MAILUSER"},
    {0x10000, "DT_MODIFIABLE"},
    {0x20000, "DT_GLOBAL"},
    {0x30000, "DT_LOCAL"},
    {0x40000, "DT_WAN"},
    {0x50000, "DT_NOT_SPECIFIC"},
    {0x1000000, "DT_FOLDER"},
    {0x2000000, "DT_FOLDER_LINK"},
    {0x4000000, "DT_FOLDER_SPECIAL"},
};

constexpr FlagName kRecipientFlags[] = {
    {0x1, "RECIP_SENDABLE"},
    {0x2, "RECIP_ORGANIZER"},
    {0x10, "RECIP_EXCEPTIONA_RESPONSE"},
    {0x20, "RECIP_EXCEPTIONA_DELETED"},
    {0x100, "RECIP_ORIGINAL"},
};

constexpr ValueName kTrackStatus[] = {
    {0, "RESP_NONE"}, {2, "RESP_TENTATIVE"}, {3, "RESP_ACCEPTED"}, {4, "RESP_DECLINED"}};

constexpr FlagName kOneOffFlags[] = {{0x1, "MAPI_ONE_OFF_NO_RICH_INFO"}, {0x8000, "MAPI_ONE_OFF_UNICODE"}};

constexpr FlagName kMessageStatus[] = {
    {0x8, "MSGSTATUS_DELMARKED"},          {0x4, "MSGSTATUS_HIDDEN"},
    {0x1, "MSGSTATUS_HIGHLIGHTED"},        {0x2000, "MSGSTATUS_REMOTE_DELETE"},
    {0x1000, "MSGSTATUS_REMOTE_DOWNLOAD"}, {0x2, "MSGSTATUS_TAGGED"},
};

constexpr FlagName kOfflineActions[] = {
    {0x1, "GenericWrapper::SEARCH_CRITERIA_CHANGED"},  {0x2, "GenericWrapper::MESSAGE_SUBMITED"},
    {0x4, "GenericWrapper::MESSAGE_SUBMIT_ABORTED"},   {0x8, "GenericWrapper::MESSAGE_FULL_SYNC"},
    {0x10, "GenericWrapper::MESSAGE_RCPT_SYNC"},       {0x20, "GenericWrapper::MESSAGE_READ_FLAGS_SYNC"},
    {0x40, "GenericWrapper::FOLDER_FULL_SYNC_UPLOAD"}, {0x80, "GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD"},
};

// 0x80000000 needs the unsigned 32-bit field of the row; it would not fit a signed one.
constexpr FlagName kStoreOpenFlags[] = {
    {0x8, "MAPI_DEFERRED_ERRORS"}, {0x80000000, "MAPI_UNICODE"}, {0x1, "MDB_NO_DIALOG"},
    {0x80, "MDB_NO_MAIL"},         {0x20, "MDB_TEMPORARY"},      {0x4, "MDB_WRITE"},
};

constexpr ValueName kAuthTypes[] = {
    {0, "AUTH_LOGIN"},      {1, "AUTH_PLAIN"},  {2, "AUTH_CRAM_MD5"},
    {3, "AUTH_DIGEST_MD5"}, {4, "AUTH_GSSAPI"}, {5, "MACL_SUPP"},
};

constexpr FlagName kTrayMessageFilter[] = {
    {0x1, "MESSAGE_SYNC_INFO"},
    {0x2, "MESSAGE_PASSWORD_WARNINGS"},
    {0x4, "MESSAGE_SERVER_CONNECTION"},
    {0x8, "MESSAGE_QUOTA_WARNINGS"},
};

constexpr FlagName kAutoConfigOptions[] = {{0x1, "ACO_SERVER_ASK"},
                                           {0x2, "ACO_SERVER_WINS"},
                                           {0x4, "ACO_CLIENT_WINS"},
                                           {0x8, "ACO_IGNORE_CONFLICT"}};

// Indexed directly by the low four bits of the type, so it must keep all 16 entries. Numbers
// without a type (0 and 13 to 15) hold "UNKNOWN" to fill their places.
constexpr const char* kObjectTypes[16] = {
    "UNKNOWN",       "MAPI_STORE",  "MAPI_ADDRBOOK", "MAPI_FOLDER",   "MAPI_ABCONT", "MAPI_MESSAGE",
    "MAPI_MAILUSER", "MAPI_ATTACH", "MAPI_DISTLIST", "MAPI_PROFSECT", "MAPI_STATUS", "MAPI_SESSION",
    "MAPI_FORMINFO", "UNKNOWN",     "UNKNOWN",       "UNKNOWN",
};

// Reserved identifiers are negative. They are stored as their unsigned bit patterns (-2 is
// 0xFFFFFFFE) to share the row type and the search with the other tables.
constexpr ValueName kPrincipals[] = {
    {static_cast<std::uint32_t>(-6), "DAPI::PRINCIPAL_ID_SHARED_NAMESPACE_OWNER"},
    {static_cast<std::uint32_t>(-5), "DAPI::PRINCIPAL_ID_GROUP_ALL_USERS"},
    {static_cast<std::uint32_t>(-3), "DAPI::PRINCIPAL_ID_PUBLIC_CONTAINER_OWNER"},
    {static_cast<std::uint32_t>(-2), "DAPI::PRINCIPAL_ID_SYSTEM"},
    {static_cast<std::uint32_t>(-1), "DAPI::PRINCIPAL_ID_INVALID"},
};

constexpr ValueName kReservedResources[] = {
    {static_cast<std::uint32_t>(-3), "DAPI::RESOURCE_ID_SHARED_NAMESPACE"},
    {static_cast<std::uint32_t>(-2), "DAPI::RESOURCE_ID_ROOT_FOLDER"},
    {static_cast<std::uint32_t>(-1), "DAPI::RESOURCE_ID_INVALID"},
};

// Pairs a field of SpecialFolderIds with the label to print. The member pointer lets one constant
// table serve whichever set of identifiers the caller passes.
struct SpecialIdLabel {
    std::uint32_t SpecialFolderIds::*id;
    const char* label;
};

constexpr SpecialIdLabel kSpecialIdLabels[] = {
    {&SpecialFolderIds::container, "profileContext->CONTAINER_ID"},
    {&SpecialFolderIds::mapiRootFolder, "profileContext->MAPI_ROOT_FOLDER_ID"},
    {&SpecialFolderIds::sharedRootContainer, "profileContext->SHARED_ROOT_CONTAINER_ID"},
    {&SpecialFolderIds::publicRootContainer, "profileContext->PUBLIC_ROOT_CONTAINER_ID"},
    {&SpecialFolderIds::domainContacts, "profileContext->DOMAIN_CONTACTS_ID"},
    {&SpecialFolderIds::publicContacts, "profileContext->PUBLIC_CONTACTS_ID"},
    {&SpecialFolderIds::ipmCommonViewsFolder, "profileContext->IPM_COMMON_VIEWS_FOLDER_ID"},
    {&SpecialFolderIds::ipmViewsFolder, "profileContext->IPM_VIEWS_FOLDER_ID"},
    {&SpecialFolderIds::ipmFinderFolder, "profileContext->IPM_FINDER_FOLDER_ID"},
    {&SpecialFolderIds::ipmSubtreeFolder, "profileContext->IPM_SUBTREE_FOLDER_ID"},
    {&SpecialFolderIds::ipmAppointmentFolder, "profileContext->IPM_APPOINTMENT_FOLDER_ID"},
    {&SpecialFolderIds::ipmContactFolder, "profileContext->IPM_CONTACT_FOLDER_ID"},
    {&SpecialFolderIds::ipmDraftsFolder, "profileContext->IPM_DRAFTS_FOLDER_ID"},
    {&SpecialFolderIds::ipmJournalFolder, "profileContext->IPM_JOURNAL_FOLDER_ID"},
    {&SpecialFolderIds::ipmNoteFolder, "profileContext->IPM_NOTE_FOLDER_ID"},
    {&SpecialFolderIds::ipmTaskFolder, "profileContext->IPM_TASK_FOLDER_ID"},
    {&SpecialFolderIds::ipmOutboxFolder, "profileContext->IPM_OUTBOX_FOLDER_ID"},
    {&SpecialFolderIds::ipmInboxFolder, "profileContext->IPM_INBOX_FOLDER_ID"},
    {&SpecialFolderIds::ipmSentmailFolder, "profileContext->IPM_SENTMAIL_FOLDER_ID"},
    {&SpecialFolderIds::ipmWastebasketFolder, "profileContext->IPM_WASTEBASKET_FOLDER_ID"},
    {&SpecialFolderIds::ipmSpamFolder, "profileContext->IPM_SPAM_FOLDER_ID"},
};
// The 21 rows of four bytes must add up to the size of the structure. A field added there stops
// the build until a row is added here; the test compares sizes and doesn't look at which fields
// the rows name.
static_assert(std::size(kSpecialIdLabels) * sizeof(std::uint32_t) == sizeof(SpecialFolderIds),
              "every special identifier has its label");

// Sorted, for the binary search.
constexpr std::uint32_t kEntryIdTags[] = {
    0x003F0102, 0x00410102, 0x00430102, 0x00450102, 0x00460102, 0x004C0102, 0x005B0102,
    0x005E0102, 0x0C190102, 0x0E090102, 0x0E0A0102, 0x0FFB0102, 0x0FFF0102, 0x10120102,
    0x35E00102, 0x35E20102, 0x35E30102, 0x35E40102, 0x35E50102, 0x35E60102, 0x35E70102,
    0x36160102, 0x36D81102, 0x3A120102, 0x3A531102, 0x3E010102, 0x3E060102, 0x3E0A0102,
};
// Binary search gives wrong answers on an unsorted table, so the order is checked at compile time.
// A new tag has to go in its sorted place, and the count has to be raised with it.
static_assert(std::size(kEntryIdTags) == 28 &&
              std::is_sorted(std::begin(kEntryIdTags), std::end(kEntryIdTags)));

}  // namespace

// The four bytes are read separately, each with its own meaning, and not as one number, so byte
// order plays no part. 80 80 00 00 gives "MAPI_SHORTTERM MAPI_COMPOUND".
const char* EntryIdFlagsText(std::span<const std::uint8_t, 4> flags, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return "";
    }
    // These five bits make up 0xF8; the remaining 0x07 of the first byte is checked as unknown
    // below.
    constexpr FlagName kFirstByte[] = {
        {0x80, "MAPI_SHORTTERM"}, {0x40, "MAPI_NOTRECIP"},    {0x20, "MAPI_THISSESSION"},
        {0x10, "MAPI_NOW"},       {0x08, "MAPI_NOTRESERVED"},
    };
    TextWriter out(buffer, size);
    for (const FlagName& flag : kFirstByte) {
        if ((flags[0] & flag.bit) != 0) {
            out.Append(flag.name);
            out.Append(" ");
        }
    }
    if ((flags[1] & 0x80) != 0) {
        out.Append("MAPI_COMPOUND ");
    }
    // One stray bit prints all four bytes, each with its known bits removed, so the position shows
    // where the bit was. 81 00 00 00 gives "MAPI_SHORTTERM UNKNOWN
    // [00000001][00000000][00000000][00000000]".
    if ((flags[0] & 0x07) != 0 || (flags[1] & 0x7F) != 0 || flags[2] != 0 || flags[3] != 0) {
        out.Append("UNKNOWN ");
        out.AppendHex(flags[0] & 0x07u);
        out.AppendHex(flags[1] & 0x7Fu);
        out.AppendHex(flags[2]);
        out.AppendHex(flags[3]);
    } else {
        out.DropTrailingSpace();
    }
    return out.Text();
}

// The low four bits select the type and the next four are qualifiers: 0x45 gives "MAPI_MESSAGE
// MAPI_ASSOCIATED" and 0x25 gives "MAPI_MESSAGE UNKNOWN [00000020]". Bits above the low byte are
// not looked at.
const char* MapiObjectTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return "";
    }
    TextWriter out(buffer, size);
    // The mask keeps the index within the 16 entries for any value.
    out.Append(kObjectTypes[value & 0x0F]);
    if ((value & 0x40) != 0) {
        out.Append(" MAPI_ASSOCIATED");
    } else if ((value & 0xF0) != 0) {
        out.Append(" UNKNOWN ");
        out.AppendHex(value & 0xF0);
    }
    return out.Text();
}

const char* MapiAccessFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kAccessFlags, buffer, size);
}

const char* AccessLevelText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kAccessLevel, buffer, size);
}

const char* FolderTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kFolderTypes, "UNKNOWN", buffer, size);
}

const char* AttachMethodText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kAttachMethods, "UNKNOWN", buffer, size);
}

const char* AttachFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kAttachFlags, buffer, size);
}

const char* StoreSupportMaskText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kStoreSupport, buffer, size);
}

const char* StoreStateText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kStoreState, buffer, size);
}

const char* MessageFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kMessageFlags, buffer, size);
}

const char* SubmitFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kSubmitFlags, buffer, size);
}

const char* ItemTmpFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kItemTmpFlags, buffer, size);
}

// A type with one flag on top, so neither helper fits alone: the flag is removed, the rest looked
// up as a whole value, and the flag appended as a word. 0x80000001 gives "MAPI_TO MAPI_SUBMITTED".
const char* RecipientTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return "";
    }
    constexpr std::uint32_t kSubmitted = 0x80000000;
    TextWriter out(buffer, size);
    out.Append(FindName(value & ~kSubmitted, kRecipientTypes, "UNKNOWN"));
    if ((value & kSubmitted) != 0) {
        out.Append(" MAPI_SUBMITTED");
    }
    return out.Text();
}

const char* FlagStatusText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kFlagStatus, "UNKNOWN", buffer, size);
}

const char* DisplayTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kDisplayTypes, "UNKNOWN", buffer, size);
}

const char* RecipientFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kRecipientFlags, buffer, size);
}

const char* TrackStatusText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kTrackStatus, "UNKNOWN", buffer, size);
}

const char* OneOffFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kOneOffFlags, buffer, size);
}

// The low byte holds what to sync. The bits above it are read as named flags in the detailed form
// and as an age in the short one: 0x105 gives "MSG_SYNC_READ_FLAGS MSG_SYNC_BODY MSG_SYNC_DELAYED"
// or "MSG_SYNC_READ_FLAGS MSG_SYNC_BODY AGE=256".
const char* SyncTypeText(std::uint32_t value, bool detailed, char* buffer, std::size_t size) {
    // All bits set is a value of its own and must be caught before the bits are read one by one.
    // It returns a literal, even for a null buffer, and leaves the buffer as it was.
    if (value == 0xFFFFFFFF) {
        return "SYNC_DISABLED";
    }
    if (buffer == nullptr || size == 0) {
        return "";
    }
    constexpr FlagName kContent[] = {{0x1, "MSG_SYNC_READ_FLAGS"},
                                     {0x2, "MSG_SYNC_PROPS"},
                                     {0x4, "MSG_SYNC_BODY"},
                                     {0x8, "MSG_SYNC_ATTACH"}};
    constexpr FlagName kDetail[] = {
        {0x100, "MSG_SYNC_DELAYED"}, {0x200, "MSG_SYNC_DISABLED"}, {0x400, "MSG_SYNC_INITIALIZING"}};
    TextWriter out(buffer, size);
    for (const FlagName& flag : kContent) {
        if ((value & flag.bit) != 0) {
            out.Append(flag.name);
            out.Append(" ");
        }
    }
    // Looks at the four content bits only, so a bare delete (0x10) reads "MSG_SYNC_NONE
    // MSG_SYNC_DELETE".
    if ((value & 0x0F) == 0) {
        out.Append("MSG_SYNC_NONE ");
    }
    if ((value & 0x10) != 0) {
        out.Append("MSG_SYNC_DELETE ");
    }
    if (detailed) {
        for (const FlagName& flag : kDetail) {
            if ((value & flag.bit) != 0) {
                out.Append(flag.name);
                out.Append(" ");
            }
        }
    }
    // 0x1F covers the content bits and the delete bit; the detailed form adds the three flags
    // 0x100, 0x200 and 0x400.
    const std::uint32_t known = detailed ? 0x71F : 0x1F;
    // Only the low byte decides; the short form's upper bits are the age, printed below.
    if ((value & 0xFF & ~known) != 0) {
        out.Append("UNKNOWN ");
        out.AppendHex(value & ~known);
        out.Append(" ");
    }
    if (detailed) {
        // The short form keeps the blank, since it separates the names from the age.
        out.DropTrailingSpace();
    } else {
        out.Append("AGE=");
        // Only the low byte is cleared and nothing is shifted, so the number printed is a multiple
        // of 256.
        out.AppendDecimal(value & ~0xFFu);
    }
    return out.Text();
}

const char* MessageStatusText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kMessageStatus, buffer, size);
}

const char* OfflineActionsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kOfflineActions, buffer, size);
}

const char* StoreOpenFlagsText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kStoreOpenFlags, buffer, size);
}

const char* AuthTypeText(std::uint32_t value, char* buffer, std::size_t size) {
    return Enumeration(value, kAuthTypes, "UNKNOWN", buffer, size);
}

const char* TrayMessageFilterText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kTrayMessageFilter, buffer, size);
}

const char* AutoConfigOptionText(std::uint32_t value, char* buffer, std::size_t size) {
    return FlagList(value, kAutoConfigOptions, buffer, size);
}

// The cast gives the negative identifiers the same bit patterns as the table rows. An identifier
// without a row, such as a positive one, reads "USER".
const char* PrincipalIdText(std::int32_t id, char* buffer, std::size_t size) {
    return Enumeration(static_cast<std::uint32_t>(id), kPrincipals, "USER", buffer, size);
}

// Tries the reserved identifiers first, then the caller's special folders, and falls back to
// "CONTAINER". Several special folders may share one identifier; all their labels are then listed,
// separated by blanks.
const char* ResourceIdText(std::int32_t id, const SpecialFolderIds& ids, char* buffer, std::size_t size) {
    // Answered with a literal before the buffer is tested, so the buffer stays untouched. It also
    // keeps 0 away from the special folders, where a field of 0 counts as not set.
    if (id == 0) {
        return "NONE";
    }
    if (buffer == nullptr || size == 0) {
        return "";
    }
    const auto value = static_cast<std::uint32_t>(id);
    TextWriter out(buffer, size);
    // Null as the fallback tells "no reserved row" apart from a name, so the search can go on
    // below.
    if (const char* reserved = FindName(value, kReservedResources, nullptr); reserved != nullptr) {
        out.Append(reserved);
        return out.Text();
    }
    bool labelled = false;
    // Runs to the end and doesn't stop at the first match, so that a shared identifier shows all
    // its labels.
    for (const SpecialIdLabel& special : kSpecialIdLabels) {
        const std::uint32_t known = ids.*special.id;
        if (known != 0 && known == value) {
            out.Append(special.label);
            out.Append(" ");
            labelled = true;
        }
    }
    if (labelled) {
        out.DropTrailingSpace();
    } else {
        out.Append("CONTAINER");
    }
    return out.Text();
}

// Compares the whole 32-bit tag, including the type in its low half: the same property with
// another type is not found.
bool IsEntryIdTag(std::uint32_t tag) {
    return std::binary_search(std::begin(kEntryIdTags), std::end(kEntryIdTags), tag);
}

}  // namespace sorvan
