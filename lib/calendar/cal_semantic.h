// What a token of the calendar scanner carries to the parser, and what the parser's rules hand
// up: one plain record (the generated parser copies it freely). Objects it points at live on
// the reader's pending list until they are attached.
#pragma once

#include <cstdint>

namespace sorvan::Calendar {

class Value;
class Parameter;

struct CalSemantic {
    // A kind, a number, a sign, or a position in the unfolded text.
    std::int64_t number;
    // Year, month, day of a date; hour, minute, second of a time.
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;
    // UTC flag of a time; word index of an enumerated parameter; values in a chain.
    std::int32_t flag;
    // A value, or the first value of a chain, and the chain's last value.
    Value* value;
    Value* last;
    Parameter* parameter;
};

}  // namespace sorvan::Calendar
