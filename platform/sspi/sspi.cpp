/*
 * Serves the client side of the SSPI function table through GSS-API with the Kerberos mechanism. A
 * caller takes the table from InitSecurityInterfaceW, acquires a credential, and repeats the
 * context call with the peer's tokens until no more are needed; only then can sizes be queried and
 * messages wrapped or unwrapped. A handle holds a pointer and a marker of its kind, and is checked
 * against a process-wide set of live objects before the pointer is followed. GSS-API failures
 * become SSPI status codes, and their text is kept per thread for LastErrorText.
 */
#include "platform/sspi/sspi.h"

#include <gssapi/gssapi.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/mapi/code_page.h"
#include "platform/sspi/gss_library.h"
#include "platform/win32/error.h"

namespace sspi {
namespace {

// The platform's Kerberos package gives this as its largest token.
constexpr ULONG kMaxToken = 48000;
// RPC_C_AUTHN_GSS_KERBEROS and RPC_C_AUTHN_GSS_NEGOTIATE.
constexpr USHORT kKerberosRpcId = 16;
constexpr USHORT kNegotiateRpcId = 9;
// Room for the rest of a wrap token that may not fit the trailer (block ciphers pad).
constexpr ULONG kBlockSize = 8;
// The output size the overheads of a wrap are measured at.
constexpr OM_uint32 kSizeProbe = 65536;

// The markers in dwUpper that tell the two kinds of handle apart.
constexpr ULONG_PTR kCredentialMark = 0x53535043;  // "SSPC"
constexpr ULONG_PTR kContextMark = 0x53535058;     // "SSPX"

// The member keeps GSS_C_NO_CREDENTIAL when the caller names no principal; GSS-API then uses the
// default credentials during the context call.
struct Credential {
    gss_cred_id_t gss = GSS_C_NO_CREDENTIAL;
};

// The target is imported once, in the first round, and used again in the later ones. The complete
// flag is set when GSS-API needs no further token from the peer; until then size queries and
// message calls are refused.
struct Context {
    gss_ctx_id_t gss = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
    bool complete = false;
};

// Per thread, so a failure on one thread does not replace the text another is about to read.
thread_local std::string t_lastErrorText;

// The objects behind the handles given out and not yet freed: a stale or forged handle is
// refused instead of followed.
struct LiveObjects {
    std::mutex mutex;
    std::unordered_set<const void*> objects;
};

// Not deleted, so handles can still be looked up and freed during static destruction.
LiveObjects& Live() {
    static auto* live = new LiveObjects;
    return *live;
}

void Register(const void* object) {
    LiveObjects& live = Live();
    std::lock_guard lock(live.mutex);
    live.objects.insert(object);
}

// Erasing and counting happen under one lock, so of several calls for the same object only one
// gets true, and that one may delete it.
bool Unregister(const void* object) {
    LiveObjects& live = Live();
    std::lock_guard lock(live.mutex);
    return live.objects.erase(object) == 1;
}

template <class Object>
Object* Lookup(const SecHandle* handle, ULONG_PTR mark) {
    // The marker is compared first, so a credential's handle passed as a context is refused before
    // its pointer is taken for the wrong type.
    if (handle == nullptr || handle->dwUpper != mark) {
        return nullptr;
    }
    auto* object = reinterpret_cast<Object*>(handle->dwLower);
    LiveObjects& live = Live();
    std::lock_guard lock(live.mutex);
    // The address is only compared with the set, not read, so a stale pointer does no harm here.
    // The answer holds for this moment: the lock ends on return, and the caller must not free the
    // handle on one thread while another uses it.
    return live.objects.count(object) == 1 ? object : nullptr;
}

void SetHandle(SecHandle* handle, const void* object, ULONG_PTR mark) {
    handle->dwLower = reinterpret_cast<ULONG_PTR>(object);
    handle->dwUpper = mark;
}

// Null and empty text both give an empty string; nullopt is kept for text that cannot be
// converted, so callers can tell the two apart.
std::optional<std::string> Utf8Of(const SEC_WCHAR* text) {
    if (text == nullptr || *text == 0) {
        return std::string();
    }
    // With -1 as the length the terminator is converted and counted too: a three-letter ASCII name
    // gives 4, and pop_back takes the extra character off again.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) != size) {
        return std::nullopt;
    }
    out.pop_back();
    return out;
}

// Only the text is folded to lower case, so the expected word must be given in lower case. Against
// "kerberos", "Kerberos" matches, "kerberos5" is refused at k = 8 where the expected word has run
// out, and "kerb" ends the loop with k = 4, which is not 8.
bool EqualsAsciiNoCase(const SEC_WCHAR* text, std::string_view expected) {
    std::size_t k = 0;
    for (; text[k] != 0; ++k) {
        if (k >= expected.size()) {
            return false;
        }
        SEC_WCHAR c = text[k];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<SEC_WCHAR>(c - u'A' + u'a');
        }
        if (c != static_cast<unsigned char>(expected[k])) {
            return false;
        }
    }
    return k == expected.size();
}

// The RPC identifier of a package we serve, or 0.
USHORT PackageRpcId(const SEC_WCHAR* package) {
    if (package == nullptr) {
        return 0;
    }
    if (EqualsAsciiNoCase(package, "kerberos")) {
        return kKerberosRpcId;
    }
    if (EqualsAsciiNoCase(package, "negotiate")) {
        return kNegotiateRpcId;
    }
    return 0;
}

// The platform's target name as a Kerberos principal name: the realm after the last unescaped
// '@' upper-cased, an empty realm dropped.
std::string PrincipalOfTarget(std::string name) {
    std::size_t at = std::string::npos;
    for (std::size_t k = 0; k < name.size(); ++k) {
        // A backslash quotes the character after it, so that character is stepped over and a
        // quoted '@' is not taken for the separator.
        if (name[k] == '\\') {
            ++k;
        } else if (name[k] == '@') {
            at = k;
        }
    }
    if (at == std::string::npos) {
        return name;
    }
    // In host/pc@ the '@' is at 7 and the size is 8, so it is the last character; removing it
    // leaves host/pc, a name without a realm.
    if (at + 1 == name.size()) {
        name.pop_back();
        return name;
    }
    for (std::size_t k = at + 1; k < name.size(); ++k) {
        if (name[k] >= 'a' && name[k] <= 'z') {
            name[k] = static_cast<char>(name[k] - 'a' + 'A');
        }
    }
    return name;
}

// Joins the messages for the major code, then those for the mechanism's minor code, with a colon
// and a space between them. A minor code of 0 is skipped because it reports no mechanism error.
void RememberStatus(const GssFunctions& gss, OM_uint32 major, OM_uint32 minor) {
    std::string text;
    for (const auto& [code, type] : {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
        if (type == GSS_C_MECH_CODE && code == 0) {
            continue;
        }
        // GSS-API gives one message a call and keeps its place in this variable, which must start
        // at 0 for each code and is 0 again after the last message.
        OM_uint32 context = 0;
        // Bounded: a library that never says it is done is not followed for ever.
        for (int parts = 0; parts < 8; ++parts) {
            OM_uint32 ignored = 0;
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            const OM_uint32 status = gss.displayStatus(
                &ignored, code, type, type == GSS_C_MECH_CODE ? KerberosMechanism() : GSS_C_NO_OID, &context,
                &message);
            // Leaves the inner loop only, so when the major code has no text the minor code is
            // still tried.
            if (GSS_ERROR(status)) {
                break;
            }
            if (!text.empty()) {
                text += ": ";
            }
            text.append(static_cast<const char*>(message.value), message.length);
            // The message belongs to the library's allocator, so it is released there once its
            // text has been copied.
            gss.releaseBuffer(&ignored, &message);
            if (context == 0) {
                break;
            }
        }
    }
    t_lastErrorText = text;
}

// Decides in three steps: the routine error of the major code, then its supplementary bits when
// there is no routine error, and last the krb5 code in the minor status, which tells apart
// failures that GSS-API reports only in general terms. The text is stored before the choice, so a
// failure that ends as SEC_E_INTERNAL_ERROR can still be explained through LastErrorText.
SECURITY_STATUS MapStatus(const GssFunctions& gss, OM_uint32 major, OM_uint32 minor) {
    RememberStatus(gss, major, minor);
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE:
            return SEC_E_TARGET_UNKNOWN;
        case GSS_S_NO_CRED:
        case GSS_S_CREDENTIALS_EXPIRED:
        case GSS_S_DEFECTIVE_CREDENTIAL:
            return SEC_E_NO_CREDENTIALS;
        case GSS_S_DEFECTIVE_TOKEN:
            return SEC_E_INVALID_TOKEN;
        case GSS_S_BAD_SIG:
            return SEC_E_MESSAGE_ALTERED;
        case GSS_S_NO_CONTEXT:
            return SEC_E_INVALID_HANDLE;
        case GSS_S_CONTEXT_EXPIRED:
            return SEC_E_CONTEXT_EXPIRED;
        case GSS_S_BAD_QOP:
            return SEC_E_QOP_NOT_SUPPORTED;
        case GSS_S_BAD_MECH:
            return SEC_E_SECPKG_NOT_FOUND;
        default:
            break;
    }
    // DecryptMessage gets here, since it passes on any result other than GSS_S_COMPLETE, including
    // one with informational bits alone.
    if (GSS_ROUTINE_ERROR(major) == 0 && GSS_SUPPLEMENTARY_INFO(major) != 0) {
        // A replayed, old or out-of-order token.
        return SEC_E_OUT_OF_SEQUENCE;
    }
    // The minor status is unsigned while krb5 error codes are signed and negative, so it is cast
    // back before it is compared with them.
    switch (static_cast<krb5_error_code>(minor)) {
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
        case KRB5_REALM_UNKNOWN:
            return SEC_E_TARGET_UNKNOWN;
        case KRB5_FCC_NOFILE:
        case KRB5_CC_NOTFOUND:
            return SEC_E_NO_CREDENTIALS;
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_CANT_RESOLVE:
            return SEC_E_NO_AUTHENTICATING_AUTHORITY;
        default:
            return SEC_E_INTERNAL_ERROR;
    }
}

void SetExpiry(PTimeStamp expiry, OM_uint32 seconds) {
    if (expiry == nullptr) {
        return;
    }
    // Stands for a credential or context that does not expire, as GSS_C_INDEFINITE says; it is
    // split below into 0xFFFFFFFF and 0x7FFFFFFF.
    std::int64_t value = INT64_MAX;
    if (seconds != GSS_C_INDEFINITE) {
        using namespace std::chrono;
        const std::int64_t now =
            duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
        // GSS-API gives the seconds left, while the caller gets a point in time, so the current
        // time is added. The sum and the product are made in 64 bits; 32 would overflow.
        value = (now + 11644473600LL + seconds) * 10000000LL;
    }
    expiry->LowPart = static_cast<ULONG>(value & 0xFFFFFFFF);
    expiry->HighPart = static_cast<LONG>(value >> 32);
}

// The attribute bits share the field with the type, so they are masked off; otherwise a buffer
// marked read-only would not be found by its type.
ULONG BufferKind(const SecBuffer& buffer) {
    return buffer.BufferType & ~SECBUFFER_ATTRMASK;
}

// The first buffer of that type, or null.
SecBuffer* FindBuffer(PSecBufferDesc description, ULONG type) {
    if (description == nullptr || description->pBuffers == nullptr) {
        return nullptr;
    }
    for (ULONG k = 0; k < description->cBuffers; ++k) {
        if (BufferKind(description->pBuffers[k]) == type) {
            return &description->pBuffers[k];
        }
    }
    return nullptr;
}

// Each context requirement, the attribute that grants it, and the GSS-API flag of both.
struct ContextFlag {
    ULONG request;
    ULONG attribute;
    OM_uint32 gss;
};
// A request bit without a row is dropped in silence, and a granted flag without one is not
// reported. ISC_REQ_ALLOCATE_MEMORY has no GSS-API counterpart and is handled where the token is
// delivered. A new requirement needs its whole row, because both directions of the translation
// read this table.
constexpr ContextFlag kContextFlags[] = {
    {ISC_REQ_DELEGATE, ISC_RET_DELEGATE, GSS_C_DELEG_FLAG},
    {ISC_REQ_MUTUAL_AUTH, ISC_RET_MUTUAL_AUTH, GSS_C_MUTUAL_FLAG},
    {ISC_REQ_REPLAY_DETECT, ISC_RET_REPLAY_DETECT, GSS_C_REPLAY_FLAG},
    {ISC_REQ_SEQUENCE_DETECT, ISC_RET_SEQUENCE_DETECT, GSS_C_SEQUENCE_FLAG},
    {ISC_REQ_CONFIDENTIALITY, ISC_RET_CONFIDENTIALITY, GSS_C_CONF_FLAG},
    {ISC_REQ_INTEGRITY, ISC_RET_INTEGRITY, GSS_C_INTEG_FLAG},
};

// The flags of `bits`, one column of kContextFlags, as another column gives them.
template <typename From, typename To>
To TranslateFlags(From bits, From ContextFlag::*from, To ContextFlag::*to) {
    To translated = 0;
    // The bits are matched row by row: ISC_REQ_MUTUAL_AUTH with ISC_REQ_INTEGRITY gives
    // GSS_C_MUTUAL_FLAG with GSS_C_INTEG_FLAG, and no bits give 0.
    for (const ContextFlag& flag : kContextFlags) {
        if (bits & flag.*from) {
            translated |= flag.*to;
        }
    }
    return translated;
}

OM_uint32 GssFlagsOf(ULONG request) {
    return TranslateFlags(request, &ContextFlag::request, &ContextFlag::gss);
}

ULONG AttributesOf(OM_uint32 flags) {
    return TranslateFlags(flags, &ContextFlag::gss, &ContextFlag::attribute);
}

// Copes with a half-built context: after a failed first round either GSS-API member may still be
// unset, and only what is set is released. The context must not be in the live set any more, or
// its handle would lead to freed memory.
void DestroyContext(const GssFunctions& gss, Context* context) {
    OM_uint32 minor = 0;
    if (context->gss != GSS_C_NO_CONTEXT) {
        gss.deleteSecContext(&minor, &context->gss, GSS_C_NO_BUFFER);
    }
    if (context->target != GSS_C_NO_NAME) {
        gss.releaseName(&minor, &context->target);
    }
    delete context;
}

// Owns a buffer the GSS-API allocated.
class GssBuffer {
public:
    explicit GssBuffer(const GssFunctions& gss) : gss_(gss) {}
    // A copy would release the same memory a second time.
    GssBuffer(const GssBuffer&) = delete;
    GssBuffer& operator=(const GssBuffer&) = delete;
    // Runs on each way out of the calling function, so early returns need no cleanup; releasing a
    // buffer that was never filled has no effect.
    ~GssBuffer() {
        OM_uint32 minor = 0;
        gss_.releaseBuffer(&minor, &buffer);
    }

    gss_buffer_desc buffer = GSS_C_EMPTY_BUFFER;

private:
    const GssFunctions& gss_;
};

// --- the table's functions ---

SECURITY_STATUS QuerySecurityPackageInfo(SEC_WCHAR* packageName, PSecPkgInfoW* packageInfo) {
    if (packageInfo == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    *packageInfo = nullptr;
    // The identifier doubles as the test for a served package, with 0 meaning none.
    const USHORT rpcId = PackageRpcId(packageName);
    if (rpcId == 0) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    const std::u16string name = rpcId == kKerberosRpcId ? u"Kerberos" : u"Negotiate";
    const std::u16string comment = u"Kerberos through GSS-API";
    // One block, so that FreeContextBuffer releases it whole.
    const std::size_t size = sizeof(SecPkgInfoW) + (name.size() + 1 + comment.size() + 1) * sizeof(SEC_WCHAR);
    // Zeroed memory supplies the terminators of both strings, since the copies below leave them
    // out.
    auto* info = static_cast<SecPkgInfoW*>(std::calloc(1, size));
    if (info == nullptr) {
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    // The strings lie directly behind the structure: "Kerberos" takes 8 units and a terminator, so
    // the comment starts 9 units further on. Their pointers lead into the block and must not be
    // freed on their own.
    auto* text = reinterpret_cast<SEC_WCHAR*>(info + 1);
    std::copy(name.begin(), name.end(), text);
    info->Name = text;
    text += name.size() + 1;
    std::copy(comment.begin(), comment.end(), text);
    info->Comment = text;
    info->fCapabilities =
        SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION | SECPKG_FLAG_GSS_COMPATIBLE;
    info->wVersion = 1;
    info->wRPCID = rpcId;
    info->cbMaxToken = kMaxToken;
    *packageInfo = info;
    return SEC_E_OK;
}

// A named principal is looked up at once, and a missing ticket is reported here. Without a name
// nothing is asked of GSS-API, so the call succeeds with an indefinite lifetime, and missing
// credentials show up only in InitializeSecurityContext.
SECURITY_STATUS AcquireCredentialsHandle(SEC_WCHAR* principal, SEC_WCHAR* package, ULONG credentialUse,
                                         void* logonId, void* authData, SEC_GET_KEY_FN getKeyFn,
                                         void* getKeyArgument, PCredHandle credential, PTimeStamp expiry) {
    const GssFunctions* gss = GssLibrary();
    if (gss == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    if (credential == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (PackageRpcId(package) == 0) {
        return SEC_E_SECPKG_NOT_FOUND;
    }
    // Only a client's own credentials are served.
    if ((credentialUse & SECPKG_CRED_OUTBOUND) == 0 || (credentialUse & SECPKG_CRED_INBOUND) != 0 ||
        logonId != nullptr || authData != nullptr || getKeyFn != nullptr) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    auto* held = new Credential;
    OM_uint32 lifetime = GSS_C_INDEFINITE;
    if (principal != nullptr && *principal != 0) {
        const std::optional<std::string> name = Utf8Of(principal);
        if (!name) {
            delete held;
            return SEC_E_UNSUPPORTED_FUNCTION;
        }
        const std::string principalName = PrincipalOfTarget(*name);
        gss_buffer_desc text{principalName.size(), const_cast<char*>(principalName.data())};
        OM_uint32 minor = 0;
        gss_name_t gssName = GSS_C_NO_NAME;
        OM_uint32 major = gss->importName(&minor, &text, KerberosPrincipalNameType(), &gssName);
        if (GSS_ERROR(major)) {
            delete held;
            return MapStatus(*gss, major, minor);
        }
        // Limits the search to krb5, the one mechanism the context call uses.
        gss_OID_set_desc mechanisms{1, KerberosMechanism()};
        major = gss->acquireCred(&minor, gssName, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE, &held->gss,
                                 nullptr, &lifetime);
        // Releasing the name writes a status of its own; a separate variable keeps the minor code
        // of acquireCred for MapStatus below.
        OM_uint32 ignored = 0;
        gss->releaseName(&ignored, &gssName);
        if (GSS_ERROR(major)) {
            delete held;
            return MapStatus(*gss, major, minor);
        }
    }
    // From here on the caller owns the credential through its handle; the failures above had to
    // delete it themselves.
    Register(held);
    SetHandle(credential, held, kCredentialMark);
    SetExpiry(expiry, lifetime);
    return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential) {
    auto* held = Lookup<Credential>(credential, kCredentialMark);
    // Taken out of the live set before anything is released, so the same handle freed again is
    // refused instead of releasing twice.
    if (held == nullptr || !Unregister(held)) {
        return SEC_E_INVALID_HANDLE;
    }
    if (held->gss != GSS_C_NO_CREDENTIAL) {
        if (const GssFunctions* gss = GssLibrary()) {
            OM_uint32 minor = 0;
            gss->releaseCred(&minor, &held->gss);
        }
    }
    delete held;
    return SEC_E_OK;
}

// Hands `token` out through the output token buffer: a copy in the caller's buffer, or a block
// of ours with ISC_REQ_ALLOCATE_MEMORY.
SECURITY_STATUS DeliverToken(const gss_buffer_desc& token, ULONG request, PSecBufferDesc output) {
    SecBuffer* out = FindBuffer(output, SECBUFFER_TOKEN);
    // Without a place for it, an empty token is no loss, but a real one must be reported, as the
    // peer would wait for it in vain.
    if (out == nullptr) {
        return token.length == 0 ? SEC_E_OK : SEC_E_INVALID_TOKEN;
    }
    // The fields are cleared first, so after an empty token or a failed allocation the caller does
    // not find its old pointer there and take it for a block to free. A block given out here is
    // freed with FreeContextBuffer.
    if (request & ISC_REQ_ALLOCATE_MEMORY) {
        out->pvBuffer = nullptr;
        out->cbBuffer = 0;
        if (token.length == 0) {
            return SEC_E_OK;
        }
        out->pvBuffer = std::malloc(token.length);
        if (out->pvBuffer == nullptr) {
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    } else if (token.length > out->cbBuffer || (token.length > 0 && out->pvBuffer == nullptr)) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (token.length > 0) {
        std::memcpy(out->pvBuffer, token.value, token.length);
    }
    // On the way in this was the room in the caller's buffer; now it is the token's length, so a
    // buffer of 48000 holding a token of 1500 comes back as 1500. A length of 0 means there is
    // nothing to send.
    out->cbBuffer = static_cast<ULONG>(token.length);
    return SEC_E_OK;
}

// Runs one round of the handshake. A null contextHandle marks the first round, which creates the
// context and gives out its handle only once the round has succeeded; later rounds find it again
// and pass in the peer's token. After a failure a new context is destroyed here, while one from an
// earlier round stays registered and must still be deleted by the caller.
SECURITY_STATUS InitializeSecurityContext(PCredHandle credential, PCtxtHandle contextHandle,
                                          SEC_WCHAR* targetName, ULONG contextReq, ULONG reserved1,
                                          ULONG targetDataRep, PSecBufferDesc input, ULONG reserved2,
                                          PCtxtHandle newContext, PSecBufferDesc output, ULONG* contextAttr,
                                          PTimeStamp expiry) {
    const GssFunctions* gss = GssLibrary();
    if (gss == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    // Keeps the text of an earlier failure from being read as the reason for this call's result.
    t_lastErrorText.clear();
    auto* held = Lookup<Credential>(credential, kCredentialMark);
    if (held == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    Context* context = nullptr;
    const bool first = contextHandle == nullptr;
    if (first) {
        if (newContext == nullptr) {
            return SEC_E_INVALID_HANDLE;
        }
        const std::optional<std::string> target = Utf8Of(targetName);
        // A Kerberos ticket is issued for a named service, so there is nothing to ask for without
        // a target.
        if (!target || target->empty()) {
            return SEC_E_TARGET_UNKNOWN;
        }
        const std::string principal = PrincipalOfTarget(*target);
        gss_buffer_desc text{principal.size(), const_cast<char*>(principal.data())};
        context = new Context;
        OM_uint32 minor = 0;
        const OM_uint32 major = gss->importName(&minor, &text, KerberosPrincipalNameType(), &context->target);
        if (GSS_ERROR(major)) {
            DestroyContext(*gss, context);
            return MapStatus(*gss, major, minor);
        }
    } else {
        context = Lookup<Context>(contextHandle, kContextMark);
        if (context == nullptr) {
            return SEC_E_INVALID_HANDLE;
        }
        // A finished handshake takes no more tokens; another round would act on a context already
        // used for messages.
        if (context->complete) {
            return SEC_E_OUT_OF_SEQUENCE;
        }
    }

    gss_buffer_desc inputToken = GSS_C_EMPTY_BUFFER;
    // A missing or empty token buffer is normal in the first round, when the peer has not answered
    // yet; GSS-API is then given no input at all. A length without a pointer is refused.
    if (const SecBuffer* in = FindBuffer(input, SECBUFFER_TOKEN); in != nullptr && in->cbBuffer > 0) {
        if (in->pvBuffer == nullptr) {
            if (first) {
                DestroyContext(*gss, context);
            }
            return SEC_E_INVALID_TOKEN;
        }
        inputToken.length = in->cbBuffer;
        inputToken.value = in->pvBuffer;
    }
    OM_uint32 minor = 0;
    OM_uint32 retFlags = 0;
    OM_uint32 lifetime = 0;
    GssBuffer outputToken(*gss);
    // The first round finds context->gss unset and has GSS-API create it; later rounds carry the
    // same context on. The flags come from this call's contextReq, so the caller should pass the
    // same requirements in each round.
    const OM_uint32 major = gss->initSecContext(
        &minor, held->gss, &context->gss, context->target, KerberosMechanism(), GssFlagsOf(contextReq), 0,
        GSS_C_NO_CHANNEL_BINDINGS, inputToken.length > 0 ? &inputToken : GSS_C_NO_BUFFER, nullptr,
        &outputToken.buffer, &retFlags, &lifetime);
    // Tests the error bits only: GSS_S_CONTINUE_NEEDED is a supplementary bit and passes as
    // success.
    if (GSS_ERROR(major)) {
        const SECURITY_STATUS status = MapStatus(*gss, major, minor);
        if (first) {
            DestroyContext(*gss, context);
        }
        return status;
    }
    // Done before the context is registered: if the token does not fit in the first round, the new
    // context is dropped and the caller can start again with a larger buffer.
    const SECURITY_STATUS delivered = DeliverToken(outputToken.buffer, contextReq, output);
    if (delivered != SEC_E_OK) {
        if (first) {
            DestroyContext(*gss, context);
        }
        return delivered;
    }
    context->complete = (major & GSS_S_CONTINUE_NEEDED) == 0;
    if (first) {
        Register(context);
        SetHandle(newContext, context, kContextMark);
    } else if (newContext != nullptr) {
        *newContext = *contextHandle;
    }
    // These are the flags GSS-API granted, not those requested, so a caller that depends on one,
    // such as mutual authentication, has to look for it here.
    if (contextAttr != nullptr) {
        *contextAttr =
            AttributesOf(retFlags) | (contextReq & ISC_REQ_ALLOCATE_MEMORY ? ISC_RET_ALLOCATED_MEMORY : 0);
    }
    SetExpiry(expiry, lifetime);
    // SEC_I_CONTINUE_NEEDED is a success code: the caller sends the token and calls again with the
    // peer's reply.
    return context->complete ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle contextHandle) {
    auto* context = Lookup<Context>(contextHandle, kContextMark);
    // Leaves the live set first, so no later lookup can find the context while it is being taken
    // apart.
    if (context == nullptr || !Unregister(context)) {
        return SEC_E_INVALID_HANDLE;
    }
    const GssFunctions* gss = GssLibrary();
    if (gss == nullptr) {
        delete context;
        return SEC_E_OK;
    }
    DestroyContext(*gss, context);
    return SEC_E_OK;
}

// The bytes a wrap adds to the message at the probed size.
SECURITY_STATUS WrapOverhead(const GssFunctions& gss, const Context& context, bool confidential,
                             ULONG* overhead) {
    OM_uint32 minor = 0;
    OM_uint32 maxInput = 0;
    // GSS-API answers with the largest message whose wrapped form still fits the probe size. If
    // that is 65476 of 65536 bytes, the overhead is 60.
    const OM_uint32 major = gss.wrapSizeLimit(&minor, context.gss, confidential ? 1 : 0, GSS_C_QOP_DEFAULT,
                                              kSizeProbe, &maxInput);
    if (GSS_ERROR(major)) {
        return MapStatus(gss, major, minor);
    }
    // Both values are unsigned, so a larger answer would turn the subtraction below into a huge
    // overhead.
    if (maxInput > kSizeProbe) {
        return SEC_E_INTERNAL_ERROR;
    }
    *overhead = kSizeProbe - maxInput;
    return SEC_E_OK;
}

SECURITY_STATUS QueryContextAttributes(PCtxtHandle contextHandle, ULONG attribute, void* buffer) {
    const GssFunctions* gss = GssLibrary();
    if (gss == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    auto* context = Lookup<Context>(contextHandle, kContextMark);
    if (context == nullptr) {
        return SEC_E_INVALID_HANDLE;
    }
    if (attribute != SECPKG_ATTR_SIZES) {
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
    if (buffer == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    // The overhead depends on the keys agreed in the handshake, so it cannot be measured before
    // the end.
    if (!context->complete) {
        return SEC_E_INVALID_HANDLE;
    }
    // Collected here and copied at the end, so the caller's structure stays untouched when a
    // measurement fails.
    SecPkgContext_Sizes sizes{};
    sizes.cbMaxToken = kMaxToken;
    // Measured without encryption for a signature and with it for the trailer, since the two forms
    // of token differ in size.
    SECURITY_STATUS status = WrapOverhead(*gss, *context, false, &sizes.cbMaxSignature);
    if (status == SEC_E_OK) {
        status = WrapOverhead(*gss, *context, true, &sizes.cbSecurityTrailer);
    }
    if (status != SEC_E_OK) {
        return status;
    }
    sizes.cbBlockSize = kBlockSize;
    std::memcpy(buffer, &sizes, sizeof sizes);
    return SEC_E_OK;
}

// The library and the established context of a handle that a message is wrapped or unwrapped
// with: SEC_E_OK; SEC_E_INTERNAL_ERROR without the library; SEC_E_INVALID_HANDLE without such a
// context.
SECURITY_STATUS MessageContext(PCtxtHandle contextHandle, const GssFunctions** gss, Context** context) {
    *gss = GssLibrary();
    if (*gss == nullptr) {
        return SEC_E_INTERNAL_ERROR;
    }
    *context = Lookup<Context>(contextHandle, kContextMark);
    // An unfinished context is answered like an unknown handle, because it cannot protect messages
    // yet.
    if (*context == nullptr || !(*context)->complete) {
        return SEC_E_INVALID_HANDLE;
    }
    return SEC_E_OK;
}

// Protects a message in place. GSS-API returns a single token, which is laid over the token, data
// and padding buffers so that the three, read in that order, are the token again. On failure the
// caller's buffers are left as they were.
SECURITY_STATUS EncryptMessage(PCtxtHandle contextHandle, ULONG qop, PSecBufferDesc message,
                               ULONG sequenceNumber) {
    const GssFunctions* gss = nullptr;
    Context* context = nullptr;
    if (const SECURITY_STATUS status = MessageContext(contextHandle, &gss, &context); status != SEC_E_OK) {
        return status;
    }
    // Two values are served: 0 encrypts, and KERB_WRAP_NO_ENCRYPT protects the integrity only and
    // leaves the text readable.
    if (qop != 0 && qop != KERB_WRAP_NO_ENCRYPT) {
        return SEC_E_QOP_NOT_SUPPORTED;
    }
    SecBuffer* token = FindBuffer(message, SECBUFFER_TOKEN);
    SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
    SecBuffer* padding = FindBuffer(message, SECBUFFER_PADDING);
    if (token == nullptr || data == nullptr || (data->cbBuffer > 0 && data->pvBuffer == nullptr) ||
        (token->cbBuffer > 0 && token->pvBuffer == nullptr) ||
        (padding != nullptr && padding->cbBuffer > 0 && padding->pvBuffer == nullptr)) {
        return SEC_E_INVALID_TOKEN;
    }
    const bool confidential = qop != KERB_WRAP_NO_ENCRYPT;
    gss_buffer_desc plain{data->cbBuffer, data->pvBuffer};
    // The wrapped form goes to memory of its own, so the plain text is not overwritten before all
    // the sizes have been checked.
    GssBuffer wrapped(*gss);
    OM_uint32 minor = 0;
    int confState = 0;
    const OM_uint32 major = gss->wrap(&minor, context->gss, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &plain,
                                      &confState, &wrapped.buffer);
    if (GSS_ERROR(major)) {
        return MapStatus(*gss, major, minor);
    }
    // GSS-API can succeed with integrity alone; without this test the caller would send readable
    // text believing it encrypted.
    if (confidential && confState == 0) {
        return SEC_E_QOP_NOT_SUPPORTED;
    }
    // Split the token over the three buffers: as much of the rest as fits into the token buffer,
    // the data buffer keeping its length, what is left into the padding.
    const std::size_t total = wrapped.buffer.length;
    const std::size_t dataLength = data->cbBuffer;
    // A token shorter than its message could not fill the data buffer, and the unsigned
    // subtraction below would wrap around.
    if (total < dataLength) {
        return SEC_E_INTERNAL_ERROR;
    }
    // With 100 bytes of data, a token buffer of 60 and a wrapped token of 165, the rest is 65, the
    // head 60 and the tail 5, so a padding buffer of at least 5 is needed. With a token buffer of
    // 80 the head is 65 and no padding is used.
    const std::size_t rest = total - dataLength;
    const std::size_t head = std::min<std::size_t>(rest, token->cbBuffer);
    const std::size_t tail = rest - head;
    if (tail > 0 && (padding == nullptr || tail > padding->cbBuffer)) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    const auto* bytes = static_cast<const unsigned char*>(wrapped.buffer.value);
    if (head > 0) {
        std::memcpy(token->pvBuffer, bytes, head);
    }
    // The data buffer receives a middle slice of the token, cut by length alone, so it means
    // nothing without the other two parts.
    if (dataLength > 0) {
        std::memcpy(data->pvBuffer, bytes + head, dataLength);
    }
    if (tail > 0) {
        std::memcpy(padding->pvBuffer, bytes + head + dataLength, tail);
    }
    // The lengths now say how much to send, not how much fits; before the buffers are used for
    // another message their full sizes have to be set again.
    token->cbBuffer = static_cast<ULONG>(head);
    if (padding != nullptr) {
        padding->cbBuffer = static_cast<ULONG>(tail);
    }
    return SEC_E_OK;
}

// Takes a message in one of two forms: the whole token in a stream buffer, or the token, data and
// padding parts that EncryptMessage produces. Either way the wrapped bytes are gathered in a copy,
// unwrapped, and the plain text is written back into the caller's memory and described by the data
// buffer.
SECURITY_STATUS DecryptMessage(PCtxtHandle contextHandle, PSecBufferDesc message, ULONG sequenceNumber,
                               ULONG* qop) {
    const GssFunctions* gss = nullptr;
    Context* context = nullptr;
    if (const SECURITY_STATUS status = MessageContext(contextHandle, &gss, &context); status != SEC_E_OK) {
        return status;
    }
    // Needed in both forms, because it reports where the plain text is and how long; with a stream
    // buffer its own content is not read.
    SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
    if (data == nullptr) {
        return SEC_E_INVALID_TOKEN;
    }
    SecBuffer* stream = FindBuffer(message, SECBUFFER_STREAM);
    std::string joined;
    if (stream != nullptr) {
        if (stream->pvBuffer == nullptr || stream->cbBuffer == 0) {
            return SEC_E_INCOMPLETE_MESSAGE;
        }
        joined.assign(static_cast<const char*>(stream->pvBuffer), stream->cbBuffer);
    } else {
        // The order must match the split in EncryptMessage, or the joined bytes are no valid
        // token. Parts that are missing or empty are skipped, as padding often is.
        for (const ULONG type : {SECBUFFER_TOKEN, SECBUFFER_DATA, SECBUFFER_PADDING}) {
            const SecBuffer* part = FindBuffer(message, type);
            if (part == nullptr || part->cbBuffer == 0) {
                continue;
            }
            if (part->pvBuffer == nullptr) {
                return SEC_E_INVALID_TOKEN;
            }
            joined.append(static_cast<const char*>(part->pvBuffer), part->cbBuffer);
        }
        if (joined.empty()) {
            return SEC_E_INCOMPLETE_MESSAGE;
        }
    }
    gss_buffer_desc wrapped{joined.size(), joined.data()};
    GssBuffer plain(*gss);
    OM_uint32 minor = 0;
    int confState = 0;
    gss_qop_t gssQop = 0;
    const OM_uint32 major = gss->unwrap(&minor, context->gss, &wrapped, &plain.buffer, &confState, &gssQop);
    // Stricter than testing for errors: unwrap can give out plain text and still mark the token as
    // replayed or out of order, and such text must not reach the caller.
    if (major != GSS_S_COMPLETE) {
        return MapStatus(*gss, major, minor);
    }
    // The plain text goes where the platform decrypts in place: into the stream buffer (the data
    // buffer then points at it), or into the data buffer.
    const std::size_t length = plain.buffer.length;
    void* target = stream != nullptr ? stream->pvBuffer : data->pvBuffer;
    // The lengths still describe the wrapped input and so serve as the room. EncryptMessage keeps
    // the data part as long as its message, so plain text split that way fits exactly.
    const std::size_t room = stream != nullptr ? stream->cbBuffer : data->cbBuffer;
    if (length > room) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (length > 0) {
        std::memcpy(target, plain.buffer.value, length);
    }
    // In the stream form this points into the caller's own stream buffer, so there is nothing to
    // free and the text lasts as long as that buffer; in the other form the pointer does not
    // change.
    data->pvBuffer = target;
    data->cbBuffer = static_cast<ULONG>(length);
    // Tells the caller whether the message had been encrypted or only signed, in the values
    // EncryptMessage takes.
    if (qop != nullptr) {
        *qop = confState != 0 ? 0 : KERB_WRAP_NO_ENCRYPT;
    }
    return SEC_E_OK;
}

// Releases package information and tokens delivered with ISC_REQ_ALLOCATE_MEMORY; both come from
// the C allocator, so free fits them, and null is accepted.
SECURITY_STATUS FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}

// Filled by position, so the entries must stay in the order of the structure's fields.
SecurityFunctionTableW g_table = {
    SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION,
    AcquireCredentialsHandle,
    FreeCredentialsHandle,
    InitializeSecurityContext,
    DeleteSecurityContext,
    QueryContextAttributes,
    FreeContextBuffer,
    QuerySecurityPackageInfo,
    EncryptMessage,
    DecryptMessage,
};

}  // namespace

// The pointer belongs to the calling thread's string and holds until a later call on that thread
// changes the text; copy it to keep it.
const char* LastErrorText() {
    return t_lastErrorText.c_str();
}

}  // namespace sspi

// Tries the library up front, so its absence shows as a null table before any credential is asked
// for. The table is shared by all callers and must not be freed.
PSecurityFunctionTableW InitSecurityInterfaceW() {
    if (sspi::GssLibrary() == nullptr) {
        return nullptr;
    }
    return &sspi::g_table;
}
