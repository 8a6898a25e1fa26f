/*
 * Keeps content in a memory stream while it is small and moves it to a buffered temporary file
 * once a write or a new size reaches too far; it does not move back. In memory, position_ and
 * size_ hold the logical position and length, because the block behind them may be longer, and
 * each call that moves the inner stream must keep it in step with position_. In file mode the
 * inner stream keeps both itself and most calls pass straight through. The first memory stream
 * lives on as the buffer for large copies out of the file.
 */
#include "mapi/common/streams/smart_stream.h"

#include <algorithm>
#include <new>

#include "mapi/common/streams/cached_stream.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/common_text.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// Makes a uniquely named file that is deleted when its stream is released, so no cleanup is needed
// here.
constexpr ULONG kTemporaryFileFlags =
    SOF_UNIQUEFILENAME | STGM_DELETEONRELEASE | STGM_CREATE | STGM_READWRITE;

}  // namespace

CSmartStream::CSmartStream() {
    // The memory block grows as the content does: most streams hold a few kilobytes, and a block
    // of the whole limit made up front cost every stream a mebibyte of memory touched and zeroed.
    IStream* memory = nullptr;
    if (SUCCEEDED(CreateStreamOnHGlobal(nullptr, TRUE, &memory))) {
        current_ = memory;
        // A second reference to the same stream: it outlives the move to the file and then serves
        // CopyTo as its buffer.
        copyBuffer_ = memory;
        copyBuffer_->AddRef();
        return;
    }
    if (memory != nullptr) {
        memory->Release();
    }
    // Cleared first, so that MoveToFile only opens the file and has nothing to copy.
    memory_ = false;
    if (FAILED(MoveToFile())) {
        // With no stream at all, every later IStream call answers E_OUTOFMEMORY.
        current_ = nullptr;
    }
}

CSmartStream::~CSmartStream() {
    if (current_ != nullptr) {
        current_->Release();
    }
    if (copyBuffer_ != nullptr) {
        copyBuffer_->Release();
    }
}

void CSmartStream::LastRelease() {
    // The cached file stream writes its buffer out before it goes.
    if (!memory_ && current_ != nullptr) {
        CommitOnRelease(current_, "CSmartStream");
    }
}

// Prepares the file completely before switching to it, so that a failure on the way leaves the
// memory stream current with its content and position intact.
HRESULT CSmartStream::MoveToFile() {
    IStream* file = nullptr;
    HRESULT hr = OpenStreamOnFile(nullptr, nullptr, kTemporaryFileFlags, GetTempDirectory(), nullptr, &file);
    if (FAILED(hr)) {
        return hr;
    }
    CCachedStream* cached = nullptr;
    try {
        cached = new CCachedStream(file, CCachedStream::kRead | CCachedStream::kWrite);
    } catch (const CAException&) {
        file->Release();
        return E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        file->Release();
        return E_OUTOFMEMORY;
    }
    // The cached stream holds its own reference to the file by now.
    file->Release();
    if (memory_ && current_ != nullptr) {
        hr = current_->Commit(0);
        if (SUCCEEDED(hr)) {
            hr = current_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
        }
        if (SUCCEEDED(hr) && size_ > 0) {
            ULARGE_INTEGER written{};
            // Copies size_ bytes and not the whole block, which may have a zeroed tail after a
            // smaller size was set.
            hr = current_->CopyTo(cached, Count(size_), nullptr, &written);
            // A copy can succeed and still fall short; switching then would lose the rest of the
            // content.
            if (SUCCEEDED(hr) && written.QuadPart != size_) {
                hr = STG_E_MEDIUMFULL;
            }
        }
        // The file goes on where the caller stands, not at the end of what was copied.
        if (SUCCEEDED(hr)) {
            hr = cached->Seek(Offset(static_cast<LONGLONG>(position_)), STREAM_SEEK_SET, nullptr);
        }
        if (FAILED(hr)) {
            cached->Release();
            // The memory stream stays the current one; it seeks within its own block, which does
            // not fail, and the caller already has the failure that matters.
            (void)current_->Seek(Offset(static_cast<LONGLONG>(position_)), STREAM_SEEK_SET, nullptr);
            return hr;
        }
        // Gives up only the reference of current_; copyBuffer_ still holds the memory stream.
        current_->Release();
    }
    current_ = cached;
    // From here on position_ and size_ are no longer kept up, so code that uses them must test
    // memory_ first.
    memory_ = false;
    return S_OK;
}

HRESULT CSmartStream::Read(void* buffer, ULONG count, ULONG* read) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (!memory_) {
        ULONG got = 0;
        const HRESULT hr = current_->Read(buffer, count, read != nullptr ? read : &got);
        return hr;
    }
    // Bounded by the logical size, as the block may go on beyond it. With size 10 and position 8,
    // a read of 5 asks for 2 and answers S_FALSE; at or past the end nothing is asked.
    ULONG want = position_ >= size_ ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(count, size_ - position_));
    ULONG got = 0;
    HRESULT hr = want == 0 ? S_OK : current_->Read(buffer, want, &got);
    if (FAILED(hr)) {
        return hr;
    }
    position_ += got;
    if (read != nullptr) {
        *read = got;
    }
    return got < count ? S_FALSE : S_OK;
}

HRESULT CSmartStream::Write(const void* data, ULONG count, ULONG* written) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Tested before writing, so that one write does not end up split between memory and file. A
    // write ending exactly at the limit already moves to the file, whereas SetSize keeps a size
    // equal to the limit in memory.
    if (memory_ && position_ + count >= kMemoryLimit) {
        const HRESULT hr = MoveToFile();
        if (FAILED(hr)) {
            if (written != nullptr) {
                *written = 0;
            }
            return hr;
        }
    }
    ULONG put = 0;
    const HRESULT hr = current_->Write(data, count, &put);
    if (written != nullptr) {
        *written = put;
    }
    if (memory_ && SUCCEEDED(hr)) {
        position_ += put;
        // Overwriting bytes in the middle does not change the length; only a write ending past it
        // does.
        size_ = std::max(size_, position_);
    }
    return hr;
}

HRESULT CSmartStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The memory stream would count from the end of its block, so the move is made absolute from
    // size_: with a block of 500 bytes and a logical size of 100, -10 from the end must give 90.
    if (memory_ && origin == STREAM_SEEK_END) {
        move.QuadPart += static_cast<LONGLONG>(size_);
        origin = STREAM_SEEK_SET;
    }
    ULARGE_INTEGER at{};
    const HRESULT hr = current_->Seek(move, origin, &at);
    if (FAILED(hr)) {
        return hr;
    }
    if (memory_) {
        position_ = at.QuadPart;
    }
    if (newPosition != nullptr) {
        *newPosition = at;
    }
    return hr;
}

HRESULT CSmartStream::SetSize(ULARGE_INTEGER size) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (memory_ && size.QuadPart > kMemoryLimit) {
        const HRESULT hr = MoveToFile();
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (!memory_) {
        return current_->SetSize(size);
    }
    // The memory block never shrinks; bytes beyond a smaller size read as zero when it grows, and
    // a block shorter than a larger size grows to it (zeros).
    if (size.QuadPart > size_) {
        STATSTG stat{};
        HRESULT hr = current_->Stat(&stat, STATFLAG_NONAME);
        // The block may be long enough already from an earlier, larger size; then only size_
        // changes.
        if (SUCCEEDED(hr) && stat.cbSize.QuadPart < size.QuadPart) {
            hr = current_->SetSize(size);
        }
        if (FAILED(hr)) {
            return hr;
        }
    } else if (size.QuadPart < size_) {
        static const unsigned char zeros[4096] = {};
        ULONGLONG at = size.QuadPart;
        HRESULT hr = current_->Seek(Offset(static_cast<LONGLONG>(at)), STREAM_SEEK_SET, nullptr);
        // Zeroes the bytes from the new size up to the old one: going from 10000 to 1000 writes
        // 4096, 4096 and 808 bytes.
        while (SUCCEEDED(hr) && at < size_) {
            const auto n = static_cast<ULONG>(std::min<ULONGLONG>(sizeof zeros, size_ - at));
            hr = current_->Write(zeros, n, nullptr);
            at += n;
        }
        // Zeroing moved the inner stream, so it goes back to the caller's position even after a
        // failed write; the write's error takes precedence.
        const HRESULT back =
            current_->Seek(Offset(static_cast<LONGLONG>(position_)), STREAM_SEEK_SET, nullptr);
        if (FAILED(hr) || FAILED(back)) {
            return FAILED(hr) ? hr : back;
        }
    }
    size_ = size.QuadPart;
    return S_OK;
}

HRESULT CSmartStream::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                             ULARGE_INTEGER* written) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Memory content, small requests and a stream without a copy buffer go through the inner
    // CopyTo in one call. Larger copies from the file go through copyBuffer_ in rounds.
    if (memory_ || count.QuadPart <= kChunkedCopyFrom || copyBuffer_ == nullptr) {
        if (memory_) {
            count.QuadPart = position_ >= size_ ? 0 : std::min(count.QuadPart, size_ - position_);
        }
        ULARGE_INTEGER got{};
        ULARGE_INTEGER put{};
        // Both counts are taken locally, since position_ must advance even when the caller passes
        // no pointers.
        const HRESULT hr = current_->CopyTo(target, count, &got, &put);
        if (memory_) {
            position_ += got.QuadPart;
        }
        if (read != nullptr) {
            *read = got;
        }
        if (written != nullptr) {
            *written = put;
        }
        return hr;
    }
    // Zeroed first because the rounds below add to them.
    if (read != nullptr) {
        read->QuadPart = 0;
    }
    if (written != nullptr) {
        written->QuadPart = 0;
    }
    ULONGLONG remaining = count.QuadPart;
    while (remaining > 0) {
        // Held for one round, from filling the buffer to emptying it, because both steps use the
        // same block and the same position.
        std::lock_guard<std::mutex> guard(copyLock_);
        HRESULT hr = copyBuffer_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
        ULARGE_INTEGER got{};
        if (SUCCEEDED(hr)) {
            // The buffer is overwritten and not cut, so old bytes may follow the new ones; the
            // emptying loop therefore goes by the count got here and not by the buffer's end.
            hr = current_->CopyTo(copyBuffer_, Count(std::min(remaining, kMemoryLimit)), &got, nullptr);
        }
        if (FAILED(hr)) {
            return hr;
        }
        // The file ended before the requested count, which is a success with smaller counts.
        if (got.QuadPart == 0) {
            break;
        }
        remaining -= got.QuadPart;
        // Counted before the target has taken the bytes, so after a failure below *read can be
        // larger than *written.
        if (read != nullptr) {
            read->QuadPart += got.QuadPart;
        }
        hr = copyBuffer_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
        ULONGLONG left = got.QuadPart;
        while (SUCCEEDED(hr) && left > 0) {
            ULARGE_INTEGER put{};
            hr = copyBuffer_->CopyTo(target, Count(left), nullptr, &put);
            // A target that takes nothing without failing would keep this loop running forever.
            if (SUCCEEDED(hr) && put.QuadPart == 0) {
                hr = E_FAIL;
            }
            left -= SUCCEEDED(hr) ? put.QuadPart : 0;
            if (written != nullptr && SUCCEEDED(hr)) {
                written->QuadPart += put.QuadPart;
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT CSmartStream::Commit(DWORD flags) {
    return current_ == nullptr ? E_OUTOFMEMORY : current_->Commit(flags);
}

HRESULT CSmartStream::Revert() {
    return current_ == nullptr ? E_OUTOFMEMORY : current_->Revert();
}

HRESULT CSmartStream::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) {
    return current_ == nullptr ? E_OUTOFMEMORY : current_->LockRegion(offset, count, type);
}

HRESULT CSmartStream::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) {
    return current_ == nullptr ? E_OUTOFMEMORY : current_->UnlockRegion(offset, count, type);
}

HRESULT CSmartStream::Stat(STATSTG* stat, DWORD flags) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = current_->Stat(stat, flags);
    if (SUCCEEDED(hr) && memory_) {
        // The inner stream reports its block, which may be longer than the content.
        stat->cbSize.QuadPart = size_;
    }
    return hr;
}

HRESULT CSmartStream::Clone(IStream** clone) {
    if (current_ == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (!memory_) {
        return current_->Clone(clone);
    }
    // A copy of the logical content only: the block behind it may be longer (a size set smaller).
    return CloneIntoMemory(clone, position_, [this](IStream* copy) {
        // Copying moves the inner stream that Read and Write use, so it is put back to position_
        // afterwards, whether or not the copy succeeded.
        HRESULT hr = current_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
        if (SUCCEEDED(hr)) {
            hr = current_->CopyTo(copy, Count(size_), nullptr, nullptr);
        }
        const HRESULT back =
            current_->Seek(Offset(static_cast<LONGLONG>(position_)), STREAM_SEEK_SET, nullptr);
        return FAILED(hr) ? hr : back;
    });
}

}  // namespace sorvan
