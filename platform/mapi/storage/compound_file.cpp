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

// ---- The structure checked before libgsf sees it: libgsf passes over some damage (a chain or a
// sibling list that loops back, a size the chain cannot hold) and loses memory refusing other
// damage, so a file whose chains, directory tree and sizes do not hold together is refused here.

constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

class Structure {
public:
    Structure(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    HRESULT Check() {
        shift_ = data_[30] | (data_[31] << 8);
        sector_ = std::size_t{1} << shift_;
        major_ = data_[26] | (data_[27] << 8);
        if (size_ < sector_) {
            return STG_E_DOCFILECORRUPT;
        }
        sectors_ = static_cast<std::uint32_t>((size_ - sector_ + sector_ - 1) / sector_);
        used_.assign(sectors_, false);
        if (!ReadFat()) {
            return STG_E_DOCFILECORRUPT;
        }
        std::vector<std::uint32_t> chain;
        if (!Walk(Le32(data_ + 48), &chain) || chain.empty()) {
            return STG_E_DOCFILECORRUPT;
        }
        if (!Gather(chain, &directory_)) {
            return STG_E_DOCFILECORRUPT;
        }
        entries_ = directory_.size() / kDirentSize;
        const std::uint32_t miniFatStart = Le32(data_ + 60);
        if (miniFatStart != kEnd && miniFatStart != kFree) {
            std::vector<std::uint8_t> bytes;
            if (!Walk(miniFatStart, &chain) || !Gather(chain, &bytes)) {
                return STG_E_DOCFILECORRUPT;
            }
            for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
                miniFat_.push_back(Le32(bytes.data() + at));
            }
        }
        cutoff_ = Le32(data_ + 56);
        return Tree() ? S_OK : STG_E_DOCFILECORRUPT;
    }

private:
    // The FAT from the header's and the DIFAT sectors' lists.
    bool ReadFat() {
        const std::uint32_t fatSectors = Le32(data_ + 44);
        if (fatSectors > sectors_) {
            return false;
        }
        std::vector<std::uint32_t> list;
        for (std::uint32_t i = 0; i < 109 && list.size() < fatSectors; ++i) {
            list.push_back(Le32(data_ + 76 + 4 * i));
        }
        std::uint32_t difat = Le32(data_ + 68);
        std::vector<bool> seen(sectors_, false);
        const std::size_t perSector = sector_ / 4 - 1;
        while (list.size() < fatSectors) {
            if (difat >= sectors_ || seen[difat]) {
                return false;
            }
            seen[difat] = true;
            const std::uint8_t* block = SectorAt(difat);
            if (block == nullptr) {
                return false;
            }
            for (std::size_t k = 0; k < perSector && list.size() < fatSectors; ++k) {
                list.push_back(Le32(block + 4 * k));
            }
            difat = Le32(block + 4 * perSector);
        }
        for (const std::uint32_t at : list) {
            const std::uint8_t* block = at < sectors_ ? SectorAt(at) : nullptr;
            if (block == nullptr) {
                return false;
            }
            for (std::size_t k = 0; k < sector_ / 4; ++k) {
                fat_.push_back(Le32(block + 4 * k));
            }
        }
        return true;
    }

    const std::uint8_t* SectorAt(std::uint32_t index) const {
        const std::size_t offset = (static_cast<std::size_t>(index) + 1) * sector_;
        return offset + sector_ <= size_ ? data_ + offset : nullptr;
    }

    // A chain of sectors: each inside the file and the FAT, taken by no other chain.
    bool Walk(std::uint32_t start, std::vector<std::uint32_t>* chain) {
        chain->clear();
        for (std::uint32_t at = start; at != kEnd;) {
            if (at >= sectors_ || at >= fat_.size() || used_[at]) {
                return false;
            }
            used_[at] = true;
            chain->push_back(at);
            at = fat_[at];
        }
        return true;
    }

    bool Gather(const std::vector<std::uint32_t>& chain, std::vector<std::uint8_t>* bytes) const {
        bytes->clear();
        for (const std::uint32_t at : chain) {
            const std::uint8_t* block = SectorAt(at);
            if (block == nullptr) {
                return false;
            }
            bytes->insert(bytes->end(), block, block + sector_);
        }
        return true;
    }

    std::uint64_t SizeOf(const std::uint8_t* entry) const {
        const std::uint64_t low = Le32(entry + 120);
        return major_ == 4 ? low | static_cast<std::uint64_t>(Le32(entry + 124)) << 32 : low;
    }

    bool MiniChain(std::uint32_t start, std::uint64_t size) {
        std::uint64_t held = 0;
        for (std::uint32_t at = start; at != kEnd;) {
            if (at >= miniFat_.size() || at >= miniUsed_.size() || miniUsed_[at]) {
                return false;
            }
            miniUsed_[at] = true;
            held += 64;
            at = miniFat_[at];
        }
        return held >= size;
    }

    // The entries reached from the root, each once, their chains holding their sizes.
    bool Tree() {
        if (entries_ == 0 || directory_[66] != 5) {
            return false;
        }
        std::vector<bool> seen(entries_, false);
        seen[0] = true;
        const std::uint8_t* root = directory_.data();
        const std::uint64_t miniSize = SizeOf(root);
        if (miniSize > size_) {
            return false;
        }
        std::vector<std::uint32_t> container;
        if (miniSize > 0 && (!Walk(Le32(root + 116), &container) || container.size() * sector_ < miniSize)) {
            return false;
        }
        miniUsed_.assign(static_cast<std::size_t>(miniSize / 64), false);
        // (entry, depth of its storage)
        std::vector<std::pair<std::uint32_t, int>> pending;
        if (Le32(root + 76) != kNoStream) {
            pending.push_back({Le32(root + 76), 1});
        }
        while (!pending.empty()) {
            const auto [index, depth] = pending.back();
            pending.pop_back();
            if (index >= entries_ || seen[index] || depth > kDepthLimit) {
                return false;
            }
            seen[index] = true;
            const std::uint8_t* entry = directory_.data() + static_cast<std::size_t>(index) * kDirentSize;
            const std::uint8_t type = entry[66];
            for (const std::size_t link : {std::size_t{68}, std::size_t{72}}) {
                if (Le32(entry + link) != kNoStream) {
                    pending.push_back({Le32(entry + link), depth});
                }
            }
            if (type == 1) {
                if (Le32(entry + 76) != kNoStream) {
                    pending.push_back({Le32(entry + 76), depth + 1});
                }
                continue;
            }
            if (type != 2 || Le32(entry + 76) != kNoStream) {
                return false;
            }
            const std::uint64_t size = SizeOf(entry);
            if (size > size_) {
                return false;
            }
            if (size == 0) {
                continue;
            }
            std::vector<std::uint32_t> chain;
            if (size < cutoff_ ? !MiniChain(Le32(entry + 116), size)
                               : !Walk(Le32(entry + 116), &chain) || chain.size() * sector_ < size) {
                return false;
            }
        }
        return true;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    unsigned shift_ = 9;
    unsigned major_ = 3;
    std::size_t sector_ = 512;
    std::uint32_t sectors_ = 0;
    std::uint32_t cutoff_ = 4096;
    std::vector<std::uint32_t> fat_;
    std::vector<bool> used_;
    std::vector<std::uint8_t> directory_;
    std::size_t entries_ = 0;
    std::vector<std::uint32_t> miniFat_;
    std::vector<bool> miniUsed_;
};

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
    result = Structure(data, size).Check();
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

// CopyTo and MoveElementTo go through the interfaces only, so that the destination may be a
// storage of another file, or of another implementation. No lock is held across the calls (the
// destination may share this file's lock); what the copy sees is the element list when it starts.
// Storages nest at most kDepthLimit levels: a deeper copy (into its own descendant, say) stops with
// STG_E_DOCFILECORRUPT.
HRESULT CopyStorageInto(IStorage* source, IStorage* destination, bool streams, bool storages,
                        SNB excludedNames, int depth);

bool NameExcluded(SNB names, const OLECHAR* name) {
    if (names == nullptr) {
        return false;
    }
    const std::u16string text(reinterpret_cast<const char16_t*>(name));
    for (; *names != nullptr; ++names) {
        if (SameName(reinterpret_cast<const char16_t*>(*names), text)) {
            return true;
        }
    }
    return false;
}

HRESULT CopyStreamInto(IStream* from, IStream* to) {
    BYTE buffer[16384];
    for (;;) {
        ULONG read = 0;
        if (const HRESULT result = from->Read(buffer, sizeof buffer, &read); FAILED(result)) {
            return result;
        }
        if (read == 0) {
            return S_OK;
        }
        ULONG written = 0;
        if (const HRESULT result = to->Write(buffer, read, &written); FAILED(result)) {
            return result;
        }
        if (written != read) {
            return STG_E_WRITEFAULT;
        }
    }
}

// One element of `source` into `destination` under `newName` (replacing an element of that name).
HRESULT CopyElement(IStorage* source, const OLECHAR* name, IStorage* destination, const OLECHAR* newName,
                    int depth) {
    IStream* from = nullptr;
    HRESULT result = source->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &from);
    if (SUCCEEDED(result)) {
        IStream* to = nullptr;
        result = destination->CreateStream(newName, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                           &to);
        if (SUCCEEDED(result)) {
            result = CopyStreamInto(from, to);
            to->Release();
        }
        from->Release();
        return result;
    }
    IStorage* inner = nullptr;
    result = source->OpenStorage(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner);
    if (FAILED(result)) {
        return result;
    }
    IStorage* made = nullptr;
    result =
        destination->CreateStorage(newName, STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &made);
    if (SUCCEEDED(result)) {
        result = CopyStorageInto(inner, made, true, true, nullptr, depth + 1);
        made->Release();
    }
    inner->Release();
    return result;
}

HRESULT CopyStorageInto(IStorage* source, IStorage* destination, bool streams, bool storages,
                        SNB excludedNames, int depth) {
    if (depth > kDepthLimit) {
        return STG_E_DOCFILECORRUPT;
    }
    STATSTG self{};
    if (SUCCEEDED(source->Stat(&self, STATFLAG_NONAME))) {
        (void)destination->SetClass(self.clsid);
    }
    IEnumSTATSTG* elements = nullptr;
    if (const HRESULT result = source->EnumElements(0, nullptr, 0, &elements); FAILED(result)) {
        return result;
    }
    struct Element {
        std::u16string name;
        bool storage;
    };
    std::vector<Element> list;
    STATSTG stat{};
    ULONG fetched = 0;
    while (elements->Next(1, &stat, &fetched) == S_OK && fetched == 1) {
        if (stat.pwcsName != nullptr) {
            list.push_back({reinterpret_cast<const char16_t*>(stat.pwcsName), stat.type == STGTY_STORAGE});
            MAPIFreeBuffer(stat.pwcsName);
        }
    }
    elements->Release();
    for (const Element& element : list) {
        const OLECHAR* name = reinterpret_cast<const OLECHAR*>(element.name.c_str());
        if ((element.storage ? !storages : !streams) || NameExcluded(excludedNames, name)) {
            continue;
        }
        if (const HRESULT result = CopyElement(source, name, destination, name, depth); FAILED(result)) {
            return result;
        }
    }
    return S_OK;
}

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
    HRESULT CopyTo(DWORD excludedCount, const IID* excluded, SNB excludedNames,
                   IStorage* destination) override {
        if (destination == nullptr || (excludedCount != 0 && excluded == nullptr)) {
            return STG_E_INVALIDPOINTER;
        }
        bool streams = true;
        bool storages = true;
        for (DWORD k = 0; k < excludedCount; ++k) {
            streams = streams && excluded[k] != IID_IStream;
            storages = storages && excluded[k] != IID_IStorage;
        }
        return CopyStorageInto(this, destination, streams, storages, excludedNames, 0);
    }
    HRESULT MoveElementTo(const OLECHAR* name, IStorage* destination, const OLECHAR* newName,
                          DWORD flags) override {
        if (name == nullptr || destination == nullptr || newName == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        if (flags != STGMOVE_MOVE && flags != STGMOVE_COPY) {
            return STG_E_INVALIDFLAG;
        }
        HRESULT result = CopyElement(this, name, destination, newName, 0);
        if (SUCCEEDED(result) && flags == STGMOVE_MOVE) {
            result = DestroyElement(name);
        }
        return result;
    }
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
