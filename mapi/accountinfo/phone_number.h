// A phone number as the phone number dialog shows it: the country row of its calling code, the
// area code, the number and the extension, parsed from the stored text ("+40(21) 123 456 x 12")
// and composed back from the dialog's boxes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvan {

struct PhoneParts {
    std::int64_t row = -1;  // the CallingCodeTable row shown, -1 for none
    std::u16string areaCode;
    std::u16string number;
    std::u16string extension;
};

// The parts of a stored number. A text the rules cannot take apart (an area code without its
// ")", a calling code whose rows the area code does not tell apart, a "+" and digits that no row
// carries) goes whole into the number, so that OK gives it back unchanged.
PhoneParts ParsePhoneNumber(std::u16string_view text);

// The stored text: "+CODE" of the country shown (the row chosen when its name is the shown text,
// else the first row of that name; nothing for an empty or unknown country), "(AREA) " when there
// is an area code or one blank when there is none and a number follows, the number, " x EXTENSION" when there
// is one. A number that holds a whole stored text (see ParsePhoneNumber) with no country goes back as it is.
std::u16string ComposePhoneNumber(std::u16string_view countryShown, std::int64_t chosenRow,
                                  const PhoneParts& parts);

}  // namespace sorvan
