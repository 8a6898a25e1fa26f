// The session's commands that read their own reply, over a memory stream standing for the
// connection: the filter run's progress ("VYNRUNFILTER"), the quota of the default root and of a
// named one ("GETQUOTA", and its line reader ReadQuotaReply on its own) and the folder creation
// ("VYNCREATE").
//
// Input: the first byte picks the reader (modulo 5); the second seeds how the reply is cut into
// reads; the rest is the server's reply to the command, which is tagged "A000001". So a seed reads
// as the exchange: "\x03\x07A000001 OK [42] created\r\n".
//
// Checked beyond "no crash", against models of this file (small readers of their own):
// - the filter run: on success the status is the reply's status field and the folder is the
//   literal of the folder field itself (never text after another "}"); a field whose "{n" lacks
//   its "}" is no success; a failure leaves the progress untouched;
// - the quota: success exactly when the first QUOTA line of the root holds a list of whole
//   triples naming both resources, with their numbers; otherwise the numbers stay untouched;
// - the folder creation: a reply whose first line is the completion "OK [n]" creates folder n,
//   whatever follows; a success or a collision names a number the completion spells; anything
//   else leaves the id untouched;
// - and the same reply cut into reads another way gives the same result and outputs.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/values/folder_name_utf7.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
constexpr std::size_t kReaders = 5;
constexpr std::string_view kNamedRoot = "User quota";

void Quiet(int, const char*, va_list) {}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits at the start of `text` as a 32-bit number: their count, 0 for none or a larger value.
std::size_t Number(std::string_view text, std::uint32_t* value) {
    std::uint64_t number = 0;
    std::size_t k = 0;
    for (; k < text.size() && IsDigit(text[k]); ++k) {
        number = number * 10 + static_cast<std::uint64_t>(text[k] - '0');
        if (number > 0xFFFFFFFFull) {
            return 0;
        }
    }
    *value = static_cast<std::uint32_t>(number);
    return k;
}

// ---- The filter run.

struct FilterModel {
    std::string_view status;
    // The bytes of the folder field's literal; empty optional when the field has no "}" after its
    // digits (a reply of another shape).
    std::optional<std::string_view> folder;
};

// The fields the way the reply lays them out: the status up to the first blank (at most 14
// bytes), and the first "folder:{" after it, which cannot lie in the number fields between.
std::optional<FilterModel> ReadFilterModel(std::string_view reply) {
    constexpr std::string_view kHead = "* VYNRUNFILTER(status:";
    if (!reply.starts_with(kHead)) {
        return std::nullopt;
    }
    std::size_t at = kHead.size();
    while (at < reply.size() && at - kHead.size() < 14 && reply[at] != ' ' && reply[at] != '\t' &&
           reply[at] != '\r' && reply[at] != '\n') {
        ++at;
    }
    FilterModel model;
    model.status = reply.substr(kHead.size(), at - kHead.size());
    const std::size_t field = reply.find("folder:{", at);
    if (field == std::string_view::npos) {
        return model;
    }
    std::uint32_t length = 0;
    std::size_t k = field + 8;
    const std::size_t digits = Number(reply.substr(k), &length);
    k += digits;
    if (digits == 0 || k >= reply.size() || reply[k] != '}') {
        return model;
    }
    ++k;
    if (reply.substr(k, 2) == "\r\n") {
        k += 2;
    }
    if (length <= reply.size() - std::min(k, reply.size())) {
        model.folder = reply.substr(k, length);
    }
    return model;
}

std::pair<HRESULT, std::string> RunFilter(CImapStub& stub, std::string_view reply) {
    FilterProgress progress;
    progress.status = "old";
    progress.folder = u"kept";
    progress.count = 77;
    const HRESULT result = stub.RunFilter(u"Inbox", 3, &progress);
    if (result != S_OK) {
        Check(progress.status == "old" && progress.folder == u"kept" && progress.count == 77);
        return {result, ""};
    }
    const std::optional<FilterModel> model = ReadFilterModel(reply);
    Check(model.has_value() && model->status == progress.status && model->folder.has_value());
    // The name the server sent in the folder field's own literal.
    const std::string encoded(*model->folder);
    WCHAR decoded[1024];
    Check(DecodeModifiedUtf7(encoded.c_str(), decoded, 1024) == S_OK &&
          progress.folder == reinterpret_cast<const char16_t*>(decoded));
    std::string outputs = progress.status + "|" + encoded + "|" + std::to_string(progress.count) + " " +
                          std::to_string(progress.total) + " " + std::to_string(progress.moved) + " " +
                          std::to_string(progress.discarded);
    return {result, outputs};
}

// ---- The quota.

// The root at `text[*at]`: a quoted string (with escapes), a literal "{n}" CR LF and n bytes, or
// an atom up to a blank, '(' or CR.
std::optional<std::string> QuotaRoot(std::string_view text, std::size_t* at) {
    std::size_t k = *at;
    std::string root;
    if (k < text.size() && text[k] == '"') {
        for (++k; k < text.size() && text[k] != '"'; ++k) {
            if (text[k] == '\r' || text[k] == '\n') {
                return std::nullopt;
            }
            if (text[k] == '\\' && k + 1 < text.size()) {
                ++k;
            }
            root += text[k];
        }
        if (k >= text.size()) {
            return std::nullopt;
        }
        *at = k + 1;
        return root;
    }
    if (k < text.size() && text[k] == '{') {
        std::uint32_t length = 0;
        const std::size_t digits = Number(text.substr(k + 1), &length);
        k += 1 + digits;
        if (digits == 0 || text.substr(k, 3) != "}\r\n" || length > text.size() - (k + 3)) {
            return std::nullopt;
        }
        *at = k + 3 + length;
        return std::string(text.substr(k + 3, length));
    }
    while (k < text.size() && text[k] != ' ' && text[k] != '(' && text[k] != '\r') {
        root += text[k++];
    }
    if (root.empty()) {
        return std::nullopt;
    }
    *at = k;
    return root;
}

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Which resources the first QUOTA line of `root` names (kQuotaStorage | kQuotaMessages) with
// their numbers; 0 when there is no such line or its list is not whole triples.
int QuotaModel(std::string_view response, std::string_view root, std::uint32_t (&numbers)[4]) {
    for (std::size_t line = 0; line < response.size();) {
        const std::size_t next = response.find("\r\n", line);
        std::size_t at = line + 8;
        if (response.substr(line, 8) == "* QUOTA ") {
            const std::optional<std::string> name = QuotaRoot(response, &at);
            if (name.has_value() && *name == root) {
                if (response.substr(at, 2) != " (") {
                    return 0;
                }
                at += 2;
                const std::size_t close = response.find(')', at);
                if (close == std::string_view::npos || close > response.find("\r\n", at)) {
                    return 0;
                }
                // Blank-separated words, in threes.
                std::vector<std::string_view> words;
                std::string_view list = response.substr(at, close - at);
                while (!list.empty()) {
                    const std::size_t blank = std::min(list.find(' '), list.size());
                    if (blank > 0) {
                        words.push_back(list.substr(0, blank));
                    }
                    list.remove_prefix(std::min(blank + 1, list.size()));
                }
                if (words.size() % 3 != 0) {
                    return 0;
                }
                int named = 0;
                std::uint32_t found[4] = {};
                for (std::size_t w = 0; w < words.size(); w += 3) {
                    std::uint32_t pair[2] = {};
                    for (int n = 0; n < 2; ++n) {
                        const std::string_view word = words[w + 1 + static_cast<std::size_t>(n)];
                        if (Number(word, &pair[n]) != word.size()) {
                            return 0;
                        }
                    }
                    const std::string resource = Upper(words[w]);
                    const int slot = resource == "STORAGE" ? 0 : resource == "MESSAGE" ? 2 : -1;
                    if (slot >= 0) {
                        found[slot] = pair[0];
                        found[slot + 1] = pair[1];
                        named |= slot == 0 ? kQuotaStorage : kQuotaMessages;
                    }
                }
                for (int k = 0; k < 4; ++k) {
                    numbers[k] = found[k];
                }
                return named;
            }
        }
        if (next == std::string_view::npos) {
            break;
        }
        line = next + 2;
    }
    return 0;
}

std::pair<HRESULT, std::string> RunQuota(CImapStub& stub, std::string_view reply, bool named) {
    std::uint32_t numbers[4] = {9, 9, 9, 9};
    const HRESULT result = stub.GetQuota(named ? std::string(kNamedRoot).c_str() : nullptr, numbers);
    std::uint32_t expected[4] = {};
    const int model = QuotaModel(reply, named ? kNamedRoot : "", expected);
    if (result != S_OK) {
        Check(numbers[0] == 9 && numbers[1] == 9 && numbers[2] == 9 && numbers[3] == 9);
        // Without literals the session reads at least the untagged lines up to the first other
        // one: when they hold the root's first line with both resources, only a failure of
        // another kind (a refusal, a lost connection) is no success.
        if (reply.find('{') == std::string_view::npos) {
            std::size_t untagged = 0;
            while (reply.substr(untagged, 2) == "* " &&
                   reply.find("\r\n", untagged) != std::string_view::npos) {
                untagged = reply.find("\r\n", untagged) + 2;
            }
            std::uint32_t read[4] = {};
            Check(QuotaModel(reply.substr(0, untagged), named ? kNamedRoot : "", read) !=
                      (kQuotaStorage | kQuotaMessages) ||
                  result != S_FALSE);
        }
        return {result, ""};
    }
    Check(model == (kQuotaStorage | kQuotaMessages));
    std::string outputs;
    for (int k = 0; k < 4; ++k) {
        Check(numbers[k] == expected[k]);
        outputs += std::to_string(numbers[k]) + " ";
    }
    return {result, outputs};
}

// The line reader on its own, over the whole reply.
void CheckQuotaLines(std::string_view reply) {
    for (const std::string_view root : {std::string_view(""), kNamedRoot, std::string_view("q")}) {
        std::uint32_t numbers[4] = {9, 9, 9, 9};
        std::uint32_t expected[4] = {9, 9, 9, 9};
        const int named = ReadQuotaReply(reply, root, numbers);
        const int model = QuotaModel(reply, root, expected);
        Check(named == model);
        for (int k = 0; k < 4; ++k) {
            const bool stored = (k < 2 ? (named & kQuotaStorage) : (named & kQuotaMessages)) != 0;
            Check(numbers[k] == (stored ? expected[k] : 9u));
        }
    }
}

// ---- The folder creation.

// Whether `text` holds "[" digits "]" of that value (IMAP numbers may carry leading zeros).
bool SpellsBracketedNumber(std::string_view text, std::uint32_t value) {
    for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
        std::uint32_t number = 0;
        const std::size_t digits = Number(text.substr(at + 1), &number);
        if (digits > 0 && number == value && text.substr(at + 1 + digits, 1) == "]") {
            return true;
        }
    }
    return false;
}

std::pair<HRESULT, std::string> RunCreate(CImapStub& stub, std::string_view reply) {
    StoreEntryId parent{};
    parent.type = 3;
    parent.owner = 7;
    parent.objectNumber = 44;
    std::uint32_t id = 0xA5A5A5A5u;
    const HRESULT result = stub.CreateFolder(parent, "P", CImapStub::kFolderKindNormal, &id);
    Check(result == S_OK || result == MAPI_E_COLLISION || result == SORVAN_E_FAILED_VYNCREATE ||
          result == kConnectionLost);
    // A first line that is the completion with the new folder's number decides, whatever follows.
    constexpr std::string_view kCreated = "A000001 OK [";
    std::uint32_t first = 0;
    const std::size_t digits =
        reply.starts_with(kCreated) ? Number(reply.substr(kCreated.size()), &first) : 0;
    const std::size_t end = kCreated.size() + digits;
    if (digits > 0 && reply.substr(end, 1) == "]" && reply.find("\r\n") != std::string_view::npos &&
        reply.find("\r\n") > end) {
        Check(result == S_OK && id == first);
    }
    if (result == S_OK || result == MAPI_E_COLLISION) {
        Check(SpellsBracketedNumber(reply, id));
        return {result, std::to_string(id)};
    }
    Check(id == 0xA5A5A5A5u);
    return {result, ""};
}

std::pair<HRESULT, std::string> Run(std::size_t reader, const std::string& reply, std::uint8_t seed) {
    CImapStub stub(nullptr);
    auto* input = new sorvan::fuzz::ServerPieceStream(reply, seed, 64);
    stub.AttachStreamForTesting(input);
    ReleaseStream(input);
    std::pair<HRESULT, std::string> outcome;
    switch (reader) {
        case 0:
            outcome = RunFilter(stub, reply);
            break;
        case 1:
            outcome = RunQuota(stub, reply, false);
            break;
        case 2:
            outcome = RunQuota(stub, reply, true);
            break;
        case 3:
            outcome = RunCreate(stub, reply);
            break;
        default:
            CheckQuotaLines(reply);
            return {S_OK, ""};
    }
    if (outcome.first == kConnectionLost) {
        Check(!stub.IsConnected());
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogHook(Quiet);
    InitThreadSystem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 65536) {
        return 0;
    }
    const std::size_t reader = data[0] % kReaders;
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto first = Run(reader, reply, data[1]);
    const auto second = Run(reader, reply, static_cast<std::uint8_t>(data[1] ^ 0x5A));
    Check(first == second);
    return 0;
}
