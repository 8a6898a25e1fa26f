// The download of one body part of a server message: "UID FETCH <uid> (UID BODY.PEEK[<part>])",
// its content read as a literal straight off the connection and decoded (base64,
// quoted-printable) while it arrives. The MIME header of the part ("<part>.MIME") can be fetched
// first and is kept in the part.
//
// The reply's first line decides: a literal announcement opens the content; "BODY[...] NIL)" and
// a completion without data mean the part does not exist (MAPI_E_NOT_FOUND, the connection in
// step). Untagged lines without a literal that come first (a server's EXISTS or EXPUNGE news) are
// passed over. Anything else is a reply the client cannot follow: MAPI_E_CORRUPT_DATA, and the
// session is disconnected so that the next command starts on a fresh connection.
//
// The content stream reads from the connection, so the whole download runs under the back end's
// mutex: the caller reads the content, then finishes the download (or lets it go, which finishes
// it), and only then lets the mutex go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "mapi/protocol/reply/body_structure_part.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {

// The longest first line of a part's reply, and the most untagged lines passed over before it.
inline constexpr std::int32_t kPartReplyLineLimit = 16384;
inline constexpr int kPartReplySkippedLines = 64;
// A part up to this size is delivered in memory, a larger one in a temporary file.
inline constexpr std::uint64_t kPartInMemoryLimit = 0x100000;
// The largest part loaded as one value in memory.
inline constexpr std::uint64_t kPartValueLimit = 256u << 20;
// The largest MIME header of a part that is fetched and kept.
inline constexpr std::uint32_t kPartMimeHeaderLimit = 1u << 20;

// What the first line of a part's reply announced.
enum class PartReplyHead {
    kLiteral,     // the content follows as a literal of *size bytes
    kNil,         // the server has no such part ("BODY[...] NIL)")
    kCompletion,  // the command's completion came without data; its status in *status
};

// Reads lines of a part's reply from `input` (a BufferedReader, as the connection is, so that
// nothing past the line is taken from it; another stream is E_INVALIDARG) until one that says
// what follows. `tag` is
// the command's tag. S_OK with *head (and *size for a literal, *status for a completion);
// MAPI_E_CORRUPT_DATA for a line the reply cannot hold there (a tagged line of another tag, a
// literal past 32 bits, a literal on a line that is no FETCH answer, a line longer than
// kPartReplyLineLimit, too many lines passed over); MAPI_E_NETWORK_ERROR when the input ends or
// fails first. Untagged lines without a literal are passed over as news, FETCH responses without
// the section among them (another session changed a message's flags).
[[nodiscard]] HRESULT ReadPartReplyHead(Stream* input, std::string_view tag, PartReplyHead* head,
                                        std::uint64_t* size, HRESULT* status);

// The stream of a part's decoded content over `literal` (which it takes one reference of):
// base64 and quoted-printable decoded, other encodings as they are (then `literal` itself).
Stream* OpenPartDecoder(Stream* literal, std::uint8_t encoding);

class PartDownload {
public:
    explicit PartDownload(CImapStub& stub) : stub_(stub) {}
    PartDownload(const PartDownload&) = delete;
    PartDownload& operator=(const PartDownload&) = delete;
    // Finishes a download still open.
    ~PartDownload();

    // Selects the message's folder, fetches and keeps the part's MIME header when `withMime`
    // (unless the part has one or is the root), then fetches the content. S_OK: Content() reads
    // it. MAPI_E_NOT_FOUND for a part the server does not have (the reply read, the connection in
    // step); the selection's or the send's failure; MAPI_E_CORRUPT_DATA or MAPI_E_NETWORK_ERROR
    // for a reply that cannot be followed (then disconnected).
    [[nodiscard]] HRESULT Open(const StoreEntryId& message, BodyStructurePart& part, bool withMime);
    // The decoded content (no reference added); null unless Open succeeded.
    Stream* Content() const { return content_.Get(); }
    // Reads and drops what the caller left of the content, then the rest of the reply up to its
    // completion. S_OK; MAPI_E_CORRUPT_DATA (disconnected) when the literal came short or the
    // decoder failed; the completion's failure. Later calls answer the first one's result.
    [[nodiscard]] HRESULT Finish();

private:
    // Fetches the MIME header of `section` into `part`.
    HRESULT FetchMime(const StoreEntryId& message, BodyStructurePart& part, const std::string& section);
    // The reply's head after the command was sent: a literal's size, or the failure (the
    // reply read to its end, or the session disconnected).
    HRESULT ReadHead(std::uint64_t* size);
    HRESULT Fail(HRESULT result);

    CImapStub& stub_;
    StreamPtr literal_;
    StreamPtr content_;
    bool open_ = false;
    bool finished_ = false;
    HRESULT finishResult_ = S_OK;
};

}  // namespace sorvan
