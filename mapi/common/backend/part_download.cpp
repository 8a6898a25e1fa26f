/*
 * Downloads one body part over a live IMAP session, leaving the connection at a known point of the
 * reply or disconnected. Open selects the folder, may fetch the MIME header, sends the content
 * fetch and has ReadHead classify the first line that matters. For a literal it stacks a bounded
 * stream on the connection and a decoder on that. Finish must then drain both and read the
 * completion before the session takes another command; the destructor calls it if the caller did
 * not. All streams share the session's one buffered input, so each byte can be read only once.
 */
#include "mapi/common/backend/part_download.h"

#include <charconv>
#include <limits>

#include "lib/base/codec/base64_reader.h"
#include "lib/base/codec/qp_reader.h"
#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/text/ascii_case.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/message_folder.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The size of a literal announced at the end of `line` ("{n}" CR LF), or false.
bool AnnouncedLiteralSize(std::string_view line, std::uint64_t* size) {
    // For "* 7 FETCH (UID 9 BODY[1] {342}" plus CR LF, the last three characters are cut off, the
    // last "{" is found and "342" is parsed.
    if (!line.ends_with("}\r\n")) {
        return false;
    }
    const std::string_view body = line.substr(0, line.size() - 3);
    const std::size_t open = body.rfind('{');
    if (open == std::string_view::npos || open + 1 == body.size()) {
        return false;
    }
    const std::string_view digits = body.substr(open + 1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops quietly at the first character that is no digit, so the end has to be
    // checked as well as the error, which covers overflow.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        // "{5+}" and the like are no literal a server may send.
        return false;
    }
    *size = value;
    return true;
}

// The status word after "<tag> ".
HRESULT CompletionStatus(std::string_view rest) {
    // Status words in any letter case, as a server may write them.
    if (AsciiStartsWithIgnoreCase(rest, "OK") && (rest.size() == 2 || rest[2] == ' ' || rest[2] == '\r')) {
        // The character after the word is tested so that a longer word such as "OKAY" does not
        // count. CR is accepted because the line still carries its CR LF.
        return S_OK;
    }
    if (AsciiStartsWithIgnoreCase(rest, "NO") && (rest.size() == 2 || rest[2] == ' ' || rest[2] == '\r')) {
        return E_FAIL;
    }
    if (AsciiStartsWithIgnoreCase(rest, "BAD") && (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\r')) {
        return E_INVALIDARG;
    }
    return MAPI_E_CORRUPT_DATA;
}

// Expects a line already known to begin with "* ", hence the start at index 2. For "* 12 FETCH ("
// the scan stops at 4; without a digit it stays at 2 and the test fails before substr is reached.
bool IsFetchLine(std::string_view line) {
    // "* <number> FETCH (".
    std::size_t at = 2;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        ++at;
    }
    return at > 2 && line.substr(at).starts_with(" FETCH (");
}

}  // namespace

HRESULT ReadPartReplyHead(Stream* input, std::string_view tag, PartReplyHead* head, std::uint64_t* size,
                          HRESULT* status) {
    // A reader of its own would buffer bytes past the line, which the literal's reader then misses.
    if (input == nullptr || AsBufferedReader(input) == nullptr || head == nullptr || size == nullptr ||
        status == nullptr || tag.empty()) {
        return E_INVALIDARG;
    }
    LineTokenizer lines(input, std::uint32_t{kLineEndCrLf} | kTokenNulIsText, false);
    // The bound is inclusive: 64 lines may be passed over and the 65th may still be the answer.
    for (int skipped = 0; skipped <= kPartReplySkippedLines; ++skipped) {
        // Set anew on each pass, because NextToken takes the limit in `count` and returns the
        // token's length there.
        std::int32_t count = kPartReplyLineLimit;
        const char* token = lines.NextToken(&count);
        if (token == nullptr || count == 0) {
            return MAPI_E_NETWORK_ERROR;
        }
        const std::string_view line(token, static_cast<std::size_t>(count));
        if (!lines.HasDelimiter()) {
            // Cut at the limit, or what came before the input ended or timed out.
            return count >= kPartReplyLineLimit ? MAPI_E_CORRUPT_DATA : MAPI_E_NETWORK_ERROR;
        }
        // The space after the tag is required, so that tag "A1" does not match a line starting
        // "A12 ".
        if (line.starts_with(tag) && line.size() > tag.size() && line[tag.size()] == ' ') {
            *status = CompletionStatus(line.substr(tag.size() + 1));
            // NO and BAD are still well-formed completions: they travel in *status while the
            // function returns S_OK. Only an unknown status word fails the read itself.
            if (*status == MAPI_E_CORRUPT_DATA) {
                return MAPI_E_CORRUPT_DATA;
            }
            *head = PartReplyHead::kCompletion;
            return S_OK;
        }
        if (!line.starts_with("* ")) {
            return MAPI_E_CORRUPT_DATA;
        }
        std::uint64_t announced = 0;
        // Tested before a line may be passed over: the bytes of a skipped literal would otherwise
        // be read as reply lines.
        if (AnnouncedLiteralSize(line, &announced)) {
            if (!IsFetchLine(line) || announced > std::numeric_limits<std::uint32_t>::max()) {
                return MAPI_E_CORRUPT_DATA;
            }
            *size = announced;
            *head = PartReplyHead::kLiteral;
            return S_OK;
        }
        if (IsFetchLine(line) && line.ends_with("] NIL)\r\n")) {
            *head = PartReplyHead::kNil;
            return S_OK;
        }
        // An untagged line of news: a folder's counts ("* 3 EXISTS") or, as a FETCH response
        // without the section, the flags of a message another session changed, which a server
        // sends inside any reply. The answer follows.
    }
    return MAPI_E_CORRUPT_DATA;
}

// The caller owns one reference to the result in every case, so it releases the result and
// `literal` separately even when both are the same object.
Stream* OpenPartDecoder(Stream* literal, std::uint8_t encoding) {
    switch (encoding) {
        case kMimeBase64:
            return new Base64Reader(literal);
        case kMimeQuotedPrintable:
            return new QPReader(literal);
        default:
            return AddStreamRef(literal);
    }
}

PartDownload::~PartDownload() {
    if (open_) {
        (void)Finish();
    }
}

// Only these two codes mean the position in the reply is lost. Other failures are returned with
// the session left connected.
HRESULT PartDownload::Fail(HRESULT result) {
    if (result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR) {
        stub_.Disconnect();
    }
    return result;
}

HRESULT PartDownload::ReadHead(std::uint64_t* size) {
    PartReplyHead head = PartReplyHead::kNil;
    HRESULT status = S_OK;
    const HRESULT read = ReadPartReplyHead(stub_.CurrentStream(), stub_.Tag(), &head, size, &status);
    if (FAILED(read)) {
        return Fail(read);
    }
    switch (head) {
        case PartReplyHead::kLiteral:
            return S_OK;
        case PartReplyHead::kNil: {
            // The rest of the reply, up to its completion, keeps the connection in step.
            const HRESULT completion = stub_.ReceiveResponse(nullptr, 0);
            // A failed completion outranks the missing part.
            return FAILED(completion) ? completion : MAPI_E_NOT_FOUND;
        }
        case PartReplyHead::kCompletion:
            // The completion line has already been consumed here, so ReceiveResponse is not
            // called: this command has no second one to wait for.
            if (ConnectionStream* connection = stub_.CurrentConnection()) {
                connection->EndExchange();
            }
            // An OK without data becomes MAPI_E_NOT_FOUND, while NO and BAD keep their own
            // failure.
            return FAILED(status) ? status : MAPI_E_NOT_FOUND;
    }
    return Fail(MAPI_E_CORRUPT_DATA);
}

HRESULT PartDownload::FetchMime(const StoreEntryId& message, BodyStructurePart& part,
                                const std::string& section) {
    HRESULT result = stub_.FetchBodyPartMime(message, section);
    if (FAILED(result)) {
        return result;
    }
    std::uint64_t size = 0;
    result = ReadHead(&size);
    if (FAILED(result)) {
        return result;
    }
    // Checked before the buffer is allocated. The announced bytes are still unread at this point,
    // so refusing them costs the connection.
    if (size > kPartMimeHeaderLimit) {
        return Fail(MAPI_E_CORRUPT_DATA);
    }
    std::string header(static_cast<std::size_t>(size), '\0');
    Stream* input = stub_.CurrentStream();
    if (input == nullptr || (size != 0 && input->ReadFully(header.data(), static_cast<std::int32_t>(size)) !=
                                              static_cast<std::int32_t>(size))) {
        return Fail(MAPI_E_CORRUPT_DATA);
    }
    result = stub_.ReceiveResponse(nullptr, 0);
    if (FAILED(result)) {
        return result;
    }
    // Stored only once the completion has succeeded, so a failed fetch leaves the part's header as
    // it was.
    part.mimeHeader = std::move(header);
    return S_OK;
}

HRESULT PartDownload::Open(const StoreEntryId& message, BodyStructurePart& part, bool withMime) {
    // An open download still has its literal and completion waiting on the connection, and a new
    // command would mix with them.
    if (open_) {
        return E_UNEXPECTED;
    }
    const StoreEntryId folder = FolderOfMessage(message);
    std::int32_t count = 0;
    HRESULT result = stub_.SelectFolder(folder, &count, false);
    if (FAILED(result)) {
        return result;
    }
    const std::string section = part.GetPartNumber();
    if (withMime && part.mimeHeader.empty() && !part.IsRoot()) {
        result = FetchMime(message, part, section);
        if (FAILED(result)) {
            return result;
        }
    }
    result = stub_.FetchBodyPart(message, section);
    if (FAILED(result)) {
        return result;
    }
    std::uint64_t size = 0;
    result = ReadHead(&size);
    if (FAILED(result)) {
        return result;
    }
    // ReadPartReplyHead has limited the size to 32 bits, so the cast to a signed 64-bit value
    // cannot go negative.
    literal_.Assign(new IMAPLiteralStream(static_cast<std::int64_t>(size), stub_.CurrentStream(), 0));
    content_.Assign(OpenPartDecoder(literal_.Get(), part.encoding));
    open_ = true;
    // Allows the object to be opened again after a finished download.
    finished_ = false;
    return S_OK;
}

HRESULT PartDownload::Finish() {
    // Without a download ever opened this gives the initial S_OK.
    if (finished_ || !open_) {
        return finishResult_;
    }
    // Both flags change before any reading, so a later call or the destructor does not drain the
    // connection twice.
    finished_ = true;
    open_ = false;
    char piece[4096];
    std::int32_t got = 0;
    bool failed = false;
    // Drained through the decoder first, since a negative count is how its failure shows.
    while ((got = content_->Read(piece, sizeof piece)) > 0) {
    }
    failed = got < 0;
    auto* literal = static_cast<IMAPLiteralStream*>(literal_.Get());
    // A decoder may stop before the literal's end (trailing text after base64 padding is
    // skipped, not read); what it left is read here.
    while (literal->Read(piece, sizeof piece) > 0) {
    }
    // Must be taken before the streams are released. A literal announced as 500 bytes that stopped
    // at 480 is incomplete, and no completion can be looked for after it.
    const bool complete = literal->Position() == literal->Size();
    content_.Assign(nullptr);
    literal_.Assign(nullptr);
    if (failed || !complete) {
        finishResult_ = Fail(MAPI_E_CORRUPT_DATA);
        return finishResult_;
    }
    finishResult_ = stub_.ReceiveResponse(nullptr, 0);
    return finishResult_;
}

}  // namespace sorvan
