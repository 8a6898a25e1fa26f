// libtarnid.so through the host harness: it exports only its entry points; MSProviderInit and
// XPProviderInit start the runtime, ABProviderInit too (its provider refusing MAPI's logon), releasing the
// providers stops it (its threads joined, no MAPI memory left); a missing branding text fails every entry,
// and a host without MAPI's functions gets E_FAIL. MAPI's store logons through the library against the
// mailbox test server: both sides at once, a drop at each step, a refused password, nothing left after the
// logoff.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/addressbook/ab_provider.h"
#include "mapi/common/convertor/mail_convertor.h"
#include "mapi/common/profile/config_dialog_model.h"
#include "mapi/common/profile/service_dialogs.h"
#include "mapi/dll/testing/tarnid_suite.h"
#include "mapi/freebusy/freebusy_com.h"
#include "mapi/protocol/progress/io_progress_dlg.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/provider_startup.h"
#include "platform/com/com_runtime.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/shell.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/registry_values.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using win32::test::RegistryValueText;

int ThreadCount() {
    int count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return count;
}

std::string RunCommand(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        return output;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    ::pclose(pipe);
    return output;
}

// The logons in the server's command log, by password or by a SASL mechanism.
constexpr char kLogin[] = "\"command\": \"LOGIN\"";
constexpr char kAuthenticate[] = "\"command\": \"AUTHENTICATE\"";

// How often `text` occurs in the mailbox server's command log.
std::size_t CommandLogCount(const sorvan::testing::MailboxPeer& peer, const std::string& text) {
    std::ifstream file(peer.LogPath());
    std::stringstream content;
    content << file.rdbuf();
    const std::string log = content.str();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

class TarnidLibraryTest : public testing::TarnidSuite {
protected:
    static void StoreServiceDescription(mapi::host::ServiceDescription* description) {
        ServiceDescription(description, Providers::kStore);
    }
    // The profile `profile` with the library's store service for the account "ann", made through
    // profile administration (the library's service entry).
    static void CreateAnnService(mapi::host::ProfileAdmin& admin, const std::string& profile,
                                 MAPIUID* service) {
        ASSERT_EQ(mapi::host::CreateProfile(profile), S_OK);
        mapi::host::ServiceDescription description;
        ASSERT_NO_FATAL_FAILURE(StoreServiceDescription(&description));
        std::string error;
        SPropValue account{};
        account.ulPropTag = 0x67F1001F;  // PR_USER_ACCOUNT_NAME
        account.Value.lpszW = const_cast<LPWSTR>(u"ann");
        ASSERT_EQ(admin.CreateService(profile, description, 1, &account, 0, service, &error), S_OK) << error;
    }
    // A profile with the library's store alone for alice.
    static void MakeMailboxProfile(const std::string& profile, unsigned port, const char16_t* password) {
        Account account;
        account.password = password;
        TarnidSuite::MakeMailboxProfile(profile, port, account);
    }
};

TEST_F(TarnidLibraryTest, ExportsOnlyItsEntryPoints) {
    const std::string output = RunCommand("nm -D --defined-only " + SORVAN_TARNID_LIBRARY + " 2>/dev/null");
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = output.find('\n', start);
        const std::string line = output.substr(start, end - start);
        names.insert(line.substr(line.rfind(' ') + 1));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(names,
              (std::set<std::string>{"ABProviderInit", "DllCanUnloadNow", "DllGetClassObject", "DllInstall",
                                     "DllRegisterServer", "DllUnregisterServer", "MAPIToMIMEFile",
                                     "MSProviderInit", "RegisterFreeBusy", "RestartOutlook", "ServiceEntry",
                                     "SorvanStoreABLogon", "SorvanStoreSyncFolder", "SorvanStoreSyncNow",
                                     "SorvanStoreSyncState", "UnregisterFreeBusy", "XPProviderInit"}));
}

// Both free/busy exports put Outlook's own provider back: the saved one where there is one, no
// provider where ours was set without a saved one; another provider is left alone.
TEST_F(TarnidLibraryTest, FreeBusyExportsPutOutlooksProviderBack) {
    using Plain = HRESULT();
    for (const char* name : {"RegisterFreeBusy", "UnregisterFreeBusy"}) {
        auto* entry = win32::ProcAs<Plain>(host_.EntryPoint(module_, name));
        ASSERT_NE(entry, nullptr) << name;
        const std::string ours = "{F249CD66-CED1-46f7-8634-4C6EEB1CAC59}";
        auto key = [](const char* version) {
            return std::string("SOFTWARE\\Microsoft\\Office\\") + version +
                   "\\Outlook\\SchedulingInformation\\FreeBusySupport";
        };
        auto set = [&key](const char* version, const char* value, const std::string& text) {
            ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, key(version), value, REG_SZ,
                                                    std::vector<BYTE>(text.begin(), text.end())),
                      ERROR_SUCCESS);
        };
        set("16.0", "SMTP", ours);
        set("16.0", "PRE_VYN_SMTP", "{OUTLOOK-OWN}");
        set("14.0", "SMTP", ours);
        set("12.0", "SMTP", "{SOMEONE-ELSE}");
        EXPECT_EQ(entry(), S_OK) << name;
        EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, key("16.0"), "SMTP"), "{OUTLOOK-OWN}") << name;
        EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, key("16.0"), "PRE_VYN_SMTP"), "(no value)") << name;
        EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, key("14.0"), "SMTP"), "(no value)") << name;
        EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, key("12.0"), "SMTP"), "{SOMEONE-ELSE}") << name;
    }
}

constexpr CLSID kConnectClass = {
    0x67BAD956, 0xDE55, 0x405B, {0xB8, 0x85, 0x73, 0x4C, 0x18, 0xFB, 0x43, 0x36}};

// Registration per user and per machine through the exports, the class made through the
// registry from the library it names, and the library kept while the object lives.
TEST_F(TarnidLibraryTest, RegistersTheAddinAndServesItThroughTheRegistry) {
    using Install = HRESULT(BOOL, LPCWSTR);
    using Plain = HRESULT();
    auto* install = win32::ProcAs<Install>(host_.EntryPoint(module_, "DllInstall"));
    auto* registerServer = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllRegisterServer"));
    auto* unregisterServer = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllUnregisterServer"));
    auto* canUnload = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllCanUnloadNow"));
    ASSERT_NE(install, nullptr);
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_NE(canUnload, nullptr);
    const std::string clsid = "CLSID\\{67BAD956-DE55-405B-B885-734C18FB4336}";
    const std::string addins = "Software\\Microsoft\\Office\\Outlook\\Addins\\tarnid.Connect";

    ASSERT_EQ(install(TRUE, u"User"), S_OK);
    const std::string user = "Software\\Classes\\";
    const std::string inproc =
        RegistryValueText(HKEY_CURRENT_USER, user + clsid + "\\InprocServer32", nullptr);
    EXPECT_EQ(std::filesystem::canonical(inproc), std::filesystem::canonical(SORVAN_TARNID_LIBRARY));
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, user + clsid + "\\InprocServer32", "ThreadingModel"),
              "Apartment");
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, user + "tarnid.Connect\\CurVer", nullptr),
              "tarnid.Connect.1");
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, addins, "LoadBehavior"), "3");
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, addins, "FriendlyName"),
              "Sorvan Outlook Connector Add-in");
    EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, clsid, nullptr), "(no key)") << "per user only";

    EXPECT_EQ(canUnload(), S_OK);
    IUnknown* addin = nullptr;
    ASSERT_EQ(CoCreateInstance(kConnectClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&addin)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
    IUnknown* second = nullptr;
    EXPECT_EQ(CoCreateInstance(kConnectClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&second)),
              E_FAIL)
        << "one add-in object per process";
    addin->Release();
    EXPECT_EQ(canUnload(), S_OK);

    ASSERT_EQ(install(FALSE, u"user"), S_OK);
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, user + clsid, nullptr), "(no key)");
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, user + "tarnid.Connect", nullptr), "(no key)");
    EXPECT_EQ(RegistryValueText(HKEY_CURRENT_USER, addins, "LoadBehavior"), "(no key)");
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid", "InstallPath"),
              win32::Utf16ToUtf8(win32::Utf8ToUtf16(*directory_ / "install")))
        << "the suite's own keys stay";
    EXPECT_EQ(CoCreateInstance(kConnectClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&addin)),
              REGDB_E_CLASSNOTREG);

    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, clsid, nullptr), "Connect Class");
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, addins, "LoadBehavior"), "3");
    EXPECT_EQ(install(FALSE, u"users"), S_OK) << "not \"user\": the machine's registration goes";
    EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, clsid, nullptr), "(no key)");
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, addins, "LoadBehavior"), "(no key)");
    EXPECT_EQ(unregisterServer(), S_OK);
}

// The free/busy provider's three classes registered for the machine beside the add-in, made
// through the registry alone, the library held while one of them lives; unregistration takes
// exactly their keys; RegisterFreeBusy then puts back Outlook's provider that the installation
// had replaced with ours.
TEST_F(TarnidLibraryTest, RegistersTheFreeBusyClassesBesideTheAddin) {
    using Plain = HRESULT();
    auto* registerServer = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllRegisterServer"));
    auto* unregisterServer = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllUnregisterServer"));
    auto* canUnload = win32::ProcAs<Plain>(host_.EntryPoint(module_, "DllCanUnloadNow"));
    auto* registerFreeBusy = win32::ProcAs<Plain>(host_.EntryPoint(module_, "RegisterFreeBusy"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_NE(canUnload, nullptr);
    ASSERT_NE(registerFreeBusy, nullptr);
    struct Class {
        const char* clsid;
        const char* name;
    };
    const Class classes[] = {{"{F249CD66-CED1-46F7-8634-4C6EEB1CAC59}", "FreeBusySupport"},
                             {"{1ED03383-7752-4063-B830-69C62A15D934}", "EnumFBBlock"},
                             {"{819558B2-5472-460F-BE0F-A21662EB45C4}", "FreeBusyData"}};
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, "CLSID\\{67BAD956-DE55-405B-B885-734C18FB4336}", nullptr),
              "Connect Class");
    for (const Class& c : classes) {
        const std::string key = std::string("CLSID\\") + c.clsid;
        const std::string progId = std::string("tarnid.") + c.name;
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key, nullptr), std::string("A_I") + c.name + " Class");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel"), "Both");
        EXPECT_EQ(std::filesystem::canonical(
                      RegistryValueText(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr)),
                  std::filesystem::canonical(SORVAN_TARNID_LIBRARY));
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr),
                  "{C8F7AE65-2994-4b14-AD72-C8E1315192FD}");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key + "\\ProgID", nullptr), progId + ".1");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", nullptr), progId);
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, progId + "\\CurVer", nullptr), progId + ".1");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, progId + ".1\\CLSID", nullptr), c.clsid);
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, key + "\\Programmable", nullptr),
                  std::string(c.name) == "FreeBusySupport" ? "(no value)" : "(no key)");
    }

    EXPECT_EQ(canUnload(), S_OK);
    IFreeBusySupport* support = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_A_IFreeBusySupport, nullptr, CLSCTX_INPROC_SERVER, IID_IFreeBusySupport,
                               reinterpret_cast<void**>(&support)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "a free/busy object lives";
    EXPECT_EQ(support->Placeholder2(), S_OK);
    EXPECT_EQ(support->Release(), 0u);
    EXPECT_EQ(canUnload(), S_OK);

    // The installation points Outlook at our provider and keeps Outlook's beside it.
    const std::string scheduling =
        "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\SchedulingInformation\\FreeBusySupport";
    const std::string outlooks = "{0006F049-0000-0000-C000-000000000046}";
    const std::string ours = "{F249CD66-CED1-46f7-8634-4C6EEB1CAC59}";
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, scheduling, "SMTP", REG_SZ,
                                            std::vector<BYTE>(ours.begin(), ours.end())),
              ERROR_SUCCESS);
    ASSERT_EQ(win32::test::SetRegistryValue(HKEY_LOCAL_MACHINE, scheduling, "PRE_VYN_SMTP", REG_SZ,
                                            std::vector<BYTE>(outlooks.begin(), outlooks.end())),
              ERROR_SUCCESS);

    ASSERT_EQ(unregisterServer(), S_OK);
    for (const Class& c : classes) {
        const std::string progId = std::string("tarnid.") + c.name;
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, std::string("CLSID\\") + c.clsid, nullptr),
                  "(no key)");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, progId, nullptr), "(no key)");
        EXPECT_EQ(RegistryValueText(HKEY_CLASSES_ROOT, progId + ".1", nullptr), "(no key)");
    }
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Sorvan Raruderiz\\Tarnid", "InstallPath"),
              win32::Utf16ToUtf8(win32::Utf8ToUtf16(*directory_ / "install")))
        << "the suite's own keys stay";
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, scheduling, "SMTP"), ours)
        << "Outlook's setting is not ours to undo";
    EXPECT_EQ(CoCreateInstance(CLSID_A_IFreeBusySupport, nullptr, CLSCTX_INPROC_SERVER, IID_IFreeBusySupport,
                               reinterpret_cast<void**>(&support)),
              REGDB_E_CLASSNOTREG);

    EXPECT_EQ(registerFreeBusy(), S_OK);
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, scheduling, "SMTP"), outlooks);
    EXPECT_EQ(RegistryValueText(HKEY_LOCAL_MACHINE, scheduling, "PRE_VYN_SMTP"), "(no value)");
}

// The export, found with dlsym as an outside program finds it, writes a message of the host's into
// a file through the library's start and stop: the file holds what the convertor's Convert gives
// for the same message and user, and Python's email reads it, also while the provider runs in the
// process. A longer file left there is cut to the text, and its checks come before anything
// starts.
TEST_F(TarnidLibraryTest, MapiToMimeFileThroughTheLibrary) {
    using ToFile = HRESULT(LPMESSAGE, LPCSTR, LPCSTR, LPCSTR, LPADRBOOK);
    // The library's file opened as any program opens it (the suite loaded it already: this takes
    // one more reference on the same copy).
    void* library = ::dlopen(std::string(SORVAN_TARNID_LIBRARY).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    void* symbol = ::dlsym(library, "MAPIToMIMEFile");
    ASSERT_NE(symbol, nullptr) << ::dlerror();
    const auto toFile = reinterpret_cast<ToFile*>(symbol);
    EXPECT_EQ(reinterpret_cast<void*>(win32::ProcAs<ToFile>(host_.EntryPoint(module_, "MAPIToMIMEFile"))),
              symbol);
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    SPropValue values[5] = {};
    values[0].ulPropTag = PR_MESSAGE_CLASS_W;
    values[0].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"IPM.Note"));
    values[1].ulPropTag = PR_SUBJECT_W;
    values[1].Value.lpszW =
        const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"Exported \u00e4\u00f6\u00fc"));
    values[2].ulPropTag = PR_BODY_W;
    values[2].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"text\r\nGr\u00fc\u00dfe"));
    // A fixed date and identifier, so that two conversions give the same text.
    values[3].ulPropTag = PR_CLIENT_SUBMIT_TIME;
    values[3].Value.ft = {0x8A1E4000, 0x01DC8B6C};
    values[4].ulPropTag = 0x1035001F;  // PR_INTERNET_MESSAGE_ID
    values[4].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(u"<exported.1@example.org>"));
    for (const SPropValue& value : values) {
        ASSERT_EQ(message->Props().Set(value), S_OK);
    }
    const std::string path = ::testing::TempDir() + "/tarnid_export.eml";
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(100000, 'x');
    }
    EXPECT_EQ(toFile(message, "Alice", "alice@example.org", path.c_str(), nullptr), S_OK);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("MIME-Version: 1.0\r\n", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\r\nFrom: Alice <alice@example.org>\r\n"), std::string::npos) << text.substr(0, 600);
    EXPECT_EQ(text.find("xxxxxxxxxx"), std::string::npos);
    EXPECT_LT(text.size(), 2000u);

    // The convertor itself, in this process, for the same message and user.
    ASSERT_NE(ProviderGlobalInit(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer), 0);
    {
        MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"Alice"),
                                reinterpret_cast<const WCHAR*>(u"alice@example.org"), nullptr);
        IStream* stream = nullptr;
        ASSERT_EQ(convertor.Convert(message, &stream, kConvertCreateStream), S_OK);
        std::string converted;
        char buffer[4096];
        for (ULONG got = 0; SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got != 0;) {
            converted.append(buffer, got);
        }
        EXPECT_EQ(text, converted);
    }
    ProviderGlobalUninit();

    // Python's email reads the file: its subject, sender, body, and no defect.
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (const unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0xF];
    }
    const std::vector<std::string> read =
        sorvan::testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CONVERTOR_PEER, hex + "\n");
    const auto has = [&read](const std::string& line) {
        return std::find(read.begin(), read.end(), line) != read.end();
    };
    EXPECT_TRUE(has("subject Exported \u00e4\u00f6\u00fc"));
    EXPECT_TRUE(has("from Alice|alice@example.org"));
    EXPECT_TRUE(has("message-id <exported.1@example.org>"));
    std::string lines;
    for (const std::string& line : read) {
        lines += line + "\n";
    }
    EXPECT_TRUE(has("body text/plain text\\r\\nGr\u00fc\u00dfe") ||
                has("body text/plain text\\nGr\u00fc\u00dfe"))
        << lines;
    EXPECT_TRUE(has("defects 0"));

    // In a process where the provider runs already (started by MAPI with its own memory
    // functions), the export shares that runtime.
    LPMSPROVIDER provider = nullptr;
    ULONG version = 0;
    ASSERT_EQ(StartStore(&provider, 0x10010, &version), S_OK);
    std::remove(path.c_str());
    EXPECT_EQ(toFile(message, "Alice", "alice@example.org", path.c_str(), nullptr), S_OK);
    std::ifstream again(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), text);
    ULONG flags = 0;
    EXPECT_EQ(provider->Shutdown(&flags), S_OK);
    provider->Release();

    EXPECT_EQ(toFile(message, "", "alice@example.org", path.c_str(), nullptr), E_INVALIDARG);
    std::remove(path.c_str());
    store->Release();
    ::dlclose(library);
}

// The library carries its version block: the numbers the build set, read from its file.
TEST_F(TarnidLibraryTest, CarriesItsVersion) {
    VersionNumbers numbers{};
    ASSERT_TRUE(ReadLibraryVersion(SORVAN_TARNID_LIBRARY, &numbers));
    EXPECT_EQ(numbers, ParseProductVersion(SORVAN_PRODUCT_VERSION));
}

TEST_F(TarnidLibraryTest, ProvidersStartAndStopTheRuntime) {
    const int threadsBefore = ThreadCount();
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    for (int round = 0; round < 2; ++round) {  // the second round starts a fresh runtime
        SCOPED_TRACE(round);
        LPMSPROVIDER store = nullptr;
        ULONG version = 0;
        ASSERT_EQ(StartStore(&store, 0x10010, &version), S_OK);
        EXPECT_EQ(version, 0x10010u);
        EXPECT_GT(ThreadCount(), threadsBefore);  // the main cron's scheduler at least

        LPXPPROVIDER transport = nullptr;
        version = 0;
        ASSERT_EQ(xpInit_(module_, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, 0x10010,
                          &version, &transport),
                  S_OK);
        EXPECT_EQ(version, 0x10010u);

        // A transport logon without a support object or profile is refused, nothing handed out.
        LPMAPIERROR error = nullptr;
        LPXPLOGON logon = nullptr;
        EXPECT_EQ(transport->TransportLogon(nullptr, 0, nullptr, nullptr, &error, &logon), E_INVALIDARG);
        EXPECT_EQ(logon, nullptr);
        ULONG flags = 0;
        EXPECT_EQ(store->Shutdown(&flags), S_OK);

        store->Release();
        EXPECT_GT(ThreadCount(), threadsBefore);  // the transport still holds the runtime
        transport->Release();
        EXPECT_EQ(ThreadCount(), threadsBefore);
        EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore);
    }
}

// The address book provider starts the runtime like the others, answers its own identifier beside
// IABProvider, and refuses MAPI's logon of it with every out value emptied.
TEST_F(TarnidLibraryTest, AddressBookProviderRefusesEveryLogon) {
    const int threadsBefore = ThreadCount();
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    LPABPROVIDER book = nullptr;
    ULONG version = 0;
    ASSERT_EQ(abInit_(module_, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, 0x10010,
                      &version, &book),
              S_OK);
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(version, 0x10010u);
    EXPECT_GT(ThreadCount(), threadsBefore);

    struct Asked {
        const IID* iid;
        HRESULT result;
    };
    const Asked asked[] = {{&IID_IUnknown, S_OK},
                           {&IID_IABProvider, S_OK},
                           {&IID_SORVAN_IAddrBook, S_OK},
                           {&IID_IMSProvider, E_NOINTERFACE},
                           {&IID_IABLogon, E_NOINTERFACE}};
    for (const Asked& each : asked) {
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(book->QueryInterface(*each.iid, &object), each.result);
        if (each.result == S_OK) {
            EXPECT_EQ(object, static_cast<void*>(book));
            book->Release();
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }

    ULONG securitySize = 7;
    auto* security = reinterpret_cast<LPBYTE>(1);
    auto* error = reinterpret_cast<LPMAPIERROR>(1);
    auto* logon = reinterpret_cast<LPABLOGON>(1);
    char profile[] = "demo";
    EXPECT_EQ(book->Logon(nullptr, 0, profile, 0, &securitySize, &security, &error, &logon),
              MAPI_E_FAILONEPROVIDER);
    EXPECT_EQ(securitySize, 0u);
    EXPECT_EQ(security, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(logon, nullptr);
    ULONG flags = 0;
    EXPECT_EQ(book->Shutdown(&flags), S_OK);

    book->Release();
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore);

    // An older MAPI is refused and leaves the runtime idle.
    EXPECT_EQ(abInit_(module_, nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, 0, 0x1000F,
                      &version, &book),
              MAPI_E_VERSION);
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(TarnidLibraryTest, OlderMapiIsRefusedAndTheRuntimeLeftIdle) {
    const int threadsBefore = ThreadCount();
    LPMSPROVIDER store = nullptr;
    ULONG version = 0;
    EXPECT_EQ(StartStore(&store, 0x1000F, &version), MAPI_E_VERSION);
    EXPECT_EQ(version, 0x10010u);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(TarnidLibraryTest, MissingBrandingTextFailsAndARetryStartsOnce) {
    const int threadsBefore = ThreadCount();
    const std::string branding = *directory_ / "install/lang/tarnidRes32";
    std::filesystem::rename(branding, branding + ".away");
    {
        std::FILE* file = std::fopen(branding.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("sorvan-resources 1\nstring 106 A\nstring 107 B\nstring 108 C\nstring 109 D\nicon 0 x\n",
                   file);
        std::fclose(file);
    }
    LPMSPROVIDER store = nullptr;
    EXPECT_EQ(StartStore(&store), E_FAIL);  // no text 142
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    std::filesystem::rename(branding + ".away", branding);
    ASSERT_EQ(StartStore(&store), S_OK);
    store->Release();
    EXPECT_EQ(ThreadCount(), threadsBefore);
}

// The service entry through profile administration: a new service gets the creation defaults and
// the store's identity, and its provider's display name from the given account and the brand.
TEST_F(TarnidLibraryTest, TheServiceEntryPreparesANewService) {
    mapi::host::ProfileAdmin admin(host_);
    MAPIUID service{};
    ASSERT_NO_FATAL_FAILURE(CreateAnnService(admin, "svc", &service));
    std::vector<mapi::host::ServiceInfo> services;
    ASSERT_EQ(mapi::host::ListServices("svc", services), S_OK);
    ASSERT_EQ(services.size(), 1u);
    LPPROFSECT section = nullptr;
    ASSERT_EQ(mapi::host::OpenProfileSectionObject("svc", service, 0, &section), S_OK);
    LPSPropValue interval = nullptr;
    ASSERT_EQ(HrGetOneProp(section, 0x66120003, &interval), S_OK);  // PR_CACHE_SYNC_INTERVAL
    EXPECT_EQ(interval->Value.ul, 1u);
    MAPIFreeBuffer(interval);
    section->Release();
    ASSERT_EQ(mapi::host::OpenProfileSectionObject("svc", services[0].providers.at(0).uid, 0, &section),
              S_OK);
    LPSPropValue name = nullptr;
    ASSERT_EQ(HrGetOneProp(section, PR_DISPLAY_NAME_W, &name), S_OK);
    EXPECT_EQ(std::u16string(name->Value.lpszW).rfind(u"ann - ", 0), 0u);
    EXPECT_GT(std::u16string(name->Value.lpszW).size(), 6u) << "the brand follows";
    MAPIFreeBuffer(name);
    section->Release();
    EXPECT_EQ(admin.DeleteService("svc", service), S_OK);
}

// The service's configuration dialog runs inside the library; its Browse button opens the library's
// file dialog, which this program's file-dialog policy answers (the channel the program exports):
// the chosen name, with the dialog's default extension added, shows in the offline-store field.
TEST_F(TarnidLibraryTest, TheConfigurationDialogsFilePickerIsAnsweredByTheProgram) {
    mapi::host::ProfileAdmin admin(host_);
    MAPIUID service{};
    ASSERT_NO_FATAL_FAILURE(CreateAnnService(admin, "picker", &service));

    const std::u16string chosen = u"/tmp/picked/ann-offline";
    std::vector<ui::FileDialogRequest> asked;
    std::mutex askedLock;
    ui::FileDialogPolicy previous = ui::SetFileDialogPolicy([&](const ui::FileDialogRequest& request) {
        std::lock_guard guard(askedLock);
        asked.push_back(request);
        return std::optional<std::u16string>(chosen);
    });
    std::u16string shown;
    bool browsed = false;
    std::thread user([&] {
        const HWND dialog = ui::test::WaitForDialog(static_cast<int>(sorvan::kConfigDialogTemplate),
                                                    std::chrono::seconds(20));
        if (dialog == nullptr) {
            return;
        }
        browsed = ui::test::PressButton(dialog, sorvan::kConfigBrowseButton);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (
            browsed && std::chrono::steady_clock::now() < deadline &&
            (!ui::test::ReadText(dialog, sorvan::kConfigPstField, &shown) || shown.rfind(chosen, 0) != 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)ui::test::PressButton(dialog, IDCANCEL);
    });
    std::string error;
    const HRESULT configured =
        admin.ConfigureService("picker", service, 0, nullptr, SERVICE_UI_ALWAYS, &error);
    user.join();
    ui::SetFileDialogPolicy(std::move(previous));
    EXPECT_EQ(configured, MAPI_E_USER_CANCEL) << error;
    EXPECT_TRUE(browsed);
    EXPECT_EQ(shown, chosen + u".pst");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].open);
    EXPECT_EQ(asked[0].defaultExtension, u"pst");
    EXPECT_EQ(asked[0].filter, u"PST Files (*.pst)|*.pst||");
    EXPECT_EQ(admin.DeleteService("picker", service), S_OK);
}

// MAPI's logons of one profile through the library against the mailbox server: the client's and
// the spooler's at once, one connection a side; after the logoff, the providers' shutdown and
// release, every thread of theirs is joined and no MAPI block is left.
TEST_F(TarnidLibraryTest, StoreAndSpoolerLogOnToTheMailboxServerAndLeaveNothing) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    MakeMailboxProfile("mailbox", peer.ImapPort(), u"alicepw");
    const int threadsBefore = ThreadCount();
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    auto logons = [&peer] { return CommandLogCount(peer, kLogin) + CommandLogCount(peer, kAuthenticate); };
    const std::size_t logonsBefore = logons();
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        ULONG lowLevel = 0;
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "mailbox", 0, &session, &error, &lowLevel), S_OK)
            << error;
        ASSERT_EQ(session->SpoolerLogon(&error, &lowLevel), S_OK) << error;
        EXPECT_NE(session->Store(), nullptr);
        EXPECT_NE(session->SpoolerStore(), nullptr);
        EXPECT_NE(session->Store(), session->SpoolerStore());
        // The profile's values proved once over a connection of their own, then one connection a
        // side, and one of the store side's folder watcher, which logs on from its own thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (logons() - logonsBefore < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(logons() - logonsBefore, 4u);
        EXPECT_EQ(CommandLogCount(peer, "\"command\": \"VYNGETID\""), 2u) << "one store opened a side";

        ULONG type = 0;
        LPUNKNOWN root = nullptr;
        EXPECT_EQ(session->Store()->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &root), S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        if (root != nullptr) {
            root->Release();
        }

        // The address book logon of the store MAPI opened, and the root's (empty) folder list.
        using StoreABLogon = HRESULT(IMsgStore*, IABLogon**, LPMAPITABLE*);
        HMODULE module = nullptr;
        ASSERT_EQ(host.LoadProviderLibrary(SORVAN_TARNID_LIBRARY, &module, &error), S_OK) << error;
        auto* storeABLogon = win32::ProcAs<StoreABLogon>(host.EntryPoint(module, "SorvanStoreABLogon"));
        ASSERT_NE(storeABLogon, nullptr);
        EXPECT_EQ(storeABLogon(session->Store(), nullptr, nullptr), E_INVALIDARG);
        IABLogon* book = nullptr;
        LPMAPITABLE folders = nullptr;
        ASSERT_EQ(storeABLogon(session->Store(), &book, &folders), S_OK);
        ASSERT_NE(book, nullptr);
        ULONG rows = 99;
        EXPECT_EQ(folders->GetRowCount(0, &rows), S_OK);
        EXPECT_EQ(rows, 0u);
        folders->Release();
        LPUNKNOWN bookRoot = nullptr;
        EXPECT_EQ(book->OpenEntry(0, nullptr, nullptr, 0, &type, &bookRoot), S_OK);
        EXPECT_EQ(type, MAPI_ABCONT);
        if (bookRoot != nullptr) {
            bookRoot->Release();
        }
        book->Release();
        EXPECT_EQ(session->Logoff(), S_OK);
    }
    EXPECT_EQ(ThreadCount(), threadsBefore) << "every thread joined";
    EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore) << "every MAPI block given back";
}

// A cached profile logs on from its local store and connects to the server afterwards, from its
// connection checker's thread. MAPI's logoff and the providers' shutdown coming while that
// connection is still being made (the server holds back its answer to the store's opening) wait
// for it: the store wrapper the connect still held is let go while MAPI's allocation routines are
// there, and every MAPI block is given back.
TEST_F(TarnidLibraryTest, ACachedProfilesShutdownDuringItsBackgroundConnectLeavesNothing) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    Account account;
    account.pst = win32::Utf8ToUtf16(*directory_ / "cached-exit.pst");
    TarnidSuite::MakeMailboxProfile("cachedexit", peer.ImapPort(), account);
    ASSERT_NE(
        peer.Control(R"({"op": "fault", "kind": "delay", "command": "VYNGETID", "seconds": 2, "count": 1})")
            .find("\"ok\": true"),
        std::string::npos);
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    const int threadsBefore = ThreadCount();
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "cachedexit", 0, &session, &error), S_OK) << error;
        ASSERT_EQ(session->SpoolerLogon(&error), S_OK) << error;
        // The server logs the store's opening before it holds the answer back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (CommandLogCount(peer, "\"command\": \"VYNGETID\"") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(CommandLogCount(peer, "\"command\": \"VYNGETID\""), 1u) << "the background connect came";
        EXPECT_EQ(session->Logoff(), S_OK);
    }
    EXPECT_EQ(ThreadCount(), threadsBefore) << "every thread joined";
    EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore) << "every MAPI block given back";
}

// A connection dropped at each step of MAPI's logon fails it cleanly (nothing kept, the reason
// given) and the next logon of the same profile works. A first logon has proved the profile's
// values, so the session starts met are the store connection's: the short one, then the full one
// (a rule that changes nothing, "delay" of no seconds, lets the short one through). A drop of
// every attempt fails the logon; one drop alone is retried over a new connection.
TEST_F(TarnidLibraryTest, ADropAtEachStepOfTheLogonFailsCleanlyAndTheNextWorks) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    MakeMailboxProfile("dropping", peer.ImapPort(), u"alicepw");
    struct Case {
        const char* step;
        std::vector<std::string> rules;
        bool fails;
    };
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "dropping", 0, &session, &error), S_OK) << error;
        EXPECT_EQ(session->Logoff(), S_OK);
    }
    const Case cases[] = {
        {"logon",
         {R"({"op": "fault", "kind": "drop", "command": "AUTHENTICATE", "after_bytes": 0, "count": -1})"},
         true},
        {"short session start",
         {R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 0, "count": -1})"},
         true},
        {"full session start",
         {R"({"op": "fault", "kind": "delay", "command": "VYNSTART", "seconds": 0, "count": 1})",
          R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 0, "count": -1})"},
         true},
        {"VYNLIST",
         {R"({"op": "fault", "kind": "drop", "command": "VYNLIST", "after_bytes": 0, "count": -1})"},
         true},
        {"first request after the connection",
         {R"({"op": "fault", "kind": "drop_request", "command": "*", "after_bytes": 3, "count": -1})"},
         true},
        // One drop alone: the store's connection is made again and the logon goes through.
        {"one short session start",
         {R"({"op": "fault", "kind": "drop", "command": "VYNSTART", "after_bytes": 0, "count": 1})"},
         false},
    };
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        for (const std::string& rule : c.rules) {
            ASSERT_NE(peer.Control(rule).find("\"ok\": true"), std::string::npos) << rule;
        }
        {
            mapi::host::MapiHost host;
            std::unique_ptr<mapi::host::MapiSession> session;
            std::string error;
            ULONG lowLevel = 0;
            const HRESULT result =
                mapi::host::MapiSession::Logon(host, "dropping", 0, &session, &error, &lowLevel);
            EXPECT_EQ(FAILED(result), c.fails) << std::hex << result << " " << error;
            EXPECT_EQ(session == nullptr, c.fails);
            EXPECT_EQ(error.empty(), !c.fails);
            if (session != nullptr) {
                EXPECT_EQ(session->Logoff(), S_OK);
            }
        }
        ASSERT_NE(peer.Control(R"({"op": "clear_faults"})").find("\"ok\": true"), std::string::npos);
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "dropping", 0, &session, &error), S_OK) << error;
        EXPECT_EQ(session->Logoff(), S_OK);
    }
    EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore);
}

// A server that falls silent during MAPI's logon: the library's read on the logon's thread shows the
// I/O progress dialog once ten seconds passed without a line (through the listener registry its
// start-up made), in the one set of windows the process has, where this program's scripted user
// finds it; the user's OK ends the wait and the dialog goes. This test waits the dialog's ten
// seconds for real: the library's clock is its own.
TEST_F(TarnidLibraryTest, ASilentServerShowsTheProgressDialogAndItsOkEndsTheWait) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    MakeMailboxProfile("silent", peer.ImapPort(), u"alicepw");
    ASSERT_NE(
        peer.Control(
                R"({"op": "fault", "kind": "delay", "command": "CAPABILITY", "seconds": 45, "count": 1})")
            .find("\"ok\": true"),
        std::string::npos);
    std::atomic<bool> pressed{false};
    std::atomic<bool> gone{false};
    std::thread user([&] {
        HWND dialog =
            ui::test::WaitForDialog(static_cast<int>(kIoProgressTemplate), std::chrono::seconds(40));
        if (dialog != nullptr && ui::test::PressButton(dialog, IDOK)) {
            pressed = true;
            gone = ui::test::WaitForWindowGone(dialog, std::chrono::seconds(30));
        }
    });
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        const HRESULT result = mapi::host::MapiSession::Logon(host, "silent", 0, &session, &error);
        // The wait given up fails the connection it was on; a later one may carry the logon.
        EXPECT_EQ(session != nullptr, SUCCEEDED(result)) << std::hex << result << " " << error;
        if (session != nullptr) {
            EXPECT_EQ(session->Logoff(), S_OK);
        }
    }
    user.join();
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(gone);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

// The logon's password warning reaches the shell through the library's tray icon: a password
// that expires in two days (the server's state for alice) is told in a warning balloon. The first
// profile's logon tells it before the add-in is connected (the host loads it after MAPI's logon),
// so only recorded; the host stand-in then loads the registered add-in from the library, whose
// connection finds the first profile's store and shows the icon; a second profile's logon shows
// the balloon. The runtime's stop takes the icon away again.
TEST_F(TarnidLibraryTest, APasswordExpiringInTwoDaysReachesTheShellAsABalloon) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    ASSERT_NE(peer.Control(R"({"op": "set_user", "user": "alice", "passwd_status": 2, "passwd_validity": 2})")
                  .find("\"ok\": true"),
              std::string::npos);
    MakeMailboxProfile("first", peer.ImapPort(), u"alicepw");
    MakeMailboxProfile("expiring", peer.ImapPort(), u"alicepw");
    // The logon's question whether to change the password now: not now.
    ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([](const ui::MessageBoxRequest& box) {
        return (box.type & MB_TYPEMASK) == MB_YESNO ? IDNO : ui::DefaultButton(box.type);
    });
    ui::test::ClearShellCalls();
    auto passwordBalloons = [] {
        std::vector<ui::test::ShellCall> found;
        for (const auto& call : ui::test::ShellCalls()) {
            if ((call.flags & NIF_INFO) != 0 && call.result && call.infoTitle == u"Password") {
                found.push_back(call);
            }
        }
        return found;
    };
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> first;
        std::unique_ptr<mapi::host::MapiSession> second;
        std::string error;
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "first", 0, &first, &error), S_OK) << error;
        EXPECT_TRUE(passwordBalloons().empty()) << "no add-in yet: nothing to show it on";
        using Install = HRESULT(BOOL, LPCWSTR);
        auto* install = win32::ProcAs<Install>(host_.EntryPoint(module_, "DllInstall"));
        ASSERT_NE(install, nullptr);
        ASSERT_EQ(install(TRUE, u"user"), S_OK);
        outlook::StandInOptions options;
        options.store = first->Store();
        auto outlook = std::make_unique<outlook::StandIn>(options);
        ASSERT_EQ(outlook->LoadAddins(), 1);
        EXPECT_EQ(outlook->LastConnectionResult(), S_OK);
        EXPECT_EQ(outlook->ApplicationSinks(), 1u);
        ASSERT_EQ(ui::test::ShellIcons().size(), 1u) << "the add-in's connection shows the icon";
        ASSERT_EQ(mapi::host::MapiSession::Logon(host, "expiring", 0, &second, &error), S_OK) << error;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (passwordBalloons().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto balloons = passwordBalloons();
        ASSERT_EQ(balloons.size(), 1u) << "the password balloon reaches the shell once";
        EXPECT_EQ(balloons[0].info.rfind(u"Your password expires in 2 days.", 0), 0u)
            << win32::Utf16ToUtf8(balloons[0].info);
        EXPECT_EQ(balloons[0].infoFlags, static_cast<DWORD>(NIIF_WARNING));
        EXPECT_EQ(balloons[0].timeout, 10u);
        const auto icons = ui::test::ShellIcons();
        ASSERT_EQ(icons.size(), 1u) << "the library's icon, shown";
        EXPECT_EQ(icons[0].tip, u"Sorvan Connector");
        outlook.reset();  // the add-in disconnected and released
        EXPECT_EQ(install(FALSE, u"user"), S_OK);
        EXPECT_EQ(second->Logoff(), S_OK);
        EXPECT_EQ(first->Logoff(), S_OK);
    }
    ui::SetMessageBoxPolicy(previous);
    EXPECT_TRUE(ui::test::ShellIcons().empty()) << "the runtime's stop deletes the icon";
    ASSERT_NE(peer.Control(R"({"op": "set_user", "user": "alice", "passwd_status": 0, "passwd_validity": 0})")
                  .find("\"ok\": true"),
              std::string::npos);
}

// A refused password answers MAPI_E_LOGON_FAILED, with nothing kept.
TEST_F(TarnidLibraryTest, ARefusedPasswordFailsTheLogon) {
    sorvan::testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    MakeMailboxProfile("refused", peer.ImapPort(), u"nope");
    const std::int64_t blocksBefore = mapi::test::LiveBlockCount();
    {
        mapi::host::MapiHost host;
        std::unique_ptr<mapi::host::MapiSession> session;
        std::string error;
        EXPECT_EQ(mapi::host::MapiSession::Logon(host, "refused", 0, &session, &error), MAPI_E_LOGON_FAILED)
            << error;
        EXPECT_EQ(session, nullptr);
    }
    EXPECT_EQ(mapi::test::LiveBlockCount(), blocksBefore);
}

// The child finds the same installation through the inherited environment, so only the binding of
// MAPI's functions can fail it.
TEST_F(TarnidLibraryTest, AHostWithoutMapiFunctionsGetsEFail) {
    const std::string output = RunCommand(SORVAN_TARNID_WITHOUT_HOST + " " + SORVAN_TARNID_LIBRARY + " 2>&1");
    EXPECT_NE(output.find("the start-up step \"MAPI functions\" failed"), std::string::npos) << output;
    EXPECT_NE(output.find("80004005\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace sorvan
