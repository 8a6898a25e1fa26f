// Test support of the calendar mapper: the calendar items of the corpus generator
// (tests/corpus/mapi_items.py, "calendar SEED COUNT") read from its lines and built as messages of
// the in-memory store, for the tests that export them and those that take them through the
// import and back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/calendar/calendar_names.h"
#include "mapi/common/calendar/calendar_test_support.h"
#include "mapi/common/calendar/global_object_id.h"
#include "mapi/common/calendar/recurrence_pattern.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/win32/utf.h"

namespace sorvan::CalendarMapping::testing {

// One generated item as its lines give it.
struct GeneratedItem {
    std::string name;
    // "task" selects the task properties and a blob that ends after the pattern; any other kind is
    // built as an appointment.
    std::string kind;
    std::map<std::string, std::string> texts;         // class, subject, location, uid, zone name
    // Takes each two-word line whose key has no place of its own; a key that is not here was not
    // given, which differs from 0.
    std::map<std::string, long long> numbers;         // start, end, showas, state, ...
    // Ten numbers once filled: the biases at 0 and 1, then four for each change, from 2 and from
    // 6.
    std::vector<long long> zone;                      // bias, daylight bias, two changes
    std::vector<std::vector<std::string>> attendees;  // type, track, flags, name, address
    // Empty for an item that does not recur, else thirteen numbers in the order GeneratedSeries
    // reads them.
    std::vector<std::uint32_t> pattern;
    std::vector<std::uint32_t> deleted;
    // Subject and location stay in hex, with "-" for no override; a busy value of "-1" means none.
    std::vector<std::vector<std::string>> changed;  // original, start, end, subject, location, busy
    std::vector<std::string> expected;              // "START SUMMARY-HEX", ascending
    // A negative first value means that no new time is proposed.
    std::pair<long long, long long> proposed{-1, -1};
    double percent = -1;
    // Raw bytes held in a string; they become a binary property unchanged.
    std::string taskUid;
};

// Splits at runs of white space, so a word can never be empty; an empty text therefore needs a
// mark of its own, the "-" that GeneratedHex turns back.
inline std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

inline std::string GeneratedHex(const std::string& text) {
    return text == "-" ? std::string() : sorvan::testing::PeerUnhex(text);
}

// Goes through the lines once, each adding to the item opened last. Lines of texts and numbers
// replace an earlier value of the same key, while attendee, deleted and changed lines add a record
// each.
inline std::vector<GeneratedItem> ReadGenerated(const std::vector<std::string>& lines) {
    std::vector<GeneratedItem> items;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = SplitWords(line);
        if (w.empty() || (w[0] == "end" && w.size() == 1)) {
            continue;
        }
        if (w[0] == "item") {
            items.emplace_back();
            items.back().name = w[1];
            continue;
        }
        // Lines ahead of the first item belong to nothing and are passed over.
        if (items.empty()) {
            continue;
        }
        // Taken afresh for each line, since emplace_back may move the items and leave an older
        // reference dangling.
        GeneratedItem& item = items.back();
        if (w[0] == "kind") {
            item.kind = w[1];
        } else if (w[0] == "class" || w[0] == "subject" || w[0] == "location" || w[0] == "uid") {
            item.texts[w[0]] = GeneratedHex(w[1]);
        } else if (w[0] == "zone") {
            item.texts["zone"] = GeneratedHex(w[1]);
            for (std::size_t k = 2; k < w.size(); ++k) {
                item.zone.push_back(std::atoll(w[k].c_str()));
            }
        } else if (w[0] == "attendee") {
            item.attendees.push_back({w[1], w[2], w[3], GeneratedHex(w[4]), GeneratedHex(w[5])});
        } else if (w[0] == "pattern") {
            for (std::size_t k = 1; k < w.size(); ++k) {
                item.pattern.push_back(static_cast<std::uint32_t>(std::strtoul(w[k].c_str(), nullptr, 10)));
            }
        } else if (w[0] == "deleted") {
            item.deleted.push_back(static_cast<std::uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10)));
        } else if (w[0] == "changed") {
            item.changed.push_back({w[1], w[2], w[3], w[4], w[5], w[6]});
        } else if (w[0] == "expect") {
            item.expected.push_back(w[1] + " " + w[2]);
        } else if (w[0] == "proposed") {
            item.proposed = {std::atoll(w[1].c_str()), std::atoll(w[2].c_str())};
        } else if (w[0] == "percent") {
            item.percent = std::atof(w[1].c_str());
        } else if (w[0] == "taskuid") {
            item.taskUid = GeneratedHex(w[1]);
        } else if (w.size() == 2) {
            // Stands last, when the known keys are already taken: "percent 12.5" reaching this
            // point would be cut to 12. Unknown lines of another length are dropped.
            item.numbers[w[0]] = std::atoll(w[1].c_str());
        }
    }
    return items;
}

// Turns seconds since 1970 into FILETIME ticks of 100 ns since 1601: 0 gives 116444736000000000
// and 1 gives 116444736010000000. A time shortly before 1970 works too, as the addition undoes the
// unsigned wrap of the product: -1 gives 116444735990000000.
inline std::uint64_t TicksOfSeconds(long long seconds) {
    return static_cast<std::uint64_t>(seconds) * 10000000ULL + 116444736000000000ULL;
}

// The recurrence blob of the pattern's fields with its deleted and changed occurrences.
inline AppointmentRecurrencePattern GeneratedSeries(const GeneratedItem& item) {
    // Indexes up to 12 are read, so the callers assert thirteen numbers first. Their order is not
    // the blob's: endDate is at 7, ahead of firstDateTime at 9 and startDate at 10.
    const std::vector<std::uint32_t>& f = item.pattern;
    AppointmentRecurrencePattern value;
    // A task's blob ends after the pattern.
    value.patternOnly = item.kind == "task";
    RecurrencePattern& pattern = value.pattern;
    pattern.readerVersion = pattern.writerVersion = 0x3004;
    pattern.recurFrequency = static_cast<std::uint16_t>(f[0]);
    pattern.patternType = static_cast<std::uint16_t>(f[1]);
    pattern.period = f[2];
    // Both numbers are stored whatever the type; the writer puts out as many as the pattern type
    // uses.
    pattern.patternTypeSpecific[0] = f[3];
    pattern.patternTypeSpecific[1] = f[4];
    pattern.endType = f[5];
    pattern.occurrenceCount = f[6];
    pattern.endDate = f[7];
    pattern.firstDOW = f[8];
    pattern.firstDateTime = f[9];
    pattern.startDate = f[10];
    pattern.deletedInstanceDates = item.deleted;
    // The writer refuses a pattern-only value with exceptions, so the changed occurrences are left
    // out for a task.
    if (value.patternOnly) {
        return value;
    }
    value.readerVersion2 = 0x3006;
    value.writerVersion2 = 0x3009;
    value.startTimeOffset = f[11];
    value.endTimeOffset = f[12];
    for (const std::vector<std::string>& change : item.changed) {
        ExceptionInfo info;
        info.startDateTime = static_cast<std::uint32_t>(std::strtoul(change[1].c_str(), nullptr, 10));
        info.endDateTime = static_cast<std::uint32_t>(std::strtoul(change[2].c_str(), nullptr, 10));
        info.originalStartDate = static_cast<std::uint32_t>(std::strtoul(change[0].c_str(), nullptr, 10));
        ExtendedException extended;
        // Counts the 4-byte value alone, as the reserved bytes stay empty; the writer version set
        // above calls for the highlight.
        extended.changeHighlightSize = 4;
        // These dates are written only with a subject or location flag, but are set for each
        // record so that they agree with its ExceptionInfo.
        extended.startDateTime = info.startDateTime;
        extended.endDateTime = info.endDateTime;
        extended.originalStartDate = info.originalStartDate;
        if (change[3] != "-") {
            const std::string subject = GeneratedHex(change[3]);
            // Plain assignment is enough, as no flag is set yet; the later ones are added with |=
            // to keep this one.
            info.overrideFlags = kOverrideSubject;
            // The 8-bit copy: what of the subject is ASCII.
            for (const char c : subject) {
                info.subject += static_cast<unsigned char>(c) < 0x80 ? c : '?';
            }
            extended.wideSubject = win32::Utf8ToUtf16(subject);
        }
        if (change[4] != "-") {
            info.overrideFlags |= kOverrideLocation;
            // The 8-bit copy is a bare mark; the real text is in wideLocation alone.
            info.location = "?";
            extended.wideLocation = win32::Utf8ToUtf16(GeneratedHex(change[4]));
        }
        if (change[5] != "-1") {
            info.overrideFlags |= kOverrideBusyStatus;
            info.busyStatus = static_cast<std::uint32_t>(std::atoi(change[5].c_str()));
        }
        // Rounds the new start down to its midnight, in minutes: 10000 - 10000 % 1440 = 8640. The
        // writer refuses more of these than deleted dates, so an item needs at least as many
        // deleted lines as changed ones.
        pattern.modifiedInstanceDates.push_back(info.startDateTime - info.startDateTime % 1440);
        value.exceptions.push_back(info);
        value.extended.push_back(extended);
    }
    // The changed lines may come in another order than their dates, and the three arrays must move
    // together. EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(SortExceptions(&pattern.modifiedInstanceDates, &value.exceptions, &value.extended));
    return value;
}

// Gives the item's properties to `set` and its recipient rows to `addRecipient`, a message's
// whatever store keeps it; `tagOf` gives a name's tag in that store (0 when it has none).
inline void BuildGeneratedItem(const std::function<ULONG(const NamedName&)>& tagOf,
                               const std::function<void(const SPropValue&)>& set,
                               const std::function<void(const SPropValue*, ULONG)>& addRecipient,
                               const GeneratedItem& item) {
    using ::mapi::test::RowValues;
    // Hands over one value at a time; the RowValues end with this call, so `set` must not keep the
    // reference.
    const auto Set = [&](RowValues values) {
        for (ULONG k = 0; k < values.Count(); ++k) {
            set(values.Values()[k]);
        }
    };
    // Callers build the value with tag 0, and the store's tag for the name is put in here. A given
    // `type` replaces the tag's own: 0x8005001F with PT_STRING8 becomes 0x8005001E. Only the first
    // value is retagged, so each call brings one.
    const auto SetNamed = [&](const NamedName& name, RowValues values, ULONG type = 0) {
        const ULONG tag = tagOf(name);
        // Leaves only this lambda: the test is marked failed, and the build goes on with the next
        // property.
        ASSERT_NE(tag, 0u);
        values.Values()[0].ulPropTag = PROP_TAG(type != 0 ? type : PROP_TYPE(tag), PROP_ID(tag));
        Set(std::move(values));
    };
    const auto SetTime = [&](const NamedName& name, std::uint64_t ticks) {
        SetNamed(name, std::move(RowValues().Time(0, ticks)));
    };
    const auto SetLong = [&](const NamedName& name, LONG value) {
        SetNamed(name, std::move(RowValues().Long(0, value)));
    };
    const auto SetBool = [&](const NamedName& name, bool value) {
        SetNamed(name, std::move(RowValues().Bool(0, value)));
    };
    const auto SetBinary = [&](const NamedName& name, std::vector<BYTE> bytes) {
        SetNamed(name, std::move(RowValues().Binary(0, std::move(bytes))));
    };
    const auto SetClass = [&](const char* messageClass) {
        Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), messageClass)));
    };
    const auto Bytes = [](const std::vector<std::uint8_t>& bytes) {
        return std::vector<BYTE>(bytes.begin(), bytes.end());
    };
    // at() throws when the key is missing, so each item needs a subject and a class line.
    Set(std::move(RowValues().Text(PR_SUBJECT_W, win32::Utf8ToUtf16(item.texts.at("subject")))));
    SetClass(item.texts.at("class").c_str());
    ASSERT_EQ(item.zone.size(), 10u);
    // Takes four numbers from `at`: rule(2) uses zone[2] to zone[5] and rule(6) uses zone[6] to
    // zone[9].
    const auto rule = [&](std::size_t at) {
        return Rule(static_cast<int>(item.zone[at]), static_cast<int>(item.zone[at + 1]),
                    static_cast<int>(item.zone[at + 2]), static_cast<int>(item.zone[at + 3]));
    };
    BYTE structure[kZoneStructureSize];
    ZoneToStructure(Zone(static_cast<LONG>(item.zone[0]), static_cast<LONG>(item.zone[1]), rule(2), rule(6)),
                    structure);
    SetBinary(kApptTimeZoneData, std::vector<BYTE>(structure, structure + kZoneStructureSize));
    // Narrow holds 8-bit text, so the type is forced to PT_STRING8 whatever type the store's tag
    // has.
    SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, item.texts.at("zone").c_str())),
             PT_STRING8);
    if (const auto location = item.texts.find("location"); location != item.texts.end()) {
        SetNamed(kApptLocation, std::move(RowValues().Text(0, win32::Utf8ToUtf16(location->second))));
    }
    // Keeps a missing number apart from a given 0, so optional properties are set only when the
    // item names them.
    const auto number = [&](const char* key) -> std::optional<long long> {
        const auto found = item.numbers.find(key);
        return found != item.numbers.end() ? std::optional<long long>(found->second) : std::nullopt;
    };
    for (const std::vector<std::string>& a : item.attendees) {
        RowValues row;
        if (!a[3].empty()) {
            row.Text(PR_DISPLAY_NAME_W, win32::Utf8ToUtf16(a[3]));
        }
        // The words stand as type, track, flags, so the indexes do not follow the order of these
        // calls.
        row.Text(PR_EMAIL_ADDRESS_W, win32::Utf8ToUtf16(a[4]))
            .Text(PR_ADDRTYPE_W, u"SMTP")
            .Long(kTagRecipientFlags, std::atoi(a[2].c_str()))
            .Long(PR_RECIPIENT_TYPE, std::atoi(a[0].c_str()))
            .Long(kTagRecipientTrackStatus, std::atoi(a[1].c_str()));
        // The row lives until the end of this turn, so addRecipient must be done with the pointer
        // when it returns.
        addRecipient(row.Values(), row.Count());
    }
    if (const auto reminder = number("reminder")) {
        SetBool(kCommonReminderSet, true);
        SetLong(kCommonReminderMinutesBefore, static_cast<LONG>(*reminder));
    }
    if (item.kind == "task") {
        // A task needs start, end, state and history lines, as their values are dereferenced;
        // completed and reminder are optional.
        SetTime(kTaskStartDate, TicksOfSeconds(*number("start")));
        SetTime(kTaskDueDate, TicksOfSeconds(*number("end")));
        if (const auto completed = number("completed")) {
            SetTime(kTaskDateCompleted, TicksOfSeconds(*completed));
        }
        SetLong(kTaskState, static_cast<LONG>(*number("state")));
        SetLong(kTaskHistory, static_cast<LONG>(*number("history")));
        SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, item.percent)));
        SetBinary(kCommonUid, std::vector<BYTE>(item.taskUid.begin(), item.taskUid.end()));
        if (!item.pattern.empty()) {
            ASSERT_EQ(item.pattern.size(), 13u);
            const std::optional<std::vector<std::uint8_t>> blob =
                WriteAppointmentRecurrence(GeneratedSeries(item));
            ASSERT_TRUE(blob.has_value());
            SetBinary(kTaskRecurrenceData, Bytes(*blob));
        }
    } else {
        SetTime(kApptStartDate, TicksOfSeconds(*number("start")));
        SetTime(kApptEndDate, TicksOfSeconds(*number("end")));
        // The first value decides for the pair: its default of -1 leaves both properties out.
        if (item.proposed.first >= 0) {
            SetTime(kApptProposedStartDate, TicksOfSeconds(item.proposed.first));
            SetTime(kApptProposedEndDate, TicksOfSeconds(item.proposed.second));
        }
        // The first entry spells out its type, from which the list's element type is deduced. An
        // absent number leaves its property unset.
        for (const auto& [key, name] : {std::pair<const char*, const NamedName*>{"showas", &kApptShowTimeAs},
                                        {"sequence", &kApptSequence},
                                        {"response", &kApptResponseStatus}}) {
            if (const auto value = number(key)) {
                SetLong(*name, static_cast<LONG>(*value));
            }
        }
        if (const auto uid = item.texts.find("uid"); uid != item.texts.end()) {
            const std::unique_ptr<GlobalObjectId> id = UidToGlobalObjectId(uid->second.c_str());
            ASSERT_NE(id, nullptr);
            // Both object ids get the same bytes, made from the one uid.
            SetBinary(kMeetingCleanObjectUid, Bytes(*WriteGlobalObjectId(*id)));
            SetBinary(kMeetingGlobalObjectUid, Bytes(*WriteGlobalObjectId(*id)));
        }
        if (!item.pattern.empty()) {
            ASSERT_EQ(item.pattern.size(), 13u);
            const std::optional<std::vector<std::uint8_t>> blob =
                WriteAppointmentRecurrence(GeneratedSeries(item));
            // Fails when the item breaks a rule of the writer, such as having fewer deleted than
            // changed dates.
            ASSERT_TRUE(blob.has_value());
            SetBinary(kApptRecurrenceData, Bytes(*blob));
        }
    }
}

// The fields in which two recurrence blobs differ, by name ("" when none; "unreadable" when one
// does not parse). With `shown` (the series' subject and location) the changed occurrences are
// compared by their dates and what they show, not by which of their fields are overrides. Fields
// named in `aside` are not compared.
inline std::string BlobDifferences(const SBinary& a, const SBinary& b, std::string* values,
                                   const std::pair<std::u16string, std::u16string>* shown = nullptr,
                                   const std::set<std::string>& aside = {}) {
    const std::unique_ptr<AppointmentRecurrencePattern> x = ParseAppointmentRecurrence(a.cb, a.lpb);
    const std::unique_ptr<AppointmentRecurrencePattern> y = ParseAppointmentRecurrence(b.cb, b.lpb);
    if (x == nullptr || y == nullptr) {
        return "unreadable";
    }
    std::string out;
    // `values`: the numbers' two values, for the message of a failure.
    const auto field = [&out, values, &aside](const char* name, auto one, auto other) {
        if (one != other && aside.count(name) == 0) {
            out += std::string(name) + " ";
            // Texts and date lists add only their name; numbers also add both values, as in
            // period=1/2, so `values` must point to a string.
            if constexpr (std::is_integral_v<decltype(one)>) {
                *values += std::string(name) + "=" + std::to_string(one) + "/" + std::to_string(other) + " ";
            }
        }
    };
    const RecurrencePattern& p = x->pattern;
    const RecurrencePattern& q = y->pattern;
    // The versions, reserved blocks, change highlights and trailing bytes are not compared, so
    // blobs that differ only there count as equal.
    field("recurFrequency", p.recurFrequency, q.recurFrequency);
    field("patternType", p.patternType, q.patternType);
    field("calendarType", p.calendarType, q.calendarType);
    field("firstDateTime", p.firstDateTime, q.firstDateTime);
    field("period", p.period, q.period);
    field("slidingFlag", p.slidingFlag, q.slidingFlag);
    field("patternTypeSpecific0", p.patternTypeSpecific[0], q.patternTypeSpecific[0]);
    field("patternTypeSpecific1", p.patternTypeSpecific[1], q.patternTypeSpecific[1]);
    field("endType", p.endType, q.endType);
    field("occurrenceCount", p.occurrenceCount, q.occurrenceCount);
    field("firstDOW", p.firstDOW, q.firstDOW);
    field("deletedInstanceDates", p.deletedInstanceDates, q.deletedInstanceDates);
    field("modifiedInstanceDates", p.modifiedInstanceDates, q.modifiedInstanceDates);
    field("startDate", p.startDate, q.startDate);
    field("endDate", p.endDate, q.endDate);
    field("patternOnly", x->patternOnly, y->patternOnly);
    field("startTimeOffset", x->startTimeOffset, y->startTimeOffset);
    field("endTimeOffset", x->endTimeOffset, y->endTimeOffset);
    // Names a differing count; the loop then compares by position as many occurrences as both
    // have, so one missing early shifts those that follow.
    field("exceptionCount", x->exceptions.size(), y->exceptions.size());
    for (std::size_t i = 0; i < std::min(x->exceptions.size(), y->exceptions.size()); ++i) {
        const ExceptionInfo& e = x->exceptions[i];
        const ExceptionInfo& f = y->exceptions[i];
        field("exception.startDateTime", e.startDateTime, f.startDateTime);
        field("exception.endDateTime", e.endDateTime, f.endDateTime);
        field("exception.originalStartDate", e.originalStartDate, f.originalStartDate);
        const ExtendedException& g = x->extended[i];
        const ExtendedException& h = y->extended[i];
        if (shown != nullptr) {
            // What the occurrence shows: its own subject and location, or the series'.
            const auto subject = [&](const ExceptionInfo& info, const ExtendedException& wide) {
                // With a series subject "Plan", an override "Plan" on one side and no flag on the
                // other show the same and count as equal; compared by overrideFlags they would
                // differ.
                return (info.overrideFlags & kOverrideSubject) != 0 ? wide.wideSubject : shown->first;
            };
            const auto location = [&](const ExceptionInfo& info, const ExtendedException& wide) {
                return (info.overrideFlags & kOverrideLocation) != 0 ? wide.wideLocation : shown->second;
            };
            field("exception.shownSubject", subject(e, g), subject(f, h));
            field("exception.shownLocation", location(e, g), location(f, h));
            // The dates are compared already; flags, 8-bit copies, reminder and busy status are
            // left aside in this mode.
            continue;
        }
        field("exception.overrideFlags", e.overrideFlags, f.overrideFlags);
        field("exception.subject", e.subject, f.subject);
        field("exception.location", e.location, f.location);
        field("exception.reminderSet", e.reminderSet, f.reminderSet);
        field("exception.reminderDelta", e.reminderDelta, f.reminderDelta);
        field("exception.busyStatus", e.busyStatus, f.busyStatus);
        field("extended.wideSubject", g.wideSubject, h.wideSubject);
        field("extended.wideLocation", g.wideLocation, h.wideLocation);
        field("extended.startDateTime", g.startDateTime, h.startDateTime);
        field("extended.endDateTime", g.endDateTime, h.endDateTime);
        field("extended.originalStartDate", g.originalStartDate, h.originalStartDate);
    }
    return out;
}

// The same on a message of the in-memory store.
inline void BuildGeneratedItem(const std::function<ULONG(const NamedName&)>& tagOf,
                               ::mapi::test::MemoryMessage* inner, const GeneratedItem& item) {
    // Picks the four-argument overload above. A failed Set marks the test failed and ends only
    // that lambda call, so the other properties are still given.
    BuildGeneratedItem(
        tagOf, [inner](const SPropValue& value) { ASSERT_EQ(inner->Props().Set(value), S_OK); },
        [inner](const SPropValue* row, ULONG count) { inner->AddRecipient(row, count); }, item);
}

}  // namespace sorvan::CalendarMapping::testing
