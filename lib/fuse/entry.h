// The drive's entries: files and directories of the engine's tree (engine.h).
//
// An entry knows its parent (the root is its own parent; none once it has left the tree), its
// engine and its open count (references held on it and on entries below it). A directory lists
// and finds its children; a list directory keeps them sorted by name in a B-tree array and
// rebuilds the listing in Fill; a file has a size and reads and writes bytes; a stream file
// serves them from a content stream made by CreateStream on first use after each open.
//
// Names are 8-bit texts compared byte by byte (no case folding), at most kMaxNameBytes bytes.
// Entries are used only under their engine's tree lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/container/btree_array.h"
#include "lib/base/core/castable.h"
#include "lib/fuse/resource_management.h"

namespace sorvan {
class Stream;
}

namespace sorvan::Rido {

class Engine;
class Entry;

// Longest name an entry may carry: what Linux accepts for one path component.
inline constexpr std::size_t kMaxNameBytes = 255;
// The buffer GetName is offered.
inline constexpr std::size_t kNameBufferSize = 1024;

// Makes a name built from mailbox data safe in place: bytes 0-31, 127 and 128-255 become '?',
// each of * / : < > ? \ | becomes a space, a name longer than kMaxNameBytes is cut to that many
// bytes, and the names "", "." and ".." (which would stand for a directory itself or its parent)
// become "_", "_." and "_..".
void MakeEntryName(std::string& name);
// Whether `name` may name a child: 1 to kMaxNameBytes bytes, no '\' or '/' or zero byte, and not
// "." or "..".
bool IsValidEntryName(const char* name);
// Entry objects alive in the process (made and not yet destroyed); for leak checks.
std::int64_t LiveEntryCount();

class EntryBase {
public:
    EntryBase() = default;
    EntryBase(const EntryBase&) = delete;
    EntryBase& operator=(const EntryBase&) = delete;
    virtual ~EntryBase() = default;

protected:
    friend class Engine;
    friend class DirEntry;
    Entry* parent_ = nullptr;
    // Links of the engine's ring of resolved entries or of its pending list.
    EntryBase* ringPrevious_ = nullptr;
    EntryBase* ringNext_ = nullptr;
    std::uint32_t openCount_ = 0;
};

class Entry : public EntryBase, public virtual ACastable, public ResourceManagement::SpecificUser<0> {
public:
    // An entry below `parent`, of the parent's engine.
    explicit Entry(Entry* parent);
    // A root of `engine`: its own parent.
    explicit Entry(Engine* engine);
    ~Entry() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Entry>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Entry, ACastable>(this, id); }

    // The name; `buffer` holds kNameBufferSize bytes and may be used or not.
    virtual const char* GetName(char* buffer) = 0;
    // Seconds since 1970; by default all three are the time the engine's loop began.
    virtual void GetTimes(std::int64_t* creation, std::int64_t* lastAccess, std::int64_t* lastWrite);
    // 0 in an argument: that time is not given. 0 or -1.
    virtual int SetTimes(std::int64_t creation, std::int64_t lastAccess, std::int64_t lastWrite);
    virtual bool CanRead() { return true; }
    virtual bool CanWrite() { return false; }
    // The entry has been taken out of the tree.
    virtual void OnDetached() {}
    // The open count went from 0 to 1.
    virtual void OnOpened() {}
    // The open count returned to 0.
    virtual void OnClosed() {}
    // Entries keep their resources.
    int ReleaseResources() override { return kKept; }

    Entry* Parent() const { return parent_; }
    Engine* GetEngine() const { return engine_; }
    // Follows parents to the entry that is its own parent; null for a detached entry.
    Entry* Root();
    std::uint32_t OpenCount() const { return openCount_; }
    bool IsDirectory();
    bool IsFile();
    // The name as a string (GetName through a buffer of its own).
    std::string Name();

private:
    Engine* engine_ = nullptr;
};

class EntryIterator {
public:
    virtual ~EntryIterator() = default;
    // True continues.
    virtual bool Visit(Entry* entry) = 0;
};

// Collects every visited child.
class FillChildrenIterator final : public EntryIterator {
public:
    explicit FillChildrenIterator(std::vector<Entry*>* children) : children_(children) {}
    bool Visit(Entry* entry) override;

private:
    std::vector<Entry*>* children_;
};

// Stops at the first child of `directory` named `name`.
class GetChildFromNameIterator final : public EntryIterator {
public:
    GetChildFromNameIterator(const char* name, Entry* directory) : name_(name), directory_(directory) {}
    bool Visit(Entry* entry) override;
    Entry* Found() const { return found_; }

private:
    const char* name_;
    Entry* directory_;
    Entry* found_ = nullptr;
};

class DirEntry : public Entry {
public:
    using Entry::Entry;
    static ClassIdentifier ClassId() { return ClassIdOf<DirEntry>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<DirEntry, Entry, ACastable>(this, id); }

    // The child named `name`, or null (enumerates with refresh by default).
    virtual Entry* GetChild(const char* name);
    virtual bool EnumerateChildren(EntryIterator* iterator, bool noRefresh) = 0;
    // Refused by default with ERROR_INVALID_FUNCTION.
    virtual Entry* CreateFile(const char* name);
    virtual Entry* CreateDirectory(const char* name);
    virtual int DeleteChild(Entry* child);
    // The engine tells the directory that `child` leaves it.
    virtual void RemoveChild(Entry* /*child*/) {}
    virtual bool AddChild(Entry* child, bool replace);

    // The path walk's lookup: "" and "." the directory itself, ".." its parent, else the child,
    // remembered for the next lookup of the same name.
    Entry* CachedLookup(const char* name);
    void ClearCache() {
        cachedName_.clear();
        cachedChild_ = nullptr;
    }
    void ClearCacheIf(const Entry* child) {
        if (cachedChild_ == child && child != nullptr) {
            ClearCache();
        }
    }
    Entry* CachedChild() const { return cachedChild_; }

private:
    std::string cachedName_;
    Entry* cachedChild_ = nullptr;
};

class ListDirEntry : public DirEntry {
public:
    using DirEntry::DirEntry;
    ~ListDirEntry() override;
    static ClassIdentifier ClassId() { return ClassIdOf<ListDirEntry>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<ListDirEntry, DirEntry, Entry, ACastable>(this, id);
    }

    Entry* GetChild(const char* name) override;
    bool EnumerateChildren(EntryIterator* iterator, bool noRefresh) override;
    void RemoveChild(Entry* child) override;
    // Refuses a child of another directory (ERROR_INVALID_FUNCTION) or with an invalid name
    // (ERROR_INVALID_NAME). A name already listed: with `replace` the old child leaves the tree,
    // else the old child stays, loses its mark and the call fails with ERROR_ALREADY_EXISTS. The
    // caller deletes a child that was not added.
    bool AddChild(Entry* child, bool replace) override;
    // (Re)builds the listing.
    virtual void Fill() = 0;

    void MarkChildren(bool mark);
    // Every child still marked leaves the tree, last first.
    void RemoveMarkedChildren();
    // Clears the mark of the child of that name; false when there is none.
    bool KeepChild(const char* name);
    // The child of that name, or null with ERROR_PATH_NOT_FOUND.
    Entry* FindChild(const char* name);
    std::int32_t ChildCount() const { return children_.Count(); }
    Entry* ChildAt(std::int32_t i);

    struct Element {
        Entry* child;
        std::uint8_t mark;
    };
    using ElementDestructor = void (*)(Element* element, void* user);
    void SetElementDestructor(ElementDestructor destructor, void* user) {
        destructor_ = destructor;
        destructorUser_ = user;
    }

private:
    bool Search(const char* name, std::int32_t* position);

    BTreeArray children_{64, 16};
    ElementDestructor destructor_ = nullptr;
    void* destructorUser_ = nullptr;
};

class FileEntry : public Entry {
public:
    using Entry::Entry;
    static ClassIdentifier ClassId() { return ClassIdOf<FileEntry>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<FileEntry, Entry, ACastable>(this, id); }

    virtual std::int64_t GetSize() = 0;
    virtual std::int32_t Read(void* buffer, std::int64_t offset, std::int32_t length) = 0;
    // Refused by default with ERROR_INVALID_FUNCTION.
    virtual std::int32_t Write(const void* buffer, std::int64_t offset, std::int32_t length);
    virtual int SetSize(std::int64_t length);
};

class StreamFileEntry : public FileEntry {
public:
    using FileEntry::FileEntry;
    ~StreamFileEntry() override;
    static ClassIdentifier ClassId() { return ClassIdOf<StreamFileEntry>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<StreamFileEntry, FileEntry, Entry, ACastable>(this, id);
    }

    std::int64_t GetSize() override;
    std::int32_t Read(void* buffer, std::int64_t offset, std::int32_t length) override;
    std::int32_t Write(const void* buffer, std::int64_t offset, std::int32_t length) override;
    int SetSize(std::int64_t length) override;
    bool CanRead() override { return true; }
    bool CanWrite() override { return true; }
    void OnDetached() override { DropStream(); }
    void OnClosed() override { DropStream(); }

    // A new reference to a stream holding the content, or null with the last error set.
    virtual Stream* CreateStream() = 0;
    // Whether the held stream must be replaced before this access.
    virtual bool IsStale(const void* /*buffer*/, std::int64_t /*offset*/, std::int64_t /*length*/) { return false; }

    Stream* HeldStream() const { return stream_; }

private:
    Stream* Content(const void* buffer, std::int64_t offset, std::int64_t length);
    void DropStream();

    Stream* stream_ = nullptr;
};

}  // namespace sorvan::Rido
