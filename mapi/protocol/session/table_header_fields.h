// The header fields a contents-table row is made of. In a table row the header reader takes these
// fields alone (an "X-" field's named property and the transport headers belong to an opened
// message), so a table fetch asks the server for them in a HEADER.FIELDS list rather than for the
// whole header: the row is the same, the reply a fraction of the size. header_fields_reader.cpp
// checks at compile time that every field it reads is named here.
#pragma once

namespace sorvan {

inline constexpr char kTableHeaderFields[] =
    "DATE SUBJECT MESSAGE-ID ORGANIZATION IN-REPLY-TO DISPOSITION-NOTIFICATION-TO FROM SENDER REPLY-TO TO CC "
    "BCC X-MAPI-MESSAGE-CLASS IMPORTANCE PRIORITY SENSITIVITY";

}  // namespace sorvan
