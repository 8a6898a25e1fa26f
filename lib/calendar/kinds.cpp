/*
 * Holds the names and fixed words of calendar components, properties, parameters and value types
 * in constant tables, with the kind number as the index. The functions check the range before they
 * read a table and answer a number outside it with a fallback, such as "UNKNOWN" for a component,
 * property or parameter name and null for a word. The tables are constant, so the returned strings
 * stay valid for the program's whole run.
 */
#include "lib/calendar/kinds.h"

#include <array>
#include <cstddef>

namespace sorvan::Calendar {

namespace {

constexpr const char* kUnknownName = "UNKNOWN";

// The position is the component's number, so a new name needs the matching constant at the same
// place.
constexpr std::array<const char*, 10> kComponentNames = {
    "UNKNOWN",  "VCALENDAR", "VTIMEZONE", "VEVENT",   "VTODO",
    "VJOURNAL", "VFREEBUSY", "VALARM",    "STANDARD", "DAYLIGHT",
};

// The type and the escaping are set independently: CATEGORIES is text without escaping, RESOURCES
// text with it.
struct PropertyRow {
    const char* name;
    int defaultType;
    bool escapes;
};

// Rows follow the property constants in order. A row inserted in the middle without its constant
// would shift the later ones, and their names and default types would then answer for the wrong
// kind.
constexpr std::array<PropertyRow, 53> kProperties = {{
    {"UNKNOWN", kValueRelaxedText, false},
    {"CALSCALE", kValueText, false},
    {"METHOD", kValueMethod, false},
    {"PRODID", kValueText, true},
    {"VERSION", kValueText, false},
    {"ATTACH", kValueRelaxedText, false},
    {"CATEGORIES", kValueText, false},
    {"CLASS", kValueText, false},
    {"COMMENT", kValueRelaxedText, true},
    {"DESCRIPTION", kValueRelaxedText, true},
    {"GEO", kValueGeo, false},
    {"LOCATION", kValueRelaxedText, true},
    {"PERCENT-COMPLETE", kValueInteger, false},
    {"PRIORITY", kValueInteger, false},
    {"RESOURCES", kValueText, true},
    {"STATUS", kValueStatus, false},
    {"SUMMARY", kValueRelaxedText, true},
    {"COMPLETED", kValueDateTime, false},
    {"DTEND", kValueDateTime, false},
    {"DUE", kValueDateTime, false},
    {"DTSTART", kValueDateTime, false},
    {"DURATION", kValueDuration, false},
    {"FREEBUSY", kValuePeriod, false},
    {"TRANSP", kValueText, false},
    {"TZID", kValueRelaxedText, true},
    {"TZNAME", kValueText, true},
    {"TZOFFSETFROM", kValueUtcOffset, false},
    {"TZOFFSETTO", kValueUtcOffset, false},
    {"TZURL", kValueText, false},
    {"ATTENDEE", kValueCalAddress, false},
    {"CONTACT", kValueRelaxedText, true},
    {"ORGANIZER", kValueCalAddress, false},
    {"RECURRENCE-ID", kValueDateTime, false},
    {"RELATED-TO", kValueText, false},
    {"URL", kValueText, false},
    {"UID", kValueText, false},
    {"EXDATE", kValueDateTime, false},
    {"EXRULE", kValueRecur, false},
    {"RDATE", kValueDateTime, false},
    {"RRULE", kValueRecur, false},
    {"ACTION", kValueText, false},
    {"REPEAT", kValueText, false},
    {"TRIGGER", kValueDuration, false},
    {"CREATED", kValueDateTime, false},
    {"DTSTAMP", kValueDateTime, false},
    {"LAST-MODIFIED", kValueDateTime, false},
    {"SEQUENCE", kValueInteger, false},
    {"REQUEST-STATUS", kValueRequestStatus, false},
    {"X-SORVAN-OLD-DTSTART", kValueDateTime, false},
    {"X-SORVAN-OLD-DTEND", kValueDateTime, false},
    {"X-ALT-DESC", kValueRelaxedText, true},
    {"ACKNOWLEDGED", kValueDateTime, false},
    {"CUSTOM", kValueRelaxedText, true},
}};

// From index 14 on the names repeat TEXT. The METHOD kind (14) and the STATUS kind (15) have
// numbers of their own but share that name, so a name cannot be turned back into one kind.
constexpr std::array<const char*, 20> kValueTypeNames = {
    "BINARY",  "BOOLEAN", "CAL-ADDRESS", "DATE", "DATE-TIME", "DURATION", "FLOAT",
    "INTEGER", "PERIOD",  "RECUR",       "TEXT", "TIME",      "URI",      "UTC-OFFSET",
    "TEXT",    "TEXT",    "TEXT",        "TEXT", "TEXT",      "TEXT",
};

constexpr const char* kCuTypeWords[] = {"INDIVIDUAL", "GROUP", "RESOURCE", "ROOM", "UNKNOWN"};
constexpr const char* kEncodingWords[] = {"8BIT", "BASE64"};
constexpr const char* kFbTypeWords[] = {"FREE", "BUSY", "BUSY-UNAVAILABLE", "BUSY-TENTATIVE"};
constexpr const char* kPartStatWords[] = {"NEEDS-ACTION", "ACCEPTED",  "DECLINED",  "TENTATIVE",
                                          "DELEGATED",    "COMPLETED", "IN-PROCESS"};
constexpr const char* kRangeWords[] = {"THISANDPRIOR", "THISANDFUTURE"};
constexpr const char* kRelatedWords[] = {"START", "END"};
constexpr const char* kRelTypeWords[] = {"PARENT", "CHILD", "SIBLING"};
constexpr const char* kRoleWords[] = {"CHAIR", "REQ-PARTICIPANT", "OPT-PARTICIPANT", "NON-PARTICIPANT"};
constexpr const char* kRsvpWords[] = {"TRUE", "FALSE"};

struct ParameterRow {
    const char* name;
    const char* const* words;
    int wordCount;
};

// N is taken from the array, so the word count cannot drift from the list: kCuTypeWords gives 5.
template <std::size_t N>
constexpr ParameterRow Row(const char* name, const char* const (&words)[N]) {
    return {name, words, static_cast<int>(N)};
}

constexpr ParameterRow Row(const char* name) {
    // The count of 0 is what keeps the null words pointer from being read.
    return {name, nullptr, 0};
}

const std::array<ParameterRow, 32> kParameters = {{
    Row("UNKNOWN"),
    Row("ALTREP"),
    Row("CN"),
    Row("CUTYPE", kCuTypeWords),
    Row("DELEGATED-FROM"),
    Row("DELEGATED-TO"),
    Row("DIR"),
    Row("ENCODING", kEncodingWords),
    Row("FMTTYPE"),
    Row("FBTYPE", kFbTypeWords),
    Row("LANGUAGE"),
    Row("MEMBER"),
    Row("PARTSTAT", kPartStatWords),
    Row("RANGE", kRangeWords),
    Row("RELATED", kRelatedWords),
    Row("RELTYPE", kRelTypeWords),
    Row("ROLE", kRoleWords),
    Row("RSVP", kRsvpWords),
    Row("SENT-BY"),
    Row("TZID"),
    Row("EMAIL"),
    Row("RECEIVED-SEQUENCE"),
    Row("RECEIVED-DTSTAMP"),
    Row("SCHEDULE-AGENT"),
    Row("SCHEDULE-STATUS"),
    Row("SCHEDULE-FORCE-SEND"),
    {"VALUE", kValueTypeNames.data(), static_cast<int>(kValueTypeNames.size())},
    Row("FILENAME"),
    Row("X-NUM-GUESTS"),
    Row("ROUTING"),
    Row("ACKNOWLEDGED"),
    Row("CUSTOM"),
}};

// The weekdays, then the METHOD words, then the STATUS words, each list after an empty slot.
constexpr std::array<const char*, 27> kWords = {
    "SU",
    "MO",
    "TU",
    "WE",
    "TH",
    "FR",
    "SA",
    nullptr,
    "UNKNOWN",
    "PUBLISH",
    "REQUEST",
    "REPLY",
    "ADD",
    "CANCEL",
    "REFRESH",
    "COUNTER",
    "DECLINECOUNTER",
    nullptr,
    "UNKNOWN",
    "NEEDS-ACTION",
    "COMPLETED",
    "IN-PROCESS",
    "CANCELLED",
    "DRAFT",
    "FINAL",
    "CONFIRMED",
    "TENTATIVE",
};
// The seven weekdays fill slots 0-6, slot 7 is empty, the methods take 8-16, slot 17 is empty and
// the statuses take 18-26. A word added to an earlier list moves these starts.
constexpr int kMethodWordsAt = 8;
constexpr int kStatusWordsAt = 18;

const PropertyRow& PropertyRowOf(int kind) {
    // Row 0 answers for a kind out of range, which makes it relaxed text without escaping.
    return kind >= 0 && kind < static_cast<int>(kProperties.size()) ? kProperties[kind] : kProperties[0];
}

}  // namespace

const char* ComponentName(int kind) {
    return kind >= 1 && kind < static_cast<int>(kComponentNames.size()) ? kComponentNames[kind]
                                                                        : kUnknownName;
}

const char* PropertyName(int kind) {
    // The bound is a constant and not the table's size, so the name in the CUSTOM row is not given
    // out: such a property reads "UNKNOWN", while its default type and escaping still come from
    // its row.
    return kind >= 1 && kind <= kPropertyAcknowledged ? kProperties[kind].name : kUnknownName;
}

int PropertyDefaultType(int kind) {
    return PropertyRowOf(kind).defaultType;
}

bool PropertyEscapesText(int kind) {
    return PropertyRowOf(kind).escapes;
}

bool IsMultiValuedKind(int propertyKind) {
    switch (propertyKind) {
        case kPropertyCategories:
        case kPropertyResources:
        case kPropertyFreeBusy:
        case kPropertyExDate:
        case kPropertyRDate:
        case kPropertyCustom:
            return true;
        default:
            return false;
    }
}

const char* ParameterName(int kind) {
    return kind >= 1 && kind <= kParameterAcknowledged ? kParameters[kind].name : kUnknownName;
}

int ParameterWordCount(int kind) {
    return kind >= 0 && kind < static_cast<int>(kParameters.size()) ? kParameters[kind].wordCount : 0;
}

const char* ParameterWord(int kind, int index) {
    // ParameterWordCount is 0 for a kind out of range and for a parameter without words, so one
    // test covers both before the row is read.
    if (index < 0 || index >= ParameterWordCount(kind)) {
        return nullptr;
    }
    return kParameters[kind].words[index];
}

const char* ValueTypeName(int valueKind) {
    // kValueKindCount must not pass the 20 names in the table.
    return valueKind >= 0 && valueKind < kValueKindCount ? kValueTypeNames[valueKind] : nullptr;
}

// The METHOD and STATUS kinds are not among these, although ValueTypeName calls them TEXT.
bool IsTextKind(int valueKind) {
    return valueKind == kValueCalAddress || valueKind == kValueText || valueKind == kValueQuotedText ||
           valueKind == kValueRelaxedText;
}

const char* WeekdayWord(int weekday) {
    return weekday >= 0 && weekday <= 6 ? kWords[weekday] : nullptr;
}

const char* MethodWord(int method) {
    // Method 2 reads slot 10, "REQUEST". Without the range check, 9 would reach the empty slot and
    // 10 a status word.
    return method >= 0 && method <= 8 ? kWords[kMethodWordsAt + method] : nullptr;
}

const char* StatusWord(int status) {
    // Status 3 reads slot 21, "IN-PROCESS"; 9 would be slot 27, past the end of the table.
    return status >= 0 && status <= 8 ? kWords[kStatusWordsAt + status] : nullptr;
}

}  // namespace sorvan::Calendar
