// The properties through which the harness's tests steer the test provider library.
#pragma once

#include "platform/mapi/mapi_types.h"

// On a store provider's section: Logon answers S_OK without an IMSLogon.
inline constexpr ULONG kNullLogonTag = 0x6710000B;
// Among ServiceEntry's given values: it fails with MAPI_E_USER_CANCEL and a MAPIERROR.
inline constexpr ULONG kFailServiceTag = 0x6711000B;
// Written by ServiceEntry on each provider section: the context it ran in.
inline constexpr ULONG kConfiguredTag = 0x67120003;

// The scripted side of the test store and transport, exported by the test provider library
// beside its entry points (found with the host's EntryPoint):
// - "SorvanTestScriptSubmit" (code, returned): the answer of the next SubmitMessage not yet
//   scripted (unscripted ones succeed); a failure hands `returned` back as *lpulReturnParm. A
//   success claims every recipient (PR_RESPONSIBILITY TRUE) except those whose address begins
//   with "nobody".
// - "SorvanTestScriptFinish" (count): the next `count` FinishedMsg calls fail with
//   MAPI_E_NETWORK_ERROR and change nothing.
// - "SorvanTestTakeEvents" (): what the store and transport were asked since the last call, one
//   line each ("lock S", "unlock S", "submit S", "end", "finish S", "finish S failed" for a
//   message of subject S); the text stays valid until the next call. TransportLogon starts a new
//   script.
using SorvanTestScriptSubmitFn = void(HRESULT code, ULONG returned);
using SorvanTestScriptFinishFn = void(ULONG count);
using SorvanTestTakeEventsFn = const char*();
