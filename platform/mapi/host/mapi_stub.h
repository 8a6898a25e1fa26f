// MAPI's functions exist once in a process, on the host's side: a provider library binds them by
// name at its start-up instead of carrying its own copy, so that a block it allocates is one the
// host can free and the other way round.
//
// The host exports one C symbol, "SorvanMapiFunctions", answering this table (an executable
// that hosts providers is linked with its symbols exported). A provider library links the stub
// (mapi_stub.cpp, the library platform_mapi_stub) among its own objects: it defines
// MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer and the functions of mapi_functions.h
// that the table carries as calls through the table, bound by
// BindMapiStub, and hides them with everything else behind its version script.
#pragma once

#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/mapi_types.h"

inline constexpr ULONG kSorvanMapiFunctionsVersion = 3;

struct SorvanMapiFunctionTable {
    ULONG version;
    LPALLOCATEBUFFER allocateBuffer;
    LPALLOCATEMORE allocateMore;
    LPFREEBUFFER freeBuffer;
    decltype(&WrapStoreEntryID) wrapStoreEntryId;
    decltype(&ScCountNotifications) countNotifications;
    decltype(&ScCopyNotifications) copyNotifications;
    decltype(&HrAllocAdviseSink) allocAdviseSink;
    decltype(&HrValidateIPMSubtree) validateIpmSubtree;
    decltype(&MAPIAdminProfiles) adminProfiles;
    decltype(&MAPILogonEx) logonEx;
};

extern "C" const SorvanMapiFunctionTable* SorvanMapiFunctions();

namespace mapi::host {
// In a provider library: finds the host's table (once; later calls answer the first result).
// False when the process exports none or one of another version; the entry points then fail.
bool BindMapiStub();
}  // namespace mapi::host
