// The one-text form of a postal address that the account information editor shows: composed
// from street, city, state, postal code and country, and split back into them.
//
// The text: the street, CR LF when there is one; city, state and postal code, each followed by
// "," when not empty; CR LF when the postal code is longer than two characters; the country.
// The split reads the country from the last line (or its last word), then a postal code of
// digits, a US state by code or name and, where a line break or a postal code allows one, the
// city from the end of the last line; what is left is the street.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvan {

struct AddressParts {
    std::u16string street, city, state, postalCode, country;
    bool operator==(const AddressParts&) const = default;
    bool Empty() const {
        return street.empty() && city.empty() && state.empty() && postalCode.empty() && country.empty();
    }
};

std::u16string ComposeAddressText(const AddressParts& parts);
AddressParts SplitAddressText(std::u16string_view text);

// True for one of the fifty states: a two-character text by its code, a longer one by its name,
// both lower-cased (towlower) first.
bool IsUsState(std::u16string_view text);

// The fifty states' names in table order (the address dialog's state list); null past the end.
inline constexpr std::size_t kUsStateCount = 50;
const char16_t* UsStateName(std::size_t index);

}  // namespace sorvan
