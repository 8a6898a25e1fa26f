// Conflict copies: when the same property or part of a message changed on both sides, the local
// edit wins on the message and the server's version is kept as a new message of the same folder,
// its categories (Keywords) gaining "Sync conflict". The copy carries a private marker naming the
// server message and the ids it was taken at, so that a retried, dropped or killed pass finds it
// instead of making a second one; it then goes up as any new message.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class ProfileContext;

// The category a conflict copy gains.
inline constexpr char16_t kConflictCategory[] = u"Sync conflict";

struct ConflictSource {
    std::vector<BYTE> remoteId;  // the server message the copy was taken from
    ULONG modId = 0;             // its PR_MESSAGE_MODIFICATION_ID then
    ULONG sidModId = 0;          // its PR_MESSAGE_SID_MODIFICATION_ID then
    bool operator==(const ConflictSource&) const = default;
};

// The stored form (PR_CONFLICT_SOURCE): "SCF1", the two ids, the ID's length L (1 to 1024), the
// ID's L bytes, the CRC-32 of all bytes before it; words little-endian.
std::vector<BYTE> EncodeConflictSource(const ConflictSource& source);
// False, with *out emptied, for anything but a well-formed marker of exactly `size` bytes.
bool DecodeConflictSource(const BYTE* data, std::size_t size, ConflictSource* out);

// The tag of a message's categories (the string name "Keywords" of PS_PUBLIC_STRINGS, as
// PT_MV_UNICODE), made on the message's store when `create`; the store's failure otherwise.
[[nodiscard]] HRESULT ConflictCategoriesTag(LPMAPIPROP message, bool create, ULONG* tag);

// The local message of `folder` whose marker is exactly `marker`: its entry ID in *copyId;
// MAPI_E_NOT_FOUND when none is.
[[nodiscard]] HRESULT FindConflictCopy(LPMAPIFOLDER folder, const std::vector<BYTE>& marker,
                                       std::vector<BYTE>* copyId);

// Makes the conflict copy of `server` (its properties, body, attachments and recipients, without
// any server identity) in `folder`, its Keywords gaining kConflictCategory and its marker set,
// all in one save; *copyId its entry ID. Nothing is left behind on failure.
[[nodiscard]] HRESULT MakeConflictCopy(LPMAPIFOLDER folder, LPMESSAGE server, const std::vector<BYTE>& marker,
                                       ProfileContext* context, std::vector<BYTE>* copyId);

// The modification ids around one upload of a message's changes, each empty when unreadable:
// the server's two (properties; recipients, body and attachments) before and after it, and the
// local copy's four (Props, Rcpt, Body, Attach) before it.
struct ModificationIds {
    std::array<std::optional<ULONG>, 2> oldServer;
    std::array<std::optional<ULONG>, 4> oldLocal;
    std::array<std::optional<ULONG>, 2> newServer;
};
// The local ids that advance after the upload, as (tag, new value): a part's id moves to the
// server's new value only when the upload moved the server's id and the local copy was in step
// with the server before it (its id equal to the server's old one). A part left behind is brought
// down afterwards with the server's other changes.
std::vector<std::pair<ULONG, ULONG>> AdvanceModificationIds(const ModificationIds& ids);

}  // namespace sorvan
