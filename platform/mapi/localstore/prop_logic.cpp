/*
 * Keeps one stored object's properties in memory and answers MAPI property, stream and name calls
 * from them and the database. A read goes from tag to stored value, whose bytes lie inline, in a
 * spill file or in the database, then through a conversion if the other text width is wanted.
 * Sets, deletes and committed streams change the map and record the id as changed or deleted,
 * never both; a save writes just those ids in one transaction. A stream writes to its own spill
 * file and hands it over on commit. Locks nest as stream, property object, database.
 */
#include "platform/mapi/localstore/prop_logic.h"

#include <chrono>
#include <cstring>
#include <limits>

#include "platform/mapi/code_page.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"

namespace mapi::localstore {
namespace {

// GetProps gives values up to this size; a bigger one is MAPI_E_NOT_ENOUGH_MEMORY in its slot,
// to be read through a stream.
constexpr std::uint64_t kGetPropsLimit = 1024 * 1024;

// The other width of a text value's encoding (the process's ANSI code page for 8-bit text).
bool ConvertText(ULONG fromType, const std::vector<BYTE>& from, ULONG toType, std::vector<BYTE>* to) {
    // Lengths are explicit byte counts, with no terminator expected or added. An empty text is
    // answered here because both Win32 conversion calls fail on a length of 0. to is cleared
    // first, so it must not be the same vector as from.
    to->clear();
    if (from.empty()) {
        return true;
    }
    if (fromType == PT_UNICODE && toType == PT_STRING8) {
        const auto* wide = reinterpret_cast<const WCHAR*>(from.data());
        const int units = static_cast<int>(from.size() / 2);
        // The first call only measures: with a null buffer it returns the bytes needed, and the
        // second must then write exactly that many. Two ASCII characters, 4 bytes in from, give
        // units = 2 and needed = 2.
        const int needed = WideCharToMultiByte(CP_ACP, 0, wide, units, nullptr, 0, nullptr, nullptr);
        if (needed <= 0) {
            return false;
        }
        to->resize(static_cast<std::size_t>(needed));
        return WideCharToMultiByte(CP_ACP, 0, wide, units, reinterpret_cast<LPSTR>(to->data()), needed, nullptr,
                                   nullptr) == needed;
    }
    if (fromType == PT_STRING8 && toType == PT_UNICODE) {
        const auto* narrow = reinterpret_cast<LPCSTR>(from.data());
        const int size = static_cast<int>(from.size());
        const int needed = MultiByteToWideChar(CP_ACP, 0, narrow, size, nullptr, 0);
        if (needed <= 0) {
            return false;
        }
        std::vector<WCHAR> wide(static_cast<std::size_t>(needed));
        if (MultiByteToWideChar(CP_ACP, 0, narrow, size, wide.data(), needed) != needed) {
            return false;
        }
        to->resize(wide.size() * 2);
        std::memcpy(to->data(), wide.data(), to->size());
        return true;
    }
    // Equal types and non-text types end here too, so callers must ask only when the two text
    // types differ.
    return false;
}

// A stream on one property. Opened to read, it reads the value as it was (in memory, in the
// file through incremental BLOB I/O, or from a spill file); opened to write, it works on a spill
// file of its own that reaches the owner on Commit or at the last Release.
class CLocalStream final : public ComObject<IStream, IID_IStream> {
public:
    // A stream given none of the sources below starts empty, which is how OpenStream serves
    // MAPI_CREATE. logic is a raw pointer; the owner reference taken here is what the stream
    // relies on to keep it valid.
    CLocalStream(IUnknown* owner, PropLogic* logic, ULONG id, ULONG type, bool write)
        : owner_(owner), logic_(logic), id_(id), type_(type), write_(write) {
        owner_->AddRef();
    }

    // Sources.
    void FromMemory(std::vector<BYTE> bytes) { memory_ = std::move(bytes), size_ = memory_.size(); }
    void FromFile(std::uint32_t node, std::uint64_t size) { inFile_ = true, fileNode_ = node, size_ = size; }
    void FromSpill(std::shared_ptr<SpillFile> spill) { size_ = spill->Size(), spill_ = std::move(spill); }
    void Shared(bool shared) { sharedSpill_ = shared; }

    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        std::lock_guard lock(mutex_);
        if (pcbRead != nullptr) {
            *pcbRead = 0;
        }
        if (pv == nullptr && cb != 0) {
            return STG_E_INVALIDPOINTER;
        }
        // A position past the end, which Seek allows, counts as nothing left, and the unsigned
        // subtraction cannot wrap. With size 10 and position 4, a request for 8 gives 6 bytes.
        const std::uint64_t left = position_ < size_ ? size_ - position_ : 0;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cb, left));
        if (n == 0) {
            return S_OK;
        }
        if (spill_) {
            if (!spill_->ReadAt(position_, pv, n)) {
                return STG_E_READFAULT;
            }
        } else if (inFile_) {
            if (HRESULT hr = logic_->ReadStoredPart(fileNode_, id_, position_, pv, n); FAILED(hr)) {
                return hr;
            }
        } else {
            std::memcpy(pv, memory_.data() + position_, n);
        }
        position_ += n;
        if (pcbRead != nullptr) {
            *pcbRead = static_cast<ULONG>(n);
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        std::lock_guard lock(mutex_);
        if (pcbWritten != nullptr) {
            *pcbWritten = 0;
        }
        if (!write_) {
            return STG_E_ACCESSDENIED;
        }
        if (pv == nullptr && cb != 0) {
            return STG_E_INVALIDPOINTER;
        }
        // Must come before the write: until then the bytes may lie in memory, in the database or
        // in a file that a clone or the owner also reads.
        if (HRESULT hr = OwnSpill(); FAILED(hr)) {
            return hr;
        }
        // A stream ends at 0x7FFFFFFF bytes: from position 2147483640 a write of 7 is accepted and
        // one of 8 refused. The sum cannot wrap, since position_ is at most the largest signed
        // 64-bit value and cb has 32 bits.
        if (position_ + cb > 0x7FFFFFFF) {
            return STG_E_MEDIUMFULL;
        }
        if (cb != 0 && !spill_->WriteAt(position_, pv, cb)) {
            return STG_E_WRITEFAULT;
        }
        position_ += cb;
        size_ = spill_->Size();
        dirty_ = dirty_ || cb != 0;
        if (pcbWritten != nullptr) {
            *pcbWritten = cb;
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard lock(mutex_);
        std::int64_t base = 0;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<std::int64_t>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<std::int64_t>(size_);
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        if ((move.QuadPart < 0 && base < -move.QuadPart) ||
            (move.QuadPart > 0 && base > std::numeric_limits<std::int64_t>::max() - move.QuadPart)) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<std::uint64_t>(base + move.QuadPart);
        if (newPosition != nullptr) {
            newPosition->QuadPart = position_;
        }
        return S_OK;
    }

    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override {
        std::lock_guard lock(mutex_);
        if (!write_) {
            return STG_E_ACCESSDENIED;
        }
        if (size.QuadPart > 0x7FFFFFFF) {
            return STG_E_MEDIUMFULL;
        }
        if (HRESULT hr = OwnSpill(); FAILED(hr)) {
            return hr;
        }
        if (!spill_->Resize(size.QuadPart)) {
            return STG_E_MEDIUMFULL;
        }
        size_ = size.QuadPart;
        // Set even if the size is unchanged, so SetSize(0) on a stream opened with MAPI_CREATE is
        // enough to have an empty value committed; without any change nothing would be stored.
        // position_ stays where it was.
        dirty_ = true;
        return S_OK;
    }

    [[nodiscard]] HRESULT CopyTo(IStream* to, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                                 ULARGE_INTEGER* pcbWritten) override {
        if (to == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::vector<BYTE> chunk(64 * 1024);
        std::uint64_t read = 0;
        std::uint64_t written = 0;
        HRESULT hr = S_OK;
        // No lock is held around the loop: Read takes mutex_, which is not recursive, for each
        // chunk. A copy of 150000 bytes goes in chunks of 65536, 65536 and 18928; a request beyond
        // the end stops when Read gives 0 bytes.
        while (read < cb.QuadPart) {
            const ULONG want = static_cast<ULONG>(std::min<std::uint64_t>(chunk.size(), cb.QuadPart - read));
            ULONG got = 0;
            if (hr = Read(chunk.data(), want, &got); FAILED(hr) || got == 0) {
                break;
            }
            read += got;
            ULONG put = 0;
            hr = to->Write(chunk.data(), got, &put);
            written += put;
            if (FAILED(hr)) {
                break;
            }
        }
        if (pcbRead != nullptr) {
            pcbRead->QuadPart = read;
        }
        if (pcbWritten != nullptr) {
            pcbWritten->QuadPart = written;
        }
        return hr;
    }

    [[nodiscard]] HRESULT Commit(DWORD) override {
        std::lock_guard lock(mutex_);
        return CommitLocked();
    }
    [[nodiscard]] HRESULT Revert() override { return S_OK; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }

    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::lock_guard lock(mutex_);
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = size_;
        stat->grfMode = write_ ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }

    [[nodiscard]] HRESULT Clone(IStream** out) override {
        if (out == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::lock_guard lock(mutex_);
        // A clone reads what this stream holds now, at the same position; it never writes.
        auto* clone = new CLocalStream(owner_, logic_, id_, type_, false);
        if (spill_) {
            clone->FromSpill(spill_);
            // From here two streams read this file, so this one must copy it before its next
            // write. The clone needs no such mark, as it is opened without write access.
            sharedSpill_ = true;
        } else if (inFile_) {
            clone->FromFile(fileNode_, size_);
        } else {
            clone->FromMemory(memory_);
        }
        clone->position_ = position_;
        *out = clone;
        return S_OK;
    }

protected:
    void LastRelease() override {
        {
            std::lock_guard lock(mutex_);
            // Release cannot report an HRESULT, so a failure is dropped here; a caller that needs
            // the result has to call Commit first.
            static_cast<void>(CommitLocked());
        }
        // Comes last, because the commit above still calls into logic_ and releasing the owner may
        // end it.
        owner_->Release();
    }

private:
    // A spill file this stream alone writes: the value copied in first when the stream began
    // from another source or shares its file.
    HRESULT OwnSpill() {
        if (spill_ && !sharedSpill_) {
            return S_OK;
        }
        std::shared_ptr<SpillFile> own = SpillFile::Create();
        if (!own) {
            return STG_E_MEDIUMFULL;
        }
        std::vector<BYTE> chunk(256 * 1024);
        // The copy runs in 256 KiB chunks, so a large value in a file is not loaded whole: 600 KiB
        // takes 256, 256 and 88.
        for (std::uint64_t at = 0; at < size_;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - at));
            if (spill_) {
                if (!spill_->ReadAt(at, chunk.data(), n)) {
                    return STG_E_READFAULT;
                }
            } else if (inFile_) {
                if (HRESULT hr = logic_->ReadStoredPart(fileNode_, id_, at, chunk.data(), n); FAILED(hr)) {
                    return hr;
                }
            } else {
                std::memcpy(chunk.data(), memory_.data() + at, n);
            }
            if (!own->WriteAt(at, chunk.data(), n)) {
                return STG_E_WRITEFAULT;
            }
            at += n;
        }
        if (!own->Resize(size_)) {
            return STG_E_MEDIUMFULL;
        }
        // The switch to the new file comes only after the whole copy has succeeded; on an earlier
        // return the stream still has its old source.
        spill_ = std::move(own);
        sharedSpill_ = false;
        inFile_ = false;
        memory_.clear();
        return S_OK;
    }

    HRESULT CommitLocked() {
        if (!write_ || !dirty_) {
            return S_OK;
        }
        if (!spill_) {
            if (HRESULT hr = OwnSpill(); FAILED(hr)) {
                return hr;
            }
        }
        // On failure dirty_ stays set, so the last Release tries once more.
        if (HRESULT hr = logic_->AcceptStream(id_, type_, spill_); FAILED(hr)) {
            return hr;
        }
        // The owner holds this file now: later writes go to a copy.
        sharedSpill_ = true;
        dirty_ = false;
        return S_OK;
    }

    IUnknown* owner_;
    PropLogic* logic_;
    const ULONG id_;
    const ULONG type_;
    const bool write_;
    // Guards the source, size, position and flags below. It is held during calls into logic_, so
    // PropLogic must not lock a stream already in use while it holds its own mutex.
    std::mutex mutex_;
    // The source is spill_ if set, else the database if inFile_, else memory_.
    std::vector<BYTE> memory_;
    bool inFile_ = false;
    std::uint32_t fileNode_ = 0;
    std::shared_ptr<SpillFile> spill_;
    // True when the owner or a clone may be reading spill_, which must then be copied before a
    // write.
    bool sharedSpill_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    bool dirty_ = false;
};

// The array has its count set but its entries uninitialised; each caller fills them all. On
// failure tags is not written.
HRESULT AllocateTagArray(std::size_t count, LPSPropTagArray* tags) {
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(static_cast<ULONG>(count))), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *tags = static_cast<LPSPropTagArray>(block);
    (*tags)->cValues = static_cast<ULONG>(count);
    return S_OK;
}

}  // namespace

bool IsTextType(ULONG type) {
    return type == PT_STRING8 || type == PT_UNICODE;
}

// The bytes are chained to parent with MAPIAllocateMore, so they go when parent is freed and must
// not be freed alone. Empty input gives cb = 0 and a null pointer. On failure value is left as it
// was.
HRESULT SetBinary(const std::vector<BYTE>& bytes, LPVOID parent, ULONG tag, SPropValue* value) {
    void* data = nullptr;
    if (!bytes.empty() && FAILED(MAPIAllocateMore(static_cast<ULONG>(bytes.size()), parent, &data))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (!bytes.empty()) {
        std::memcpy(data, bytes.data(), bytes.size());
    }
    value->ulPropTag = CHANGE_PROP_TYPE(tag, PT_BINARY);
    value->Value.bin.cb = static_cast<ULONG>(bytes.size());
    value->Value.bin.lpb = static_cast<LPBYTE>(data);
    return S_OK;
}

void SetLong(ULONG tag, LONG v, SPropValue* value) {
    value->ulPropTag = CHANGE_PROP_TYPE(tag, PT_LONG);
    value->Value.l = v;
}

void SetBool(ULONG tag, bool v, SPropValue* value) {
    value->ulPropTag = CHANGE_PROP_TYPE(tag, PT_BOOLEAN);
    value->Value.b = v ? 1 : 0;
}

FILETIME NowFileTime() {
    using namespace std::chrono;
    // 100-nanosecond units since 1601-01-01.
    const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    // The constant is the distance from 1601 to 1970 in these units. One second after the start of
    // 1970 gives 10000000 + 116444736000000000 = 116444736010000000.
    const std::uint64_t ticks = static_cast<std::uint64_t>(since1970) + 116444736000000000ULL;
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

StoredValue EncodeFileTime(const FILETIME& time) {
    SPropValue value{};
    value.ulPropTag = PROP_TAG(PT_SYSTIME, 0);
    value.Value.ft = time;
    StoredValue stored;
    stored.type = PT_SYSTIME;
    static_cast<void>(EncodeValue(value, stored.bytes));
    return stored;
}

// Tries the spill file, then the database row, then the inline bytes. It takes the database lock
// itself but not mutex_, so callers passing a value from props_ must already hold mutex_.
HRESULT PropLogic::LoadBytes(ULONG id, const StoredValue& value, std::vector<BYTE>* bytes) {
    if (value.spill) {
        if (value.spill->Size() > std::numeric_limits<ULONG>::max()) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        bytes->resize(static_cast<std::size_t>(value.spill->Size()));
        return bytes->empty() || value.spill->ReadAt(0, bytes->data(), bytes->size()) ? S_OK : MAPI_E_DISK_ERROR;
    }
    if (value.inFile) {
        DbLock lock(*shared_->db);
        const HRESULT hr = shared_->db->ReadValue(node_, id, bytes);
        // Gone since this instance read it: another instance deleted it, which is no corruption.
        return hr == MAPI_E_NOT_FOUND ? MAPI_E_NOT_FOUND : hr;
    }
    *bytes = value.bytes;
    return S_OK;
}

// Called by streams that hold their own lock; it takes the database lock but not mutex_. The node
// comes from the stream, which fixed it when it was opened.
HRESULT PropLogic::ReadStoredPart(std::uint32_t node, ULONG id, std::uint64_t offset, void* data, std::size_t size) {
    DbLock lock(*shared_->db);
    return shared_->db->ReadValuePart(node, id, offset, data, size);
}

// Slot i answers tag i. A value that cannot be given becomes PT_ERROR with the same id and the
// code, and the call then returns MAPI_W_ERRORS_RETURNED, which counts as success, so callers have
// to look at the slots.
HRESULT PropLogic::DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) {
    if (count == nullptr || values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *count = 0;
    *values = nullptr;
    std::lock_guard lock(mutex_);
    std::vector<ULONG> wanted;
    if (tags == nullptr) {
        for (const auto& [id, value] : props_) {
            ULONG type = value.type;
            // Without MAPI_UNICODE a wide text is listed as PT_STRING8; the loop below then sees a
            // type other than the stored one and converts. An explicit tag list is taken as it
            // stands, whatever the flag says.
            if ((flags & MAPI_UNICODE) == 0 && type == PT_UNICODE) {
                type = PT_STRING8;
            }
            wanted.push_back(PROP_TAG(type, id));
        }
        ComputedTags(&wanted);
    } else {
        wanted.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    }
    void* block = nullptr;
    // At least one slot is allocated, so an empty request still returns a block the caller can
    // free.
    const std::size_t bytes = std::max<std::size_t>(1, wanted.size()) * sizeof(SPropValue);
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* out = static_cast<LPSPropValue>(block);
    bool errors = false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const ULONG tag = wanted[i];
        const ULONG id = PROP_ID(tag);
        const ULONG type = PROP_TYPE(tag);
        SPropValue& slot = out[i];
        slot = SPropValue{};
        auto fail = [&](SCODE code) {
            slot = SPropValue{};
            slot.ulPropTag = PROP_TAG(PT_ERROR, id);
            slot.Value.err = code;
            errors = true;
        };
        if (IsComputed(id)) {
            const HRESULT hr = Computed(tag, block, &slot);
            if (FAILED(hr)) {
                fail(hr);
            } else if (type != PT_UNSPECIFIED && PROP_TYPE(slot.ulPropTag) != type) {
                fail(MAPI_E_NOT_FOUND);
            }
            continue;
        }
        const auto found = props_.find(id);
        if (found == props_.end()) {
            fail(MAPI_E_NOT_FOUND);
            continue;
        }
        const StoredValue& stored = found->second;
        ULONG giveType = type == PT_UNSPECIFIED ? stored.type : type;
        const bool convert = giveType != stored.type;
        // Only the two text widths convert into each other; a PT_LONG asked for as PT_BOOLEAN is
        // reported as not found, not coerced.
        if (convert && !(IsTextType(giveType) && IsTextType(stored.type))) {
            fail(MAPI_E_NOT_FOUND);
            continue;
        }
        // Checked before loading, so an oversized value is not read into memory here; 1048576
        // bytes still pass, 1048577 do not. The size is that of the stored form, before a
        // conversion.
        if (stored.Size() > kGetPropsLimit) {
            fail(MAPI_E_NOT_ENOUGH_MEMORY);
            continue;
        }
        std::vector<BYTE> encoded;
        if (HRESULT hr = LoadBytes(id, stored, &encoded); FAILED(hr)) {
            fail(hr == MAPI_E_NOT_FOUND ? MAPI_E_NOT_FOUND : hr);
            continue;
        }
        if (convert) {
            std::vector<BYTE> other;
            if (!ConvertText(stored.type, encoded, giveType, &other)) {
                fail(MAPI_E_CORRUPT_DATA);
                continue;
            }
            encoded = std::move(other);
        }
        if (HRESULT hr = DecodeValue(PROP_TAG(giveType, id), encoded, block, slot); FAILED(hr)) {
            fail(hr);
        }
    }
    *count = static_cast<ULONG>(wanted.size());
    *values = out;
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

HRESULT PropLogic::DoGetPropList(ULONG flags, LPSPropTagArray* tags) {
    if (tags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *tags = nullptr;
    std::lock_guard lock(mutex_);
    std::vector<ULONG> list;
    for (const auto& [id, value] : props_) {
        ULONG type = value.type;
        if ((flags & MAPI_UNICODE) == 0 && type == PT_UNICODE) {
            type = PT_STRING8;
        }
        list.push_back(PROP_TAG(type, id));
    }
    ComputedTags(&list);
    if (HRESULT hr = AllocateTagArray(list.size(), tags); FAILED(hr)) {
        return hr;
    }
    std::copy(list.begin(), list.end(), (*tags)->aulPropTag);
    return S_OK;
}

// A bad value does not stop the rest: it is entered in found with its index and the loop goes on.
// With problems null the call can return S_OK even then, so the caller has no sign of a refused
// value.
HRESULT PropLogic::DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    if (values == nullptr && count != 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    if (!writable_) {
        return MAPI_E_NO_ACCESS;
    }
    std::vector<SPropProblem> found;
    std::vector<ULONG> set;
    for (ULONG i = 0; i < count; ++i) {
        const SPropValue& value = values[i];
        const ULONG id = PROP_ID(value.ulPropTag);
        auto problem = [&](SCODE code) { found.push_back(SPropProblem{i, value.ulPropTag, code}); };
        if (id == PROP_ID_NULL || id == PROP_ID_INVALID) {
            problem(MAPI_E_INVALID_PARAMETER);
            continue;
        }
        // S_FALSE means that SetSpecial did not take the value and the ordinary path goes on; any
        // other result ends the handling of this value.
        if (HRESULT hr = SetSpecial(value); hr != S_FALSE) {
            if (FAILED(hr)) {
                problem(hr);
            }
            continue;
        }
        if (IsComputed(id)) {
            problem(MAPI_E_COMPUTED);
            continue;
        }
        StoredValue stored;
        stored.type = PROP_TYPE(value.ulPropTag);
        if (HRESULT hr = EncodeValue(value, stored.bytes); FAILED(hr)) {
            problem(hr);
            continue;
        }
        // The map is keyed by id alone, so a PT_UNICODE value replaces a PT_STRING8 one of the
        // same id. An id given twice keeps its last value.
        props_[id] = std::move(stored);
        changed_.insert(id);
        // An id must not stay in both sets: PersistChanges writes first and deletes afterwards, so
        // a leftover entry in deleted_ would remove the new value.
        deleted_.erase(id);
        set.push_back(id);
    }
    // Runs once after the loop, so it sees the whole batch whatever order the values came in.
    FollowValues(set, false);
    if (HRESULT hr = AfterChange(); FAILED(hr)) {
        return hr;
    }
    return problems == nullptr ? S_OK : NewProblemArray(found, MAPIAllocateBuffer, problems);
}

// Tag types are ignored. An id that has no value is no problem: it gets no entry in found, though
// FollowValues still hears of it.
HRESULT PropLogic::DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
    if (problems != nullptr) {
        *problems = nullptr;
    }
    if (tags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    if (!writable_) {
        return MAPI_E_NO_ACCESS;
    }
    std::vector<SPropProblem> found;
    std::vector<ULONG> removed;
    for (ULONG i = 0; i < tags->cValues; ++i) {
        const ULONG id = PROP_ID(tags->aulPropTag[i]);
        if (IsComputed(id)) {
            found.push_back(SPropProblem{i, tags->aulPropTag[i], MAPI_E_COMPUTED});
            continue;
        }
        DropValue(id);
        removed.push_back(id);
    }
    FollowValues(removed, true);
    if (HRESULT hr = AfterChange(); FAILED(hr)) {
        return hr;
    }
    return problems == nullptr ? S_OK : NewProblemArray(found, MAPIAllocateBuffer, problems);
}

// Takes no mutex_, so the caller must hold it. Writing only the ids changed here is what lets two
// instances of one object save different properties without overwriting each other's.
HRESULT PropLogic::PersistChanges() {
    if (changed_.empty() && deleted_.empty()) {
        return S_OK;
    }
    StoreDb& db = *shared_->db;
    DbLock lock(db);
    StoreDb::Transaction tx(db);
    if (HRESULT hr = tx.Begin(); FAILED(hr)) {
        return hr;
    }
    for (ULONG id : changed_) {
        // Each id in changed_ has a value in props_; without that, props_[id] would insert an
        // empty value and store it.
        if (HRESULT hr = db.PutValue(node_, id, props_[id]); FAILED(hr)) {
            return hr;
        }
    }
    for (ULONG id : deleted_) {
        if (HRESULT hr = db.DeleteValue(node_, id); FAILED(hr)) {
            return hr;
        }
    }
    if (HRESULT hr = tx.Commit(); FAILED(hr)) {
        return hr;
    }
    // Cleared only once the commit has succeeded, so a failed save keeps its ids and a later one
    // writes them again.
    changed_.clear();
    deleted_.clear();
    return S_OK;
}

// Nothing in props_ changes until the checks below have passed, so a refused commit leaves the old
// value in place.
HRESULT PropLogic::AcceptStream(ULONG id, ULONG type, const std::shared_ptr<SpillFile>& spill) {
    std::lock_guard lock(mutex_);
    if (!writable_) {
        return STG_E_ACCESSDENIED;
    }
    StoredValue value;
    value.type = type;
    std::uint64_t size = spill->Size();
    // Writers often end a text with its terminator, which the stored form leaves out.
    if (IsTextType(type)) {
        const std::size_t unit = type == PT_UNICODE ? 2 : 1;
        BYTE last[2] = {1, 1};
        // Removes every zero unit at the end, not just one: the UTF-16 text "ab" followed by two
        // zero units shrinks from 8 bytes to 6 and then to 4, where the unit for "b" stops the
        // loop.
        while (size >= unit && spill->ReadAt(size - unit, last, unit) && last[0] == 0 && (unit == 1 || last[1] == 0)) {
            size -= unit;
        }
        // Trimming takes whole units, so an odd PT_UNICODE length such as 5 stays odd and is
        // refused: half a unit is no text.
        if (size % unit != 0) {
            return MAPI_E_CORRUPT_DATA;
        }
    }
    if (size <= kInlineValueBytes) {
        value.bytes.resize(static_cast<std::size_t>(size));
        if (size != 0 && !spill->ReadAt(0, value.bytes.data(), value.bytes.size())) {
            return STG_E_READFAULT;
        }
        if (HRESULT hr = CheckEncoding(type, value.bytes); FAILED(hr)) {
            return hr;
        }
    } else {
        if (size != spill->Size()) {
            // Keep the trimmed length: the file is ours alone from here (the stream copies on write).
            if (!spill->Resize(size)) {
                return STG_E_MEDIUMFULL;
            }
        }
        // The pointer is shared, not the bytes: the stream marks its file as shared as soon as
        // this call succeeds, so that it does not write into the stored value.
        value.spill = spill;
    }
    props_[id] = std::move(value);
    changed_.insert(id);
    deleted_.erase(id);
    FollowValues({id}, false);
    return AfterChange();
}

// False means missing, not text, or unreadable; an empty text gives true and an empty string. The
// result is UTF-16 whatever width is stored. Takes no mutex_, so the caller must hold it.
bool PropLogic::KeptText(ULONG id, std::u16string* text) {
    const auto found = props_.find(id);
    std::vector<BYTE> bytes;
    if (found == props_.end() || !IsTextType(found->second.type) ||
        FAILED(LoadBytes(id, found->second, &bytes))) {
        return false;
    }
    if (found->second.type == PT_STRING8) {
        std::vector<BYTE> wide;
        if (!ConvertText(PT_STRING8, bytes, PT_UNICODE, &wide)) {
            return false;
        }
        bytes = std::move(wide);
    }
    text->resize(bytes.size() / 2);
    if (!text->empty()) {
        std::memcpy(text->data(), bytes.data(), text->size() * 2);
    }
    return true;
}

// Stores PT_UNICODE whatever width the id had before. Unlike DoSetProps it calls neither
// FollowValues nor AfterChange, so keeping a text sets off no further round of changes. The caller
// must hold mutex_.
void PropLogic::KeepText(ULONG id, std::u16string_view text) {
    StoredValue value;
    value.type = PT_UNICODE;
    value.bytes.resize(text.size() * 2);
    if (!text.empty()) {
        std::memcpy(value.bytes.data(), text.data(), value.bytes.size());
    }
    props_[id] = std::move(value);
    changed_.insert(id);
    deleted_.erase(id);
}

void PropLogic::DropValue(ULONG id) {
    // An id with no value here is not recorded. A value set and dropped between two saves is,
    // since an older one may still be in the database.
    if (props_.erase(id) != 0 || changed_.count(id) != 0) {
        deleted_.insert(id);
        changed_.erase(id);
    }
}

// Either flag gives write access; MAPI_CREATE also starts the stream empty, and the present value
// stays until the stream commits a change. PT_UNSPECIFIED takes the stored type, so it cannot
// create a property that does not exist.
HRESULT PropLogic::OpenStream(IUnknown* self, ULONG tag, ULONG flags, LPUNKNOWN* stream) {
    const ULONG id = PROP_ID(tag);
    ULONG type = PROP_TYPE(tag);
    const bool write = (flags & MAPI_MODIFY) != 0 || (flags & MAPI_CREATE) != 0;
    std::lock_guard lock(mutex_);
    if (write && !writable_) {
        return MAPI_E_NO_ACCESS;
    }
    const auto found = props_.find(id);
    if (type == PT_UNSPECIFIED) {
        if (found == props_.end()) {
            return MAPI_E_NOT_FOUND;
        }
        type = found->second.type;
    }
    if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) {
        return MAPI_E_INTERFACE_NOT_SUPPORTED;
    }
    auto* made = new CLocalStream(self, this, id, type, write);
    if ((flags & MAPI_CREATE) == 0) {
        if (found == props_.end()) {
            // Releasing under mutex_ works because the stream is unchanged: its last Release has
            // nothing to commit and so does not call AcceptStream, which locks mutex_.
            made->Release();
            return MAPI_E_NOT_FOUND;
        }
        const StoredValue& value = found->second;
        if (value.type != type) {
            std::vector<BYTE> bytes;
            std::vector<BYTE> other;
            // Only a text can be opened under a type other than its own, and it is converted whole
            // in memory. A write stream commits in the type asked for, so the stored type changes
            // with it.
            if (!IsTextType(value.type) || !IsTextType(type) || FAILED(LoadBytes(id, value, &bytes)) ||
                !ConvertText(value.type, bytes, type, &other)) {
                made->Release();
                return MAPI_E_NOT_FOUND;
            }
            made->FromMemory(std::move(other));
        } else if (value.spill) {
            made->FromSpill(value.spill);
            // props_ holds the same file, so the stream has to copy it before its first write.
            made->Shared(true);
        } else if (value.inFile) {
            made->FromFile(node_, value.size);
        } else {
            made->FromMemory(value.bytes);
        }
    }
    *stream = made;
    return S_OK;
}

// Answers by position: a name that is unknown or malformed gets PROP_TAG(PT_ERROR, 0) in its slot,
// the others PT_UNSPECIFIED with their id, since a name carries no type.
HRESULT PropLogic::DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) {
    if (tags == nullptr || (count != 0 && names == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *tags = nullptr;
    if (count == 0 || names == nullptr) {
        // Every name the store knows.
        std::vector<std::pair<ULONG, NamedProp>> all;
        {
            DbLock lock(*shared_->db);
            if (HRESULT hr = shared_->db->AllNames(&all); FAILED(hr)) {
                return hr;
            }
        }
        if (HRESULT hr = AllocateTagArray(all.size(), tags); FAILED(hr)) {
            return hr;
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            (*tags)->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, all[i].first);
        }
        return S_OK;
    }
    if ((flags & MAPI_CREATE) != 0 && !writable_) {
        return MAPI_E_NO_ACCESS;
    }
    if (HRESULT hr = AllocateTagArray(count, tags); FAILED(hr)) {
        return hr;
    }
    bool errors = false;
    for (ULONG i = 0; i < count; ++i) {
        const MAPINAMEID* name = names[i];
        ULONG id = 0;
        HRESULT hr = MAPI_E_NOT_FOUND;
        if (name != nullptr && name->lpguid != nullptr && (name->ulKind == MNID_ID || name->ulKind == MNID_STRING) &&
            (name->ulKind == MNID_ID || name->Kind.lpwstrName != nullptr)) {
            NamedProp named;
            named.guid = *name->lpguid;
            named.kind = name->ulKind;
            if (name->ulKind == MNID_ID) {
                named.lid = name->Kind.lID;
            } else {
                named.name = name->Kind.lpwstrName;
            }
            DbLock lock(*shared_->db);
            hr = shared_->db->NameToId(named, (flags & MAPI_CREATE) != 0, &id);
        }
        // Only MAPI_E_NOT_FOUND is kept per name. Any other failure ends the call; the half-filled
        // array is freed and the caller's pointer reset, so that it does not point to freed
        // memory.
        if (FAILED(hr) && hr != MAPI_E_NOT_FOUND) {
            MAPIFreeBuffer(*tags);
            *tags = nullptr;
            return hr;
        }
        (*tags)->aulPropTag[i] = FAILED(hr) ? PROP_TAG(PT_ERROR, 0) : PROP_TAG(PT_UNSPECIFIED, id);
        errors = errors || FAILED(hr);
    }
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// With *tags null it lists the known names, narrowed by guid and flags, and the caller gets two
// separate blocks to free, tags and names. With tags given, guid and flags are not consulted and
// each tag gets one entry.
HRESULT PropLogic::DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count,
                                     LPMAPINAMEID** names) {
    if (tags == nullptr || count == nullptr || names == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *count = 0;
    *names = nullptr;
    std::vector<std::pair<ULONG, NamedProp>> found;
    std::vector<ULONG> asked;
    HRESULT result = S_OK;
    {
        DbLock lock(*shared_->db);
        if (*tags == nullptr) {
            if (HRESULT hr = shared_->db->AllNames(&found); FAILED(hr)) {
                return hr;
            }
            std::erase_if(found, [&](const auto& entry) {
                return (guid != nullptr && !(entry.second.guid == *guid)) ||
                       ((flags & MAPI_NO_STRINGS) != 0 && entry.second.kind == MNID_STRING) ||
                       ((flags & MAPI_NO_IDS) != 0 && entry.second.kind == MNID_ID);
            });
        } else {
            for (ULONG i = 0; i < (*tags)->cValues; ++i) {
                NamedProp name;
                const ULONG id = PROP_ID((*tags)->aulPropTag[i]);
                // Named properties have ids from 0x8000 up, so a lower id is answered without
                // asking the database.
                HRESULT hr = id >= 0x8000 ? shared_->db->IdToName(id, &name) : MAPI_E_NOT_FOUND;
                if (FAILED(hr) && hr != MAPI_E_NOT_FOUND && hr != MAPI_E_CORRUPT_DATA) {
                    return hr;
                }
                if (FAILED(hr)) {
                    result = MAPI_W_ERRORS_RETURNED;
                    // Marks an id without a name; the loop below turns it into a null entry, so
                    // that entry i still belongs to tag i. The value is neither MNID_ID nor
                    // MNID_STRING.
                    name.kind = 0xFFFFFFFF;
                }
                found.emplace_back(id, std::move(name));
            }
        }
    }
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(std::max<std::size_t>(1, found.size()) * sizeof(LPMAPINAMEID)),
                                  &block))) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    auto* out = static_cast<LPMAPINAMEID*>(block);
    for (std::size_t i = 0; i < found.size(); ++i) {
        out[i] = nullptr;
        const NamedProp& name = found[i].second;
        if (name.kind == 0xFFFFFFFF) {
            continue;
        }
        void* entry = nullptr;
        void* guidCopy = nullptr;
        // Everything hangs on block, so one MAPIFreeBuffer releases entries, GUIDs and texts, here
        // on failure and for the caller later.
        if (FAILED(MAPIAllocateMore(sizeof(MAPINAMEID), block, &entry)) ||
            FAILED(MAPIAllocateMore(sizeof(GUID), block, &guidCopy))) {
            MAPIFreeBuffer(block);
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        auto* made = static_cast<MAPINAMEID*>(entry);
        std::memcpy(guidCopy, &name.guid, sizeof(GUID));
        made->lpguid = static_cast<LPGUID>(guidCopy);
        made->ulKind = name.kind;
        made->Kind.raw = 0;
        if (name.kind == MNID_ID) {
            made->Kind.lID = name.lid;
        } else {
            void* text = nullptr;
            if (FAILED(MAPIAllocateMore(static_cast<ULONG>((name.name.size() + 1) * sizeof(WCHAR)), block, &text))) {
                MAPIFreeBuffer(block);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            // One unit more than the name's length copies the terminator too: "Color" has 5 units
            // and takes 12 bytes.
            std::memcpy(text, name.name.c_str(), (name.name.size() + 1) * sizeof(WCHAR));
            made->Kind.lpwstrName = static_cast<LPWSTR>(text);
        }
        out[i] = made;
    }
    if (*tags == nullptr) {
        LPSPropTagArray list = nullptr;
        if (HRESULT hr = AllocateTagArray(found.size(), &list); FAILED(hr)) {
            // block still belongs to this call, as names is set only at the end, and would leak if
            // it were not freed here.
            MAPIFreeBuffer(block);
            return hr;
        }
        for (std::size_t i = 0; i < found.size(); ++i) {
            list->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, found[i].first);
        }
        *tags = list;
    }
    *count = static_cast<ULONG>(found.size());
    *names = out;
    return result;
}

}  // namespace mapi::localstore
