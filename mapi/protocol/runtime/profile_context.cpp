/*
 * Keeps the shared state of a mail profile: its stores, connection settings, folder ids, sync
 * state and logon values. A process-wide registry owns the contexts FindOrCreate makes, so the
 * last Release does not delete one but shuts it down, stopping the sync and letting go of the
 * stores. Logon reads the profile's properties through a hook, derives values from them and swaps
 * these in under the profile lock. Calls into higher layers go through optional hooks, tested
 * before use, and starting, stopping and shutting down take turns through busy_, so that the lock
 * is not held while hooks run.
 */
#include "mapi/protocol/runtime/profile_context.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "lib/base/core/log_hook.h"
#include "lib/base/sync/recursive_mutex.h"
#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/file.h"
#include "platform/win32/registry.h"
#include "platform/win32/sync.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// `text` cut to at most `limit` bytes, moved back to the start of a UTF-8 sequence when the cut
// would split one.
std::string CutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t end = limit;
    // text[end] is the first byte cut off; while it continues a sequence, the cut moves back. With
    // a limit of 5 and four ASCII letters followed by a two-byte character, text[5] is that
    // character's second byte, so end becomes 4 and the whole character is dropped. The index is
    // in range because the text is longer than the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

// ---- Services of higher layers ----

namespace {

// A local static is built at its first use, so the services can be set while other static objects
// are still being constructed.
std::mutex& ServicesLock() {
    static std::mutex lock;
    return lock;
}

ProfileServices& Services() {
    static ProfileServices services;
    return services;
}

}  // namespace

void SetProfileServices(ProfileServices services) {
    std::lock_guard<std::mutex> lock(ServicesLock());
    Services() = std::move(services);
}

// Returns a copy, so hooks run without this lock and may themselves get or set the services. A
// caller goes on with the set it copied even when another is installed meanwhile.
ProfileServices GetProfileServices() {
    std::lock_guard<std::mutex> lock(ServicesLock());
    return Services();
}

// ---- The registry ----

namespace {

// The same profile name under two instances gives two contexts. Names are compared as C strings,
// with case, and count up to their first zero byte.
struct RegistryKey {
    std::uintptr_t instance;
    std::string name;
    // The instance as an unsigned address, then the names byte by byte.
    bool operator<(const RegistryKey& other) const {
        if (instance != other.instance) {
            return instance < other.instance;
        }
        return std::strcmp(name.c_str(), other.name.c_str()) < 0;
    }
};

// The map is held by a plain pointer, so the end of the process does not destroy the contexts by
// itself; DestroyProfileRegistry does.
struct ProfileRegistry {
    // Guards `busy`; the work itself runs without it but alone (the flag).
    RecursiveMutex guard{1};
    bool busy = false;
    std::map<RegistryKey, std::unique_ptr<ProfileContext>>* contexts = nullptr;
    HANDLE configMutex = nullptr;
};

ProfileRegistry& Registry() {
    static ProfileRegistry registry;
    return registry;
}

// Marks the registry busy for the scope; clears the flag on every way out, a throwing
// constructor included, so that no later caller waits for ever.
class RegistryWork {
public:
    // The flag, not the guard, is held through the work, because contexts are built and destroyed
    // in it and these call hooks. The flag knows no owner: a thread that already has such a scope
    // would wait for itself, so a hook called from a context's constructor or destructor must not
    // come back to FindOrCreate or to creating or destroying the registry.
    RegistryWork() {
        ProfileRegistry& registry = Registry();
        RecursiveMutexGuard hold(&registry.guard);
        // Tested again after each wakeup, since another waiter may have taken the flag first.
        while (registry.busy) {
            (void)registry.guard.Wait(0, -1);
        }
        registry.busy = true;
    }
    RegistryWork(const RegistryWork&) = delete;
    RegistryWork& operator=(const RegistryWork&) = delete;
    ~RegistryWork() {
        ProfileRegistry& registry = Registry();
        {
            // The flag is cleared under the guard, so a waiter cannot test it, miss the change and
            // then sleep through the signal.
            RecursiveMutexGuard hold(&registry.guard);
            registry.busy = false;
        }
        registry.guard.Signal(0);
    }
};

// Creates what is missing and leaves the rest, so it can be called repeatedly; a mutex that could
// not be created is tried again at the next call. The caller holds a RegistryWork.
void CreateRegistryLocked(ProfileRegistry& registry) {
    if (registry.contexts == nullptr) {
        registry.contexts = new std::map<RegistryKey, std::unique_ptr<ProfileContext>>();
    }
    if (registry.configMutex == nullptr) {
        // The mutex has a name, so processes that open the same name share it; FALSE means that
        // the creating thread does not own it at the start.
        registry.configMutex = ::CreateMutexW(nullptr, FALSE, u"SORVAN_SERVICE_CONFIG_UI_MUTEX");
    }
}

}  // namespace

void ProfileContext::CreateProfileRegistry() {
    RegistryWork work;
    CreateRegistryLocked(Registry());
}

// Destroys the contexts whatever their reference counts, so pointers handed out by FindOrCreate
// are dead afterwards. A later FindOrCreate builds a new registry.
void ProfileContext::DestroyProfileRegistry() {
    RegistryWork work;
    ProfileRegistry& registry = Registry();
    delete registry.contexts;  // each context's destructor runs
    registry.contexts = nullptr;
    if (registry.configMutex != nullptr) {
        ::CloseHandle(registry.configMutex);
        registry.configMutex = nullptr;
    }
}

// Takes the guard alone and so does not wait for registry work in progress. The handle stays the
// registry's and must not be closed by the caller; it is null until the registry is created.
HANDLE ProfileContext::GetServiceConfigMutex() {
    ProfileRegistry& registry = Registry();
    RecursiveMutexGuard hold(&registry.guard);
    return registry.configMutex;
}

// The pointer returned belongs to the registry and no reference is taken for the caller, who calls
// AddRef to keep the stores attached.
ProfileContext* ProfileContext::FindOrCreate(const void* instance, std::string_view profileName) {
    RegistryWork work;
    ProfileRegistry& registry = Registry();
    CreateRegistryLocked(registry);
    RegistryKey key{reinterpret_cast<std::uintptr_t>(instance), std::string(profileName)};
    auto found = registry.contexts->lower_bound(key);
    // lower_bound gives the first key not less than the wanted one; if the wanted key is not less
    // than it either, the two are equal. Otherwise the position is where the new entry belongs and
    // serves as the insertion hint.
    if (found != registry.contexts->end() && !(key < found->first)) {
        return found->second.get();
    }
    // Built before it enters the map, so a constructor that throws leaves no half-made entry
    // behind.
    auto context = std::make_unique<ProfileContext>(instance, profileName);
    ProfileContext* result = context.get();
    registry.contexts->emplace_hint(found, std::move(key), std::move(context));
    return result;
}

// ---- Construction and lifetime ----

ProfileContext::ProfileContext() {
    flags_[kProfileNotChanged].store(true);
}

ProfileContext::ProfileContext(const void* instance, std::string_view profileName)
    : instance_(instance), profileName_(profileName) {
    flags_[kProfileNotChanged].store(true);
    ProfileServices services = GetProfileServices();
    if (services.buildWrappedStoreEntryId) {
        std::vector<BYTE> wrapped;
        // A failure does not stop the construction; the context then simply has no wrapped entry
        // id.
        if (SUCCEEDED(services.buildWrappedStoreEntryId(&wrapped))) {
            wrappedStoreEntryId_ = std::move(wrapped);
        }
    }
    if (services.makeSynchroniser) {
        SetSynchroniser(services.makeSynchroniser(*this));
    }
    // Started last, when the entry id and the synchroniser are in place, because the hook is given
    // the context and may use them.
    if (services.startConnectionChecker) {
        checker_ = services.startConnectionChecker(*this);
    }
}

ProfileContext::~ProfileContext() {
    // The checker ends before the synchroniser and the stores it could still be using are taken
    // down.
    StopConnectionChecker();
    if (syncEnabled_) {
        ProfileServices services = GetProfileServices();
        if (services.stopSync) {
            services.stopSync(*this);
        }
    }
    // The synchroniser goes while the stores it holds and the context it reads are still here.
    SetSynchroniser(nullptr);
    // Spooler-side wrapper, store-side wrapper, spooler-side server store, store-side server
    // store, offline store.
    for (int slot = kStoreSlotCount - 1; slot >= 0; --slot) {
        if (stores_[slot] != nullptr) {
            LetGoOfStore(static_cast<StoreSlot>(slot), stores_[slot]);
            stores_[slot] = nullptr;
        }
    }
    // The context owns this array, whether it came from Logon or from SetRemoteServiceProps.
    MAPIFreeBuffer(serviceProps_);
}

// Gives up the reference the slot held. Shutdown empties the slot first and calls this without the
// profile lock, so a store that calls back into the context while it closes does not meet a lock
// held by its own thread.
void ProfileContext::LetGoOfStore(StoreSlot slot, IMsgStore* store) {
    // A server store may outlive the context (a client still holds one of its folders or
    // tables), and its folder watcher, its notification processor and its connection reach the
    // context: they end before the context lets go of it. A wrapper's logoff is its owner's.
    if (slot == kStoreSideServerStore || slot == kSpoolerSideServerStore) {
        // The result is ignored: the reference is released whatever the logoff answers.
        ULONG flags = LOGOFF_NO_WAIT;
        (void)store->StoreLogoff(&flags);
    }
    if (slot == kOfflineStore) {
        // The open wrappers let go of their local objects before the store closes.
        ReleaseOfflineAllOpenObjects();
    }
    store->Release();
}

void ProfileContext::AddRef() {
    references_.fetch_add(1, std::memory_order_acq_rel);
}

// fetch_sub returns the count before the subtraction, so 1 marks the last reference. The context
// survives the shutdown and can be taken up again with AddRef and new stores.
void ProfileContext::Release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Shutdown();
    }
}

// The caller holds the profile lock exclusively. Other threads can change the context during the
// wait, so the caller must test its condition again once this returns, as StartSync, StopSync and
// Shutdown do.
void ProfileContext::BeginTransition() {
    while (busy_) {
        (void)Wait(-1);
    }
    busy_ = true;
}

// Takes the lock itself, so it is called after the lock of the transition's start has been left.
// Paths that give up while still holding that lock clear busy_ directly.
void ProfileContext::EndTransition() {
    ScopedProfileLock lock(*this, true);
    busy_ = false;
}

void ProfileContext::Shutdown() {
    {
        ScopedProfileLock lock(*this, true);
        BeginTransition();
        // A logon may have taken a new reference (and connected new stores) while this thread
        // waited: those stores are its.
        if (references_.load(std::memory_order_acquire) != 0) {
            busy_ = false;
            return;
        }
    }
    ProfileServices services = GetProfileServices();
    if (services.stopSync) {
        services.stopSync(*this);
    }
    // From the highest slot down, the order the destructor uses too, so the wrappers go before the
    // server stores and the offline store goes last.
    for (int slot = kStoreSlotCount - 1; slot >= 0; --slot) {
        IMsgStore* store = nullptr;
        {
            ScopedProfileLock lock(*this, true);
            // The store leaves its slot under the lock and is let go of outside it. A concurrent
            // GetStore gets either null or the store with a reference of its own.
            std::swap(store, stores_[slot]);
        }
        if (store != nullptr) {
            LetGoOfStore(static_cast<StoreSlot>(slot), store);
        }
    }
    EndTransition();
}

// ---- Stores ----

void ProfileContext::AttachStore(StoreSlot slot, IMsgStore* store) {
    if (slot < 0 || slot >= kStoreSlotCount) {
        return;
    }
    // The new reference is taken before the old one is dropped, so attaching the store that is
    // already in the slot cannot bring its count to zero. A null store just empties the slot.
    if (store != nullptr) {
        store->AddRef();
    }
    {
        ScopedProfileLock lock(*this, true);
        std::swap(store, stores_[slot]);
    }
    // After the swap this is the store that was in the slot. It is released but not logged off,
    // unlike in LetGoOfStore.
    if (store != nullptr) {
        store->Release();
    }
}

// The reference is added under the lock; otherwise Shutdown or AttachStore could release the store
// between the read and the AddRef. The caller releases what it gets.
IMsgStore* ProfileContext::GetStore(StoreSlot slot) {
    if (slot < 0 || slot >= kStoreSlotCount) {
        return nullptr;
    }
    ScopedProfileLock lock(*this, false);
    IMsgStore* store = stores_[slot];
    if (store != nullptr) {
        store->AddRef();
    }
    return store;
}

// The answer may be out of date as soon as the lock is left; a caller that wants to use the store
// takes it with GetStore and tests for null.
bool ProfileContext::HasStore(StoreSlot slot) {
    if (slot < 0 || slot >= kStoreSlotCount) {
        return false;
    }
    ScopedProfileLock lock(*this, false);
    return stores_[slot] != nullptr;
}

ULONG ProfileContext::GetCreatedFoldersCount() {
    ProfileServices services = GetProfileServices();
    return services.createdFoldersCount ? services.createdFoldersCount(*this) : 0;
}

std::vector<BYTE> ProfileContext::WrappedStoreEntryId() {
    ScopedProfileLock lock(*this, false);
    return wrappedStoreEntryId_;
}

// ---- State ----

bool ProfileContext::Flag(StateFlag flag) const {
    if (flag < 0 || flag >= kStateFlagCount) {
        return false;
    }
    return flags_[flag].load(std::memory_order_acquire);
}

void ProfileContext::SetFlag(StateFlag flag, bool value) {
    if (flag < 0 || flag >= kStateFlagCount) {
        return;
    }
    flags_[flag].store(value, std::memory_order_release);
}

void ProfileContext::SetAllowChangePasswd(std::uint32_t allow) {
    allowChangePasswd_.store(allow, std::memory_order_release);
}

// ---- Synchroniser ----

void ProfileContext::StartSync() {
    {
        ScopedProfileLock lock(*this, true);
        if (syncEnabled_) {
            return;
        }
        BeginTransition();
        if (syncEnabled_) {  // another thread started it while this one waited
            busy_ = false;
            return;
        }
        // Records the request, so SyncEnabled answers true even when a store is missing below and
        // the start hook is not called.
        syncEnabled_ = true;
    }
    ResetSyncCounts();
    bool ready = false;
    {
        ScopedProfileLock lock(*this, false);
        // The sync works between the offline store and the server, so all three stores must be
        // attached. They are tested under the lock, and the hook runs after it is left.
        ready = stores_[kOfflineStore] != nullptr && stores_[kSpoolerSideWrapper] != nullptr &&
                stores_[kSpoolerSideServerStore] != nullptr;
    }
    if (ready) {
        ProfileServices services = GetProfileServices();
        if (services.startSync) {
            services.startSync(*this);
        }
    }
    EndTransition();
}

void ProfileContext::StopSync() {
    {
        ScopedProfileLock lock(*this, true);
        if (!syncEnabled_) {
            return;
        }
        BeginTransition();
        if (!syncEnabled_) {
            busy_ = false;
            return;
        }
        // Cleared before the hook runs, so SyncEnabled already answers false while the sync is
        // being stopped. A StartSync arriving now waits in BeginTransition until the stop is
        // complete.
        syncEnabled_ = false;
    }
    ProfileServices services = GetProfileServices();
    if (services.stopSync) {
        services.stopSync(*this);
    }
    EndTransition();
}

bool ProfileContext::SyncEnabled() {
    ScopedProfileLock lock(*this, false);
    return syncEnabled_;
}

// Each call needs a matching EndWrapperCall; while the count is above zero, a postponed wakeup
// stays postponed.
void ProfileContext::BeginWrapperCall() {
    wrapperCalls_.fetch_add(1, std::memory_order_acq_rel);
}

void ProfileContext::EndWrapperCall() {
    // With two overlapping calls the count is 2: the first to end sees 2 and returns, the second
    // sees 1 and goes on to the wakeup.
    if (wrapperCalls_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // The exchange clears the mark as it reads it, so many wakeups postponed during the calls
    // become a single one.
    if (syncWakeupPostponed_.exchange(false, std::memory_order_acq_rel)) {
        ProfileServices services = GetProfileServices();
        if (services.wakeupSync) {
            services.wakeupSync(*this);
        }
    }
}

// The pipe's name exists only with a local store path, so without one nothing is sent. A null
// pointer is accepted for an empty message.
bool ProfileContext::SendIpcMessage(const BYTE* bytes, ULONG count) {
    const std::string name = GetIpcPipeName();
    if (name.empty() || (bytes == nullptr && count != 0)) {
        return false;
    }
    // One message per connection; the connect waits a moment at most while the owner is busy.
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL sent = WriteFile(pipe, bytes, count, &written, nullptr);
    // CloseHandle may change the last error, so the write's own is kept and put back for the
    // caller.
    const DWORD error = GetLastError();
    (void)CloseHandle(pipe);
    SetLastError(error);
    // A partly written message counts as failed.
    return sent && written == count;
}

void ProfileContext::SetConnectionSettings(const ConnectionSettings& settings) {
    // Copied before the lock is taken, so no allocation happens while other threads wait for it.
    auto copy = std::make_unique<ConnectionSettings>(settings);
    {
        ScopedProfileLock lock(*this, true);
        settings_.swap(copy);
    }
    // The replaced record is freed outside the lock.
}

// Hands out a copy the caller owns, which a later Logon cannot change or free. Null means that no
// settings were set yet.
std::unique_ptr<ConnectionSettings> ProfileContext::GetConnectionSettings() {
    ScopedProfileLock lock(*this, false);
    if (settings_ == nullptr) {
        return nullptr;
    }
    return std::make_unique<ConnectionSettings>(*settings_);
}

std::string ProfileContext::ProfileName() {
    ScopedProfileLock lock(*this, false);
    return profileName_;
}

void ProfileContext::SetProfileName(std::string_view name) {
    // Declared before the lock and therefore destroyed after it, so the old name swapped into it
    // is freed without the lock held. The setters of the user texts and the aliases work the same
    // way.
    std::string copy(name);
    ScopedProfileLock lock(*this, true);
    profileName_.swap(copy);
}

bool ProfileContext::HasOfflineStore() {
    ScopedProfileLock lock(*this, false);
    return offlineStore_;
}

void ProfileContext::SetHasOfflineStore(bool present) {
    ScopedProfileLock lock(*this, true);
    offlineStore_ = present;
}

// An id out of range answers 0, the value IsOwnStoreEntryId takes as not known yet.
std::uint32_t ProfileContext::Identifier(ProfileId id) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= kProfileIdCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return identifiers_[index];
}

void ProfileContext::SetIdentifier(ProfileId id, std::uint32_t value) {
    const int index = static_cast<int>(id);
    if (index < 0 || index >= kProfileIdCount) {
        return;
    }
    ScopedProfileLock lock(*this, true);
    identifiers_[index] = value;
}

std::uint32_t ProfileContext::RootFolderId() {
    ScopedProfileLock lock(*this, false);
    return rootFolderId_;
}

void ProfileContext::SetRootFolderId(std::uint32_t id) {
    ScopedProfileLock lock(*this, true);
    rootFolderId_ = id;
}

std::uint32_t ProfileContext::SpecialFolderId(int index) {
    if (index < 0 || index >= kSpecialFolderCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return specialFolders_[index];
}

void ProfileContext::SetSpecialFolderId(int index, std::uint32_t id) {
    if (index < 0 || index >= kSpecialFolderCount) {
        return;
    }
    ScopedProfileLock lock(*this, true);
    specialFolders_[index] = id;
}

std::uint32_t ProfileContext::SessionFolderId(int row) {
    if (row < 0 || row >= kSessionFolderCount) {
        return 0;
    }
    ScopedProfileLock lock(*this, false);
    return sessionFolders_[row];
}

// The parameter is a reference to an array of the exact length, so a shorter list does not
// compile. Rows are replaced together under one lock, and SpecialIds cannot see a mixture of two
// sessions.
void ProfileContext::SetSessionFolderIds(const std::uint32_t (&ids)[kSessionFolderCount]) {
    ScopedProfileLock lock(*this, true);
    std::copy(std::begin(ids), std::end(ids), std::begin(sessionFolders_));
    // Without it the IPM subtree would be listed and written as the hidden server folder it is
    // named after, empty, and the container's changes would be reported as folder 0.
    rootFolderId_ = ids[kIpmSubtreeRow];
}

SpecialFolderIds ProfileContext::SpecialIds() {
    ScopedProfileLock lock(*this, false);
    // Reads the array directly because the lock is already held; it is held for the whole method
    // so that the ids belong together.
    const auto id = [this](ProfileId which) { return identifiers_[static_cast<int>(which)]; };
    SpecialFolderIds ids;
    ids.container = id(ProfileId::kContainer);
    // The row numbers from here on are positions in the list given to SetSessionFolderIds; a
    // change in that list's order must be made here too.
    ids.mapiRootFolder = sessionFolders_[1];
    ids.sharedRootContainer = id(ProfileId::kSharedContainer);
    ids.publicRootContainer = id(ProfileId::kPublicContainer);
    ids.domainContacts = id(ProfileId::kDomainContacts);
    ids.publicContacts = id(ProfileId::kPublicContacts);
    ids.ipmCommonViewsFolder = sessionFolders_[2];
    ids.ipmViewsFolder = sessionFolders_[3];
    ids.ipmFinderFolder = sessionFolders_[4];
    ids.ipmSubtreeFolder = sessionFolders_[kIpmSubtreeRow];
    ids.ipmAppointmentFolder = sessionFolders_[6];
    ids.ipmContactFolder = sessionFolders_[7];
    ids.ipmJournalFolder = sessionFolders_[8];
    ids.ipmNoteFolder = sessionFolders_[9];
    ids.ipmTaskFolder = sessionFolders_[10];
    ids.ipmDraftsFolder = sessionFolders_[11];
    ids.ipmInboxFolder = sessionFolders_[12];
    ids.ipmOutboxFolder = sessionFolders_[13];
    ids.ipmSentmailFolder = sessionFolders_[14];
    ids.ipmWastebasketFolder = sessionFolders_[15];
    ids.ipmSpamFolder = sessionFolders_[16];
    return ids;
}

bool ProfileContext::ServerSupportsAcl() {
    return serverSupportsAcl_.load(std::memory_order_acquire);
}

void ProfileContext::SetServerSupportsAcl(bool supported) {
    serverSupportsAcl_.store(supported, std::memory_order_release);
}

bool ProfileContext::PasswordInUtf8() {
    ScopedProfileLock lock(*this, false);
    return passwordInUtf8_;
}

void ProfileContext::SetPasswordInUtf8(bool utf8) {
    ScopedProfileLock lock(*this, true);
    passwordInUtf8_ = utf8;
}

ProfileContext::PasswordState ProfileContext::Password() {
    PasswordState state;
    // Three separate atomics: a read that overlaps SetPassword may combine old and new fields.
    state.passwordExpireIn = passwordExpireIn_.load(std::memory_order_acquire);
    state.allowChangePasswd = allowChangePasswd_.load(std::memory_order_acquire);
    state.noEditAccountInfo = noEditAccountInfo_.load(std::memory_order_acquire);
    return state;
}

void ProfileContext::SetPassword(const PasswordState& state) {
    passwordExpireIn_.store(state.passwordExpireIn, std::memory_order_release);
    allowChangePasswd_.store(state.allowChangePasswd, std::memory_order_release);
    noEditAccountInfo_.store(state.noEditAccountInfo, std::memory_order_release);
}

std::string ProfileContext::FirstUserText() {
    ScopedProfileLock lock(*this, false);
    return firstUserText_;
}

void ProfileContext::SetFirstUserText(std::string_view text) {
    // The limit counts bytes, not characters, and the text is cut before it is stored, so the
    // getter may return less than was set.
    std::string copy = CutText(text, kFirstUserTextLimit);
    ScopedProfileLock lock(*this, true);
    firstUserText_.swap(copy);
}

std::string ProfileContext::SecondUserText() {
    ScopedProfileLock lock(*this, false);
    return secondUserText_;
}

void ProfileContext::SetSecondUserText(std::string_view text) {
    std::string copy = CutText(text, kSecondUserTextLimit);
    ScopedProfileLock lock(*this, true);
    secondUserText_.swap(copy);
}

void ProfileContext::SetAliases(std::string_view aliases) {
    std::string copy(aliases);
    ScopedProfileLock lock(*this, true);
    aliases_.swap(copy);
}

std::string ProfileContext::Aliases() {
    ScopedProfileLock lock(*this, false);
    return aliases_;
}

// Both texts are copied under one lock, so the aliases and the primary address fit together, and
// the search runs without it. An address that is no alias comes back unchanged, as does any
// address while no primary one is known.
std::string ProfileContext::MapAliasToPrimaryAddress(std::string_view address) {
    std::string aliases;
    std::string primary;
    {
        ScopedProfileLock lock(*this, false);
        aliases = aliases_;
        primary = secondUserText_;
    }
    if (primary.empty() || address.empty()) {
        return std::string(address);
    }
    std::string_view rest(aliases);
    // With the aliases "one  two" and the address "TWO", the first pass compares "one" and removes
    // it, the second skips both blanks, matches "two" without regard to case and returns the
    // primary address.
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        // Nothing but blanks is left, as after a trailing space.
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        // The last word has no blank after it, so the search gives npos and min turns that into
        // the length of the rest.
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        if (AsciiEqualIgnoreCase(rest.substr(0, end), address)) {
            return primary;
        }
        rest.remove_prefix(end);
    }
    return std::string(address);
}

}  // namespace sorvan

namespace sorvan {

// ---- Logon ----

namespace {

// Values lie in the order of kServicePropTags, so one index serves both arrays. MAPI marks a
// property it could not read by an error type in its tag; the comparison then fails, and the error
// code is not taken for a value.
const SPropValue* Entry(const SPropValue* values, int index) {
    const SPropValue* entry = &values[index];
    return entry->ulPropTag == kServicePropTags[index] ? entry : nullptr;
}

// A missing or null text reads as empty, just as Number gives 0 and Boolean false, so an
// incomplete profile yields defaults rather than an error.
std::u16string Text(const SPropValue* values, int index) {
    const SPropValue* entry = Entry(values, index);
    if (entry == nullptr || entry->Value.lpszW == nullptr) {
        return {};
    }
    return std::u16string(win32::WideView(entry->Value.lpszW));
}

ULONG Number(const SPropValue* values, int index) {
    const SPropValue* entry = Entry(values, index);
    return entry == nullptr ? 0 : entry->Value.ul;
}

bool Boolean(const SPropValue* values, int index) {
    const SPropValue* entry = Entry(values, index);
    return entry != nullptr && entry->Value.b != 0;
}

// UTF-16 into the ANSI code page.
std::string Ansi(const std::u16string& text) {
    if (text.empty()) {
        return {};
    }
    const LPCWSTR wide = text.c_str();
    // The first call asks for the size and the second converts. The length is passed without the
    // terminating zero, so none is counted or written into the result.
    const int size =
        WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return {};
    }
    std::string result(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(text.size()), result.data(), size, nullptr,
                            nullptr) != size) {
        return {};
    }
    return result;
}

// ANSI text as UTF-16.
std::u16string Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // Used to turn an ANSI path back and compare it with the original. An empty result stands for
    // a failed conversion as well as for empty text.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return {};
    }
    std::u16string result(static_cast<std::size_t>(size), u'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                            reinterpret_cast<LPWSTR>(result.data()), size) != size) {
        return {};
    }
    return result;
}

}  // namespace

// A pipe name may not hold a backslash after its prefix, so the path's become slashes:
// C:\mail\a.pst gives \\.\pipe\C:/mail/a.pst. Programs that use the same spelling of the path
// arrive at the same name.
std::string ProfileContext::PipeNameFor(std::string_view pstPath) {
    std::string path(pstPath);
    std::replace(path.begin(), path.end(), '\\', '/');
    return "\\\\.\\pipe\\" + path;
}

// Works on the values alone and touches no context, so Logon can run it before taking the lock.
// Without cached mode the path, the pipe name and the sync values keep their defaults.
ProfileContext::LogonValues ProfileContext::DeriveLogonValues(const SPropValue* values) {
    LogonValues derived;
    ConnectionSettings& settings = derived.settings;
    settings.host = Text(values, kServerName);
    // The port is in the low 16 bits: 0x000103E1 gives 0x03E1, which is 993. The upper half is
    // dropped.
    settings.port = static_cast<std::uint16_t>(Number(values, kServerPorts) & 0xFFFF);
    settings.tls = (Number(values, kServerSslConnection) & 0xFFFF) != 0 ? 1 : 0;
    settings.user = Text(values, kUserAccountName);
    settings.password = Text(values, kUserPassword);
    // Kerberos wins when both flags are set; with neither, the plain login is used.
    settings.authenticationMethod = Boolean(values, kUseGssapi)    ? kAuthGssapi
                                    : Boolean(values, kSecureAuth) ? kAuthDigestMd5
                                                                   : kAuthLogin;
    derived.cached = Boolean(values, kUseCachedStore);
    if (derived.cached) {
        const ULONG cacheLevel = Number(values, kCacheLevel);
        std::uint32_t levelType = 7;
        // The low byte selects the level and the remaining bits are the age. For 0x1E02 the byte
        // is 2, so levelType is 0, the sync type below becomes 0 and the age is 0x1E00. A byte of
        // 0, 1 or 3 gives 3, 7 or 15, and each of these ends as sync type 15.
        switch (cacheLevel & 0xFF) {
            case 0:
                levelType = 3;
                break;
            case 2:
                levelType = 0;
                break;
            case 3:
                levelType = 15;
                break;
            default:
                break;
        }
        derived.defaultSyncAge = cacheLevel & ~0xFFu;
        // The property holds minutes and the context keeps seconds: 5 becomes 300.
        derived.syncInterval = Number(values, kCacheSyncInterval) * 60;
        derived.defaultSyncType = (levelType & 0xF) != 0 ? 15 : 0;
        const std::u16string path = Text(values, kPstFilePath);
        derived.pstPath = Ansi(path);
        // A character the ANSI code page lacks does not survive the way there and back; the texts
        // then differ, which tells that pstPath does not name the file exactly.
        derived.pstPathExact = Wide(derived.pstPath) == path;
        if (!derived.pstPath.empty()) {
            derived.pipeName = PipeNameFor(derived.pstPath);
        }
    }
    return derived;
}

// The four members change under one lock, so the path, the pipe name and the offline mark agree
// for readers. A path that is empty or cannot be converted clears them and leaves the profile
// without an offline store.
void ProfileContext::SetPstFilePath(const std::u16string& path) {
    std::string ansi = Ansi(path);
    const bool exact = Wide(ansi) == path;
    ScopedProfileLock lock(*this, true);
    pstPath_ = std::move(ansi);
    pstPathExact_ = exact;
    offlineStore_ = !pstPath_.empty();
    pipeName_ = pstPath_.empty() ? std::string() : PipeNameFor(pstPath_);
}

void ProfileContext::SetSyncInterval(std::uint32_t seconds) {
    ScopedProfileLock lock(*this, true);
    syncInterval_ = seconds;
}

// The context's own values are replaced only after the steps that can fail, so a failed logon
// leaves the earlier settings in force. On failure the property array is freed here; on success it
// passes to the context.
HRESULT ProfileContext::Logon(LPMAPISUP support, ULONG_PTR uiParam, ULONG number, bool noDialog,
                              bool temporary) {
    (void)number;
    ProfileServices services = GetProfileServices();
    const std::string name = ProfileName();
    LPSPropValue values = nullptr;
    HRESULT hr = services.openServiceAndLogon
                     ? services.openServiceAndLogon(*this, support, uiParam, noDialog, temporary, &values)
                     : MAPI_E_NO_SUPPORT;
    if (FAILED(hr) || values == nullptr) {
        // A success without an array would leave nothing to derive from, so it is turned into an
        // error the caller can see.
        if (SUCCEEDED(hr)) {
            hr = MAPI_E_NOT_FOUND;
        }
        LogError("Error fetching properties for profile '%s': %s", name.c_str(), FormatResult(hr).Text());
        MAPIFreeBuffer(values);
        return hr;
    }
    if (services.setIdentityProps) {
        // Runs before the values are derived, so whatever the hook changes in the array is taken
        // into account.
        hr = services.setIdentityProps(values, support);
        if (FAILED(hr)) {
            LogError("Error setting identity properties for profile '%s': %s", name.c_str(),
                     FormatResult(hr).Text());
            MAPIFreeBuffer(values);
            return hr;
        }
    }
    LogonValues derived = DeriveLogonValues(values);
    auto settings = std::make_unique<ConnectionSettings>(derived.settings);
    settings->context = this;
    settings->trust = services.profileTrust ? services.profileTrust(name) : ReadProfileTrust(name);

    // The log folder: beside the PST in cached mode, else in the temporary folder.
    std::string logBase;
    if (derived.cached) {
        logBase = derived.pstPath;
        // The log folder lies beside the local store, whose folder a new profile may not have yet.
        std::error_code failed;
        // The form with an error code does not throw; a folder that cannot be made does not stop
        // the logon.
        std::filesystem::create_directories(std::filesystem::path(logBase).parent_path(), failed);
    } else {
        char temp[260] = {};
        const DWORD length = GetTempPathA(sizeof(temp), temp);
        // GetTempPathA returns 0 on failure and the needed size when the buffer is too small; in
        // both cases logBase stays empty.
        if (length > 0 && length < sizeof(temp)) {
            logBase = std::string(temp) + name;
            if (logBase.size() >= 260) {
                // Leaves room for the terminating zero in a 260-byte path buffer.
                logBase.resize(259);
            }
        }
    }
    if (services.openSyncLogs && services.openSyncLogs(logBase)) {
        LogInfo("MAPILogService initialized; tarnid.dll version: %u.%u.%u.%u.%u", services.version[0],
                services.version[1], services.version[2], services.version[3], services.version[4]);
    }

    LPSPropValue previous = nullptr;
    {
        ScopedProfileLock lock(*this, true);
        // The old settings go into the local pointer and are freed when the method returns, after
        // the lock has been left.
        settings_.swap(settings);
        defaultSyncType_ = derived.defaultSyncType;
        defaultSyncAge_ = derived.defaultSyncAge;
        syncInterval_ = derived.syncInterval;
        pstPath_ = std::move(derived.pstPath);
        pstPathExact_ = derived.pstPathExact;
        // Tested on the member, since the derived path has just been moved away.
        offlineStore_ = !pstPath_.empty();
        // If the hook returned the array the context already holds, there is nothing to replace,
        // and freeing it below would leave serviceProps_ dangling.
        if (serviceProps_ != values) {
            previous = serviceProps_;
            serviceProps_ = values;
        }
        pipeName_ = std::move(derived.pipeName);
    }
    MAPIFreeBuffer(previous);
    return S_OK;
}

HRESULT ProfileContext::GetRemoteServiceProps(LPSPropValue* values, void* parent) {
    if (values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *values = nullptr;
    ScopedProfileLock lock(*this, false);
    if (serviceProps_ == nullptr) {
        return MAPI_E_NOT_INITIALIZED;
    }
    // Copied while the lock is held, so a Logon on another thread cannot free the array halfway
    // through. The caller's pointer was set to null on entry, and it gets an array apart from the
    // context's own.
    return CopyPropArray(serviceProps_, kServicePropCount, values, parent);
}

// Takes over the array, which must come from the MAPI allocator and hold kServicePropCount
// entries, as the getter copies that many. Null removes the present one.
void ProfileContext::SetRemoteServiceProps(LPSPropValue values) {
    LPSPropValue previous = values;
    {
        ScopedProfileLock lock(*this, true);
        std::swap(previous, serviceProps_);
    }
    // Setting the array already held must not free it.
    if (previous != values) {
        MAPIFreeBuffer(previous);
    }
}

std::string ProfileContext::GetPstFilePath() {
    ScopedProfileLock lock(*this, false);
    return pstPath_;
}

std::string ProfileContext::GetIpcPipeName() {
    ScopedProfileLock lock(*this, false);
    return pipeName_;
}

std::uint32_t ProfileContext::DefaultSyncType() {
    ScopedProfileLock lock(*this, false);
    return defaultSyncType_;
}

std::uint32_t ProfileContext::DefaultSyncAge() {
    ScopedProfileLock lock(*this, false);
    return defaultSyncAge_;
}

std::uint32_t ProfileContext::SyncInterval() {
    ScopedProfileLock lock(*this, false);
    return syncInterval_;
}

std::u16string ProfileContext::GetUserAddress() {
    ScopedProfileLock lock(*this, false);
    if (serviceProps_ == nullptr) {
        return {};
    }
    std::u16string address = Text(serviceProps_, kUserEmailAddress);
    if (!address.empty()) {
        return address;
    }
    // Without an address property the account and server names are joined by "@"; if both are
    // missing too, the result is a lone "@" and not an empty text.
    return Text(serviceProps_, kUserAccountName) + u"@" + Text(serviceProps_, kServerName);
}

// Compares with the second user text, which MapAliasToPrimaryAddress returns as the primary
// address. While it is empty no address counts as the owner's, not even an empty one.
bool ProfileContext::IsOwnerAddress(std::string_view address) {
    const std::string primary = SecondUserText();
    return !primary.empty() && AsciiEqualIgnoreCase(primary, address);
}

namespace {

// A 36-byte server entry ID of this provider, version 2: its owner number.
bool OwnerOf(ULONG size, const BYTE* entryId, std::uint32_t* owner) {
    if (size != kStoreEntryIdSize || entryId == nullptr) {
        return false;
    }
    // The provider's 16-byte UID fills bytes 4 to 19, the version is byte 20 and the owner number
    // starts at byte 24. It is copied with memcpy because the bytes need not be aligned for a
    // 32-bit read.
    if (std::memcmp(entryId + 4, &kStoreProviderUid, sizeof(MAPIUID)) != 0 || entryId[20] != 2) {
        return false;
    }
    std::memcpy(owner, entryId + 24, sizeof(*owner));
    return true;
}

}  // namespace

// Compares the owner number in the entry id with the session's user. An id of another size,
// provider or version is not the user's own, and neither is any id while both the user and the
// offline store are missing.
bool ProfileContext::IsOwnStoreEntryId(ULONG size, const BYTE* entryId) {
    std::uint32_t owner = 0;
    if (!OwnerOf(size, entryId, &owner)) {
        return false;
    }
    const std::uint32_t user = Identifier(ProfileId::kUser);
    if (user != 0) {
        return owner == user;
    }
    // Before a session told the user: the owner of the offline store's mailbox.
    IMsgStore* store = GetOfflineMsgStore();
    if (store == nullptr) {
        return false;
    }
    bool own = false;
    LPSPropValue subtree = nullptr;
    // The local store's own ids do not carry the server's owner number, so its top mail folder is
    // opened and the server entry id saved on it is read. A step that fails leaves `own` false and
    // still reaches the releases at the end.
    if (SUCCEEDED(HrGetOneProp(store, PR_IPM_SUBTREE_ENTRYID, &subtree))) {
        ULONG type = 0;
        LPUNKNOWN folder = nullptr;
        if (SUCCEEDED(store->OpenEntry(subtree->Value.bin.cb,
                                       reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb), nullptr, 0, &type,
                                       &folder)) &&
            folder != nullptr) {
            LPSPropValue remote = nullptr;
            std::uint32_t storeOwner = 0;
            // What OpenEntry hands out is a MAPI object behind its IUnknown.
            if (SUCCEEDED(
                    HrGetOneProp(reinterpret_cast<LPMAPIPROP>(folder), kRemoteObjectEntryIdTag, &remote)) &&
                OwnerOf(remote->Value.bin.cb, remote->Value.bin.lpb, &storeOwner)) {
                own = storeOwner == owner;
            }
            MAPIFreeBuffer(remote);
            folder->Release();
        }
    }
    MAPIFreeBuffer(subtree);
    store->Release();
    return own;
}

// An object without a server entry id counts as the user's own, and so does a null one. This
// differs from IsOwnStoreEntryId, which answers false when it cannot tell.
bool ProfileContext::IsOwnStoreObject(LPMAPIPROP object) {
    if (object == nullptr) {
        return true;
    }
    LPSPropValue remote = nullptr;
    if (FAILED(HrGetOneProp(object, kRemoteObjectEntryIdTag, &remote))) {
        return true;
    }
    const bool own = IsOwnStoreEntryId(remote->Value.bin.cb, remote->Value.bin.lpb);
    MAPIFreeBuffer(remote);
    return own;
}

namespace {
// The low half, 0x000B, is MAPI's boolean type, which is why Value.b is read and written under
// this tag.
constexpr ULONG kSyncProgressHiddenTag = 0x32D6000B;
}

bool ProfileContext::TestOfflineStoreFlag() {
    IMsgStore* store = GetOfflineMsgStore();
    if (store == nullptr) {
        return false;
    }
    LPSPropValue value = nullptr;
    // A store that lacks the property answers true; false needs a stored value other than 0 or no
    // offline store at all.
    bool result = true;
    if (SUCCEEDED(HrGetOneProp(store, kSyncProgressHiddenTag, &value))) {
        result = value->Value.b == 0;
    }
    MAPIFreeBuffer(value);
    store->Release();
    return result;
}

HRESULT ProfileContext::SetSyncProgressHidden(bool show) {
    IMsgStore* store = GetOfflineMsgStore();
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    SPropValue value{};
    value.ulPropTag = kSyncProgressHiddenTag;
    // The property says hidden while the parameter says show, so the value is inverted;
    // TestOfflineStoreFlag inverts it back and returns what was passed here.
    value.Value.b = show ? 0 : 1;
    const HRESULT hr = HrSetOneProp(store, &value);
    store->Release();
    return hr;
}

// ---- Trust ----

TeskelSSL::TrustSettings ProfileTrust(std::string_view profileName) {
    ProfileServices services = GetProfileServices();
    return services.profileTrust ? services.profileTrust(profileName) : ReadProfileTrust(profileName);
}

// A missing key or value is no error: the field concerned just stays empty.
TeskelSSL::TrustSettings ReadProfileTrust(std::string_view profileName) {
    TeskelSSL::TrustSettings trust;
    const std::u16string path =
        u"Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\" + win32::Utf8ToUtf16(profileName);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return trust;
    }
    auto read = [key](const char16_t* name) {
        DWORD type = 0;
        DWORD size = 0;
        const LPCWSTR wideName = name;
        // The first query gives the type and the size in bytes. Values that are not plain strings,
        // are shorter than one character or exceed 65536 bytes read as empty, which also bounds
        // the allocation.
        if (RegQueryValueExW(key, wideName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            type != REG_SZ || size < sizeof(char16_t) || size > 65536) {
            return std::string();
        }
        std::u16string text(size / sizeof(char16_t), u'\0');
        if (RegQueryValueExW(key, wideName, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size) !=
            ERROR_SUCCESS) {
            return std::string();
        }
        // The second query writes the actual size, which is smaller if the value shrank in
        // between. One that grew no longer fits, makes the query fail and reads as empty.
        text.resize(std::min<std::size_t>(text.size(), size / sizeof(char16_t)));
        // A registry string may be stored with or without its terminating zero, so trailing zeros
        // are removed before the conversion.
        while (!text.empty() && text.back() == u'\0') {
            text.pop_back();
        }
        return win32::Utf16ToUtf8(text);
    };
    trust.caFile = read(u"CAFile");
    trust.pinnedSha256 = read(u"Pin");
    RegCloseKey(key);
    return trust;
}

}  // namespace sorvan
