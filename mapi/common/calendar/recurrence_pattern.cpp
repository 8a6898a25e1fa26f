/*
 * Turns an appointment's binary recurrence into structures and back. The readers and writers
 * mirror each other field by field, so a change on one side needs the same change on the other.
 * Values read early shape what follows: the pattern type sets the number of specific values, an
 * exception's override flags choose the fields of both its records, and writerVersion2 decides
 * whether change highlight data is present. The writers refuse texts and blocks that the flags or
 * the version would leave out, so these are not lost unnoticed. SortExceptions keeps the dates and
 * the two lists of exception records aligned.
 */
#include "mapi/common/calendar/recurrence_pattern.h"

#include <algorithm>
#include <numeric>

#include "mapi/common/calendar/binary_cursors.h"

namespace sorvan {

namespace {

// How many PatternTypeSpecific values a pattern type carries.
int SpecificValues(std::uint16_t patternType) {
    // Reader and writer both loop by this count, so a wrong number would shift the fields after it
    // by four bytes for each value. A type not listed, 0 among them, is accepted and carries none.
    switch (patternType) {
        case 1:
        case 2:
        case 4:
        case 10:
        case 12:
            return 1;
        case 3:
        case 11:
            return 2;
        default:
            return 0;
    }
}

// Compared with ">", so 0x3008 itself has no change highlight and 0x3009 is the first version that
// does.
constexpr std::uint32_t kChangeHighlightVersion = 0x3008;

bool ReadDates(BinaryReader* reader, std::vector<std::uint32_t>* dates) {
    std::uint32_t count = 0;
    // The count is checked against the bytes left before the list is sized, so a huge count cannot
    // force a huge allocation. With 10 bytes left, 10 / 4 = 2 dates are the most accepted.
    if (!reader->Read32(&count) || count > reader->Remaining() / 4) {
        return false;
    }
    dates->resize(count);
    for (std::uint32_t& date : *dates) {
        // Needs no check of its own, as the test above made sure that the bytes for all the dates
        // are there.
        reader->Read32(&date);
    }
    return true;
}

bool ReadBlock(BinaryReader* reader, std::vector<std::uint8_t>* block) {
    std::uint32_t size = 0;
    return reader->Read32(&size) && reader->ReadBytes(size, block);
}

// An 8-bit text behind its two lengths, which must be (n + 1, n).
bool ReadShortText(BinaryReader* reader, std::string* text) {
    std::uint16_t length = 0;
    std::uint16_t length2 = 0;
    // (6, 5) reads five characters. The sum is computed as int, so a second length of 65535 asks
    // for 65536, which no 16-bit first length can equal; the pair (0, 65535) is therefore refused.
    return reader->Read16(&length) && reader->Read16(&length2) && length == length2 + 1 &&
           reader->ReadText(length2, text);
}

// The length counts 16-bit units, not bytes, matching the text.size() that WriteWideText stores.
bool ReadWideText(BinaryReader* reader, std::u16string* text) {
    std::uint16_t length = 0;
    return reader->Read16(&length) && reader->ReadWide(length, text);
}

bool ReadPattern(BinaryReader* reader, RecurrencePattern* p) {
    if (!reader->Read16(&p->readerVersion) || !reader->Read16(&p->writerVersion) ||
        !reader->Read16(&p->recurFrequency) || !reader->Read16(&p->patternType) ||
        !reader->Read16(&p->calendarType) || !reader->Read32(&p->firstDateTime) ||
        !reader->Read32(&p->period) || !reader->Read32(&p->slidingFlag)) {
        return false;
    }
    // Depends on the pattern type read just above, so this loop cannot move ahead of it.
    for (int i = 0; i < SpecificValues(p->patternType); ++i) {
        if (!reader->Read32(&p->patternTypeSpecific[i])) {
            return false;
        }
    }
    // The modified dates may not outnumber the deleted ones. Only the two counts are compared, not
    // the dates themselves, and WritePattern holds to the same rule.
    return reader->Read32(&p->endType) && reader->Read32(&p->occurrenceCount) &&
           reader->Read32(&p->firstDOW) && ReadDates(reader, &p->deletedInstanceDates) &&
           ReadDates(reader, &p->modifiedInstanceDates) &&
           p->modifiedInstanceDates.size() <= p->deletedInstanceDates.size() &&
           reader->Read32(&p->startDate) && reader->Read32(&p->endDate);
}

bool ReadException(BinaryReader* reader, ExceptionInfo* e) {
    if (!reader->Read32(&e->startDateTime) || !reader->Read32(&e->endDateTime) ||
        !reader->Read32(&e->originalStartDate) || !reader->Read16(&e->overrideFlags)) {
        return false;
    }
    const std::uint16_t flags = e->overrideFlags;
    // The order of the terms is the order of the fields in the bytes. A field whose flag is clear
    // takes no bytes and keeps its initial value: with only the subject and location flags set,
    // the two texts follow each other directly.
    return (!(flags & kOverrideSubject) || ReadShortText(reader, &e->subject)) &&
           (!(flags & kOverrideMeetingType) || reader->Read32(&e->meetingType)) &&
           (!(flags & kOverrideReminderDelta) || reader->Read32(&e->reminderDelta)) &&
           (!(flags & kOverrideReminder) || reader->Read32(&e->reminderSet)) &&
           (!(flags & kOverrideLocation) || ReadShortText(reader, &e->location)) &&
           (!(flags & kOverrideBusyStatus) || reader->Read32(&e->busyStatus)) &&
           (!(flags & kOverrideAttachment) || reader->Read32(&e->attachment)) &&
           (!(flags & kOverrideSubType) || reader->Read32(&e->subType)) &&
           (!(flags & kOverrideAppointmentColor) || reader->Read32(&e->appointmentColor));
}

// The extended record does not store flags of its own, so the caller passes those of the exception
// at the same index.
bool ReadExtended(BinaryReader* reader, std::uint32_t writerVersion2, std::uint16_t flags,
                  ExtendedException* x) {
    if (writerVersion2 > kChangeHighlightVersion) {
        if (!reader->Read32(&x->changeHighlightSize) || !reader->Read32(&x->changeHighlightValue)) {
            return false;
        }
        // The size includes the four bytes of the value: a size of 10 leaves 6 reserved bytes.
        // Sizes of 4 or less leave none, though the value is read all the same.
        if (x->changeHighlightSize > 4 &&
            !reader->ReadBytes(x->changeHighlightSize - 4, &x->changeHighlightReserved)) {
            return false;
        }
    }
    if (!ReadBlock(reader, &x->reservedBlockEE1)) {
        return false;
    }
    // Without a subject or location override the record ends here, and the dates, the wide texts
    // and the second reserved block are absent.
    if ((flags & (kOverrideSubject | kOverrideLocation)) == 0) {
        return true;
    }
    return reader->Read32(&x->startDateTime) && reader->Read32(&x->endDateTime) &&
           reader->Read32(&x->originalStartDate) &&
           (!(flags & kOverrideSubject) || ReadWideText(reader, &x->wideSubject)) &&
           (!(flags & kOverrideLocation) || ReadWideText(reader, &x->wideLocation)) &&
           ReadBlock(reader, &x->reservedBlockEE2);
}

bool WriteDates(BinaryWriter* writer, const std::vector<std::uint32_t>& dates) {
    if (dates.size() > UINT32_MAX) {
        return false;
    }
    writer->Write32(static_cast<std::uint32_t>(dates.size()));
    for (const std::uint32_t date : dates) {
        writer->Write32(date);
    }
    return true;
}

bool WriteBlock(BinaryWriter* writer, const std::vector<std::uint8_t>& block) {
    if (block.size() > UINT32_MAX) {
        return false;
    }
    writer->Write32(static_cast<std::uint32_t>(block.size()));
    return writer->WriteBytes(block.data(), block.size());
}

bool WriteShortText(BinaryWriter* writer, const std::string& text) {
    // The first length is the size plus one and must fit in 16 bits, so 65534 characters are the
    // most, stored as (65535, 65534).
    if (text.size() >= 0xFFFF) {
        return false;
    }
    writer->Write16(static_cast<std::uint16_t>(text.size() + 1));
    writer->Write16(static_cast<std::uint16_t>(text.size()));
    return writer->WriteBytes(text.data(), text.size());
}

bool WriteWideText(BinaryWriter* writer, const std::u16string& text) {
    // With a single length and nothing added to it, a wide text may be one unit longer than a
    // short one: 65535.
    if (text.size() > 0xFFFF) {
        return false;
    }
    writer->Write16(static_cast<std::uint16_t>(text.size()));
    return writer->WriteWide(text);
}

bool WritePattern(BinaryWriter* writer, const RecurrencePattern& p) {
    // ReadPattern would refuse such a list, so it is not written in the first place.
    if (p.modifiedInstanceDates.size() > p.deletedInstanceDates.size()) {
        return false;
    }
    // The results of these single writes are not looked at here; Finish asks the writer once, at
    // the end, whether one failed.
    writer->Write16(p.readerVersion);
    writer->Write16(p.writerVersion);
    writer->Write16(p.recurFrequency);
    writer->Write16(p.patternType);
    writer->Write16(p.calendarType);
    writer->Write32(p.firstDateTime);
    writer->Write32(p.period);
    writer->Write32(p.slidingFlag);
    for (int i = 0; i < SpecificValues(p.patternType); ++i) {
        writer->Write32(p.patternTypeSpecific[i]);
    }
    writer->Write32(p.endType);
    writer->Write32(p.occurrenceCount);
    writer->Write32(p.firstDOW);
    if (!WriteDates(writer, p.deletedInstanceDates) || !WriteDates(writer, p.modifiedInstanceDates)) {
        return false;
    }
    writer->Write32(p.startDate);
    return writer->Write32(p.endDate);
}

bool WriteException(BinaryWriter* writer, const ExceptionInfo& e) {
    const std::uint16_t flags = e.overrideFlags;
    // A text without its flag has no place in the bytes, so the exception is refused rather than
    // written without it. A number without its flag is simply left out.
    if ((!(flags & kOverrideSubject) && !e.subject.empty()) ||
        (!(flags & kOverrideLocation) && !e.location.empty())) {
        return false;
    }
    writer->Write32(e.startDateTime);
    writer->Write32(e.endDateTime);
    writer->Write32(e.originalStartDate);
    writer->Write16(flags);
    // Same order of fields as in ReadException. A clear flag makes its term true without writing,
    // and the first failed write ends the chain.
    return (!(flags & kOverrideSubject) || WriteShortText(writer, e.subject)) &&
           (!(flags & kOverrideMeetingType) || writer->Write32(e.meetingType)) &&
           (!(flags & kOverrideReminderDelta) || writer->Write32(e.reminderDelta)) &&
           (!(flags & kOverrideReminder) || writer->Write32(e.reminderSet)) &&
           (!(flags & kOverrideLocation) || WriteShortText(writer, e.location)) &&
           (!(flags & kOverrideBusyStatus) || writer->Write32(e.busyStatus)) &&
           (!(flags & kOverrideAttachment) || writer->Write32(e.attachment)) &&
           (!(flags & kOverrideSubType) || writer->Write32(e.subType)) &&
           (!(flags & kOverrideAppointmentColor) || writer->Write32(e.appointmentColor));
}

bool WriteExtended(BinaryWriter* writer, std::uint32_t writerVersion2, std::uint16_t flags,
                   const ExtendedException& x) {
    if (writerVersion2 > kChangeHighlightVersion) {
        // Size 10 calls for exactly 6 reserved bytes, sizes 0 to 4 for none. Testing the size
        // first keeps the unsigned subtraction from wrapping round to a huge number.
        const std::size_t reserved = x.changeHighlightSize > 4 ? x.changeHighlightSize - 4 : 0;
        if (x.changeHighlightReserved.size() != reserved) {
            return false;
        }
        writer->Write32(x.changeHighlightSize);
        writer->Write32(x.changeHighlightValue);
        writer->WriteBytes(x.changeHighlightReserved.data(), reserved);
    } else if (!x.changeHighlightReserved.empty()) {
        // This version has no place for the reserved bytes, so a record holding some is refused.
        return false;
    }
    if (!WriteBlock(writer, x.reservedBlockEE1)) {
        return false;
    }
    if ((flags & (kOverrideSubject | kOverrideLocation)) == 0) {
        // Nothing more is written for this record, so it is valid only if it has no wide text or
        // second block that would be lost.
        return x.wideSubject.empty() && x.wideLocation.empty() && x.reservedBlockEE2.empty();
    }
    // At least one of the two flags is set from here on; the text of the other must still be
    // empty.
    if ((!(flags & kOverrideSubject) && !x.wideSubject.empty()) ||
        (!(flags & kOverrideLocation) && !x.wideLocation.empty())) {
        return false;
    }
    writer->Write32(x.startDateTime);
    writer->Write32(x.endDateTime);
    writer->Write32(x.originalStartDate);
    return (!(flags & kOverrideSubject) || WriteWideText(writer, x.wideSubject)) &&
           (!(flags & kOverrideLocation) || WriteWideText(writer, x.wideLocation)) &&
           WriteBlock(writer, x.reservedBlockEE2);
}

// The last step of both public writers. Bytes leave only if the structure was consistent and no
// write failed, so a caller does not get a partly written value.
std::optional<std::vector<std::uint8_t>> Finish(BinaryWriter* writer, bool consistent) {
    if (!consistent || writer->Failed()) {
        return std::nullopt;
    }
    return writer->Detach();
}

}  // namespace

std::unique_ptr<RecurrencePattern> ParseRecurrencePattern(std::size_t size, const std::uint8_t* bytes,
                                                          std::size_t* consumed) {
    if (bytes == nullptr) {
        return nullptr;
    }
    auto pattern = std::make_unique<RecurrencePattern>();
    BinaryReader reader(bytes, size);
    if (!ReadPattern(&reader, pattern.get())) {
        return nullptr;
    }
    // A caller that asks for the consumed size can read on from that offset, and trailing then
    // stays empty. Otherwise the rest of the bytes is kept in trailing. On a failed parse the
    // consumed size is left untouched.
    if (consumed != nullptr) {
        *consumed = reader.Offset();
    } else {
        reader.ReadBytes(reader.Remaining(), &pattern->trailing);
    }
    return pattern;
}

std::unique_ptr<AppointmentRecurrencePattern> ParseAppointmentRecurrence(std::size_t size,
                                                                         const std::uint8_t* bytes) {
    if (bytes == nullptr) {
        return nullptr;
    }
    auto value = std::make_unique<AppointmentRecurrencePattern>();
    BinaryReader reader(bytes, size);
    if (!ReadPattern(&reader, &value->pattern)) {
        return nullptr;
    }
    // A value that ends with the pattern is legal. The flag lets WriteAppointmentRecurrence give
    // back the pattern alone instead of adding versions, offsets and a zero exception count.
    if (reader.Remaining() == 0) {
        value->patternOnly = true;
        return value;
    }
    std::uint16_t exceptionCount = 0;
    // The exception count is 16 bits wide and must equal the number of modified dates, so a
    // pattern with more than 65535 of them is refused here. As those dates were really read from
    // the input, the count also bounds the two lists sized below.
    if (!reader.Read32(&value->readerVersion2) || !reader.Read32(&value->writerVersion2) ||
        !reader.Read32(&value->startTimeOffset) || !reader.Read32(&value->endTimeOffset) ||
        !reader.Read16(&exceptionCount) || exceptionCount != value->pattern.modifiedInstanceDates.size()) {
        return nullptr;
    }
    value->exceptions.resize(exceptionCount);
    for (ExceptionInfo& exception : value->exceptions) {
        if (!ReadException(&reader, &exception)) {
            return nullptr;
        }
    }
    if (!ReadBlock(&reader, &value->reservedBlock1)) {
        return nullptr;
    }
    // The extended records form a second run, behind all the exceptions and the first reserved
    // block, one for each exception and in the same order. The exceptions must be complete by now,
    // because their flags tell how to read these records.
    value->extended.resize(exceptionCount);
    for (std::size_t i = 0; i < value->extended.size(); ++i) {
        if (!ReadExtended(&reader, value->writerVersion2, value->exceptions[i].overrideFlags,
                          &value->extended[i])) {
            return nullptr;
        }
    }
    if (!ReadBlock(&reader, &value->reservedBlock2)) {
        return nullptr;
    }
    // Bytes after the last known block are kept, and WriteAppointmentRecurrence puts them back at
    // the end.
    reader.ReadBytes(reader.Remaining(), &value->trailing);
    return value;
}

std::optional<std::vector<std::uint8_t>> WriteRecurrencePattern(const RecurrencePattern& pattern) {
    BinaryWriter writer;
    const bool consistent = WritePattern(&writer, pattern);
    return Finish(&writer, consistent);
}

std::optional<std::vector<std::uint8_t>> WriteAppointmentRecurrence(
    const AppointmentRecurrencePattern& value) {
    BinaryWriter writer;
    bool consistent = WritePattern(&writer, value.pattern);
    if (value.patternOnly) {
        // The short form has no room for anything but the pattern, so every other part must be
        // empty or zero; otherwise the result is nothing rather than a shortened value.
        consistent = consistent && value.exceptions.empty() && value.extended.empty() &&
                     value.readerVersion2 == 0 && value.writerVersion2 == 0 && value.startTimeOffset == 0 &&
                     value.endTimeOffset == 0 && value.reservedBlock1.empty() &&
                     value.reservedBlock2.empty() && value.trailing.empty();
        return Finish(&writer, consistent);
    }
    consistent = consistent && value.exceptions.size() == value.pattern.modifiedInstanceDates.size() &&
                 value.extended.size() == value.exceptions.size() && value.exceptions.size() <= 0xFFFF;
    // Must come before the rest: the count is cast to 16 bits below, and the second loop uses one
    // index for both lists, which relies on their equal sizes.
    if (!consistent) {
        return std::nullopt;
    }
    writer.Write32(value.readerVersion2);
    writer.Write32(value.writerVersion2);
    writer.Write32(value.startTimeOffset);
    writer.Write32(value.endTimeOffset);
    writer.Write16(static_cast<std::uint16_t>(value.exceptions.size()));
    for (const ExceptionInfo& exception : value.exceptions) {
        // After the first refusal no further exception is written; the loop just runs out.
        consistent = consistent && WriteException(&writer, exception);
    }
    consistent = consistent && WriteBlock(&writer, value.reservedBlock1);
    for (std::size_t i = 0; consistent && i < value.extended.size(); ++i) {
        consistent = WriteExtended(&writer, value.writerVersion2, value.exceptions[i].overrideFlags,
                                   value.extended[i]);
    }
    consistent = consistent && WriteBlock(&writer, value.reservedBlock2);
    // Runs even after a refusal, which does no harm because Finish then drops all the bytes.
    writer.WriteBytes(value.trailing.data(), value.trailing.size());
    return Finish(&writer, consistent);
}

void SortDeletedDates(std::vector<std::uint32_t>* dates) {
    if (dates != nullptr) {
        // Ascending by number; duplicates are kept, and an empty list stays as it is.
        std::stable_sort(dates->begin(), dates->end());
    }
}

// Reorders the exceptions and their extended records by ascending key, moving all the lists
// together so that an index still names the same exception in each.
bool SortExceptions(std::vector<std::uint32_t>* keys, std::vector<ExceptionInfo>* exceptions,
                    std::vector<ExtendedException>* extended) {
    // The extended list may be null or empty, but if it has entries there must be one per key. All
    // checks come before any change, so a false result leaves the lists as they were.
    if (keys == nullptr || exceptions == nullptr || exceptions->size() != keys->size() ||
        (extended != nullptr && !extended->empty() && extended->size() != keys->size())) {
        return false;
    }
    std::vector<std::size_t> order(keys->size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts indexes instead of the records: keys 30, 10, 20 give the order 1, 2, 0, which is then
    // applied to each list. Being stable, it keeps exceptions with equal keys in their earlier
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return (*keys)[a] < (*keys)[b]; });
    std::vector<std::uint32_t> sortedKeys;
    std::vector<ExceptionInfo> sortedExceptions;
    std::vector<ExtendedException> sortedExtended;
    for (const std::size_t i : order) {
        sortedKeys.push_back((*keys)[i]);
        // Each index occurs once in the order, so no record is moved from twice.
        sortedExceptions.push_back(std::move((*exceptions)[i]));
        if (extended != nullptr && !extended->empty()) {
            sortedExtended.push_back(std::move((*extended)[i]));
        }
    }
    *keys = std::move(sortedKeys);
    *exceptions = std::move(sortedExceptions);
    // Moving the records out left the list's size unchanged, so this test gives the same answer as
    // the one in the loop.
    if (extended != nullptr && !extended->empty()) {
        *extended = std::move(sortedExtended);
    }
    return true;
}

}  // namespace sorvan
