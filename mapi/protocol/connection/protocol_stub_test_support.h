// Test support for the protocol stub: a stub that reads completion lines the way the session
// does for plain tagged commands, a recording profiler, and the profile settings the stub is made
// from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/stream/memory_stream.h"
#include "mapi/protocol/connection/protocol_stub.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan::testing {

inline constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
inline constexpr HRESULT kBytesLeftUnread = HRESULT_FROM_WIN32(ERROR_CONNECTION_INVALID);
inline constexpr HRESULT kInvalidFunction = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);

// "<tag> OK" completes with S_OK, "<tag> NO" and "<tag> BAD" with E_FAIL; any other line is not
// the completion. The lines checked are kept.
class TestStub : public CProtocolStub {
public:
    using CProtocolStub::CProtocolStub;

    [[nodiscard]] HRESULT ConnectToServer(const WCHAR* host, std::uint16_t port, std::uint32_t tls) override {
        return OpenConnection(host, port, tls);
    }
    [[nodiscard]] HRESULT Logon(const WCHAR*, const WCHAR*, std::uint32_t*, std::uint32_t*,
                                std::uint32_t*) override {
        return E_NOTIMPL;
    }
    [[nodiscard]] HRESULT DoLogout() override {
        SetConnected(false);
        SetLoggedOn(false);
        SetResponseMode(0);
        return S_OK;
    }
    [[nodiscard]] HRESULT CheckResponseStatus(std::string_view line) override {
        checked.emplace_back(line);
        const std::string text(line);
        if (text.rfind(tag + " OK", 0) == 0) {
            return S_OK;
        }
        if (text.rfind(tag + " NO", 0) == 0 || text.rfind(tag + " BAD", 0) == 0) {
            return E_FAIL;
        }
        return kConnectionLost;
    }

    // Sends "<tag> <command>\r\n" with the next tag ("A000001", ...).
    [[nodiscard]] HRESULT Send(const std::string& command) {
        tag = NextTag();
        const std::string line = tag + " " + command + "\r\n";
        return SendData(line.data(), static_cast<std::int32_t>(line.size()));
    }
    std::string NextTag() {
        char text[16];
        std::snprintf(text, sizeof text, "A%06d", ++tagCounter);
        return text;
    }
    // ReceiveResponse into a buffer of `size` bytes; the text in *response.
    [[nodiscard]] HRESULT Receive(std::string* response, std::int32_t size = 65536) {
        std::vector<char> buffer(static_cast<std::size_t>(size));
        const HRESULT result = ReceiveResponse(buffer.data(), size);
        response->assign(buffer.data());
        return result;
    }

    std::string tag = "A000000";
    int tagCounter = 0;
    std::vector<std::string> checked;
};

// Records the codes of Enter, in order, and the values of Leave; installed with ScopedProfiler.
using RecordingProfiler = CountingProfiler;

// Complete settings for `context` (a server on `host`), trusting `trust` beyond the system store.
inline ConnectionSettings SettingsFor(ProfileContext* context, const TeskelSSL::TrustSettings& trust = {},
                                      const std::u16string& host = u"127.0.0.1") {
    ConnectionSettings settings;
    settings.context = context;
    settings.host = host;
    settings.port = 143;
    settings.user = u"alice";
    settings.password = u"alicepw";
    settings.trust = trust;
    return settings;
}

// A new counted stream holding `text`, positioned at its start.
inline Stream* NewTextStream(const std::string& text) {
    auto* stream = new MemoryStream(static_cast<std::int64_t>(text.size()));
    stream->WriteFully(text.data(), static_cast<std::int32_t>(text.size()));
    stream->Seek(0, kSeekBegin);
    return stream;
}

}  // namespace sorvan::testing
