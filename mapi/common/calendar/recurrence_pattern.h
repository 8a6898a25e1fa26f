// Outlook's recurrence blob (the published AppointmentRecurrencePattern: a RecurrencePattern,
// then the appointment's times and its changed occurrences as ExceptionInfo and
// ExtendedException records, little-endian), read and written byte for byte.
//
// Lengths that the texts and blocks imply are not kept beside them: the writer derives every
// count and length from what it writes, so a blob never claims what it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvan {

struct RecurrencePattern {
    std::uint16_t readerVersion = 0;
    std::uint16_t writerVersion = 0;
    std::uint16_t recurFrequency = 0;
    std::uint16_t patternType = 0;  // 0 day, 1 week, 2 month, 3 month-nth, 4 month-end, 10-12 Hijri
    std::uint16_t calendarType = 0;
    std::uint32_t firstDateTime = 0;
    std::uint32_t period = 0;
    std::uint32_t slidingFlag = 0;
    std::uint32_t patternTypeSpecific[2] = {0, 0};  // as many as the pattern type uses
    std::uint32_t endType = 0;
    std::uint32_t occurrenceCount = 0;
    std::uint32_t firstDOW = 0;
    std::vector<std::uint32_t> deletedInstanceDates;
    std::vector<std::uint32_t> modifiedInstanceDates;  // never more than the deleted ones
    std::uint32_t startDate = 0;
    std::uint32_t endDate = 0;
    std::vector<std::uint8_t> trailing;  // what followed the pattern when it was read alone
};

// OverrideFlags of an ExceptionInfo.
enum ExceptionOverride : std::uint16_t {
    kOverrideSubject = 0x0001,
    kOverrideMeetingType = 0x0002,
    kOverrideReminderDelta = 0x0004,
    kOverrideReminder = 0x0008,
    kOverrideLocation = 0x0010,
    kOverrideBusyStatus = 0x0020,
    kOverrideAttachment = 0x0040,
    kOverrideSubType = 0x0080,
    kOverrideAppointmentColor = 0x0100,
};

struct ExceptionInfo {
    std::uint32_t startDateTime = 0;
    std::uint32_t endDateTime = 0;
    std::uint32_t originalStartDate = 0;
    std::uint16_t overrideFlags = 0;
    std::string subject;  // 8-bit; with the subject flag
    std::uint32_t meetingType = 0;
    std::uint32_t reminderDelta = 0;
    std::uint32_t reminderSet = 0;
    std::string location;  // 8-bit; with the location flag
    std::uint32_t busyStatus = 0;
    std::uint32_t attachment = 0;
    std::uint32_t subType = 0;
    std::uint32_t appointmentColor = 0;
};

struct ExtendedException {
    // With writer versions after 0x3008: the size counts the value and the reserved bytes.
    std::uint32_t changeHighlightSize = 0;
    std::uint32_t changeHighlightValue = 0;
    std::vector<std::uint8_t> changeHighlightReserved;
    std::vector<std::uint8_t> reservedBlockEE1;
    // With the subject or location flag of the matching ExceptionInfo:
    std::uint32_t startDateTime = 0;
    std::uint32_t endDateTime = 0;
    std::uint32_t originalStartDate = 0;
    std::u16string wideSubject;
    std::u16string wideLocation;
    std::vector<std::uint8_t> reservedBlockEE2;
};

struct AppointmentRecurrencePattern {
    RecurrencePattern pattern;
    // A task's blob ends after the pattern: nothing below is written for it.
    bool patternOnly = false;
    std::uint32_t readerVersion2 = 0;
    std::uint32_t writerVersion2 = 0;
    std::uint32_t startTimeOffset = 0;
    std::uint32_t endTimeOffset = 0;
    std::vector<ExceptionInfo> exceptions;  // as many as the modified dates
    std::vector<std::uint8_t> reservedBlock1;
    std::vector<ExtendedException> extended;  // one per exception
    std::vector<std::uint8_t> reservedBlock2;
    std::vector<std::uint8_t> trailing;  // what followed the structure
};

// Reads a RecurrencePattern. Every field must be there and every date its count announces
// (within the bytes); more modified dates than deleted ones is no pattern. With `consumed`, the
// bytes used are stored there and nothing is kept as trailing; else the rest is trailing. Null
// for null bytes and for any cut or inconsistent pattern.
std::unique_ptr<RecurrencePattern> ParseRecurrencePattern(std::size_t size, const std::uint8_t* bytes,
                                                          std::size_t* consumed);
// Reads the whole structure. A blob that ends right after the pattern (a task's) is one, with
// patternOnly set. Null for null bytes, for a field cut short, and for an inconsistent blob: an
// ExceptionCount other than the modified dates' count, a subject or location length pair other
// than (n + 1, n), a block larger than the bytes left.
std::unique_ptr<AppointmentRecurrencePattern> ParseAppointmentRecurrence(std::size_t size,
                                                                         const std::uint8_t* bytes);

// The serialised forms (the pattern's trailing bytes are never written; the structure's are).
// Nothing when what is in memory cannot be written consistently (more modified than deleted
// dates, exceptions not matching the modified dates or their extended records, a text or block
// too long for its length field) or when the form would pass the writer's 1 MiB bound.
std::optional<std::vector<std::uint8_t>> WriteRecurrencePattern(const RecurrencePattern& pattern);
std::optional<std::vector<std::uint8_t>> WriteAppointmentRecurrence(
    const AppointmentRecurrencePattern& value);

// Ascending in place; equal dates keep their order.
void SortDeletedDates(std::vector<std::uint32_t>* dates);
// Sorts the keys ascending and moves record i of both arrays with key i (equal keys keep their
// order). False, nothing moved, when the arrays are not as long as the keys (the extended
// records may be absent).
bool SortExceptions(std::vector<std::uint32_t>* keys, std::vector<ExceptionInfo>* exceptions,
                    std::vector<ExtendedException>* extended);

}  // namespace sorvan
