// Our stand-in for the security support provider interface: its Kerberos package, served by MIT
// GSS-API. Only the client side is offered (outbound credentials, contexts that initiate), with
// the calls a SASL GSSAPI client makes.
//
// The GSS-API library (libgssapi_krb5.so.2) is bound at run time, at the first
// InitSecurityInterfaceW, and stays bound for the life of the process: a machine without it still
// loads the program, and only InitSecurityInterfaceW fails (null, with the loader's last error).
//
// Names and numeric values are the platform's. Packages: "Kerberos" and "Negotiate" (compared
// without regard to case) both mean the krb5 mechanism. A target name has the platform's form
// "service/host@REALM" and is taken as a Kerberos principal name; its realm is upper-cased, since
// the platform's realms are names of DNS domains without regard to case while MIT's are
// case-sensitive and upper-case by convention. A name without "@REALM" gets the realm the
// Kerberos configuration gives (its default realm).
//
// Credentials: without a principal the current user's default credentials are used, and they are
// looked for (in the Kerberos credential cache) by the first InitializeSecurityContextW, as the
// platform looks for those of the logon session: acquiring the handle never fails for want of a
// ticket, the first step of a context does (SEC_E_NO_CREDENTIALS).
//
// Messages: EncryptMessage turns the data into one GSS-API wrap token and hands it out split
// over the token, data and padding buffers, so that the three contents concatenated in that order
// are the token; DecryptMessage takes a SECBUFFER_STREAM holding a whole token (the data buffer
// then points into the stream buffer, at the plain text) or the token, data and padding buffers.
#pragma once

#include <cstdint>

#include "platform/mapi/com.h"
#include "platform/win32/types.h"

using SECURITY_STATUS = LONG;
using SEC_WCHAR = WCHAR;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = CredHandle*;
using CtxtHandle = SecHandle;
using PCtxtHandle = CtxtHandle*;

// A local time in 100-nanosecond intervals since 1601 (the stand-in gives UTC).
struct SECURITY_INTEGER {
    ULONG LowPart;
    LONG HighPart;
};
using TimeStamp = SECURITY_INTEGER;
using PTimeStamp = SECURITY_INTEGER*;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

struct SecPkgInfoW {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    SEC_WCHAR* Name;
    SEC_WCHAR* Comment;
};
using PSecPkgInfoW = SecPkgInfoW*;

struct SecPkgContext_Sizes {
    ULONG cbMaxToken;
    ULONG cbMaxSignature;
    ULONG cbBlockSize;
    ULONG cbSecurityTrailer;
};

// Results.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_QOP_NOT_SUPPORTED = static_cast<SECURITY_STATUS>(0x8009030A);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
inline constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<SECURITY_STATUS>(0x80090310);
inline constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = static_cast<SECURITY_STATUS>(0x80090311);
inline constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090317);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);

// Buffer types; the high bits are attribute flags that do not change the type.
inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
inline constexpr ULONG SECBUFFER_PADDING = 9;
inline constexpr ULONG SECBUFFER_STREAM = 10;
inline constexpr ULONG SECBUFFER_ATTRMASK = 0xF0000000;

// Context requirements (ISC_REQ_*) and the attributes granted (ISC_RET_*), the same bits.
inline constexpr ULONG ISC_REQ_DELEGATE = 0x00000001;
inline constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x00000004;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x00000008;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
inline constexpr ULONG ISC_REQ_INTEGRITY = 0x00010000;
inline constexpr ULONG ISC_RET_DELEGATE = 0x00000001;
inline constexpr ULONG ISC_RET_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_RET_REPLAY_DETECT = 0x00000004;
inline constexpr ULONG ISC_RET_SEQUENCE_DETECT = 0x00000008;
inline constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_RET_ALLOCATED_MEMORY = 0x00000100;
inline constexpr ULONG ISC_RET_INTEGRITY = 0x00010000;

inline constexpr ULONG SECURITY_NETWORK_DREP = 0x00000000;
inline constexpr ULONG SECURITY_NATIVE_DREP = 0x00000010;

inline constexpr ULONG SECPKG_CRED_INBOUND = 0x00000001;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 0x00000002;

inline constexpr ULONG SECPKG_ATTR_SIZES = 0;

// Package capabilities.
inline constexpr ULONG SECPKG_FLAG_INTEGRITY = 0x00000001;
inline constexpr ULONG SECPKG_FLAG_PRIVACY = 0x00000002;
inline constexpr ULONG SECPKG_FLAG_CONNECTION = 0x00000010;
inline constexpr ULONG SECPKG_FLAG_GSS_COMPATIBLE = 0x00001000;

// The quality of protection of a Kerberos wrap with integrity only.
inline constexpr ULONG KERB_WRAP_NO_ENCRYPT = 0x80000001;

inline constexpr ULONG SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION = 1;

using SEC_GET_KEY_FN = void (*)(void* arg, void* principal, ULONG keyVersion, void** key,
                                SECURITY_STATUS* status);

using QUERY_SECURITY_PACKAGE_INFO_FN_W = SECURITY_STATUS (*)(SEC_WCHAR* packageName,
                                                             PSecPkgInfoW* packageInfo);
using ACQUIRE_CREDENTIALS_HANDLE_FN_W = SECURITY_STATUS (*)(SEC_WCHAR* principal, SEC_WCHAR* package,
                                                            ULONG credentialUse, void* logonId,
                                                            void* authData, SEC_GET_KEY_FN getKeyFn,
                                                            void* getKeyArgument, PCredHandle credential,
                                                            PTimeStamp expiry);
using FREE_CREDENTIALS_HANDLE_FN = SECURITY_STATUS (*)(PCredHandle credential);
using INITIALIZE_SECURITY_CONTEXT_FN_W = SECURITY_STATUS (*)(PCredHandle credential, PCtxtHandle context,
                                                             SEC_WCHAR* targetName, ULONG contextReq,
                                                             ULONG reserved1, ULONG targetDataRep,
                                                             PSecBufferDesc input, ULONG reserved2,
                                                             PCtxtHandle newContext, PSecBufferDesc output,
                                                             ULONG* contextAttr, PTimeStamp expiry);
using DELETE_SECURITY_CONTEXT_FN = SECURITY_STATUS (*)(PCtxtHandle context);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = SECURITY_STATUS (*)(PCtxtHandle context, ULONG attribute, void* buffer);
using FREE_CONTEXT_BUFFER_FN = SECURITY_STATUS (*)(void* buffer);
using ENCRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, ULONG qop, PSecBufferDesc message,
                                               ULONG sequenceNumber);
using DECRYPT_MESSAGE_FN = SECURITY_STATUS (*)(PCtxtHandle context, PSecBufferDesc message,
                                               ULONG sequenceNumber, ULONG* qop);

// The dispatch table: the entries this program calls, in the platform's order.
struct SecurityFunctionTableW {
    ULONG dwVersion;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
    ENCRYPT_MESSAGE_FN EncryptMessage;
    DECRYPT_MESSAGE_FN DecryptMessage;
};
using PSecurityFunctionTableW = SecurityFunctionTableW*;

// The table, or null when the GSS-API library or one of its functions cannot be bound (the
// loader's ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND as the last error).
PSecurityFunctionTableW InitSecurityInterfaceW();

namespace sspi {

// The GSS-API's description of the last failure of a call on this thread that mapped a GSS-API
// status ("" when none): for the log lines of a failed logon.
const char* LastErrorText();

}  // namespace sspi

namespace sspi::test {

// Binds the GSS-API from the library file `fileName` from the next InitSecurityInterfaceW on (null:
// the usual libgssapi_krb5.so.2). The library bound so far stays loaded. Contexts and credentials
// made through the old binding must be gone.
void UseGssLibrary(const char* fileName);

}  // namespace sspi::test
