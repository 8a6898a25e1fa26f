/*
 * Runs the client half of a SASL GSSAPI logon over SSPI and returns each answer as base64 text.
 * GssapiStart binds the function table and acquires credentials. GssapiStep then chooses its work
 * from the state in GssapiContext: without a security context it makes the first token, on
 * SEC_I_CONTINUE_NEEDED it feeds the challenge to ContextStep, and on SEC_E_OK it hands it to
 * AnswerSecurityLayer. Failures pass through Fail, which overwrites the stored status, or Refuse,
 * which leaves it alone so the exchange can still go on. GssapiEnd releases the handles, for a
 * restart and for the destructor too.
 */
#include "mapi/protocol/sasl/gssapi_client.h"

#include <optional>
#include <vector>

#include "mapi/protocol/sasl/sasl_base64.h"
#include "platform/mapi/code_page.h"
#include "platform/sspi/computer_name.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

// RFC 4752 3.1: the layer bit of "no security layer", and the size of the server's offer.
constexpr unsigned char kNoSecurityLayer = 0x01;
constexpr std::size_t kLayerOfferSize = 4;

// Converts in two calls, one to measure and one to fill. Empty text is handled first because
// MultiByteToWideChar rejects a zero length, which would look like malformed input. Malformed
// UTF-8 gives nullopt rather than replacement characters, so it cannot end up in a target name.
std::optional<std::u16string> Utf16Of(std::string_view text) {
    if (text.empty()) {
        return std::u16string();
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::nullopt;
    }
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::u16string wide(static_cast<std::size_t>(size), u'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) != size) {
        return std::nullopt;
    }
    return wide;
}

// Returns an empty string when the name cannot be read, which GssapiTargetName treats as having no
// domain.
std::u16string ComputerDnsDomain() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsDomain, nullptr, &size);
    // The name may change between the two calls: ask again a few times.
    for (int attempt = 0; attempt < 4 && size > 0; ++attempt) {
        std::u16string domain(size, u'\0');
        DWORD got = size;
        if (GetComputerNameExW(ComputerNameDnsDomain, domain.data(), &got)) {
            // On success the count excludes the terminating null that the buffer had room for, so
            // the resize drops it.
            domain.resize(got);
            return domain;
        }
        // On failure the call reports the size it needs, which the next attempt allocates; a size
        // of 0 ends the loop.
        size = got;
    }
    return {};
}

// Base64 on one line; false when the token is too large to encode.
bool EncodeToken(const void* bytes, std::size_t length, std::string* token) {
    if (length > static_cast<std::size_t>(kBase64MaxCount)) {
        return false;
    }
    *token = Base64EncodeText(std::string_view(static_cast<const char*>(bytes), length), kBase64NoCrLf);
    return true;
}

// The status is also the thread's last error, where the foundation keeps a failure's cause.
int Fail(GssapiContext* context, SECURITY_STATUS status) {
    context->status = status;
    SetLastError(static_cast<DWORD>(status));
    return kGssapiFailed;
}

// A step refused before any security call: the status stays, the cause is the last error.
int Refuse(DWORD error) {
    SetLastError(error);
    return kGssapiFailed;
}

bool FailStart(GssapiContext* context, SECURITY_STATUS status) {
    Fail(context, status);
    return false;
}

// Makes one InitializeSecurityContextW call and encodes its output token. The first call passes
// neither a context handle nor an input buffer; later calls pass both.
int ContextStep(GssapiContext* context, std::string_view input, std::string* token) {
    // SecBuffer takes a non-const pointer, so the call gets its own copy of the input; the target
    // name is copied for the same reason.
    std::string in(input);
    SecBuffer inBuffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
    std::vector<unsigned char> out(context->maxToken);
    SecBuffer outBuffer{context->maxToken, SECBUFFER_TOKEN, out.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    CtxtHandle next{};
    ULONG attributes = 0;
    std::u16string target = context->targetName;
    const SECURITY_STATUS status = context->functions->InitializeSecurityContextW(
        &context->credentials, context->hasContext ? &context->context : nullptr, target.data(),
        ISC_REQ_MUTUAL_AUTH, 0, SECURITY_NATIVE_DREP, context->hasContext ? &inDesc : nullptr, 0, &next,
        &outDesc, &attributes, nullptr);
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return Fail(context, status);
    }
    context->status = status;
    // The handle is stored before the checks below, so that GssapiEnd deletes it even when one of
    // them fails.
    if (!context->hasContext) {
        context->context = next;
        context->hasContext = true;
    }
    // The server must have proved itself: a context without mutual authentication is no logon
    // to this server.
    if (status == SEC_E_OK && (attributes & ISC_RET_MUTUAL_AUTH) == 0) {
        // Replacing SEC_E_OK here also keeps the next GssapiStep from going on to the security
        // layer.
        return Fail(context, SEC_E_INTERNAL_ERROR);
    }
    // cbBuffer now holds the number of bytes written, not the capacity. Zero is valid and gives an
    // empty token, which the caller still sends as an empty line.
    if (outBuffer.cbBuffer > out.size() || !EncodeToken(out.data(), outBuffer.cbBuffer, token)) {
        return Fail(context, SEC_E_INTERNAL_ERROR);
    }
    return status == SEC_E_OK ? kGssapiComplete : kGssapiContinue;
}

// RFC 4752 3.1: unwrap the server's offer, choose no security layer, wrap the answer.
int AnswerSecurityLayer(GssapiContext* context, std::string_view input, std::string* token) {
    SecurityFunctionTableW& functions = *context->functions;
    std::string stream(input);
    // The whole wrapped message goes in as the stream buffer, and the call fills in the data
    // buffer with the plaintext's place and size. The stream copy must outlive every read through
    // that pointer.
    SecBuffer unwrap[2] = {{static_cast<ULONG>(stream.size()), SECBUFFER_STREAM, stream.data()},
                           {0, SECBUFFER_DATA, nullptr}};
    SecBufferDesc unwrapDesc{SECBUFFER_VERSION, 2, unwrap};
    ULONG qop = 0;
    SECURITY_STATUS status = functions.DecryptMessage(&context->context, &unwrapDesc, 0, &qop);
    if (status != SEC_E_OK) {
        return Fail(context, status);
    }
    // Echoing the offer would pick whatever layers and size the server named; only "none" is
    // what this client does.
    const auto* offer = static_cast<const unsigned char*>(unwrap[1].pvBuffer);
    // An offer of 07 00 10 00 passes, since 07 & 01 is 1; 06 00 10 00 is refused, since 06 & 01 is
    // 0. The size is tested first, so offer[0] is read only when four bytes are there.
    if (unwrap[1].cbBuffer != kLayerOfferSize || offer == nullptr || (offer[0] & kNoSecurityLayer) == 0) {
        return Fail(context, SEC_E_INVALID_TOKEN);
    }

    SecPkgContext_Sizes sizes{};
    status = functions.QueryContextAttributesW(&context->context, SECPKG_ATTR_SIZES, &sizes);
    if (status != SEC_E_OK) {
        return Fail(context, status);
    }
    // EncryptMessage needs room for its token and padding supplied by the caller, in the sizes the
    // context reports.
    std::vector<unsigned char> trailer(sizes.cbSecurityTrailer);
    unsigned char answer[kLayerOfferSize] = {kNoSecurityLayer, 0, 0, 0};
    std::vector<unsigned char> padding(sizes.cbBlockSize);
    SecBuffer wrap[3] = {{sizes.cbSecurityTrailer, SECBUFFER_TOKEN, trailer.data()},
                         {sizeof answer, SECBUFFER_DATA, answer},
                         {sizes.cbBlockSize, SECBUFFER_PADDING, padding.data()}};
    SecBufferDesc wrapDesc{SECBUFFER_VERSION, 3, wrap};
    // KERB_WRAP_NO_ENCRYPT signs the answer without encrypting it.
    status = functions.EncryptMessage(&context->context, KERB_WRAP_NO_ENCRYPT, &wrapDesc, 0);
    if (status != SEC_E_OK) {
        return Fail(context, status);
    }
    if (wrap[0].cbBuffer > trailer.size() || wrap[1].cbBuffer != sizeof answer ||
        wrap[2].cbBuffer > padding.size()) {
        return Fail(context, SEC_E_INTERNAL_ERROR);
    }
    // The message is token, data and padding joined in that order, using the sizes the call
    // returned rather than those allocated. A token of 12 bytes with no padding gives 12 + 4 + 0 =
    // 16 bytes.
    std::string wrapped(reinterpret_cast<const char*>(trailer.data()), wrap[0].cbBuffer);
    wrapped.append(reinterpret_cast<const char*>(answer), sizeof answer);
    wrapped.append(reinterpret_cast<const char*>(padding.data()), wrap[2].cbBuffer);
    if (!EncodeToken(wrapped.data(), wrapped.size(), token)) {
        return Fail(context, SEC_E_INTERNAL_ERROR);
    }
    context->status = SEC_E_OK;
    // From here GssapiStep refuses every step until GssapiStart clears the flag.
    context->layerAnswered = true;
    return kGssapiLayerAnswered;
}

}  // namespace

GssapiContext::~GssapiContext() {
    GssapiEnd(this);
}

bool GssapiStart(GssapiContext* context, std::string_view service, std::string_view host,
                 std::u16string_view package) {
    // Old handles must be released through the old function table, so this comes before functions
    // is replaced.
    GssapiEnd(context);
    context->status = SEC_E_OK;
    context->targetName.clear();
    context->layerAnswered = false;
    context->functions = InitSecurityInterfaceW();
    if (context->functions == nullptr) {
        return FailStart(context, SEC_E_INTERNAL_ERROR);
    }
    if (service.empty() || host.empty()) {
        return FailStart(context, SEC_E_TARGET_UNKNOWN);
    }
    // Both are kept as UTF-8 and converted at the first step, so malformed text fails there and
    // not here.
    context->service = service;
    context->host = host;

    std::u16string packageName(package);
    PSecPkgInfoW info = nullptr;
    const SECURITY_STATUS found = context->functions->QuerySecurityPackageInfoW(packageName.data(), &info);
    if (found != SEC_E_OK) {
        return FailStart(context, found);
    }
    // Read before the package information is freed; it sizes every output buffer in ContextStep.
    context->maxToken = info->cbMaxToken;
    context->functions->FreeContextBuffer(info);

    TimeStamp expiry{};
    context->status = context->functions->AcquireCredentialsHandleW(
        nullptr, packageName.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr, nullptr,
        &context->credentials, &expiry);
    context->hasCredentials = context->status == SEC_E_OK;
    if (!context->hasCredentials) {
        return FailStart(context, context->status);
    }
    return true;
}

int GssapiStep(GssapiContext* context, std::string_view input, std::string* token) {
    if (token == nullptr) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    // Cleared before any check, so a failed step never leaves an earlier token behind.
    token->clear();
    // No step before the start, without credentials, or after the last one.
    if (context->functions == nullptr || !context->hasCredentials || context->layerAnswered) {
        return Refuse(ERROR_INVALID_FUNCTION);
    }
    // The test is on hasContext because the status is SEC_E_OK both after a start and after a
    // completed context. If the first step fails without creating a context, another call with
    // empty input tries it again.
    if (!context->hasContext) {
        // The first step: nothing comes from the server before it.
        if (!input.empty()) {
            return Refuse(ERROR_INVALID_DATA);
        }
        const std::optional<std::u16string> service = Utf16Of(context->service);
        const std::optional<std::u16string> host = Utf16Of(context->host);
        if (!service || !host) {
            return Fail(context, SEC_E_TARGET_UNKNOWN);
        }
        context->targetName = GssapiTargetName(*service, *host, ComputerDnsDomain());
        return ContextStep(context, {}, token);
    }
    // The upper limit keeps the casts to the 32-bit buffer sizes from truncating.
    if (input.empty() || input.size() > UINT32_MAX) {
        return Refuse(ERROR_INVALID_DATA);
    }
    if (context->status == SEC_I_CONTINUE_NEEDED) {
        return ContextStep(context, input, token);
    }
    if (context->status == SEC_E_OK) {
        return AnswerSecurityLayer(context, input, token);
    }
    // A context that failed before: its status says why.
    return Fail(context, context->status);
}

// Can be called repeatedly: the flags say which handles exist, and all are reset afterwards. The
// status and target name stay readable.
void GssapiEnd(GssapiContext* context) {
    if (context->functions != nullptr) {
        if (context->hasContext) {
            context->functions->DeleteSecurityContext(&context->context);
        }
        if (context->hasCredentials) {
            context->functions->FreeCredentialsHandle(&context->credentials);
        }
    }
    context->functions = nullptr;
    context->hasContext = false;
    context->hasCredentials = false;
    context->context = CtxtHandle{};
    context->credentials = CredHandle{};
}

std::u16string GssapiTargetName(std::u16string_view service, std::u16string_view host,
                                std::u16string_view domain) {
    std::u16string name(service);
    name += u'/';
    name += host;
    // For imap, mail and corp.example, the name grows from imap/mail to imap/mail.corp.example and
    // then gains @corp.example. A host with a dot skips the middle step.
    if (host.find(u'@') != std::u16string_view::npos || domain.empty()) {
        return name;
    }
    if (host.find(u'.') == std::u16string_view::npos) {
        name += u'.';
        name += domain;
    }
    name += u'@';
    name += domain;
    return name;
}

}  // namespace sorvan::sasl
