// The agreed digests of a message (message_digests.h): their stored form, their computation from
// a message's values and their comparison.
#include "mapi/offline/message_digests.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/codec/crc32.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_value.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace digests {

// The first four bytes of the stored form. DecodeMessageDigests refuses a value that starts
// differently, so a changed layout needs a changed mark here, or old values would be read by the
// new rules.
constexpr BYTE kMagic[4] = {'S', 'D', 'G', '1'};
// The offsets follow from this order: magic at 0, mask at 4, parts at 8, 12 and 16, count at 20,
// entries from 24, CRC in the last four bytes. Each property adds 8 bytes, so two properties make
// 28 + 16 = 44.
constexpr std::size_t kFixedSize = 28;  // magic, mask, three parts, count, trailing CRC
// The bit above the three part bits 1, 2 and 4; together they make the 0xF that the decoder
// accepts as the largest mask.
constexpr std::uint32_t kPropsPresent = 0x8;

// Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void PutWord(std::vector<BYTE>& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        out.push_back(static_cast<BYTE>(value >> (8 * k)));
    }
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// a signed int. The caller must have checked that four bytes are there.
std::uint32_t GetWord(const BYTE* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The crc passed in is where the sum starts, so calls can be chained over several buffers. A size
// of 0 gives it back unchanged.
std::uint32_t Crc(const void* data, std::size_t size, std::uint32_t crc) {
    // Crc32Update takes a signed length: larger inputs go in pieces.
    const auto* bytes = static_cast<const BYTE*>(data);
    while (size != 0) {
        const std::size_t piece = std::min<std::size_t>(size, 0x40000000);
        crc = Crc32Update(bytes, static_cast<std::int32_t>(piece), crc, kCrc32Mask);
        bytes += piece;
        size -= piece;
    }
    return crc;
}

// Values every save of the server copy changes, or that say where the copy is rather than what
// it holds, and the bodies and attachments (digests of their own): never compared.
constexpr std::array<ULONG, 17> kVolatileTags = {
    // The copy's state and its bodies.
    PR_MESSAGE_FLAGS, PR_MESSAGE_SIZE,           PR_HASATTACH, PR_ACCESS,
    PR_ACCESS_LEVEL,  PR_LAST_MODIFICATION_TIME, PR_BODY_W,    PR_HTML,
    0x00710102,   // conversation index, made at each read
    0x0E13000D,   // the attachments object
    0x0FF60102,   // instance key
    0x65E20102,   // change key
    0x65E30102,   // predecessor change list
    0x0E170003,   // message status
    0x0E1D001F,   // normalised subject
    0x10800003,   // icon index
    0x0E2B0003};  // to-do item flags

// Matches by property id and ignores the type. ComputeMessageDigests and CompareDigests both ask
// here, so an excluded tag is neither recorded nor reported. A tag taken off the list later is
// missing from digests already stored and counts as changed wherever the server has a value for
// it.
bool Compared(ULONG tag) {
    if (PROP_TYPE(tag) == PT_ERROR || PROP_TYPE(tag) == PT_OBJECT) {
        return false;
    }
    for (ULONG excluded : kVolatileTags) {
        if (PROP_ID(excluded) == PROP_ID(tag)) {
            return false;
        }
    }
    return !StoreSyncExcludeTags().ContainsId(tag);
}

// The CRC-32 of one value's serialised form; empty when the form cannot carry it.
std::optional<std::uint32_t> ValueDigest(const SPropValue& value) {
    // Asked first to size the buffer; a negative size means that the value has no serialised form.
    const std::int32_t size = PropValue::SerializedSize(&value, true);
    if (size < 0) {
        return std::nullopt;
    }
    std::vector<BYTE> bytes(static_cast<std::size_t>(size));
    if (PropValue::Serialize(&value, bytes.data(), static_cast<ULONG>(bytes.size()), true) == 0) {
        return std::nullopt;
    }
    return Crc(bytes.data(), bytes.size(), 0);
}

// The rows of a table over `columns`, each row's digest, sorted, then one digest over them (the
// order of the rows does not count).
std::optional<std::uint32_t> TableDigest(LPMAPITABLE table, const SPropTagArray* columns) {
    // Takes over the caller's reference, so the table is released on every way out and the callers
    // must not release it themselves.
    InterfacePtr held;
    held.Attach(table, false);
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table, const_cast<LPSPropTagArray>(columns), nullptr, nullptr, 0, &rows))) {
        // No digest, rather than a digest of nothing: CompareDigests treats an unknown part as
        // changed, so a table that cannot be read leads to a copy and not to a missed change.
        return std::nullopt;
    }
    std::vector<std::uint32_t> rowDigests;
    for (ULONG r = 0; rows != nullptr && r < rows->cRows; ++r) {
        std::uint32_t crc = 0;
        for (ULONG c = 0; c < rows->aRow[r].cValues; ++c) {
            const SPropValue& cell = rows->aRow[r].lpProps[c];
            // A missing cell comes back with the error type and counts as 0xFFFFFFFF instead of
            // being skipped, so that a value which appears or disappears changes the row. The tag
            // is mixed in to tie the word to its column: a missing display name, 0x3001000A, gives
            // 0xCFFEFFF5.
            const std::optional<std::uint32_t> one =
                PROP_TYPE(cell.ulPropTag) == PT_ERROR ? std::nullopt : ValueDigest(cell);
            const std::uint32_t word = one.value_or(0xFFFFFFFF) ^ cell.ulPropTag;
            crc = Crc(&word, sizeof word, crc);
        }
        rowDigests.push_back(crc);
    }
    FreeProws(rows);
    // Rows with the digests 9, 4 and rows with 4, 9 both hash as 4, 9. Equal rows stay in the
    // list, so a recipient entered twice differs from one entered once.
    std::sort(rowDigests.begin(), rowDigests.end());
    // A table without rows gives 0, which is a known digest and not an unknown one.
    return Crc(rowDigests.data(), rowDigests.size() * sizeof(std::uint32_t), 0);
}

// Continues `crc` over a stream property's bytes; `found` tells whether the message has it.
HRESULT StreamDigest(LPMESSAGE message, ULONG tag, std::uint32_t* crc) {
    LPUNKNOWN unknown = nullptr;
    HRESULT hr = message->OpenProperty(tag, &IID_IStream, 0, 0, &unknown);
    // A missing property is a normal state and adds a word of 0, while one that exists adds a 1
    // before its bytes. So a missing body and an empty body get different input.
    if (hr == MAPI_E_NOT_FOUND) {
        const std::uint32_t none = 0;
        *crc = Crc(&none, sizeof none, *crc);
        return S_OK;
    }
    if (FAILED(hr) || unknown == nullptr) {
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    InterfacePtr held;
    held.Attach(unknown, false);
    // OpenProperty returns the interface that was asked for, typed as IUnknown; the pointer is
    // already an IStream.
    auto* stream = static_cast<IStream*>(static_cast<void*>(unknown));
    const std::uint32_t present = 1;
    *crc = Crc(&present, sizeof present, *crc);
    std::array<BYTE, 16384> buffer;
    for (;;) {
        ULONG read = 0;
        // Reads until no bytes come back, so long bodies need no buffer of their own size: 40000
        // bytes arrive as at most 16384 at a time, each piece continuing the same crc.
        hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read);
        if (FAILED(hr)) {
            return hr;
        }
        if (read == 0 || read > buffer.size()) {
            return S_OK;
        }
        *crc = Crc(buffer.data(), read, *crc);
    }
}

}  // namespace digests

// A binary search, so props must be in ascending order of id with no id twice. Types are ignored:
// asking for 0x0037001E finds an entry stored as 0x0037001F.
std::optional<std::uint32_t> MessageDigests::Property(ULONG tag) const {
    const auto at = std::lower_bound(props.begin(), props.end(), PROP_ID(tag),
                                     [](const auto& entry, ULONG id) { return PROP_ID(entry.first) < id; });
    // lower_bound stops at the first id that is not smaller, which may belong to a later property,
    // so equality still has to be checked.
    if (at == props.end() || PROP_ID(at->first) != PROP_ID(tag)) {
        return std::nullopt;
    }
    return at->second;
}

std::vector<BYTE> EncodeMessageDigests(const MessageDigests& in) {
    std::vector<BYTE> out(std::begin(digests::kMagic), std::end(digests::kMagic));
    // The mask tells which fields hold real values. With properties and the parts 0 and 2 known it
    // is 0x8 + 0x1 + 0x4 = 0xD.
    std::uint32_t mask = in.hasProps ? digests::kPropsPresent : 0;
    for (int part = 0; part < MessageDigests::kParts; ++part) {
        if (in.parts[part].has_value()) {
            mask |= 1U << part;
        }
    }
    digests::PutWord(out, mask);
    for (const auto& part : in.parts) {
        // An unknown part is written as 0, but 0 is also a possible CRC; only the mask bit tells
        // the two apart.
        digests::PutWord(out, part.value_or(0));
    }
    digests::PutWord(out, in.hasProps ? static_cast<std::uint32_t>(in.props.size()) : 0);
    if (in.hasProps) {
        // The entries are written in the order given. The decoder refuses ids that do not ascend,
        // so props must be sorted before they come here.
        for (const auto& [tag, crc] : in.props) {
            digests::PutWord(out, tag);
            digests::PutWord(out, crc);
        }
    }
    // Covers every byte written so far, magic included; the sum is taken before its own four bytes
    // are added.
    digests::PutWord(out, digests::Crc(out.data(), out.size(), 0));
    return out;
}

bool DecodeMessageDigests(const BYTE* data, std::size_t size, MessageDigests* out) {
    *out = MessageDigests{};
    // This size check comes first because the reads of the mask at 4, the count at 20 and the CRC
    // at the end rely on at least 28 bytes.
    if (data == nullptr || size < digests::kFixedSize ||
        std::memcmp(data, digests::kMagic, sizeof digests::kMagic) != 0) {
        return false;
    }
    const std::uint32_t mask = digests::GetWord(data + 4);
    // A size of 44 leaves 16 bytes for entries and so allows a count of at most 2. Comparing by
    // division matters for large counts: 0x20000000 times 8 would wrap to 0 where size_t has 32
    // bits.
    const std::uint32_t count = digests::GetWord(data + 20);
    // The count is checked against the size before any arithmetic on it.
    if ((mask & ~0xFU) != 0 || count > (size - digests::kFixedSize) / 8 ||
        size != digests::kFixedSize + std::size_t{count} * 8 ||
        ((mask & digests::kPropsPresent) == 0 && count != 0) ||
        digests::GetWord(data + size - 4) != digests::Crc(data, size - 4, 0)) {
        return false;
    }
    // Filled apart from *out, so a value refused halfway leaves the caller with the empty digests
    // set at the start.
    MessageDigests read;
    for (int part = 0; part < MessageDigests::kParts; ++part) {
        const std::uint32_t word = digests::GetWord(data + 8 + 4 * part);
        if ((mask & (1U << part)) != 0) {
            read.parts[part] = word;
        } else if (word != 0) {
            return false;  // an unknown part is written as 0
        }
    }
    read.hasProps = (mask & digests::kPropsPresent) != 0;
    read.props.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        const BYTE* entry = data + 24 + 8 * std::size_t{k};
        const ULONG tag = digests::GetWord(entry);
        // Ids must strictly ascend, which also refuses duplicates. The binary search in Property
        // depends on it.
        if (!read.props.empty() && PROP_ID(read.props.back().first) >= PROP_ID(tag)) {
            return false;
        }
        read.props.emplace_back(tag, digests::GetWord(entry + 4));
    }
    *out = std::move(read);
    return true;
}

HRESULT ComputeMessageDigests(LPMESSAGE message, MessageDigests* out) {
    *out = MessageDigests{};
    if (message == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // Null for the tags asks for every property. A warning that some values could not be given
    // still counts as success; those come back with the error type and Compared drops them.
    HRESULT hr = message->GetProps(nullptr, MAPI_UNICODE, &count, &values);
    if (FAILED(hr)) {
        return hr;
    }
    MessageDigests result;
    result.hasProps = true;
    for (ULONG k = 0; values != nullptr && k < count; ++k) {
        if (!digests::Compared(values[k].ulPropTag)) {
            continue;
        }
        // A value that cannot be serialised is left out, as if the message did not have it.
        if (const std::optional<std::uint32_t> crc = digests::ValueDigest(values[k]); crc.has_value()) {
            result.props.emplace_back(values[k].ulPropTag, *crc);
        }
    }
    MAPIFreeBuffer(values);
    // Sorted by id before the duplicates are removed, because std::unique only sees neighbours.
    std::sort(result.props.begin(), result.props.end(),
              [](const auto& a, const auto& b) { return PROP_ID(a.first) < PROP_ID(b.first); });
    // A store that answers one id twice (two types) keeps the first.
    result.props.erase(
        std::unique(result.props.begin(), result.props.end(),
                    [](const auto& a, const auto& b) { return PROP_ID(a.first) == PROP_ID(b.first); }),
        result.props.end());

    LPMAPITABLE table = nullptr;
    // A failure here or at the attachments leaves that part unknown and the function still
    // succeeds, so the properties remain usable.
    if (SUCCEEDED(message->GetRecipientTable(MAPI_UNICODE, &table)) && table != nullptr) {
        SizedSPropTagArray<4> columns = {
            4, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W, PR_RECIPIENT_TYPE}};
        result.parts[MessageDigests::kRecipients] = digests::TableDigest(table, columns.AsTagArray());
    }
    // Cleared because TableDigest has released the recipient table, and a failing call below might
    // not write the pointer.
    table = nullptr;
    if (SUCCEEDED(message->GetAttachmentTable(MAPI_UNICODE, &table)) && table != nullptr) {
        SizedSPropTagArray<4> columns = {
            4, {PR_ATTACH_LONG_FILENAME_W, PR_DISPLAY_NAME_W, PR_ATTACH_SIZE, PR_ATTACH_METHOD}};
        result.parts[MessageDigests::kAttachments] = digests::TableDigest(table, columns.AsTagArray());
    }
    // Both bodies run through one sum, so a change in either changes the part. If reading one
    // fails, the whole part stays unknown; a message with neither body still gets a digest.
    std::uint32_t body = 0;
    if (SUCCEEDED(digests::StreamDigest(message, PR_BODY_W, &body)) &&
        SUCCEEDED(digests::StreamDigest(message, PR_HTML, &body))) {
        result.parts[MessageDigests::kBody] = body;
    }
    *out = std::move(result);
    return S_OK;
}

HRESULT ReadAgreedDigests(LPMAPIPROP local, MessageDigests* out) {
    *out = MessageDigests{};
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(local, PR_AGREED_DIGESTS, &value);
    // A missing property, a wrong type and a damaged value all end as MAPI_E_NOT_FOUND, so callers
    // have one case to handle: nothing was agreed yet.
    if (SUCCEEDED(hr) && (value == nullptr || value->ulPropTag != PR_AGREED_DIGESTS ||
                          !DecodeMessageDigests(value->Value.bin.lpb, value->Value.bin.cb, out))) {
        hr = MAPI_E_NOT_FOUND;
    }
    MAPIFreeBuffer(value);
    return FAILED(hr) ? MAPI_E_NOT_FOUND : S_OK;
}

HRESULT AgreeDigests(LPMESSAGE server, LPMESSAGE local, unsigned which, const std::vector<ULONG>* onlyTags) {
    // Tested before the pointers, so a call with nothing to agree succeeds even with null
    // messages.
    if (which == 0) {
        return S_OK;
    }
    if (server == nullptr || local == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    MessageDigests now;
    HRESULT hr = ComputeMessageDigests(server, &now);
    if (FAILED(hr)) {
        return hr;
    }
    MessageDigests agreed;
    if (FAILED(ReadAgreedDigests(local, &agreed))) {
        // Without a readable earlier agreement, the pieces not named in which stay unknown and are
        // reported as changed at the next comparison.
        agreed = MessageDigests{};
    }
    if ((which & kAgreeProps) != 0 && onlyTags == nullptr) {
        agreed.props = std::move(now.props);
        agreed.hasProps = true;
    } else if ((which & kAgreeProps) != 0 && agreed.hasProps) {
        // Single tags are only patched into a known set. Adding them to an unknown one would make
        // a few entries look like the complete list, and all other properties would seem absent.
        for (ULONG tag : *onlyTags) {
            // The old entry goes first. If the server no longer has the property nothing replaces
            // it, and its absence is what is agreed. A tag listed twice does no harm, as the
            // second pass removes what the first added.
            std::erase_if(agreed.props,
                          [tag](const auto& entry) { return PROP_ID(entry.first) == PROP_ID(tag); });
            if (const std::optional<std::uint32_t> crc = now.Property(tag); crc.has_value()) {
                const auto at = std::find_if(now.props.begin(), now.props.end(), [tag](const auto& entry) {
                    return PROP_ID(entry.first) == PROP_ID(tag);
                });
                // Stored under the server's own tag, whose type may differ from the one in
                // onlyTags.
                agreed.props.emplace_back(at->first, *crc);
            }
        }
        // New entries were added at the end; without this sort the stored value would be refused
        // when it is next read.
        std::sort(agreed.props.begin(), agreed.props.end(),
                  [](const auto& a, const auto& b) { return PROP_ID(a.first) < PROP_ID(b.first); });
    }
    // Indexed by part number, so its order must match the parts of MessageDigests. CompareDigests
    // has the same table, and both must change together.
    constexpr unsigned kPartBits[MessageDigests::kParts] = {kAgreeRecipients, kAgreeBody, kAgreeAttachments};
    for (int part = 0; part < MessageDigests::kParts; ++part) {
        if ((which & kPartBits[part]) != 0) {
            // An unknown digest is copied too and replaces an older known one, so the part counts
            // as changed until it can be computed again.
            agreed.parts[part] = now.parts[part];
        }
    }
    std::vector<BYTE> stored = EncodeMessageDigests(agreed);
    SPropValue value{};
    value.ulPropTag = PR_AGREED_DIGESTS;
    value.Value.bin = {static_cast<ULONG>(stored.size()), stored.data()};
    // The value points into stored, which must live until this call returns. Nothing is saved
    // here: the caller has to save the local message to keep the agreement.
    return HrSetOneProp(local, &value);
}

DigestChanges CompareDigests(const MessageDigests& agreed, const MessageDigests& server,
                             const std::vector<ULONG>& tags, unsigned parts) {
    DigestChanges changes;
    for (ULONG tag : tags) {
        if (!digests::Compared(tag)) {
            continue;
        }
        // If either side's properties are unknown, each compared tag counts as changed. If both
        // are known, a property missing on both sides is equal, and one missing on a single side
        // is a change.
        if (!agreed.hasProps || !server.hasProps || agreed.Property(tag) != server.Property(tag)) {
            changes.tags.push_back(tag);
        }
    }
    constexpr unsigned kPartBits[MessageDigests::kParts] = {kAgreeRecipients, kAgreeBody, kAgreeAttachments};
    for (int part = 0; part < MessageDigests::kParts; ++part) {
        if ((parts & kPartBits[part]) == 0) {
            continue;
        }
        // Unlike a single property, a part unknown on both sides still counts as changed, because
        // here a missing digest means that it could not be computed.
        if (!agreed.parts[part].has_value() || !server.parts[part].has_value() ||
            *agreed.parts[part] != *server.parts[part]) {
            changes.parts |= kPartBits[part];
        }
    }
    return changes;
}

}  // namespace sorvan
