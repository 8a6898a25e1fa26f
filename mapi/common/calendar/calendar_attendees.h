// Organizer and attendees of meetings and assigned tasks: the sender, "sent representing" and
// recipient rows of a message as ORGANIZER and ATTENDEE properties, and back
// (CalendarMapper::ExportAttendees and CalendarMapper::ImportAttendees, calendar_attendees.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mapi/mapi_types.h"

namespace sorvan::CalendarMapping {

// Recipient columns of the mapping that the common tag list lacks.
inline constexpr ULONG kTagRecipientFlags = 0x5FFD0003;
inline constexpr ULONG kTagRecipientTrackStatus = 0x5FFF0003;
inline constexpr ULONG kTagRecipientDisplayName = 0x5FF6001F;
inline constexpr ULONG kTagCreatorName = 0x3FF8001F;
inline constexpr ULONG kTagCreatorEntryId = 0x3FF90102;

// PR_RECIPIENT_FLAGS of a row: sendable, and sendable organizer.
inline constexpr LONG kRecipientSendable = 1;
inline constexpr LONG kRecipientOrganizer = 3;

// Bits of the appointment's meeting status.
inline constexpr LONG kMeetingStatusMeeting = 1;
inline constexpr LONG kMeetingStatusReceived = 2;
inline constexpr LONG kMeetingStatusCanceled = 4;
inline constexpr LONG kMeetingStatusForwarded = 8;

// The number of columns of a recipient row the import writes.
inline constexpr ULONG kImportedRowColumns = 14;

// MAPI's search key of an SMTP address: "SMTP:", the address in upper case (ASCII letters) and
// a terminating zero, as the bytes of the binary value.
std::string SmtpSearchKey(std::string_view address);

// PR_RECIPIENT_TYPE of an attendee's ROLE word: OPT-PARTICIPANT Cc (2), NON-PARTICIPANT Bcc (3),
// any other word or none To (1).
ULONG RoleToRecipientType(std::string_view role);

// The reply code an appointment or task exports for its attendees' track states: 1, 3 and 4 give
// 3 (accepted), 2 gives 4 (declined), any other 0.
LONG ReplyCodeOfResponse(LONG response);

// The track status a reply of this message kind gives its answering attendee (Resp.Pos 3,
// Resp.Tent 2, Resp.Neg 4, TaskRequest.Accept 3, TaskRequest.Decline 4); 0 for another kind.
LONG ReplyKindTrackStatus(int kind);

// The characters (code points) of a UTF-8 text.
std::size_t Utf8CodePoints(std::string_view text);

}  // namespace sorvan::CalendarMapping
