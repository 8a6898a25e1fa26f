/*
 * Supplies the shared behaviour of tree entries, of directories listed in a sorted array and of
 * files served from a stream. A path walk enters at CachedLookup, which on a miss calls GetChild;
 * in a list directory that runs the subclass's Fill and then a binary search by name. Replaced or
 * outdated children are handed to the engine, which tells the directory through RemoveChild. A
 * stream file's size, read, write and resize calls get their stream from Content, and closing or
 * detaching the file drops it.
 */
#include "lib/fuse/entry.h"

#include <atomic>
#include <cstring>

#include "lib/base/stream/stream.h"
#include "lib/fuse/engine.h"
#include "platform/win32/error.h"

namespace sorvan::Rido {

// Replacement goes byte for byte and comes before the cut, so the cut cannot split a multi-byte
// character. The prefix comes last and lengthens only names of at most two bytes, so the result
// stays within the limit.
void MakeEntryName(std::string& name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // A zero byte has to be caught here: strchr would match it against the terminator of its
        // list and turn it into a space.
        if (byte < 32 || byte >= 127) {
            c = '?';
        } else if (std::strchr("*/:<>?\\|", c) != nullptr) {
            c = ' ';
        }
    }
    if (name.size() > kMaxNameBytes) {
        name.resize(kMaxNameBytes);
    }
    if (name.empty() || name == "." || name == "..") {
        name.insert(name.begin(), '_');
    }
}

bool IsValidEntryName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    // Looking at 256 bytes is enough to tell that a name is too long. The later string calls run
    // only when a terminator was found within them.
    const std::size_t length = ::strnlen(name, kMaxNameBytes + 1);
    if (length == 0 || length > kMaxNameBytes || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    return std::strpbrk(name, "\\/") == nullptr;
}

namespace {
// Atomic because entries of different engines share it, and each engine has its own tree lock.
std::atomic<std::int64_t> liveEntries{0};
}  // namespace

std::int64_t LiveEntryCount() {
    return liveEntries;
}

Entry::Entry(Entry* parent) : engine_(parent != nullptr ? parent->engine_ : nullptr) {
    parent_ = parent;
    ++liveEntries;
}

Entry::Entry(Engine* engine) : engine_(engine) {
    // Being its own parent ends the loop in Root and makes ".." at the root stay there.
    parent_ = this;
    ++liveEntries;
}

Entry::~Entry() {
    --liveEntries;
}

void Entry::GetTimes(std::int64_t* creation, std::int64_t* lastAccess, std::int64_t* lastWrite) {
    const std::int64_t at = engine_ != nullptr ? engine_->StartedAt() : 0;
    *creation = at;
    *lastAccess = at;
    *lastWrite = at;
}

int Entry::SetTimes(std::int64_t, std::int64_t, std::int64_t) {
    return 0;
}

Entry* Entry::Root() {
    Entry* entry = this;
    while (entry != nullptr && entry->parent_ != entry) {
        entry = entry->parent_;
    }
    return entry;
}

bool Entry::IsDirectory() {
    return sorvan::CastTo<DirEntry>(this) != nullptr;
}

bool Entry::IsFile() {
    return sorvan::CastTo<FileEntry>(this) != nullptr;
}

std::string Entry::Name() {
    char buffer[kNameBufferSize];
    buffer[0] = '\0';
    const char* name = GetName(buffer);
    return name != nullptr ? std::string(name) : std::string();
}

bool FillChildrenIterator::Visit(Entry* entry) {
    children_->push_back(entry);
    return true;
}

bool GetChildFromNameIterator::Visit(Entry* entry) {
    if (entry->Parent() != directory_) {
        return true;
    }
    char buffer[kNameBufferSize];
    const char* name = entry->GetName(buffer);
    if (name != nullptr && std::strcmp(name, name_) == 0) {
        found_ = entry;
        return false;
    }
    return true;
}

// ---- DirEntry ----

Entry* DirEntry::GetChild(const char* name) {
    GetChildFromNameIterator iterator(name, this);
    EnumerateChildren(&iterator, false);
    return iterator.Found();
}

Entry* DirEntry::CreateFile(const char*) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

Entry* DirEntry::CreateDirectory(const char*) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

int DirEntry::DeleteChild(Entry*) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

bool DirEntry::AddChild(Entry*, bool) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return false;
}

Entry* DirEntry::CachedLookup(const char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0) {
        return this;
    }
    if (std::strcmp(name, "..") == 0) {
        return Parent();
    }
    // A hit skips GetChild and with it a refill, so a change in the source goes unseen here. The
    // cached pointer holds no reference and must be cleared before the child is destroyed.
    if (cachedChild_ != nullptr && cachedName_ == name) {
        return cachedChild_;
    }
    Entry* child = GetChild(name);
    // A failed lookup is not remembered and leaves the earlier cached pair in place.
    if (child != nullptr && child->Parent() == this) {
        cachedName_ = name;
        cachedChild_ = child;
    }
    return child;
}

// ---- ListDirEntry ----

namespace {

struct SearchKey {
    const char* name;
};

// The result is the sought name against the element, not the reverse. strcmp orders by unsigned
// byte value, so "File" (F is 70) sorts before "file" (f is 102).
int CompareWithElement(const void* element, void* context) {
    const auto* slot = static_cast<const ListDirEntry::Element*>(element);
    char buffer[kNameBufferSize];
    const char* name = slot->child->GetName(buffer);
    return std::strcmp(static_cast<SearchKey*>(context)->name, name != nullptr ? name : "");
}

}  // namespace

ListDirEntry::~ListDirEntry() {
    if (destructor_ != nullptr) {
        for (std::int32_t i = 0; i < children_.Count(); ++i) {
            destructor_(static_cast<Element*>(children_.At(i)), destructorUser_);
        }
    }
    children_.Clear();
}

// On a hit the position is the child's index; on a miss it is where the name belongs, which
// AddChild uses for its insertion.
bool ListDirEntry::Search(const char* name, std::int32_t* position) {
    SearchKey key{name};
    return children_.BinarySearch(CompareWithElement, &key, 0, children_.Count(), position);
}

Entry* ListDirEntry::ChildAt(std::int32_t i) {
    auto* element = static_cast<Element*>(children_.At(i));
    return element != nullptr ? element->child : nullptr;
}

Entry* ListDirEntry::FindChild(const char* name) {
    std::int32_t position = 0;
    if (!Search(name, &position)) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return ChildAt(position);
}

Entry* ListDirEntry::GetChild(const char* name) {
    Fill();
    return FindChild(name);
}

bool ListDirEntry::EnumerateChildren(EntryIterator* iterator, bool noRefresh) {
    if (!noRefresh) {
        Fill();
    }
    for (std::int32_t i = 0; i < children_.Count(); ++i) {
        if (!iterator->Visit(ChildAt(i))) {
            break;
        }
    }
    return true;
}

bool ListDirEntry::AddChild(Entry* child, bool replace) {
    if (child == nullptr || child->Parent() != this) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    const std::string name = child->Name();
    if (!IsValidEntryName(name.c_str())) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::int32_t position = 0;
    if (Search(name.c_str(), &position)) {
        if (!replace) {
            // During a refresh this saves the old child from RemoveMarkedChildren, since its name
            // has been met again.
            static_cast<Element*>(children_.At(position))->mark = 0;
            ::SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        GetEngine()->RemoveEntry(ChildAt(position));
        // The removal changes the array through RemoveChild, so the earlier index cannot be relied
        // on for the insertion.
        Search(name.c_str(), &position);
    }
    auto* slot = static_cast<Element*>(children_.InsertAt(position));
    slot->child = child;
    slot->mark = 0;
    return true;
}

void ListDirEntry::RemoveChild(Entry* child) {
    std::int32_t position = 0;
    const std::string name = child->Name();
    // The name finds the child quickly while it is still sorted under it. If the name has changed,
    // or another entry is listed under it, the pointer itself is searched for; a child that is not
    // listed is ignored.
    if (!Search(name.c_str(), &position) || ChildAt(position) != child) {
        position = -1;
        for (std::int32_t i = children_.Count() - 1; i >= 0; --i) {
            if (ChildAt(i) == child) {
                position = i;
                break;
            }
        }
        if (position < 0) {
            return;
        }
    }
    if (destructor_ != nullptr) {
        destructor_(static_cast<Element*>(children_.At(position)), destructorUser_);
    }
    std::int32_t offset = position;
    BTreeNode* leaf = children_.LeafAt(&offset);
    children_.EraseAt(leaf, offset);
}

// Starts a refresh: mark all, let AddChild or KeepChild clear the marks of names met again, then
// call RemoveMarkedChildren. With "a" and "b" listed and only "b" met again, "a" leaves the tree.
void ListDirEntry::MarkChildren(bool mark) {
    for (std::int32_t i = 0; i < children_.Count(); ++i) {
        static_cast<Element*>(children_.At(i))->mark = mark ? 1 : 0;
    }
}

bool ListDirEntry::KeepChild(const char* name) {
    std::int32_t position = 0;
    if (name == nullptr || !Search(name, &position)) {
        return false;
    }
    static_cast<Element*>(children_.At(position))->mark = 0;
    return true;
}

void ListDirEntry::RemoveMarkedChildren() {
    for (std::int32_t i = children_.Count() - 1; i >= 0; --i) {
        // If one removal takes out several elements, the index can lie past the new end.
        if (i >= children_.Count()) {
            continue;
        }
        auto* element = static_cast<Element*>(children_.At(i));
        if (element->mark != 0) {
            GetEngine()->RemoveEntry(element->child);
        }
    }
}

// ---- FileEntry ----

std::int32_t FileEntry::Write(const void*, std::int64_t, std::int32_t) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int FileEntry::SetSize(std::int64_t) {
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

// ---- StreamFileEntry ----

StreamFileEntry::~StreamFileEntry() {
    DropStream();
}

void StreamFileEntry::DropStream() {
    if (stream_ != nullptr) {
        ReleaseStream(stream_);
        stream_ = nullptr;
    }
}

Stream* StreamFileEntry::Content(const void* buffer, std::int64_t offset, std::int64_t length) {
    if (stream_ != nullptr && !IsStale(buffer, offset, length)) {
        return stream_;
    }
    DropStream();
    ::SetLastError(0);
    // The last error was set to 0 just before, so a null stream with 0 still there means
    // CreateStream gave no reason, and a general one is filled in.
    stream_ = CreateStream();
    if (stream_ == nullptr && ::GetLastError() == 0) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
    }
    return stream_;
}

std::int64_t StreamFileEntry::GetSize() {
    Stream* stream = Content(nullptr, 0, 0);
    return stream != nullptr ? stream->Size() : -1;
}

std::int32_t StreamFileEntry::Read(void* buffer, std::int64_t offset, std::int32_t length) {
    Stream* stream = Content(buffer, offset, length);
    if (stream == nullptr || length < 0) {
        return -1;
    }
    if (stream->Seek(offset, 0) != offset) {
        return -1;
    }
    std::int32_t total = 0;
    // A stream may deliver less than asked. With 3 bytes of content and a length of 16, the first
    // read gives 3, the next 0, and 3 is returned.
    while (total < length) {
        const std::int32_t n = stream->Read(static_cast<char*>(buffer) + total, length - total);
        if (n < 0) {
            return total > 0 ? total : -1;
        }
        if (n == 0) {
            break;
        }
        total += n;
    }
    return total;
}

std::int32_t StreamFileEntry::Write(const void* buffer, std::int64_t offset, std::int32_t length) {
    Stream* stream = Content(buffer, offset, length);
    if (stream == nullptr || length < 0) {
        return -1;
    }
    if (stream->Seek(offset, 0) != offset) {
        return -1;
    }
    const std::int32_t written = stream->WriteFully(buffer, length);
    // A partial write counts as a failure, though some bytes may already be in the stream.
    if (written != length) {
        if (::GetLastError() == 0) {
            ::SetLastError(ERROR_ACCESS_DENIED);
        }
        return -1;
    }
    return written;
}

int StreamFileEntry::SetSize(std::int64_t length) {
    Stream* stream = Content(nullptr, length, 0);
    if (stream == nullptr) {
        return -1;
    }
    return stream->Truncate(length);
}

}  // namespace sorvan::Rido
