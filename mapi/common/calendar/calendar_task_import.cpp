// The import of tasks and task messages (VTODO).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/int_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_import_values.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time_zone.h"

namespace sorvan::CalendarMapping {

namespace {

using Calendar::Component;
using Calendar::DateTimeValue;

// The longest task identifier decoded from its hex.
constexpr ULONG kMostTaskUidBytes = 1024;

// A task message's class, the mode it is in and the state of its delegation.
struct TaskKind {
    // Points at a string literal, so a TaskKind can be returned by value with nothing to own or
    // free.
    const char* messageClass;
    LONG mode;
    // Tested apart from mode, and 0 in either means that its property is not written. An update
    // has mode 4 and delegation 0, so it gets kCommonFlags but no kTaskDelegationState.
    LONG delegation;
};

// The reply status counts only for kItipReply; for every other method it is ignored, so the caller
// can pass it without checking the method first.
TaskKind KindOf(std::uint8_t method, int replyStatus) {
    switch (method) {
        case kItipRequest:
            return {"IPM.TaskRequest", 1, 1};
        case kItipReply:
            if (replyStatus == 3) {
                return {"IPM.TaskRequest.Accept", 2, 2};
            }
            if (replyStatus == 4) {
                return {"IPM.TaskRequest.Decline", 3, 3};
            }
            // A reply with a status other than 3 or 4 is kept as a plain task, with neither a mode
            // nor a delegation state.
            return {"IPM.Task", 0, 0};
        case kItipRefresh:
            return {"IPM.TaskRequest.Update", 4, 0};
        default:
            return {"IPM.Task", 0, 0};
    }
}

}  // namespace

// Three results are carried between the steps: `percentage` settles completeness and status,
// `recurring` overrides the menu flags, and `start` and `due` serve both the series and the alarm.
// Writes cast to void are best effort, while a failure of ImportCommon, ImportAlarm or
// ImportAttendees ends the import at once, with the earlier properties already written.
HRESULT CalendarMapper::ImportTask(Component* task, Component* root) {
    HRESULT result = ImportCommon(task);
    if (FAILED(result)) {
        return result;
    }
    // Dates read the way the export writes them: times through the item's zone, dates (DUE) in
    // the zone the export takes its dates in. Clock times taken as UTC would move every task of
    // a zone off UTC by its offset at each round trip.
    TIME_ZONE_INFORMATION machine{};
    // False for a missing value, so the result of DateOf can be passed unchecked. The calls below
    // share `time`, which may be read only after a true.
    const auto timeOf = [&](const DateTimeValue* value, FILETIME* out) {
        return value != nullptr &&
               DateTimeToFileTime(value, value->IsDateOnly() ? DateZone(&machine) : &zone_, out);
    };
    FILETIME time{};
    const DateTimeValue* start = DateOf(task->GetPropertyValue(Calendar::kPropertyDtStart));
    if (timeOf(start, &time)) {
        (void)WriteNamedTime(kTaskStartDate, time);
    }
    // Scratch for all the writes below. It is emptied before reuse so that nothing of an earlier
    // value stays in the union.
    SPropValue value{};
    std::int32_t percentage = 0;
    std::uint16_t id = 0;
    // COMPLETED alone makes the task done: the share and `percentage` are set even when its time
    // cannot be converted and no completion date is written.
    if (const DateTimeValue* completed = DateOf(task->GetPropertyValue(Calendar::kPropertyCompleted));
        completed != nullptr && target_.names && target_.names(kTaskDateCompleted, &id)) {
        if (timeOf(completed, &time)) {
            (void)WriteNamedTime(kTaskDateCompleted, time);
        }
        value.ulPropTag = PT_DOUBLE;
        value.Value.dbl = 1.0;
        (void)WriteNamed(kTaskPercentComplete, &value, kPropChanged);
        percentage = 100;
    }
    const DateTimeValue* due = DateOf(task->GetPropertyValue(Calendar::kPropertyDue));
    if (timeOf(due, &time)) {
        (void)WriteNamedTime(kTaskDueDate, time);
    }
    // DTSTAMP is a date with a time by the iCalendar standard, so it goes straight through the
    // item's zone without the date-only choice of timeOf.
    if (const DateTimeValue* stamp = DateOf(task->GetPropertyValue(Calendar::kPropertyDtStamp));
        stamp != nullptr && DateTimeToFileTime(stamp, &zone_, &time)) {
        (void)WriteNamedTime(kTaskAssignedDate, time);
    }
    // Comes after COMPLETED and wins over it: with both a completion time and 40 percent, the
    // share is rewritten to 0.4 and the task counts as in progress.
    if (const Calendar::IntValue* percent =
            Calendar::AsIntValue(task->GetPropertyValue(Calendar::kPropertyPercentComplete));
        percent != nullptr && target_.names && target_.names(kTaskPercentComplete, &id)) {
        // Kept to the 0 to 100 the property means: 250 would be a task done two and a half times.
        percentage = std::clamp(percent->GetValue(), 0, 100);
        value = SPropValue{};
        value.ulPropTag = PT_DOUBLE;
        // The property holds a fraction, so 40 becomes 0.4. The divisor must stay floating point,
        // as integer division would turn every share below 100 into 0.
        value.Value.dbl = percentage / 100.0;
        (void)WriteNamed(kTaskPercentComplete, &value, kPropChanged);
    }

    // A to-do its client marked done, with neither a completion time nor a share: without this
    // it would come in as not begun.
    const Calendar::Value* status = task->GetPropertyValue(Calendar::kPropertyStatus);
    // The type is tested before the casts, and a null name is replaced because a string_view must
    // not be built from a null pointer. The comparison is case-sensitive.
    const bool done = status != nullptr && status->GetType() == Calendar::kValueStatus &&
                      std::string_view(static_cast<const Calendar::StatusValue*>(status)->GetName() != nullptr
                                           ? static_cast<const Calendar::StatusValue*>(status)->GetName()
                                           : "") == "COMPLETED";
    // Asks for the property itself, not for a readable number, so any PERCENT-COMPLETE outranks
    // the status: COMPLETED with 50 percent stays at 50.
    if (percentage != 100 && done && task->GetProperty(Calendar::kPropertyPercentComplete) == nullptr) {
        percentage = 100;
        value = SPropValue{};
        value.ulPropTag = PT_DOUBLE;
        value.Value.dbl = 1.0;
        (void)WriteNamed(kTaskPercentComplete, &value, kPropChanged);
    }

    // A task's series is anchored on its due date; recurring only with a written pattern.
    bool recurring = false;
    SYSTEMTIME local{};
    const DateTimeValue* anchor = due != nullptr ? due : start;
    // When there is no anchor, its local fields cannot be had or the name is unknown, the block is
    // skipped and kTaskIsRecurring is not written at all, not even as false.
    if (anchor != nullptr && LocalFields(*anchor, &local) && target_.names &&
        target_.names(kTaskRecurrenceData, &id)) {
        SeriesStart series;
        series.year = local.wYear;
        series.month = local.wMonth;
        series.day = local.wDay;
        series.hour = local.wHour;
        series.minute = local.wMinute;
        AppointmentRecurrencePattern pattern;
        // Compared with S_OK, not tested with SUCCEEDED, so another success code such as S_FALSE
        // also leaves the recurrence properties alone.
        if (ImportRecurrence(task, &pattern, root, false, series) == S_OK) {
            // A task keeps the pattern alone, without the appointment's times and exceptions.
            AppointmentRecurrencePattern alone;
            alone.pattern = std::move(pattern.pattern);
            // These dates belong to changed occurrences, whose exceptions are not carried over
            // into `alone`.
            alone.pattern.modifiedInstanceDates.clear();
            alone.patternOnly = true;
            const std::optional<std::vector<std::uint8_t>> blob = WriteAppointmentRecurrence(alone);
            if (blob) {
                value = SPropValue{};
                value.ulPropTag = PT_BINARY;
                value.Value.bin.cb = static_cast<ULONG>(blob->size());
                // Points into `blob`, which must outlive the write below. The cast is there only
                // because the MAPI field is not const.
                value.Value.bin.lpb = const_cast<BYTE*>(blob->data());
                // True only once the bytes are stored, so a pattern that could not be serialized
                // or written gives a kTaskIsRecurring of false.
                recurring = WriteNamed(kTaskRecurrenceData, &value, kPropChanged) == 0;
            }
            value = SPropValue{};
            value.ulPropTag = PT_BOOLEAN;
            value.Value.b = recurring ? 1 : 0;
            (void)WriteNamed(kTaskIsRecurring, &value, kPropChanged);
        }
    }
    value = SPropValue{};
    value.ulPropTag = PT_BOOLEAN;
    value.Value.b = percentage == 100 ? 1 : 0;
    (void)WriteNamed(kTaskIsComplete, &value, kPropChanged);
    value = SPropValue{};
    value.ulPropTag = PT_LONG;
    // 100 gives 2, 40 gives 1 and 0 gives 0. A task without any sign of progress thus gets an
    // explicit 0 here and false above.
    value.Value.l = percentage == 100 ? 2 : percentage != 0 ? 1 : 0;
    (void)WriteNamed(kTaskCompletionStatus, &value, kPropChanged);

    if (Component* alarm = task->GetComponent(Calendar::kComponentVAlarm)) {
        // Either date may be null here, as a task need not have a start or a due date.
        result = ImportAlarm(alarm, start, due, true, &zone_);
        if (FAILED(result)) {
            return result;
        }
    }

    if (const Calendar::StrValue* uid = TextOf(task->GetPropertyValue(Calendar::kPropertyUid))) {
        std::string text = uid->GetString();
        // Two hex digits make a byte, so 112 characters give 56 bytes. A text of fewer than two
        // characters gives an empty buffer and skips the decoding.
        std::vector<BYTE> bytes(std::min<std::size_t>(text.size() / 2, kMostTaskUidBytes));
        value = SPropValue{};
        value.ulPropTag = PT_BINARY;
        if (!bytes.empty() &&
            ScBinFromHexBounded(text.data(), bytes.data(), static_cast<ULONG>(bytes.size())) == S_OK) {
            value.Value.bin.cb = static_cast<ULONG>(bytes.size());
            value.Value.bin.lpb = bytes.data();
        } else {
            // A UID that does not decode is stored as its own characters, without the terminating
            // null. Both `text` and `bytes` are declared outside the branches so that they live
            // until the write.
            value.Value.bin.cb = static_cast<ULONG>(text.size());
            value.Value.bin.lpb = reinterpret_cast<BYTE*>(text.data());
        }
        (void)WriteNamed(kCommonUid, &value, kPropChanged);
    }
    if (const Calendar::IntValue* sequence =
            Calendar::AsIntValue(task->GetPropertyValue(Calendar::kPropertySequence))) {
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = sequence->GetValue();
        (void)WriteNamed(kTaskSequence, &value, kPropChanged);
    }

    result = ImportAttendees(task, false, importMethod_ != kItipReply);
    if (FAILED(result)) {
        return result;
    }
    value = SPropValue{};
    value.ulPropTag = PT_LONG;
    switch (importMethod_) {
        case kItipPublish:
            value.Value.l = HasAttendees() ? 0x171 : 0x110;
            break;
        case kItipRequest:
        case kItipReply:
        case kItipRefresh:
        case kItipCounter:
            value.Value.l = 0x401;
            break;
        default:
            value.Value.l = 0x110;
            break;
    }
    // Comes after the switch on purpose: a stored pattern overrides the method's choice, so a
    // recurring request gets 0xD71, not 0x401.
    if (recurring) {
        value.Value.l = 0xD71;
    }
    (void)WriteNamed(kCommonContextMenuFlags, &value, kPropChanged);
    // Narrower than the 0x401 group above, as kItipCounter is left out. For other methods the
    // property stays unwritten instead of being set to false.
    if (importMethod_ == kItipRequest || importMethod_ == kItipReply || importMethod_ == kItipRefresh) {
        value = SPropValue{};
        value.ulPropTag = PT_BOOLEAN;
        value.Value.b = 1;
        (void)WriteNamed(kCommonHideAttachments, &value, kPropChanged);
    }

    const TaskKind kind = KindOf(importMethod_, ReplyStatus());
    result = WriteUtf8(PR_MESSAGE_CLASS_W, kind.messageClass, kPropChanged);
    if (kind.mode != 0) {
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = kind.mode;
        result = WriteNamed(kCommonFlags, &value, kPropChanged);
    }
    if (kind.delegation != 0) {
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        value.Value.l = kind.delegation;
        result = WriteNamed(kTaskDelegationState, &value, kPropChanged);
    }
    std::uint32_t history = 0;
    if (CustomNumber32(task, "X-SORVAN-TASK-STATE", &history)) {
        value = SPropValue{};
        value.ulPropTag = PT_LONG;
        // PT_LONG is signed, so a number above 0x7FFFFFFF keeps its bits but reads back as
        // negative.
        value.Value.l = static_cast<LONG>(history);
        result = WriteNamed(kTaskHistory, &value, kPropChanged);
    }
    if (const Calendar::StrValue* sender = CustomText(task, "X-SENDERNAME")) {
        result = WriteNamedUtf8(kTaskSenderName, sender->GetString());
    }
    return result;
}

}  // namespace sorvan::CalendarMapping
