// Test support beside DovecotSuite (connection/dovecot_test_support.h): a session logged on to the
// suite's Dovecot without the session start. CImapStub::Logon ends disconnected on Dovecot, which
// refuses "VYNSTART"; readers of plain IMAP replies (FETCH, LIST, SEARCH) only need a session that
// has sent LOGIN and SELECT, so this helper sends them raw.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mapi/protocol/session/imap_stub.h"

namespace sorvan::testing {

// Connects `stub` to 127.0.0.1:`port`, sends LOGIN with `user` and `password` as quoted strings
// (no '"' or '\' in them) and selects `mailbox` (read-only with EXAMINE when `readOnly`). S_OK, or
// the first failing step's result.
inline HRESULT RawLogonAndSelect(CImapStub& stub, std::uint16_t port, const std::string& user,
                                 const std::string& password, const std::string& mailbox = "INBOX",
                                 bool readOnly = true) {
    HRESULT result = stub.ConnectToServer(u"127.0.0.1", port, 0);
    if (FAILED(result)) {
        return result;
    }
    const std::string steps[] = {"LOGIN \"" + user + "\" \"" + password + "\"",
                                 std::string(readOnly ? "EXAMINE" : "SELECT") + " \"" + mailbox + "\""};
    for (const std::string& step : steps) {
        result = stub.SendCommand(std::string(stub.NextTag(1)) + " " + step + "\r\n", false);
        if (SUCCEEDED(result)) {
            result = stub.ReceiveResponse(nullptr, 0);
        }
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

}  // namespace sorvan::testing
