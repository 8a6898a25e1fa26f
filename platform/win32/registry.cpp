#include "platform/win32/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/registry_file.h"
#include "platform/win32/utf.h"

struct HKEY__ {
    std::string path;  // full, already in its view
    bool view32 = false;
};

namespace win32 {
namespace {

using registry::Key;
using registry::Tree;
using registry::Value;

constexpr std::chrono::seconds kLockWait{10};
// Larger files are refused: nothing this program keeps comes near it.
constexpr off_t kMaxRegistryFileSize = 64 << 20;

struct State {
    std::mutex mutex;
    std::string file;
    std::string lastError;
    std::set<HKEY__*> open;
};

State& RegistryState() {
    static auto* state = new State;
    return *state;
}

std::string DefaultFile() {
    if (const char* named = std::getenv("SORVAN_REGISTRY_FILE"); named != nullptr && *named != '\0') {
        return named;
    }
    std::string base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::string(home) + "/.local/state";
    } else {
        base = "/tmp";
    }
    return base + "/sorvan/registry.reg";
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool StartsWithFolded(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && registry::FoldPath(text.substr(0, prefix.size())) == prefix;
}

// The 32-bit view's path for a path under HKEY_LOCAL_MACHINE\SOFTWARE.
std::string InView(std::string path, bool view32) {
    constexpr std::string_view kSoftware = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    if (!view32 || !StartsWithFolded(path, kSoftware) ||
        (path.size() > kSoftware.size() && path[kSoftware.size()] != '\\')) {
        return path;
    }
    const std::string_view rest = std::string_view(path).substr(kSoftware.size());
    if (StartsWithFolded(rest, "\\WOW6432NODE") && (rest.size() == 12 || rest[12] == '\\')) {
        return path;
    }
    return path.substr(0, kSoftware.size()) + "\\WOW6432Node" + std::string(rest);
}

// The path of an open or predefined key; false for a handle that is neither.
bool PathOf(HKEY key, std::string& path, bool& view32) {
    static const std::pair<HKEY, const char*> kRoots[] = {{HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
                                                          {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
                                                          {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
                                                          {HKEY_USERS, "HKEY_USERS"}};
    for (const auto& [root, name] : kRoots) {
        if (key == root) {
            path = name;
            view32 = false;
            return true;
        }
    }
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    if (state.open.count(key) == 0) {
        return false;
    }
    path = key->path;
    view32 = key->view32;
    return true;
}

// The full path of `subKey` below `key`, in the view `access` asks for.
LSTATUS ResolvePath(HKEY key, LPCWSTR subKey, REGSAM access, std::string& path, bool& view32) {
    if (!PathOf(key, path, view32)) {
        return ERROR_INVALID_HANDLE;
    }
    if ((access & KEY_WOW64_32KEY) != 0) {
        view32 = true;
    } else if ((access & KEY_WOW64_64KEY) != 0) {
        view32 = false;
    }
    std::string sub = Utf16ToUtf8(WideView(subKey));
    if (!sub.empty() && sub.back() == '\\') {
        sub.pop_back();
    }
    if (HasControl(sub)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!sub.empty()) {
        path += '\\';
        path += sub;
    }
    if (!registry::IsValidKeyPath(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    path = InView(std::move(path), view32);
    return ERROR_SUCCESS;
}

HKEY NewHandle(std::string path, bool view32) {
    auto* handle = new HKEY__{std::move(path), view32};
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    state.open.insert(handle);
    return handle;
}

std::string CurrentFile() {
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    if (state.file.empty()) {
        state.file = DefaultFile();
    }
    return state.file;
}

void NoteParseFailure(const std::string& file, const std::string& error) {
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    if (state.lastError != error) {
        std::fprintf(stderr, "registry file %s refused: %s\n", file.c_str(), error.c_str());
    }
    state.lastError = error;
}

void NoteParsed() {
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    state.lastError.clear();
}

// The last text parsed and its tree. Every call reads the file again (another process
// may have changed it), but a text equal to the last one is not parsed again: enumerating a
// key's values one index a call would otherwise parse the whole file for each of them.
struct Parsed {
    std::mutex mutex;
    std::string file;
    std::string text;
    std::shared_ptr<const Tree> tree;
};

Parsed& LastParsed() {
    static auto* parsed = new Parsed;
    return *parsed;
}

std::shared_ptr<const Tree> ParsedBefore(const std::string& file, std::string_view text) {
    Parsed& parsed = LastParsed();
    std::lock_guard lock(parsed.mutex);
    return parsed.tree != nullptr && parsed.file == file && parsed.text == text ? parsed.tree : nullptr;
}

void KeepParsed(const std::string& file, std::string text, std::shared_ptr<const Tree> tree) {
    Parsed& parsed = LastParsed();
    std::lock_guard lock(parsed.mutex);
    parsed.file = file;
    parsed.text = std::move(text);
    parsed.tree = std::move(tree);
}

// A thread's buffer for the file's bytes, kept from one read to the next: a process reads the
// file hundreds of times, and most reads find the text parsed last. A new block a read was new
// memory each time under the address sanitizer, which holds freed blocks back for a while: once
// the file outgrew the 64 KiB buffer on the stack (two profiles and the host's class keys), an
// add-in command took 33,000 page faults and 2.3 processor-seconds where it takes 15,000 and 1.4.
class ReadBuffer {
public:
    char* Data() { return bytes_.get(); }
    size_t Size() const { return size_; }
    // Room for `wanted` bytes at least; the first `held` bytes are kept.
    void Reserve(size_t wanted, size_t held) {
        if (wanted <= size_) {
            return;
        }
        auto grown = std::make_unique_for_overwrite<char[]>(wanted);
        if (held > 0) {
            std::memcpy(grown.get(), bytes_.get(), held);
        }
        bytes_ = std::move(grown);
        size_ = wanted;
    }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

thread_local ReadBuffer tReadBuffer;

// Reads the registry file's tree; a missing file is an empty tree.
LSTATUS Load(const std::string& file, std::shared_ptr<const Tree>& tree) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            tree = std::make_shared<const Tree>();
            NoteParsed();
            return ERROR_SUCCESS;
        }
        return ERROR_CANTREAD;
    }
    // The bytes go to this thread's buffer and are compared with the text parsed last without
    // being copied; a byte of room beyond the file's size lets the end be seen in one pass.
    ReadBuffer& buffer = tReadBuffer;
    size_t held = 0;
    struct stat status;
    LSTATUS result = ERROR_SUCCESS;
    if (::fstat(fd, &status) != 0 || status.st_size < 0 || status.st_size > kMaxRegistryFileSize) {
        result = ERROR_CANTREAD;
    } else {
        buffer.Reserve(std::max<size_t>(static_cast<size_t>(status.st_size) + 1, 4096), 0);
        for (;;) {
            if (held == buffer.Size()) {
                // The file grew while it was read.
                buffer.Reserve(std::min<size_t>(held * 2, static_cast<size_t>(kMaxRegistryFileSize) + 1),
                               held);
            }
            const ssize_t got = ::read(fd, buffer.Data() + held, buffer.Size() - held);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 || held + static_cast<size_t>(got) > static_cast<size_t>(kMaxRegistryFileSize)) {
                result = ERROR_CANTREAD;
                break;
            }
            if (got == 0) {
                break;
            }
            held += static_cast<size_t>(got);
        }
    }
    ::close(fd);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    const std::string_view bytes(buffer.Data(), held);
    if (std::shared_ptr<const Tree> known = ParsedBefore(file, bytes)) {
        NoteParsed();
        tree = std::move(known);
        return ERROR_SUCCESS;
    }
    std::string text(bytes);
    auto parsed = std::make_shared<Tree>();
    std::string error;
    if (!registry::ParseRegistryText(text, *parsed, error)) {
        NoteParseFailure(file, error);
        return ERROR_BADDB;
    }
    NoteParsed();
    tree = parsed;
    KeepParsed(file, std::move(text), std::move(parsed));
    return ERROR_SUCCESS;
}

bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

LSTATUS Store(const std::string& file, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        file + ".new." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return ERROR_CANTWRITE;
    }
    const bool written = WriteWhole(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// The exclusive lock of the file's changes, held for the life of the object.
class FileLock {
public:
    explicit FileLock(const std::string& file) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
        fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            result_ = ERROR_CANTWRITE;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                result_ = errno == EWOULDBLOCK ? ERROR_TIMEOUT : ERROR_CANTWRITE;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result_ = ERROR_SUCCESS;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    LSTATUS Result() const { return result_; }

private:
    int fd_ = -1;
    LSTATUS result_ = ERROR_CANTWRITE;
};

// This thread's batch of changes (RegistryBatch), while one runs.
struct Batch {
    std::string file;
    std::unique_ptr<FileLock> lock;
    LSTATUS status = ERROR_SUCCESS;    // of the lock and the read at the start
    std::shared_ptr<const Tree> read;  // the file's tree as read at the start
    std::unique_ptr<Tree> changed;     // the tree with the batch's changes, once one was asked for
    bool dirty = false;                // whether a change changed it
};

thread_local Batch* tBatch = nullptr;

// The batch this thread's calls go to: none when there is none, or when it is about another file.
Batch* ActiveBatch(const std::string& file) {
    return tBatch != nullptr && tBatch->file == file ? tBatch : nullptr;
}

// Reads the file under its lock, lets `change` work on the tree and writes it back when
// `change` succeeded and said it changed something. `settled`, when given, looks at the tree as
// read first: when it says the change is already there, its answer is returned and the tree is
// neither copied nor written (a copy of the whole tree a call, and a write with its sync for a
// value set again to what it holds, were most of what a run of such calls cost).
LSTATUS Change(const std::function<LSTATUS(Tree&, bool& changed)>& change,
               const std::function<bool(const Tree&)>& settled = {}) {
    const std::string file = CurrentFile();
    if (Batch* batch = ActiveBatch(file)) {
        if (batch->status != ERROR_SUCCESS) {
            return batch->status;
        }
        if (settled && settled(batch->changed != nullptr ? *batch->changed : *batch->read)) {
            return ERROR_SUCCESS;
        }
        if (batch->changed == nullptr) {
            batch->changed = std::make_unique<Tree>(*batch->read);
        }
        // A change refuses before it touches the tree (every one below does), so a refused one
        // leaves the batch's tree as it was, as it leaves the file.
        bool changed = false;
        const LSTATUS result = change(*batch->changed, changed);
        batch->dirty = batch->dirty || (result == ERROR_SUCCESS && changed);
        return result;
    }
    FileLock lock(file);
    if (lock.Result() != ERROR_SUCCESS) {
        return lock.Result();
    }
    std::shared_ptr<const Tree> loaded;
    if (const LSTATUS read = Load(file, loaded); read != ERROR_SUCCESS) {
        return read;
    }
    if (settled && settled(*loaded)) {
        return ERROR_SUCCESS;
    }
    Tree tree = *loaded;
    bool changed = false;
    const LSTATUS result = change(tree, changed);
    if (result != ERROR_SUCCESS || !changed) {
        return result;
    }
    std::string text = registry::WriteRegistryText(tree);
    if (const LSTATUS stored = Store(file, text); stored != ERROR_SUCCESS) {
        return stored;
    }
    // The next read of the file finds this text unless another process wrote after us: the tree
    // is kept for it, so a run of changes is not parsed again each time.
    KeepParsed(file, std::move(text), std::make_shared<const Tree>(std::move(tree)));
    return ERROR_SUCCESS;
}

LSTATUS Read(const std::function<LSTATUS(const Tree&)>& read) {
    const std::string file = CurrentFile();
    if (Batch* batch = ActiveBatch(file); batch != nullptr && batch->status == ERROR_SUCCESS) {
        return read(batch->changed != nullptr ? *batch->changed : *batch->read);
    }
    std::shared_ptr<const Tree> tree;
    if (const LSTATUS loaded = Load(file, tree); loaded != ERROR_SUCCESS) {
        return loaded;
    }
    return read(*tree);
}

// The key's path, or an error for a bad handle.
LSTATUS OpenPath(HKEY key, std::string& path) {
    bool view32 = false;
    return PathOf(key, path, view32) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS CopyName(std::string_view name, LPWSTR buffer, DWORD* chars) {
    if (chars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::u16string wide = Utf8ToUtf16(name);
    if (buffer == nullptr || wide.size() + 1 > *chars) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, wide.data(), wide.size() * sizeof(WCHAR));
    buffer[wide.size()] = u'\0';
    *chars = static_cast<DWORD>(wide.size());
    return ERROR_SUCCESS;
}

LSTATUS CopyData(const Value& value, DWORD* type, BYTE* data, DWORD* size) {
    if (type != nullptr) {
        *type = value.type;
    }
    if (size == nullptr) {
        return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    const auto needed = static_cast<DWORD>(value.data.size());
    if (data != nullptr) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed != 0) {
            std::memcpy(data, value.data.data(), needed);
        }
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// What opening and creating a key begin with: `result` emptied, so that a failure hands back
// no handle, and the full path of the key.
LSTATUS ResolveNewKey(HKEY key, LPCWSTR subKey, REGSAM access, PHKEY result, std::string& path, bool& view32) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    return ResolvePath(key, subKey, access, path, view32);
}

}  // namespace

void SetRegistryFile(const std::string& path) {
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    state.file = path.empty() ? DefaultFile() : path;
    state.lastError.clear();
}

std::string RegistryFile() {
    return CurrentFile();
}

std::string RegistryFileError() {
    State& state = RegistryState();
    std::lock_guard lock(state.mutex);
    return state.lastError;
}

RegistryBatch::RegistryBatch() {
    if (tBatch != nullptr) {
        return;
    }
    auto batch = std::make_unique<Batch>();
    batch->file = CurrentFile();
    batch->lock = std::make_unique<FileLock>(batch->file);
    batch->status = batch->lock->Result();
    if (batch->status == ERROR_SUCCESS) {
        batch->status = Load(batch->file, batch->read);
    }
    tBatch = batch.release();
    outer_ = true;
}

RegistryBatch::~RegistryBatch() {
    (void)Commit();
}

LSTATUS RegistryBatch::Commit() {
    if (!outer_) {
        return tBatch != nullptr ? tBatch->status : result_;
    }
    if (done_) {
        return result_;
    }
    done_ = true;
    const std::unique_ptr<Batch> batch(tBatch);  // its lock is let go after the write
    tBatch = nullptr;
    result_ = batch->status;
    if (result_ != ERROR_SUCCESS || !batch->dirty) {
        return result_;
    }
    std::string text = registry::WriteRegistryText(*batch->changed);
    result_ = Store(batch->file, text);
    if (result_ == ERROR_SUCCESS) {
        KeepParsed(batch->file, std::move(text), std::shared_ptr<const Tree>(std::move(batch->changed)));
    }
    return result_;
}

LSTATUS ImportRegistryText(std::string_view text) {
    Tree imported;
    std::string error;
    if (!registry::ParseRegistryText(text, imported, error)) {
        return ERROR_BADDB;
    }
    return Change([&imported](Tree& tree, bool& changed) {
        for (const auto& [folded, key] : imported.Keys()) {
            registry::Key& target = tree.Create(key.path);
            for (const registry::Value& value : key.values) {
                target.SetValue(value);
            }
            changed = true;
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

}  // namespace win32

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
    std::string path;
    bool view32 = false;
    if (const LSTATUS resolved = win32::ResolveNewKey(key, subKey, access, result, path, view32);
        resolved != ERROR_SUCCESS) {
        return resolved;
    }
    const LSTATUS found = win32::Read([&](const win32::Tree& tree) -> LSTATUS {
        // The roots exist whether or not the file names them.
        return tree.Find(path) != nullptr || path.find('\\') == std::string::npos ? ERROR_SUCCESS
                                                                                  : ERROR_FILE_NOT_FOUND;
    });
    if (found == ERROR_SUCCESS) {
        *result = win32::NewHandle(std::move(path), view32);
    }
    return found;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                        REGSAM access, void* /*security*/, PHKEY result, DWORD* disposition) {
    std::string path;
    bool view32 = false;
    if (const LSTATUS resolved = win32::ResolveNewKey(key, subKey, access, result, path, view32);
        resolved != ERROR_SUCCESS) {
        return resolved;
    }
    bool created = false;
    const LSTATUS made = win32::Change(
        [&](win32::Tree& tree, bool& changed) -> LSTATUS {
            tree.Create(path, &created);
            changed = created;
            return ERROR_SUCCESS;
        },
        [&](const win32::Tree& tree) { return tree.Find(path) != nullptr; });
    if (made == ERROR_SUCCESS) {
        *result = win32::NewHandle(std::move(path), view32);
        if (disposition != nullptr) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return made;
}

LSTATUS RegCloseKey(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    if (value >= 0x80000000 && value <= 0x80000003) {
        return ERROR_SUCCESS;  // closing a predefined key does nothing
    }
    win32::State& state = win32::RegistryState();
    {
        std::lock_guard lock(state.mutex);
        if (state.open.erase(key) == 0) {
            return ERROR_INVALID_HANDLE;
        }
    }
    delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
    std::string path;
    if (const LSTATUS opened = win32::OpenPath(key, path); opened != ERROR_SUCCESS) {
        return opened;
    }
    const std::string name = win32::Utf16ToUtf8(win32::WideView(valueName));
    return win32::Read([&](const win32::Tree& tree) -> LSTATUS {
        const win32::Key* found = tree.Find(path);
        if (found == nullptr) {
            return path.find('\\') == std::string::npos ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        }
        for (const win32::Value& value : found->values) {
            if (win32::registry::FoldPath(value.name) == win32::registry::FoldPath(name)) {
                return win32::CopyData(value, type, data, size);
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD size) {
    std::string path;
    if (const LSTATUS opened = win32::OpenPath(key, path); opened != ERROR_SUCCESS) {
        return opened;
    }
    std::string name = win32::Utf16ToUtf8(win32::WideView(valueName));
    if (win32::HasControl(name) || name.size() > win32::registry::kMaxValueNameLength ||
        (data == nullptr && size != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    win32::Value value{std::move(name), type,
                       data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size)};
    return win32::Change(
        [&](win32::Tree& tree, bool& changed) -> LSTATUS {
            win32::Key* found = tree.Find(path);
            if (found == nullptr && path.find('\\') != std::string::npos) {
                return ERROR_KEY_DELETED;
            }
            tree.Create(path).SetValue(std::move(value));
            changed = true;
            return ERROR_SUCCESS;
        },
        // The value already held, of that type and with those bytes: the file stays as it is.
        [&](const win32::Tree& tree) {
            const win32::Key* found = tree.Find(path);
            if (found == nullptr) {
                return false;
            }
            const std::string folded = win32::registry::FoldPath(value.name);
            for (const win32::Value& held : found->values) {
                if (win32::registry::FoldPath(held.name) == folded) {
                    return held.type == value.type && held.data == value.data;
                }
            }
            return false;
        });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    std::string path;
    if (const LSTATUS opened = win32::OpenPath(key, path); opened != ERROR_SUCCESS) {
        return opened;
    }
    const std::string name = win32::Utf16ToUtf8(win32::WideView(valueName));
    return win32::Change([&](win32::Tree& tree, bool& changed) -> LSTATUS {
        win32::Key* found = tree.Find(path);
        if (found == nullptr) {
            return path.find('\\') == std::string::npos ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        }
        changed = found->DeleteValue(name);
        return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD /*reserved*/) {
    if (win32::WideView(subKey).empty()) {
        return ERROR_INVALID_PARAMETER;  // a key is not deleted through its own handle
    }
    std::string path;
    bool view32 = false;
    if (const LSTATUS resolved = win32::ResolvePath(key, subKey, access, path, view32); resolved != ERROR_SUCCESS) {
        return resolved;
    }
    return win32::Change([&](win32::Tree& tree, bool& changed) -> LSTATUS {
        if (tree.Find(path) == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (tree.HasSubkeys(path)) {
            return ERROR_ACCESS_DENIED;
        }
        changed = tree.DeleteTree(path);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    return RegDeleteKeyExW(key, subKey, 0, 0);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    std::string path;
    bool view32 = false;
    if (const LSTATUS resolved = win32::ResolvePath(key, subKey, 0, path, view32); resolved != ERROR_SUCCESS) {
        return resolved;
    }
    const bool itself = win32::WideView(subKey).empty();
    return win32::Change([&](win32::Tree& tree, bool& changed) -> LSTATUS {
        win32::Key* found = tree.Find(path);
        if (found == nullptr) {
            return ERROR_FILE_NOT_FOUND;
        }
        if (itself) {
            for (const std::string& name : tree.SubkeyNames(path)) {
                tree.DeleteTree(path + '\\' + name);
            }
            tree.Find(path)->values.clear();
        } else {
            tree.DeleteTree(path);
        }
        changed = true;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* /*reserved*/, LPWSTR /*keyClass*/,
                      DWORD* /*classChars*/, FILETIME* lastWriteTime) {
    std::string path;
    if (const LSTATUS opened = win32::OpenPath(key, path); opened != ERROR_SUCCESS) {
        return opened;
    }
    if (lastWriteTime != nullptr) {
        *lastWriteTime = FILETIME{0, 0};
    }
    return win32::Read([&](const win32::Tree& tree) -> LSTATUS {
        if (tree.Find(path) == nullptr && path.find('\\') != std::string::npos) {
            return ERROR_KEY_DELETED;
        }
        const std::vector<std::string> names = tree.SubkeyNames(path);
        if (index >= names.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        return win32::CopyName(names[index], name, nameChars);
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* /*reserved*/, DWORD* type,
                      BYTE* data, DWORD* size) {
    std::string path;
    if (const LSTATUS opened = win32::OpenPath(key, path); opened != ERROR_SUCCESS) {
        return opened;
    }
    return win32::Read([&](const win32::Tree& tree) -> LSTATUS {
        const win32::Key* found = tree.Find(path);
        if (found == nullptr) {
            return path.find('\\') == std::string::npos ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
        }
        if (index >= found->values.size()) {
            return ERROR_NO_MORE_ITEMS;
        }
        const win32::Value& value = found->values[index];
        if (const LSTATUS copied = win32::CopyName(value.name, name, nameChars); copied != ERROR_SUCCESS) {
            return copied;
        }
        return win32::CopyData(value, type, data, size);
    });
}

namespace win32 {
namespace {

std::u16string Wide(LPCSTR text) {
    return text == nullptr ? std::u16string() : Utf8ToUtf16(text);
}

bool IsText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace
}  // namespace win32

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    const std::u16string wide = win32::Wide(subKey);
    return RegOpenKeyExW(key, subKey == nullptr ? nullptr : wide.c_str(), options, access, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD options, REGSAM access, void* security,
                        PHKEY result, DWORD* disposition) {
    const std::u16string wide = win32::Wide(subKey);
    return RegCreateKeyExW(key, subKey == nullptr ? nullptr : wide.c_str(), reserved, nullptr, options, access,
                           security, result, disposition);
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    const std::u16string name = win32::Wide(valueName);
    DWORD storedType = 0;
    DWORD storedSize = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), reserved, &storedType, nullptr, &storedSize);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::vector<BYTE> stored(storedSize);
    status = RegQueryValueExW(key, name.c_str(), reserved, nullptr, stored.data(), &storedSize);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    stored.resize(storedSize);
    if (type != nullptr) {
        *type = storedType;
    }
    std::vector<BYTE> narrow;
    if (win32::IsText(storedType)) {
        std::u16string wide(stored.size() / 2, u'\0');
        if (!wide.empty()) {  // an empty value has no bytes to copy from
            std::memcpy(wide.data(), stored.data(), wide.size() * 2);
        }
        const std::string text = win32::Utf16ToUtf8(wide);
        narrow.assign(text.begin(), text.end());
    } else {
        narrow = std::move(stored);
    }
    if (size == nullptr) {
        return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    if (data != nullptr && *size < narrow.size()) {
        *size = static_cast<DWORD>(narrow.size());
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && !narrow.empty()) {
        std::memcpy(data, narrow.data(), narrow.size());
    }
    *size = static_cast<DWORD>(narrow.size());
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    const std::u16string name = win32::Wide(valueName);
    if (!win32::IsText(type) || data == nullptr) {
        return RegSetValueExW(key, name.c_str(), reserved, type, data, size);
    }
    const std::u16string wide = win32::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    return RegSetValueExW(key, name.c_str(), reserved, type, reinterpret_cast<const BYTE*>(wide.data()),
                          static_cast<DWORD>(wide.size() * 2));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    return RegDeleteValueW(key, win32::Wide(valueName).c_str());
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    return RegDeleteKeyW(key, win32::Wide(subKey).c_str());
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* nameChars, DWORD*, LPSTR, DWORD*,
                      FILETIME* lastWriteTime) {
    if (nameChars == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    char16_t wide[win32::registry::kMaxKeyNameLength + 1];
    DWORD wideChars = win32::registry::kMaxKeyNameLength + 1;
    const LSTATUS status = RegEnumKeyExW(key, index, wide, &wideChars, nullptr, nullptr, nullptr, lastWriteTime);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    const std::string narrow = win32::Utf16ToUtf8(std::u16string_view(wide, wideChars));
    if (name == nullptr || narrow.size() + 1 > *nameChars) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(name, narrow.c_str(), narrow.size() + 1);
    *nameChars = static_cast<DWORD>(narrow.size());
    return ERROR_SUCCESS;
}
