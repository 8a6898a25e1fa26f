// The digests of the values both stores last agreed on for one message: a CRC-32 per property,
// one for the recipient table, one for the body and one for the attachments, always taken from
// the server's copy. They are kept on the local message (PR_AGREED_DIGESTS) beside the parts'
// modification ids and written wherever those are, so that an upload can tell a property the
// server changed meanwhile (a conflict) from one it did not (a merge). Free functions without
// state; they take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

struct MessageDigests {
    enum Part { kRecipients, kBody, kAttachments, kParts };
    // The part digests; empty when not known.
    std::optional<std::uint32_t> parts[kParts];
    // (tag, CRC-32) of each property, in ascending property id order, each id once.
    std::vector<std::pair<ULONG, std::uint32_t>> props;
    // Whether the record holds property digests at all (a record of the parts alone does not).
    bool hasProps = false;

    // The digest of the property with the tag's id (the type is not compared); empty when the
    // property was absent.
    std::optional<std::uint32_t> Property(ULONG tag) const;
    bool operator==(const MessageDigests&) const = default;
};

// The stored form: "SDG1", the part mask (bit 0 recipients, 1 body, 2 attachments, bit 3 the
// property digests present), the three part digests, the number of property digests N, N pairs
// (tag, digest) in strictly ascending property id order, and the CRC-32 of all bytes before it;
// all words little-endian. 28 + 8 N bytes.
std::vector<BYTE> EncodeMessageDigests(const MessageDigests& digests);
// False, with *out emptied, for anything but a well-formed record of exactly `size` bytes: a
// damaged record reads as absent.
bool DecodeMessageDigests(const BYTE* data, std::size_t size, MessageDigests* out);

// The digests of a message's current values: every property GetProps answers (read as Unicode;
// the bodies, the private offline properties, the recipients object and the values every save
// changes left out), the recipient table's rows, the plain and HTML bodies, the attachment table's
// rows. A part that cannot be read stays empty. Fails only when the message cannot be asked.
[[nodiscard]] HRESULT ComputeMessageDigests(LPMESSAGE message, MessageDigests* out);

// The local message's record; MAPI_E_NOT_FOUND when it has none or a damaged one.
[[nodiscard]] HRESULT ReadAgreedDigests(LPMAPIPROP local, MessageDigests* out);

// Which parts AgreeDigests takes over.
inline constexpr unsigned kAgreeProps = 0x1;
inline constexpr unsigned kAgreeRecipients = 0x2;
inline constexpr unsigned kAgreeBody = 0x4;
inline constexpr unsigned kAgreeAttachments = 0x8;
inline constexpr unsigned kAgreeAll = 0xF;

// Records the server message's current values as agreed for the parts in `which` (the others
// keep what the local record held), on `local` (set, not saved). With `onlyTags`, kAgreeProps
// takes over the digests of those properties alone (a local record without property digests then
// stays without). Without `which` nothing is done.
[[nodiscard]] HRESULT AgreeDigests(LPMESSAGE server, LPMESSAGE local, unsigned which,
                                   const std::vector<ULONG>* onlyTags = nullptr);

// The properties and parts the server changed since they were agreed: each tag of `tags` whose
// server digest differs from the agreed one (present on one side only counts), and the part bits
// (kAgreeRecipients, kAgreeBody, kAgreeAttachments) of `parts` that differ. A part or property
// whose digest is unknown on either side counts as changed.
struct DigestChanges {
    std::vector<ULONG> tags;
    unsigned parts = 0;
    bool Any() const { return !tags.empty() || parts != 0; }
};
DigestChanges CompareDigests(const MessageDigests& agreed, const MessageDigests& server,
                             const std::vector<ULONG>& tags, unsigned parts);

// The stored forms' pieces, shared with the conflict marker's: little-endian words and the CRC-32
// of any length.
namespace digests {
void PutWord(std::vector<BYTE>& out, std::uint32_t value);
std::uint32_t GetWord(const BYTE* at);
std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc);
}  // namespace digests

}  // namespace sorvan
