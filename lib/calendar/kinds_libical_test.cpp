// The calendar library's names against libical's: each kind paired with libical's constant for
// the same component, property or parameter, the name libical gives that constant expected; the
// enumerated parameter words, methods, statuses, weekdays and value types read by libical. The
// names libical does not have (X- names, the scheduling and alarm extensions it lacks) are pinned
// in kinds_test.cpp.
#include <gtest/gtest.h>
#include <libical/ical.h>

#include <set>
#include <string>

#include "lib/calendar/kinds.h"

namespace sorvan::Calendar {
namespace {

// The pairing is written out by hand because the two libraries number components differently, so
// no arithmetic links one constant to the other. libical puts an X before the constants of the two
// time zone parts, but the names it gives them are plain: kind 8 must answer "STANDARD", not
// "XSTANDARD".
TEST(KindsLibicalTest, ComponentNamesAreLibicals) {
    const struct {
        int kind;
        icalcomponent_kind ical;
    } pairs[] = {
        {kComponentVCalendar, ICAL_VCALENDAR_COMPONENT}, {kComponentVTimezone, ICAL_VTIMEZONE_COMPONENT},
        {kComponentVEvent, ICAL_VEVENT_COMPONENT},       {kComponentVTodo, ICAL_VTODO_COMPONENT},
        {kComponentVJournal, ICAL_VJOURNAL_COMPONENT},   {kComponentVFreeBusy, ICAL_VFREEBUSY_COMPONENT},
        {kComponentVAlarm, ICAL_VALARM_COMPONENT},       {kComponentStandard, ICAL_XSTANDARD_COMPONENT},
        {kComponentDaylight, ICAL_XDAYLIGHT_COMPONENT},
    };
    for (const auto& p : pairs) {
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
        // addresses. The kind is streamed so that a failure tells which row it came from.
        EXPECT_STREQ(ComponentName(p.kind), icalcomponent_kind_to_string(p.ical)) << p.kind;
    }
}

// Works in two passes. The first compares the names of the paired kinds with libical's; the second
// takes the kinds left without a pair and checks that libical has no property of that name. A kind
// added to the enum below kPropertyCustom is therefore looked at even if nobody adds a row for it.
TEST(KindsLibicalTest, PropertyNamesAreLibicals) {
    const struct {
        int kind;
        icalproperty_kind ical;
    } pairs[] = {
        {kPropertyCalScale, ICAL_CALSCALE_PROPERTY},
        {kPropertyMethod, ICAL_METHOD_PROPERTY},
        {kPropertyProdId, ICAL_PRODID_PROPERTY},
        {kPropertyVersion, ICAL_VERSION_PROPERTY},
        {kPropertyAttach, ICAL_ATTACH_PROPERTY},
        {kPropertyCategories, ICAL_CATEGORIES_PROPERTY},
        {kPropertyClass, ICAL_CLASS_PROPERTY},
        {kPropertyComment, ICAL_COMMENT_PROPERTY},
        {kPropertyDescription, ICAL_DESCRIPTION_PROPERTY},
        {kPropertyGeo, ICAL_GEO_PROPERTY},
        {kPropertyLocation, ICAL_LOCATION_PROPERTY},
        {kPropertyPercentComplete, ICAL_PERCENTCOMPLETE_PROPERTY},
        {kPropertyPriority, ICAL_PRIORITY_PROPERTY},
        {kPropertyResources, ICAL_RESOURCES_PROPERTY},
        {kPropertyStatus, ICAL_STATUS_PROPERTY},
        {kPropertySummary, ICAL_SUMMARY_PROPERTY},
        {kPropertyCompleted, ICAL_COMPLETED_PROPERTY},
        {kPropertyDtEnd, ICAL_DTEND_PROPERTY},
        {kPropertyDue, ICAL_DUE_PROPERTY},
        {kPropertyDtStart, ICAL_DTSTART_PROPERTY},
        {kPropertyDuration, ICAL_DURATION_PROPERTY},
        {kPropertyFreeBusy, ICAL_FREEBUSY_PROPERTY},
        {kPropertyTransp, ICAL_TRANSP_PROPERTY},
        {kPropertyTzId, ICAL_TZID_PROPERTY},
        {kPropertyTzName, ICAL_TZNAME_PROPERTY},
        {kPropertyTzOffsetFrom, ICAL_TZOFFSETFROM_PROPERTY},
        {kPropertyTzOffsetTo, ICAL_TZOFFSETTO_PROPERTY},
        {kPropertyTzUrl, ICAL_TZURL_PROPERTY},
        {kPropertyAttendee, ICAL_ATTENDEE_PROPERTY},
        {kPropertyContact, ICAL_CONTACT_PROPERTY},
        {kPropertyOrganizer, ICAL_ORGANIZER_PROPERTY},
        {kPropertyRecurrenceId, ICAL_RECURRENCEID_PROPERTY},
        {kPropertyRelatedTo, ICAL_RELATEDTO_PROPERTY},
        {kPropertyUrl, ICAL_URL_PROPERTY},
        {kPropertyUid, ICAL_UID_PROPERTY},
        {kPropertyExDate, ICAL_EXDATE_PROPERTY},
        {kPropertyExRule, ICAL_EXRULE_PROPERTY},
        {kPropertyRDate, ICAL_RDATE_PROPERTY},
        {kPropertyRRule, ICAL_RRULE_PROPERTY},
        {kPropertyAction, ICAL_ACTION_PROPERTY},
        {kPropertyRepeat, ICAL_REPEAT_PROPERTY},
        {kPropertyTrigger, ICAL_TRIGGER_PROPERTY},
        {kPropertyCreated, ICAL_CREATED_PROPERTY},
        {kPropertyDtStamp, ICAL_DTSTAMP_PROPERTY},
        {kPropertyLastModified, ICAL_LASTMODIFIED_PROPERTY},
        {kPropertySequence, ICAL_SEQUENCE_PROPERTY},
        {kPropertyRequestStatus, ICAL_REQUESTSTATUS_PROPERTY},
        {kPropertyAcknowledged, ICAL_ACKNOWLEDGED_PROPERTY},
    };
    for (const auto& p : pairs) {
        EXPECT_STREQ(PropertyName(p.kind), icalproperty_kind_to_string(p.ical)) << p.kind;
    }
    // The others are names of their own: libical reads them as extensions or does not know them.
    std::set<int> paired;
    // Collects the kinds that have a row, which leaves 48, 49 and 50 (the two old date kinds and
    // the alternative description) for the loop below.
    for (const auto& p : pairs) {
        paired.insert(p.kind);
    }
    // Both ends stay out: kinds 0 and kPropertyCustom answer "UNKNOWN", which is no property's
    // name.
    for (int kind = 1; kind < kPropertyCustom; ++kind) {
        if (paired.count(kind) == 0) {
            // Looks the name up in the other direction, from text to libical's kind. A name
            // starting with X- gives ICAL_X_PROPERTY and one libical cannot place gives
            // ICAL_NO_PROPERTY. Any other answer means libical does have the property, and the
            // kind belongs in the pairs above.
            const icalproperty_kind ical = icalproperty_string_to_kind(PropertyName(kind));
            EXPECT_TRUE(ical == ICAL_X_PROPERTY || ical == ICAL_NO_PROPERTY) << PropertyName(kind);
        }
    }
}

// Compares only the kinds that have a row. There is no second pass as for properties, so a new
// parameter kind that libical knows needs a row here to be checked.
TEST(KindsLibicalTest, ParameterNamesAreLibicals) {
    const struct {
        int kind;
        icalparameter_kind ical;
    } pairs[] = {
        {kParameterAltRep, ICAL_ALTREP_PARAMETER},
        {kParameterCn, ICAL_CN_PARAMETER},
        {kParameterCuType, ICAL_CUTYPE_PARAMETER},
        {kParameterDelegatedFrom, ICAL_DELEGATEDFROM_PARAMETER},
        {kParameterDelegatedTo, ICAL_DELEGATEDTO_PARAMETER},
        {kParameterDir, ICAL_DIR_PARAMETER},
        {kParameterEncoding, ICAL_ENCODING_PARAMETER},
        {kParameterFmtType, ICAL_FMTTYPE_PARAMETER},
        {kParameterFbType, ICAL_FBTYPE_PARAMETER},
        {kParameterLanguage, ICAL_LANGUAGE_PARAMETER},
        {kParameterMember, ICAL_MEMBER_PARAMETER},
        {kParameterPartStat, ICAL_PARTSTAT_PARAMETER},
        {kParameterRange, ICAL_RANGE_PARAMETER},
        {kParameterRelated, ICAL_RELATED_PARAMETER},
        {kParameterRelType, ICAL_RELTYPE_PARAMETER},
        {kParameterRole, ICAL_ROLE_PARAMETER},
        {kParameterRsvp, ICAL_RSVP_PARAMETER},
        {kParameterSentBy, ICAL_SENTBY_PARAMETER},
        {kParameterTzId, ICAL_TZID_PARAMETER},
        {kParameterEmail, ICAL_EMAIL_PARAMETER},
        {kParameterScheduleAgent, ICAL_SCHEDULEAGENT_PARAMETER},
        {kParameterScheduleStatus, ICAL_SCHEDULESTATUS_PARAMETER},
        {kParameterScheduleForceSend, ICAL_SCHEDULEFORCESEND_PARAMETER},
        {kParameterValue, ICAL_VALUE_PARAMETER},
        {kParameterFilename, ICAL_FILENAME_PARAMETER},
    };
    for (const auto& p : pairs) {
        EXPECT_STREQ(ParameterName(p.kind), icalparameter_kind_to_string(p.ical)) << p.kind;
    }
}

// Each enumerated parameter's words in libical's order (the order of their RFCs), which is the
// order of the word indexes.
TEST(KindsLibicalTest, ParameterWordsAreLibicalsInTheirOrder) {
    // Holds the parameters whose words are numbered without a gap on both sides, which lets one
    // formula find libical's value for each word. VALUE is checked separately below, because its
    // index is a value kind.
    const struct {
        int kind;
        int libicalX;  // libical's first value of the parameter, before its words
    } enumerated[] = {
        {kParameterCuType, ICAL_CUTYPE_X},   {kParameterEncoding, ICAL_ENCODING_X},
        {kParameterFbType, ICAL_FBTYPE_X},   {kParameterPartStat, ICAL_PARTSTAT_X},
        {kParameterRange, ICAL_RANGE_X},     {kParameterRelated, ICAL_RELATED_X},
        {kParameterRelType, ICAL_RELTYPE_X}, {kParameterRole, ICAL_ROLE_X},
        {kParameterRsvp, ICAL_RSVP_X},
    };
    // Where libical spells a word otherwise than RFC 5545 (section 3.2.12 writes IN-PROCESS,
    // libical INPROCESS and reads only that), the RFC's spelling.
    const auto rfcSpelling = [](int kind, int index) -> const char* {
        // Index 6 is the seventh PARTSTAT word. Null means that libical's own spelling is the one
        // to expect.
        return kind == kParameterPartStat && index == 6 ? "IN-PROCESS" : nullptr;
    };
    // libical keeps the words of a parameter directly after its X value, so word 0 is libicalX +
    // 1. For PARTSTAT, index 1 gives ICAL_PARTSTAT_X + 2, which is ICAL_PARTSTAT_ACCEPTED, and the
    // word must be "ACCEPTED". Moving a word in the table breaks this even if its spelling stays
    // right.
    for (const auto& e : enumerated) {
        SCOPED_TRACE(ParameterName(e.kind));
        // With a count of 0 the loop below would compare nothing and the test would pass, so an
        // empty word list has to fail here.
        ASSERT_GT(ParameterWordCount(e.kind), 0);
        for (int index = 0; index < ParameterWordCount(e.kind); ++index) {
            const char* rfc = rfcSpelling(e.kind, index);
            EXPECT_STREQ(ParameterWord(e.kind, index),
                         rfc != nullptr ? rfc : icalparameter_enum_to_string(e.libicalX + 1 + index))
                << index;
        }
    }
    // VALUE's words are the value types libical reads (and TIME, RFC 5545 section 3.3.12, which
    // libical has no value of), the library's refinements all TEXT.
    for (int kind = 0; kind < kValueKindCount; ++kind) {
        SCOPED_TRACE(ValueTypeName(kind));
        // The two functions must agree for each kind, since a value kind is used directly as the
        // index of its VALUE word.
        EXPECT_STREQ(ParameterWord(kParameterValue, kind), ValueTypeName(kind));
        if (kind == kValueTime) {
            EXPECT_STREQ(ValueTypeName(kind), "TIME");
            continue;
        }
        // Goes from word to libical's kind and back to the word. Kinds 14 to 19 all take the same
        // way as kValueText: "TEXT" to ICAL_TEXT_VALUE to "TEXT".
        const icalvalue_kind ical = icalvalue_string_to_kind(ValueTypeName(kind));
        ASSERT_NE(ical, ICAL_NO_VALUE);
        EXPECT_STREQ(icalvalue_kind_to_string(ical), ValueTypeName(kind));
    }
}

TEST(KindsLibicalTest, MethodStatusAndWeekdayWordsAreLibicals) {
    // Starts at 1 because word 0 is "UNKNOWN", which is not a method, and runs until the table
    // answers null. The numbers must follow libical's order too: 1 is PUBLISH, which is
    // ICAL_METHOD_X + 1.
    for (int method = 1; MethodWord(method) != nullptr; ++method) {
        EXPECT_EQ(icalproperty_string_to_method(MethodWord(method)), ICAL_METHOD_X + method)
            << MethodWord(method);
    }
    // Asks only that libical knows each word, not that the numbers agree, because the orders
    // differ: TENTATIVE is 8 here and comes first in libical. The pairing by number is checked in
    // libical_peer_test.cpp.
    for (int status = 1; StatusWord(status) != nullptr; ++status) {
        const icalproperty_status ical = icalproperty_string_to_status(StatusWord(status));
        EXPECT_NE(ical, ICAL_STATUS_X) << StatusWord(status);
        EXPECT_NE(ical, ICAL_STATUS_NONE) << StatusWord(status);
    }
    // Starts at 0, unlike the loops above, because 0 is a real day here. libical keeps a "no
    // weekday" value before Sunday, hence the offset: "SA" is 6 here and must be
    // ICAL_SUNDAY_WEEKDAY + 6.
    for (int day = 0; WeekdayWord(day) != nullptr; ++day) {
        EXPECT_EQ(icalrecur_string_to_weekday(WeekdayWord(day)), ICAL_SUNDAY_WEEKDAY + day)
            << WeekdayWord(day);
    }
}

}  // namespace
}  // namespace sorvan::Calendar
