// The mapper's frame, the export of the common properties and of journals, the date-time values
// and the UID generator. The import is in calendar_import.cpp, the zones in calendar_zone.cpp.
#include "mapi/common/calendar/calendar_mapper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/object/server_objects.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/process_values.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/random.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {

namespace {

// The last year the calendar format can write (its years have four digits).
constexpr int kLastWrittenYear = 9999;

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::Property;

// Blocks from MAPI must go back through MAPIFreeBuffer and not delete. The methods below wrap each
// returned pointer before they check the result, so that every early return frees it.
struct MapiFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
template <typename T>
using MapiPtr = std::unique_ptr<T, MapiFree>;

// The message kinds (row 0 unused); the MIME convertor reads its kinds from here too.
constexpr const char* kMessageClasses[] = {
    nullptr,
    "IPM.Note",
    "IPM.StickyNote",
    "IPM.Activity",
    "IPM.Appointment",
    "IPM.Contact",
    "IPM.DistList",
    "IPM.Task",
    "IPM.Schedule.Meeting.Request",
    "IPM.Schedule.Meeting.Canceled",
    "IPM.Schedule.Meeting.Resp.Pos",
    "IPM.Schedule.Meeting.Resp.Tent",
    "IPM.Schedule.Meeting.Resp.Neg",
    "IPM.TaskRequest.Accept",
    "IPM.TaskRequest.Decline",
    "IPM.TaskRequest.Update",
    "IPM.TaskRequest",
    "IPM.Note.SMIME",
    "IPM.Note.SMIME.MultipartSigned",
    "REPORT.IPM.Note.IPNRN",
};

// The cases are row numbers of kMessageClasses: 8 is the meeting request, 10 to 12 the meeting
// responses, 16 the task request. Moving a row there changes the METHOD written here. Row 0, an
// unknown class, falls to PUBLISH like the plain items.
std::uint8_t MethodOfKind(int kind) {
    switch (kind) {
        case 8:
        case 16:
            return 2;  // REQUEST
        case 9:
            return 5;  // CANCEL
        case 15:
            return 6;  // REFRESH
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
            return 3;  // REPLY
        default:
            return 1;  // PUBLISH
    }
}

// GetProps marks a property it cannot give with the type PT_ERROR, so a match on the type also
// shows that the value is there.
bool HasType(const SPropValue& value, ULONG type) {
    return PROP_TYPE(value.ulPropTag) == type;
}

// Each text of a multi-valued text value in UTF-8 (a text that does not convert is left out).
std::vector<std::string> Utf8Texts(const SPropValue& value) {
    std::vector<std::string> texts;
    if (HasType(value, PT_MV_STRING8)) {
        // A null entry becomes an empty text here, while the wide branch below leaves it out.
        for (ULONG i = 0; i < value.Value.MVszA.cValues; ++i) {
            const char* text = value.Value.MVszA.lppszA[i];
            texts.emplace_back(text != nullptr ? text : "");
        }
        return texts;
    }
    // Any other type, the PT_ERROR of a missing property included, gives an empty list.
    if (!HasType(value, PT_MV_UNICODE)) {
        return texts;
    }
    for (ULONG i = 0; i < value.Value.MVszW.cValues; ++i) {
        // Each entry is dressed up as a single PT_UNICODE value so that Utf8Of does the
        // conversion.
        SPropValue one{};
        one.ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(value.ulPropTag));
        one.Value.lpszW = value.Value.MVszW.lppszW[i];
        std::string text;
        if (one.Value.lpszW != nullptr && Utf8Of(one, &text)) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

// Takes over the property and passes it on to the component, so callers may hand in a bare new. A
// value belongs to the property once AddValue accepts it; a refused one is deleted here. The
// property is added even when texts is empty.
Property* AddTexts(Component* component, Property* property, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        auto* value = new Calendar::StrValueRestricted(text.c_str(), text.size(), 0);
        if (!property->AddValue(value, 0)) {
            delete value;
        }
    }
    component->AddProperty(property);
    return property;
}

SYSTEMTIME FieldsOf(const DateTimeValue& value) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(value.GetYear());
    time.wMonth = static_cast<WORD>(value.GetMonth());
    time.wDay = static_cast<WORD>(value.GetDay());
    time.wHour = static_cast<WORD>(value.GetHour());
    time.wMinute = static_cast<WORD>(value.GetMinute());
    // A leap second reads as the last second of its minute.
    time.wSecond = static_cast<WORD>(std::min(value.GetSecond(), 59));
    return time;
}

// 1601 to 30827 are the years a SYSTEMTIME can hold. Second 60 passes because FieldsOf lowers it
// to 59. The day is checked against 31 whatever the month; a date like 31 April is refused later,
// by the system's conversion. The check must come before FieldsOf, whose casts to WORD would turn
// a negative field into a large one.
bool FieldsInRange(const DateTimeValue& value) {
    return value.GetYear() >= 1601 && value.GetYear() <= 30827 && value.GetMonth() >= 1 &&
           value.GetMonth() <= 12 && value.GetDay() >= 1 && value.GetDay() <= 31 && value.GetHour() >= 0 &&
           value.GetHour() <= 23 && value.GetMinute() >= 0 && value.GetMinute() <= 59 &&
           value.GetSecond() >= 0 && value.GetSecond() <= 60;
}

}  // namespace

// The index found is also the position of the name's tag in the source's knownTags, which
// ReadNamedProps relies on, so both arrays must keep the same order. Returns -1 for a name not in
// the table.
int WellKnownIndex(const NamedName& name) {
    const MAPINAMEID* names = WellKnownNames();
    for (ULONG i = 0; i < kWellKnownNameCount; ++i) {
        const MAPINAMEID& known = names[i];
        if (known.lpguid == nullptr || *known.lpguid != *name.set) {
            continue;
        }
        // A name with a string is compared by its text and one without by its number; an entry of
        // the other kind never matches, even within the same set.
        if (name.string != nullptr) {
            if (known.ulKind == MNID_STRING && known.Kind.lpwstrName != nullptr &&
                std::u16string_view(known.Kind.lpwstrName) == std::u16string_view(name.string)) {
                return static_cast<int>(i);
            }
        } else if (known.ulKind == MNID_ID && static_cast<ULONG>(known.Kind.lID) == name.number) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The returned function keeps both pointers as they are, so the cache and the profile must outlive
// it. Without a cache the lookup itself is empty.
NamedIdLookup CacheLookup(NamedPropCache* names, ProfileContext* profile) {
    if (names == nullptr) {
        return {};
    }
    return [names, profile](const NamedName& name, std::uint16_t* id) {
        // Read at each call and not when the function is made, so a later change in the profile is
        // seen.
        const ULONG signature = profile != nullptr ? profile->Identifier(ProfileId::kNameSignature) : 0;
        ULONG found = 0;
        const ULONG kind = name.string != nullptr ? MNID_STRING : MNID_ID;
        // Named properties have identifiers from 0x8000 to 0xFFFE. Anything else counts as not
        // found, and id is left as it was.
        if (FAILED(names->GetPropId(signature, *name.set, name.string, name.number, kind, &found, 0)) ||
            found < 0x8000 || found > 0xFFFE) {
            return false;
        }
        *id = static_cast<std::uint16_t>(found);
        return true;
    };
}

CalendarMapper::CalendarMapper() = default;
CalendarMapper::~CalendarMapper() = default;

void CalendarMapper::SetExportSource(const ExportSource& source) {
    source_ = source;
    serverMessage_ = false;
    if (source.message != nullptr) {
        void* server = nullptr;
        // The query is a probe: the reference it returns is released at once and just the answer
        // is kept. It lets ReadNamedProps use the known tags instead of asking the message.
        if (SUCCEEDED(source.message->QueryInterface(IID_SORVAN_IMessage, &server)) && server != nullptr) {
            serverMessage_ = true;
            static_cast<IUnknown*>(server)->Release();
        }
    }
}

void CalendarMapper::SetZone(const TIME_ZONE_INFORMATION& zone, const char* zoneName) {
    zone_ = zone;
    // Null and an empty name differ: with null, SetDateTimeValue writes UTC times and zone_ does
    // not enter into them.
    hasZoneName_ = zoneName != nullptr;
    zoneName_ = zoneName != nullptr ? zoneName : "";
}

// Works once per mapper: while a tree exists, a further call returns S_OK and leaves it as it is,
// even for another kind. A failed export drops the tree, so the next call starts anew.
HRESULT CalendarMapper::Export(std::uint8_t kind) {
    if (root_ != nullptr) {
        return S_OK;
    }
    if (kind != kExportEvent && kind != kExportTask && kind != kExportJournal) {
        return E_INVALIDARG;
    }
    // The root must exist before the item is exported, since ExportCommon puts METHOD on it and
    // ExportJournal attaches the journal to it.
    root_.reset(new (std::nothrow) Component(Calendar::kComponentVCalendar));
    if (root_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    try {
        root_->AddTextProperty(Calendar::kPropertyCalScale, "GREGORIAN");
        root_->AddTextProperty(Calendar::kPropertyProdId, ProductText().c_str());
        root_->AddTextProperty(Calendar::kPropertyVersion, "2.0");
        // The zone comes first, and its failure means that no item is exported.
        result = ExportTimeZone();
        if (SUCCEEDED(result)) {
            result = kind == kExportEvent  ? ExportEvent()
                     : kind == kExportTask ? ExportTask()
                                           : ExportJournal();
        }
    } catch (const std::bad_alloc&) {
        result = E_OUTOFMEMORY;
    }
    // A half-built tree must not stay: WriteTo would write it, and the next Export would take it
    // for finished. The zone name goes with it.
    if (FAILED(result)) {
        root_.reset();
        hasZoneName_ = false;
        zoneName_.clear();
    }
    return result;
}

// Needs a tree, so it answers E_INVALIDARG before an export and after a failed one.
// Component::Write signals success with 0.
HRESULT CalendarMapper::WriteTo(Stream* stream) {
    if (root_ == nullptr || stream == nullptr) {
        return E_INVALIDARG;
    }
    return root_->Write(stream, nullptr) == 0 ? S_OK : E_FAIL;
}

// On success values has exactly count entries in the order of names, and the caller frees the
// block with MAPIFreeBuffer; on failure it is null. A property that is missing, or whose name the
// store lacks, is no failure: its entry has the type PT_ERROR and the code MAPI_E_NOT_FOUND.
HRESULT CalendarMapper::ReadNamedProps(const NamedName* names, ULONG count, ULONG flags,
                                       SPropValue** values) {
    *values = nullptr;
    if (source_.message == nullptr) {
        return E_INVALIDARG;
    }
    std::vector<ULONG> ids(count, 0);
    // A server message with known tags needs no call for the identifiers. A name outside the table
    // keeps the identifier 0 and is reported as not found.
    if (serverMessage_ && source_.knownTags != nullptr) {
        for (ULONG i = 0; i < count; ++i) {
            const int index = WellKnownIndex(names[i]);
            if (index >= 0 && static_cast<ULONG>(index) < source_.knownTags->cValues) {
                const ULONG tag = source_.knownTags->aulPropTag[index];
                ids[i] = PROP_TYPE(tag) == PT_ERROR ? 0 : PROP_ID(tag);
            }
        }
    } else {
        // Both vectors have their full size from the start, so the addresses taken of the records
        // stay valid.
        std::vector<MAPINAMEID> records(count);
        std::vector<MAPINAMEID*> pointers(count);
        for (ULONG i = 0; i < count; ++i) {
            records[i] = NameRecord(names[i]);
            pointers[i] = &records[i];
        }
        SPropTagArray* tags = nullptr;
        const HRESULT looked = source_.message->GetIDsFromNames(count, pointers.data(), 0, &tags);
        MapiPtr<SPropTagArray> ownedTags(tags);
        // Names that could not be resolved come back as a warning, which FAILED lets pass; their
        // entries are PT_ERROR and become 0 below.
        if (FAILED(looked)) {
            return looked;
        }
        if (tags == nullptr || tags->cValues != count) {
            return MAPI_E_CALL_FAILED;
        }
        for (ULONG i = 0; i < count; ++i) {
            const ULONG tag = tags->aulPropTag[i];
            ids[i] = PROP_TYPE(tag) == PT_ERROR || PROP_ID(tag) < 0x8000 ? 0 : PROP_ID(tag);
        }
    }
    // Names the store lacks are asked for as an identifier nothing holds, so they come back
    // "not found" like any absent value.
    SPropTagArray* asked = nullptr;
    if (MAPIAllocateBuffer(CbNewSPropTagArray(count), reinterpret_cast<void**>(&asked)) != S_OK) {
        return E_OUTOFMEMORY;
    }
    MapiPtr<SPropTagArray> ownedAsked(asked);
    asked->cValues = count;
    for (ULONG i = 0; i < count; ++i) {
        ULONG type = names[i].type;
        // Without MAPI_UNICODE the text types are asked for in their 8-bit form, and the other
        // types stay as they are.
        if ((flags & MAPI_UNICODE) == 0) {
            type = type == PT_UNICODE ? PT_STRING8 : type == PT_MV_UNICODE ? PT_MV_STRING8 : type;
        }
        asked->aulPropTag[i] = ids[i] != 0 ? PROP_TAG(type, ids[i]) : PROP_TAG(type, 0x7FFE);
    }
    ULONG got = 0;
    SPropValue* read = nullptr;
    const HRESULT result = source_.message->GetProps(asked, flags, &got, &read);
    MapiPtr<SPropValue> ownedRead(read);
    // GetProps answers with a warning when some properties are missing, so FAILED stops at real
    // errors and the entries carry their own codes.
    if (FAILED(result)) {
        return result;
    }
    if (read == nullptr || got != count) {
        return MAPI_E_CALL_FAILED;
    }
    // The entry is overwritten whatever the store answered for the placeholder identifier, so the
    // caller sees the same absence in both cases.
    for (ULONG i = 0; i < count; ++i) {
        if (ids[i] == 0) {
            read[i].ulPropTag = PROP_TAG(PT_ERROR, 0);
            read[i].Value.err = MAPI_E_NOT_FOUND;
        }
    }
    *values = ownedRead.release();
    return S_OK;
}

// Returns false for every type but the two text types, the PT_ERROR of a missing property
// included, and then leaves out alone. Callers use it as a test for presence.
bool Utf8Of(const SPropValue& value, std::string* out) {
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8) {
        // Texts asked for without MAPI_UNICODE come in the system code page, which is UTF-8 here.
        *out = value.Value.lpszA != nullptr ? value.Value.lpszA : "";
        return true;
    }
    if (PROP_TYPE(value.ulPropTag) != PT_UNICODE) {
        return false;
    }
    *out = win32::Utf16ToUtf8(win32::WideView(value.Value.lpszW));
    return true;
}

// A text property too long for GetProps, read through its stream: at most as many UTF-16 units
// as a DESCRIPTION keeps bytes (so a longer text still reaches the writer, which cuts it at a code
// point), a lone high surrogate at the cut dropped. False when the stream cannot be opened or read.
bool ReadLongText(IMessage* message, ULONG tag, std::string* out) {
    LPUNKNOWN unknown = nullptr;
    if (FAILED(message->OpenProperty(tag, &IID_IStream, 0, 0, &unknown)) || unknown == nullptr) {
        return false;
    }
    auto* stream = static_cast<IStream*>(unknown);
    std::u16string text;
    char16_t buffer[16384];
    bool read = true;
    // Reads up to 32768 bytes at a time, so the last round can go past the limit; the text is
    // shortened after the loop.
    while (text.size() < kMostDescriptionBytes) {
        ULONG got = 0;
        if (FAILED(stream->Read(buffer, sizeof buffer, &got))) {
            read = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // Read counts in bytes, so the count is halved to get UTF-16 units.
        text.append(buffer, got / sizeof(char16_t));
    }
    stream->Release();
    if (!read) {
        return false;
    }
    if (text.size() > kMostDescriptionBytes) {
        text.resize(kMostDescriptionBytes);
    }
    // Trailing nulls go first, since one of them would hide a lone surrogate from the check below.
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    // 0xD800 to 0xDBFF open a pair. If the cut fell between the halves, as with 0xD83D kept and
    // 0xDE00 lost, the first half alone is no character.
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        text.pop_back();
    }
    *out = win32::Utf16ToUtf8(text);
    return true;
}

// MAPI_E_NOT_FOUND is the usual answer for an unset property and is passed over. Any other error
// stops the export, so that a value that could not be read is not taken for one that was never
// set.
HRESULT FirstPropError(const SPropValue* values, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        if (PROP_TYPE(values[i].ulPropTag) == PT_ERROR && values[i].Value.err != MAPI_E_NOT_FOUND) {
            return values[i].Value.err;
        }
    }
    return S_OK;
}

// Adds what the kinds of item share to component, but also sets messageKind_ and method_ and
// replaces METHOD on the root, so root_ must exist. The numbers used with read below are positions
// in kNames; a name inserted in the middle would shift them.
HRESULT CalendarMapper::ExportCommon(Component* component) {
    static const NamedName kNames[] = {kCommonPrivate, kCommonCompanies, kCommonBilling,
                                       kCommonMileage, kKeywords,        kMeetingStampTime};
    constexpr ULONG kCount = std::size(kNames);
    SPropValue* read = nullptr;
    HRESULT result = ReadNamedProps(kNames, kCount, MAPI_UNICODE, &read);
    MapiPtr<SPropValue> owned(read);
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(read, kCount)) != S_OK) {
        return result;
    }
    const SPropValue& isPrivate = read[0];
    // CLASS is left out when the flag was never set; a stored false gives PUBLIC.
    if (HasType(isPrivate, PT_BOOLEAN)) {
        component->AddTextProperty(Calendar::kPropertyClass, isPrivate.Value.b != 0 ? "PRIVATE" : "PUBLIC");
    }
    if (HasType(read[4], PT_MV_UNICODE) || HasType(read[4], PT_MV_STRING8)) {
        AddTexts(component, new Property(Calendar::kPropertyCategories), Utf8Texts(read[4]));
    }
    FILETIME stamp{};
    // Without a stored stamp the current time is used, so a DTSTAMP is written for every item.
    if (HasType(read[5], PT_SYSTIME)) {
        stamp = read[5].Value.ft;
    } else {
        GetSystemTimeAsFileTime(&stamp);
    }
    auto dtstamp = std::make_unique<Property>(Calendar::kPropertyDtStamp);
    if (!SetPlainDateTimeValue(dtstamp.get(), stamp, false)) {
        // A stored stamp that is no writable time: the stamp of now, as without one.
        GetSystemTimeAsFileTime(&stamp);
        (void)SetPlainDateTimeValue(dtstamp.get(), stamp, false);
    }
    component->AddProperty(dtstamp.release());
    if (HasType(read[1], PT_MV_UNICODE) || HasType(read[1], PT_MV_STRING8)) {
        AddTexts(component, new Calendar::CustomProperty("X-COMPANIES"), Utf8Texts(read[1]));
    }
    std::string text;
    if (Utf8Of(read[2], &text)) {
        AddTexts(component, new Calendar::CustomProperty("X-BILLING"), {text});
    }
    if (Utf8Of(read[3], &text)) {
        AddTexts(component, new Calendar::CustomProperty("X-MILEAGE"), {text});
    }

    // The entries are read below by position: 0 the body, 1 the subject, 2 the class, 3 the
    // priority. The class is asked for as PT_STRING8 because MessageClassIndex compares 8-bit
    // text.
    SizedSPropTagArray<4> plain = {4, {PR_BODY_W, PR_SUBJECT_W, PROP_TAG(PT_STRING8, 0x001A), PR_PRIORITY}};
    ULONG got = 0;
    SPropValue* values = nullptr;
    result = source_.message->GetProps(plain.AsTagArray(), MAPI_UNICODE, &got, &values);
    MapiPtr<SPropValue> ownedValues(values);
    if (FAILED(result)) {
        return result;
    }
    if (values == nullptr || got != 4) {
        return MAPI_E_CALL_FAILED;
    }
    // A body too long to come in the list is read through its stream.
    std::string longBody;
    bool hasLongBody = false;
    if (PROP_TYPE(values[0].ulPropTag) == PT_ERROR && values[0].Value.err == MAPI_E_NOT_ENOUGH_MEMORY) {
        if (!ReadLongText(source_.message, PR_BODY_W, &longBody)) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        hasLongBody = true;
        // The body is already read, so its error becomes a plain absence; otherwise FirstPropError
        // would end the export over it.
        values[0].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_W));
        values[0].Value.err = MAPI_E_NOT_FOUND;
    }
    if ((result = FirstPropError(values, 4)) != S_OK) {
        return result;
    }
    if (hasLongBody) {
        AddTexts(component, new Property(Calendar::kPropertyDescription), {longBody});
    } else if (Utf8Of(values[0], &text)) {
        AddTexts(component, new Property(Calendar::kPropertyDescription), {text});
    }
    // SUMMARY is written even without a subject, then with an empty text, unlike DESCRIPTION,
    // which is left out.
    if (!Utf8Of(values[1], &text)) {
        text.clear();
    }
    AddTexts(component, new Property(Calendar::kPropertySummary), {text});
    if (HasType(values[2], PT_STRING8)) {
        messageKind_ = static_cast<std::uint8_t>(MessageClassIndex(values[2].Value.lpszA));
        method_ = MethodOfKind(messageKind_);
        // Removing the old METHOD first keeps a single one on the root. A class not in the table
        // gives kind 0 and so PUBLISH; without a class property nothing is touched.
        root_->RemoveProperties(Calendar::kPropertyMethod);
        root_->AddValueProperty(Calendar::kPropertyMethod, new Calendar::MethodValue(method_));
    }
    if (HasType(values[3], PT_LONG)) {
        const LONG priority = values[3].Value.l;
        // Maps 1 to 1, -1 to 9 and any other value to 5, which the import reads back as 1, -1 and
        // 0.
        component->AddIntProperty(Calendar::kPropertyPriority, priority == 1 ? 1 : priority == -1 ? 9 : 5);
    }
    return S_OK;
}

// The journal belongs to the unique_ptr until the last step hands it to the root, so an error on
// the way frees it and leaves no partial entry in the tree.
HRESULT CalendarMapper::ExportJournal() {
    static const NamedName kNames[] = {kJournalStartDate, kJournalDuration, kJournalTypeDescription};
    constexpr ULONG kCount = std::size(kNames);
    auto journal = std::make_unique<Component>(Calendar::kComponentVJournal);
    HRESULT result = ExportCommon(journal.get());
    if (FAILED(result)) {
        return result;
    }
    SPropValue* read = nullptr;
    result = ReadNamedProps(kNames, kCount, MAPI_UNICODE, &read);
    MapiPtr<SPropValue> owned(read);
    if (FAILED(result)) {
        return result;
    }
    if ((result = FirstPropError(read, kCount)) != S_OK) {
        return result;
    }
    if (HasType(read[0], PT_SYSTIME)) {
        // A start that is no writable time is left out rather than written empty.
        auto start = std::make_unique<Property>(Calendar::kPropertyDtStart);
        if (SetDateTimeValue(start.get(), read[0].Value.ft, false, false)) {
            journal->AddProperty(start.release());
        }
    }
    // Written as a bare number of minutes, such as 90, which the import adds to the start to get
    // the end.
    if (HasType(read[1], PT_LONG)) {
        journal->AddProperty(new Calendar::CustomProperty("X-SORVAN-JOURNAL-DURATION"),
                             new Calendar::IntValue(read[1].Value.l));
    }
    std::string text;
    if (Utf8Of(read[2], &text)) {
        AddTexts(journal.get(), new Calendar::CustomProperty("X-SORVAN-JOURNAL-TYPE"), {text});
    }
    root_->AddComponent(journal.release());
    return S_OK;
}

// Sixteen bytes, the low half of the current time and twelve random ones, become 32 hex digits, so
// buffer needs room for these and the closing null.
void CalendarMapper::NewUid(char* buffer) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    BYTE block[16] = {};
    const DWORD low = now.dwLowDateTime;
    // Lowest byte first, whatever the byte order of the machine: 0x12345678 gives 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<BYTE>(low >> (8 * i));
    }
    // Seeds std::rand for the case that rand_s fails. This restarts the sequence for the whole
    // process.
    std::srand(low);
    for (int i = 4; i < 16; ++i) {
        unsigned int number = 0;
        if (rand_s(&number) == 0) {
            number &= 0x7FFFFFFFu;
        } else {
            const auto a = static_cast<unsigned int>(std::rand());
            const auto b = static_cast<unsigned int>(std::rand());
            // RAND_MAX may exceed 15 bits here: keep the number below 2^31 as the byte needs.
            number = ((a << 15) ^ b) & 0x7FFFFFFFu;
        }
        // Takes the top 8 of the 31 bits: 0x40000000 gives 128 and 0x7FFFFFFF gives 255. The
        // product needs up to 39 bits, hence the 64-bit type.
        block[i] = static_cast<BYTE>((static_cast<std::uint64_t>(number) * 256) >> 31);
    }
    HexFromBin(block, 16, buffer);
}

// Writes one of three forms: a time already local as its plain fields, a time without a zone name
// in UTC, and otherwise the local time of zone_ with a TZID. On false no value was added, but the
// property may already have a VALUE or TZID parameter, so the caller has to drop it, as
// ExportJournal does.
bool CalendarMapper::SetDateTimeValue(Property* property, const FILETIME& time, bool dateOnly,
                                      bool alreadyLocal) {
    auto value = std::make_unique<DateTimeValue>(dateOnly ? 1 : 0);
    if (dateOnly) {
        property->SetParameter(Calendar::kParameterValue, Calendar::kValueDate);
    }
    if (!hasZoneName_ || alreadyLocal) {
        SYSTEMTIME fields{};
        if (!FileTimeToSystemTime(&time, &fields)) {
            return false;
        }
        // A date alone has to be the day the user sees, so the time is first moved to the system's
        // zone, which null stands for: 23:00 UTC on 10 May is 11 May at two hours ahead.
        if (dateOnly && !alreadyLocal) {
            SYSTEMTIME local{};
            if (!SystemTimeToTzSpecificLocalTime(nullptr, &fields, &local)) {
                return false;
            }
            fields = local;
        }
        value->SetFields(fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute,
                         fields.wSecond, !alreadyLocal);
        value->SetDateOnly(dateOnly ? 1 : 0);
    } else {
        if (!FileTimeToDateFields(time, &zone_, value.get(), dateOnly)) {
            return false;
        }
        value->SetDateOnly(dateOnly ? 1 : 0);
        // A date has no time of day for a zone to apply to, so it gets no TZID.
        if (!dateOnly) {
            property->SetParameter(Calendar::kParameterTzId, new Calendar::QuotedStrValue(zoneName_.c_str()));
        }
    }
    // Years past 9999 have no text in the calendar format; the writer would refuse the value.
    if (value->GetYear() > kLastWrittenYear || !property->AddValue(value.get(), 0)) {
        return false;
    }
    // AddValue has taken the value over; without the release it would be deleted twice.
    value.release();
    return true;
}

// Ignores zone_ and its name: a time is written in UTC, a date as the day in the system's zone.
// ExportCommon uses it for DTSTAMP, which iCalendar requires in UTC. On false the property has no
// value and can be tried again with another time.
bool CalendarMapper::SetPlainDateTimeValue(Property* property, const FILETIME& time, bool dateOnly) {
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&time, &fields)) {
        return false;
    }
    if (dateOnly) {
        SYSTEMTIME local{};
        if (!SystemTimeToTzSpecificLocalTime(nullptr, &fields, &local)) {
            return false;
        }
        fields = local;
        property->SetParameter(Calendar::kParameterValue, Calendar::kValueDate);
    }
    auto value = std::make_unique<DateTimeValue>(fields.wYear, fields.wMonth, fields.wDay, fields.wHour,
                                                 fields.wMinute, fields.wSecond, !dateOnly);
    value->SetDateOnly(dateOnly ? 1 : 0);
    // Years past 9999 have no text in the calendar format; the writer would refuse the value.
    if (value->GetYear() > kLastWrittenYear || !property->AddValue(value.get(), 0)) {
        return false;
    }
    value.release();
    return true;
}

// Returns false for null, for fields out of range and for a date the system refuses, and writes
// out on success alone.
bool CalendarMapper::DateTimeToFileTime(const DateTimeValue* value, const TIME_ZONE_INFORMATION* zone,
                                        FILETIME* out) {
    if (value == nullptr || !FieldsInRange(*value)) {
        return false;
    }
    SYSTEMTIME fields = FieldsOf(*value);
    // A value marked as UTC is not shifted, whatever zone is given. Without a zone a local value
    // is taken as if it were UTC. With a zone two hours ahead, 10:30 becomes 08:30.
    if (!value->IsUtc() && zone != nullptr) {
        SYSTEMTIME universal{};
        if (!TzSpecificLocalTimeToSystemTime(zone, &fields, &universal)) {
            return false;
        }
        fields = universal;
    }
    FILETIME converted{};
    if (!SystemTimeToFileTime(&fields, &converted)) {
        return false;
    }
    *out = converted;
    return true;
}

// With a zone the fields are its local time, without one they are UTC and marked as such. On false
// the value is unchanged.
bool FileTimeToDateFields(const FILETIME& time, const TIME_ZONE_INFORMATION* zone, DateTimeValue* out,
                          bool dateOnly) {
    SYSTEMTIME fields{};
    if (!FileTimeToSystemTime(&time, &fields)) {
        return false;
    }
    if (zone != nullptr) {
        SYSTEMTIME local{};
        if (!SystemTimeToTzSpecificLocalTime(zone, &fields, &local)) {
            return false;
        }
        fields = local;
    }
    // The time of day is cleared after the shift to local time; clearing it before could give the
    // wrong day.
    if (dateOnly) {
        fields.wHour = fields.wMinute = fields.wSecond = 0;
    }
    // The flag is saved and put back around SetFields, so the caller's choice of date or date-time
    // holds whatever that call does to it.
    const bool wasDateOnly = out->IsDateOnly();
    out->SetFields(fields.wYear, fields.wMonth, fields.wDay, fields.wHour, fields.wMinute, fields.wSecond,
                   zone == nullptr);
    out->SetDateOnly(wasDateOnly ? 1 : 0);
    return true;
}

// Any status but 2, 3 and 4 counts as not answered yet.
const char* ResponseToPartStat(int status) {
    switch (status) {
        case 2:
            return "TENTATIVE";
        case 3:
            return "ACCEPTED";
        case 4:
            return "DECLINED";
        default:
            return "NEEDS-ACTION";
    }
}

// The reverse of ResponseToPartStat for its three answers. Null, NEEDS-ACTION and unknown texts
// give 0, and so does a lower-case "accepted", as the comparison is exact.
int PartStatToResponse(const char* partStat) {
    if (partStat == nullptr) {
        return 0;
    }
    const std::string_view text(partStat);
    return text == "ACCEPTED" ? 3 : text == "DECLINED" ? 4 : text == "TENTATIVE" ? 2 : 0;
}

// MAPI numbers a copy recipient 2 and a blind copy 3; any other type counts as required.
const char* RecipientTypeToRole(ULONG type) {
    return type == 2 ? "OPT-PARTICIPANT" : type == 3 ? "NON-PARTICIPANT" : "REQ-PARTICIPANT";
}

// Windows writes the last week of a month as 5, so anything above becomes 5; 0 to 5 pass
// unchanged.
std::uint16_t ClampWeekOrdinal(std::uint16_t ordinal) {
    return ordinal < 6 ? ordinal : 5;
}

// Four characters carry three bytes, and the extra one makes up for the rounded division: 4 gives
// 4 for 3 bytes, 2 gives 2 for 1 byte. Empty input needs nothing.
std::size_t Base64DecodedSizeBound(std::size_t n) {
    return n > 0 ? n * 3 / 4 + 1 : 0;
}

int MessageClassIndex(std::string_view text) {
    // Starts at 1 because row 0 is null and cannot be compared. The whole text must match, so a
    // longer class such as "IPM.Note.Custom" gives 0, the answer for unknown.
    for (int i = 1; i < static_cast<int>(std::size(kMessageClasses)); ++i) {
        if (text == kMessageClasses[i]) {
            return i;
        }
    }
    return 0;
}

int MessageClassIndex(const char* text) {
    // A string_view must not be made from null, so null is answered here.
    return text == nullptr ? 0 : MessageClassIndex(std::string_view(text));
}

// Expects the minutes from the start of the year to the first of a month. 0 gives 1, 31 * 1440 =
// 44640 gives 2 and 60 * 1440 = 86400 gives 3. February counts 29 days, yet 59 * 1440 = 84960,
// March of a common year, also gives 3, since the sum only has to reach the offset. An offset
// inside a month gives the month after it.
int MonthFromYearMinutes(std::uint32_t minutes) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::uint64_t sum = 0;
    int added = 0;
    while (sum < minutes && added < 12) {
        sum += static_cast<std::uint64_t>(kDays[added]) * 24 * 60;
        ++added;
    }
    return added + 1;
}

}  // namespace sorvan::CalendarMapping
