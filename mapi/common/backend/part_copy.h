// The last step of a part download: the bytes of a downloaded part (a literal read straight off
// the connection, perhaps through a transfer decoder) copied into the caller's IStream, read as
// text of its charset into UTF-16 on the way when it is text.
#pragma once

#include <cstdint>

#include "lib/base/stream/stream.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// The piece a part is read in when it is copied unchanged.
inline constexpr std::uint32_t kPartCopyPiece = 1024;

// What the size given to CopyPartToStream is.
enum class PartLength {
    // The part's length: a literal read straight off the connection, which ends early only when
    // the connection does.
    kExact,
    // An upper bound: the size a body structure reports is that of the encoded part, and a base64
    // or quoted-printable part decodes to fewer bytes, so the decoded part may end before it.
    kUpperBound,
};

// Reads `part`, never more than `size` bytes, and writes them to `target` through a 4096-byte
// write buffer, after setting the target's size to `size`; the target is cut to what was written,
// so a part or a conversion that gives fewer bytes leaves no stale bytes (or zeros) behind. With a
// null `charset` the bytes go unchanged; otherwise they are text of that MIME charset (empty:
// none named) and are written as UTF-16LE, read as lib/mail's CharsetTextToUtf16 reads them (a
// byte sequence the charset does not define becoming U+FFFD, text of no charset or US-ASCII
// read as undeclared 8-bit text: UTF-8 when it is, else the fallback code page). Without a target the part is
// read and dropped (how a download is finished after a failure). S_OK; E_FAIL when the part fails
// (a read of -1: the connection's or a decoder's failure), and for kExact also when it ends
// before `size` bytes; the target's or the conversion's failure, after the rest of the part was
// read and dropped (as far as the source gives it).
[[nodiscard]] HRESULT CopyPartToStream(const char* charset, std::uint64_t size, PartLength length, Stream* part,
                                       IStream* target);

}  // namespace sorvan
