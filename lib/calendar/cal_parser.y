/* The calendar grammar: one VCALENDAR (or, in the single-component form, one component of any
   kind) of properties, parameters, values and nested components. The actions build the tree
   through the reader (CalLexer); any failure ends the parse at once, there is no recovery. */
%code top {
/* The stack holds 200 entries and never grows: deeper input is "memory exhausted". */
#define YYINITDEPTH 200
#define YYMAXDEPTH 200
}

%code requires {
#include "lib/calendar/cal_semantic.h"
namespace sorvan::Calendar {
class CalLexer;
}
}

%code {
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/recur_value.h"

using sorvan::Calendar::CalLexer;

static int cal_lex(CAL_STYPE* value, CalLexer* lexer) {
    return lexer->NextToken(value);
}

static void cal_error(CalLexer* lexer, const char* message) {
    lexer->ReportSyntaxError(message);
}

#define CHECK(condition) \
    do {                 \
        if (!(condition)) { \
            YYABORT;     \
        }                \
    } while (0)
}

%define api.prefix {cal_}
%define api.pure full
%define api.value.type {sorvan::Calendar::CalSemantic}
%define parse.error verbose
%parse-param {sorvan::Calendar::CalLexer* lexer}
%lex-param {sorvan::Calendar::CalLexer* lexer}

%token BEGIN_COMPONENT CALENDAR_START COMPONENT_START END_COMPONENT PROPERTY PARAM PARAM_WITH_LIST
%token PARAM_AND_ID TZID GEOPOS VALUE TEXT_RELAXED_TOKEN XNAME CUSTOM_TOKEN PROPERTY_ERROR CRLF
%token ENDOFFILE CR LEAK VALUE_TOKEN_DATE VALUE_TOKEN_TIME VALUE_TOKEN_UNSIGNEDINT
%token VALUE_TOKEN_SIGNEDINT VALUE_TOKEN_DURATIONSTART VALUE_TOKEN_RECUR_FREQ_VALUE
%token VALUE_TOKEN_RECUR_WEEKDAY VALUE_TOKEN_TEXT VALUE_TOKEN_RECUR_UNTIL VALUE_TOKEN_RECUR_COUNT
%token VALUE_TOKEN_RECUR_INTERVAL VALUE_TOKEN_RECUR_BYSECOND VALUE_TOKEN_RECUR_BYMINUTE
%token VALUE_TOKEN_RECUR_BYHOUR VALUE_TOKEN_RECUR_BYDAY VALUE_TOKEN_RECUR_BYMONTHDAY
%token VALUE_TOKEN_RECUR_BYYEARDAY VALUE_TOKEN_RECUR_BYWEEKNO VALUE_TOKEN_RECUR_BYMONTH
%token VALUE_TOKEN_RECUR_BYSETPOS VALUE_TOKEN_RECUR_WKST VALUE_TOKEN_RECUR_XNAME
%token VALUE_TOKEN_RECUR_FREQ POWERCOMMA

/* A "," after a BY list continues the list rather than the property's value list. */
%expect 9

%start multiple_start

%%

multiple_start
    : CALENDAR_START calendar_component
    | COMPONENT_START { lexer->ResetSubcomponents(); } component fileend
        { CHECK(lexer->EndSingleComponent($4)); YYACCEPT; }
    ;

calendar_component
    : BEGIN_COMPONENT CRLF { CHECK(lexer->BeginCalendar($1)); } component_body END_COMPONENT fileend
        { CHECK(lexer->EndCalendar($6)); YYACCEPT; }
    ;

fileend
    : CRLF
    | ENDOFFILE
    ;

component
    : BEGIN_COMPONENT CRLF { CHECK(lexer->BeginComponent($1)); } component_body END_COMPONENT
    ;

component_body
    : %empty
    | component_body property
    | component_body component CRLF { CHECK(lexer->AttachComponent($3)); }
    ;

property
    : TZID { CHECK(lexer->BeginProperty(sorvan::Calendar::kPropertyTzId)); } parameters ':' tzid_value
    | property_begin parameters ':' property_values
    ;

/* An empty TZID is what a text cut at a NUL byte writes: it reads back. */
tzid_value
    : TEXT_RELAXED_TOKEN CRLF { CHECK(lexer->EndTzidProperty($1.value)); }
    | CRLF { CHECK(lexer->EndTzidProperty(nullptr)); }
    ;

property_begin
    : PROPERTY { CHECK(lexer->BeginProperty(static_cast<int>($1.number))); }
    | CUSTOM_TOKEN { CHECK(lexer->BeginCustomProperty($1.value)); }
    | PROPERTY_ERROR { CHECK(lexer->BeginCustomProperty($1.value)); }
    ;

property_values
    : property_value_list CRLF { CHECK(lexer->EndProperty($1)); }
    | CRLF { CHECK(lexer->EndEmptyProperty()); }
    ;

property_value_list
    : property_value { $$ = $1; $$.last = $1.value; $$.flag = 1; }
    | property_value_list ',' property_value
        { $$ = $1; CHECK(lexer->Chain(&$$, $3.value, CalLexer::kMostValues)); }
    ;

property_value
    : value_duration
    | value_date
    | value_datetime
    | value_time
    | value_period
    | value_recur { CHECK(lexer->RuleEnd($1.value)); }
    | value_requeststatus
    | value_geo
    | value_text_relaxed
    | VALUE
    ;

parameters
    : %empty
    | parameters ';' parameter { CHECK(lexer->AddParameter($3.parameter)); }
    ;

parameter
    : TZID '=' VALUE { CHECK(($$.parameter = lexer->NewParameter(sorvan::Calendar::kParameterTzId, $3.value))); }
    | TZID '=' { CHECK(($$.parameter = lexer->NewEmptyParameter(sorvan::Calendar::kParameterTzId))); }
    | PARAM_AND_ID { CHECK(($$.parameter = lexer->NewEnumParameter($1.number))); }
    /* A list, so that every parameter the writer writes reads back. */
    | PARAM '=' parameter_value_list { CHECK(($$.parameter = lexer->NewParameter(static_cast<int>($1.number), $3.value))); }
    | PARAM '=' { CHECK(($$.parameter = lexer->NewEmptyParameter(static_cast<int>($1.number)))); }
    | PARAM_WITH_LIST '=' { CHECK(($$.parameter = lexer->NewEmptyParameter(static_cast<int>($1.number)))); }
    | PARAM_WITH_LIST '=' parameter_value_list
        { CHECK(($$.parameter = lexer->NewParameter(static_cast<int>($1.number), $3.value))); }
    | CUSTOM_TOKEN '=' parameter_value_list { CHECK(($$.parameter = lexer->NewCustomParameter($1.value, $3.value))); }
    | CUSTOM_TOKEN '=' { CHECK(($$.parameter = lexer->NewCustomParameter($1.value, nullptr))); }
    ;

parameter_value_list
    : VALUE { $$ = $1; $$.last = $1.value; $$.flag = 1; }
    | parameter_value_list ',' VALUE { $$ = $1; CHECK(lexer->Chain(&$$, $3.value, INT32_MAX)); }
    ;

value_date
    : VALUE_TOKEN_DATE { CHECK(($$.value = lexer->NewDate($1))); }
    ;

value_datetime
    : VALUE_TOKEN_DATE 'T' VALUE_TOKEN_TIME { CHECK(($$.value = lexer->NewDateTime($1, $3))); }
    ;

value_time
    : VALUE_TOKEN_TIME { CHECK(($$.value = lexer->NewTime($1))); }
    ;

value_duration
    : VALUE_TOKEN_DURATIONSTART { CHECK(($$.value = lexer->NewDuration($1.number))); } duration_body
        { $$.value = $2.value; }
    ;

duration_body
    : duration_date
    | duration_time
    | duration_week
    ;

duration_date
    : unsigned_number 'D' duration_time { CHECK(lexer->SetDurationPart('D', $1.number)); }
    ;

duration_time
    : %empty
    | 'T' duration_time_body
    ;

duration_time_body
    : duration_time_body_hour
    | duration_time_body_minute
    | duration_time_body_sec
    ;

duration_time_body_hour
    : unsigned_number 'H' duration_time_body_minute { CHECK(lexer->SetDurationPart('H', $1.number)); }
    | unsigned_number 'H' { CHECK(lexer->SetDurationPart('H', $1.number)); }
    ;

duration_time_body_minute
    : unsigned_number 'M' duration_time_body_sec { CHECK(lexer->SetDurationPart('M', $1.number)); }
    | unsigned_number 'M' { CHECK(lexer->SetDurationPart('M', $1.number)); }
    ;

duration_time_body_sec
    : unsigned_number 'S' { CHECK(lexer->SetDurationPart('S', $1.number)); }
    ;

duration_week
    : unsigned_number 'W' { CHECK(lexer->SetDurationPart('W', $1.number)); }
    ;

value_period
    : value_datetime '/' value_datetime { CHECK(($$.value = lexer->NewPeriod($1.value, $3.value))); }
    | value_datetime '/' value_duration { CHECK(($$.value = lexer->NewPeriod($1.value, $3.value))); }
    ;

value_recur
    : VALUE_TOKEN_RECUR_FREQ '=' VALUE_TOKEN_RECUR_FREQ_VALUE { CHECK(($$.value = lexer->NewRule($3.number))); }
      recur_param { $$.value = $4.value; }
    ;

recur_param
    : %empty
    | recur_param ';' recur_part
    ;

recur_part
    : VALUE_TOKEN_RECUR_UNTIL '=' value_date { CHECK(lexer->RuleUntil($3.value)); }
    | VALUE_TOKEN_RECUR_UNTIL '=' value_datetime { CHECK(lexer->RuleUntil($3.value)); }
    | VALUE_TOKEN_RECUR_COUNT '=' unsigned_number { CHECK(lexer->RuleCount($3.number)); }
    | VALUE_TOKEN_RECUR_INTERVAL '=' unsigned_number { CHECK(lexer->RuleInterval($3.number)); }
    | VALUE_TOKEN_RECUR_BYSECOND '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kBySecond)); } byseclist
    | VALUE_TOKEN_RECUR_BYMINUTE '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByMinute)); } byminlist
    | VALUE_TOKEN_RECUR_BYHOUR '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByHour)); } byhrlist
    | VALUE_TOKEN_RECUR_BYDAY '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kRecurListCount)); } bywdaylist
    | VALUE_TOKEN_RECUR_BYMONTHDAY '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByMonthDay)); } bymodaylist
    | VALUE_TOKEN_RECUR_BYYEARDAY '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByYearDay)); } byyrdaylist
    | VALUE_TOKEN_RECUR_BYWEEKNO '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByWeekNo)); } bywknolist
    | VALUE_TOKEN_RECUR_BYMONTH '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kByMonth)); } bymolist
    | VALUE_TOKEN_RECUR_BYSETPOS '=' { CHECK(lexer->RuleListStart(sorvan::Calendar::kBySetPos)); } bysplist
    | VALUE_TOKEN_RECUR_WKST '=' VALUE_TOKEN_RECUR_WEEKDAY { CHECK(lexer->RuleWeekStart($3.number)); }
    | VALUE_TOKEN_RECUR_XNAME '=' VALUE { CHECK(lexer->RuleExtension($1.value, $3.value)); }
    | VALUE_TOKEN_RECUR_XNAME '=' { CHECK(lexer->RuleExtension($1.value, nullptr)); }
    ;

byseclist
    : unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kBySecond, $1.number)); }
    | byseclist ',' unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kBySecond, $3.number)); }
    ;

byminlist
    : unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMinute, $1.number)); }
    | byminlist ',' unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMinute, $3.number)); }
    ;

byhrlist
    : unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByHour, $1.number)); }
    | byhrlist ',' unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByHour, $3.number)); }
    ;

bywdaylist
    : weekdaynum
    | bywdaylist ',' weekdaynum
    ;

weekdaynum
    : VALUE_TOKEN_SIGNEDINT VALUE_TOKEN_RECUR_WEEKDAY { CHECK(lexer->RuleDay($1.number, $2.number, true)); }
    | VALUE_TOKEN_RECUR_WEEKDAY { CHECK(lexer->RuleDay(0, $1.number, false)); }
    ;

bymodaylist
    : VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMonthDay, $1.number)); }
    | bymodaylist ',' VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMonthDay, $3.number)); }
    ;

byyrdaylist
    : VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByYearDay, $1.number)); }
    | byyrdaylist ',' VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByYearDay, $3.number)); }
    ;

bywknolist
    : VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByWeekNo, $1.number)); }
    | bywknolist ',' VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kByWeekNo, $3.number)); }
    ;

bymolist
    : unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMonth, $1.number)); }
    | bymolist ',' unsigned_number { CHECK(lexer->RuleNumber(sorvan::Calendar::kByMonth, $3.number)); }
    ;

bysplist
    : VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kBySetPos, $1.number)); }
    | bysplist ',' VALUE_TOKEN_SIGNEDINT { CHECK(lexer->RuleNumber(sorvan::Calendar::kBySetPos, $3.number)); }
    ;

unsigned_number
    : VALUE_TOKEN_SIGNEDINT { CHECK(($$.number = CalLexer::UnsignedOf(VALUE_TOKEN_SIGNEDINT, $1)) >= 0); }
    | VALUE_TOKEN_DATE { $$.number = CalLexer::UnsignedOf(VALUE_TOKEN_DATE, $1); }
    | VALUE_TOKEN_TIME { $$.number = CalLexer::UnsignedOf(VALUE_TOKEN_TIME, $1); }
    ;

value_geo
    : VALUE ';' VALUE { CHECK(($$.value = lexer->NewGeoOrStatus($1.value, $3.value))); }
    ;

value_requeststatus
    : VALUE ';' VALUE ';' VALUE { CHECK(($$.value = lexer->NewRequestStatus($1.value, $3.value, $5.value))); }
    ;

value_text_relaxed
    : TEXT_RELAXED_TOKEN
    | value_text_relaxed TEXT_RELAXED_TOKEN { $$ = $1; lexer->JoinRelaxed($1.value, $2.value); }
    ;
