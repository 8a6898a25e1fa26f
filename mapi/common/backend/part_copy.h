// The last step of a part download: the bytes of a downloaded part (a literal read straight off
// the connection) copied into the caller's IStream, converted to UTF-16 on the way when the part
// has a code page.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The piece a part is read in when it is copied unchanged.
inline constexpr std::uint32_t kPartCopyPiece = 1024;

// Reads the `size` bytes of `part` and writes them to `target` through a 4096-byte write buffer,
// after setting the target's size to `size`. With `codePage` 0 the bytes go unchanged; otherwise
// they are converted from that code page to UTF-16LE, a character the code page does not define
// becoming "?". The target is cut to what was written, so a conversion that writes fewer bytes
// than the part had leaves no stale bytes behind. Without a target the part is read and dropped
// (how a download is finished after a failure). S_OK; E_FAIL when the part ends or fails before
// `size` bytes; the target's or the conversion's failure, after the rest of the part was read and
// dropped (as far as the source gives it). Reads never go past `size` bytes.
[[nodiscard]] HRESULT CopyPartToStream(UINT codePage, std::uint64_t size, Stream* part, IStream* target);

}  // namespace sorvan
