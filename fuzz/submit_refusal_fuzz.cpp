// The refusal reader over a hostile server's reply text, with the "#"/"$" marks of texts 8047 and
// 8048 filled in; and, before it, the read of the submission's completion as the transport does
// it, over a memory connection.
//
// Input: byte 0 picks the failure (the two refusal codes or another one; from 4 on, the failure
// the completion read gives), byte 1 the sender's length and byte 2 the subject's, then the
// sender, the subject and the reply.
//
// The completion read: a reply that opens with the completion "A000001 OK" is the server's
// acceptance whatever follows it (then the connection is dropped); the connection counts as
// failed exactly for a failure other than a refusal; the text kept is the reply's start.
//
// Checked beyond "no crash": the refusal codes become E_FAIL and others stay; no box without a
// sender for a sender refusal, nor without "NO VYNSUBMIT failed:" for another refusal; the box's
// text is the English text with every mark replaced by the whole sender or reason and subject;
// the server's reason brings no control byte and no bad UTF-8 into the box.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/text_checks.h"
#include "lib/base/thread/thread.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/transport/submit/submit_refusal.h"
#include "mapi/transport/xp_logon.h"
#include "platform/mapi/mapi_errors.h"

namespace {

using sorvan::fuzz::Check;

std::string Printable(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (const std::uint8_t byte : bytes) {
        out.push_back(static_cast<char>(byte >= 0x20 && byte < 0x7F ? byte : 'x'));
    }
    return out;
}

std::size_t Count(std::string_view text, char c) {
    std::size_t n = 0;
    for (const char x : text) {
        n += x == c ? 1 : 0;
    }
    return n;
}

// The reply read as the submission's completion after its command went out; *kept gets the
// text the read kept.
HRESULT ReadCompletion(const std::string& reply, std::uint8_t seed, std::string* kept) {
    sorvan::CImapStub stub(nullptr);
    auto* server = new sorvan::fuzz::ServerPieceStream(reply, seed, 64);
    stub.AttachStreamForTesting(server);
    sorvan::ReleaseStream(server);
    const std::string command = std::string(stub.NextTag(1)) + " VYNSUBMIT {5+}\r\nhello\r\n";
    Check(SUCCEEDED(stub.SendCommand(command, false)));
    char response[1024];
    bool connectionFailed = false;
    const HRESULT result = sorvan::ReadSubmitCompletion(stub, response, sizeof response, "submit", &connectionFailed);
    Check(connectionFailed == (FAILED(result) && result != E_FAIL && result != E_INVALIDARG));
    const std::size_t length = ::strnlen(response, sizeof response);
    Check(length < sizeof response && reply.compare(0, length, response, length) == 0);
    // The completion first: accepted, whatever follows.
    const std::size_t end = reply.find("\r\n");
    if (reply.starts_with("A000001 OK") && end != std::string::npos && (reply[10] == ' ' || reply[10] == '\r') &&
        reply.find('\0') > end) {
        Check(result == S_OK);
        if (end + 2 < reply.size()) {
            Check(!stub.IsConnected());
        }
    }
    kept->assign(response, length);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvan::SetLogHook([](int, const char*, va_list) {});
    sorvan::InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    static constexpr HRESULT kCodes[] = {sorvan::SORVAN_E_SUBMIT_FROM_REFUSED,
                                         sorvan::SORVAN_E_SUBMIT_REFUSED, E_OUTOFMEMORY, E_FAIL};
    const std::uint8_t choice = input.Byte();
    HRESULT code = kCodes[choice % 4];
    const std::size_t senderLength = input.Byte() % 256;
    const std::size_t subjectLength = input.Byte() % 256;
    const std::string sender = Printable(input.Take(senderLength));
    const std::string subject = Printable(input.Take(subjectLength));
    const std::vector<std::uint8_t> rest = input.Take(size);
    std::string response(rest.begin(), rest.end());
    if (choice % 8 >= 4) {
        const HRESULT read = ReadCompletion(response, choice, &response);
        if (SUCCEEDED(read)) {
            return 0;
        }
        code = read == E_FAIL ? sorvan::SubmitRefusalCode(response) : read;
    }

    const HRESULT mapped = sorvan::SubmitRefusalCode(response);
    Check(mapped == sorvan::SORVAN_E_SUBMIT_FROM_REFUSED || mapped == sorvan::SORVAN_E_SUBMIT_REFUSED);

    const sorvan::SubmitRefusal refusal = sorvan::ReadSubmitRefusal(code, response, sender, subject);
    const bool isRefusal =
        code == sorvan::SORVAN_E_SUBMIT_FROM_REFUSED || code == sorvan::SORVAN_E_SUBMIT_REFUSED;
    Check(refusal.result == (isRefusal ? E_FAIL : code));
    if (!isRefusal) {
        Check(refusal.text.empty());
        return 0;
    }
    const std::size_t phrase = response.find("NO VYNSUBMIT failed:");
    if (code == sorvan::SORVAN_E_SUBMIT_FROM_REFUSED) {
        Check(refusal.text.empty() == sender.empty());
        if (!sender.empty()) {
            Check(refusal.text ==
                  sorvan::ReplaceRefusalMarks(sorvan::LoadLanguageString(sorvan::kTextSubmitFromRefused),
                                              sender, subject));
        }
        return 0;
    }
    Check(refusal.text.empty() == (phrase == std::string::npos));
    if (refusal.text.empty()) {
        return 0;
    }
    // The template holds "$" once; the subject is printable ASCII: what is left once the template
    // and the subject are accounted for is the reason, which must be clean.
    const std::string_view text = sorvan::LoadLanguageString(sorvan::kTextSubmitRefused);
    const std::size_t hashes = Count(text, '#');
    const std::size_t dollars = Count(text, '$');
    Check(refusal.text.size() >= text.size() - hashes - dollars + dollars * subject.size());
    for (const char c : refusal.text) {
        const auto byte = static_cast<unsigned char>(c);
        Check(byte >= 0x20 && byte != 0x7F);
    }
    Check(sorvan::IsValidUtf8(refusal.text.c_str()));
    return 0;
}
