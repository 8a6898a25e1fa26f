// The editor's country lists: CallingCodeTable (262 rows, one per country and calling code, two
// rows where a name carries two codes) for the phone number dialog and the address-text split,
// and CountryTable (the 247 rows of the first that name a country once) for the address dialog.
//
// A row's name is the editor text of its id (editor_texts.h), null when the language library
// lacks it; the area-code text holds the area codes that pick the row among the rows of its
// calling code, each written as "," and its digits (",8,7,3,2"), or "" for none. The tables are
// built on first use, after the provider's start-up has chosen the language library, and never
// change afterwards; readers need no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sorvan {

struct CountryRow {
    std::uint32_t textId;
    std::int32_t callingCode;
    const char* areaCodes;
};

struct CountryEntry {
    const char16_t* name;
    std::int32_t callingCode;
    const char* areaCodes;
};

// The rows as defined (text ids), in table order; the tables below are built from them.
std::span<const CountryRow> CallingCodeRows();
std::span<const CountryRow> CountryRows();

std::span<const CountryEntry> CallingCodeTable();
std::span<const CountryEntry> CountryTable();

// The calling code of the first CallingCodeTable row whose name equals `name` once both are
// lower-cased (towlower, the current locale), with no trimming; -1 when none does. A null name
// is an empty text.
std::int32_t CallingCodeForCountry(std::u16string_view name);

// The positions of the rows whose calling code written in decimal is exactly `digits`, in table
// order (none for a text with a leading zero or a non-digit).
std::vector<std::size_t> RowsOfCallingCode(std::u16string_view digits);

// The first of `rows` whose area-code text holds "," followed by the whole of `areaCode`; -1
// when none does.
std::int64_t RowByAreaCode(std::span<const std::size_t> rows, std::u16string_view areaCode);

// Lower-cases both texts by towlower and compares them whole.
bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace sorvan
