// The names of the metadata items the server keeps with messages, with mailboxes and with the
// server itself, for logs and diagnostics. Each function maps an item-type number to a static
// name, or gives back the caller's fallback for a number outside its family.
#pragma once

#include <cstdint>

namespace sorvan {

const char* MessageItemName(std::uint32_t type, const char* fallback);
const char* MessageExtraItemName(std::uint32_t type, const char* fallback);
const char* MailboxItemName(std::uint32_t type, const char* fallback);
const char* ServerItemName(std::uint32_t type, const char* fallback);

}  // namespace sorvan
