// The local store's provider library loaded by the host harness as the service "MSUPST MS" of
// the service file installed beside sorvan: logon, the store's entry IDs routed back to it, a
// missing file made, a foreign file and a missing path refused, a message's subject parts kept
// with its subject.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/subject_prefix.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

using mapi::host::MapiHost;
using mapi::host::MapiSession;
using win32::test::TemporaryDirectory;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class LocalStoreProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        ASSERT_EQ(mapi::host::CreateProfile("demo"), S_OK);
        const std::string library = SORVAN_LOCALSTORE_PROVIDER;
        host_->SetProviderFolder(library.substr(0, library.rfind('/')));
    }
    void TearDown() override {
        host_.reset();
        win32::SetRegistryFile("");
    }

    // The service as the installed service file describes it, with the given path (none: empty).
    HRESULT CreateService(const std::string& path, std::string* error = nullptr) {
        mapi::host::ServiceDescription description;
        std::string parseError;
        EXPECT_TRUE(mapi::host::ParseServiceDescription(ReadFile(SORVAN_SERVICE_FILE), "MSUPST MS", description,
                                                        parseError))
            << parseError;
        std::vector<SPropValue> given;
        SPropValue value{};
        value.ulPropTag = PR_LOCAL_STORE_PATH;
        value.Value.lpszA = const_cast<LPSTR>(path.c_str());
        if (!path.empty()) {
            given.push_back(value);
        }
        value.ulPropTag = PR_DISPLAY_NAME_A;
        value.Value.lpszA = const_cast<LPSTR>("Offline copy");
        given.push_back(value);
        mapi::host::ProfileAdmin admin(*host_);
        MAPIUID service{};
        return admin.CreateService("demo", description, static_cast<ULONG>(given.size()), given.data(), 0, &service,
                                   error);
    }

    TemporaryDirectory directory_;
    std::unique_ptr<MapiHost> host_ = std::make_unique<MapiHost>();
};

TEST_F(LocalStoreProviderTest, TheLibraryExportsOnlyItsEntryPoint) {
    std::FILE* pipe = ::popen(("nm -D --defined-only " + SORVAN_LOCALSTORE_PROVIDER + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        const auto space = text.rfind(' ');
        std::string name = text.substr(space + 1);
        name.erase(name.find_last_not_of("\r\n") + 1);
        const char kind = space >= 2 ? text[space - 1] : '?';
        if (kind == 'T') {
            names.push_back(name);
        }
    }
    ::pclose(pipe);
    EXPECT_EQ(names, std::vector<std::string>{"MSProviderInit"});
}

TEST_F(LocalStoreProviderTest, LogonMakesTheFileAndRoutesItsEntryIds) {
    const std::string path = directory_ / "offline.db";
    ASSERT_EQ(CreateService(path), S_OK);
    std::vector<BYTE> id;
    {
        std::unique_ptr<MapiSession> session;
        std::string error;
        ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
        LPMDB store = session->Store();
        LPSPropValue name = nullptr;
        ASSERT_EQ(HrGetOneProp(store, PR_DISPLAY_NAME_A, &name), S_OK);
        EXPECT_STREQ(name->Value.lpszA, "Offline copy");
        MAPIFreeBuffer(name);
        LPMAPIFOLDER folder = nullptr;
        ASSERT_EQ(test::OpenSubtree(store, &folder), S_OK);
        ULONG type = 0;
        LPMESSAGE message = nullptr;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        SPropValue subject{};
        subject.ulPropTag = PR_SUBJECT_A;
        subject.Value.lpszA = const_cast<LPSTR>("through the host");
        ASSERT_EQ(HrSetOneProp(message, &subject), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        LPSPropValue entry = nullptr;
        ASSERT_EQ(HrGetOneProp(message, PR_ENTRYID, &entry), S_OK);
        id.assign(entry->Value.bin.lpb, entry->Value.bin.lpb + entry->Value.bin.cb);
        MAPIFreeBuffer(entry);
        message->Release();
        folder->Release();

        // MAPI finds the logon by the UID inside the entry ID.
        LPMESSAGE routed = nullptr;
        ASSERT_EQ(host_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0,
                                   &type, reinterpret_cast<LPUNKNOWN*>(&routed)),
                  S_OK);
        EXPECT_EQ(type, MAPI_MESSAGE);
        routed->Release();
        ASSERT_EQ(session->Logoff(), S_OK);
    }
    // A second logon opens the same file.
    std::unique_ptr<MapiSession> session;
    std::string error;
    ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
    ULONG type = 0;
    LPMESSAGE message = nullptr;
    ASSERT_EQ(session->Store()->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                          nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
              S_OK);
    LPSPropValue subject = nullptr;
    ASSERT_EQ(HrGetOneProp(message, PR_SUBJECT_A, &subject), S_OK);
    EXPECT_STREQ(subject->Value.lpszA, "through the host");
    MAPIFreeBuffer(subject);
    message->Release();
    ASSERT_EQ(session->Logoff(), S_OK);
}

// A message's subject prefix and normalised subject follow its subject through every change, as
// a second open of the saved message reads them: derived when the subject is set in either
// width, taken from the caller when it sets a prefix with the subject, dropped with the subject.
TEST_F(LocalStoreProviderTest, TheSubjectsPrefixAndNormalisedSubjectFollowTheSubject) {
    ASSERT_EQ(CreateService(directory_ / "offline.db"), S_OK);
    std::unique_ptr<MapiSession> session;
    std::string error;
    ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
    LPMDB store = session->Store();
    LPMAPIFOLDER folder = nullptr;
    ASSERT_EQ(test::OpenSubtree(store, &folder), S_OK);
    LPMESSAGE message = nullptr;
    std::vector<BYTE> id;
    ASSERT_EQ(test::NewSavedMessage(folder, &message, &id), S_OK);
    // A text property of the message as a second open reads it, "<none>" when it has none.
    const auto saved = [&](ULONG tag) -> std::u16string {
        ULONG type = 0;
        LPMESSAGE again = nullptr;
        if (store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                             0, &type, reinterpret_cast<LPUNKNOWN*>(&again)) != S_OK) {
            return u"<not opened>";
        }
        LPSPropValue value = nullptr;
        std::u16string text = u"<none>";
        if (HrGetOneProp(again, tag, &value) == S_OK) {
            text = value->Value.lpszW;
        }
        MAPIFreeBuffer(value);
        again->Release();
        return text;
    };

    struct Case {
        const char* what;
        const char16_t* subject;  // null: the subject deleted
        bool narrow;              // set as PR_SUBJECT_A
        const char16_t* givenPrefix;
        std::u16string prefix;
        std::u16string normalized;
    } cases[] = {
        {"a reply's prefix", u"RE: Quarterly figures", false, nullptr, u"RE: ", u"Quarterly figures"},
        {"the narrow form", u"Fwd: plans", true, nullptr, u"Fwd: ", u"plans"},
        {"retitled without a prefix", u"Quarterly figures", false, nullptr, u"", u"Quarterly figures"},
        {"four letters", u"Note: four letters", false, nullptr, u"", u"Note: four letters"},
        {"digits", u"12: digits", false, nullptr, u"", u"12: digits"},
        {"no blank after the colon", u"RE:close", false, nullptr, u"", u"RE:close"},
        {"the prefix alone", u"Re: ", false, nullptr, u"Re: ", u""},
        {"the caller's prefix", u"Info - news", false, u"Info - ", u"Info - ", u"news"},
        {"the caller's empty prefix", u"AW: Antwort", false, u"", u"", u"AW: Antwort"},
        {"the subject deleted", nullptr, false, nullptr, u"<none>", u"<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.subject == nullptr) {
            SizedSPropTagArray<1> tags = {1, {PR_SUBJECT_W}};
            ASSERT_EQ(message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), S_OK);
        } else {
            const std::string narrow(c.subject, c.subject + std::char_traits<char16_t>::length(c.subject));
            std::vector<SPropValue> values = {test::WideValue(PR_SUBJECT_W, c.subject)};
            if (c.narrow) {
                values[0].ulPropTag = PR_SUBJECT_A;
                values[0].Value.lpszA = const_cast<LPSTR>(narrow.c_str());
            }
            if (c.givenPrefix != nullptr) {
                values.push_back(test::WideValue(PR_SUBJECT_PREFIX_W, c.givenPrefix));
            }
            ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        }
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(saved(PR_SUBJECT_PREFIX_W), c.prefix);
        EXPECT_EQ(saved(PR_NORMALIZED_SUBJECT_W), c.normalized);
    }
    message->Release();
    folder->Release();
    ASSERT_EQ(session->Logoff(), S_OK);
}

TEST_F(LocalStoreProviderTest, ForeignFilesAndMissingPathsAreRefused) {
    struct Case {
        const char* what;
        std::string path;
        std::string contents;
        HRESULT expected;
    } cases[] = {
        {"a personal folders file", directory_ / "old.pst", std::string("!BDN\x01\x02\x03\x04SM", 10) + std::string(512, 'x'),
         MAPI_E_CORRUPT_STORE},
        {"no path", "", "", MAPI_E_UNCONFIGURED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win32::SetRegistryFile(directory_ / (std::string(c.what) + ".reg"));
        ASSERT_EQ(mapi::host::CreateProfile("demo"), S_OK);
        if (!c.contents.empty()) {
            std::ofstream(c.path, std::ios::binary) << c.contents;
        }
        ASSERT_EQ(CreateService(c.path), S_OK);
        std::unique_ptr<MapiSession> session;
        std::string error;
        EXPECT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), c.expected);
        if (!c.contents.empty()) {
            EXPECT_EQ(ReadFile(c.path), c.contents);
        }
    }
}

// Through the host: the store's events go out through the support object's Subscribe and
// Notify, and a folder copied to another store (a memory store of the tests) goes through the
// support object's CopyFolder.
TEST_F(LocalStoreProviderTest, EventsAndCopiesToOtherStoresGoThroughTheSupportObject) {
    ASSERT_EQ(CreateService(directory_ / "offline.db"), S_OK);
    std::unique_ptr<MapiSession> session;
    std::string error;
    ASSERT_EQ(MapiSession::Logon(*host_, "demo", 0, &session, &error), S_OK) << error;
    LPMDB store = session->Store();
    test::ObjectSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, fnevObjectCreated, &sink, &connection), S_OK);
    LPMAPIFOLDER top = nullptr;
    ASSERT_EQ(test::OpenSubtree(store, &top), S_OK);
    LPMAPIFOLDER made = nullptr;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Travel"), nullptr, nullptr, 0, &made), S_OK);
    LPMESSAGE message = nullptr;
    ASSERT_EQ(made->CreateMessage(nullptr, 0, &message), S_OK);
    ASSERT_EQ(test::SetLongProp(message, PROP_TAG(PT_LONG, 0x32E7), 7), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    message->Release();
    const std::vector<BYTE> id = test::EntryIdOf(made);
    made->Release();
    EXPECT_EQ(sink.WaitFor(2).size(), 2u);
    EXPECT_TRUE(session->StoreSupport()->Called("Subscribe"));
    EXPECT_TRUE(session->StoreSupport()->Called("Notify"));

    mapi::test::MemoryStore* memory = mapi::test::MemoryStore::Create(24);
    ASSERT_EQ(top->CopyFolder(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                              nullptr, memory->IpmSubtree(), nullptr, 0, nullptr, 0),
              S_OK);
    EXPECT_EQ(session->StoreSupport()->CallCount("CopyFolder"), 1u);
    ASSERT_EQ(memory->IpmSubtree()->Children().size(), 1u);
    ASSERT_EQ(memory->IpmSubtree()->Children()[0]->Messages().size(), 1u);
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(memory->IpmSubtree()->Children()[0]->Messages()[0], PROP_TAG(PT_LONG, 0x32E7), &value), S_OK);
    EXPECT_EQ(value->Value.l, 7);
    MAPIFreeBuffer(value);
    memory->Release();
    top->Release();
    EXPECT_EQ(store->Unadvise(connection), S_OK);
    ASSERT_EQ(session->Logoff(), S_OK);
}

}  // namespace
}  // namespace mapi::localstore
