/*
 * Tests of the MAPI host run against a test provider library, from profile sections and service
 * creation up to sending queued messages. HostTest gives a test its own registry file, a "demo"
 * profile and a host, and compares the number of live MAPI blocks before and after. SpoolerTest
 * adds a session logged on for both the client and the spooler, and three hooks taken from the
 * provider library: two script coming failures, the third hands out and empties the provider's
 * event log. Its tests queue messages in a folder, run passes directly or through the spooler's
 * thread, and compare the event text, the queue length and the reports. Within a test the order
 * matters: a failure is scripted before the pass meant to meet it, and the log is read after that
 * pass.
 */
#include "platform/mapi/host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/com_streams.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/host/testing/test_provider_tags.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

using win32::test::TemporaryDirectory;

std::string Description(const std::string& entryName) {
    return "[Services]\nTEST=Test service\n\n[TEST]\nPR_SERVICE_DLL_NAME=" + SORVAN_TEST_PROVIDER +
           "\nPR_SERVICE_ENTRY_NAME=" + entryName +
           "\nProviders=TEST_MS,TEST_XP\n6600001E=from the description\n\n"
           "[TEST_MS]\nPR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\nPR_DISPLAY_NAME=Test store\n\n"
           "[TEST_XP]\nPR_RESOURCE_TYPE=MAPI_TRANSPORT_PROVIDER\nPR_DISPLAY_NAME=Test transport\n";
}

// Base fixture. The host is built with the fixture object, so it exists before SetUp runs; SetUp
// then prepares the registry file and the profile it works on.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before CreateProfile, so that the profile is written to this test's own
        // file.
        win32::SetRegistryFile(directory_ / "registry.reg");
        // Taken before the profile is created, so blocks left over from creating it count as left
        // over too.
        before_ = mapi::test::LiveBlockCount();
        ASSERT_EQ(CreateProfile("demo"), S_OK);
    }
    void TearDown() override {
        // The host goes before the count is compared, because blocks it still holds would
        // otherwise be counted as leaks.
        host_.reset();
        win32::SetRegistryFile("");
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_) << "live MAPI blocks left";
    }

    // Creates the test service in "demo" with the given values.
    HRESULT CreateService(const std::string& entryName, std::vector<SPropValue> given, std::string* error = nullptr) {
        // Parses the description, creates the service with the given values and leaves its
        // identifier in service_. The result of the creation is handed back unchecked, so a test
        // can expect a failure; a parse error is reported here.
        ServiceDescription description;
        std::string parseError;
        EXPECT_TRUE(ParseServiceDescription(Description(entryName), "TEST", description, parseError)) << parseError;
        ProfileAdmin admin(*host_);
        HRESULT hr = admin.CreateService("demo", description, static_cast<ULONG>(given.size()), given.data(), 0,
                                         &service_, error);
        // The support object that the service entry worked with is released here, so its recorded
        // calls are copied first for tests to read afterwards.
        if (CSupport* support = admin.LastSupport()) {
            lastServiceCalls_ = support->Calls();
            support->Release();
        }
        return hr;
    }

    // Returns a reference into the given service, which therefore has to outlive it: callers keep
    // the ServiceInfo in a local variable. The search goes by resource type and does not depend on
    // the order of the providers.
    static const ProviderInfo& StoreProvider(const ServiceInfo& service) {
        for (const ProviderInfo& provider : service.providers) {
            if (provider.resourceType == MAPI_STORE_PROVIDER) {
                return provider;
            }
        }
        ADD_FAILURE() << "no store provider";
        return service.providers.front();
    }

    ServiceInfo OnlyService() {
        // Uses EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value and
        // so fit only void functions. With an empty list the failure is recorded and a default
        // ServiceInfo is returned in place of reading front().
        std::vector<ServiceInfo> services;
        EXPECT_EQ(ListServices("demo", services), S_OK);
        EXPECT_EQ(services.size(), 1u);
        return services.empty() ? ServiceInfo() : services.front();
    }

    std::vector<StoredProperty> Section(const MAPIUID& uid) {
        std::vector<StoredProperty> stored;
        EXPECT_EQ(ReadSection("demo", uid, stored), S_OK);
        return stored;
    }

    // Compares the whole tag, type included, so a value stored under the same ID with another type
    // is not found. The pointer leads into the given vector and is valid as long as that vector
    // is; null means the tag is absent.
    static const std::vector<BYTE>* Find(const std::vector<StoredProperty>& stored, ULONG tag) {
        for (const auto& [storedTag, bytes] : stored) {
            if (storedTag == tag) {
                return &bytes;
            }
        }
        return nullptr;
    }

    // Declared first and so destroyed last, after the members below it.
    TemporaryDirectory directory_;
    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
    std::int64_t before_ = 0;
    MAPIUID service_{};
    // Calls the service entry made on its support object during the last CreateService; unchanged
    // when there was no support object.
    std::vector<SupportCall> lastServiceCalls_;
};

TEST_F(HostTest, TheProviderLibraryExportsOnlyItsEntryPoints) {
    // The error output of nm is thrown away, so a library it cannot read shows up in the exit
    // status that pclose returns and not in the names.
    std::FILE* pipe = ::popen(("nm -D --defined-only " + SORVAN_TEST_PROVIDER + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        // The name is what follows the last space, without the line end. For "0 T XPProviderInit"
        // with a newline the space is at 3 and the last character at 17, so 14 characters are
        // taken from position 4.
        const size_t space = text.rfind(' ');
        names.insert(text.substr(space + 1, text.find_last_not_of("\r\n") - space));
    }
    ASSERT_EQ(::pclose(pipe), 0) << "nm could not read the library";
    // The entry points, and the test hooks of test_provider_tags.h; nothing of the code below.
    EXPECT_EQ(names, (std::set<std::string>{"MSProviderInit", "ServiceEntry", "SorvanTestScriptFinish",
                                            "SorvanTestScriptSubmit", "SorvanTestTakeEvents", "XPProviderInit"}));
}

TEST_F(HostTest, EntryPointsCheckMapisVersion) {
    HMODULE module = nullptr;
    std::string error;
    ASSERT_EQ(host_->LoadProviderLibrary(SORVAN_TEST_PROVIDER, &module, &error), S_OK) << error;
    auto* init = win32::ProcAs<MSPROVIDERINIT>(host_->EntryPoint(module, "MSProviderInit"));
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(host_->EntryPoint(module, "BindMapiStub"), nullptr) << "the stub stays hidden";
    struct Case {
        ULONG mapiVersion;
        HRESULT expected;
    };
    // An older MAPI version is refused, while the current one and a newer one are accepted. The
    // provider writes its own version even when it refuses, so the caller can tell what it would
    // have needed.
    for (const Case& c : {Case{0x1000F, MAPI_E_VERSION}, Case{CURRENT_SPI_VERSION, S_OK}, Case{0x20000, S_OK}}) {
        SCOPED_TRACE(c.mapiVersion);
        ULONG providerVersion = 0;
        LPMSPROVIDER provider = nullptr;
        EXPECT_EQ(init(module, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, c.mapiVersion,
                       &providerVersion, &provider),
                  c.expected);
        EXPECT_EQ(providerVersion, CURRENT_SPI_VERSION) << "written always";
        EXPECT_EQ(provider != nullptr, c.expected == S_OK);
        // An accepted call hands over a reference, which is dropped here; after a refusal the
        // pointer is expected to be still null.
        if (provider != nullptr) {
            provider->Release();
        }
    }
}

TEST_F(HostTest, CreatingAServiceMakesItsSectionsAndRunsItsServiceEntry) {
    SPropValue given{};
    // The value is passed in with the type PT_STRING8, which is 0x001E, so it is looked up below
    // as 0x6601001E.
    given.ulPropTag = PROP_TAG(PT_STRING8, 0x6601);
    given.Value.lpszA = const_cast<LPSTR>("given value");
    ASSERT_EQ(CreateService("ServiceEntry", {given}), S_OK);
    const ServiceInfo service = OnlyService();
    EXPECT_EQ(service.name, "TEST");
    ASSERT_EQ(service.providers.size(), 2u);
    const auto own = Section(service.uid);
    ASSERT_NE(Find(own, 0x6601001E), nullptr) << "ServiceEntry wrote the given value";
    EXPECT_NE(Find(own, 0x6600001E), nullptr) << "the description's own value";
    EXPECT_NE(Find(own, PR_PROFILE_NAME_A), nullptr);
    // Both providers, store and transport, get a section of their own that the service entry has
    // written to.
    for (const ProviderInfo& provider : service.providers) {
        const auto section = Section(provider.uid);
        const auto* context = Find(section, kConfiguredTag);
        ASSERT_NE(context, nullptr);
        // Section values are raw bytes. The first byte of this one tells in which context the
        // service entry ran: MSG_SERVICE_CREATE here, MSG_SERVICE_CONFIGURE after ConfigureService
        // below.
        EXPECT_EQ((*context)[0], MSG_SERVICE_CREATE);
        const auto* wrapped = Find(section, PR_STORE_ENTRYID);
        ASSERT_NE(wrapped, nullptr);
        // The 40 bytes are 4 leading bytes, the 16 bytes of kStoreWrapUid at offsets 4 to 19, and
        // 20 more bytes.
        ASSERT_EQ(wrapped->size(), 40u);
        EXPECT_EQ(std::memcmp(wrapped->data() + 4, kStoreWrapUid.ab, 16), 0);
    }
    ASSERT_FALSE(lastServiceCalls_.empty());
    EXPECT_EQ(lastServiceCalls_.front().method, "GetMemAllocRoutines");

    // Configure runs it again with its own context.
    ProfileAdmin admin(*host_);
    std::string error;
    ASSERT_EQ(admin.ConfigureService("demo", service.uid, 0, nullptr, 0, &error), S_OK);
    // Read again from the profile, because the vectors above are copies from before the
    // configuration.
    const auto configured = Section(service.providers[0].uid);
    ASSERT_NE(Find(configured, kConfiguredTag), nullptr);
    EXPECT_EQ((*Find(configured, kConfiguredTag))[0], MSG_SERVICE_CONFIGURE);

    // Deleting by the service's identifier has to leave the profile without any service.
    ASSERT_EQ(admin.DeleteService("demo", service.uid), S_OK);
    std::vector<ServiceInfo> services;
    ASSERT_EQ(ListServices("demo", services), S_OK);
    EXPECT_TRUE(services.empty());
}

TEST_F(HostTest, ALibraryWithoutServiceEntryGetsTheGivenValuesAsTheyAre) {
    SPropValue given{};
    given.ulPropTag = PROP_TAG(PT_LONG, 0x6602);
    given.Value.l = 42;
    // The library has no export of this name. Creation still succeeds, and the host stores the
    // given values itself, with no service entry to do it.
    ASSERT_EQ(CreateService("NoSuchEntry", {given}), S_OK);
    const ServiceInfo service = OnlyService();
    const auto own = Section(service.uid);
    const auto* value = Find(own, PROP_TAG(PT_LONG, 0x6602));
    ASSERT_NE(value, nullptr);
    // A PT_LONG is stored as four bytes with the lowest first, so 42 becomes 42, 0, 0, 0.
    EXPECT_EQ(*value, (std::vector<BYTE>{42, 0, 0, 0}));
    // This tag is the service entry's mark in the provider sections; its absence shows that no
    // service entry ran.
    EXPECT_EQ(Find(Section(service.providers[0].uid), kConfiguredTag), nullptr);
}

TEST_F(HostTest, AFailingServiceEntryLeavesNoSectionsAndNamesItsError) {
    SPropValue fail{};
    // Tells the test provider's service entry to fail. Its own code and text have to come back
    // through CreateService unchanged.
    fail.ulPropTag = kFailServiceTag;
    fail.Value.b = 1;
    std::string error;
    EXPECT_EQ(CreateService("ServiceEntry", {fail}, &error), MAPI_E_USER_CANCEL);
    EXPECT_EQ(error, "the test service was told to fail");
    std::vector<MAPIUID> sections;
    // A service brings one section for itself and one for each of its two providers. None of the
    // three may remain after the failure, or the profile would keep half a service.
    ASSERT_EQ(ListSections("demo", sections), S_OK);
    EXPECT_EQ(sections.size(), 1u) << "only the global section";
}

TEST_F(HostTest, LogonRoutesStatusRowsAndHostFreesProviderBlocks) {
    ASSERT_EQ(CreateService("ServiceEntry", {}), S_OK);
    std::unique_ptr<MapiSession> session;
    std::string error;
    ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
    // Borrowed from the session: the test does not release it, and does not use it after Logoff.
    CSupport* support = session->StoreSupport();
    EXPECT_TRUE(support->Called("OpenProfileSection"));
    EXPECT_TRUE(support->Called("SetProviderUID"));
    EXPECT_EQ(support->Calls()[0].detail, "own") << "null opens the provider's own section";

    // A block the provider allocated (through the host's functions) is freed here.
    LPSPropValue subtree = nullptr;
    ASSERT_EQ(HrGetOneProp(session->Store(), PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
    // Routing: the provider UID in front of the store's own identifier reaches its logon.
    const ServiceInfo service = OnlyService();
    // Builds an identifier the host can route: 4 zero bytes, the 16 bytes of the provider's UID at
    // offsets 4 to 19, then the store's own identifier from offset 20.
    std::vector<BYTE> routed(4, 0);
    // StoreProvider returns a reference, so both calls give pointers into the same array; with a
    // copy returned, the begin and the end would belong to different objects.
    routed.insert(routed.end(), StoreProvider(service).uid.ab, StoreProvider(service).uid.ab + 16);
    routed.insert(routed.end(), subtree->Value.bin.lpb, subtree->Value.bin.lpb + subtree->Value.bin.cb);
    // The identifier has been copied into routed by now, so the block can go before the first
    // OpenEntry.
    MAPIFreeBuffer(subtree);
    ULONG type = 0;
    LPUNKNOWN folder = nullptr;
    ASSERT_EQ(host_->OpenEntry(static_cast<ULONG>(routed.size()), reinterpret_cast<LPENTRYID>(routed.data()), nullptr,
                               0, &type, &folder),
              S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    folder->Release();
    // Offset 10 is byte 6 of the UID. Inverting its bits surely changes it, so the UID matches no
    // logged-on provider and the host has nowhere to send the identifier.
    routed[10] ^= 0xFF;
    EXPECT_EQ(host_->OpenEntry(static_cast<ULONG>(routed.size()), reinterpret_cast<LPENTRYID>(routed.data()), nullptr,
                               0, &type, &folder),
              MAPI_E_UNKNOWN_ENTRYID);

    LPMAPITABLE status = nullptr;
    ASSERT_EQ(host_->GetStatusTable(0, &status), S_OK);
    // The order of the tags fixes the order of the values in a row: index 0 is the type and index
    // 1 the name. The narrow tag of the name is why lpszA is read below.
    SizedSPropTagArray<3> columns{3, {PR_RESOURCE_TYPE, PR_DISPLAY_NAME_A, PR_STATUS_STRING_A}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(status, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    // Only the store side is logged on here. After SpoolerLogon the same table has three rows, as
    // the spooler test further down shows.
    ASSERT_EQ(rows->cRows, 1u);
    EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, static_cast<LONG>(MAPI_STORE_PROVIDER));
    EXPECT_STREQ(rows->aRow[0].lpProps[1].Value.lpszA, "Test store");
    FreeProws(rows);
    status->Release();

    // The generic copies refuse what names no folder (their copies: the local store's tests).
    EXPECT_EQ(support->CopyMessages(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(support->CopyFolder(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(session->Logoff(), S_OK);
}

// NewUID: 16 bytes of their own each time (search keys of new messages rely on it).
TEST_F(HostTest, TheSupportObjectMakesNewUids) {
    CSupport* support = host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
    std::set<std::string> seen;
    for (int k = 0; k < 64; ++k) {
        MAPIUID uid{};
        ASSERT_EQ(support->NewUID(&uid), S_OK);
        // The length is given explicitly because a UID may contain zero bytes, at which a plain C
        // string would end.
        seen.insert(std::string(reinterpret_cast<const char*>(uid.ab), sizeof uid.ab));
    }
    // A repeated UID would collapse in the set and make it smaller than the 64 calls.
    EXPECT_EQ(seen.size(), 64U);
    EXPECT_EQ(seen.count(std::string(16, '\0')), 0U);
    EXPECT_EQ(support->NewUID(nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_TRUE(support->Called("NewUID"));
    support->Release();
}

// DoProgressDialog: a progress object without a dialog whose every call, its release last, is
// recorded; it keeps the support object alive until it goes.
TEST_F(HostTest, TheSupportObjectsProgressObjectRecordsItsCalls) {
    CSupport* support = host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
    // A refused call is recorded as well, which is why DoProgressDialog stands twice in the
    // expected list.
    EXPECT_EQ(support->DoProgressDialog(0, 1, nullptr), E_INVALIDARG);
    LPMAPIPROGRESS progress = nullptr;
    ASSERT_EQ(support->DoProgressDialog(0, 1, &progress), S_OK);
    ASSERT_NE(progress, nullptr);
    ULONG min = 5;
    ULONG max = 50;
    ULONG flags = 1;
    EXPECT_EQ(progress->SetLimits(&min, &max, &flags), S_OK);
    EXPECT_EQ(progress->Progress(10, 1, 3), S_OK);
    ULONG seen = 0;
    EXPECT_EQ(progress->GetMax(&seen), S_OK);
    EXPECT_EQ(seen, 50u);
    EXPECT_EQ(progress->GetMin(&seen), S_OK);
    EXPECT_EQ(seen, 5u);
    EXPECT_EQ(progress->GetFlags(nullptr), E_INVALIDARG);
    support->Release();  // the progress object still holds it
    EXPECT_EQ(progress->Progress(20, 2, 3), S_OK);
    std::vector<std::string> methods;
    std::vector<std::string> details;
    // A release that leaves other references is not recorded: of the two releases, the expected
    // list holds just the final one.
    progress->AddRef();
    progress->Release();
    // The progress object now holds the last reference to the support object. Without this one its
    // final release would take the support object along, and the calls could not be read below.
    support->AddRef();
    progress->Release();
    for (const SupportCall& call : support->Calls()) {
        // rfind with position 0 tests for a prefix: it can match at the start of the name and
        // nowhere else.
        if (call.method.rfind("Progress.", 0) == 0 || call.method == "DoProgressDialog") {
            methods.push_back(call.method);
            details.push_back(call.detail);
        }
    }
    // GetFlags was called with null and refused, yet it is listed. The indices used below follow
    // this list: 2 is SetLimits, and 3 and 7 are the two Progress calls.
    EXPECT_EQ(methods, (std::vector<std::string>{"DoProgressDialog", "DoProgressDialog", "Progress.SetLimits",
                                                 "Progress.Progress", "Progress.GetMax", "Progress.GetMin",
                                                 "Progress.GetFlags", "Progress.Progress", "Progress.Release"}));
    EXPECT_EQ(details[2], "5 50 1");
    EXPECT_EQ(details[3], "10 1 3");
    EXPECT_EQ(details[7], "20 2 3");
    support->Release();
}

TEST_F(HostTest, TheSupportObjectOpensStoragesOverStreams) {
    CSupport* support = host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
    // TRUE lets the stream free its memory with its last release. The stream outlives both
    // storages made over it, since the second has to find what the first wrote.
    IStream* backing = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &backing), S_OK);

    // A new compound file made in the stream, a stream written into it and committed: a second
    // storage over the same bytes finds it.
    LPSTORAGE storage = nullptr;
    ASSERT_EQ(support->IStorageFromStream(backing, &IID_IStorage, STGSTRM_CREATE | STGSTRM_MODIFY, &storage), S_OK);
    IStream* inner = nullptr;
    ASSERT_EQ(storage->CreateStream(u"Body", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &inner), S_OK);
    ULONG written = 0;
    ASSERT_EQ(inner->Write("hello", 5, &written), S_OK);
    // The inner stream is closed, then the storage committed, then released, so that the bytes are
    // in the backing stream before it is opened again.
    inner->Release();
    ASSERT_EQ(storage->Commit(STGC_DEFAULT), S_OK);
    storage->Release();

    LPSTORAGE reopened = nullptr;
    // No interface is named this time, and a storage is expected all the same. STGSTRM_RESET makes
    // reading start at the beginning, since the work above has moved the stream's position.
    ASSERT_EQ(support->IStorageFromStream(backing, nullptr, STGSTRM_RESET, &reopened), S_OK);
    ASSERT_EQ(reopened->OpenStream(u"Body", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &inner), S_OK);
    char text[8] = {};
    ULONG read = 0;
    // Asks for 8 bytes where 5 are stored: the call still answers S_OK, and the number read, not
    // the buffer's size, gives the length of the text.
    ASSERT_EQ(inner->Read(text, sizeof text, &read), S_OK);
    EXPECT_EQ(std::string(text, read), "hello");
    inner->Release();
    reopened->Release();

    // Bytes that are no compound file are refused with the storage's own result.
    ASSERT_EQ(backing->SetSize(ULARGE_INTEGER{}), S_OK);
    ASSERT_EQ(backing->Write("not a compound file, just text", 30, &written), S_OK);
    LPSTORAGE refused = nullptr;
    EXPECT_EQ(support->IStorageFromStream(backing, nullptr, STGSTRM_RESET, &refused), STG_E_INVALIDHEADER);
    EXPECT_EQ(refused, nullptr);
    backing->Release();
    EXPECT_TRUE(support->Called("IStorageFromStream"));
    support->Release();
}

TEST_F(HostTest, TheAddressBookMakesAndOpensOneOffEntries) {
    CSupport* support = host_->NewSupport(SupportKind::kStore, "demo", pbGlobalProfileSectionGuid, MAPI_STORE_PROVIDER);
    ULONG size = 0;
    LPENTRYID entryId = nullptr;
    // MAPI_UNICODE says that the strings are 16-bit, hence the casts to LPTSTR. The name has a
    // character outside ASCII.
    ASSERT_EQ(support->CreateOneOff(reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Ann \u00e9")),
                                    reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"SMTP")),
                                    reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"ann@example.org")), MAPI_UNICODE,
                                    &size, &entryId),
              S_OK);
    ULONG type = 0;
    LPUNKNOWN user = nullptr;
    ASSERT_EQ(support->OpenEntry(size, entryId, nullptr, 0, &type, &user), S_OK);
    EXPECT_EQ(type, MAPI_MAILUSER);
    LPSPropValue address = nullptr;
    // The entry was made from wide strings; asking for the narrow tag also exercises the
    // conversion to 8-bit text.
    ASSERT_EQ(HrGetOneProp(static_cast<LPMAPIPROP>(static_cast<IMAPIProp*>(static_cast<void*>(user))),
                           PR_EMAIL_ADDRESS_A, &address),
              S_OK);
    EXPECT_STREQ(address->Value.lpszA, "ann@example.org");
    MAPIFreeBuffer(address);
    user->Release();
    // Truncated identifiers are refused, never read past.
    for (ULONG cut = 0; cut < size; cut += 3) {
        std::u16string name, kind, mail;
        EXPECT_FALSE(ReadOneOffEntryId(reinterpret_cast<const BYTE*>(entryId), cut, name, kind, mail)) << cut;
    }
    MAPIFreeBuffer(entryId);
    EXPECT_TRUE(support->Called("CreateOneOff"));
    support->Release();
}

// An address list in MAPI memory holding deep copies of the entries' values; null on failure.
LPADRLIST AdrListOf(const std::vector<std::vector<SPropValue>>& entries) {
    // The list is one block and the values of each entry are another, as MAPI expects of an
    // address list: a callee may replace one entry's values without touching the rest.
    LPADRLIST list = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(entries.size())),
                                  reinterpret_cast<void**>(&list)))) {
        return nullptr;
    }
    // The new block is not cleared. The count has to be valid from here on, because FreePadrlist
    // goes by it when a later step fails.
    list->cEntries = 0;
    for (const std::vector<SPropValue>& values : entries) {
        // The entry is counted before its values are allocated, and cleared at once, so the
        // failure paths below free the entries begun so far and read no uninitialised pointer.
        ADRENTRY& entry = list->aEntries[list->cEntries++];
        entry = {};
        // Room for at least one value, so that an entry without values still gets a block and no
        // allocation of zero bytes is asked for.
        if (FAILED(MAPIAllocateBuffer(
                static_cast<ULONG>(std::max<std::size_t>(1, values.size()) * sizeof(SPropValue)),
                reinterpret_cast<void**>(&entry.rgPropVals)))) {
            FreePadrlist(list);
            return nullptr;
        }
        for (const SPropValue& value : values) {
            // Strings and binary data are allocated as part of the entry's own block and go when
            // that block is freed.
            if (FAILED(PropCopyMore(&entry.rgPropVals[entry.cValues], &value, MAPIAllocateMore,
                                    entry.rgPropVals))) {
                FreePadrlist(list);
                return nullptr;
            }
            // Counted after the copy has succeeded, so cValues covers complete values only.
            ++entry.cValues;
        }
    }
    return list;
}

// PrepareRecips puts the asked values first in each entry: the search key made from a one-off
// identifier or the address values ("TYPE:ADDRESS" in capitals with its terminator), a held value
// as it is, and a missing one as MAPI_E_NOT_FOUND; the entry's other values follow.
TEST_F(HostTest, TheAddressBookPreparesRecipients) {
    LPADRBOOK book = nullptr;
    ASSERT_EQ(host_->OpenAddressBook(&book), S_OK);
    ULONG size = 0;
    LPENTRYID oneOff = nullptr;
    // The type and the address are written in mixed case on purpose: the search key is expected in
    // capitals.
    ASSERT_EQ(book->CreateOneOff(reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Ann")),
                                 reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"smtp")),
                                 reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Ann@Example.org")), MAPI_UNICODE,
                                 &size, &oneOff),
              S_OK);
    const auto text = [](ULONG tag, const char16_t* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(value));
        return v;
    };
    SPropValue id{};
    id.ulPropTag = PR_ENTRYID;
    id.Value.bin.cb = size;
    id.Value.bin.lpb = reinterpret_cast<LPBYTE>(oneOff);
    SPropValue type{};
    type.ulPropTag = PR_RECIPIENT_TYPE;
    type.Value.l = MAPI_TO;
    const std::vector<std::vector<SPropValue>> entries = {
        {type, id},
        {text(PR_DISPLAY_NAME_W, u"Bob"), text(PR_ADDRTYPE_W, u"SMTP"), text(PR_EMAIL_ADDRESS_W, u"bob@x.org")},
        {type},
    };
    // The entries are an identifier alone, address values alone, and neither of the two.
    LPADRLIST list = AdrListOf(entries);
    ASSERT_NE(list, nullptr);
    // The list holds deep copies, so the identifier is no longer needed for the call below.
    MAPIFreeBuffer(oneOff);
    SizedSPropTagArray<2> asked = {2, {PR_SEARCH_KEY, PR_DISPLAY_NAME_W}};
    ASSERT_EQ(book->PrepareRecips(0, asked.AsTagArray(), list), S_OK);
    // Turns the first value into comparable text; a value without a binary type, such as the error
    // for a missing key, becomes "<error>".
    const auto key = [](const SPropValue& value) {
        return PROP_TYPE(value.ulPropTag) == PT_BINARY
                   ? std::string(reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb)
                   : std::string("<error>");
    };
    struct Expected {
        std::string key;
        bool hasName;
        ULONG count;
    };
    const Expected expected[] = {{std::string("SMTP:ANN@EXAMPLE.ORG", 21), false, 4},
                                 {std::string("SMTP:BOB@X.ORG", 15), true, 4},
                                 {"<error>", false, 3}};
    for (ULONG k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const ADRENTRY& entry = list->aEntries[k];
        // An ASSERT, because the lines below index into the values and must not run past a shorter
        // entry.
        ASSERT_EQ(entry.cValues, expected[k].count);
        EXPECT_EQ(key(entry.rgPropVals[0]), expected[k].key);
        EXPECT_EQ(entry.rgPropVals[1].ulPropTag,
                  expected[k].hasName ? PR_DISPLAY_NAME_W : PROP_TAG(PT_ERROR, PROP_ID(PR_DISPLAY_NAME_W)));
    }
    // The values that were not asked for keep their order behind the two asked ones.
    EXPECT_EQ(list->aEntries[0].rgPropVals[2].ulPropTag, PR_RECIPIENT_TYPE);
    EXPECT_EQ(list->aEntries[0].rgPropVals[3].ulPropTag, PR_ENTRYID);
    EXPECT_EQ(book->PrepareRecips(0, asked.AsTagArray(), nullptr), MAPI_E_INVALID_PARAMETER);
    FreePadrlist(list);
    book->Release();
}

// ResolveName: an entry with an SMTP address (the type in any case, the values wide or narrow)
// gets the one-off entry ID of its name and address, its display name the address when it has
// none; an entry with an entry ID stays as it is; one of another address type stays unresolved,
// and the call says so with MAPI_E_NOT_FOUND after resolving the others.
TEST_F(HostTest, TheAddressBookResolvesInternetAddressesToOneOffEntries) {
    LPADRBOOK book = nullptr;
    ASSERT_EQ(host_->OpenAddressBook(&book), S_OK);
    const auto wide = [](ULONG tag, const char16_t* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(value));
        return v;
    };
    const auto narrow = [](ULONG tag, const char* value) {
        SPropValue v{};
        v.ulPropTag = tag;
        v.Value.lpszA = const_cast<char*>(value);
        return v;
    };
    // Not a one-off identifier, just bytes that can be recognised again: the entry holding them
    // must come back with these same three.
    BYTE held[] = {1, 2, 3};
    SPropValue id{};
    id.ulPropTag = PR_ENTRYID;
    id.Value.bin = {sizeof held, held};
    // One address entry with its expected outcome. The cases and the entries of the list share the
    // index k, so their order has to stay the same.
    struct Case {
        std::vector<SPropValue> values;
        const char* name;  // the one-off entry's name; null: no entry ID made
        const char* address;
    } cases[] = {
        {{wide(PR_DISPLAY_NAME_W, u"Bob"), wide(PR_ADDRTYPE_W, u"SMTP"),
          wide(PR_EMAIL_ADDRESS_W, u"bob@x.org")},
         "Bob",
         "bob@x.org"},
        {{narrow(PR_ADDRTYPE_A, "smtp"), narrow(PR_EMAIL_ADDRESS_A, "carol@x.org")},
         "carol@x.org",
         "carol@x.org"},
        {{id, wide(PR_ADDRTYPE_W, u"SMTP"), wide(PR_EMAIL_ADDRESS_W, u"dan@x.org")}, nullptr, nullptr},
        {{wide(PR_ADDRTYPE_W, u"EX"), wide(PR_EMAIL_ADDRESS_W, u"/o=x/cn=eve")}, nullptr, nullptr},
    };
    std::vector<std::vector<SPropValue>> entries;
    for (const Case& c : cases) {
        entries.push_back(c.values);
    }
    LPADRLIST list = AdrListOf(entries);
    ASSERT_NE(list, nullptr);
    // The fourth entry, of type EX, causes this result. The loop below shows that the first two
    // were resolved nevertheless.
    EXPECT_EQ(book->ResolveName(0, MAPI_UNICODE, nullptr, list), MAPI_E_NOT_FOUND);
    for (ULONG k = 0; k < list->cEntries; ++k) {
        SCOPED_TRACE(k);
        const ADRENTRY& entry = list->aEntries[k];
        const SPropValue* made = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID);
        if (cases[k].name == nullptr) {
            // No value may be added to an entry that is left alone: the third keeps its three
            // values, the fourth its two.
            EXPECT_EQ(entry.cValues, cases[k].values.size()) << "left as it was";
            EXPECT_TRUE(made == nullptr || (made->Value.bin.cb == sizeof held &&
                                            std::memcmp(made->Value.bin.lpb, held, sizeof held) == 0));
            continue;
        }
        ASSERT_NE(made, nullptr);
        std::u16string name, type, address;
        ASSERT_TRUE(ReadOneOffEntryId(made->Value.bin.lpb, made->Value.bin.cb, name, type, address));
        EXPECT_EQ(win32::Utf16ToUtf8(name), cases[k].name);
        EXPECT_EQ(type, u"SMTP");
        EXPECT_EQ(win32::Utf16ToUtf8(address), cases[k].address);
        const SPropValue* shown = PpropFindProp(entry.rgPropVals, entry.cValues, PR_DISPLAY_NAME_W);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(shown->Value.lpszW)), cases[k].name);
    }
    EXPECT_EQ(book->ResolveName(0, MAPI_UNICODE, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
    FreePadrlist(list);
    book->Release();
}

TEST_F(HostTest, ANullLogonIsReportedNotUsed) {
    ASSERT_EQ(CreateService("ServiceEntry", {}), S_OK);
    SPropValue faulty{};
    faulty.ulPropTag = kNullLogonTag;
    faulty.Value.b = 1;
    const ServiceInfo service = OnlyService();
    // Written to the store provider's own section after the service was created and before the
    // logon that is to meet it.
    ASSERT_EQ(WriteSection("demo", StoreProvider(service).uid, 1, &faulty, nullptr), S_OK);
    std::unique_ptr<MapiSession> session;
    std::string error;
    // The provider answers success without its objects. The host has to turn that into a failure
    // with a text and leave the session null, since using the missing logon would crash.
    EXPECT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), MAPI_E_CALL_FAILED);
    EXPECT_EQ(error, "the store provider's Logon answered success without its IMSLogon or store");
    EXPECT_EQ(session, nullptr);
}

TEST_F(HostTest, SpoolerSideSubmitsTheQueueAndTearsDownInOrder) {
    ASSERT_EQ(CreateService("ServiceEntry", {}), S_OK);
    std::unique_ptr<MapiSession> session;
    std::string error;
    ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
    ASSERT_EQ(session->SpoolerLogon(&error), S_OK) << error;
    EXPECT_NE(session->SpoolerSupport(), session->StoreSupport()) << "each side its own support object";

    // A message waiting in the store's outgoing queue.
    LPSPropValue subtree = nullptr;
    ASSERT_EQ(HrGetOneProp(session->Store(), PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(session->Store()->OpenEntry(subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                                          nullptr, MAPI_MODIFY, &type, &object),
              S_OK);
    MAPIFreeBuffer(subtree);
    LPMAPIFOLDER folder = nullptr;
    // The folder is kept through its own interface pointer; the generic pointer from OpenEntry is
    // a separate reference and is released.
    ASSERT_EQ(object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder)), S_OK);
    object->Release();
    LPMESSAGE message = nullptr;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    SPropValue values[2]{};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>("Hello");
    values[1].ulPropTag = PR_MESSAGE_FLAGS;
    // Both flags go in before SaveChanges, so the message is already marked as submitted when it
    // is first saved.
    values[1].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
    ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    message->Release();

    // The spooler's thread takes it at its start; NOTIFY_READYTOSEND wakes it for the next one,
    // as a store provider calls it when a message is submitted.
    ASSERT_EQ(session->StartSpooler(), S_OK);
    ASSERT_TRUE(session->WaitSubmitted(1, 10000));
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    // The values array still holds the flags from the first message; only the subject changes.
    values[0].Value.lpszA = const_cast<LPSTR>("Again");
    ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    message->Release();
    folder->Release();
    // Comes after SaveChanges, so that the woken thread finds the message in the queue.
    ASSERT_EQ(session->StoreSupport()->SpoolerNotify(NOTIFY_READYTOSEND, nullptr), S_OK);
    // The count runs over the whole session, hence 2 and not 1 for the second message.
    ASSERT_TRUE(session->WaitSubmitted(2, 10000)) << "woken by NOTIFY_READYTOSEND";
    // Starts at a value that cannot be right, so the 0 checked below must have been written by the
    // call.
    ULONG submitted = 7;
    ASSERT_EQ(session->SubmitQueued(&submitted), S_OK);
    EXPECT_EQ(submitted, 0u) << "finished messages leave the queue";

    LPMAPITABLE status = nullptr;
    ASSERT_EQ(host_->GetStatusTable(0, &status), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_RESOURCE_TYPE, PR_STATUS_STRING_A}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(status, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    bool sent = false;
    for (ULONG i = 0; i < rows->cRows; ++i) {
        // Looks for the transport's row by its type, so the order of the rows does not matter.
        // Index 0 is the type and index 1 the status text, as in the columns above.
        sent = sent || (rows->aRow[i].lpProps[0].Value.l == static_cast<LONG>(MAPI_TRANSPORT_PROVIDER) &&
                        std::strcmp(rows->aRow[i].lpProps[1].Value.lpszA, "sent: Again") == 0);
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(rows->cRows, 3u) << "store, spooler and transport rows";
    FreeProws(rows);
    status->Release();

    ASSERT_EQ(session->Logoff(), S_OK);
    // The order is part of what is tested. The thread stops before anything it uses goes away; the
    // transport's logon ends before the two store logons, the spooler's before the client's;
    // providers shut down after their logons, and the support objects go last.
    EXPECT_EQ(session->TeardownLog(),
              (std::vector<std::string>{"spooler stopped", "TransportLogoff", "IXPLogon released", "status asked after TransportLogoff",
                                        "spooler IMSLogon Logoff", "store IMSLogon Logoff",
                                        "transport provider shut down", "store provider shut down", "status released",
                                        "support objects released"}));
}


// The spooler's rules over the test provider's scripted store and transport.
class SpoolerTest : public HostTest {
protected:
    void SetUp() override {
        // The base comes first: it makes the profile in which the service is created next.
        HostTest::SetUp();
        ASSERT_EQ(CreateService("ServiceEntry", {}), S_OK);
        std::string error;
        ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session_, &error), S_OK) << error;
        ASSERT_EQ(session_->SpoolerLogon(&error), S_OK) << error;
        HMODULE module = nullptr;
        // Loaded through the same host and from the same path as the session's providers, so the
        // hooks act on the providers the session uses.
        ASSERT_EQ(host_->LoadProviderLibrary(SORVAN_TEST_PROVIDER, &module, &error), S_OK) << error;
        scriptSubmit_ = win32::ProcAs<SorvanTestScriptSubmitFn>(host_->EntryPoint(module, "SorvanTestScriptSubmit"));
        scriptFinish_ = win32::ProcAs<SorvanTestScriptFinishFn>(host_->EntryPoint(module, "SorvanTestScriptFinish"));
        takeEvents_ = win32::ProcAs<SorvanTestTakeEventsFn>(host_->EntryPoint(module, "SorvanTestTakeEvents"));
        ASSERT_TRUE(scriptSubmit_ != nullptr && scriptFinish_ != nullptr && takeEvents_ != nullptr);
        LPSPropValue subtree = nullptr;
        ASSERT_EQ(HrGetOneProp(session_->Store(), PR_IPM_SUBTREE_ENTRYID, &subtree), S_OK);
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        ASSERT_EQ(session_->Store()->OpenEntry(subtree->Value.bin.cb,
                                               reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb), nullptr,
                                               MAPI_MODIFY, &type, &object),
                  S_OK);
        MAPIFreeBuffer(subtree);
        ASSERT_EQ(object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&folder_)), S_OK);
        object->Release();
        // Throws away what was logged during the logons, so a test starts with an empty log.
        static_cast<void>(takeEvents_());
    }
    void TearDown() override {
        // SetUp may have stopped halfway, hence the null checks. The order matters: the folder
        // belongs to the session's store, the session works on the host, and the base then resets
        // the host and counts the live blocks.
        if (folder_ != nullptr) {
            folder_->Release();
        }
        if (session_ != nullptr) {
            EXPECT_EQ(session_->Logoff(), S_OK);
            session_.reset();
        }
        HostTest::TearDown();
    }

    struct Recipient {
        const char16_t* name;
        const char16_t* address;
    };
    // A submitted message in the outgoing queue; `submitTime` 0: none; `more` set on it too.
    void Queue(const char* subject, DWORD submitTime = 0, std::vector<Recipient> recipients = {},
               std::vector<SPropValue> more = {}) {
        // All values are set before the single SaveChanges, so the queue sees the finished
        // message. A failing ASSERT leaves this helper but not the test that called it.
        LPMESSAGE message = nullptr;
        ASSERT_EQ(folder_->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue values[3]{};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<LPSTR>(subject);
        values[1].ulPropTag = PR_MESSAGE_FLAGS;
        values[1].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
        values[2].ulPropTag = PR_CLIENT_SUBMIT_TIME;
        // The given number is the low half of the FILETIME and the high half is constant, so
        // submit times compare like the numbers: 10 before 20 before 30.
        values[2].Value.ft = {submitTime, 0x01D00000};
        // Without a submit time the count is 2 and the third value is not passed at all, which
        // leaves the message untimed.
        ASSERT_EQ(message->SetProps(submitTime != 0 ? 3 : 2, values, nullptr), S_OK);
        if (!more.empty()) {
            ASSERT_EQ(message->SetProps(static_cast<ULONG>(more.size()), more.data(), nullptr), S_OK);
        }
        for (const Recipient& recipient : recipients) {
            SPropValue row[3]{};
            row[0].ulPropTag = PR_DISPLAY_NAME_W;
            row[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(recipient.name));
            row[1].ulPropTag = PR_EMAIL_ADDRESS_W;
            row[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(recipient.address));
            row[2].ulPropTag = PR_RECIPIENT_TYPE;
            row[2].Value.l = MAPI_TO;
            // An address list of one entry with three values, built on the stack. Adding with
            // MODRECIP_ADD on each turn keeps the recipients added before.
            ADRLIST list{1, {{0, 3, row}}};
            ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
        }
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        message->Release();
    }
    ULONG Pass() {
        // 99 is more than any test queues, so a pass that failed to write its count would be
        // noticed.
        ULONG submitted = 99;
        EXPECT_EQ(session_->SubmitQueued(&submitted), S_OK);
        return submitted;
    }
    // Reading also empties the log: a second call returns just what has happened since.
    std::string Events() { return takeEvents_(); }
    ULONG QueueLength() {
        LPMAPITABLE queue = nullptr;
        // Asks the spooler's own store object, the side that the passes work on.
        EXPECT_EQ(session_->SpoolerStore()->GetOutgoingQueue(0, &queue), S_OK);
        ULONG count = 0;
        EXPECT_EQ(queue->GetRowCount(0, &count), S_OK);
        queue->Release();
        return count;
    }
    // The events of a message that went out: it is unlocked before it is finished.
    static std::string Sent(const std::string& subject) {
        return "lock " + subject + "\nsubmit " + subject + "\nend\nunlock " + subject + "\nfinish " + subject + "\n";
    }
    // The events of a refused submission. "end" and "finish" are missing because the transport
    // took nothing, but the unlock still has to come, or the message would stay locked.
    static std::string Refused(const std::string& subject) {
        return "lock " + subject + "\nsubmit " + subject + "\nunlock " + subject + "\n";
    }

    std::unique_ptr<MapiSession> session_;
    LPMAPIFOLDER folder_ = nullptr;
    SorvanTestScriptSubmitFn* scriptSubmit_ = nullptr;
    SorvanTestScriptFinishFn* scriptFinish_ = nullptr;
    SorvanTestTakeEventsFn* takeEvents_ = nullptr;
    static constexpr ULONG kAnHour = 3600;
};

// Only a failure after which nothing went out brings the message back at the next pass; after
// any other the message stays in the Outbox, reported, and is not submitted again.
TEST_F(SpoolerTest, OnlyFailuresWhereNothingWentOutAreSubmittedAgain) {
    // A transport error and whether the message may go out again after it. The name also serves as
    // the message's subject, so it appears in the events.
    struct Case {
        const char* name;
        HRESULT code;
        bool again;
    };
    const Case cases[] = {
        {"busy", MAPI_E_BUSY, true},
        {"wait", MAPI_E_WAIT, true},
        {"network", MAPI_E_NETWORK_ERROR, true},
        {"host unreachable", static_cast<HRESULT>(0x800704D0), true},
        {"not me", MAPI_E_NOT_ME, false},
        {"call failed", MAPI_E_CALL_FAILED, false},
        {"no access", MAPI_E_NO_ACCESS, false},
        {"out of memory", E_OUTOFMEMORY, false},
        {"not found", MAPI_E_NOT_FOUND, false},
    };
    // Reports gathered so far. The session keeps them across the cases, so a case that adds one is
    // compared with this number plus 1.
    size_t reports = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue(c.name);
        // The script holds for one submission: the second pass meets no failure, so a message that
        // may be sent again goes out.
        scriptSubmit_(c.code, 0);
        EXPECT_EQ(Pass(), 0u);
        EXPECT_EQ(Events(), Refused(c.name)) << "unlocked after the failure";
        EXPECT_EQ(QueueLength(), 1u) << "left in the Outbox";
        // The pass that separates the two kinds: a transient failure gives 1 and the full events,
        // a final one gives 0 and no events at all.
        EXPECT_EQ(Pass(), c.again ? 1u : 0u);
        EXPECT_EQ(Events(), c.again ? Sent(c.name) : "");
        EXPECT_EQ(QueueLength(), c.again ? 0u : 1u);
        const std::vector<MapiSession::Report> made = session_->Reports();
        ASSERT_EQ(made.size(), reports + (c.again ? 0 : 1));
        if (!c.again) {
            EXPECT_EQ(made.back().kind, MapiSession::ReportKind::kFailed);
            EXPECT_EQ(made.back().code, c.code);
            EXPECT_EQ(made.back().subject, c.name);
            EXPECT_FALSE(made.back().entryId.empty());
            ++reports;
            // One pass more than before, to show that a final failure also holds beyond the pass
            // right after it.
            EXPECT_EQ(Pass(), 0u);
            EXPECT_EQ(Events(), "") << "never submitted again";
            // Clear it from the queue for the next case: the client takes it back.
            LPMAPITABLE queue = nullptr;
            ASSERT_EQ(session_->SpoolerStore()->GetOutgoingQueue(0, &queue), S_OK);
            queue->Release();
            ENTRYLIST one{1, nullptr};
            // Points into the report's entry identifier, which made keeps alive until the end of
            // the turn.
            SBinary id{static_cast<ULONG>(made.back().entryId.size()),
                       const_cast<BYTE*>(made.back().entryId.data())};
            one.lpbin = &id;
            // The next case expects a queue of length 1, so the refused message has to be gone by
            // then.
            ASSERT_EQ(folder_->DeleteMessages(&one, 0, nullptr, 0), S_OK);
        }
    }
}

TEST_F(SpoolerTest, MessagesGoOutOldestSubmissionFirstAndATransientFailureKeepsTheOrder) {
    // Queued in an order that differs from the expected one: the submit times 10, 20 and 30
    // decide, and the message without a time goes last.
    Queue("third", 30);
    Queue("untimed");
    Queue("first", 10);
    Queue("second", 20);
    scriptSubmit_(MAPI_E_BUSY, 0);  // "first" is refused for now: nothing after it goes
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Events(), Refused("first"));
    // The refused message is still at the head in the next pass, and all four go out in that one
    // pass.
    EXPECT_EQ(Pass(), 4u);
    EXPECT_EQ(Events(), Sent("first") + Sent("second") + Sent("third") + Sent("untimed"));
    EXPECT_TRUE(session_->Reports().empty());
}

TEST_F(SpoolerTest, AFailedFinishIsRetriedAloneAndTheMessageIsNeverSubmittedAgain) {
    Queue("once");
    // The next two attempts to finish fail: the one right after the submission and the one in the
    // second pass. The third succeeds.
    scriptFinish_(2);
    // Counts as submitted, because the transport has taken the message; finishing it is a separate
    // step.
    EXPECT_EQ(Pass(), 1u);
    EXPECT_EQ(Events(), "lock once\nsubmit once\nend\nunlock once\nfinish once failed\n");
    EXPECT_EQ(QueueLength(), 1u) << "the store still queues it";
    // The message is still in the queue, so the queue alone cannot tell whether it went out. The
    // session has to remember this, or the recipient would get it twice.
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Events(), "finish once failed\n") << "finished again, not submitted again";
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Events(), "finish once\n");
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Events(), "");
    const std::vector<MapiSession::Report> made = session_->Reports();
    // Two finishes failed, but the second adds no report.
    ASSERT_EQ(made.size(), 1u) << "reported once";
    EXPECT_EQ(made[0].kind, MapiSession::ReportKind::kNotFinished);
    EXPECT_EQ(made[0].code, MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(made[0].subject, "once");
}

// A finished message is filed by MAPI's side: moved to Sent Items, or deleted when it asked to be.
TEST_F(SpoolerTest, FinishedMessagesAreFiledBySentMailProcessing) {
    SPropValue deleteAfterSubmit{};
    deleteAfterSubmit.ulPropTag = PR_DELETE_AFTER_SUBMIT;
    deleteAfterSubmit.Value.b = 1;
    Queue("keep");
    // Differs from the first message in this one property, which asks for deletion after sending.
    Queue("drop", 0, {}, {deleteAfterSubmit});
    LPSPropValue sentItems = nullptr;
    ASSERT_EQ(HrGetOneProp(session_->Store(), PR_IPM_SENTMAIL_ENTRYID, &sentItems), S_OK);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(session_->Store()->OpenEntry(sentItems->Value.bin.cb,
                                           reinterpret_cast<LPENTRYID>(sentItems->Value.bin.lpb), nullptr, 0, &type,
                                           &object),
              S_OK);
    MAPIFreeBuffer(sentItems);
    LPMAPIFOLDER sent = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(&sent)), S_OK);
    object->Release();
    auto count = [](LPMAPIFOLDER folder) {
        LPMAPITABLE contents = nullptr;
        EXPECT_EQ(folder->GetContentsTable(0, &contents), S_OK);
        ULONG rows = 99;
        EXPECT_EQ(contents->GetRowCount(0, &rows), S_OK);
        contents->Release();
        return rows;
    };
    EXPECT_EQ(Pass(), 2u);
    EXPECT_EQ(Events(), Sent("keep") + Sent("drop"));
    // One call for each finished message, the deleted one included.
    EXPECT_EQ(session_->SpoolerSupport()->CallCount("DoSentMail"), 2u);
    // Two messages were sent and one is filed, so the other was deleted and not moved.
    EXPECT_EQ(count(sent), 1u) << "only the kept one in Sent Items";
    EXPECT_EQ(count(folder_), 0u) << "none left where they were submitted";
    EXPECT_TRUE(session_->Reports().empty());
    sent->Release();
}

// The same message queued again under another entry identifier (its search key kept) does not
// go out twice.
TEST_F(SpoolerTest, AMessageDeliveredUnderOneIdentifierIsNotSubmittedUnderAnother) {
    auto searchKey = [](const char* key) {
        SPropValue value{};
        value.ulPropTag = PR_SEARCH_KEY;
        // The length leaves out the terminator. The value points at the caller's literal and
        // copies nothing.
        value.Value.bin = {static_cast<ULONG>(std::strlen(key)), reinterpret_cast<LPBYTE>(const_cast<char*>(key))};
        return std::vector<SPropValue>{value};
    };
    // The submit times 1, 2 and 3 make sure that the original goes first and the copy with the
    // same search key comes after it.
    Queue("original", 1, {}, searchKey("one message"));
    Queue("queued again", 2, {}, searchKey("one message"));
    Queue("another", 3, {}, searchKey("another message"));
    EXPECT_EQ(Pass(), 2u);
    EXPECT_EQ(Events(), Sent("original") + Sent("another"));
    // The copy is passed over, not removed: it stays in the queue, and a further pass leaves it
    // alone again.
    EXPECT_EQ(QueueLength(), 1u);
    EXPECT_EQ(Pass(), 0u);
    EXPECT_EQ(Events(), "");
}

TEST_F(SpoolerTest, RecipientsTheTransportDidNotTakeAreReportedUndeliverable) {
    // One address is taken and two are not. The last recipient has an empty name, to show what a
    // report then calls it.
    Queue("mixed", 0, {{u"Ann", u"ann@example.org"}, {u"Nobody Here", u"nobody@example.org"}, {u"", u"nobody2@x"}});
    Queue("fine", 0, {{u"Bob", u"bob@example.org"}});
    EXPECT_EQ(Pass(), 2u);
    EXPECT_EQ(Events(), Sent("mixed") + Sent("fine")) << "a partial delivery is still finished";
    const std::vector<MapiSession::Report> made = session_->Reports();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].kind, MapiSession::ReportKind::kUndeliverable);
    EXPECT_EQ(made[0].subject, "mixed");
    // A recipient is listed by its name, or by its address when the name is empty. The one that
    // was reached, Ann, is absent.
    EXPECT_EQ(made[0].recipients, (std::vector<std::string>{"Nobody Here", "nobody2@x"}));
}

// The spooler's thread comes back by itself once the transport's wait is over.
TEST_F(SpoolerTest, TheThreadSubmitsAgainAfterTheTransportsWait) {
    Queue("later");
    // Scripted before the thread starts, so that its first attempt meets the refusal.
    scriptSubmit_(MAPI_E_WAIT, 1);
    ASSERT_EQ(session_->StartSpooler(), S_OK);
    ASSERT_TRUE(session_->WaitSubmitted(1, 30000)) << "no flush and no notification needed";
    // Two attempts, the refused one and the one that went out, with nothing from the test in
    // between.
    EXPECT_EQ(Events(), Refused("later") + Sent("later"));
}

// A message refused for now comes back when a store says NOTIFY_READYTOSEND, long before the
// transport's wait is over.
TEST_F(SpoolerTest, ReadyToSendBringsBackAMessageRefusedForNow) {
    Queue("first");
    ASSERT_EQ(session_->StartSpooler(), S_OK);
    ASSERT_TRUE(session_->WaitSubmitted(1, 30000));
    std::string events = Events();
    EXPECT_EQ(events, Sent("first"));
    Queue("busy");
    // The wait is far longer than the test, so if the message goes out, it was the notification
    // that brought it back. The script is set before the thread is woken.
    scriptSubmit_(MAPI_E_BUSY, SpoolerTest::kAnHour);
    ASSERT_EQ(session_->StoreSupport()->SpoolerNotify(NOTIFY_READYTOSEND, nullptr), S_OK);
    // The refused attempt is seen (a bounded wait for the thread's pass, not a timing check).
    events.clear();
    // At most 3000 turns of 10 ms, about 30 seconds. Since reading empties the log, the pieces are
    // added up until the unlock, the last event of a refused attempt, has appeared.
    for (int k = 0; k < 3000 && events.find("unlock busy") == std::string::npos; ++k) {
        events += Events();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(events, Refused("busy"));
    ASSERT_EQ(session_->StoreSupport()->SpoolerNotify(NOTIFY_READYTOSEND, nullptr), S_OK);
    // The first message counts too, so the second delivery of the session is awaited.
    ASSERT_TRUE(session_->WaitSubmitted(2, 30000));
    EXPECT_EQ(Events(), Sent("busy"));
}

// Passes from outside and the thread's, woken again and again, never overlap: each message goes
// out once.
TEST_F(SpoolerTest, PassesFromManyThreadsSubmitEachMessageOnce) {
    constexpr int kMessages = 6;
    for (int i = 0; i < kMessages; ++i) {
        // Times start at 1, since Queue takes 0 as no time. They fix the order, so the expected
        // text is the same whichever thread runs a pass.
        Queue(("m" + std::to_string(i)).c_str(), static_cast<DWORD>(i + 1));
    }
    ASSERT_EQ(session_->StartSpooler(), S_OK);
    std::vector<std::thread> flushers;
    for (int t = 0; t < 3; ++t) {
        // Three threads run five passes each and wake the spooler's thread after each one, so up
        // to four threads compete for the queue.
        flushers.emplace_back([this] {
            for (int k = 0; k < 5; ++k) {
                ULONG submitted = 0;
                // How many messages a single pass sends depends on timing, so the number is not
                // checked here; the log shows the total at the end.
                EXPECT_EQ(session_->SubmitQueued(&submitted), S_OK);
                EXPECT_EQ(session_->StoreSupport()->SpoolerNotify(NOTIFY_READYTOSEND, nullptr), S_OK);
            }
        });
    }
    for (std::thread& flusher : flushers) {
        flusher.join();
    }
    ULONG dummy = 0;
    // Logoff stops the spooler's thread, so the log is complete when it is read below. TearDown
    // logs off a second time and expects S_OK again.
    ASSERT_EQ(session_->SubmitQueued(&dummy), S_OK);  // after every other pass
    ASSERT_EQ(session_->Logoff(), S_OK);  // the thread's last pass is over
    std::string events = Events();
    std::string expected;
    for (int i = 0; i < kMessages; ++i) {
        expected += Sent("m" + std::to_string(i));
    }
    // Compared as a whole: a message sent twice would add lines, and two overlapping passes would
    // mix the lines of different messages.
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace mapi::host
