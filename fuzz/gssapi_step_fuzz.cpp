// The GSSAPI logon's server tokens: the reply to the client's first token and the security-layer
// offer after the context is established, as a hostile server may send them. A throwaway Kerberos
// realm runs beside the fuzzer and MIT's own acceptor plays the server, so every input reaches the
// step under test with a real context. Checked after each run: a failed step leaves no token, a
// layer is answered only for a genuine offer of four bytes that allows "no layer", and the answer
// then unwraps to "no layer, no size".
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "mapi/protocol/sasl/gssapi_client.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/sspi/computer_name.h"
#include "platform/sspi/testing/gss_acceptor.h"
#include "platform/win32/testing/peer_process.h"
#include "platform/win32/testing/peer_scripts.h"
#include "platform/win32/testing/source_paths.h"

// MIT's libraries keep some buffers of malformed tokens; their leaks are not ours to find.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgssapi_krb5\nleak:libkrb5\nleak:libk5crypto\nleak:libkrb5support\n";
}

namespace {

using namespace sorvan::sasl;

enum Mode : std::uint8_t {
    kRawOffer,          // the bytes as the server's wrapped offer
    kSignedOffer,       // the bytes wrapped by the server with integrity only
    kSealedOffer,       // the bytes wrapped by the server and encrypted
    kRawContextReply,   // the bytes in place of the server's context token
    kModeCount,
};

win32::test::PeerProcess* g_realm = nullptr;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "gssapi_step fuzz target: %s\n", why.c_str());
    std::abort();
}

void Check(bool holds, const char* what) {
    if (!holds) {
        Die(what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The realm lives as long as the fuzzer: it stops when this process dies, and by itself only
    // after twelve hours, so that long runs keep their keytab.
    g_realm = new win32::test::PeerProcess;
    std::string why;
    if (!g_realm->Start({SORVAN_PYTHON3, SORVAN_TESTS_DIR + "/peers/kerberos.py", "run", "--max-time",
                         "43200", "--service", "imap/localhost.test.local", "--kinit"},
                        "", SIGTERM, &why)) {
        Die("cannot start the Kerberos realm: " + why);
    }
    std::map<std::string, std::string> settings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string line;
    bool ready = false;
    while (!ready && g_realm->ReadLine(&line, deadline)) {
        const std::size_t equals = line.find('=');
        if (line == "ready") {
            ready = true;
        } else if (equals != std::string::npos) {
            settings[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    if (!ready) {
        if (sched_getscheduler(0) == SCHED_IDLE) {
            // Beside the tests the realm shares this target's idle scheduling class and may get
            // no processor for longer than its tools' and this wait's time-outs. The fuzz runner
            // knows this line and runs the target again alone, where a realm that cannot start
            // fails.
            Die("a peer did not start in time: the Kerberos realm in the idle class: " + g_realm->Errors());
        }
        Die("the Kerberos realm did not start: " + g_realm->Errors());
    }
    setenv("KRB5_CONFIG", settings["krb5_config"].c_str(), 1);
    setenv("KRB5CCNAME", settings["ccache"].c_str(), 1);
    setenv("KRB5_KTNAME", ("FILE:" + settings["service_keytab"]).c_str(), 1);
    setenv("KRB5RCACHETYPE", "none", 1);
    sspi::test::SetComputerDnsDomain(u"");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) {
        return 0;
    }
    const auto mode = static_cast<Mode>(data[0] % kModeCount);
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    GssapiContext gss;
    Check(GssapiStart(&gss, "imap", "localhost", u"Kerberos"), "no credentials from the realm");
    std::string token;
    Check(GssapiStep(&gss, {}, &token) == kGssapiContinue, "no first token");

    if (mode == kRawContextReply) {
        const int result = GssapiStep(&gss, bytes, &token);
        Check(result != kGssapiFailed || token.empty(), "a failed context step left a token");
        Check(result != kGssapiLayerAnswered, "a context token answered a layer");
        return 0;
    }

    sspi::test::GssAcceptor server;
    std::string reply;
    if (!server.Accept(Base64DecodeText(token), &reply) || !server.Established()) {
        Die("the acceptor refused the client: " + server.ErrorText());
    }
    Check(GssapiStep(&gss, reply, &token) == kGssapiComplete, "mutual authentication failed");

    std::string offer = bytes;
    if (mode != kRawOffer) {
        // An empty wrap is left out: MIT's unwrap of an empty message is a case of its own.
        if (bytes.empty()) {
            return 0;
        }
        offer = server.Wrap(bytes, mode == kSealedOffer);
        Check(!offer.empty(), "the acceptor cannot wrap");
    }
    const int result = GssapiStep(&gss, offer, &token);
    const bool genuine = mode != kRawOffer && bytes.size() == 4 && (bytes[0] & 0x01) != 0;
    if (result == kGssapiFailed) {
        Check(token.empty(), "a failed layer step left a token");
        Check(!genuine, "a genuine offer was refused");
        return 0;
    }
    Check(result == kGssapiLayerAnswered, "the offer step gave neither an answer nor a failure");
    Check(genuine || mode == kRawOffer, "a layer was answered for an offer without \"no layer\"");
    std::string answer;
    bool confidential = true;
    Check(server.Unwrap(Base64DecodeText(token), &answer, &confidential), "the answer does not unwrap");
    Check(answer == std::string("\x01\x00\x00\x00", 4), "the answer is not \"no layer, no size\"");
    // Nothing more after the answer.
    Check(GssapiStep(&gss, bytes, &token) == kGssapiFailed && token.empty(), "a step after the answer");
    return 0;
}
