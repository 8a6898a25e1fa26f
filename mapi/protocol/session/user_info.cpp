// "VYNGETUSERINFO": the display name, the address and the aliases of an account.
#include <string>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/protocol/session/session_internal.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/exception_result.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Reads the item at *position of the reply: a quoted string (up to the next double quote, no
// escapes) or a literal ("{n}" CR LF and n bytes). False when neither, or when it runs past the
// reply.
bool ReadItem(std::string_view reply, std::size_t* position, std::string_view* item) {
    if (*position >= reply.size()) {
        return false;
    }
    if (reply[*position] == '"') {
        const std::size_t end = reply.find('"', *position + 1);
        // A quoted string never crosses the end of its line.
        if (end == std::string_view::npos ||
            reply.substr(*position, end - *position).find("\r\n") != std::string_view::npos) {
            return false;
        }
        *item = reply.substr(*position + 1, end - *position - 1);
        *position = end + 1;
        return true;
    }
    if (reply[*position] != '{') {
        return false;
    }
    std::uint32_t length = 0;
    const std::size_t digits = ReadReplyNumber(reply.substr(*position + 1), &length);
    std::size_t at = *position + 1 + digits;
    if (digits == 0 || reply.substr(at, 3) != "}\r\n") {
        return false;
    }
    at += 3;
    // The count comes from the network: it must lie within what was read.
    if (length > reply.size() - at) {
        return false;
    }
    *item = reply.substr(at, length);
    *position = at + length;
    return true;
}

}  // namespace

HRESULT CImapStub::GetUserInfo(std::string* name, std::string* address, std::string* aliases,
                               const char* user) {
    return CatchAndMap("CImapStub::GetUserInfo", [&]() -> HRESULT {
        std::string scratch[3];
        std::string* outputs[3] = {name != nullptr ? name : &scratch[0],
                                   address != nullptr ? address : &scratch[1],
                                   aliases != nullptr ? aliases : &scratch[2]};
        for (std::string* output : outputs) {
            output->clear();
        }
        std::string command = NextTag(1);
        command += " VYNGETUSERINFO";
        if (user != nullptr) {
            const std::string_view account(user);
            if (IsImapAtom(account)) {
                command += ' ';
                command += account;
            } else {
                // A non-synchronising literal: the whole command goes in one send, so a retry resends
                // all of it, and nothing has to wait for a continuation.
                command += FormatToString(" {%u+}\r\n", static_cast<unsigned>(account.size()));
                command += account;
            }
        }
        command += "\r\n";
        HRESULT result = SendCommand(command, true);
        if (FAILED(result)) {
            return result;
        }
        // Read as a counted text: a NUL in a literal is a byte of the item, not the reply's end.
        std::string reply;
        result = ReceiveResponse(&reply, kUserInfoBufferSize - 1);
        if (FAILED(result)) {
            LogWarning("GetUserInfo(sessionId=%08X): failed: %s", SessionId(), FormatResult(result).Text());
            // A lost connection is no answer about the user: the caller must be able to tell it
            // from a refusal (the back end keeps refusals, never lost connections).
            return result == HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE) ? result : SORVAN_E_FAILED_VYNGETUSERINFO;
        }
        std::size_t position = reply.find('(');
        if (position == std::string_view::npos) {
            return SORVAN_E_FAILED_VYNGETUSERINFO;
        }
        ++position;
        HRESULT copied = S_OK;
        for (int k = 0; k < 3; ++k) {
            if (k > 0 && position < reply.size() && reply[position] == ' ') {
                ++position;
            }
            if (position < reply.size() && reply[position] == ')') {
                break;
            }
            std::string_view item;
            if (!ReadItem(reply, &position, &item)) {
                // Items read before the one that fails are no answer either.
                for (std::string* output : outputs) {
                    output->clear();
                }
                return SORVAN_E_FAILED_VYNGETUSERINFO;
            }
            if (k < 2 && item.size() > kUserInfoItemLimit) {
                item = item.substr(0, kUserInfoItemLimit);
                copied = kItemCut;
            }
            outputs[k]->assign(item);
        }
        return copied;
    });
}

}  // namespace sorvan
