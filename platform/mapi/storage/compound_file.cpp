#include "platform/mapi/storage/compound_file.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"

namespace mapi::storage {
namespace {

constexpr std::uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kDirentSize = 128;
constexpr int kDepthLimit = 64;
constexpr std::size_t kNameLimit = 31;
// The largest file read into memory: the stream's size is the caller's data, but a size above
// this is refused rather than allocated.
constexpr ULONGLONG kFileLimit = 0x7FFFFFFF;

struct GObjectDeleter {
    void operator()(void* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct Node {
    std::u16string name;
    bool storage = false;
    CLSID clsid{};
    DWORD stateBits = 0;
    FILETIME created{};
    FILETIME modified{};
    IStream* data = nullptr;  // a stream's bytes; clones go to the openers
    std::vector<std::shared_ptr<Node>> children;

    ~Node() {
        if (data != nullptr) {
            data->Release();
        }
    }
};

std::u16string Utf8ToUtf16(const char* text) {
    std::u16string out;
    if (text == nullptr) {
        return out;
    }
    glong written = 0;
    gunichar2* converted = g_utf8_to_utf16(text, -1, nullptr, &written, nullptr);
    if (converted != nullptr) {
        out.assign(reinterpret_cast<const char16_t*>(converted), static_cast<std::size_t>(written));
        g_free(converted);
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
    std::string out;
    gchar* converted = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.c_str()),
                                       static_cast<glong>(text.size()), nullptr, nullptr, nullptr);
    if (converted != nullptr) {
        out = converted;
        g_free(converted);
    }
    return out;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        x = (x >= u'a' && x <= u'z') ? static_cast<char16_t>(x - 32) : x;
        y = (y >= u'a' && y <= u'z') ? static_cast<char16_t>(y - 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

// libgsf reports every flaw of a hostile file as a warning or a failed check of its own on
// standard error; the flaw is already our result, so its reader's domain is kept quiet.
void QuietReaderLogs() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler("libgsf:msole",
                          static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL |
                                                      G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

HRESULT CheckHeader(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize || std::memcmp(data, kSignature, sizeof(kSignature)) != 0) {
        return STG_E_INVALIDHEADER;
    }
    const unsigned byteOrder = data[28] | (data[29] << 8);
    const unsigned sectorShift = data[30] | (data[31] << 8);
    const unsigned miniShift = data[32] | (data[33] << 8);
    if (byteOrder != 0xFFFE || (sectorShift != 9 && sectorShift != 12) || miniShift != 6) {
        return STG_E_INVALIDHEADER;
    }
    return S_OK;
}

// What the walk may still take: entries and bytes, both bounded by the file's size.
struct Budget {
    std::size_t entries;
    ULONGLONG bytes;
};

HRESULT ReadTree(GsfInfile* folder, Node* node, int depth, Budget* budget) {
    if (depth > kDepthLimit) {
        return STG_E_DOCFILECORRUPT;
    }
    guint8 clsid[16] = {};
    if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(folder), clsid)) {
        std::memcpy(&node->clsid, clsid, sizeof(clsid));
    }
    const int count = gsf_infile_num_children(folder);
    if (count < 0) {
        return STG_E_DOCFILECORRUPT;
    }
    for (int i = 0; i < count; ++i) {
        if (budget->entries == 0) {
            return STG_E_DOCFILECORRUPT;
        }
        --budget->entries;
        GPtr<GsfInput> child(gsf_infile_child_by_index(folder, i));
        if (child == nullptr) {
            return STG_E_DOCFILECORRUPT;
        }
        auto entry = std::make_shared<Node>();
        entry->name = Utf8ToUtf16(gsf_input_name(child.get()));
        if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
            entry->storage = true;
            const HRESULT result = ReadTree(GSF_INFILE(child.get()), entry.get(), depth + 1, budget);
            if (FAILED(result)) {
                return result;
            }
        } else {
            const gsf_off_t size = gsf_input_size(child.get());
            if (size < 0 || static_cast<ULONGLONG>(size) > budget->bytes) {
                return STG_E_DOCFILECORRUPT;
            }
            budget->bytes -= static_cast<ULONGLONG>(size);
            HRESULT result = CreateStreamOnHGlobal(nullptr, TRUE, &entry->data);
            if (FAILED(result)) {
                return result;
            }
            std::vector<guint8> chunk(65536);
            gsf_off_t left = size;
            while (left > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<gsf_off_t>(left, chunk.size()));
                if (gsf_input_read(child.get(), n, chunk.data()) == nullptr) {
                    return STG_E_DOCFILECORRUPT;
                }
                ULONG written = 0;
                result = entry->data->Write(chunk.data(), static_cast<ULONG>(n), &written);
                if (FAILED(result)) {
                    return result;
                }
                left -= static_cast<gsf_off_t>(n);
            }
        }
        node->children.push_back(std::move(entry));
    }
    return S_OK;
}

// The tree of a file's bytes, after the header checks.
HRESULT ParseFile(const std::uint8_t* data, std::size_t size, std::shared_ptr<Node>* root) {
    HRESULT result = CheckHeader(data, size);
    if (FAILED(result)) {
        return result;
    }
    QuietReaderLogs();
    GPtr<GsfInput> input(gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE));
    if (input == nullptr) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    GError* error = nullptr;
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &error));
    if (error != nullptr) {
        g_error_free(error);
    }
    if (ole == nullptr) {
        return STG_E_DOCFILECORRUPT;
    }
    auto tree = std::make_shared<Node>();
    tree->storage = true;
    tree->name = u"Root Entry";
    Budget budget{size / kDirentSize, size};
    result = ReadTree(ole.get(), tree.get(), 0, &budget);
    if (FAILED(result)) {
        return result;
    }
    *root = std::move(tree);
    return S_OK;
}

HRESULT WriteTree(GsfOutfile* folder, const Node& node) {
    for (const auto& child : node.children) {
        const std::string name = Utf16ToUtf8(child->name);
        GPtr<GsfOutput> out(gsf_outfile_new_child(folder, name.c_str(), child->storage ? TRUE : FALSE));
        if (out == nullptr) {
            return STG_E_WRITEFAULT;
        }
        HRESULT result = S_OK;
        if (child->storage) {
            guint8 clsid[16];
            std::memcpy(clsid, &child->clsid, sizeof(clsid));
            gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out.get()), clsid);
            result = WriteTree(GSF_OUTFILE(out.get()), *child);
        } else if (child->data != nullptr) {
            IStream* reader = nullptr;
            result = child->data->Clone(&reader);
            if (SUCCEEDED(result)) {
                LARGE_INTEGER start{};
                result = reader->Seek(start, STREAM_SEEK_SET, nullptr);
                std::vector<guint8> chunk(65536);
                while (SUCCEEDED(result)) {
                    ULONG read = 0;
                    result = reader->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read);
                    if (FAILED(result) || read == 0) {
                        break;
                    }
                    if (!gsf_output_write(out.get(), read, chunk.data())) {
                        result = STG_E_WRITEFAULT;
                    }
                }
                reader->Release();
            }
        }
        if (!gsf_output_close(out.get()) && SUCCEEDED(result)) {
            result = STG_E_WRITEFAULT;
        }
        if (FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

// The file shared by the root storage and every storage opened below it.
struct File {
    std::mutex mutex;
    std::shared_ptr<Node> root;
    IStream* backing = nullptr;
    ULONGLONG start = 0;
    bool writable = false;

    ~File() {
        if (backing != nullptr) {
            backing->Release();
        }
    }

    HRESULT Commit() {
        GPtr<GsfOutput> memory(gsf_output_memory_new());
        GPtr<GsfOutfile> ole(gsf_outfile_msole_new(memory.get()));
        if (memory == nullptr || ole == nullptr) {
            return STG_E_INSUFFICIENTMEMORY;
        }
        guint8 clsid[16];
        std::memcpy(clsid, &root->clsid, sizeof(clsid));
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole.get()), clsid);
        HRESULT result = WriteTree(ole.get(), *root);
        if (!gsf_output_close(GSF_OUTPUT(ole.get())) && SUCCEEDED(result)) {
            result = STG_E_WRITEFAULT;
        }
        if (FAILED(result)) {
            return result;
        }
        const gsf_off_t size = gsf_output_size(memory.get());
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory.get()));
        if (size < 0 || static_cast<ULONGLONG>(size) > kFileLimit || (size > 0 && bytes == nullptr)) {
            return STG_E_MEDIUMFULL;
        }
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(start);
        result = backing->Seek(at, STREAM_SEEK_SET, nullptr);
        ULONG written = 0;
        if (SUCCEEDED(result)) {
            result = backing->Write(bytes, static_cast<ULONG>(size), &written);
        }
        if (SUCCEEDED(result) && written != static_cast<ULONG>(size)) {
            result = STG_E_WRITEFAULT;
        }
        if (SUCCEEDED(result)) {
            ULARGE_INTEGER end{};
            end.QuadPart = start + static_cast<ULONGLONG>(size);
            result = backing->SetSize(end);
        }
        return result;
    }
};

class Elements final : public ComObject<IEnumSTATSTG, IID_IEnumSTATSTG> {
public:
    Elements(std::vector<STATSTG> items, std::vector<std::u16string> names)
        : items_(std::move(items)), names_(std::move(names)) {}

    HRESULT Next(ULONG wanted, STATSTG* out, ULONG* fetched) override {
        ULONG n = 0;
        for (; n < wanted && at_ < items_.size(); ++n, ++at_) {
            out[n] = items_[at_];
            const std::u16string name = names_[at_];
            void* block = nullptr;
            if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>((name.size() + 1) * sizeof(WCHAR)), &block))) {
                return STG_E_INSUFFICIENTMEMORY;
            }
            std::memcpy(block, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
            out[n].pwcsName = static_cast<LPOLESTR>(block);
        }
        if (fetched != nullptr) {
            *fetched = n;
        }
        return n == wanted ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG n) override {
        at_ = std::min(items_.size(), at_ + n);
        return at_ < items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumSTATSTG**) override { return E_NOTIMPL; }

private:
    ~Elements() override = default;
    std::vector<STATSTG> items_;
    std::vector<std::u16string> names_;
    std::size_t at_ = 0;
};

class Storage final : public ComObject<IStorage, IID_IStorage> {
public:
    Storage(std::shared_ptr<File> file, std::shared_ptr<Node> node, bool root)
        : file_(std::move(file)), node_(std::move(node)), root_(root) {}

    HRESULT CreateStream(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStream** stream) override {
        return Create(name, mode, false, reinterpret_cast<void**>(stream));
    }
    HRESULT OpenStream(const OLECHAR* name, void*, DWORD mode, DWORD, IStream** stream) override {
        return Open(name, mode, false, reinterpret_cast<void**>(stream));
    }
    HRESULT CreateStorage(const OLECHAR* name, DWORD mode, DWORD, DWORD, IStorage** storage) override {
        return Create(name, mode, true, reinterpret_cast<void**>(storage));
    }
    HRESULT OpenStorage(const OLECHAR* name, IStorage*, DWORD mode, SNB, DWORD, IStorage** storage) override {
        return Open(name, mode, true, reinterpret_cast<void**>(storage));
    }
    HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { return STG_E_INVALIDFUNCTION; }
    HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Commit(DWORD) override {
        std::lock_guard lock(file_->mutex);
        if (!root_) {
            return S_OK;
        }
        return file_->writable ? file_->Commit() : STG_E_ACCESSDENIED;
    }
    HRESULT Revert() override { return S_OK; }
    HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG** elements) override {
        if (elements == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::lock_guard lock(file_->mutex);
        std::vector<STATSTG> items;
        std::vector<std::u16string> names;
        for (const auto& child : node_->children) {
            items.push_back(StatOf(*child));
            names.push_back(child->name);
        }
        *elements = new Elements(std::move(items), std::move(names));
        return S_OK;
    }
    HRESULT DestroyElement(const OLECHAR* name) override {
        std::lock_guard lock(file_->mutex);
        if (!file_->writable) {
            return STG_E_ACCESSDENIED;
        }
        auto& children = node_->children;
        const auto it = FindChild(name);
        if (it == children.end()) {
            return STG_E_FILENOTFOUND;
        }
        children.erase(it);
        return S_OK;
    }
    HRESULT RenameElement(const OLECHAR* oldName, const OLECHAR* newName) override {
        std::lock_guard lock(file_->mutex);
        if (!file_->writable) {
            return STG_E_ACCESSDENIED;
        }
        if (!ValidName(newName)) {
            return STG_E_INVALIDNAME;
        }
        const auto it = FindChild(oldName);
        if (it == node_->children.end()) {
            return STG_E_FILENOTFOUND;
        }
        if (FindChild(newName) != node_->children.end()) {
            return STG_E_FILEALREADYEXISTS;
        }
        (*it)->name = newName;
        return S_OK;
    }
    HRESULT SetElementTimes(const OLECHAR* name, const FILETIME* created, const FILETIME*,
                            const FILETIME* modified) override {
        std::lock_guard lock(file_->mutex);
        Node* target = node_.get();
        if (name != nullptr) {
            const auto it = FindChild(name);
            if (it == node_->children.end()) {
                return STG_E_FILENOTFOUND;
            }
            target = it->get();
        }
        if (created != nullptr) {
            target->created = *created;
        }
        if (modified != nullptr) {
            target->modified = *modified;
        }
        return S_OK;
    }
    HRESULT SetClass(REFCLSID clsid) override {
        std::lock_guard lock(file_->mutex);
        node_->clsid = clsid;
        return S_OK;
    }
    HRESULT SetStateBits(DWORD bits, DWORD mask) override {
        std::lock_guard lock(file_->mutex);
        node_->stateBits = (node_->stateBits & ~mask) | (bits & mask);
        return S_OK;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::lock_guard lock(file_->mutex);
        *stat = StatOf(*node_);
        stat->grfMode = file_->writable ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }

private:
    ~Storage() override = default;

    static bool ValidName(const OLECHAR* name) {
        if (name == nullptr) {
            return false;
        }
        const std::u16string text(reinterpret_cast<const char16_t*>(name));
        return !text.empty() && text.size() <= kNameLimit &&
               text.find_first_of(u"/\\:!") == std::u16string::npos;
    }

    std::vector<std::shared_ptr<Node>>::iterator FindChild(const OLECHAR* name) {
        const std::u16string text(name == nullptr ? u"" : reinterpret_cast<const char16_t*>(name));
        return std::find_if(node_->children.begin(), node_->children.end(),
                            [&](const std::shared_ptr<Node>& child) { return SameName(child->name, text); });
    }

    static STATSTG StatOf(const Node& node) {
        STATSTG stat{};
        stat.type = node.storage ? STGTY_STORAGE : STGTY_STREAM;
        stat.clsid = node.clsid;
        stat.grfStateBits = node.stateBits;
        stat.ctime = node.created;
        stat.mtime = node.modified;
        if (node.data != nullptr) {
            STATSTG inner{};
            if (SUCCEEDED(node.data->Stat(&inner, STATFLAG_NONAME))) {
                stat.cbSize = inner.cbSize;
            }
        }
        return stat;
    }

    // A stream handed out: its own position over the node's bytes.
    HRESULT Hand(Node& node, void** out) {
        if (node.storage) {
            auto* storage = new (std::nothrow) Storage(file_, FindShared(node), false);
            if (storage == nullptr) {
                return STG_E_INSUFFICIENTMEMORY;
            }
            *out = static_cast<IStorage*>(storage);
            return S_OK;
        }
        IStream* clone = nullptr;
        HRESULT result = node.data->Clone(&clone);
        if (FAILED(result)) {
            return result;
        }
        LARGE_INTEGER start{};
        result = clone->Seek(start, STREAM_SEEK_SET, nullptr);
        *out = clone;
        return result;
    }

    std::shared_ptr<Node> FindShared(const Node& node) {
        for (const auto& child : node_->children) {
            if (child.get() == &node) {
                return child;
            }
        }
        return nullptr;
    }

    HRESULT Create(const OLECHAR* name, DWORD mode, bool storage, void** out) {
        if (out == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        *out = nullptr;
        if (!ValidName(name)) {
            return STG_E_INVALIDNAME;
        }
        std::lock_guard lock(file_->mutex);
        if (!file_->writable) {
            return STG_E_ACCESSDENIED;
        }
        const auto existing = FindChild(name);
        if (existing != node_->children.end()) {
            if ((mode & STGM_CREATE) == 0) {
                return STG_E_FILEALREADYEXISTS;
            }
            node_->children.erase(existing);
        }
        auto node = std::make_shared<Node>();
        node->name = reinterpret_cast<const char16_t*>(name);
        node->storage = storage;
        if (!storage) {
            const HRESULT result = CreateStreamOnHGlobal(nullptr, TRUE, &node->data);
            if (FAILED(result)) {
                return result;
            }
        }
        node_->children.push_back(node);
        return Hand(*node, out);
    }

    HRESULT Open(const OLECHAR* name, DWORD mode, bool storage, void** out) {
        if (out == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        *out = nullptr;
        std::lock_guard lock(file_->mutex);
        if ((mode & (STGM_WRITE | STGM_READWRITE)) != 0 && !file_->writable) {
            return STG_E_ACCESSDENIED;
        }
        const auto it = FindChild(name);
        if (it == node_->children.end() || (*it)->storage != storage) {
            return STG_E_FILENOTFOUND;
        }
        return Hand(**it, out);
    }

    std::shared_ptr<File> file_;
    std::shared_ptr<Node> node_;
    const bool root_;
};

// The bytes of `stream` from `start` to its end.
HRESULT ReadBacking(IStream* stream, ULONGLONG start, std::vector<std::uint8_t>* bytes) {
    STATSTG stat{};
    HRESULT result = stream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(result)) {
        return result;
    }
    if (stat.cbSize.QuadPart < start) {
        return STG_E_INVALIDHEADER;
    }
    const ULONGLONG size = stat.cbSize.QuadPart - start;
    if (size > kFileLimit) {
        return STG_E_DOCFILECORRUPT;
    }
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(start);
    result = stream->Seek(at, STREAM_SEEK_SET, nullptr);
    if (FAILED(result)) {
        return result;
    }
    bytes->resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < bytes->size()) {
        ULONG read = 0;
        result = stream->Read(bytes->data() + got, static_cast<ULONG>(std::min<std::size_t>(bytes->size() - got, 1 << 20)),
                              &read);
        if (FAILED(result)) {
            return result;
        }
        if (read == 0) {
            break;
        }
        got += read;
    }
    bytes->resize(got);
    return S_OK;
}

}  // namespace

HRESULT CheckCompoundFile(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<Node> root;
    return ParseFile(data, size, &root);
}

}  // namespace mapi::storage

using mapi::storage::File;

HRESULT HrIStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags, LPSTORAGE* lppStorageOut) {
    using namespace mapi::storage;
    if (lppStorageOut == nullptr || lpUnkIn == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppStorageOut = nullptr;
    if (lpInterface != nullptr && *lpInterface != IID_IStorage) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    IStream* stream = nullptr;
    HRESULT result = lpUnkIn->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
    if (FAILED(result)) {
        return result;
    }
    auto file = std::make_shared<File>();
    file->backing = stream;
    file->writable = (ulFlags & STGSTRM_MODIFY) != 0;
    if ((ulFlags & STGSTRM_CURRENT) != 0) {
        ULARGE_INTEGER position{};
        LARGE_INTEGER none{};
        result = stream->Seek(none, STREAM_SEEK_CUR, &position);
        if (FAILED(result)) {
            return result;
        }
        file->start = position.QuadPart;
    }
    if ((ulFlags & STGSTRM_CREATE) != 0) {
        file->root = std::make_shared<mapi::storage::Node>();
        file->root->storage = true;
        file->root->name = u"Root Entry";
    } else {
        std::vector<std::uint8_t> bytes;
        result = ReadBacking(stream, file->start, &bytes);
        if (SUCCEEDED(result)) {
            result = ParseFile(bytes.data(), bytes.size(), &file->root);
        }
        if (FAILED(result)) {
            return result;
        }
    }
    auto* storage = new (std::nothrow) Storage(file, file->root, true);
    if (storage == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lppStorageOut = storage;
    return S_OK;
}
