// The part download's reader of a hostile server's reply: the first lines read and classified
// (ReadPartReplyHead), then, for a literal, its content through the transfer decoder over the
// literal stream, as the back end reads a body part off the connection.
//
// Input: the first byte picks the encoding (modulo 3: as it is, base64, quoted-printable) and,
// from 3 on, a charset the content is then copied into UTF-16 from (CopyPartToStream, as a body
// with a charset is); the second seeds how the reply is cut into reads; the rest is the
// server's reply to a command tagged "A000001". So a seed reads as the exchange:
// "\x01\x07* 1 FETCH (UID 5 BODY[2] {8}\r\naGVsbG8=)\r\nA000001 OK done\r\n".
//
// Checked beyond "no crash": every result is one the contract names; a literal's announced size
// fits 32 bits; the decoded content is never longer than the literal; the copy in a charset,
// read in pieces, succeeds with the content's UTF-16 as the mail library reads the whole text in
// that charset (CharsetTextToUtf16; empty when it reads no character, as for bytes that only
// switch a stateful charset); and the same reply cut into reads another way gives the same
// result and content.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/thread/thread.h"
#include "lib/mail/charset_converter.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/part_copy.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

constexpr std::uint8_t kEncodings[] = {kMime8Bit, kMimeBase64, kMimeQuotedPrintable};

void Quiet(int, const char*, va_list) {}

std::tuple<HRESULT, int, std::string, std::size_t> Run(std::uint8_t encoding, const std::string& reply,
                                                       std::uint8_t seed) {
    auto* pieces = new sorvan::fuzz::PieceStream(reply, seed, 64);
    const StreamPtr heldPieces(pieces);
    // The connection is a buffered reader; so is the input here.
    Stream* input = GetBufferedReader(pieces, 4096);
    const StreamPtr held(input);
    PartReplyHead head = PartReplyHead::kNil;
    std::uint64_t size = 0;
    HRESULT status = S_OK;
    const HRESULT result = ReadPartReplyHead(input, "A000001", &head, &size, &status);
    Check(result == S_OK || result == MAPI_E_CORRUPT_DATA || result == MAPI_E_NETWORK_ERROR);
    if (FAILED(result)) {
        return {result, -1, "", 0};
    }
    std::string content;
    if (head == PartReplyHead::kCompletion) {
        Check(status == S_OK || status == E_FAIL || status == E_INVALIDARG);
    }
    if (head == PartReplyHead::kLiteral) {
        Check(size <= 0xFFFFFFFFull);
        StreamPtr literal(new IMAPLiteralStream(static_cast<std::int64_t>(size), input, 0));
        StreamPtr decoded(OpenPartDecoder(literal.Get(), encoding));
        char piece[512];
        std::int32_t got = 0;
        while ((got = decoded->Read(piece, sizeof piece)) > 0) {
            content.append(piece, static_cast<std::size_t>(got));
            Check(content.size() <= size);
        }
    }
    return {result, static_cast<int>(head), content, pieces->position};
}

// Charsets of bodies: stateful ISO-2022-JP first, then single-byte, UTF-8, a DBCS, US-ASCII (read
// as undeclared 8-bit text), Latin-1 and none named.
constexpr const char* kCharsets[] = {"iso-2022-jp", "windows-1252", "utf-8", "shift_jis",
                                     "us-ascii",    "iso-8859-1",   ""};

// The content copied from `charset` into UTF-16 by CopyPartToStream, read in pieces: the same text
// as the whole content converted at once.
void CheckCopyInCharset(const char* charset, const std::string& content, std::uint8_t seed) {
    sorvan::fuzz::PieceStream part(content, seed, 64);
    IStream* target = nullptr;
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &target) == S_OK);
    const HRESULT result = CopyPartToStream(charset, content.size(), PartLength::kExact, &part, target);
    const std::u16string expected = CharsetTextToUtf16(content, charset);
    Check(result == S_OK);
    STATSTG stat{};
    Check(target->Stat(&stat, STATFLAG_NONAME) == S_OK && stat.cbSize.QuadPart == expected.size() * 2);
    LARGE_INTEGER start{};
    Check(target->Seek(start, STREAM_SEEK_SET, nullptr) == S_OK);
    std::u16string copied(expected.size(), u'\0');
    ULONG got = 0;
    Check(target->Read(copied.data(), static_cast<ULONG>(copied.size() * 2), &got) == S_OK &&
          got == copied.size() * 2 && copied == expected);
    target->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogHook(Quiet);
    InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t encoding = kEncodings[data[0] % 3];
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto first = Run(encoding, reply, data[1]);
    const auto second = Run(encoding, reply, static_cast<std::uint8_t>(data[1] ^ 0x5A));
    Check(std::get<0>(first) == std::get<0>(second) && std::get<1>(first) == std::get<1>(second) &&
          std::get<2>(first) == std::get<2>(second));
    if (data[0] >= 3) {
        CheckCopyInCharset(kCharsets[(data[0] / 3 - 1) % std::size(kCharsets)], std::get<2>(first), data[1]);
    }
    return 0;
}
