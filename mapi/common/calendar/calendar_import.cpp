// The import: an iCalendar object read from a part into the item's properties.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_import_values.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;
using Calendar::Property;

// Complete property tags: the low word 000B is the boolean type, so a value sent under either tag
// goes in Value.b.
constexpr ULONG kAlternateRecipientAllowed = 0x0002000B;
constexpr ULONG kReplyRequested = 0x0C17000B;
// The METHOD number at which ParseForImport stops, handing back the error code its caller chose.
constexpr int kMethodDeclineCounter = 8;

// The longest leading decimal number, as the runtime's conversion reads it; 0 for none.
long long LeadingNumber(const std::string& text) {
    // Leading white space and a sign are accepted, and reading stops at the first other character:
    // "90 min" gives 90, "min 90" gives 0. A number too large for the type comes back as its
    // limit, so the journal code still has to clamp it to 32 bits.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Nothing but blanks and line ends.
bool IsBlank(const std::string& text) {
    // An empty string never enters the loop and so counts as blank, which ImportBody relies on to
    // skip an empty description.
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return false;
        }
    }
    return true;
}

}  // namespace

// Has to run before an import: without a list WriteValue stores nothing, and without a names
// lookup no named property can be written.
void CalendarMapper::SetImportTarget(ImportTarget target) {
    target_ = std::move(target);
}

// Each call works on a fresh mapper, so the zone, the method and the target of one item cannot
// carry over into the next. The target holds the caller's pointers as they are, and they have to
// stay valid until the import returns.
HRESULT CalendarMapper::ImportCalendar(Stream* content, BodyStructurePart& /*part*/, ITableData* recipients,
                                       NamedPropCache* names, PropValueList* list, bool untouched,
                                       bool rfc822, ProfileContext* context) {
    CalendarMapper mapper;
    ImportTarget target;
    target.list = list;
    target.names = CacheLookup(names, context);
    target.recipients = recipients;
    target.profile = context;
    target.rfc822 = rfc822;
    target.untouched = untouched;
    mapper.SetImportTarget(std::move(target));
    return mapper.ImportCalendar(content);
}

// Picks the component that stands for the whole series, which is the first of the kind without a
// RECURRENCE-ID. Null means there is none: no root, no component of the kind, or several that are
// all exceptions.
Component* CalendarMapper::FindMaster(Component* root, int kind) {
    if (root == nullptr) {
        return nullptr;
    }
    const int count = root->CountComponents(kind);
    Calendar::Iterator* cursor = nullptr;
    for (Component* each = root->FirstComponent(&cursor, kind); each != nullptr;
         each = root->NextComponent(&cursor)) {
        // A sole component is taken even with a RECURRENCE-ID, since an object may carry just one
        // changed occurrence. With two or more, those with the id are passed over.
        if (count == 1 || DateOf(each->GetPropertyValue(Calendar::kPropertyRecurrenceId)) == nullptr) {
            // Leaving before the walk has reached its end, so the iterator has to be released
            // here.
            Component::FreeIterator(&cursor);
            return each;
        }
    }
    return nullptr;
}

// The caller owns the returned tree; ParseForImport puts it straight into a unique_ptr. A null
// stream gives null, which becomes MAPI_E_CORRUPT_DATA there.
Component* CalendarMapper::ParseRoot(Stream* stream) {
    if (stream == nullptr) {
        return nullptr;
    }
    Calendar::CalLexer lexer;
    return lexer.Parse(stream, false);
}

// With no list the result is 1, which is not a failure when it is passed on as an HRESULT:
// importers that return a write's result still succeed.
int CalendarMapper::WriteValue(SPropValue* value, ULONG flags) {
    if (target_.list == nullptr) {
        return 1;
    }
    return target_.list->Set(value, flags);
}

// The caller sets only the type in the tag and the id is filled in here: type 000B with a
// looked-up id of 8005 becomes 8005000B. The caller's value is changed in place. A name that
// cannot be resolved writes nothing and gives 1.
int CalendarMapper::WriteNamed(const NamedName& name, SPropValue* value, ULONG flags) {
    std::uint16_t id = 0;
    if (!target_.names || !target_.names(name, &id)) {
        return 1;
    }
    value->ulPropTag = PROP_TAG(PROP_TYPE(value->ulPropTag), id);
    return WriteValue(value, flags);
}

// The tag's type is replaced by PT_UNICODE whatever the caller passed; only its id counts. The
// value points into a local buffer that lives until this method returns.
int CalendarMapper::WriteUtf8(ULONG tag, const std::string& text, ULONG flags) {
    std::u16string wide = win32::Utf8ToUtf16(text);
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(tag));
    value.Value.lpszW = wide.data();
    return WriteValue(&value, flags);
}

// The id is looked up here rather than through WriteNamed, because WriteUtf8 builds its own value
// and needs a finished tag.
int CalendarMapper::WriteNamedUtf8(const NamedName& name, const std::string& text) {
    std::uint16_t id = 0;
    if (!target_.names || !target_.names(name, &id)) {
        return 1;
    }
    return WriteUtf8(PROP_TAG(PT_UNICODE, id), text, kPropChanged);
}

int CalendarMapper::WriteNamedTime(const NamedName& name, const FILETIME& time) {
    SPropValue value{};
    value.ulPropTag = PT_SYSTIME;
    value.Value.ft = time;
    return WriteNamed(name, &value, kPropChanged);
}

// Shared start of both imports. The caller passes the error for a decline-counter, so
// ImportCalendar reports no support and ImportBody reports corrupt data. On that return the root
// is already filled and stays the caller's to release.
HRESULT CalendarMapper::ParseForImport(Stream* stream, HRESULT declineCounter,
                                       std::unique_ptr<Component>* root) {
    root->reset(ParseRoot(stream));
    if (*root == nullptr) {
        return MAPI_E_CORRUPT_DATA;
    }
    if (const Calendar::MethodValue* method =
            Calendar::AsMethodValue((*root)->GetPropertyValue(Calendar::kPropertyMethod))) {
        // Kept for ImportCommon, which decides from it whether a response is requested. An object
        // without METHOD leaves the member as it was.
        importMethod_ = static_cast<std::uint8_t>(method->GetValue());
        if (method->GetValue() == kMethodDeclineCounter) {
            return declineCounter;
        }
    }
    return S_OK;
}

// Stores zone_ as it stands at the moment of the call, so a later change to zone_ needs another
// call to reach the item.
int CalendarMapper::WriteZoneStructure() {
    BYTE structure[kZoneStructureSize];
    ZoneToStructure(zone_, structure);
    SPropValue value{};
    value.ulPropTag = PT_BINARY;
    value.Value.bin.cb = kZoneStructureSize;
    value.Value.bin.lpb = structure;
    return WriteNamed(kApptTimeZoneData, &value, kPropChanged);
}

// Runs in a fixed order: parse, choose the master component, settle the time zone, then import the
// item. The zone comes before the item because the item's dates are converted through zone_.
HRESULT CalendarMapper::ImportCalendar(Stream* stream) {
    std::unique_ptr<Component> root;
    if (HRESULT hr = ParseForImport(stream, MAPI_E_NO_SUPPORT, &root); FAILED(hr)) {
        return hr;
    }
    // An event wins over a task and a task over a journal; just one of them is imported. The
    // journal is taken directly, without the RECURRENCE-ID test of FindMaster.
    Component* event = FindMaster(root.get(), Calendar::kComponentVEvent);
    Component* task = event == nullptr ? FindMaster(root.get(), Calendar::kComponentVTodo) : nullptr;
    Component* journal =
        event == nullptr && task == nullptr ? root->GetComponent(Calendar::kComponentVJournal) : nullptr;
    Component* master = event != nullptr ? event : task != nullptr ? task : journal;

    // The zone the master's start names, with the rules in force at that start: other clients
    // send several zones, and a zone's history oldest first.
    const DateTimeValue* start = nullptr;
    const Calendar::StrValue* zoneId = nullptr;
    if (master != nullptr) {
        if (Property* dtstart = master->GetProperty(Calendar::kPropertyDtStart)) {
            // Both pointers refer into the parsed tree and are valid only while root lives.
            start = DateOf(dtstart->GetValue());
            zoneId = TextOf(dtstart->GetParameterValue(Calendar::kParameterTzId));
        }
    }
    // The first zone is the fallback, used when the start names no zone or one that matches no
    // TZID in the object.
    Component* timezone = root->GetComponent(Calendar::kComponentVTimezone);
    if (zoneId != nullptr) {
        Calendar::Iterator* cursor = nullptr;
        for (Component* each = root->FirstComponent(&cursor, Calendar::kComponentVTimezone); each != nullptr;
             each = root->NextComponent(&cursor)) {
            const Calendar::StrValue* id = TextOf(each->GetPropertyValue(Calendar::kPropertyTzId));
            // The ids are compared exactly, including case. The first match ends the walk, and the
            // iterator is freed as in FindMaster.
            if (id != nullptr && id->GetString() == zoneId->GetString()) {
                timezone = each;
                Component::FreeIterator(&cursor);
                break;
            }
        }
    }
    HRESULT result = S_OK;
    if (timezone != nullptr) {
        // A UTC start is passed as null, since it is not a local time in this zone by which its
        // rules could be chosen.
        result = ImportTimeZone(timezone, start != nullptr && !start->IsUtc() ? start : nullptr);
        if (FAILED(result)) {
            return result;
        }
    } else {
        result = WriteZoneStructure();
    }
    importZone_ = timezone != nullptr;
    if (event != nullptr) {
        bool dateStart = false;
        result = ImportEvent(event, &dateStart, root.get());
        // For a start that ImportEvent reports as a date, the machine's zone replaces the one
        // stored above. This happens after the event is imported, so the times already written
        // stay as they are. If the system cannot supply its zone, the earlier structure remains,
        // and the event's own result is returned either way.
        if (dateStart) {
            TIME_ZONE_INFORMATION machine{};
            if (GetTimeZoneInformation(&machine) != TIME_ZONE_ID_INVALID) {
                zone_ = machine;
                (void)WriteZoneStructure();
            }
        }
        return result;
    }
    if (task != nullptr) {
        return ImportTask(task, root.get());
    }
    // With no event, task or journal, the result of the zone step is returned and only the zone
    // has been imported.
    if (journal != nullptr) {
        result = ImportJournal(journal);
    }
    return result;
}

// Imports only the description, from the same order of event, task and journal. A missing item or
// a blank description is a success that leaves the body untouched, unlike ImportCommon, which
// writes an empty body.
HRESULT CalendarMapper::ImportBody(Stream* stream) {
    std::unique_ptr<Component> root;
    if (HRESULT hr = ParseForImport(stream, MAPI_E_CORRUPT_DATA, &root); FAILED(hr)) {
        return hr;
    }
    Component* item = FindMaster(root.get(), Calendar::kComponentVEvent);
    if (item == nullptr) {
        item = FindMaster(root.get(), Calendar::kComponentVTodo);
    }
    if (item == nullptr) {
        item = FindMaster(root.get(), Calendar::kComponentVJournal);
    }
    if (item == nullptr) {
        return S_OK;
    }
    const Calendar::StrValue* description = TextOf(item->GetPropertyValue(Calendar::kPropertyDescription));
    if (description == nullptr || IsBlank(description->GetString())) {
        return S_OK;
    }
    return WriteUtf8(PR_BODY_W, description->GetString(), kPropChanged);
}

// Writes the properties that do not depend on the kind of item. Results of single writes are
// dropped, so one property that cannot be stored does not stop the rest, and the method returns
// S_OK. zone_ has to be settled before the call.
HRESULT CalendarMapper::ImportCommon(Component* component) {
    // The old start is preferred when present, and DTSTART is only the fallback; the end below
    // follows the same rule.
    const DateTimeValue* start = DateOf(component->GetPropertyValue(Calendar::kPropertyOldDtStart));
    if (start == nullptr) {
        start = DateOf(component->GetPropertyValue(Calendar::kPropertyDtStart));
    }
    FILETIME time{};
    if (start != nullptr && DateTimeToFileTime(start, &zone_, &time)) {
        (void)WriteNamedTime(kCommonStartDate, time);
    }
    const DateTimeValue* end = DateOf(component->GetPropertyValue(Calendar::kPropertyOldDtEnd));
    if (end == nullptr) {
        end = DateOf(component->GetPropertyValue(Calendar::kPropertyDtEnd));
    }
    if (end != nullptr && DateTimeToFileTime(end, &zone_, &time)) {
        (void)WriteNamedTime(kCommonEndDate, time);
    }
    SPropValue value{};
    value.ulPropTag = PT_BOOLEAN;
    // Both ends have to be dates without a time. A date-only start with no end is therefore stored
    // as not all day, and false is written explicitly.
    value.Value.b = start != nullptr && end != nullptr && start->IsDateOnly() && end->IsDateOnly() ? 1 : 0;
    (void)WriteNamed(kApptAllDay, &value, kPropChanged);

    if (const DateTimeValue* stamp = DateOf(component->GetPropertyValue(Calendar::kPropertyDtStamp))) {
        if (DateTimeToFileTime(stamp, &zone_, &time)) {
            value = SPropValue{};
            value.ulPropTag = PR_CLIENT_SUBMIT_TIME;
            value.Value.ft = time;
            (void)WriteValue(&value, kPropChanged);
        }
    }
    // The whole summary goes into both subjects; a prefix is not split off, so "RE: Plan" is also
    // the normalized subject.
    if (const Calendar::StrValue* summary = TextOf(component->GetPropertyValue(Calendar::kPropertySummary))) {
        (void)WriteUtf8(PR_SUBJECT_W, summary->GetString(), 0);
        (void)WriteUtf8(PR_NORMALIZED_SUBJECT_W, summary->GetString(), 0);
    }
    const Calendar::StrValue* description =
        TextOf(component->GetPropertyValue(Calendar::kPropertyDescription));
    (void)WriteUtf8(PR_BODY_W, description != nullptr ? description->GetString() : std::string(),
                    kPropChanged);

    const Calendar::StrValue* classText = TextOf(component->GetPropertyValue(Calendar::kPropertyClass));
    value = SPropValue{};
    value.ulPropTag = PT_BOOLEAN;
    // Only PRIVATE sets this flag. CONFIDENTIAL leaves it false and shows up only in the
    // sensitivity below.
    value.Value.b = classText != nullptr && AsciiEqualIgnoreCase(classText->GetString(), "PRIVATE") ? 1 : 0;
    (void)WriteNamed(kCommonPrivate, &value, kPropChanged);
    value = SPropValue{};
    value.ulPropTag = PT_BOOLEAN;
    value.Value.b = component->GetComponent(Calendar::kComponentVAlarm) != nullptr ? 1 : 0;
    (void)WriteNamed(kCommonReminderSet, &value, kPropChanged);
    // Without a CLASS property no sensitivity is written at all. With one, PUBLIC, an unknown word
    // or a value that is not text gives 0.
    if (component->GetProperty(Calendar::kPropertyClass) != nullptr) {
        LONG sensitivity = 0;
        if (classText != nullptr) {
            const std::string& text = classText->GetString();
            sensitivity = AsciiEqualIgnoreCase(text, "PRIVATE")        ? 2
                          : AsciiEqualIgnoreCase(text, "CONFIDENTIAL") ? 3
                          : AsciiEqualIgnoreCase(text, "PERSONAL")     ? 1
                                                                       : 0;
        }
        value = SPropValue{};
        value.ulPropTag = PR_SENSITIVITY;
        value.Value.l = sensitivity;
        (void)WriteValue(&value, kPropChanged);
    }
    if (const Calendar::IntValue* priority =
            Calendar::AsIntValue(component->GetPropertyValue(Calendar::kPropertyPriority))) {
        // 1-4 high, 5 normal, 6-9 low: every level keeps its side (0, undefined, is normal).
        const std::int32_t level = priority->GetValue();
        // Importance is the same scale moved up by one. Priority 2 gives 1 and importance 2,
        // priority 5 gives 0 and 1, priority 7 gives -1 and 0; a number outside 1 to 9 counts as
        // normal.
        const LONG mapped = level >= 1 && level <= 4 ? 1 : level >= 6 && level <= 9 ? -1 : 0;
        value = SPropValue{};
        value.ulPropTag = PR_PRIORITY;
        value.Value.l = mapped;
        (void)WriteValue(&value, kPropChanged);
        value.ulPropTag = PR_IMPORTANCE;
        value.Value.l = mapped + 1;
        (void)WriteValue(&value, kPropChanged);
    }
    // Every CATEGORIES property, in order: a client may send one per category.
    std::vector<std::string> categories;
    Calendar::Iterator* cursor = nullptr;
    for (Property* each = component->FirstProperty(&cursor, Calendar::kPropertyCategories); each != nullptr;
         each = component->NextProperty(&cursor)) {
        // One property can hold a chain of values, so "A,B" followed by a second property "C"
        // yields A, B, C. Duplicates are kept.
        for (const Calendar::Value* item = each->GetValue(); item != nullptr; item = item->GetNext()) {
            if (const Calendar::StrValue* text = TextOf(item)) {
                categories.push_back(text->GetString());
            }
        }
    }
    // Writes a list of texts as one multi-valued property. An empty list writes nothing, so no
    // property with zero values is created.
    auto writeTexts = [this](const NamedName& name, const std::vector<std::string>& texts) {
        if (texts.empty()) {
            return;
        }
        std::uint16_t id = 0;
        if (!target_.names || !target_.names(name, &id)) {
            return;
        }
        std::vector<std::u16string> wide;
        std::vector<WCHAR*> wordPointers;
        // The reservation is needed for correctness: the pointers taken in the loop refer to the
        // strings' own buffers, and if the vector grew it would move short strings and leave those
        // pointers dangling.
        wide.reserve(texts.size());
        for (const std::string& text : texts) {
            wide.push_back(win32::Utf8ToUtf16(text));
            wordPointers.push_back(wide.back().data());
        }
        SPropValue value{};
        value.ulPropTag = PROP_TAG(PT_MV_UNICODE, id);
        value.Value.MVszW.cValues = static_cast<ULONG>(wordPointers.size());
        value.Value.MVszW.lppszW = wordPointers.data();
        (void)WriteValue(&value, kPropChanged);
    };
    writeTexts(kKeywords, categories);

    value = SPropValue{};
    value.ulPropTag = kAlternateRecipientAllowed;
    value.Value.b = 1;
    (void)WriteValue(&value, kPropChanged);
    // The value is reused with a new tag; this works because both properties are booleans. The
    // same is done for the reply request further down.
    value.ulPropTag = PR_RECIPIENT_REASSIGNMENT_PROHIBITED;
    value.Value.b = 0;
    (void)WriteValue(&value, kPropChanged);

    if (Property* companies = component->FindCustomProperty("X-COMPANIES")) {
        std::vector<std::string> texts;
        for (const Calendar::Value* item = companies->GetValue(); item != nullptr; item = item->GetNext()) {
            if (const Calendar::StrValue* text = TextOf(item)) {
                texts.push_back(text->GetString());
            }
        }
        writeTexts(kCommonCompanies, texts);
    }
    if (const Calendar::StrValue* billing = CustomText(component, "X-BILLING")) {
        (void)WriteNamedUtf8(kCommonBilling, billing->GetString());
    }
    if (const Calendar::StrValue* mileage = CustomText(component, "X-MILEAGE")) {
        (void)WriteNamedUtf8(kCommonMileage, mileage->GetString());
    }
    // For these methods both response properties are set to true. For the others neither is
    // written, rather than written as false.
    if (importMethod_ == 1 || importMethod_ == 2 || importMethod_ == 3 || importMethod_ == 7) {
        value = SPropValue{};
        value.ulPropTag = PR_RESPONSE_REQUESTED;
        value.Value.b = 1;
        (void)WriteValue(&value, kPropChanged);
        value.ulPropTag = kReplyRequested;
        (void)WriteValue(&value, kPropChanged);
    }
    return S_OK;
}

// Adds the journal's own properties after the common ones. A failure of a single named write is
// ignored; the returned result is that of the message class, written last.
HRESULT CalendarMapper::ImportJournal(Component* journal) {
    HRESULT result = ImportCommon(journal);
    if (FAILED(result)) {
        return result;
    }
    SPropValue value{};
    value.ulPropTag = PT_LONG;
    value.Value.l = 0x10;
    (void)WriteNamed(kCommonContextMenuFlags, &value, kPropChanged);
    std::int64_t lengthSeconds = 0;
    std::uint16_t id = 0;
    // The duration is accepted as text or, failing that, as an integer value. The name lookup is
    // part of the condition so that the length, and with it the end time, is used only when the
    // duration property itself can be named.
    if (const Calendar::StrValue* duration = CustomText(journal, "X-SORVAN-JOURNAL-DURATION");
        duration != nullptr && target_.names && target_.names(kJournalDuration, &id)) {
        long long minutes = LeadingNumber(duration->GetString());
        // Clamped to what the 32-bit property can hold, so the cast below loses nothing. This also
        // keeps the multiplication by 60 within 64 bits.
        minutes = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, minutes));
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = static_cast<LONG>(minutes);
        (void)WriteNamed(kJournalDuration, &value, kPropChanged);
        lengthSeconds = minutes * 60;
    } else if (const Calendar::IntValue* number =
                   Calendar::AsIntValue(journal->GetCustomPropertyValue("X-SORVAN-JOURNAL-DURATION"));
               number != nullptr && target_.names && target_.names(kJournalDuration, &id)) {
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = number->GetValue();
        (void)WriteNamed(kJournalDuration, &value, kPropChanged);
        lengthSeconds = static_cast<std::int64_t>(number->GetValue()) * 60;
    }
    if (const Calendar::StrValue* type = CustomText(journal, "X-SORVAN-JOURNAL-TYPE")) {
        (void)WriteNamedUtf8(kJournalType, type->GetString());
        (void)WriteNamedUtf8(kJournalTypeDescription, type->GetString());
    }
    if (const DateTimeValue* start = DateOf(journal->GetPropertyValue(Calendar::kPropertyDtStart))) {
        // Through the item's zone like the common start: the export wrote the local time of that
        // zone, and its clock time taken as UTC would move the entry by the zone's offset.
        FILETIME begin{};
        // If the start cannot be converted, neither start nor end is written, since the end is
        // worked out from the start.
        if (DateTimeToFileTime(start, &zone_, &begin)) {
            (void)WriteNamedTime(kJournalStartDate, begin);
            // A FILETIME is two 32-bit halves of one count of 100-nanosecond units; they are
            // joined so the length can be added with the carry intact.
            const std::int64_t ticks = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(begin.dwHighDateTime) << 32) | begin.dwLowDateTime);
            // One second is 10,000,000 units, so a duration of 90 minutes is 5400 seconds and adds
            // 54,000,000,000. Without a duration the end equals the start.
            const std::int64_t endTicks = ticks + lengthSeconds * 10000000;
            // A negative duration puts the end before the start. If it would fall below zero,
            // which a FILETIME cannot express, no end is written.
            if (endTicks >= 0) {
                FILETIME finish{};
                finish.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(endTicks));
                finish.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(endTicks) >> 32);
                (void)WriteNamedTime(kJournalEndDate, finish);
            }
        }
    }
    return WriteUtf8(PR_MESSAGE_CLASS_W, "IPM.Activity", kPropChanged);
}

}  // namespace sorvan::CalendarMapping
