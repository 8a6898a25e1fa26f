/*
 * Checks the recurrence blob's reader and writer against each other and, where a Python peer is
 * configured, against blobs which that peer wrote. The peer test parses each blob, writes it back
 * and then parses shortened copies. The hand-built tests start from a value that writes properly
 * and spoil one thing at a time, in memory for the writer and at fixed byte offsets for the
 * reader, so that each refusal has one cause. The last test covers the two sorts.
 */
#include "mapi/common/calendar/recurrence_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

#if defined(SORVAN_PYTHON3) && defined(SORVAN_PATTERN_PEER)
// Blobs from an independent writer of the published layout: they read and write back byte for
// byte, every cut inside a field is refused (a cut right after the pattern is a task's blob), and
// so is each blob made inconsistent.
TEST(RecurrencePatternPeer, BlobsReadAndWriteBackByteForByte) {
    std::string requests;
    constexpr int kBlobs = 300;
    for (int seed = 1; seed <= kBlobs; ++seed) {
        requests += std::to_string(seed) + "\n";
    }
    // The peer takes one seed per line and gives one answer line per seed: the good blob in hex, a
    // spoilt one in hex and the pattern's length, parted by single spaces.
    const std::vector<std::string> answers =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_PATTERN_PEER, requests);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kBlobs));
    std::mt19937 random(5);
    int tasks = 0;
    int withExceptions = 0;
    for (int i = 0; i < kBlobs; ++i) {
        const std::size_t space = answers[i].find(' ');
        const std::size_t space2 = answers[i].find(' ', space + 1);
        const std::vector<std::uint8_t> good = Bytes(sorvan::testing::PeerUnhex(answers[i].substr(0, space)));
        const std::vector<std::uint8_t> bad =
            Bytes(sorvan::testing::PeerUnhex(answers[i].substr(space + 1, space2 - space - 1)));
        const std::size_t patternLength = std::stoul(answers[i].substr(space2 + 1));

        std::unique_ptr<AppointmentRecurrencePattern> read =
            ParseAppointmentRecurrence(good.size(), good.data());
        ASSERT_NE(read, nullptr) << i;
        EXPECT_EQ(read->patternOnly, good.size() == patternLength) << i;
        tasks += read->patternOnly ? 1 : 0;
        withExceptions += read->exceptions.empty() ? 0 : 1;
        // An empty optional is unequal to every vector, so a refused write fails here as well as a
        // differing one.
        EXPECT_EQ(WriteAppointmentRecurrence(*read), good) << i;
        EXPECT_EQ(ParseAppointmentRecurrence(bad.size(), bad.data()), nullptr) << i;

        // The pattern alone, with and without the rest kept.
        std::size_t consumed = 0;
        std::unique_ptr<RecurrencePattern> pattern =
            ParseRecurrencePattern(good.size(), good.data(), &consumed);
        ASSERT_NE(pattern, nullptr);
        EXPECT_EQ(consumed, patternLength);
        EXPECT_TRUE(pattern->trailing.empty());
        EXPECT_EQ(WriteRecurrencePattern(*pattern),
                  std::vector<std::uint8_t>(good.begin(),
                                            good.begin() + static_cast<std::ptrdiff_t>(patternLength)));
        pattern = ParseRecurrencePattern(good.size(), good.data(), nullptr);
        ASSERT_NE(pattern, nullptr);
        EXPECT_EQ(pattern->trailing.size(), good.size() - patternLength);

        // Cuts: every one for small blobs, a sample for the others.
        for (std::size_t n = 0; n < 120; ++n) {
            // A blob under 120 bytes is cut at 0, 1, 2 and so on until the break below; a longer
            // one at 120 random places, where the remainder keeps the cut below the size.
            const std::size_t cut = good.size() < 120 ? n : random() % good.size();
            if (cut >= good.size()) {
                break;
            }
            if (cut != patternLength) {
                EXPECT_EQ(ParseAppointmentRecurrence(cut, good.data()), nullptr) << i << " cut at " << cut;
            }
            // Past the pattern's end the pattern reader takes the surplus as trailing, so only
            // shorter cuts must fail.
            if (cut < patternLength) {
                EXPECT_EQ(ParseRecurrencePattern(cut, good.data(), nullptr), nullptr)
                    << i << " cut at " << cut;
            }
        }
    }
    // Guards against a corpus that hardly reaches the special cases: of the 300 blobs more than 10
    // must be tasks' and more than 50 must hold exceptions.
    EXPECT_GT(tasks, 10);
    EXPECT_GT(withExceptions, 50);
}
#endif

// A value the writer accepts, for the tests to spoil. Three deleted dates cover the two modified
// ones, and two exceptions with two extended records match those. The deleted dates may stand
// unsorted.
AppointmentRecurrencePattern Sample() {
    AppointmentRecurrencePattern value;
    value.pattern.patternType = 3;
    value.pattern.patternTypeSpecific[0] = 0x3E;
    value.pattern.patternTypeSpecific[1] = 2;
    value.pattern.deletedInstanceDates = {300, 100, 200};
    value.pattern.modifiedInstanceDates = {100, 200};
    // Being after 0x3008, this version makes the change highlight part of each extended record.
    value.writerVersion2 = 0x3009;
    value.exceptions.resize(2);
    value.extended.resize(2);
    value.exceptions[0].overrideFlags = kOverrideSubject;
    value.exceptions[0].subject = "Moved";
    value.extended[0].wideSubject = u"Moved";
    // 8 is the 4-byte value plus the 4 reserved bytes set below; a size of 4 with the same bytes
    // is refused in the next test.
    value.extended[1].changeHighlightSize = 8;
    value.extended[1].changeHighlightReserved = {1, 2, 3, 4};
    return value;
}

TEST(RecurrencePattern, WritesWhatItHoldsOrNothing) {
    AppointmentRecurrencePattern value = Sample();
    const std::optional<std::vector<std::uint8_t>> bytes = WriteAppointmentRecurrence(value);
    ASSERT_TRUE(bytes.has_value());
    std::unique_ptr<AppointmentRecurrencePattern> read =
        ParseAppointmentRecurrence(bytes->size(), bytes->data());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->exceptions.at(0).subject, "Moved");
    EXPECT_EQ(read->extended.at(0).wideSubject, u"Moved");
    EXPECT_EQ(read->pattern.patternTypeSpecific[1], 2u);
    EXPECT_EQ(read->extended.at(1).changeHighlightReserved, (std::vector<std::uint8_t>{1, 2, 3, 4}));

    // Many deleted dates (no limit of 500) are all written and read.
    value.pattern.deletedInstanceDates.resize(5000, 7);
    // The three sample dates plus 4997 sevens take about 20000 bytes, far under the writer's
    // bound; repeated dates are accepted.
    const std::optional<std::vector<std::uint8_t>> many = WriteAppointmentRecurrence(value);
    ASSERT_TRUE(many.has_value());
    read = ParseAppointmentRecurrence(many->size(), many->data());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->pattern.deletedInstanceDates.size(), 5000u);

    struct Spoil {
        const char* name;
        void (*apply)(AppointmentRecurrencePattern*);
    };
    // Each entry breaks one rule: 1 deleted date against 2 modified ones, 1 exception against 2
    // dates, a subject of 70000 characters against a 16-bit length (65535 at most), or a last
    // block that fills 1 MiB before anything else is counted.
    const Spoil spoils[] = {
        {"more modified than deleted",
         [](AppointmentRecurrencePattern* v) { v->pattern.deletedInstanceDates = {1}; }},
        {"exceptions unlike the modified dates",
         [](AppointmentRecurrencePattern* v) { v->exceptions.pop_back(); }},
        {"extended records missing", [](AppointmentRecurrencePattern* v) { v->extended.clear(); }},
        {"subject without its flag", [](AppointmentRecurrencePattern* v) { v->exceptions[1].subject = "x"; }},
        {"highlight size unlike its bytes",
         [](AppointmentRecurrencePattern* v) { v->extended[1].changeHighlightSize = 4; }},
        {"subject too long",
         [](AppointmentRecurrencePattern* v) { v->exceptions[0].subject.assign(70000, 'a'); }},
        {"past the bound", [](AppointmentRecurrencePattern* v) { v->reservedBlock2.resize(1u << 20); }},
        {"a task's blob with exceptions", [](AppointmentRecurrencePattern* v) { v->patternOnly = true; }},
    };
    for (const Spoil& spoil : spoils) {
        AppointmentRecurrencePattern spoilt = Sample();
        spoil.apply(&spoilt);
        EXPECT_FALSE(WriteAppointmentRecurrence(spoilt).has_value()) << spoil.name;
    }
    RecurrencePattern pattern;
    pattern.modifiedInstanceDates = {1};
    EXPECT_FALSE(WriteRecurrencePattern(pattern).has_value());
    EXPECT_EQ(ParseAppointmentRecurrence(10, nullptr), nullptr);
    EXPECT_EQ(ParseRecurrencePattern(10, nullptr, nullptr), nullptr);
}

// Each inconsistency the reader refuses, at its place in a small blob: a daily pattern (no
// PatternTypeSpecific) of 58 bytes with one deleted and one modified date, then one exception
// whose subject "Hello" starts at byte 94.
TEST(RecurrencePattern, RefusesInconsistentBlobs) {
    AppointmentRecurrencePattern value;
    value.pattern.deletedInstanceDates = {100};
    value.pattern.modifiedInstanceDates = {100};
    value.writerVersion2 = 0x3008;
    value.exceptions.resize(1);
    value.exceptions[0].overrideFlags = kOverrideSubject;
    value.exceptions[0].subject = "Hello";
    value.extended.resize(1);
    value.extended[0].wideSubject = u"Hello";
    const std::vector<std::uint8_t> blob = *WriteAppointmentRecurrence(value);
    // Pins the offsets that the table below relies on: if the layout moved, the test stops here
    // before the wrong bytes are changed. The low byte is enough for these small little-endian
    // values.
    ASSERT_EQ(blob[88], kOverrideSubject);
    ASSERT_EQ(blob[90], 6);  // SubjectLength
    ASSERT_EQ(blob[92], 5);  // SubjectLength2
    ASSERT_NE(ParseAppointmentRecurrence(blob.size(), blob.data()), nullptr);

    struct Spoil {
        const char* name;
        std::size_t offset;
        std::uint32_t value;
        int bytes;
    };
    // Offset 34 holds the deleted count, after ten bytes of 16-bit fields and six 32-bit ones; 42
    // holds the modified count, after that count and one date. 0x40000000 dates of 4 bytes make
    // 2^32, which would wrap to 0 in a 32-bit product. Byte 99 is the first after the five letters
    // from 94, so it starts the size of reservedBlock1.
    const Spoil spoils[] = {
        {"more deleted dates than bytes", 34, 0x40000000, 4},
        {"modified above deleted", 42, 2, 4},
        {"ExceptionCount unlike the modified dates", 74, 2, 2},
        {"subject lengths (5, 5)", 90, 5, 2},
        {"subject lengths (7, 5)", 90, 7, 2},
        {"reserved block past the end", 99, 0xFFFFFFFF, 4},
    };
    for (const Spoil& spoil : spoils) {
        std::vector<std::uint8_t> bad = blob;
        for (int i = 0; i < spoil.bytes; ++i) {
            // Low byte first: 0x40000000 at 34 gives 00 00 00 40, and a 2-byte entry at 90 changes
            // only 90 and 91.
            bad[spoil.offset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(spoil.value >> (8 * i));
        }
        EXPECT_EQ(ParseAppointmentRecurrence(bad.size(), bad.data()), nullptr) << spoil.name;
    }
    // Cut inside ReaderVersion2: refused; right after the pattern: a task's blob.
    EXPECT_EQ(ParseAppointmentRecurrence(59, blob.data()), nullptr);
    std::unique_ptr<AppointmentRecurrencePattern> task = ParseAppointmentRecurrence(58, blob.data());
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task->patternOnly);
    // The full blob held 0x3008 here; cut at 58, the field was not read and keeps its default.
    EXPECT_EQ(task->writerVersion2, 0u);
    EXPECT_TRUE(task->exceptions.empty());
    EXPECT_EQ(WriteAppointmentRecurrence(*task), std::vector<std::uint8_t>(blob.begin(), blob.begin() + 58));
}

TEST(RecurrencePattern, SortsKeepEqualKeysInOrder) {
    std::vector<std::uint32_t> dates = {5, 1, 5, 0};
    SortDeletedDates(&dates);
    EXPECT_EQ(dates, (std::vector<std::uint32_t>{0, 1, 5, 5}));

    std::vector<std::uint32_t> keys = {30, 10, 30, 20};
    std::vector<ExceptionInfo> exceptions(4);
    std::vector<ExtendedException> extended(4);
    // Each record carries its starting index, so its place after the sort shows where it came
    // from.
    for (std::uint32_t i = 0; i < 4; ++i) {
        exceptions[i].meetingType = i;
        extended[i].startDateTime = i;
    }
    ASSERT_TRUE(SortExceptions(&keys, &exceptions, &extended));
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{10, 20, 30, 30}));
    // Key 10 stood at index 1, 20 at 3 and 30 at both 0 and 2, which must stay in that order.
    const std::uint32_t order[] = {1, 3, 0, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(exceptions[i].meetingType, order[i]);
        EXPECT_EQ(extended[i].startDateTime, order[i]);
    }
    std::vector<ExtendedException> none;
    // An empty extended list is allowed; three exceptions for four keys are not.
    EXPECT_TRUE(SortExceptions(&keys, &exceptions, &none));
    exceptions.pop_back();
    EXPECT_FALSE(SortExceptions(&keys, &exceptions, &extended));
}

}  // namespace
}  // namespace sorvan
