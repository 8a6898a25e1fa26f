// The back end's own readers of a hostile server's replies, each over a memory stream standing
// for the connection: the access list, the own rights, the shares, the address-book folders, the
// raw free/busy reply, the "VYNGETNAME" answer and the folder tree's validity.
//
// Input: the first byte picks the reader (modulo 7); the second seeds how the reply is cut into
// reads; the rest is the server's reply to a command tagged "A000001". So a seed reads as the
// exchange: "\x00\x07* VYNGETACL FLAGS ()\r\nA000001 OK done\r\n".
//
// Checked beyond "no crash": every result is one its contract names; outputs are written only on
// success, and then hold what the contract allows; a lost connection leaves the session
// disconnected; and the same reply cut into reads another way gives the same result and outputs.
// The refusal text taken from the same reply is bounded and carries no control character and no
// lone surrogate.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/thread/thread.h"
#include "mapi/common/backend/reply_readers.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
constexpr std::size_t kReaders = 7;

void Quiet(int, const char*, va_list) {}

// A failure every reader may give: the lost connection, a denial, a reply longer than it keeps.
bool CommonFailure(HRESULT result) {
    return result == kConnectionLost || result == E_ACCESSDENIED || result == MAPI_E_CORRUPT_DATA ||
           result == E_OUTOFMEMORY;
}

// Whether the reply holds the item's name (any letter case), a blank and the digits of `value`
// (IMAP numbers may carry leading zeros).
bool Spelled(std::string_view reply, std::uint32_t value) {
    constexpr std::string_view kItem = "TREEVALIDITY ";
    const std::string digits = std::to_string(value);
    for (std::size_t at = 0; at + kItem.size() <= reply.size(); ++at) {
        if (!AsciiEqualIgnoreCase(reply.substr(at, kItem.size()), kItem)) {
            continue;
        }
        std::size_t from = at + kItem.size();
        while (from + 1 < reply.size() && reply[from] == '0' && reply[from + 1] >= '0' &&
               reply[from + 1] <= '9') {
            ++from;
        }
        if (reply.substr(from, digits.size()) == digits) {
            return true;
        }
    }
    return false;
}

// One reader's run over `reply` cut into reads by `seed`: its result, and its outputs written
// out as text.
std::pair<HRESULT, std::string> Run(std::size_t reader, const std::string& reply, std::uint8_t seed) {
    CImapStub stub(nullptr);
    auto* input = new sorvan::fuzz::PieceStream(reply, seed, 64);
    stub.AttachStreamForTesting(input);
    ReleaseStream(input);
    stub.NextTag(1);
    HRESULT result = E_UNEXPECTED;
    std::string outputs;
    switch (reader) {
        case 0: {
            ULONG recursive = 7;
            AclMap acl{{"old", "x"}};
            result = ReadAclReply(stub, &recursive, &acl);
            if (FAILED(result)) {
                Check(CommonFailure(result) || result == SORVAN_E_FAILED_VYNGETACL);
                Check(recursive == 7 && acl == AclMap{{"old", "x"}});
                break;
            }
            Check(result == S_OK && recursive <= 1);
            outputs = std::to_string(recursive);
            for (const auto& [identifier, rights] : acl) {
                Check(identifier.size() <= 3 * kReplyTextLimit && rights.size() <= 3 * kReplyTextLimit);
                outputs += "|" + identifier + "=" + rights;
            }
            break;
        }
        case 1: {
            ULONG rights = 0xDEADBEEF;
            result = ReadMyRightsReply(stub, &rights);
            if (FAILED(result)) {
                Check(CommonFailure(result) || result == SORVAN_E_FAILED_VYNMYRIGHTSACL);
                Check(rights == 0xDEADBEEF);
                break;
            }
            Check(result == S_OK && rights <= 0x1FFF);
            outputs = std::to_string(rights);
            break;
        }
        case 2: {
            std::vector<std::u16string> folders{u"old"};
            result = ReadSharesReply(stub, &folders);
            if (FAILED(result)) {
                Check(folders == std::vector<std::u16string>{u"old"});
                break;
            }
            Check(result == S_OK);
            for (const std::u16string& folder : folders) {
                Check(folder.size() <= kReplyTextLimit);
                outputs.append(reinterpret_cast<const char*>(folder.data()), folder.size() * 2).append("|");
            }
            break;
        }
        case 3: {
            std::vector<std::pair<ULONG, ULONG>> containers{{9, 9}};
            result = ReadContainersReply(stub, &containers);
            if (FAILED(result)) {
                Check(containers == std::vector<std::pair<ULONG, ULONG>>{{9, 9}});
                break;
            }
            Check(result == S_OK);
            for (const auto& [owner, folder] : containers) {
                outputs += std::to_string(owner) + "_" + std::to_string(folder) + " ";
            }
            break;
        }
        case 4: {
            const std::unique_ptr<StringStream> raw = ReadRawReply(stub);
            result = raw != nullptr ? S_OK : E_FAIL;
            if (raw != nullptr) {
                const std::string_view text = raw->Text();
                // The whole reply up to its own completion, and nothing of what followed it.
                Check(raw->Position() == 0 && text.size() <= kRawReplyLimit && text.ends_with("\r\n"));
                Check(reply.substr(0, text.size()) == text);
                outputs = std::string(text);
            }
            break;
        }
        case 6: {
            std::uint32_t validity = 0xA5A5A5A5u;
            result = ReadTreeValidityReply(stub, &validity);
            if (result != S_OK) {
                Check(FAILED(result) && validity == 0xA5A5A5A5u);
                break;
            }
            // A number the reply spells out after the item's name, at its own completion (whose
            // status word a server may write in any letter case).
            Check(Spelled(reply, validity) &&
                  AsciiContainsIgnoreCase(reply, std::string(stub.Tag()) + " OK"));
            outputs = std::to_string(validity);
            break;
        }
        default: {
            void* block = nullptr;
            if (MAPIAllocateBuffer(3 * (sizeof(MAPINAMEID*) + sizeof(MAPINAMEID)), &block) != S_OK) {
                return {S_OK, ""};
            }
            auto** results = static_cast<MAPINAMEID**>(block);
            auto* records = reinterpret_cast<MAPINAMEID*>(results + 3);
            for (int k = 0; k < 3; ++k) {
                results[k] = nullptr;
                records[k] = MAPINAMEID{};
            }
            const ULONG positions[] = {2, 0, 1};
            result = ReadNamesResponse(stub, 3, positions, records, results, block);
            Check(result == S_OK || result == SORVAN_E_FAILED_VYNGETNAME || CommonFailure(result));
            for (int k = 0; k < 3; ++k) {
                const MAPINAMEID* name = results[k];
                if (name == nullptr) {
                    outputs += "-";
                    continue;
                }
                Check(name >= records && name < records + 3 && name->lpguid != nullptr);
                outputs.append(reinterpret_cast<const char*>(name->lpguid), sizeof(GUID));
                if (name->ulKind == MNID_STRING) {
                    const std::u16string_view wide(name->Kind.lpwstrName);
                    Check(wide.size() * 2 <= kNamedPropNameByteLimit);
                    outputs.append(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
                } else {
                    Check(name->ulKind == MNID_ID);
                    outputs += std::to_string(name->Kind.lID);
                }
            }
            MAPIFreeBuffer(block);
            break;
        }
    }
    if (result == kConnectionLost) {
        Check(!stub.IsConnected());
    }
    return {result, outputs};
}

// The refusal text's contract: bounded, no control character, every surrogate paired.
void CheckRefusalText(const std::u16string& text) {
    Check(text.size() <= kRefusalTextLimit + 3);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char16_t c = text[k];
        Check(c >= 0x20 && (c < 0x7F || c > 0x9F) && (c < 0x2028 || c > 0x202E));
        if (c >= 0xD800 && c <= 0xDBFF) {
            Check(k + 1 < text.size() && text[k + 1] >= 0xDC00 && text[k + 1] <= 0xDFFF);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            Check(k > 0 && text[k - 1] >= 0xD800 && text[k - 1] <= 0xDBFF);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogHook(Quiet);
    InitThreadSystem();
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t reader = data[0] % kReaders;
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto first = Run(reader, reply, data[1]);
    // Cut another way, the same reply reads the same.
    const auto second = Run(reader, reply, static_cast<std::uint8_t>(data[1] ^ 0x5A));
    Check(first == second);
    CheckRefusalText(RefusalText(reply));
    return 0;
}
