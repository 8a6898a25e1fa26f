// The names the calendar library knows, each a small number (a kind): components, properties,
// parameters and value types, with what the writer and the model need to know of each.
#pragma once

#include <cstdint>

namespace sorvan::Calendar {

enum ComponentKind : int {
    kComponentUnknown = 0,
    kComponentVCalendar = 1,
    kComponentVTimezone = 2,
    kComponentVEvent = 3,
    kComponentVTodo = 4,
    kComponentVJournal = 5,
    kComponentVFreeBusy = 6,
    kComponentVAlarm = 7,
    kComponentStandard = 8,
    kComponentDaylight = 9,
};

enum PropertyKind : int {
    kPropertyUnknown = 0,
    kPropertyCalScale = 1,
    kPropertyMethod = 2,
    kPropertyProdId = 3,
    kPropertyVersion = 4,
    kPropertyAttach = 5,
    kPropertyCategories = 6,
    kPropertyClass = 7,
    kPropertyComment = 8,
    kPropertyDescription = 9,
    kPropertyGeo = 10,
    kPropertyLocation = 11,
    kPropertyPercentComplete = 12,
    kPropertyPriority = 13,
    kPropertyResources = 14,
    kPropertyStatus = 15,
    kPropertySummary = 16,
    kPropertyCompleted = 17,
    kPropertyDtEnd = 18,
    kPropertyDue = 19,
    kPropertyDtStart = 20,
    kPropertyDuration = 21,
    kPropertyFreeBusy = 22,
    kPropertyTransp = 23,
    kPropertyTzId = 24,
    kPropertyTzName = 25,
    kPropertyTzOffsetFrom = 26,
    kPropertyTzOffsetTo = 27,
    kPropertyTzUrl = 28,
    kPropertyAttendee = 29,
    kPropertyContact = 30,
    kPropertyOrganizer = 31,
    kPropertyRecurrenceId = 32,
    kPropertyRelatedTo = 33,
    kPropertyUrl = 34,
    kPropertyUid = 35,
    kPropertyExDate = 36,
    kPropertyExRule = 37,
    kPropertyRDate = 38,
    kPropertyRRule = 39,
    kPropertyAction = 40,
    kPropertyRepeat = 41,
    kPropertyTrigger = 42,
    kPropertyCreated = 43,
    kPropertyDtStamp = 44,
    kPropertyLastModified = 45,
    kPropertySequence = 46,
    kPropertyRequestStatus = 47,
    kPropertyOldDtStart = 48,
    kPropertyOldDtEnd = 49,
    kPropertyAltDesc = 50,
    kPropertyAcknowledged = 51,
    kPropertyCustom = 52,  // X- properties, which carry their own names
};

enum ParameterKind : int {
    kParameterUnknown = 0,
    kParameterAltRep = 1,
    kParameterCn = 2,
    kParameterCuType = 3,
    kParameterDelegatedFrom = 4,
    kParameterDelegatedTo = 5,
    kParameterDir = 6,
    kParameterEncoding = 7,
    kParameterFmtType = 8,
    kParameterFbType = 9,
    kParameterLanguage = 10,
    kParameterMember = 11,
    kParameterPartStat = 12,
    kParameterRange = 13,
    kParameterRelated = 14,
    kParameterRelType = 15,
    kParameterRole = 16,
    kParameterRsvp = 17,
    kParameterSentBy = 18,
    kParameterTzId = 19,
    kParameterEmail = 20,
    kParameterReceivedSequence = 21,
    kParameterReceivedDtStamp = 22,
    kParameterScheduleAgent = 23,
    kParameterScheduleStatus = 24,
    kParameterScheduleForceSend = 25,
    kParameterValue = 26,
    kParameterFilename = 27,
    kParameterNumGuests = 28,
    kParameterRouting = 29,
    kParameterAcknowledged = 30,
    kParameterCustom = 31,  // X- parameters, which carry their own names
};

// A value's kind is its index in the VALUE parameter's word list. 0, 1, 6 and 12 have no value
// class; 14 to 19 are this library's refinements, all named "TEXT".
enum ValueKind : int {
    kValueBinary = 0,
    kValueBoolean = 1,
    kValueCalAddress = 2,
    kValueDate = 3,
    kValueDateTime = 4,
    kValueDuration = 5,
    kValueFloat = 6,
    kValueInteger = 7,
    kValuePeriod = 8,
    kValueRecur = 9,
    kValueText = 10,
    kValueTime = 11,
    kValueUri = 12,
    kValueUtcOffset = 13,
    kValueMethod = 14,
    kValueStatus = 15,
    kValueGeo = 16,
    kValueRequestStatus = 17,
    kValueQuotedText = 18,
    kValueRelaxedText = 19,
};

inline constexpr int kValueKindCount = 20;

// "UNKNOWN" for kinds outside 1-9.
const char* ComponentName(int kind);

// "UNKNOWN" for kinds outside 1-51 (CUSTOM properties answer their own names instead).
const char* PropertyName(int kind);
// The value kind a property of this kind holds unless a VALUE parameter says otherwise. Kinds
// outside the table answer as UNKNOWN (relaxed text).
int PropertyDefaultType(int kind);
// Whether the writer escapes the text values of a property of this kind.
bool PropertyEscapesText(int kind);
// CATEGORIES, RESOURCES, FREEBUSY, EXDATE, RDATE and CUSTOM keep a chain of several values.
bool IsMultiValuedKind(int propertyKind);

// "UNKNOWN" for kinds outside 1-30 (CUSTOM parameters answer their own names instead).
const char* ParameterName(int kind);
// The words of a parameter kind's enumerated values (index = enumerated value): 0 for a kind
// that takes only values, null for an index without a word.
int ParameterWordCount(int kind);
const char* ParameterWord(int kind, int index);

// The VALUE parameter's word for a value kind; null outside 0-19.
const char* ValueTypeName(int valueKind);
// CAL-ADDRESS, TEXT, quoted text and relaxed text hold a string.
bool IsTextKind(int valueKind);

// "SU" ... "SA" for 0 (Sunday) to 6, the METHOD and STATUS words for 0 to 8; null outside.
const char* WeekdayWord(int weekday);
const char* MethodWord(int method);
const char* StatusWord(int status);

}  // namespace sorvan::Calendar
