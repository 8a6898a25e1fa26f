// The fifteen operations the engine gives the library, written once over the file-info record of
// each interface version and placed into that version's table.
//
// Every operation converts the UTF-16 path to 8-bit text (UTF-8), takes the engine from the
// record's options, holds the tree lock for its work and answers 0 or a negated Win32 error
// code. Nothing thrown leaves an operation.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "lib/fuse/engine.h"
#include "lib/fuse/engine_internal.h"
#include "platform/dokan/path_text.h"
#include "platform/win32/error.h"

namespace sorvan::Rido::internal {
namespace {

// Reads the thread's last error, so it has to run right after the call that failed, before
// anything else can overwrite the code. Error 5 gives -5. A code of 0 would look like success, and
// one above INT_MAX does not fit an int, so both become -1.
int NegatedLastError() {
    const DWORD code = ::GetLastError();
    return code > 0 && code <= static_cast<DWORD>(INT_MAX) ? -static_cast<int>(code) : -1;
}

std::uint64_t ToFileTime(std::int64_t seconds) {
    // FILETIME counts steps of 100 nanoseconds from 1601, while the tree keeps seconds from 1970;
    // 11644473600 seconds lie between the two. Second 0 becomes 116444736000000000.
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
}

void SetFileTimeValue(FILETIME* target, std::int64_t seconds) {
    const std::uint64_t value = ToFileTime(seconds);
    target->dwLowDateTime = static_cast<DWORD>(value);
    target->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

std::int64_t FromFileTime(const FILETIME* time) {
    // A time the caller does not supply becomes 0, the value the operations here also pass to
    // SetTimes for creation and access times when they only stamp a write.
    if (time == nullptr) {
        return 0;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const std::uint64_t value = (std::uint64_t{time->dwHighDateTime} << 32) | time->dwLowDateTime;
    // The reverse of ToFileTime, with fractions of a second dropped: 116444736015000000 gives 1.
    return static_cast<std::int64_t>((value - 116444736000000000ULL) / 10000000ULL);
}

std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

template <class Info>
Engine* EngineOf(Info* info) {
    // GlobalContext must hold the Engine pointer as an integer by the time any operation runs. The
    // step through uintptr_t makes the cast valid where pointers are narrower than the field.
    return reinterpret_cast<Engine*>(static_cast<std::uintptr_t>(info->DokanOptions->GlobalContext));
}

template <class Info>
Entry* ContextOf(Info* info) {
    // A Context of 0 gives null, meaning that the handle carries no entry. A value other than 0
    // stands for one reference on the entry, put there by a successful open or creation and given
    // back in CloseFile.
    return reinterpret_cast<Entry*>(static_cast<std::uintptr_t>(info->Context));
}

template <class Info>
void SetContext(Info* info, Entry* entry) {
    // Stores the pointer only. The caller must already hold the reference that goes with it,
    // either through Looked::Take or AcquireEntry.
    info->Context = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(entry));
}

// The tree lock with its hooks for one operation.
class TreeHold {
public:
    // The hook runs with the lock already held, and the destructor goes the opposite way, so both
    // hooks see a locked tree.
    explicit TreeHold(Engine* engine) : engine_(engine) {
        engine_->LockTree();
        engine_->OnTreeLocked();
    }
    // A copy would unlock the tree a second time.
    TreeHold(const TreeHold&) = delete;
    TreeHold& operator=(const TreeHold&) = delete;
    ~TreeHold() {
        engine_->OnTreeUnlocked();
        engine_->UnlockTree();
    }

private:
    Engine* engine_;
};

// An entry looked up for one operation, released at its end.
class Looked {
public:
    Looked(Engine* engine, Entry* entry) : engine_(engine), entry_(entry) {}
    Looked(const Looked&) = delete;
    Looked& operator=(const Looked&) = delete;
    ~Looked() {
        if (entry_ != nullptr) {
            engine_->ReleaseEntry(entry_);
        }
    }
    Entry* get() const { return entry_; }
    // Overwrites without releasing, so it is meant for an object that still holds null. It returns
    // its argument so that a lookup can be stored and tested in one expression.
    Entry* Set(Entry* entry) {
        entry_ = entry;
        return entry;
    }
    // Hands the reference over (to a handle's Context).
    Entry* Take() {
        // After this the destructor has nothing to release, and the reference lives on with
        // whoever received the pointer.
        Entry* entry = entry_;
        entry_ = nullptr;
        return entry;
    }

private:
    Engine* engine_;
    Entry* entry_;
};

// Runs `work` (path text, engine) inside the operation frame.
template <class Info, class Work>
int Frame(LPCWSTR path, Info* info, Work work) {
    try {
        std::string text;
        if (!dokan::WideToText(path, &text)) {
            // The error constants are of type long. The cast to int gives the lambdas one return
            // type, which C++ requires when that type is deduced from several return statements.
            return -static_cast<int>(ERROR_INVALID_NAME);
        }
        Engine* engine = EngineOf(info);
        TreeHold hold(engine);
        return work(text, engine);
    } catch (const std::bad_alloc&) {
        return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        return -1;
    }
}

// Each caller gives the result to a Looked, which releases it.
Entry* Lookup(Engine* engine, const std::string& path) {
    return engine->Find(path.c_str(), path.size());
}

// Splits "parent\name" at its last separator. False when there is none or the name is empty.
bool SplitParent(const std::string& path, std::string* parent, std::string* name) {
    // For "\docs\a.txt" the separator is at 5, the parent is "\docs" and the name "a.txt". For an
    // entry directly under the root the parent is the empty text, and that is what Lookup then
    // gets. A path that ends in a separator has an empty name and fails.
    const std::size_t last = path.rfind('\\');
    if (last == std::string::npos) {
        return false;
    }
    std::size_t start = last + 1;
    while (start < path.size() && path[start] == '\\') {
        ++start;
    }
    *name = path.substr(start);
    *parent = path.substr(0, last);
    return !name->empty();
}

// Creation of a file or directory under the path's parent (CreateFile's and CreateDirectory's
// shared steps).
template <class Info>
int CreateChild(Engine* engine, const std::string& path, Info* info, bool directory) {
    std::string parentPath;
    std::string name;
    if (!SplitParent(path, &parentPath, &name)) {
        return -static_cast<int>(ERROR_PATH_NOT_FOUND);
    }
    // This reference keeps the parent alive until the function returns, on the failing ways out as
    // well.
    Looked parent(engine, Lookup(engine, parentPath));
    if (parent.get() == nullptr) {
        return -static_cast<int>(ERROR_PATH_NOT_FOUND);
    }
    auto* parentDirectory = sorvan::CastTo<DirEntry>(parent.get());
    if (parentDirectory == nullptr) {
        return -static_cast<int>(ERROR_DIRECTORY);
    }
    // The right is asked of the parent, because creating a child changes the parent and not the
    // child.
    if (!parent.get()->CanWrite()) {
        return -static_cast<int>(ERROR_ACCESS_DENIED);
    }
    Entry* child = directory ? parentDirectory->CreateDirectory(name.c_str()) : parentDirectory->CreateFile(name.c_str());
    if (child != nullptr) {
        // A new child counts as a write to its parent, so the parent's write time moves.
        parent.get()->SetTimes(0, 0, Now());
        // The handle gets a reference of its own, which CloseFile releases. Without it that
        // release would drop a reference nobody took.
        engine->AcquireEntry(child);
        SetContext(info, child);
        if (directory) {
            info->IsDirectory = 1;
        }
        return 0;
    }
    // CreateFile comes here only after its lookup found nothing, but CreateDirectory does not look
    // first, so a name already in use is recognised here.
    if (parentDirectory->GetChild(name.c_str()) != nullptr) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
    }
    return NegatedLastError();
}

// One instance for each version of the file-info record. The members are static, so their
// addresses can go straight into the library's table, and all state comes through `info`.
template <class Info>
struct Operations {
    using FillFindData = int (*)(WIN32_FIND_DATAW* data, Info* info);

    static int CreateFile(LPCWSTR path, DWORD access, DWORD /*shareMode*/, DWORD disposition, DWORD flags,
                          Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            // Holds the lookup's reference: each refusal below drops it by leaving the scope,
            // while a successful open moves it into the Context.
            Looked found(engine, Lookup(engine, text));
            if (found.get() != nullptr) {
                Entry* entry = found.get();
                const DWORD rw = access & (GENERIC_READ | GENERIC_WRITE);
                // Write access needs CanWrite whatever the disposition, so that a read-only
                // file's handle never reaches its Write.
                const bool opening = disposition == OPEN_EXISTING || disposition == OPEN_ALWAYS;
                // Opening needs write access only if GENERIC_WRITE is asked for. The other
                // dispositions need it unless exactly GENERIC_READ is asked for: truncating with
                // neither bit set counts as writing, and opening with neither bit does not.
                const bool needsWrite = (rw & GENERIC_WRITE) != 0 || (!opening && rw != GENERIC_READ);
                if (!entry->CanRead() || (needsWrite && !entry->CanWrite())) {
                    return -static_cast<int>(ERROR_ACCESS_DENIED);
                }
                switch (disposition) {
                    case CREATE_NEW:
                        // Reached only by entries that passed the access check, so an unreadable
                        // entry answers access denied and does not say that it exists.
                        return -static_cast<int>(ERROR_ALREADY_EXISTS);
                    case CREATE_ALWAYS:
                    case TRUNCATE_EXISTING: {
                        // Truncation applies to files; a directory of that name answers path not
                        // found.
                        auto* file = sorvan::CastTo<FileEntry>(entry);
                        if (file == nullptr) {
                            return -static_cast<int>(ERROR_PATH_NOT_FOUND);
                        }
                        // Needed besides the check above, which lets a truncating call with
                        // GENERIC_READ alone through without asking CanWrite.
                        if (!entry->CanWrite()) {
                            return -static_cast<int>(ERROR_ACCESS_DENIED);
                        }
                        // The existing entry is emptied in place and not replaced, so handles
                        // already open on it go on referring to the same entry.
                        if (file->SetSize(0) == -1) {
                            return NegatedLastError();
                        }
                        entry->SetTimes(0, 0, Now());
                        // An emptied file is then opened like any other.
                        [[fallthrough]];
                    }
                    case OPEN_EXISTING:
                    case OPEN_ALWAYS:
                        if (entry->IsDirectory()) {
                            // A directory can be opened through this operation too, and the flag
                            // tells the library which kind the handle has.
                            info->IsDirectory = 1;
                        }
                        // Take is what keeps the entry referenced after this block; with get() the
                        // Looked would release it and leave the handle with a pointer it does not
                        // own.
                        SetContext(info, found.Take());
                        return 0;
                    default:
                        return -static_cast<int>(ERROR_BAD_ARGUMENTS);
                }
            }
            // Nothing exists at the path, so only the three dispositions that may create go on;
            // OPEN_EXISTING and TRUNCATE_EXISTING end here.
            if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_ALWAYS) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // Compares the whole value and not single bits: either attribute combined with any
            // other flag is answered with -1.
            if (flags != FILE_ATTRIBUTE_NORMAL && flags != FILE_ATTRIBUTE_ARCHIVE) {
                return -1;
            }
            return CreateChild(engine, text, info, false);
        });
    }

    static int OpenDirectory(LPCWSTR path, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked found(engine, Lookup(engine, text));
            if (found.get() == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            if (!found.get()->IsDirectory()) {
                return -static_cast<int>(ERROR_DIRECTORY);
            }
            info->IsDirectory = 1;
            // As in CreateFile, the lookup's reference becomes the handle's and stays until
            // CloseFile.
            SetContext(info, found.Take());
            return 0;
        });
    }

    static int CreateDirectory(LPCWSTR path, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            return CreateChild(engine, text, info, true);
        });
    }

    // The place where deletion really happens. DeleteFile and DeleteDirectory only say whether it
    // is allowed, and the removal waits until a handle marked DeleteOnClose is cleaned up.
    static int Cleanup(LPCWSTR path, Info* info) {
        if (info->DeleteOnClose == 0) {
            return 0;
        }
        // The answer of the frame is ignored on purpose: cleanup answers 0 even if the path cannot
        // be converted or the entry is already gone.
        Frame(path, info, [&](const std::string& text, Engine* engine) {
            // Looked up by path although the handle may carry the entry. The extra reference keeps
            // the entry alive while its parent lets go of it, and the Context keeps its own until
            // CloseFile.
            Looked found(engine, Lookup(engine, text));
            Entry* entry = found.get();
            if (entry == nullptr) {
                return 0;
            }
            // An entry that is its own parent, or has none, cannot be removed this way.
            if (auto* parent = sorvan::CastTo<DirEntry>(entry->Parent()); parent != nullptr && parent != entry) {
                // Done before the deletion, so that the parent's cache does not keep pointing to
                // an entry it no longer has.
                parent->ClearCacheIf(entry);
                if (parent->DeleteChild(entry) == 0) {
                    parent->SetTimes(0, 0, Now());
                }
            }
            return 0;
        });
        return 0;
    }

    // Does without Frame because it needs no path: a name that fails conversion must not keep the
    // handle's reference from being released.
    static int CloseFile(LPCWSTR /*path*/, Info* info) {
        Entry* entry = ContextOf(info);
        if (entry == nullptr) {
            return 0;
        }
        try {
            Engine* engine = EngineOf(info);
            TreeHold hold(engine);
            engine->ReleaseEntry(entry);
        } catch (...) {
            // the reference is dropped all the same
        }
        // Cleared even after an exception, so a repeated close finds no entry and does not release
        // it twice.
        info->Context = 0;
        return 0;
    }

    // The end of a read or a write: `move` (the file's Read or Write) over at most INT_MAX bytes,
    // the count it moved in `*done`.
    template <typename Move>
    static int MoveBytes(Entry* entry, DWORD length, DWORD* done, Move move) {
        auto* file = sorvan::CastTo<FileEntry>(entry);
        if (file == nullptr) {
            return -static_cast<int>(ERROR_PATH_NOT_FOUND);
        }
        const auto count = static_cast<std::int32_t>(std::min<DWORD>(length, INT_MAX));
        const std::int32_t n = move(file, count);
        if (n < 0) {
            return NegatedLastError();
        }
        // Written only on success; both callers have set the count to 0 beforehand, so a failure
        // reports no bytes moved.
        if (done != nullptr) {
            *done = static_cast<DWORD>(n);
        }
        return 0;
    }

    static int ReadFile(LPCWSTR path, void* buffer, DWORD length, DWORD* read, std::int64_t offset, Info* info) {
        if (read != nullptr) {
            *read = 0;
        }
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            // Starts empty and stays so if the handle supplies the entry, because that reference
            // belongs to the handle and must not be released here.
            Looked looked(engine, nullptr);
            // Asked of an entry found by its path, not of a handle's.
            const bool byHandle = ContextOf(info) != nullptr;
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // For a handle's entry the right was settled when it was opened, so it is not asked
            // again for each read.
            if (!byHandle && !entry->CanRead()) {
                return -static_cast<int>(ERROR_ACCESS_DENIED);
            }
            return MoveBytes(entry, length, read, [&](FileEntry* file, std::int32_t count) {
                return file->Read(buffer, offset, count);
            });
        });
    }

    static int WriteFile(LPCWSTR path, const void* buffer, DWORD length, DWORD* written, std::int64_t offset,
                         Info* info) {
        if (written != nullptr) {
            *written = 0;
        }
        // Follows the same steps as ReadFile, except that the right is asked whether or not a
        // handle supplies the entry.
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // Asked for a handle's entry too: a read-only file is never written.
            if (!entry->CanWrite()) {
                return -static_cast<int>(ERROR_ACCESS_DENIED);
            }
            return MoveBytes(entry, length, written, [&](FileEntry* file, std::int32_t count) {
                return file->Write(buffer, offset, count);
            });
        });
    }

    // Prefers the handle's entry, so an operation on an open handle does not depend on the path
    // still leading to it. Only an entry found by path goes into `looked`, and the caller must
    // therefore keep `looked` in scope for as long as it uses the result.
    static Entry* Resolve(Engine* engine, const std::string& text, Info* info, Looked& looked) {
        if (Entry* entry = ContextOf(info)) {
            return entry;
        }
        return looked.Set(Lookup(engine, text));
    }

    static int GetFileInformation(LPCWSTR path, BY_HANDLE_FILE_INFORMATION* record, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // Fields not set below, such as the high half of the file index, are reported as 0.
            std::memset(record, 0, sizeof *record);
            const bool writable = entry->CanWrite();
            if (entry->IsDirectory()) {
                record->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | (writable ? 0 : FILE_ATTRIBUTE_READONLY);
            } else {
                // In Win32 FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is used for a
                // writable file and never joined with another attribute.
                record->dwFileAttributes = writable ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
            }
            std::int64_t creation = 0;
            std::int64_t access = 0;
            std::int64_t write = 0;
            entry->GetTimes(&creation, &access, &write);
            SetFileTimeValue(&record->ftCreationTime, creation);
            SetFileTimeValue(&record->ftLastAccessTime, access);
            SetFileTimeValue(&record->ftLastWriteTime, write);
            record->dwVolumeSerialNumber = 0x01020304;
            if (auto* file = sorvan::CastTo<FileEntry>(entry)) {
                const std::int64_t size = file->GetSize();
                // A size of 0 or less leaves both halves at 0. A size of 4294967301 gives high 1
                // and low 5.
                if (size > 0) {
                    record->nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
                    record->nFileSizeLow = static_cast<DWORD>(size);
                }
            }
            record->nNumberOfLinks = 1;
            // The low 32 bits of the entry's address serve as its index, so the number means
            // something only while the entry is in memory.
            record->nFileIndexLow = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(entry));
            return 0;
        });
    }

    // Reports each child to the library's fill function.
    class FindFilesIterator final : public EntryIterator {
    public:
        FindFilesIterator(FillFindData fill, Info* info) : fill_(fill), info_(info) {}
        bool Visit(Entry* child) override {
            WIN32_FIND_DATAW data;
            // Besides the unused fields this supplies the terminating zeros of both names, since
            // the copies below write characters only.
            std::memset(&data, 0, sizeof data);
            char buffer[kNameBufferSize];
            const char* name = child->GetName(buffer);
            std::u16string wide;
            // A name that would not come through whole is not reported at all.
            if (name == nullptr || !IsValidEntryName(name) || !dokan::TextToWide(name, &wide) ||
                wide.size() >= MAX_PATH) {
                return true;
            }
            data.dwFileAttributes = child->IsDirectory() ? FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY
                                                         : FILE_ATTRIBUTE_READONLY;
            std::int64_t creation = 0;
            std::int64_t access = 0;
            std::int64_t write = 0;
            child->GetTimes(&creation, &access, &write);
            SetFileTimeValue(&data.ftCreationTime, creation);
            SetFileTimeValue(&data.ftLastAccessTime, access);
            SetFileTimeValue(&data.ftLastWriteTime, write);
            if (auto* file = sorvan::CastTo<FileEntry>(child)) {
                const std::int64_t size = file->GetSize();
                if (size > 0) {
                    data.nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(size) >> 32);
                    data.nFileSizeLow = static_cast<DWORD>(size);
                }
            }
            std::copy(wide.begin(), wide.end(), data.cFileName);
            // The short-name field holds 14 characters, so at most 13 are copied and the last
            // remains the zero set above. A longer name is simply cut, not turned into a unique
            // 8.3 name.
            std::copy_n(wide.begin(), std::min<std::size_t>(wide.size(), 13), data.cAlternateFileName);
            // The record lives on this stack frame and is valid for the length of this call only.
            fill_(&data, info_);
            return true;
        }

    private:
        FillFindData fill_;
        Info* info_;
    };

    static int FindFiles(LPCWSTR path, FillFindData fill, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // A file entry can be resolved here as well, so the type is checked before anything is
            // enumerated.
            auto* directory = sorvan::CastTo<DirEntry>(entry);
            if (directory == nullptr) {
                return -static_cast<int>(ERROR_DIRECTORY);
            }
            FindFilesIterator iterator(fill, info);
            directory->EnumerateChildren(&iterator, false);
            return 0;
        });
    }

    // The attributes are ignored: the answer is 0 for an entry that exists and path not found for
    // one that does not.
    static int SetFileAttributes(LPCWSTR path, DWORD /*attributes*/, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            return Resolve(engine, text, info, looked) == nullptr ? -static_cast<int>(ERROR_PATH_NOT_FOUND) : 0;
        });
    }

    static int SetFileTime(LPCWSTR path, const FILETIME* creation, const FILETIME* access, const FILETIME* write,
                           Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // Times passed as null arrive as 0, and all three go to the entry in one call.
            const int r = entry->SetTimes(FromFileTime(creation), FromFileTime(access), FromFileTime(write));
            return r < 0 ? NegatedLastError() : r;
        });
    }

    // Answers whether deletion is allowed and changes nothing. The right that counts is the
    // parent's, since removal changes the parent; Cleanup does the removal later.
    static int DeleteFile(LPCWSTR path, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr || !entry->IsFile()) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            Entry* parent = entry->Parent();
            // Keeps the root from being deleted, whether it has no parent or is its own.
            if (parent == nullptr || parent == entry || !parent->IsDirectory()) {
                return -static_cast<int>(ERROR_DIRECTORY);
            }
            return parent->CanWrite() ? 0 : -static_cast<int>(ERROR_ACCESS_DENIED);
        });
    }

    // The same question for directories. It differs in the answer for the wrong kind: a file gets
    // the directory error here, whereas DeleteFile answers path not found for a directory.
    static int DeleteDirectory(LPCWSTR path, Info* info) {
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            if (!entry->IsDirectory()) {
                return -static_cast<int>(ERROR_DIRECTORY);
            }
            Entry* parent = entry->Parent();
            if (parent == nullptr || parent == entry || !parent->IsDirectory()) {
                return -static_cast<int>(ERROR_DIRECTORY);
            }
            return parent->CanWrite() ? 0 : -static_cast<int>(ERROR_ACCESS_DENIED);
        });
    }

    static int SetEndOfFile(LPCWSTR path, std::int64_t length, Info* info) {
        // Refused before the path is converted or the lock taken, so a negative length never
        // reaches SetSize.
        if (length < 0) {
            return -static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
        }
        return Frame(path, info, [&](const std::string& text, Engine* engine) {
            Looked looked(engine, nullptr);
            Entry* entry = Resolve(engine, text, info, looked);
            if (entry == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            // Asked even if a handle supplies the entry, as in WriteFile, because setting the size
            // changes the content.
            if (!entry->CanWrite()) {
                return -static_cast<int>(ERROR_ACCESS_DENIED);
            }
            auto* file = sorvan::CastTo<FileEntry>(entry);
            if (file == nullptr) {
                return -static_cast<int>(ERROR_PATH_NOT_FOUND);
            }
            const int r = file->SetSize(length);
            // The write time moves only if SetSize did not report failure with -1.
            if (r != -1) {
                entry->SetTimes(0, 0, Now());
            }
            return r >= 0 ? r : NegatedLastError();
        });
    }

    static int Unmount(Info* info) {
        try {
            // No path comes with this operation, so it runs outside Frame with its own catch-all
            // and takes no tree lock itself.
            EngineOf(info)->RemoveRoot();
        } catch (...) {
            // nothing is left to answer
        }
        return 0;
    }

    template <class Table>
    static void Fill(Table* table) {
        // Each assignment also checks types: if a version's table expects another signature for an
        // operation, this does not compile.
        table->CreateFile = CreateFile;
        table->OpenDirectory = OpenDirectory;
        table->CreateDirectory = CreateDirectory;
        table->Cleanup = Cleanup;
        table->CloseFile = CloseFile;
        table->ReadFile = ReadFile;
        table->WriteFile = WriteFile;
        table->GetFileInformation = GetFileInformation;
        table->FindFiles = FindFiles;
        table->SetFileAttributes = SetFileAttributes;
        table->SetFileTime = SetFileTime;
        table->DeleteFile = DeleteFile;
        table->DeleteDirectory = DeleteDirectory;
        table->SetEndOfFile = SetEndOfFile;
        table->Unmount = Unmount;
    }
};

}  // namespace

// Clears the tables first, so entries that Fill does not set stay empty, then builds one set of
// operations for each record layout. A further interface version needs its own table and its own
// line here.
void FillOperationTables(OperationTables* tables) {
    *tables = OperationTables{};
    Operations<dokan::DOKAN_FILE_INFO_372>::Fill(&tables->v372);
    Operations<dokan::DOKAN_FILE_INFO_387>::Fill(&tables->v387);
    Operations<dokan::DOKAN_FILE_INFO_600>::Fill(&tables->v600);
}

}  // namespace sorvan::Rido::internal
