// Message-ID values for messages the system writes: "<number@domain>".
#pragma once

#include <memory>

namespace sorvan {

// A new "<number@domain>" text. One leading "@" and then one leading "<" of `domain` are skipped
// and a closing ">" is not doubled; a null domain stands for the local host name ("localhost"
// while none was set up) and an empty one for "unknown". Characters that would end the field or
// the identifier (control characters, blanks, "<" and ">") are left out of the domain. The number
// is the time in microseconds since 1970 times 1000 plus a random 0 to 999, raised where needed
// so that every identifier of the process has a number of its own.
std::unique_ptr<char[]> MakeMessageId(const char* domain);

}  // namespace sorvan
