// The named properties of the calendar mapping: Outlook's common, appointment, meeting, task and
// journal properties and the "Keywords" string name, each with the type it is read and written with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mapi/common/calendar/calendar_mapper.h"
#include "platform/mapi/com.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan::CalendarMapping {

// The code page of every text the mapping converts.
inline constexpr UINT kCalendarUtf8 = 65001;

inline constexpr GUID kSetAppointment = MakeOleGuid(0x00062002);
inline constexpr GUID kSetTask = MakeOleGuid(0x00062003);
inline constexpr GUID kSetCommon = MakeOleGuid(0x00062008);
inline constexpr GUID kSetLog = MakeOleGuid(0x0006200A);
inline constexpr GUID kSetMeeting = {
    0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}};
inline constexpr GUID kSetPublicStrings = MakeOleGuid(0x00020329);
inline constexpr WCHAR kKeywordsName[] = u"Keywords";

inline constexpr NamedName kCommonPrivate{&kSetCommon, 0x8506, nullptr, PT_BOOLEAN};
inline constexpr NamedName kCommonReminderSet{&kSetCommon, 0x8503, nullptr, PT_BOOLEAN};
inline constexpr NamedName kCommonStartDate{&kSetCommon, 0x8516, nullptr, PT_SYSTIME};
inline constexpr NamedName kCommonEndDate{&kSetCommon, 0x8517, nullptr, PT_SYSTIME};
inline constexpr NamedName kCommonContextMenuFlags{&kSetCommon, 0x8510, nullptr, PT_LONG};
inline constexpr NamedName kCommonCompanies{&kSetCommon, 0x8539, nullptr, PT_MV_UNICODE};
inline constexpr NamedName kCommonBilling{&kSetCommon, 0x8535, nullptr, PT_UNICODE};
inline constexpr NamedName kCommonMileage{&kSetCommon, 0x8534, nullptr, PT_UNICODE};
inline constexpr NamedName kKeywords{&kSetPublicStrings, 0, kKeywordsName, PT_MV_UNICODE};
inline constexpr NamedName kApptTimeZoneDescription{&kSetAppointment, 0x8234, nullptr, PT_UNICODE};
inline constexpr NamedName kApptTimeZoneData{&kSetAppointment, 0x8233, nullptr, PT_BINARY};
inline constexpr NamedName kApptAllDay{&kSetAppointment, 0x8215, nullptr, PT_BOOLEAN};
inline constexpr NamedName kMeetingStampTime{&kSetMeeting, 0x001A, nullptr, PT_SYSTIME};
inline constexpr NamedName kJournalStartDate{&kSetLog, 0x8706, nullptr, PT_SYSTIME};
inline constexpr NamedName kJournalEndDate{&kSetLog, 0x8708, nullptr, PT_SYSTIME};
inline constexpr NamedName kJournalDuration{&kSetLog, 0x8707, nullptr, PT_LONG};
inline constexpr NamedName kJournalType{&kSetLog, 0x8700, nullptr, PT_UNICODE};
inline constexpr NamedName kJournalTypeDescription{&kSetLog, 0x8712, nullptr, PT_UNICODE};
// Organizer and attendees.
inline constexpr NamedName kApptAllAttendees{&kSetAppointment, 0x8238, nullptr, PT_UNICODE};
inline constexpr NamedName kApptMeetingStatus{&kSetAppointment, 0x8217, nullptr, PT_LONG};
inline constexpr NamedName kTaskSenderName{&kSetTask, 0x8122, nullptr, PT_UNICODE};
inline constexpr NamedName kTaskOwner{&kSetTask, 0x811F, nullptr, PT_UNICODE};
// Reminders.
inline constexpr NamedName kCommonReminderMinutesBefore{&kSetCommon, 0x8501, nullptr, PT_LONG};
inline constexpr NamedName kCommonReminderDate{&kSetCommon, 0x8502, nullptr, PT_SYSTIME};
// Events.
inline constexpr NamedName kApptLocation{&kSetAppointment, 0x8208, nullptr, PT_UNICODE};
inline constexpr NamedName kApptSequence{&kSetAppointment, 0x8201, nullptr, PT_LONG};
inline constexpr NamedName kApptShowTimeAs{&kSetAppointment, 0x8205, nullptr, PT_LONG};
inline constexpr NamedName kApptFInvited{&kSetAppointment, 0x8229, nullptr, PT_BOOLEAN};
inline constexpr NamedName kApptStartDate{&kSetAppointment, 0x820D, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptEndDate{&kSetAppointment, 0x820E, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptProposedStartDate{&kSetAppointment, 0x8250, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptProposedEndDate{&kSetAppointment, 0x8251, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptRecurrenceData{&kSetAppointment, 0x8216, nullptr, PT_BINARY};
inline constexpr NamedName kApptResponseStatus{&kSetAppointment, 0x8218, nullptr, PT_LONG};
inline constexpr NamedName kMeetingGlobalObjectUid{&kSetMeeting, 0x0003, nullptr, PT_BINARY};
inline constexpr NamedName kMeetingCleanObjectUid{&kSetMeeting, 0x0023, nullptr, PT_BINARY};
// Tasks.
inline constexpr NamedName kTaskSequence{&kSetTask, 0x8112, nullptr, PT_LONG};
inline constexpr NamedName kTaskStartDate{&kSetTask, 0x8104, nullptr, PT_SYSTIME};
inline constexpr NamedName kTaskDueDate{&kSetTask, 0x8105, nullptr, PT_SYSTIME};
inline constexpr NamedName kTaskDateCompleted{&kSetTask, 0x810F, nullptr, PT_SYSTIME};
inline constexpr NamedName kTaskPercentComplete{&kSetTask, 0x8102, nullptr, PT_DOUBLE};
inline constexpr NamedName kTaskRecurrenceData{&kSetTask, 0x8116, nullptr, PT_BINARY};
inline constexpr NamedName kTaskHistory{&kSetTask, 0x811A, nullptr, PT_LONG};
inline constexpr NamedName kTaskState{&kSetTask, 0x8113, nullptr, PT_LONG};
inline constexpr NamedName kCommonUid{&kSetCommon, 0x8519, nullptr, PT_BINARY};
// Written by the event and task import only.
inline constexpr NamedName kCommonHideAttachments{&kSetCommon, 0x8514, nullptr, PT_BOOLEAN};
inline constexpr NamedName kCommonFlags{&kSetCommon, 0x8518, nullptr, PT_LONG};
inline constexpr NamedName kCommonFlagDueBy{&kSetCommon, 0x8560, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptCounterProposal{&kSetAppointment, 0x8257, nullptr, PT_BOOLEAN};
inline constexpr NamedName kApptDuration{&kSetAppointment, 0x8213, nullptr, PT_LONG};
inline constexpr NamedName kApptRecurrenceStart{&kSetAppointment, 0x8235, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptRecurrenceEnd{&kSetAppointment, 0x8236, nullptr, PT_SYSTIME};
inline constexpr NamedName kApptIsRecurring{&kSetAppointment, 0x8223, nullptr, PT_BOOLEAN};
inline constexpr NamedName kApptRecurrenceType{&kSetAppointment, 0x8231, nullptr, PT_LONG};
inline constexpr NamedName kApptChangeHighlight{&kSetAppointment, 0x8204, nullptr, PT_LONG};
inline constexpr NamedName kMeetingLidLocation{&kSetMeeting, 0x0002, nullptr, PT_UNICODE};
inline constexpr NamedName kTaskAssignedDate{&kSetTask, 0x8115, nullptr, PT_SYSTIME};
inline constexpr NamedName kTaskIsRecurring{&kSetTask, 0x8126, nullptr, PT_BOOLEAN};
inline constexpr NamedName kTaskIsComplete{&kSetTask, 0x811C, nullptr, PT_BOOLEAN};
inline constexpr NamedName kTaskCompletionStatus{&kSetTask, 0x8101, nullptr, PT_LONG};
inline constexpr NamedName kTaskDelegationState{&kSetTask, 0x812A, nullptr, PT_LONG};

// The system's own e-mail reminder of an item, and its lead in minutes.
inline constexpr ULONG kTagHasEmailReminders = 0x32DB000B;
inline constexpr ULONG kTagEmailReminderMinutes = 0x32DA0003;

// The name's index in the store's table of well-known names (NamedPropCache's WellKnownNames),
// or -1 when it is not one of them.
int WellKnownIndex(const NamedName& name);

// The error of the first value of type PT_ERROR that is not MAPI_E_NOT_FOUND, else S_OK.
HRESULT FirstPropError(const SPropValue* values, ULONG count);

// The UTF-8 text of a single-valued text value (narrow texts are taken as UTF-8); false for a
// value of another type.
bool Utf8Of(const SPropValue& value, std::string* out);

// A VALARM that fires `minutes` before the start (TRIGGER related to the start), with the action
// given ("DISPLAY", "EMAIL") and the description "REMINDER".
std::unique_ptr<Calendar::Component> LeadAlarm(std::int32_t minutes, const char* action);

}  // namespace sorvan::CalendarMapping
