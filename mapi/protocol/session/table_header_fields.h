// The header fields a contents-table row is made of. In a table row the header reader takes these
// fields alone (an "X-" field's named property and the transport headers belong to an opened
// message), so a table fetch asks the server for them in a HEADER.FIELDS list rather than for the
// whole header: the row is the same, the reply a fraction of the size. header_fields_reader.cpp
// checks at compile time that every field it reads is named here.
//
// A row fetch may ask for fewer: the items of a fetch (TableFetchItems) carry one bit per field,
// in the order of kTableHeaderFieldNames, beside the stored properties and the body structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace sorvan {

inline constexpr const char* kTableHeaderFieldNames[] = {
    "DATE", "SUBJECT", "MESSAGE-ID", "ORGANIZATION", "IN-REPLY-TO", "DISPOSITION-NOTIFICATION-TO",
    "FROM", "SENDER", "REPLY-TO", "TO", "CC", "BCC", "X-MAPI-MESSAGE-CLASS", "IMPORTANCE", "PRIORITY",
    "SENSITIVITY"};
inline constexpr std::size_t kTableHeaderFieldCount = std::size(kTableHeaderFieldNames);

// What a row fetch asks beyond the UID, flags, dates and size every row fetch asks for: a set of
// these bits. A field's bit is 1 << its index in kTableHeaderFieldNames.
using TableFetchItems = std::uint32_t;
inline constexpr TableFetchItems kFetchStoredProps = 1u << 31;
inline constexpr TableFetchItems kFetchStructure = 1u << 30;
inline constexpr TableFetchItems kFetchAllHeaderFields = (1u << kTableHeaderFieldCount) - 1;
inline constexpr TableFetchItems kFetchEverything = kFetchStoredProps | kFetchStructure | kFetchAllHeaderFields;

// The field names of `items`, separated by blanks, in the order above; empty when it names none.
inline std::string TableHeaderFieldList(TableFetchItems items) {
    std::string list;
    for (std::size_t k = 0; k < kTableHeaderFieldCount; ++k) {
        if ((items & (1u << k)) != 0) {
            if (!list.empty()) {
                list.push_back(' ');
            }
            list += kTableHeaderFieldNames[k];
        }
    }
    return list;
}

}  // namespace sorvan
