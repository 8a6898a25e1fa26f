// CMSProvider: the store provider MAPI gets from MSProviderInit. Logon and SpoolerLogon find the
// profile's context, make sure the side's server store and wrapper store exist (non-cached mode;
// a cached profile whose offline store cannot be opened asks once whether to go on without it)
// and hand MAPI the wrapper store with its CMSLogon. The provider keeps no mailbox state: only
// the contexts that logged on through it, one reference each, given back by Shutdown.
//
// Threading: Logon, SpoolerLogon and Shutdown serialise on the provider lock, which is taken
// before any context lock; the count is lock-free.
#pragma once

#include <string>
#include <vector>

#include "lib/base/sync/recursive_mutex.h"
#include "mapi/common/object/generic.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class ProfileContext;

class CMSProvider final : public mapi::ComObject<IMSProvider, IID_IMSProvider> {
public:
    // Takes over one start-up reference (ProviderGlobalInit).
    explicit CMSProvider(HINSTANCE instance) : instance_(instance) {}

    // The first call gives back the contexts' references; later logons fail with
    // MAPI_E_END_OF_SESSION. Always S_OK.
    [[nodiscard]] HRESULT Shutdown(ULONG* flags) override;
    // A failure of the store opening is logged with the call's prefix and recorded; an own code
    // (low 16 bits 0x1001-0x103F, the server's failures among them) comes back as
    // MAPI_E_EXTENDED_ERROR, and *mapiError explains the recorded code. A second logon of a side
    // answers the same store with S_OK and a null *msLogon (the logon object belongs to the
    // first: MAPI must not log the store off through the second).
    [[nodiscard]] HRESULT Logon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                                LPENTRYID entryID, ULONG flags, LPCIID interfaceId, ULONG* cbSpoolSecurity,
                                LPBYTE* spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon,
                                LPMDB* mdb) override;
    [[nodiscard]] HRESULT SpoolerLogon(LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName, ULONG cbEntryID,
                                       LPENTRYID entryID, ULONG flags, LPCIID interfaceId, ULONG cbSpoolSecurity,
                                       LPBYTE spoolSecurity, LPMAPIERROR* mapiError, LPMSLOGON* msLogon,
                                       LPMDB* mdb) override;
    // TRUE for two 36-byte IDs equal in the provider UID, version, type and the numbers at bytes
    // 24, 28 and 32 (flags and bytes 22-23 are not compared); MAPI_E_UNKNOWN_ENTRYID unless both
    // are 36 bytes.
    [[nodiscard]] HRESULT CompareStoreIDs(ULONG cbEntryID1, LPENTRYID entryID1, ULONG cbEntryID2,
                                          LPENTRYID entryID2, ULONG flags, ULONG* result) override;

    // The object for MSProviderInit (the start-up reference goes with it), or null.
    static IUnknown* Create(HINSTANCE instance);

private:
    ~CMSProvider() override;

    // What differs between the two logons.
    struct Side {
        bool spooler;
        ULONG* cbSpoolSecurity;  // null for the spooler
        LPBYTE* spoolSecurity;
    };
    // The provider lock is taken inside a profiled wait, which the analysis cannot follow.
    HRESULT LogonSide(const Side& side, LPMAPISUP support, ULONG_PTR uiParam, LPTSTR profileName,
                      ULONG cbEntryID, LPENTRYID entryID, ULONG flags, LPCIID interfaceId,
                      LPMAPIERROR* mapiError, LPMSLOGON* msLogon, LPMDB* mdb) NO_THREAD_SAFETY_ANALYSIS;
    // Steps that may fail once the context is registered; `prefix` grows with what is learnt.
    HRESULT OpenStores(const Side& side, ProfileContext& context, LPMAPISUP support, ULONG_PTR uiParam,
                       ULONG flags, std::string& prefix, LPMSLOGON* msLogon, LPMDB* mdb);
    // Whether the logon may go on without the offline store (asking the user once per context).
    bool AcceptNonCached(ProfileContext& context, const std::string& prefix);

    HINSTANCE instance_;
    RecursiveMutex lock_;
    // Holds the last error of the failed logons, which *mapiError explains.
    CGeneric generic_;
    bool shutDown_ GUARDED_BY(lock_) = false;
    // Counted references, until Shutdown gives them back.
    std::vector<ProfileContext*> contexts_ GUARDED_BY(lock_);
};

}  // namespace sorvan
