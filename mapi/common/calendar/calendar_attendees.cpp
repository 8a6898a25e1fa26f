// Organizer and attendees both ways. In a reply the recipient is the organizer and the sender is
// the attendee who answers; everywhere else the sender (or whom it represents) organizes and the
// recipient rows attend.
#include "mapi/common/calendar/calendar_attendees.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "lib/calendar/cal_address_value.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/address/ab_entry_address.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/common_text.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/stored_rows.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::Property;

// Values of messageKind_, which ExportAttendees fills from MessageClassIndex when it is still 0.
// Kinds 10 to 14 are treated as one unbroken range of replies.
constexpr int kKindAppointment = 4;
constexpr int kKindTask = 7;
constexpr int kKindFirstReply = 10;
constexpr int kKindLastReply = 14;
constexpr int kMethodPublish = 1;
constexpr int kMethodCancel = 5;

// Frees a row set together with the property array of each row, which MAPIFreeBuffer on the set
// alone would leave behind.
struct AttendeeRowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
// For blocks MAPI hands out whole: one call also frees what was allocated as part of the block.
struct AttendeeMapiFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};

// The value of a column in a row, by tag (type and identifier); null when absent or an error.
const SPropValue* AttendeeColumn(const SPropValue* values, ULONG count, ULONG tag) {
    for (ULONG i = 0; i < count; ++i) {
        // A column that could not be read keeps its identifier but has the type PT_ERROR, so the
        // comparison must take in the whole tag.
        if (values[i].ulPropTag == tag) {
            return &values[i];
        }
    }
    return nullptr;
}

// Takes either string type. Wide text becomes UTF-8, narrow text is copied byte for byte, and a
// null narrow pointer counts as an empty text. With no value or another type the result is false
// and `out` stays as it was.
bool AttendeeText(const SPropValue* value, std::string* out) {
    if (value == nullptr) {
        return false;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_UNICODE) {
        *out = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
        return true;
    }
    if (PROP_TYPE(value->ulPropTag) == PT_STRING8) {
        *out = value->Value.lpszA != nullptr ? value->Value.lpszA : "";
        return true;
    }
    return false;
}

// A recipient row as the export reads it.
struct AttendeeExportRow {
    // The flags tell a missing column from one that holds an empty text or zero: a missing address
    // leaves the row out of the attendees, and a missing track status or type leaves out its
    // parameter.
    bool hasName = false;
    std::string name;
    bool hasAddress = false;
    std::string address;
    bool hasFlags = false;
    LONG flags = 0;
    bool hasTrack = false;
    LONG track = 0;
    bool hasType = false;
    LONG type = 0;
    std::string entryId;  // empty: not read
};

// The address (and display name) of an address-book entry; false when it is not there, the book
// is missing, or the entry has no address.
bool AttendeeBookAddress(IAddrBook* book, const std::string& entryId, std::string* address,
                         std::string* name) {
    if (book == nullptr || entryId.empty()) {
        return false;
    }
    // The lookup fills locals first, so a failure leaves the caller's texts untouched and the next
    // source of an address can be tried with them.
    std::string found;
    std::u16string display;
    // A copy, because the entry identifier is passed through a pointer to non-const data.
    std::string bytes = entryId;
    if (GetABEntryAddress(book, static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                          &found, &display) != S_OK ||
        found.empty()) {
        return false;
    }
    *address = std::move(found);
    // Attendees pass null here: they want the book's address but keep the name of their row.
    if (name != nullptr) {
        *name = win32::Utf16ToUtf8(display);
    }
    return true;
}

// Copies the bytes, so the result outlives the row it came from. A missing value, another type and
// an empty binary all give an empty string, which AttendeeBookAddress takes as no entry.
std::string AttendeeBinary(const SPropValue* value) {
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_BINARY || value->Value.bin.cb == 0 ||
        value->Value.bin.lpb == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

// An enumerated parameter of one of the kind's words (the words are the library's own).
void SetAttendeeWord(Property* property, int kind, const char* word) {
    // The index of a word in the kind's list is the value the parameter stores. The comparison is
    // exact in case, and a word that is not in the list leaves the property without the parameter.
    for (int i = 0; i < Calendar::ParameterWordCount(kind); ++i) {
        const char* each = Calendar::ParameterWord(kind, i);
        if (each != nullptr && std::strcmp(each, word) == 0) {
            property->SetParameter(kind, i);
            return;
        }
    }
}

// The word of an enumerated parameter, or its text when it holds one; empty when absent.
std::string AttendeeWordOf(const Property* property, int kind) {
    const Calendar::Parameter* parameter = property->GetParameter(kind);
    if (parameter == nullptr) {
        return {};
    }
    // A negative number means the parameter holds none of the listed words, so its value is tried
    // as text instead.
    if (parameter->GetEnum() >= 0) {
        const char* word = Calendar::ParameterWord(kind, parameter->GetEnum());
        return word != nullptr ? word : "";
    }
    const Calendar::StrValue* text = Calendar::AsStrValue(parameter->GetValue());
    return text != nullptr ? text->GetString() : std::string();
}

// Tells an absent parameter from one whose word comes out empty, which AttendeeWordOf alone
// cannot; ImportAttendees needs this to set the reply status to -1.
bool AttendeeHasWord(const Property* property, int kind) {
    return property->GetParameter(kind) != nullptr;
}

// A person property: the address and, when not empty, CN.
Property* NewAttendeeProperty(int kind, const std::string& address, const std::string& name) {
    // The caller owns the property returned. Null means the value could not be added, and then
    // both objects are freed here.
    auto property = std::make_unique<Property>(kind);
    auto value = std::make_unique<Calendar::CalAddressValue>(address.c_str(), address.size());
    if (!property->AddValue(value.get(), 0)) {
        return nullptr;
    }
    // The property owns the value from here on; releasing it any earlier would leak it when
    // AddValue fails.
    value.release();
    if (!name.empty()) {
        property->SetParameter(Calendar::kParameterCn,
                               new Calendar::StrValueRestricted(name.c_str(), name.size(), 0));
    }
    return property.release();
}

// The text of a property's first value when it holds text.
bool AttendeeValueText(const Property* property, std::string* out) {
    // A null property gives false like a value that is not text, and `out` is written only on
    // success.
    const Calendar::StrValue* text =
        property != nullptr ? Calendar::AsStrValue(property->GetValue()) : nullptr;
    if (text == nullptr) {
        return false;
    }
    *out = text->GetString();
    return true;
}

// CN as text, when the parameter holds one.
bool AttendeeCommonName(const Property* property, std::string* out) {
    const Calendar::StrValue* text =
        Calendar::AsStrValue(property->GetParameterValue(Calendar::kParameterCn));
    if (text == nullptr) {
        return false;
    }
    *out = text->GetString();
    return true;
}

// An attendee's display name: its CN of at least two characters, else its address.
std::string AttendeeName(const Property* attendee, const std::string& address) {
    std::string name;
    // Characters are counted, not bytes: a CN of the single letter "é" has two bytes in UTF-8 but
    // is still too short, and the address is used.
    if (AttendeeCommonName(attendee, &name) && Utf8CodePoints(name) >= 2) {
        return name;
    }
    return address;
}

// Builds a one-off identifier, one that carries the name, the address type and the address itself
// and needs no address book entry.
HRESULT NewAttendeeEntryId(const std::string& name, const std::string& address, std::string* out) {
    const std::u16string wideName = win32::Utf8ToUtf16(name);
    const std::u16string wideAddress = win32::Utf8ToUtf16(address);
    ULONG size = 0;
    HRESULT result = CreateOneOffEntryId(wideName.c_str(), u"SMTP", wideAddress.c_str(), &size, nullptr);
    // The first call has no buffer and is there for the size, so E_OUTOFMEMORY is the answer hoped
    // for. Success or a zero size gives nothing to allocate and becomes E_FAIL.
    if (result != E_OUTOFMEMORY || size == 0) {
        return FAILED(result) ? result : E_FAIL;
    }
    std::string bytes(size, '\0');
    result = CreateOneOffEntryId(wideName.c_str(), u"SMTP", wideAddress.c_str(), &size,
                                 reinterpret_cast<BYTE*>(bytes.data()));
    if (FAILED(result)) {
        return result;
    }
    // The second call may set a size of its own; the string is cut to it because its length later
    // becomes the length of the binary property.
    bytes.resize(size);
    *out = std::move(bytes);
    return S_OK;
}

// The value only points into `bytes`, which must outlive it and must not be reallocated meanwhile,
// so a temporary string may not be passed for a value that is kept. The cast is needed because the
// MAPI structure has no const pointer.
SPropValue AttendeeBinaryValue(ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return value;
}

SPropValue AttendeeLongValue(ULONG tag, LONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    return value;
}

}  // namespace

std::string SmtpSearchKey(std::string_view address) {
    std::string key = "SMTP:";
    key.append(address);
    AsciiUpperInPlace(key.data(), key.size());
    key.push_back('\0');
    return key;
}

// The numbers are MAPI's recipient types: 1 is To, 2 is Cc and 3 is Bcc. An absent role arrives as
// an empty text and, like an unknown one, counts as To.
ULONG RoleToRecipientType(std::string_view role) {
    if (AsciiEqualIgnoreCase(role, "OPT-PARTICIPANT")) {
        return 2;
    }
    if (AsciiEqualIgnoreCase(role, "NON-PARTICIPANT")) {
        return 3;
    }
    return 1;
}

LONG ReplyCodeOfResponse(LONG response) {
    switch (response) {
        case 1:
        case 3:
        case 4:
            return 3;
        case 2:
            return 4;
        default:
            return 0;
    }
}

// Each kind from 10 to 14 has a status of its own here, and ExportAttendees asks for no other
// kind, so 0 does not arise there.
LONG ReplyKindTrackStatus(int kind) {
    switch (kind) {
        case 10:
        case 13:
            return 3;
        case 11:
            return 2;
        case 12:
        case 14:
            return 4;
        default:
            return 0;
    }
}

// Counts the bytes that are not continuation bytes, those of the form 10xxxxxx. The text is not
// checked for being valid UTF-8.
std::size_t Utf8CodePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Reads the sender properties and the recipient rows, settles who organizes, changes the roles for
// a reply, then adds one organizer and the attendees to the component. Errors up to the organizer
// leave the component as it was; running out of memory later leaves the properties already added.
HRESULT CalendarMapper::ExportAttendees(Component* component, bool responseCheck, LONG responseCode) {
    if (component == nullptr || source_.message == nullptr) {
        return E_INVALIDARG;
    }
    // The eight sender properties, and the class for a caller that has not read it.
    SizedSPropTagArray<9> senderTags = {
        9,
        {PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_ENTRYID, PR_SENDER_ADDRTYPE_W,
         PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, PR_SENT_REPRESENTING_ENTRYID,
         PR_SENT_REPRESENTING_ADDRTYPE_W, PROP_TAG(PT_STRING8, 0x001A)}};
    ULONG got = 0;
    SPropValue* read = nullptr;
    // Missing properties make GetProps return a warning, not a failure, so FAILED lets them
    // through and the values themselves are looked at below.
    HRESULT result = source_.message->GetProps(senderTags.AsTagArray(), MAPI_UNICODE, &got, &read);
    // Takes ownership before the result is looked at, so that every return below frees the block.
    std::unique_ptr<SPropValue, AttendeeMapiFree> ownedRead(read);
    if (FAILED(result)) {
        return result;
    }
    // The code below indexes the values by their place in the tag list, up to read[8], so the
    // count must match it.
    if (read == nullptr || got != 9) {
        return MAPI_E_CALL_FAILED;
    }
    // The eight sender properties must all be there. The ninth, the message class, is left out of
    // this check because a message may lack it or its kind may be known already.
    if ((result = FirstPropError(read, 8)) != S_OK) {
        return result;
    }
    // A kind that is already set is kept. The class was asked for as narrow text, so its type also
    // shows whether it was read.
    if (messageKind_ == 0 && PROP_TYPE(read[8].ulPropTag) == PT_STRING8) {
        messageKind_ = static_cast<std::uint8_t>(MessageClassIndex(read[8].Value.lpszA));
    }

    LPMAPITABLE table = nullptr;
    if (FAILED(result = source_.message->GetRecipientTable(MAPI_UNICODE, &table))) {
        return result;
    }
    SizedSPropTagArray<6> columns = {6,
                                     {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, kTagRecipientFlags,
                                      kTagRecipientTrackStatus, PR_RECIPIENT_TYPE, PR_ENTRYID}};
    SRowSet* rowSet = nullptr;
    result = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rowSet);
    // Released before the result is looked at, so the failure path needs no release of its own;
    // the rows fetched are a separate allocation.
    table->Release();
    std::unique_ptr<SRowSet, AttendeeRowsFree> ownedRows(rowSet);
    if (FAILED(result)) {
        return result;
    }
    // The rows are copied into plain values, so that MAPI's memory can go early and a reply can
    // change names and addresses in them.
    std::vector<AttendeeExportRow> rows;
    for (ULONG r = 0; rowSet != nullptr && r < rowSet->cRows; ++r) {
        const SPropValue* values = rowSet->aRow[r].lpProps;
        // A row without a property array is read as having no columns, which leaves all its flags
        // false.
        const ULONG count = values != nullptr ? rowSet->aRow[r].cValues : 0;
        AttendeeExportRow row;
        row.hasName = AttendeeText(AttendeeColumn(values, count, PR_DISPLAY_NAME_W), &row.name);
        row.hasAddress = AttendeeText(AttendeeColumn(values, count, PR_EMAIL_ADDRESS_W), &row.address);
        if (const SPropValue* flags = AttendeeColumn(values, count, kTagRecipientFlags)) {
            row.hasFlags = true;
            row.flags = flags->Value.l;
        }
        if (const SPropValue* track = AttendeeColumn(values, count, kTagRecipientTrackStatus)) {
            row.hasTrack = true;
            row.track = track->Value.l;
        }
        if (const SPropValue* type = AttendeeColumn(values, count, PR_RECIPIENT_TYPE)) {
            row.hasType = true;
            row.type = type->Value.l;
        }
        row.entryId = AttendeeBinary(AttendeeColumn(values, count, PR_ENTRYID));
        rows.push_back(std::move(row));
    }
    ownedRows.reset();

    // The organizer: whom the sender represents, the sender, the account, the caller's texts.
    std::string organizerName;
    std::string organizer;
    // read[6] is the entry of whom the sender represents and read[2] the sender's own. The second
    // lookup runs only when the first gives no address.
    if (!AttendeeBookAddress(source_.addressBook, AttendeeBinary(&read[6]), &organizer, &organizerName) &&
        !AttendeeBookAddress(source_.addressBook, AttendeeBinary(&read[2]), &organizer, &organizerName)) {
        // Here the second user text serves as the address and the first as the name. An empty
        // address counts as having no account.
        std::string accountAddress =
            source_.profile != nullptr ? source_.profile->SecondUserText() : std::string();
        if (!accountAddress.empty()) {
            organizerName = source_.profile->FirstUserText();
            organizer = std::move(accountAddress);
        } else if (source_.displayName != nullptr && source_.address != nullptr) {
            // The caller's texts are used only as a pair; with one of them null there is no
            // organizer and the export ends before anything is added.
            organizerName = win32::Utf16ToUtf8(win32::WideView(source_.displayName));
            organizer = win32::Utf16ToUtf8(win32::WideView(source_.address));
        } else {
            return MAPI_E_BAD_VALUE;
        }
    }
    ownedRead.reset();

    bool hasReplyCode = false;
    LONG replyCode = 0;
    if (messageKind_ == kKindAppointment || messageKind_ == kKindTask) {
        hasReplyCode = true;
        replyCode = ReplyCodeOfResponse(responseCode);
    } else if (messageKind_ >= kKindFirstReply && messageKind_ <= kKindLastReply) {
        // The organizer's row and the answering sender change places.
        auto at = std::find_if(rows.begin(), rows.end(), [](const AttendeeExportRow& row) {
            // The flags must equal the organizer value exactly; a row with further bits set is not
            // taken for the organizer's.
            return row.hasFlags && row.flags == kRecipientOrganizer;
        });
        // Without an organizer row a reply has nobody to be addressed to.
        if (at == rows.end()) {
            return E_INVALIDARG;
        }
        // If a@x answers a meeting of b@x, the organizer chosen so far is a@x and the row holds
        // b@x. After the exchange the organizer is b@x, and the row is written as the attendee
        // a@x.
        if (at->hasAddress) {
            std::swap(organizer, at->address);
        }
        if (at->hasName) {
            std::swap(organizerName, at->name);
        }
        // Set even when the row had no status, so that the answer is always written for the one
        // who replies.
        at->hasTrack = true;
        at->track = ReplyKindTrackStatus(messageKind_);
        // The row now stands for the sender: its book entry is the organizer's.
        at->entryId.clear();
    }

    // Held by the pointer until AddProperty takes it over.
    std::unique_ptr<Property> organizerProperty(
        NewAttendeeProperty(Calendar::kPropertyOrganizer, organizer, organizerName));
    if (organizerProperty == nullptr) {
        return E_OUTOFMEMORY;
    }
    component->AddProperty(organizerProperty.release());

    // One attendee an address, the last row of an address winning, in the table's order.
    std::set<std::string> written{organizer};
    // The set starts with the organizer's address, so the organizer is not listed as an attendee
    // too. The pointers go into `rows`, which must not change its size from here on.
    std::vector<const AttendeeExportRow*> chosen;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        // Going backwards makes the last row of an address the first one seen. Rows a, b, a give
        // the last a and then b; the reversal turns this into b, a. Addresses that differ in case
        // count as different.
        if (row->hasAddress && written.insert(row->address).second) {
            chosen.push_back(&*row);
        }
    }
    std::reverse(chosen.begin(), chosen.end());
    for (const AttendeeExportRow* row : chosen) {
        std::string address;
        // The book's address goes before the row's. The duplicates above were judged by the row's
        // own address, so two rows may still end up with the same one here.
        if (!AttendeeBookAddress(source_.addressBook, row->entryId, &address, nullptr)) {
            address = row->address;
        }
        std::unique_ptr<Property> attendee(NewAttendeeProperty(Calendar::kPropertyAttendee, address,
                                                               row->hasName ? row->name : std::string()));
        if (attendee == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The account's own row, whatever the case of its letters: its answer is the item's.
        if (responseCheck && responseCode != 0 && source_.profile != nullptr &&
            source_.profile->IsOwnerAddress(address)) {
            // A response code of 0 does not come here; the account's row is then treated like the
            // others.
            SetAttendeeWord(attendee.get(), Calendar::kParameterPartStat, ResponseToPartStat(responseCode));
        } else if (row->hasTrack) {
            // For an appointment or task without the response check, the one code made from
            // responseCode stands in for the status of every row that has one. In the other cases
            // the row's own number is used.
            const int status = hasReplyCode && !responseCheck ? replyCode : row->track;
            SetAttendeeWord(attendee.get(), Calendar::kParameterPartStat, ResponseToPartStat(status));
        }
        if (row->hasType) {
            SetAttendeeWord(attendee.get(), Calendar::kParameterRole,
                            RecipientTypeToRole(static_cast<ULONG>(row->type)));
        }
        SetAttendeeWord(attendee.get(), Calendar::kParameterRsvp, "TRUE");
        component->AddProperty(attendee.release());
    }
    return S_OK;
}

// Writes the organizer as sender properties, turns the attendees into recipient rows, and finally
// stores the meeting status and a serialized copy of the rows. Without copyToRows the organizer
// and the rows are left out, but the attendee names, the reply status and, in event mode, the
// meeting status are still worked out.
HRESULT CalendarMapper::ImportAttendees(Component* component, bool eventMode, bool copyToRows) {
    if (component == nullptr) {
        return E_INVALIDARG;
    }
    // Stays -1 when there are no attendees, so that a status from an earlier import does not
    // linger.
    replyStatus_ = -1;
    const bool taskPublish = importMethod_ == kMethodPublish && !target_.rfc822 && !eventMode;
    // A null table makes the loop below gather names and statuses only, and also prevents the
    // serialized copy at the end.
    ITableData* table = copyToRows ? target_.recipients : nullptr;
    // Unless the target is marked untouched, old rows go first and the new ones are numbered from
    // 0. An untouched target keeps its rows, and the attendees are merged into them.
    if (table != nullptr && !target_.untouched) {
        ULONG deleted = 0;
        (void)table->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
    }
    // The uses of this and of writeBinary drop the result: one property that cannot be written
    // does not stop the import.
    auto writeText = [this](ULONG tag, const std::string& text) {
        return WriteUtf8(tag, text, kPropChanged);
    };
    auto writeBinary = [this](ULONG tag, const std::string& bytes) {
        SPropValue value = AttendeeBinaryValue(tag, bytes);
        return WriteValue(&value, kPropChanged);
    };
    // Without a profile the address passes through unchanged.
    auto profileMapped = [this](const std::string& address) {
        return target_.profile != nullptr ? target_.profile->MapAliasToPrimaryAddress(address) : address;
    };

    // The first attendee's address and name, which a published task takes as its people.
    Property* firstAttendee = component->GetProperty(Calendar::kPropertyAttendee);
    std::string firstAddress;
    // False also for an attendee whose value is not text; the first attendee then stands in for
    // nobody below.
    const bool hasFirst = firstAttendee != nullptr && AttendeeValueText(firstAttendee, &firstAddress);
    const std::string firstName = hasFirst ? AttendeeName(firstAttendee, firstAddress) : std::string();

    HRESULT result = S_OK;
    // Collects bits: the organizer part may set the first, and event mode adds the others before
    // writing them. Outside event mode it is not stored.
    LONG meetingStatus = 0;
    Property* organizerProperty = component->GetProperty(Calendar::kPropertyOrganizer);
    if (organizerProperty != nullptr && copyToRows) {
        std::string representing;
        // The value must be a calendar address and yield text. Without it, no PR_SENT_REPRESENTING
        // property is written.
        const bool hasRepresenting = Calendar::AsCalAddressValue(organizerProperty->GetValue()) != nullptr &&
                                     AttendeeValueText(organizerProperty, &representing);
        if (hasRepresenting) {
            representing = profileMapped(representing);
        }
        // G: the CN when it is text, else R; mapped like R.
        std::string given;
        bool hasGiven = AttendeeCommonName(organizerProperty, &given);
        if (!hasGiven && hasRepresenting) {
            given = representing;
            hasGiven = true;
        }
        if (hasGiven) {
            given = profileMapped(given);
        }
        std::string delegate;
        std::string delegateName;
        bool hasDelegate = false;
        // SENT-BY names who acts for the organizer and is taken first. Only in its absence does a
        // published task use its first attendee as the sender.
        if (const Calendar::CalAddressValue* sentBy = Calendar::AsCalAddressValue(
                organizerProperty->GetParameterValue(Calendar::kParameterSentBy))) {
            delegate = profileMapped(sentBy->GetString());
            delegateName = delegate;
            hasDelegate = true;
        } else if (taskPublish && hasFirst) {
            delegate = firstAddress;
            delegateName = firstName;
            hasDelegate = true;
        }
        if (hasDelegate) {
            if (!taskPublish) {
                (void)writeText(kTagCreatorName, delegateName);
            }
            (void)writeText(PR_SENDER_NAME_W, delegateName);
            // The delegate sent it: its address goes with its name, entry and search key.
            (void)writeText(PR_SENDER_EMAIL_ADDRESS_W, delegate);
            std::string entryId;
            // Failing to build an identifier ends the import, unlike a failed write; properties
            // written up to here stay.
            if (FAILED(result = NewAttendeeEntryId(delegateName, delegate, &entryId))) {
                return result;
            }
            (void)writeBinary(kTagCreatorEntryId, entryId);
            (void)writeBinary(PR_SENDER_ENTRYID, entryId);
            (void)writeBinary(PR_SENDER_SEARCH_KEY, SmtpSearchKey(delegate));
        }
        if (hasGiven && hasRepresenting) {
            // The same two-character rule as for attendees: a CN of one letter gives way to the
            // address.
            std::string shown = Utf8CodePoints(given) >= 2 ? given : representing;
            if (taskPublish) {
                // The organizer's name has to be stored before the first attendee replaces `shown`
                // and `representing` just below; afterwards it would be lost.
                std::uint16_t id = 0;
                if (target_.names && target_.names(kTaskSenderName, &id)) {
                    (void)writeText(PROP_TAG(PT_UNICODE, id), shown);
                }
                if (hasFirst) {
                    representing = firstAddress;
                    shown = firstName;
                }
            }
            (void)writeText(PR_SENT_REPRESENTING_NAME_W, shown);
            // The address held so far has to be read before the write below replaces it. A
            // different one marks the item as forwarded. The same one marks it as received, unless
            // it is the account's own, where the status stays 0. Without a profile no address
            // counts as the account's own.
            const SPropValue* before = nullptr;
            if (target_.list != nullptr &&
                target_.list->Lookup(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, &before) == 0 &&
                before != nullptr && PROP_TYPE(before->ulPropTag) == PT_UNICODE) {
                // Copied out of the list, since the write that follows may change the list.
                const std::string held = win32::Utf16ToUtf8(win32::WideView(before->Value.lpszW));
                if (held != representing) {
                    meetingStatus = kMeetingStatusForwarded;
                } else if (target_.profile == nullptr || !target_.profile->IsOwnerAddress(representing)) {
                    meetingStatus = kMeetingStatusReceived;
                }
            }
            (void)writeText(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, representing);
            std::string entryId;
            if (FAILED(result = NewAttendeeEntryId(shown, representing, &entryId))) {
                return result;
            }
            (void)writeBinary(PR_SENT_REPRESENTING_ENTRYID, entryId);
            (void)writeBinary(PR_SENT_REPRESENTING_SEARCH_KEY, SmtpSearchKey(representing));
            // Comes after the exchange above, so the owner of a published task is its first
            // attendee when there is one.
            if (!eventMode) {
                std::uint16_t id = 0;
                if (target_.names && target_.names(kTaskOwner, &id)) {
                    (void)writeText(PROP_TAG(PT_UNICODE, id), shown);
                }
            }
        }
    }

    // The attendees, in order.
    hasAttendees_ = firstAttendee != nullptr;
    // Display names each followed by a semicolon, such as "A;B;"; the last semicolon is taken off
    // after the loop.
    std::string allAttendees;
    ULONG nextRow = 0;
    Calendar::Iterator* cursor = nullptr;
    for (Property* attendee = component->FirstProperty(&cursor, Calendar::kPropertyAttendee);
         attendee != nullptr; attendee = component->NextProperty(&cursor)) {
        // Stays empty when the value is not text. The attendee is still counted and still gets a
        // row.
        std::string address;
        (void)AttendeeValueText(attendee, &address);
        const std::string name = AttendeeName(attendee, address);
        allAttendees += name;
        allAttendees += ';';
        const std::string partStat = AttendeeWordOf(attendee, Calendar::kParameterPartStat);
        // Each attendee overwrites this, so the last one decides. That suits a reply, which
        // carries a single attendee.
        replyStatus_ = AttendeeHasWord(attendee, Calendar::kParameterPartStat)
                           ? PartStatToResponse(partStat.c_str())
                           : -1;
        if (table == nullptr) {
            continue;
        }
        std::string entryId;
        if (FAILED(result = NewAttendeeEntryId(name, address, &entryId))) {
            // Leaving the loop early has to free the cursor by hand, as nothing else here holds
            // it.
            Component::FreeIterator(&cursor);
            return result;
        }
        // Named variables, because the row below only points to their characters and must find
        // them alive when the table copies it.
        const std::u16string wideName = win32::Utf8ToUtf16(name);
        const std::u16string wideAddress = win32::Utf8ToUtf16(address);
        const std::string searchKey = SmtpSearchKey(address);
        // The order matters: the first four columns identify the row, and the merge below starts
        // at index 4 so as to replace only the others.
        SPropValue row[kImportedRowColumns] = {};
        row[0] = AttendeeLongValue(PR_ROWID, 0);
        // Four zero bytes for now. numberRow later fills them in place, so the pointer taken in
        // the next line stays valid.
        std::string instanceKey(4, '\0');
        row[1] = AttendeeBinaryValue(PR_INSTANCE_KEY, instanceKey);
        row[2] = AttendeeBinaryValue(PR_SEARCH_KEY, searchKey);
        row[3] = AttendeeBinaryValue(PR_ENTRYID, entryId);
        row[4].ulPropTag = PR_RESPONSIBILITY;
        row[4].Value.b = 0;
        row[5].ulPropTag = PR_DISPLAY_NAME_W;
        row[5].Value.lpszW = const_cast<WCHAR*>(wideName.c_str());
        row[6] = AttendeeLongValue(PR_DISPLAY_TYPE, 0);
        row[7] = AttendeeLongValue(
            PR_RECIPIENT_TYPE,
            static_cast<LONG>(RoleToRecipientType(AttendeeWordOf(attendee, Calendar::kParameterRole))));
        row[8].ulPropTag = PR_ADDRTYPE_W;
        row[8].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
        row[9].ulPropTag = PR_EMAIL_ADDRESS_W;
        row[9].Value.lpszW = const_cast<WCHAR*>(wideAddress.c_str());
        row[10] = AttendeeLongValue(PR_OBJECT_TYPE, MAPI_MAILUSER);
        row[11].ulPropTag = kTagRecipientDisplayName;
        row[11].Value.lpszW = const_cast<WCHAR*>(wideName.c_str());
        row[12] = AttendeeLongValue(kTagRecipientFlags, kRecipientSendable);
        row[13] = AttendeeLongValue(kTagRecipientTrackStatus, PartStatToResponse(partStat.c_str()));
        // Gives the row its number and the same number, little-endian, as its instance key: 258
        // becomes 02 01 00 00.
        auto numberRow = [&](ULONG number) {
            row[0].Value.l = static_cast<LONG>(number);
            for (int i = 0; i < 4; ++i) {
                instanceKey[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
            }
        };

        if (target_.untouched) {
            // The row of the same entry identifier takes the new values; a new one goes at the end.
            LONG highestNumber = -1;
            // Ends in one of three ways: a read error, the end of the table, where the row is
            // added, or a row with the same entry identifier, which is updated.
            for (ULONG position = 0;; ++position) {
                SRow* existing = nullptr;
                if (FAILED(table->HrEnumRow(position, &existing))) {
                    break;  // the table cannot be read: nothing is written
                }
                // The merged values below still point into this block, so it must live until
                // HrModifyRow has returned.
                std::unique_ptr<SRow, AttendeeMapiFree> ownedExisting(existing);
                // Reading past the last row succeeds with a null row, which here means that no row
                // matched.
                if (existing == nullptr) {
                    // A row number no row holds: the position, or past the highest number seen.
                    numberRow(std::max<ULONG>(position, static_cast<ULONG>(highestNumber + 1)));
                    SRow added{0, kImportedRowColumns, row};
                    (void)table->HrInsertRow(position, &added);
                    break;
                }
                const SPropValue* number = AttendeeColumn(existing->lpProps, existing->cValues, PR_ROWID);
                if (number != nullptr) {
                    // Numbers need not follow positions. With rows numbered 0 and 5 the new row is
                    // at position 2 but gets 6, as 2 or 3 might one day collide. In an empty table
                    // -1 leads to 0.
                    highestNumber = std::max<LONG>(highestNumber, number->Value.l);
                }
                // The identifier contains the display name as well as the address, so a known
                // address under a new name does not match and gets a row of its own.
                if (AttendeeBinary(AttendeeColumn(existing->lpProps, existing->cValues, PR_ENTRYID)) !=
                    entryId) {
                    continue;
                }
                // Columns 5 to 14 replace the row's own; those it lacks are added, so that an
                // answer reaches a row that never had a track status.
                std::vector<SPropValue> merged(existing->lpProps, existing->lpProps + existing->cValues);
                for (ULONG c = 4; c < kImportedRowColumns; ++c) {
                    auto same = std::find_if(merged.begin(), merged.end(), [&](const SPropValue& value) {
                        // Compared without the type, so that a narrow text or an error value of
                        // the same property is replaced, not joined by a second column of that
                        // identifier.
                        return PROP_ID(value.ulPropTag) == PROP_ID(row[c].ulPropTag);
                    });
                    if (same != merged.end()) {
                        *same = row[c];
                    } else {
                        merged.push_back(row[c]);
                    }
                }
                SRow modified{0, static_cast<ULONG>(merged.size()), merged.data()};
                (void)table->HrModifyRow(&modified);
                break;
            }
        } else {
            numberRow(nextRow);
            SRow added{0, kImportedRowColumns, row};
            // The number advances only when the row went in, so a refused row leaves no gap and
            // the next attendee takes its place.
            if (SUCCEEDED(table->HrInsertRow(nextRow, &added))) {
                ++nextRow;
            }
        }
    }

    if (eventMode) {
        // A single attendee without name or address leaves just ";", which is no list; such an
        // event is not marked as a meeting here.
        if (allAttendees.size() > 1) {
            allAttendees.pop_back();
            std::uint16_t id = 0;
            if (target_.names && target_.names(kApptAllAttendees, &id)) {
                (void)writeText(PROP_TAG(PT_UNICODE, id), allAttendees);
            }
            meetingStatus |= kMeetingStatusMeeting;
            (void)writeText(PR_DISPLAY_TO_W, allAttendees);
        }
        // Added whether or not there are attendees, and beside the bits set before.
        if (importMethod_ == kMethodCancel) {
            meetingStatus |= kMeetingStatusCanceled;
        }
        // The tag carries only the type, with identifier 0, because the property is given by name
        // in the next call.
        SPropValue status = AttendeeLongValue(PT_LONG, meetingStatus);
        result = WriteNamed(kApptMeetingStatus, &status, kPropChanged);
    }
    if (table != nullptr && hasAttendees_) {
        PropValue stored;
        // Runs after the loop, so that the copy holds all the rows, including those an untouched
        // target already had.
        const HRESULT serialised = SerializeRecipientTable(table, PR_RECIPIENTS_DATA, &stored);
        if (SUCCEEDED(serialised)) {
            (void)WriteValue(&stored, kPropChanged);
        }
        // A table too long to keep a copy of (no blind copies among its many rows) is no failure:
        // its rows are all there.
        result = serialised == MAPI_E_NOT_FOUND ? S_OK : serialised;
    }
    return result;
}

}  // namespace sorvan::CalendarMapping
