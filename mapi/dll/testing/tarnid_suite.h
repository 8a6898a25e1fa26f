// Test support: libtarnid.so loaded through the host harness, with an installation folder (the
// language and branding files) and a registry file of its own for the whole suite, and profiles
// made through the library's service entry as the settings dialog makes them, on the mailbox test
// server's plain port.
//
// The library is loaded once per process and keeps its language choice, so the installation
// folder and the registry file serve the whole suite. The test target defines
// SORVAN_TARNID_LIBRARY, SORVAN_ENGLISH_TEXTS and SORVAN_BRANDING_FILE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/prop_value_makers.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/service_description.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/win32/loader.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan::testing {

class TarnidSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new win32::test::TemporaryDirectory;
        std::filesystem::create_directories(*directory_ / "install/lang");
        std::filesystem::copy_file(SORVAN_ENGLISH_TEXTS, *directory_ / "install/lang/tarnid32_enu");
        std::filesystem::copy_file(SORVAN_BRANDING_FILE, *directory_ / "install/lang/tarnidRes32");
        // The library keeps its own copy of the registry stand-in, which finds the file by the
        // environment.
        environment_ = new win32::test::ScopedEnvironment;
        environment_->Set("SORVAN_REGISTRY_FILE", *directory_ / "registry.reg");
        // The library's logs of each profile go to the temporary folder: the suite's own.
        std::filesystem::create_directories(*directory_ / "tmp");
        environment_->Set("TMPDIR", *directory_ / "tmp");
        win32::SetRegistryFile("");
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        const std::u16string install = win32::Utf8ToUtf16(*directory_ / "install");
        ASSERT_EQ(
            RegSetValueExW(key, u"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(install.c_str()),
                           static_cast<DWORD>((install.size() + 1) * sizeof(char16_t))),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void TearDownTestSuite() {
        delete environment_;
        delete directory_;
        environment_ = nullptr;
        directory_ = nullptr;
    }
    void SetUp() override {
        std::string error;
        ASSERT_EQ(host_.LoadProviderLibrary(SORVAN_TARNID_LIBRARY, &module_, &error), S_OK) << error;
        msInit_ = win32::ProcAs<MSPROVIDERINIT>(host_.EntryPoint(module_, "MSProviderInit"));
        xpInit_ = win32::ProcAs<XPPROVIDERINIT>(host_.EntryPoint(module_, "XPProviderInit"));
        abInit_ = win32::ProcAs<ABPROVIDERINIT>(host_.EntryPoint(module_, "ABProviderInit"));
        ASSERT_NE(msInit_, nullptr);
        ASSERT_NE(xpInit_, nullptr);
        ASSERT_NE(abInit_, nullptr);
    }

    HRESULT StartStore(LPMSPROVIDER* provider, ULONG mapiVersion = 0x10010, ULONG* version = nullptr) {
        ULONG ignored = 0;
        return msInit_(module_, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, mapiVersion,
                       version != nullptr ? version : &ignored, provider);
    }

    enum class Providers { kStore, kStoreAndTransport };

    // The library's service with its store alone, or with its transport beside it.
    static void ServiceDescription(mapi::host::ServiceDescription* description,
                                   Providers providers = Providers::kStore) {
        const bool transport = providers == Providers::kStoreAndTransport;
        std::string text = std::string("[Services]\nSORVAN=Sorvan\n\n[SORVAN]\nPR_SERVICE_DLL_NAME=") +
                           SORVAN_TARNID_LIBRARY + "\nPR_SERVICE_ENTRY_NAME=ServiceEntry\nProviders=SORVAN_MS" +
                           (transport ? ",SORVAN_XP" : "") +
                           "\n\n[SORVAN_MS]\nPR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\nPR_DISPLAY_NAME=Store\n";
        if (transport) {
            text += std::string("\n[SORVAN_XP]\nPR_PROVIDER_DLL_NAME=") + SORVAN_TARNID_LIBRARY +
                    "\nPR_RESOURCE_TYPE=MAPI_TRANSPORT_PROVIDER\nPR_DISPLAY_NAME=Transport\n";
        }
        std::string error;
        ASSERT_TRUE(mapi::host::ParseServiceDescription(text, "SORVAN", *description, error)) << error;
    }

    // Who a profile logs on as, and with which of the library's providers.
    struct Account {
        const char16_t* user = u"alice";
        const char16_t* password = u"alicepw";
        const char16_t* address = u"";  // the sender's address the transport names
        Providers providers = Providers::kStore;
        std::u16string pst;  // cached mode's local store file; non-cached without one
    };

    // A profile made through the library's service entry as the settings dialog would, on the
    // mailbox server's plain port.
    static void MakeMailboxProfile(const std::string& profile, unsigned port, const Account& account) {
        ASSERT_EQ(mapi::host::CreateProfile(profile), S_OK);
        mapi::host::ServiceDescription description;
        ASSERT_NO_FATAL_FAILURE(ServiceDescription(&description, account.providers));
        std::string error;
        // The values the configuration dialog gives a new service.
        std::vector<SPropValue> values = {
            TextProp(PR_SERVER_NAME, u"127.0.0.1"),
            LongProp(PR_SERVER_PORTS, port),
            LongProp(PR_SERVER_SSL_CONNECTION, 0),
            TextProp(PR_USER_ACCOUNT_NAME, account.user),
            TextProp(PR_USER_PASSWORD, account.password),
            TextProp(PR_USER_DISPLAY_NAME, u""),
            TextProp(PR_USER_EMAIL_ADDRESS, account.address),
            LongProp(PR_EMPTY_SENDER_ENTRYID, 0),
            LongProp(PR_EMPTY_SENDER_SEARCH_KEY, 0),
            TextProp(PR_ALIAS_EMAILS, u"   "),
            LongProp(PR_SYSTRAY_MESSAGE_FILTER, 15),
        };
        if (!account.pst.empty()) {
            values.push_back(LongProp(PR_USE_CACHED_STORE, 1));
            values.push_back(TextProp(PR_PST_FILE_PATH, account.pst.c_str()));
        }
        mapi::host::MapiHost host;
        mapi::host::ProfileAdmin admin(host);
        MAPIUID service{};
        ASSERT_EQ(admin.CreateService(profile, description, static_cast<ULONG>(values.size()), values.data(),
                                      0, &service, &error),
                  S_OK)
            << error;
    }

    static inline win32::test::TemporaryDirectory* directory_ = nullptr;
    static inline win32::test::ScopedEnvironment* environment_ = nullptr;
    mapi::host::MapiHost host_;
    HMODULE module_ = nullptr;
    MSPROVIDERINIT* msInit_ = nullptr;
    XPPROVIDERINIT* xpInit_ = nullptr;
    ABPROVIDERINIT* abInit_ = nullptr;
};

}  // namespace sorvan::testing
