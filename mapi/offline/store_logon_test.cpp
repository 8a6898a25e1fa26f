// The store and spooler logons of CMSProvider over the wrapper stores, with the harness's
// support objects and a recording hook in place of the server store's opening.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/msgstore/ms_logon.h"
#include "mapi/msgstore/ms_provider.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/ui/message_box.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::host::CSupport;
using mapi::host::MapiHost;
using mapi::host::SupportKind;
using mapi::test::MemoryStore;
using testing::LogonOutputs;
using testing::ProfileServiceValues;  // ann on imap.example:143, non-cached, digest-md5

// Fixture with one provider and two support objects, one for the client's side and one for the
// spooler's. Two profile services are replaced: the settings come from service_, and the server
// store is a MemoryStore, or the error kept in failWith_. Message boxes are answered with
// boxAnswer_ while their text and type are recorded. Tests steer the hooks through these members
// and read the counters afterwards.
class StoreLogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The allocators and the wrapper's services are installed before GetProfileServices is
        // asked. The two hooks are then laid over that set, and SetProfileServices puts the whole
        // back with the other entries as they were.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        RegisterWrapperServices();
        ProfileServices services = GetProfileServices();
        services.openServiceAndLogon = [this](ProfileContext&, LPMAPISUP, ULONG_PTR, bool, bool,
                                              LPSPropValue* values) {
            *values = service_.Copy();
            return *values != nullptr ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
        };
        services.openRemoteStore = [this](ProfileContext&, const ConnectionSettings&, LPMAPISUP, LPSPropValue,
                                          bool spoolerSide, IMsgStore** store) -> HRESULT {
            // Counted before failWith_ is looked at, so an opening that fails counts too. Index 0
            // is the store side, index 1 the spooler side.
            ++opened_[spoolerSide ? 1 : 0];
            if (FAILED(failWith_)) {
                return failWith_;
            }
            *store = MemoryStore::Create();
            return S_OK;
        };
        SetProfileServices(services);
        previousPolicy_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            ++boxes_;
            boxText_ = box.text;
            boxType_ = box.type;
            return boxAnswer_;
        });
        // The fixture's address serves as the instance handle. Tests pass the same value to
        // ProfileContext::FindOrCreate to reach the context the provider logged on with.
        provider_ = new CMSProvider(reinterpret_cast<HINSTANCE>(this));
        storeSupport_ =
            host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
        spoolerSupport_ =
            host_->NewSupport(SupportKind::kSpooler, "demo", pbGlobalProfileSectionGuid, MAPI_SPOOLER);
    }
    // The provider is released before the support objects it was given, and the hooks are
    // withdrawn before the registry and the host go. The hooks capture this fixture, so one left
    // installed would point to a dead object in the next test.
    void TearDown() override {
        if (provider_ != nullptr) {
            provider_->Release();
        }
        storeSupport_->Release();
        spoolerSupport_->Release();
        ui::SetMessageBoxPolicy(previousPolicy_);
        SetProfileServices({});
        ProfileContext::DestroyProfileRegistry();
        host_.reset();
    }

    // The profile name is passed on as raw bytes. A caller that sets MAPI_UNICODE must hand in a
    // UTF-16 string cast to const char*, as the test of the failing openings does.
    void Logon(LogonOutputs& result, ULONG flags = 0, const IID* iid = nullptr,
               const char* profile = "demo") {
        result.hr = provider_->Logon(storeSupport_, 0, const_cast<LPTSTR>(profile), 0, nullptr, flags, iid,
                                     &result.securitySize, &result.security, &result.error, &result.logon,
                                     &result.store);
    }
    // This helper passes no interface and no security slots, so only the error, logon and store
    // outputs can be filled in.
    void SpoolerLogon(LogonOutputs& result, ULONG flags = 0, const char* profile = "demo") {
        result.hr =
            provider_->SpoolerLogon(spoolerSupport_, 0, const_cast<LPTSTR>(profile), 0, nullptr, flags,
                                    nullptr, 0, nullptr, &result.error, &result.logon, &result.store);
    }

    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    ProfileServiceValues service_;
    // Atomic because StoreAndSpoolerLogOnAtOnce runs the opening hook from two threads.
    std::atomic<int> opened_[2] = {0, 0};
    // Stays in force for each opening until it is set back; a success value makes the hook create
    // a store.
    HRESULT failWith_ = S_OK;
    int boxes_ = 0;
    std::u16string boxText_;
    UINT boxType_ = 0;
    int boxAnswer_ = IDOK;
    ui::MessageBoxPolicy previousPolicy_;
    CMSProvider* provider_ = nullptr;
    CSupport* storeSupport_ = nullptr;
    CSupport* spoolerSupport_ = nullptr;
};

// Logs on both sides of one profile and then checks the outputs, the calls each support object
// received and the two status rows. The opening counters show that the sides do not share a server
// store: one opening each.
TEST_F(StoreLogonTest, BothSidesLogOnWithTheirOwnStoresAndTheStatusRow) {
    LogonOutputs store;
    Logon(store);
    ASSERT_EQ(store.hr, S_OK);
    ASSERT_NE(store.logon, nullptr);
    ASSERT_NE(store.store, nullptr);
    EXPECT_EQ(store.error, nullptr);
    ASSERT_EQ(store.securitySize, 4u);
    ASSERT_NE(store.security, nullptr);
    EXPECT_EQ(std::memcmp(store.security, "\0\0\0\0", 4), 0);

    LogonOutputs spooler;
    SpoolerLogon(spooler);
    ASSERT_EQ(spooler.hr, S_OK);
    ASSERT_NE(spooler.logon, nullptr);
    EXPECT_NE(spooler.store, store.store) << "each side has its own wrapper";
    EXPECT_EQ(opened_[0].load(), 1);
    EXPECT_EQ(opened_[1].load(), 1);

    for (CSupport* support : {storeSupport_, spoolerSupport_}) {
        EXPECT_EQ(support->CallCount("SetProviderUID"), 1u);
        EXPECT_EQ(support->CallCount("ModifyProfile"), 1u);
        EXPECT_EQ(support->CallCount("CreateOneOff"), 1u);
        EXPECT_EQ(support->CallCount("ModifyStatusRow"), 1u);
    }
    // The status rows, as MAPI's status table shows them.
    LPMAPITABLE table = nullptr;
    ASSERT_EQ(host_->GetStatusTable(0, &table), S_OK);
    // SizedSPropTagArray is a separate type laid out like SPropTagArray, hence the cast below.
    // Rows come back with their values in this column order, so v[0] to v[5] in the loop follow
    // this list and must change with it.
    SizedSPropTagArray<6> columns{6,
                                  {PR_STATUS_CODE, PR_STATUS_STRING_W, PR_IDENTITY_DISPLAY_W,
                                   PR_IDENTITY_SEARCH_KEY, PR_MDB_PROVIDER, PR_RESOURCE_METHODS}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows),
              S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SPropValue* v = rows->aRow[r].lpProps;
        EXPECT_EQ(v[0].Value.ul, STATUS_AVAILABLE);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v[1].Value.lpszW)), u"Available");
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(v[2].Value.lpszW)), u"ann");
        // A column without a value comes back with an error type in its tag. The tag is asserted
        // first because the binary member of the union would otherwise be read from an error code.
        ASSERT_EQ(v[3].ulPropTag, PR_IDENTITY_SEARCH_KEY);
        EXPECT_STREQ(reinterpret_cast<const char*>(v[3].Value.bin.lpb), "SMTP:ANN@IMAP.EXAMPLE")
            << "without an e-mail address: account@server";
        // The size is asserted, not just expected, so that the 16-byte comparison below cannot
        // read past a shorter value.
        ASSERT_EQ(v[4].Value.bin.cb, 16u);
        EXPECT_EQ(std::memcmp(v[4].Value.bin.lpb, kStoreProviderUid.ab, 16), 0);
        EXPECT_EQ(v[5].Value.ul, 0u);
    }
    FreeProws(rows);
    table->Release();
}

// Repeats the logon on the same support object without a shutdown between. The wrapper store is
// shared, while the logon object and security data are given out only the first time, and the
// status row is not written again.
TEST_F(StoreLogonTest, ASecondLogonOfASideGivesTheSameStoreWithoutALogonObject) {
    LogonOutputs first;
    Logon(first);
    ASSERT_EQ(first.hr, S_OK);
    LogonOutputs second;
    Logon(second);
    EXPECT_EQ(second.hr, S_OK);
    EXPECT_EQ(second.logon, nullptr) << "the logon object stays the first logon's";
    EXPECT_EQ(second.store, first.store);
    EXPECT_EQ(second.securitySize, 0u);
    EXPECT_EQ(opened_[0].load(), 1) << "no store is opened again";
    EXPECT_EQ(storeSupport_->CallCount("ModifyStatusRow"), 1u);
}

TEST_F(StoreLogonTest, FailuresOfTheStoreOpeningReachMapiMappedAndExplained) {
    struct Case {
        const char* what;
        HRESULT hook;
        bool noPassword;
        HRESULT expected;
        HRESULT lowLevel;
        std::uint32_t text;
    };
    // In the first case the hook's own error reaches MAPI as MAPI_E_EXTENDED_ERROR, with the
    // original kept as the low-level error and string 8024 as the text. The third case leaves the
    // hook succeeding, so the failure comes from the password alone.
    const Case cases[] = {
        {"a server failure", SORVAN_E_FAILED_VYNSTART, false, MAPI_E_EXTENDED_ERROR, SORVAN_E_FAILED_VYNSTART,
         8024},
        {"the logon refused", MAPI_E_LOGON_FAILED, false, MAPI_E_LOGON_FAILED, MAPI_E_LOGON_FAILED, 8020},
        {"no password kept", S_OK, true, MAPI_E_UNCONFIGURED, MAPI_E_UNCONFIGURED, 8016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failWith_ = c.hook;
        service_.Text(kUserPassword, c.noPassword ? u"" : u"secret");
        LogonOutputs failed;
        // With MAPI_UNICODE the profile name goes in as UTF-16, and the error strings are read
        // back as UTF-16 below.
        Logon(failed, MAPI_UNICODE, nullptr, reinterpret_cast<const char*>(u"demo"));
        EXPECT_EQ(failed.hr, c.expected);
        EXPECT_EQ(failed.logon, nullptr);
        EXPECT_EQ(failed.store, nullptr);
        ASSERT_NE(failed.error, nullptr);
        // ulLowLevelError is unsigned while HRESULT is signed; the cast makes the two sides
        // comparable.
        EXPECT_EQ(static_cast<HRESULT>(failed.error->ulLowLevelError), c.lowLevel);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(failed.error->lpszError)),
                  win32::Utf8ToUtf16(LoadLanguageString(c.text)));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(failed.error->lpszComponent)),
                  u"Sorvan Raruderiz");

        // Nothing stays half-built: the next logon works.
        failWith_ = S_OK;
        service_.Text(kUserPassword, u"secret");
        LogonOutputs later;
        Logon(later, MAPI_UNICODE, nullptr, reinterpret_cast<const char*>(u"demo"));
        EXPECT_EQ(later.hr, S_OK);
        // Forget the stores so that the next case opens again.
        ProfileContext* registered = ProfileContext::FindOrCreate(reinterpret_cast<HINSTANCE>(this), "demo");
        registered->AttachStore(ProfileContext::kStoreSideWrapper, nullptr);
        registered->AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
    }
}

// Each case makes three logons, store, spooler and store again, and expects a single box. The
// answer is kept as a flag in the profile context, so the later logons follow it without asking.
TEST_F(StoreLogonTest, AnOfflineStoreThatCannotOpenAsksOnceAndTheAnswerHolds) {
    service_.values[kUseCachedStore].Value.b = 1;  // with the PST path the values name
    struct Case {
        const char* what;
        int answer;
        HRESULT store;
        HRESULT spooler;
    };
    const Case cases[] = {
        {"OK: both sides go on without it", IDOK, S_OK, S_OK},
        {"Cancel: every logon is refused", IDCANCEL, E_ACCESSDENIED, E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer stays with its context, so each case needs a profile of its own; under a
        // shared name the second case would inherit the first one's answer.
        const std::string profile = c.answer == IDOK ? "accepting" : "refusing";
        boxes_ = 0;
        boxAnswer_ = c.answer;
        LogonOutputs store;
        Logon(store, 0, nullptr, profile.c_str());
        EXPECT_EQ(store.hr, c.store);
        LogonOutputs spooler;
        SpoolerLogon(spooler, 0, profile.c_str());
        EXPECT_EQ(spooler.hr, c.spooler);
        LogonOutputs again;
        Logon(again, 0, nullptr, profile.c_str());
        EXPECT_EQ(again.hr, c.store);
        EXPECT_EQ(boxes_, 1) << "one box per profile context";
        // The button set and the icon share one value and are masked apart. A type of 0x11, for
        // example, gives 0x01 (OK and Cancel) here and 0x10 (the error icon) on the next check.
        EXPECT_EQ(boxType_ & MB_TYPEMASK, MB_OKCANCEL);
        EXPECT_EQ(boxType_ & MB_ICONMASK, MB_ICONERROR);
        EXPECT_EQ(boxText_, win32::Utf8ToUtf16(LoadLanguageString(32986)));
        ProfileContext* context = ProfileContext::FindOrCreate(reinterpret_cast<HINSTANCE>(this), profile);
        EXPECT_EQ(context->Flag(ProfileContext::kNonCachedAccepted), c.answer == IDOK);
        EXPECT_EQ(context->Flag(ProfileContext::kNonCachedRejected), c.answer != IDOK);
    }
}

// The refusal must come before the server store is opened, which the zero counter shows. The loop
// then accepts three interfaces; its second and third passes are repeat logons of the same store.
TEST_F(StoreLogonTest, AnUnsupportedInterfaceIsRefusedBeforeAnything) {
    LogonOutputs refused;
    Logon(refused, 0, &IID_IMAPITable);
    EXPECT_EQ(refused.hr, E_NOINTERFACE);
    EXPECT_EQ(opened_[0].load(), 0);
    for (const IID* iid : {&IID_IMsgStore, &IID_IMAPIProp, &IID_IUnknown}) {
        LogonOutputs accepted;
        Logon(accepted, 0, iid);
        EXPECT_EQ(accepted.hr, S_OK);
    }
}

TEST_F(StoreLogonTest, AfterShutdownLogonsEndTheSession) {
    LogonOutputs before;
    Logon(before);
    ASSERT_EQ(before.hr, S_OK);
    ProfileContext* context = ProfileContext::FindOrCreate(reinterpret_cast<HINSTANCE>(this), "demo");
    // The count is still 1 after the lookup, so FindOrCreate itself adds no reference; the one
    // counted is the provider's.
    EXPECT_EQ(context->ReferenceCount(), 1);
    ULONG flags = 0;
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK);
    EXPECT_EQ(context->ReferenceCount(), 0) << "the provider's reference is given back";
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK) << "a second Shutdown gives back nothing";
    LogonOutputs after;
    Logon(after);
    EXPECT_EQ(after.hr, MAPI_E_END_OF_SESSION);
    EXPECT_EQ(after.error, nullptr);
}

// Checks the logon object's interfaces, the calls it refuses, a call answered by the store behind
// it, and the behaviour of one built without a store.
TEST_F(StoreLogonTest, TheLogonObjectForwardsToItsStore) {
    LogonOutputs store;
    Logon(store);
    ASSERT_EQ(store.hr, S_OK);
    void* same = nullptr;
    ASSERT_EQ(store.logon->QueryInterface(IID_SORVAN_IMSLogon, &same), S_OK);
    EXPECT_EQ(same, store.logon);
    // Gives back the reference the successful QueryInterface added.
    store.logon->Release();
    EXPECT_EQ(store.logon->QueryInterface(IID_IMsgStore, &same), E_NOINTERFACE);
    EXPECT_EQ(same, nullptr);

    ULONG type = 0;
    LPVOID entry = nullptr;
    EXPECT_EQ(store.logon->OpenStatusEntry(nullptr, 0, &type, &entry), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), MAPI_E_NO_SUPPORT);

    // Starts at a value that is neither TRUE nor FALSE, so the check proves that the call wrote
    // its answer.
    ULONG result = 7;
    BYTE id[kStoreEntryIdSize] = {};
    EXPECT_EQ(store.logon->CompareEntryIDs(sizeof id, reinterpret_cast<LPENTRYID>(id), sizeof id,
                                           reinterpret_cast<LPENTRYID>(id), 0, &result),
              S_OK)
        << "the server store behind the wrapper answers";
    EXPECT_EQ(result, static_cast<ULONG>(TRUE));

    ULONG logoffFlags = LOGOFF_ORDERLY;
    EXPECT_EQ(store.logon->Logoff(&logoffFlags), S_OK);
    EXPECT_EQ(storeSupport_->CallCount("StoreLogoffTransports"), 1u);

    // A logon object without a store still logs off with success, but opening an entry reports the
    // end of the session and also leaves that code as the last error.
    CMSLogon orphan(nullptr);
    EXPECT_EQ(orphan.Logoff(&logoffFlags), S_OK);
    EXPECT_EQ(orphan.OpenEntry(0, nullptr, nullptr, 0, &type, nullptr), MAPI_E_END_OF_SESSION);
    EXPECT_EQ(static_cast<HRESULT>(GetLastError()), MAPI_E_END_OF_SESSION);
    EXPECT_EQ(orphan.SetStatusRow(), MAPI_E_NO_SUPPORT);
}

// The lines the logons leave, each beginning with the call's prefix.
TEST_F(StoreLogonTest, TheLogonsLogWhatTheyDo) {
    testing::ScopedLogCapture capture;
    LogonOutputs store;
    // MDB_NO_DIALOG has the value 1 and appears as flags=00000001 in the store prefix; the spooler
    // logs on without flags and shows zeros.
    Logon(store, MDB_NO_DIALOG);
    ASSERT_EQ(store.hr, S_OK);
    // Set only after the store side has logged on, so that one capture holds both a successful and
    // a failed logon.
    failWith_ = SORVAN_E_FAILED_VYNSTART;
    LogonOutputs spooler;
    SpoolerLogon(spooler);
    EXPECT_EQ(spooler.hr, MAPI_E_EXTENDED_ERROR);
    ULONG flags = 3;
    EXPECT_EQ(provider_->Shutdown(&flags), S_OK);

    const std::string prefix =
        "MSProv::Logon(profile=demo, MSPEID=00000000, "
        "flags=00000001)[cData=imap://ann@imap.example:143][auth=digest-md5]";
    const std::string spoolerPrefix =
        "MSProv::SpoolerLogon(profile=demo, MSPEID=00000000, "
        "flags=00000000)[cData=imap://ann@imap.example:143]"
        "[auth=digest-md5]";
    struct Expected {
        int level;
        std::string text;
    };
    const Expected expected[] = {
        {kLogInfo, prefix + ": non-cached mode configured"},
        {kLogDebug, prefix + ": open sorvan message store"},
        {kLogInfo, prefix + ": sorvan message store opened"},
        {kLogInfo, prefix + ": ok"},
        {kLogInfo, spoolerPrefix + ": non-cached mode configured"},
        {kLogError,
         spoolerPrefix + ": unable to open sorvan message store: 80041001 (SORVAN_E_FAILED_VYNSTART)"},
        {kLogInfo, "MSProv::Shutdown(flags=00000003): ok"},
    };
    const auto lines = capture.Lines();
    // Looks for each line anywhere in the capture, so neither the order nor extra lines matter,
    // but text and level must match on the same line.
    for (const Expected& line : expected) {
        SCOPED_TRACE(line.text);
        bool found = false;
        for (const auto& captured : lines) {
            found = found || (captured.text == line.text && captured.level == line.level);
        }
        EXPECT_TRUE(found);
    }
}

// The client's and the spooler's logons of one profile at the same time: one context, one
// server store a side.
TEST_F(StoreLogonTest, StoreAndSpoolerLogOnAtOnce) {
    // A fresh profile name each round gives a fresh context, so every round races the first logon
    // of both sides. That is why five rounds must end with five openings a side.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string profile = "together" + std::to_string(round);
        LogonOutputs store;
        LogonOutputs spooler;
        std::thread client([&] { Logon(store, 0, nullptr, profile.c_str()); });
        std::thread spool([&] { SpoolerLogon(spooler, 0, profile.c_str()); });
        // Both threads write through references to locals of this round, so they are joined before
        // any result is read.
        client.join();
        spool.join();
        EXPECT_EQ(store.hr, S_OK);
        EXPECT_EQ(spooler.hr, S_OK);
        EXPECT_NE(store.logon, nullptr);
        EXPECT_NE(spooler.logon, nullptr);
        EXPECT_NE(store.store, spooler.store);
    }
    EXPECT_EQ(opened_[0].load(), 5);
    EXPECT_EQ(opened_[1].load(), 5);
}

// The argument check comes first: a null output pointer and an unknown flag are each refused. Only
// a valid call is passed on, and the E_NOTIMPL then comes from the store.
TEST_F(StoreLogonTest, TheLogonObjectChecksGetLastErrorsArguments) {
    LogonOutputs store;
    Logon(store);
    ASSERT_EQ(store.hr, S_OK);
    EXPECT_EQ(store.logon->GetLastError(E_FAIL, 0, nullptr), MAPI_E_INVALID_PARAMETER);
    LPMAPIERROR error = nullptr;
    EXPECT_EQ(store.logon->GetLastError(E_FAIL, 0x1, &error), MAPI_E_UNKNOWN_FLAGS);
    // Past the check, the server store behind the wrapper answers.
    EXPECT_EQ(store.logon->GetLastError(E_FAIL, 0, &error), E_NOTIMPL);
    EXPECT_EQ(error, nullptr);
}

}  // namespace
}  // namespace sorvan
