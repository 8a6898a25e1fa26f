// Birthday and date texts of vCards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan {

// Turns a birthday written as three numbers with one separator ("17.05.1980", "05/17/1980",
// "1980/17/05", "17-05-80") into "YYYY-MM-DDT00:00:00.000Z"; a text already in that form (with
// any time) is kept. 0, or -1 for no text, `size` below 32 or a date that does not exist.
int NormaliseBirthday(const char* text, char* out, std::size_t size);

// Reads "Y-M-DTh:m:s.fZ" into the date at local midnight in 100-ns units since 1601 (0 for year
// 0); -1 for another form or a date that does not exist.
int ParseVCardDateTime(const char* text, std::int64_t* value);

// True when the text contains a basic or extended UTC date-time or an extended date.
bool IsVCardDate(const char* text);

}  // namespace sorvan
