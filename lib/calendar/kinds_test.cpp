#include "lib/calendar/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvan::Calendar {
namespace {

TEST(Kinds, ComponentAndPropertyTables) {
    EXPECT_STREQ(ComponentName(kComponentVCalendar), "VCALENDAR");
    EXPECT_STREQ(ComponentName(kComponentDaylight), "DAYLIGHT");
    EXPECT_STREQ(ComponentName(0), "UNKNOWN");
    EXPECT_STREQ(ComponentName(10), "UNKNOWN");
    EXPECT_STREQ(ComponentName(-1), "UNKNOWN");

    struct Row {
        int kind;
        const char* name;
        int defaultType;
        bool escapes;
    };
    const Row rows[] = {
        {kPropertyMethod, "METHOD", kValueMethod, false},
        {kPropertyProdId, "PRODID", kValueText, true},
        {kPropertyAttach, "ATTACH", kValueRelaxedText, false},
        {kPropertyCategories, "CATEGORIES", kValueText, false},
        {kPropertyGeo, "GEO", kValueGeo, false},
        {kPropertySummary, "SUMMARY", kValueRelaxedText, true},
        {kPropertyFreeBusy, "FREEBUSY", kValuePeriod, false},
        {kPropertyTzOffsetTo, "TZOFFSETTO", kValueUtcOffset, false},
        {kPropertyAttendee, "ATTENDEE", kValueCalAddress, false},
        {kPropertyUid, "UID", kValueText, false},
        {kPropertyRRule, "RRULE", kValueRecur, false},
        {kPropertyTrigger, "TRIGGER", kValueDuration, false},
        {kPropertyRequestStatus, "REQUEST-STATUS", kValueRequestStatus, false},
        {kPropertyOldDtEnd, "X-SORVAN-OLD-DTEND", kValueDateTime, false},
        {kPropertyAltDesc, "X-ALT-DESC", kValueRelaxedText, true},
        {kPropertyAcknowledged, "ACKNOWLEDGED", kValueDateTime, false},
        {kPropertyCustom, "UNKNOWN", kValueRelaxedText, true},
        {kPropertyUnknown, "UNKNOWN", kValueRelaxedText, false},
        {200, "UNKNOWN", kValueRelaxedText, false},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(PropertyName(row.kind), row.name) << row.kind;
        EXPECT_EQ(PropertyDefaultType(row.kind), row.defaultType) << row.kind;
        EXPECT_EQ(PropertyEscapesText(row.kind), row.escapes) << row.kind;
    }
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
    EXPECT_EQ(ParameterWord(kParameterPartStat, 7), nullptr);
    EXPECT_EQ(ParameterWord(kParameterRsvp, 2), nullptr);
    EXPECT_EQ(ParameterWord(kParameterRsvp, -1), nullptr);
    EXPECT_EQ(ParameterWordCount(kParameterCn), 0);
    EXPECT_EQ(ParameterWord(kParameterCn, 0), nullptr);
    EXPECT_STREQ(ParameterWord(kParameterCuType, 4), "UNKNOWN");
    EXPECT_STREQ(ParameterWord(kParameterFbType, 3), "BUSY-TENTATIVE");
    EXPECT_EQ(ParameterWordCount(kParameterValue), kValueKindCount);
    EXPECT_STREQ(ParameterWord(kParameterValue, kValueDate), "DATE");
    EXPECT_STREQ(ParameterWord(kParameterValue, kValueRelaxedText), "TEXT");
    EXPECT_STREQ(ValueTypeName(kValueUtcOffset), "UTC-OFFSET");
    EXPECT_EQ(ValueTypeName(20), nullptr);
    EXPECT_TRUE(IsTextKind(kValueCalAddress));
    EXPECT_TRUE(IsTextKind(kValueQuotedText));
    EXPECT_FALSE(IsTextKind(kValueGeo));
}

TEST(Kinds, SharedWords) {
    EXPECT_STREQ(WeekdayWord(0), "SU");
    EXPECT_STREQ(WeekdayWord(6), "SA");
    EXPECT_EQ(WeekdayWord(7), nullptr);
    EXPECT_STREQ(MethodWord(0), "UNKNOWN");
    EXPECT_STREQ(MethodWord(8), "DECLINECOUNTER");
    EXPECT_EQ(MethodWord(9), nullptr);
    EXPECT_STREQ(StatusWord(3), "IN-PROCESS");
    EXPECT_STREQ(StatusWord(8), "TENTATIVE");
    EXPECT_EQ(StatusWord(-1), nullptr);
}

}  // namespace
}  // namespace sorvan::Calendar
