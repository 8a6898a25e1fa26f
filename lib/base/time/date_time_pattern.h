// Dates and times printed in layouts the user chooses, such as "dd.mm.yyyy" or "h:mm a.m.".
// Output is bounded by the buffer and always terminated; text that does not fit is dropped.
// Both return the length written.
#pragma once

#include <cstddef>

#include "lib/base/time/date.h"
#include "lib/base/time/time_of_day.h"

namespace sorvan {

// "dd"/"d" the day with two digits or plain, "mm"/"m" the month (1-12), "yyyy" the year with
// four digits and "yy" its last two; letters in any case. In a run of three equal day or month
// letters the first is copied and the other two make the field. Everything else, a lone "y"
// included, is copied.
int FormatDatePattern(const Date& date, const char* pattern, char* buffer, std::size_t size);

// "hh"/"h" hour, "mm"/"m" minute, "ss"/"s" second, with the run rule of FormatDatePattern;
// text between double quotes is copied without them. A marker "am", "a.m" (any case, a further
// '.' is copied after it) switches to the 12-hour clock and prints "am"/"pm" in the case and
// punctuation it was written in; 12 o'clock is afternoon.
int FormatTimePattern(const TimeOfDay& time, const char* pattern, char* buffer, std::size_t size);

}  // namespace sorvan
