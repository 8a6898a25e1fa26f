#include "lib/calendar/folded_line_writer.h"

#include <algorithm>
#include <cstring>

#include "lib/base/text/text_checks.h"
#include "platform/win32/error.h"

namespace sorvan::Calendar {

namespace {

bool IsLeadOctet(char c) {
    return static_cast<unsigned char>(c) >= 0xC0;
}

// How many of the `room` octets at `data` stay on this line so that no UTF-8 sequence is split:
// up to the last lead octet among the last five, unless from there to the end of the room the
// octets are complete, valid UTF-8.
std::int32_t KeptOctets(const char* data, std::int32_t room) {
    const std::int32_t tail = std::min<std::int32_t>(room, 5);
    for (std::int32_t at = room - tail; at < room; ++at) {
        if (!IsLeadOctet(data[at])) {
            continue;
        }
        char piece[6] = {};
        std::memcpy(piece, data + at, static_cast<std::size_t>(room - at));
        return IsValidUtf8(piece) ? room : at;
    }
    return room;
}

}  // namespace

bool FoldedLineWriter::Put(const char* data, std::int32_t count) {
    return count == 0 || (target_ != nullptr && target_->WriteFully(data, count) == count);
}

std::int32_t FoldedLineWriter::Write(const void* data, std::int32_t count) {
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const char* at = static_cast<const char*>(data);
    std::int32_t remaining = count;
    while (column_ + remaining > kFoldedLineOctets) {
        std::int32_t room = kFoldedLineOctets - column_;
        const bool breakEndsRoom = room >= 2 && at[room - 2] == '\r' && at[room - 1] == '\n';
        const bool breakStraddles = room >= 1 && room < remaining && at[room - 1] == '\r' && at[room] == '\n';
        // A line that fills the room and ends right after it is not folded either.
        const bool breakFollows = room + 2 <= remaining && at[room] == '\r' && at[room + 1] == '\n';
        if (breakEndsRoom || breakStraddles || breakFollows) {
            room = breakStraddles ? room + 1 : (breakFollows ? room + 2 : room);
            if (!Put(at, room)) {
                return 0;
            }
            column_ = 0;
        } else {
            room = KeptOctets(at, room);
            if (!Put(at, room) || !Put("\r\n ", 3)) {
                return 0;
            }
            column_ = 1;
        }
        at += room;
        remaining -= room;
    }
    if (!Put(at, remaining)) {
        return 0;
    }
    if (remaining >= 2 && at[remaining - 2] == '\r' && at[remaining - 1] == '\n') {
        column_ = 0;
    } else {
        column_ += remaining;
    }
    return count;
}

std::int32_t FoldedLineWriter::Read(void* /*buffer*/, std::int32_t /*count*/) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

StreamState FoldedLineWriter::ReadState() {
    return target_ != nullptr ? target_->ReadState() : kStreamError;
}

StreamState FoldedLineWriter::WriteState() {
    return target_ != nullptr ? target_->WriteState() : kStreamError;
}

}  // namespace sorvan::Calendar
