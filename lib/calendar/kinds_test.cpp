/*
 * Pins the answers of the kind tables as literal words, numbers and flags, with the edges of each
 * table next to ordinary entries. Two conventions for a miss run through the tests: component,
 * property and parameter names fall back to the string "UNKNOWN", while the indexed word lists
 * answer null. The tests only call lookup functions with fixed arguments, so they share no state
 * and can run in any order.
 */
#include "lib/calendar/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::Calendar {
namespace {

// The names libical also has are checked against libical's (kinds_libical_test.cpp); here the
// names of this library's own, and what the writer and the model need of each property.
TEST(Kinds, ComponentAndPropertyTables) {
    EXPECT_STREQ(ComponentName(0), "UNKNOWN");
    EXPECT_STREQ(ComponentName(10), "UNKNOWN");
    EXPECT_STREQ(ComponentName(-1), "UNKNOWN");
    EXPECT_STREQ(PropertyName(kPropertyOldDtStart), "X-SORVAN-OLD-DTSTART");
    EXPECT_STREQ(PropertyName(kPropertyOldDtEnd), "X-SORVAN-OLD-DTEND");
    EXPECT_STREQ(PropertyName(kPropertyAltDesc), "X-ALT-DESC");

    // One property kind with its expected default value kind and escaping flag.
    struct Row {
        int kind;
        int defaultType;
        bool escapes;
    };
    // The rows show that escaping cannot be derived from the value kind. PRODID and UID both hold
    // kValueText, yet only PRODID is escaped; SUMMARY and ATTACH both hold relaxed text, yet only
    // SUMMARY is. CUSTOM and UNKNOWN differ in the same way.
    const Row rows[] = {
        {kPropertyMethod, kValueMethod, false},
        {kPropertyProdId, kValueText, true},
        {kPropertyAttach, kValueRelaxedText, false},
        {kPropertyCategories, kValueText, false},
        {kPropertyGeo, kValueGeo, false},
        {kPropertySummary, kValueRelaxedText, true},
        {kPropertyFreeBusy, kValuePeriod, false},
        {kPropertyTzOffsetTo, kValueUtcOffset, false},
        {kPropertyAttendee, kValueCalAddress, false},
        {kPropertyUid, kValueText, false},
        {kPropertyRRule, kValueRecur, false},
        {kPropertyTrigger, kValueDuration, false},
        {kPropertyRequestStatus, kValueRequestStatus, false},
        {kPropertyOldDtEnd, kValueDateTime, false},
        {kPropertyAltDesc, kValueRelaxedText, true},
        {kPropertyAcknowledged, kValueDateTime, false},
        {kPropertyCustom, kValueRelaxedText, true},
        {kPropertyUnknown, kValueRelaxedText, false},
        {200, kValueRelaxedText, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PropertyDefaultType(row.kind), row.defaultType) << row.kind;
        EXPECT_EQ(PropertyEscapesText(row.kind), row.escapes) << row.kind;
    }
    // The int{} around the enumerators gives the list a single element type; mixed with plain
    // numbers, it could not be deduced.
    for (const int kind : {int{kPropertyCustom}, int{kPropertyUnknown}, 200, -1}) {
        EXPECT_STREQ(PropertyName(kind), "UNKNOWN") << kind;
    }
    // Joins the multi-valued kinds into one string, so a single comparison catches both a missing
    // kind and an extra one. Each number is followed by a space, also the last.
    std::string multi;
    for (int kind = 0; kind <= kPropertyCustom; ++kind) {
        if (IsMultiValuedKind(kind)) {
            multi += std::to_string(kind) + " ";
        }
    }
    EXPECT_EQ(multi, "6 14 22 36 38 52 ");
}

TEST(Kinds, ParameterWords) {
    EXPECT_STREQ(ParameterName(kParameterPartStat), "PARTSTAT");
    EXPECT_STREQ(ParameterName(kParameterNumGuests), "X-NUM-GUESTS");
    EXPECT_STREQ(ParameterName(kParameterCustom), "UNKNOWN");
    EXPECT_EQ(ParameterWordCount(kParameterPartStat), 7);
    EXPECT_STREQ(ParameterWord(kParameterPartStat, 1), "ACCEPTED");
    EXPECT_STREQ(ParameterWord(kParameterPartStat, 6), "IN-PROCESS");
    // PARTSTAT has seven words, so 7 is the first index past the end.
    EXPECT_EQ(ParameterWord(kParameterPartStat, 7), nullptr);
    EXPECT_EQ(ParameterWord(kParameterRsvp, 2), nullptr);
    EXPECT_EQ(ParameterWord(kParameterRsvp, -1), nullptr);
    EXPECT_EQ(ParameterWordCount(kParameterCn), 0);
    EXPECT_EQ(ParameterWord(kParameterCn, 0), nullptr);
    // Here "UNKNOWN" is a real CUTYPE word and not the answer for a miss, which would be null.
    EXPECT_STREQ(ParameterWord(kParameterCuType, 4), "UNKNOWN");
    EXPECT_STREQ(ParameterWord(kParameterFbType, 3), "BUSY-TENTATIVE");
    EXPECT_EQ(ParameterWordCount(kParameterValue), kValueKindCount);
    EXPECT_STREQ(ParameterWord(kParameterValue, kValueDate), "DATE");
    EXPECT_STREQ(ParameterWord(kParameterValue, kValueRelaxedText), "TEXT");
    EXPECT_STREQ(ValueTypeName(kValueUtcOffset), "UTC-OFFSET");
    EXPECT_EQ(ValueTypeName(20), nullptr);
    EXPECT_TRUE(IsTextKind(kValueCalAddress));
    EXPECT_TRUE(IsTextKind(kValueQuotedText));
    // GEO is named "TEXT" as a value type, but it does not count as a text kind.
    EXPECT_FALSE(IsTextKind(kValueGeo));
}

TEST(Kinds, SharedWords) {
    EXPECT_STREQ(WeekdayWord(0), "SU");
    EXPECT_STREQ(WeekdayWord(6), "SA");
    EXPECT_EQ(WeekdayWord(7), nullptr);
    // Number 0 has a word of its own; null begins only at 9.
    EXPECT_STREQ(MethodWord(0), "UNKNOWN");
    EXPECT_STREQ(MethodWord(8), "DECLINECOUNTER");
    EXPECT_EQ(MethodWord(9), nullptr);
    EXPECT_STREQ(StatusWord(3), "IN-PROCESS");
    EXPECT_STREQ(StatusWord(8), "TENTATIVE");
    EXPECT_EQ(StatusWord(-1), nullptr);
}

}  // namespace
}  // namespace sorvan::Calendar
