/*
 * Adds, configures, tests and reads the SORVAN message service of a MAPI profile, and logs
 * sessions on through it. Settings reach the service in two ways: as property arrays handed to its
 * entry function, or written straight into its profile section before a logon. The online logons
 * first make sure the service exists, point it at the target server, put the target's trust in the
 * registry for the length of the session, and only then log on. Results come back as an HRESULT, a
 * bool with an error text, or a report naming the step that failed.
 */
#include "tools/sorvan/profile_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/prop_value_makers.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/session.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/message_box.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/folder_operations.h"
#include "tools/sorvan/logon_prompt.h"

namespace sorvan::cli {

namespace {

// The service lists its two providers by section name, and each provider section gives its
// resource type. StoreProvider and StoreStatus look for the store by that type, so the types here
// have to stay in step with them.
constexpr char kServiceDescription[] =
    "[Services]\nSORVAN=Sorvan Raruderiz\n\n[SORVAN]\nPR_SERVICE_DLL_NAME=libtarnid.so\n"
    "Providers=SORVAN_MS,SORVAN_XP\n\n"
    "[SORVAN_MS]\nPR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\nPR_DISPLAY_NAME=Sorvan Raruderiz\n\n"
    "[SORVAN_XP]\nPR_RESOURCE_TYPE=MAPI_TRANSPORT_PROVIDER\nPR_DISPLAY_NAME=Sorvan Raruderiz\n";

// Copies the first service named SORVAN into *found. False means either that the list could not be
// read or that no such service is in it, and *found is then left untouched.
bool FindService(const std::string& profile, mapi::host::ServiceInfo* found) {
    std::vector<mapi::host::ServiceInfo> services;
    if (FAILED(mapi::host::ListServices(profile, services))) {
        return false;
    }
    for (const mapi::host::ServiceInfo& service : services) {
        if (service.name == "SORVAN") {
            *found = service;
            return true;
        }
    }
    return false;
}

// The profile's service, added with `settings` when it has none.
bool EnsureService(const std::string& profile, const ProfileSettings& settings,
                   mapi::host::ServiceInfo* service, std::string* error) {
    // A service already in the profile is taken as it is; `settings` matters only when one has to
    // be added.
    if (FindService(profile, service)) {
        return true;
    }
    if (!AddMessageService(profile, settings, error)) {
        return false;
    }
    // Adding reports success but not the service's details, so a second lookup fills *service with
    // the uid the callers need.
    if (!FindService(profile, service)) {
        *error = "the message service was not added";
        return false;
    }
    return true;
}

// The pointer leads into service.providers, so it is valid only while that ServiceInfo lives and
// its provider list is unchanged. Null when no provider is a store.
const MAPIUID* StoreProvider(const mapi::host::ServiceInfo& service) {
    for (const mapi::host::ProviderInfo& provider : service.providers) {
        if (provider.resourceType == MAPI_STORE_PROVIDER) {
            return &provider.uid;
        }
    }
    return nullptr;
}

// The message service's own section of the profile (the caller releases it); null when the
// profile has no service or the section cannot be opened.
LPPROFSECT OpenServiceSection(const std::string& profile, mapi::host::ServiceInfo* service) {
    LPPROFSECT section = nullptr;
    // *service is filled by the lookup before the section is opened, so callers can go on to use
    // its provider list.
    if (!FindService(profile, service) ||
        FAILED(mapi::host::OpenProfileSectionObject(profile, service->uid, 0, &section))) {
        return nullptr;
    }
    return section;
}

// Calls the service's entry function as a MAPI host would, with a support object and a provider
// admin made for this one service. *error changes only when the entry returns a text or the admin
// cannot supply one; callers should look at the HRESULT for success.
HRESULT RunServiceEntry(const std::string& profile, const mapi::host::ServiceInfo& service, ULONG context,
                        ULONG flags, std::vector<SPropValue>& given, std::string* error) {
    // Declared first so that it outlives the support object, which it creates and which is
    // released before the function returns.
    mapi::host::MapiHost host;
    mapi::host::CSupport* support =
        host.NewSupport(mapi::host::SupportKind::kServiceConfig, profile, service.uid, 0);
    LPPROVIDERADMIN admin = nullptr;
    HRESULT hr = mapi::host::OpenProviderAdmin(profile, service.uid, &admin);
    if (SUCCEEDED(hr)) {
        LPMAPIERROR failure = nullptr;
        hr = ServiceEntry(nullptr, nullptr, support, 0, flags, context, static_cast<ULONG>(given.size()),
                          given.data(), admin, &failure);
        // The text is copied before the structure that holds it is freed. The structure may be
        // null, which MAPIFreeBuffer accepts.
        if (failure != nullptr && failure->lpszError != nullptr) {
            *error = failure->lpszError;
        }
        MAPIFreeBuffer(failure);
        admin->Release();
    }
    support->Release();
    return hr;
}

// Returns the property as UTF-8, or an empty string when it is missing or null. `tag` has to name
// a wide string property, because the value is read through lpszW.
std::string ReadText(LPPROFSECT section, ULONG tag) {
    LPSPropValue value = nullptr;
    std::string text;
    if (SUCCEEDED(HrGetOneProp(section, tag, &value)) && value->Value.lpszW != nullptr) {
        text = win32::Utf16ToUtf8(win32::WideView(value->Value.lpszW));
    }
    MAPIFreeBuffer(value);
    return text;
}

}  // namespace

bool EnsureMessageService(const std::string& profile, const ProfileSettings& settings, std::string* error) {
    mapi::host::ServiceInfo service;
    return EnsureService(profile, settings, &service, error);
}

// Works in two stages: the host first creates the service in the profile from the description
// above, then the service's own entry is called with MSG_SERVICE_CREATE to store its initial
// settings.
bool AddMessageService(const std::string& profile, const ProfileSettings& settings, std::string* error) {
    // Has to come before the service entry runs: this code frees what the entry allocates with
    // MAPIFreeBuffer, so both sides need the same allocator.
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceDescription description;
    std::string parseError;
    if (!mapi::host::ParseServiceDescription(kServiceDescription, "SORVAN", description, parseError)) {
        *error = "the service description does not parse: " + parseError;
        return false;
    }
    mapi::host::MapiHost host;
    mapi::host::ProfileAdmin admin(host);
    MAPIUID uid{};
    if (FAILED(admin.CreateService(profile, description, 0, nullptr, 0, &uid, error))) {
        return false;
    }
    mapi::host::ServiceInfo service;
    // The entry call needs the full ServiceInfo and not just a uid, so the new service is looked
    // up by name.
    if (!FindService(profile, &service)) {
        *error = "the message service was not added";
        return false;
    }
    std::string host_name = "127.0.0.1";
    unsigned port = 0;
    if (!settings.Embedded()) {
        (void)SplitServer(settings.server, &host_name, &port);
    }
    // Named variables, not temporaries, because the property array below is built from their
    // c_str() pointers and is used until the entry call returns.
    const std::u16string server = win32::Utf8ToUtf16(host_name);
    const std::u16string user = win32::Utf8ToUtf16(settings.user);
    const std::u16string password = win32::Utf8ToUtf16(settings.password);
    // The values the configuration dialog gives a new service.
    std::vector<SPropValue> given = {
        TextProp(PR_SERVER_NAME, server.c_str()),
        LongProp(PR_SERVER_PORTS, port),
        LongProp(PR_SERVER_SSL_CONNECTION, settings.Tls() ? 1 : 0),
        TextProp(PR_USER_ACCOUNT_NAME, user.c_str()),
        TextProp(PR_USER_PASSWORD, password.c_str()),
        TextProp(PR_USER_DISPLAY_NAME, u""),
        TextProp(PR_USER_EMAIL_ADDRESS, u""),
        LongProp(PR_EMPTY_SENDER_ENTRYID, 0),
        LongProp(PR_EMPTY_SENDER_SEARCH_KEY, 0),
        TextProp(PR_ALIAS_EMAILS, u"   "),
        LongProp(PR_SYSTRAY_MESSAGE_FILTER, 15),
    };
    std::string failure;
    const HRESULT hr = RunServiceEntry(profile, service, MSG_SERVICE_CREATE, 0, given, &failure);
    if (FAILED(hr)) {
        *error = "the service entry failed: " + failure;
        return false;
    }
    return true;
}

// Runs the service's configuration with its user interface allowed, while message boxes go to
// stderr and are answered from `yes`. The dialogs, profile services, registry and box policy are
// set for the whole process, so two tests must not overlap in one process.
HRESULT TestMessageService(const std::string& profile, const TestTarget& target, bool yes,
                           std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    if (!FindService(profile, &service)) {
        *error = "the profile has no message service";
        return MAPI_E_NOT_FOUND;
    }
    ProfileContext::CreateProfileRegistry();
    SetServiceDialogs(std::make_shared<CommandLineDialogs>());
    // Starts from the current services and replaces only the trust lookup. The lookup holds its
    // own copy of the trust and gives it for any profile name asked.
    ProfileServices services = GetProfileServices();
    const TeskelSSL::TrustSettings trust = target.trust;
    services.profileTrust = [trust](std::string_view) { return trust; };
    SetProfileServices(services);
    const ui::MessageBoxPolicy previous = ui::SetMessageBoxPolicy([yes](const ui::MessageBoxRequest& box) {
        std::fprintf(stderr, "[%s] %s\n", win32::Utf16ToUtf8(box.caption).c_str(),
                     win32::Utf16ToUtf8(box.text).c_str());
        // The mask drops the icon and default-button bits: MB_YESNO with MB_ICONQUESTION is 0x24,
        // and masked with 0xF it is 4, which is MB_YESNO. Comparing the raw type would miss such
        // boxes.
        if ((box.type & MB_TYPEMASK) == MB_YESNO) {
            return yes ? IDYES : IDNO;
        }
        // Boxes of other kinds get the button they would have preselected, so nothing waits for a
        // person.
        return ui::DefaultButton(box.type);
    });
    const std::u16string server = win32::Utf8ToUtf16(target.host);
    // Only the connection is passed; the account and password are not part of the target.
    std::vector<SPropValue> given = {
        TextProp(PR_SERVER_NAME, server.c_str()),
        LongProp(PR_SERVER_PORTS, target.port),
        LongProp(PR_SERVER_SSL_CONNECTION, target.tls ? 1 : 0),
    };
    const HRESULT hr =
        RunServiceEntry(profile, service, MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED, given, error);
    // No return lies between the set-up above and this point, so a failed entry call is cleaned up
    // like a successful one. A return added in between would leave the hooks installed.
    ui::SetMessageBoxPolicy(previous);
    SetServiceDialogs(nullptr);
    SetProfileServices({});
    ProfileContext::DestroyProfileRegistry();
    return hr;
}

namespace {

// Ends in a backslash because the profile name is appended directly to form that profile's key.
constexpr char16_t kTrustKey[] = u"Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\";

// The trust kept beside the profile ("CAFile", "Pin"), which the provider library reads, set for
// a scope and put back as it was. Commands of one home run at once (a watch beside a send, three
// lists) and each sets the trust for its logon: the scopes of every process are counted in a
// state file beside the registry ("<registry>.trust-<profile>": the holders' process ids, then the
// values from before the first), under an exclusive lock of "<registry>.trust.lock" (waited for
// at most ten seconds; without it the values are set and put back as before). The first holder
// keeps the values it found, the last one puts them back; a holder killed on the way is dropped
// by the next one that looks, so the values from before are never lost.
class ScopedProfileTrust {
public:
    // Example: with CAFile "a", process 100 writes "b" and the state file says "100", "a" and an
    // empty pin. Process 200 finds that file, keeps "a" as the earlier value, makes the list "100
    // 200" and writes its own. When 100 leaves, only the list shrinks; when 200 leaves, "a" goes
    // back and the file is removed.
    ScopedProfileTrust(const std::string& profile, const TeskelSSL::TrustSettings& trust)
        : statePath_(win32::RegistryFile() + ".trust-" + SafeName(profile)) {
        const std::u16string path = kTrustKey + win32::Utf8ToUtf16(profile);
        if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            // A null key marks the scope as inert: the logon goes on with the registry as it
            // stands, and the destructor has nothing to undo.
            key_ = nullptr;
            return;
        }
        // Held to the end of the constructor, so that reading the state, setting the values and
        // writing the state are one step for other processes.
        const FileLock lock(win32::RegistryFile() + ".trust.lock");
        State state = ReadState();
        // A state file whose holders are all dead still counts as found. The registry may then
        // hold a killed process's trust, so the earlier values are taken from the file and not
        // read again.
        if (state.holders.empty() && !state.found) {
            state.caFile = Read(u"CAFile");
            state.pin = Read(u"Pin");
        }
        state.holders.push_back(static_cast<long>(::getpid()));
        Write(u"CAFile", trust.caFile);
        Write(u"Pin", trust.pinnedSha256);
        WriteState(state);
    }
    // A copy would put the values back twice and close the same key twice.
    ScopedProfileTrust(const ScopedProfileTrust&) = delete;
    ScopedProfileTrust& operator=(const ScopedProfileTrust&) = delete;
    ~ScopedProfileTrust() {
        if (key_ == nullptr) {
            return;
        }
        {
            // The inner block releases the lock before the key is closed; the lock has to cover
            // both the restore and the removal of the state file, or a new holder could read
            // values that are about to change.
            const FileLock lock(win32::RegistryFile() + ".trust.lock");
            State state = ReadState();
            std::erase(state.holders, static_cast<long>(::getpid()));
            // Dead holders were already dropped while reading, so the last living process restores
            // even when a killed one was still listed.
            if (state.holders.empty()) {
                Write(u"CAFile", state.caFile);
                Write(u"Pin", state.pin);
                // With the file gone, the next scope sees no state and records the registry's
                // values afresh.
                std::remove(statePath_.c_str());
            } else {
                WriteState(state);
            }
        }
        RegCloseKey(key_);
    }

private:
    // The two texts are the registry values from before the first holder, not the ones now in
    // force.
    struct State {
        bool found = false;         // a state file was there
        std::vector<long> holders;  // living processes only
        std::string caFile;
        std::string pin;
    };

    // An exclusive lock of a file, taken for at most ten seconds; held until the holder goes.
    class FileLock {
    public:
        // Tries without blocking up to 1000 times with 10 ms between, which makes the ten seconds.
        // O_CLOEXEC matters because a child that inherited the descriptor would keep the lock
        // alive after this process closed it.
        explicit FileLock(const std::string& path)
            : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
            for (int k = 0; fd_ >= 0 && k < 1000; ++k) {
                if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                    return;
                }
                ::usleep(10000);
            }
        }
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;
        ~FileLock() {
            // Negative when the lock file could not be opened, in which case there is nothing to
            // close.
            if (fd_ >= 0) {
                ::close(fd_);  // gives the lock back
            }
        }

    private:
        int fd_;
    };

    // Turns a profile name into something usable within a file name: "my lab/2" becomes
    // "my_lab_2", so no separator can lead to another folder. The cast is needed because isalnum
    // is undefined for negative char values.
    static std::string SafeName(const std::string& profile) {
        std::string name;
        for (const char c : profile) {
            name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    }

    // Reads the three lines WriteState makes: process ids separated by spaces, the CA file, the
    // pin. Without a file it returns an empty state with `found` false.
    State ReadState() const {
        State state;
        std::FILE* file = std::fopen(statePath_.c_str(), "r");
        if (file == nullptr) {
            return state;
        }
        state.found = true;
        char line[2048];
        // Takes one line without its line ending, so an empty value, written as a blank line,
        // comes back as an empty string.
        const auto next = [&](std::string* text) {
            if (std::fgets(line, sizeof line, file) == nullptr) {
                return false;
            }
            *text = line;
            while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) {
                text->pop_back();
            }
            return true;
        };
        std::string holders;
        if (next(&holders)) {
            long pid = 0;
            // For "100 200" it reads 100, moves past the space, reads 200, finds no further space
            // and stops. A blank line gives no number and ends the loop at once.
            for (const char* at = holders.c_str(); std::sscanf(at, "%ld", &pid) == 1;) {
                // A holder killed on the way holds nothing any more.
                if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
                    // Signal 0 sends nothing and only asks whether the process exists; EPERM means
                    // it exists but belongs to someone else. Zero and negative ids are kept out
                    // because kill would take them as process groups.
                    state.holders.push_back(pid);
                }
                at = std::strchr(at, ' ');
                if (at == nullptr) {
                    break;
                }
                ++at;
            }
            (void)next(&state.caFile);
            (void)next(&state.pin);
        }
        std::fclose(file);
        return state;
    }

    void WriteState(const State& state) const {
        // Written beside the real file and renamed over it, so a process killed while writing
        // leaves the previous state whole.
        const std::string temporary = statePath_ + ".new";
        std::FILE* file = std::fopen(temporary.c_str(), "w");
        if (file == nullptr) {
            return;
        }
        for (std::size_t k = 0; k < state.holders.size(); ++k) {
            std::fprintf(file, k == 0 ? "%ld" : " %ld", state.holders[k]);
        }
        std::fprintf(file, "\n%s\n%s\n", state.caFile.c_str(), state.pin.c_str());
        // Closing flushes the buffered text, so a full disk shows up here; the old file then stays
        // in place.
        if (std::fclose(file) == 0) {
            (void)std::rename(temporary.c_str(), statePath_.c_str());
        }
    }

    std::string Read(const char16_t* name) {
        char16_t buffer[1024] = {};
        // One character short of the buffer, because a registry string may be stored without its
        // terminator; the zeroed last element then ends the text. A value that is missing or not
        // REG_SZ reads as empty.
        DWORD size = sizeof buffer - sizeof(char16_t);
        DWORD type = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            return win32::Utf16ToUtf8(buffer);
        }
        return {};
    }

    void Write(const char16_t* name, const std::string& text) {
        // The registry wants the size in bytes with the terminator included: "ab" takes (2 + 1) *
        // 2 = 6 bytes, and an empty text takes 2.
        const std::u16string wide = win32::Utf8ToUtf16(text);
        (void)RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                             static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
    }

    std::string statePath_;
    HKEY key_ = nullptr;
};

// Points the service's section at `target`.
HRESULT PointServiceAt(const std::string& profile, const mapi::host::ServiceInfo& service,
                       const TestTarget& target) {
    // Unlike the trust, this change is lasting: the server, port and TLS setting stay in the
    // profile after the session ends. Other settings of the section are left alone.
    LPPROFSECT section = nullptr;
    HRESULT hr = mapi::host::OpenProfileSectionObject(profile, service.uid, MAPI_MODIFY, &section);
    if (FAILED(hr)) {
        return hr;
    }
    const std::u16string server = win32::Utf8ToUtf16(target.host);
    SPropValue values[] = {
        TextProp(PR_SERVER_NAME, server.c_str()),
        LongProp(PR_SERVER_PORTS, target.port),
        LongProp(PR_SERVER_SSL_CONNECTION, target.tls ? 1 : 0),
    };
    hr = section->SetProps(static_cast<ULONG>(std::size(values)), values, nullptr);
    if (SUCCEEDED(hr)) {
        // SetProps alone does not commit a section opened for modifying; the saved values are what
        // the logon then reads.
        hr = section->SaveChanges(KEEP_OPEN_READWRITE);
    }
    section->Release();
    return hr;
}

// PR_STATUS_STRING of the store's row of the status table ("" when there is none).
std::string StoreStatus(mapi::host::MapiHost& host) {
    LPMAPITABLE table = nullptr;
    if (FAILED(host.GetStatusTable(0, &table))) {
        return {};
    }
    // The order here fixes the row layout: row[0] is the resource type and row[1] the status text.
    SizedSPropTagArray<2> columns{2, {PR_RESOURCE_TYPE, PR_STATUS_STRING_W}};
    LPSRowSet rows = nullptr;
    std::string status;
    if (SUCCEEDED(
            HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
        for (ULONG r = 0; r < rows->cRows && status.empty(); ++r) {
            const SPropValue* row = rows->aRow[r].lpProps;
            // A column with no value comes back with an error tag in place of its own, so the tag
            // is checked before the union is read.
            if (row[0].ulPropTag == PR_RESOURCE_TYPE && row[0].Value.ul == MAPI_STORE_PROVIDER &&
                row[1].ulPropTag == PR_STATUS_STRING_W && row[1].Value.lpszW != nullptr) {
                status = win32::Utf16ToUtf8(win32::WideView(row[1].Value.lpszW));
            }
        }
        FreeProws(rows);
    }
    table->Release();
    return status;
}

// The store side of the profile's session, logged on as the mail client logs on: on a cached
// profile's store the client's default folders are made where missing (at the first logon of a
// new local store; later logons find them), before the spooler side's logon starts the
// synchroniser, whose first pass pairs them with the server's. False, with the step in *report,
// when the logon failed; a folder that could not be made is logged and the logon stands.
bool LogonAsClient(mapi::host::MapiHost& host, const std::string& profile,
                   std::unique_ptr<mapi::host::MapiSession>* session, StoreLogonReport* report) {
    // The report takes the result, text and low-level error straight from the logon, and only a
    // failure gets a step name.
    report->result =
        mapi::host::MapiSession::Logon(host, profile, 0, session, &report->error, &report->lowLevelError);
    if (FAILED(report->result)) {
        report->step = "Logon";
        return false;
    }
    ServiceSettings stored;
    std::string ignored;
    // An unset cached flag counts as not cached. Failing to read the settings is not an error here
    // either; it only means that no folders are made.
    if ((*session)->Store() != nullptr && ReadStoredServiceSettings(profile, &stored, &ignored) &&
        stored.useCachedStore.value_or(false)) {
        unsigned made = 0;
        if (const HRESULT hr = MakeClientFolders((*session)->Store(), &made); FAILED(hr)) {
            LogHookPrint(kLogError, "the local store's default folders were not made: %s",
                         FormatResult(hr).Text());
        }
    }
    return true;
}

// The store side, then the spooler side of the profile's session; the store's status row; `body`
// when every logon succeeded; the logoff. The outcome goes into *report.
void LogonBothSides(const std::string& profile, const std::string& installPath, const SessionBody& body,
                    StoreLogonReport* report) {
    // Declared before the session so that the session, which was logged on through it, is
    // destroyed first.
    mapi::host::MapiHost host;
    host.SetProviderFolder(installPath);
    std::unique_ptr<mapi::host::MapiSession> session;
    if (!LogonAsClient(host, profile, &session, report)) {
        return;
    }
    report->result = session->SpoolerLogon(&report->error, &report->lowLevelError);
    if (FAILED(report->result)) {
        // An open spooler store means the store part had already succeeded, so the failure is put
        // down to the transport.
        report->step = session->SpoolerStore() != nullptr ? "TransportLogon" : "SpoolerLogon";
    }
    // Read even when the transport logon failed, so the report can still show what the store says
    // about its connection. It has to be done before the logoff.
    if (session->SpoolerStore() != nullptr) {
        report->status = StoreStatus(host);
    }
    // The body runs only after both sides are logged on; a null body is allowed and turns the call
    // into a plain logon check.
    if (SUCCEEDED(report->result) && body) {
        body(host, *session);
    }
    (void)session->Logoff();  // the logons' result is the report's
}

}  // namespace

// Each step needs the one before: the service must exist to be pointed at the target, and both the
// address and the trust must be in place when the providers start. A failure in the first two
// steps returns before the registry trust is touched.
StoreLogonReport WithMapiSession(const std::string& profile, const ProfileSettings& settings,
                                 const TestTarget& target, const std::string& installPath,
                                 const SessionBody& body) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    StoreLogonReport report;
    mapi::host::ServiceInfo service;
    if (!EnsureService(profile, settings, &service, &report.error)) {
        report.result = MAPI_E_NOT_FOUND;
        return report;
    }
    report.result = PointServiceAt(profile, service, target);
    if (FAILED(report.result)) {
        report.error = "the service could not be pointed at the server";
        return report;
    }
    // The variable needs its name: an unnamed temporary would put the old trust back before the
    // logon. As it stands, the trust covers the logon, the body and the logoff.
    const ScopedProfileTrust trust(profile, target.trust);
    LogonBothSides(profile, installPath, body, &report);
    return report;
}

// Logs on with the profile exactly as stored: no service is added, no address is written and the
// registry trust is left alone.
StoreLogonReport LogonOffline(const std::string& profile, const std::string& installPath) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    StoreLogonReport report;
    LogonBothSides(profile, installPath, nullptr, &report);
    return report;
}

// Logs on the store side only, without the spooler logon. With a null `target` the profile is used
// as stored and `settings` is not looked at.
StoreLogonReport WithMapiStore(const std::string& profile, const ProfileSettings& settings,
                               const TestTarget* target, const std::string& installPath,
                               const StoreBody& body) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    StoreLogonReport report;
    // Declared ahead of the host and session so that it is destroyed after them, and empty when
    // there is no target, which leaves the registry trust unchanged.
    std::optional<ScopedProfileTrust> trust;
    if (target != nullptr) {
        mapi::host::ServiceInfo service;
        if (!EnsureService(profile, settings, &service, &report.error)) {
            report.result = MAPI_E_NOT_FOUND;
            return report;
        }
        report.result = PointServiceAt(profile, service, *target);
        if (FAILED(report.result)) {
            report.error = "the service could not be pointed at the server";
            return report;
        }
        trust.emplace(profile, target->trust);
    }
    mapi::host::MapiHost host;
    host.SetProviderFolder(installPath);
    std::unique_ptr<mapi::host::MapiSession> session;
    if (!LogonAsClient(host, profile, &session, &report)) {
        return report;
    }
    // A logon can succeed without a store; the body is then skipped and the report still says
    // success.
    if (body && session->Store() != nullptr) {
        body(session->Store());
    }
    (void)session->Logoff();  // the logon's result is the report's
    return report;
}

StoreLogonReport LogonThroughMapi(const std::string& profile, const ProfileSettings& settings,
                                  const TestTarget& target, const std::string& installPath) {
    // The null body makes this a check of both logons, with the outcome and status only in the
    // report.
    return WithMapiSession(profile, settings, target, installPath, nullptr);
}

// True once the service's own section could be read, even when single texts are missing and come
// back empty. The service name lives in the store provider's section, so it keeps its previous
// value when that section cannot be opened.
bool ReadServiceIdentity(const std::string& profile, ServiceIdentity* identity) {
    mapi::host::ServiceInfo service;
    LPPROFSECT section = OpenServiceSection(profile, &service);
    if (section == nullptr) {
        return false;
    }
    identity->displayName = ReadText(section, PR_USER_DISPLAY_NAME);
    identity->address = ReadText(section, PR_USER_EMAIL_ADDRESS);
    identity->aliases = ReadText(section, PR_ALIAS_EMAILS);
    section->Release();
    // `section` is used again for the provider's section; the service's section was released just
    // above.
    if (const MAPIUID* store = StoreProvider(service);
        store != nullptr && SUCCEEDED(mapi::host::OpenProfileSectionObject(profile, *store, 0, &section))) {
        identity->serviceName = ReadText(section, PR_DISPLAY_NAME_W);
        section->Release();
    }
    return true;
}

// Fills *values only on success, so a caller's defaults survive a failure. LogonAsClient relies on
// it to learn whether the profile is cached.
bool ReadStoredServiceSettings(const std::string& profile, ServiceSettings* values, std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    LPPROFSECT section = OpenServiceSection(profile, &service);
    if (section == nullptr) {
        *error = "the profile has no message service whose settings can be read";
        return false;
    }
    LPSPropValue stored = nullptr;
    const HRESULT hr = ReadServiceValues(section, &stored);
    // The section can go before the values are converted, since they are in a separate buffer that
    // is freed on either path below.
    section->Release();
    if (FAILED(hr) || stored == nullptr) {
        MAPIFreeBuffer(stored);
        *error = "the service's settings cannot be read";
        return false;
    }
    *values = ReadServiceSettings(stored);
    MAPIFreeBuffer(stored);
    return true;
}

// Replaces the service's settings without a user interface. Nothing is checked here, so values
// that come from a person should first pass a check such as the one ApplyProfileEdits makes.
HRESULT ConfigureMessageService(const std::string& profile, const ServiceSettings& values,
                                std::string* error) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::host::ServiceInfo service;
    if (!FindService(profile, &service)) {
        *error = "the profile has no message service";
        return MAPI_E_NOT_FOUND;
    }
    // WriteServiceSettings gets a bare pointer and no length, so the array has to have room for
    // kServicePropCount entries beforehand.
    std::vector<SPropValue> given(kServicePropCount);
    WriteServiceSettings(values, given.data());
    return RunServiceEntry(profile, service, MSG_SERVICE_CONFIGURE, 0, given, error);
}

}  // namespace sorvan::cli
