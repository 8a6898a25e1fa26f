#include "platform/mapi/com_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/win32/temp_path.h"

namespace {

// Where a stream's bytes live; shared by a stream and its clones.
class Storage {
public:
    virtual ~Storage() = default;
    virtual ULONGLONG Size() const = 0;
    // Bytes read (fewer at the end), or -1.
    virtual long long ReadAt(ULONGLONG at, void* buffer, ULONG count) = 0;
    [[nodiscard]] virtual HRESULT WriteAt(ULONGLONG at, const void* data, ULONG count) = 0;
    [[nodiscard]] virtual HRESULT Resize(ULONGLONG size) = 0;
};

class MemoryStorage final : public Storage {
public:
    ULONGLONG Size() const override { return bytes_.size(); }
    long long ReadAt(ULONGLONG at, void* buffer, ULONG count) override {
        if (at >= bytes_.size()) {
            return 0;
        }
        const auto n = static_cast<std::size_t>(std::min<ULONGLONG>(count, bytes_.size() - at));
        std::memcpy(buffer, bytes_.data() + at, n);
        return static_cast<long long>(n);
    }
    [[nodiscard]] HRESULT WriteAt(ULONGLONG at, const void* data, ULONG count) override {
        if (count == 0) {
            return S_OK;
        }
        if (at + count > bytes_.size()) {
            const HRESULT hr = Resize(at + count);
            if (FAILED(hr)) {
                return hr;
            }
        }
        std::memcpy(bytes_.data() + at, data, count);
        return S_OK;
    }
    [[nodiscard]] HRESULT Resize(ULONGLONG size) override {
        // A memory block is bounded by what a 32-bit platform size could address.
        if (size > 0xFFFFFFFFULL) {
            return STG_E_MEDIUMFULL;
        }
        try {
            bytes_.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::vector<unsigned char> bytes_;
};

class FileStorage final : public Storage {
public:
    FileStorage(int fd, std::string path, bool deleteOnRelease)
        : fd_(fd), path_(std::move(path)), deleteOnRelease_(deleteOnRelease) {}
    ~FileStorage() override {
        ::close(fd_);
        if (deleteOnRelease_) {
            ::unlink(path_.c_str());
        }
    }
    ULONGLONG Size() const override {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? static_cast<ULONGLONG>(info.st_size) : 0;
    }
    long long ReadAt(ULONGLONG at, void* buffer, ULONG count) override {
        auto* out = static_cast<char*>(buffer);
        ULONG done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -1;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<ULONG>(n);
        }
        return done;
    }
    [[nodiscard]] HRESULT WriteAt(ULONGLONG at, const void* data, ULONG count) override {
        const auto* in = static_cast<const char*>(data);
        ULONG done = 0;
        while (done < count) {
            const ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
            }
            done += static_cast<ULONG>(n);
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT Resize(ULONGLONG size) override {
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }

private:
    int fd_;
    std::string path_;
    bool deleteOnRelease_;
};

class SharedStream final : public mapi::ComObject<IStream, IID_IStream> {
public:
    SharedStream(std::shared_ptr<Storage> storage, bool writable)
        : storage_(std::move(storage)), writable_(writable) {}

    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
        if (buffer == nullptr && count != 0) {
            return STG_E_INVALIDPOINTER;
        }
        const long long n = count == 0 ? 0 : storage_->ReadAt(position_, buffer, count);
        if (n < 0) {
            return STG_E_READFAULT;
        }
        position_ += static_cast<ULONGLONG>(n);
        if (read != nullptr) {
            *read = static_cast<ULONG>(n);
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT Write(const void* data, ULONG count, ULONG* written) override {
        if (written != nullptr) {
            *written = 0;
        }
        if (data == nullptr && count != 0) {
            return STG_E_INVALIDPOINTER;
        }
        if (!writable_) {
            return STG_E_ACCESSDENIED;
        }
        const HRESULT hr = storage_->WriteAt(position_, data, count);
        if (FAILED(hr)) {
            return hr;
        }
        position_ += count;
        if (written != nullptr) {
            *written = count;
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        long long base = 0;
        switch (origin) {
            case STREAM_SEEK_SET:
                base = 0;
                break;
            case STREAM_SEEK_CUR:
                base = static_cast<long long>(position_);
                break;
            case STREAM_SEEK_END:
                base = static_cast<long long>(storage_->Size());
                break;
            default:
                return STG_E_INVALIDFUNCTION;
        }
        if ((move.QuadPart < 0 && base + move.QuadPart < 0) ||
            (move.QuadPart > 0 && base > 0x7FFFFFFFFFFFFFFFLL - move.QuadPart)) {
            return STG_E_INVALIDFUNCTION;
        }
        position_ = static_cast<ULONGLONG>(base + move.QuadPart);
        if (newPosition != nullptr) {
            newPosition->QuadPart = position_;
        }
        return S_OK;
    }
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override {
        return writable_ ? storage_->Resize(size.QuadPart) : STG_E_ACCESSDENIED;
    }
    [[nodiscard]] HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override {
        if (target == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        ULONGLONG totalRead = 0;
        ULONGLONG totalWritten = 0;
        HRESULT hr = S_OK;
        std::vector<char> chunk(65536);
        while (totalRead < count.QuadPart) {
            const auto want =
                static_cast<ULONG>(std::min<ULONGLONG>(chunk.size(), count.QuadPart - totalRead));
            ULONG got = 0;
            hr = Read(chunk.data(), want, &got);
            if (FAILED(hr) || got == 0) {
                break;
            }
            totalRead += got;
            ULONG put = 0;
            hr = target->Write(chunk.data(), got, &put);
            totalWritten += put;
            if (FAILED(hr)) {
                break;
            }
            if (put != got) {
                hr = STG_E_MEDIUMFULL;
                break;
            }
        }
        if (read != nullptr) {
            read->QuadPart = totalRead;
        }
        if (written != nullptr) {
            written->QuadPart = totalWritten;
        }
        return FAILED(hr) ? hr : S_OK;
    }
    [[nodiscard]] HRESULT Commit(DWORD) override { return S_OK; }
    [[nodiscard]] HRESULT Revert() override { return S_OK; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = storage_->Size();
        stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
        return S_OK;
    }
    [[nodiscard]] HRESULT Clone(IStream** clone) override {
        if (clone == nullptr) {
            return STG_E_INVALIDPOINTER;
        }
        auto* copy = new (std::nothrow) SharedStream(storage_, writable_);
        if (copy == nullptr) {
            *clone = nullptr;
            return E_OUTOFMEMORY;
        }
        copy->position_ = position_;
        *clone = copy;
        return S_OK;
    }

private:
    ~SharedStream() override = default;

    std::shared_ptr<Storage> storage_;
    bool writable_;
    ULONGLONG position_ = 0;
};

}  // namespace

[[nodiscard]] HRESULT CreateStreamOnHGlobal(HGLOBAL global, BOOL /*deleteOnRelease*/, IStream** stream) {
    if (stream == nullptr || global != nullptr) {
        return E_INVALIDARG;
    }
    *stream = nullptr;
    std::shared_ptr<Storage> storage(new (std::nothrow) MemoryStorage);
    if (!storage) {
        return E_OUTOFMEMORY;
    }
    *stream = new (std::nothrow) SharedStream(std::move(storage), true);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
}

[[nodiscard]] HRESULT OpenStreamOnFile(LPALLOCATEBUFFER, LPFREEBUFFER, ULONG flags, const char* fileName,
                                       const char* prefix, IStream** stream) {
    if (stream == nullptr || fileName == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *stream = nullptr;
    std::string path = fileName;
    const bool writable = (flags & (STGM_READWRITE | STGM_WRITE)) != 0;
    int openFlags = writable ? O_RDWR : O_RDONLY;
    if ((flags & SOF_UNIQUEFILENAME) != 0) {
        char unique[MAX_PATH];
        if (GetTempFileNameA(fileName, prefix != nullptr ? prefix : "SOF", 0, unique) == 0) {
            return MAPI_E_NO_ACCESS;
        }
        path = unique;
    } else if ((flags & STGM_CREATE) != 0) {
        openFlags |= O_CREAT | O_TRUNC;
    }
    const int fd = ::open(path.c_str(), openFlags | O_CLOEXEC, 0600);
    if (fd < 0) {
        if ((flags & SOF_UNIQUEFILENAME) != 0) {
            ::unlink(path.c_str());
        }
        return errno == ENOENT ? MAPI_E_NOT_FOUND : MAPI_E_NO_ACCESS;
    }
    std::shared_ptr<Storage> storage(new (std::nothrow)
                                         FileStorage(fd, path, (flags & STGM_DELETEONRELEASE) != 0));
    if (!storage) {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    *stream = new (std::nothrow) SharedStream(std::move(storage), writable);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
}
