// The client side of SASL GSSAPI (RFC 4752) over the security support provider interface's
// Kerberos package: the context steps with mutual authentication, then the security-layer
// negotiation.
//
// One GssapiContext serves one logon and lives on its stack:
//
//     GssapiContext gss;
//     if (!GssapiStart(&gss, "imap", host, u"Kerberos")) { ... }  // gss.status tells why
//     std::string token;
//     int step = GssapiStep(&gss, {}, &token);                   // the first token
//     ... send token (an empty one as an empty line), read the answer, and while it is a
//     challenge: step = GssapiStep(&gss, challenge, &token) ...
//
// Service and host are UTF-8. The security layer: the server's wrapped offer must unwrap to
// exactly 4 bytes (a bit mask of layers, then the largest message it takes) and offer "no
// security layer" (bit 1); the client answers with layer 1 and a largest message of 0, wrapped
// with integrity only, and no authorization identity (RFC 4752 3.1).
#pragma once

#include <string>
#include <string_view>

#include "platform/sspi/sspi.h"

namespace sorvan::sasl {

// Results of GssapiStep.
inline constexpr int kGssapiComplete = 0;       // the context is established
inline constexpr int kGssapiContinue = 1;       // the server has more to say
inline constexpr int kGssapiLayerAnswered = 2;  // the security layer is answered: the last step
inline constexpr int kGssapiFailed = -1;

struct GssapiContext {
    GssapiContext() = default;
    GssapiContext(const GssapiContext&) = delete;
    GssapiContext& operator=(const GssapiContext&) = delete;
    // Tears down what is left, as GssapiEnd.
    ~GssapiContext();

    // The interface table; null before the start and after the end.
    PSecurityFunctionTableW functions = nullptr;
    // The last security status: SEC_E_OK when the context is complete.
    SECURITY_STATUS status = SEC_E_OK;
    CredHandle credentials{};
    bool hasCredentials = false;
    // Empty until the first step.
    CtxtHandle context{};
    bool hasContext = false;
    // The package's largest token.
    ULONG maxToken = 0;
    // The service principal name, built at the first step.
    std::u16string targetName;
    std::string service;
    std::string host;
    bool layerAnswered = false;
};

// Binds the interface, looks the package up and acquires the current user's outbound credentials.
// False, with the reason in context->status and as the last error: SEC_E_INTERNAL_ERROR when the interface
// cannot be had (no GSS-API library), SEC_E_TARGET_UNKNOWN for an empty service or host, or the failing
// call's status. Whatever the context held before is torn down first.
bool GssapiStart(GssapiContext* context, std::string_view service, std::string_view host,
                 std::u16string_view package);

// The next step: `input` is the server's decoded challenge (empty for the first step). On
// success `token` receives the base64 text to send (one line; empty when there is nothing to
// send) and the result says what the step was; kGssapiFailed for a failure (the status kept, and
// the last error), an input when none is expected or none when one is (ERROR_INVALID_DATA), or a
// step before the start or after the security layer was answered (ERROR_INVALID_FUNCTION).
int GssapiStep(GssapiContext* context, std::string_view input, std::string* token);

// Deletes the security context and frees the credentials; the context may be started again.
void GssapiEnd(GssapiContext* context);

// The target name for `service` on `host` in the computer's DNS `domain`: "service/host" for a
// host holding "@" (it names its realm), "service/host@domain" for a host with a dot,
// "service/host.domain@domain" for a short one. Without a domain the name is "service/host" and
// Kerberos takes the realm from its configuration.
std::u16string GssapiTargetName(std::u16string_view service, std::u16string_view host,
                                std::u16string_view domain);

}  // namespace sorvan::sasl
