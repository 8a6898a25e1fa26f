/*
 * Gathers small reads and writes on an inner IStream in one buffer, which holds either bytes read
 * ahead or bytes waiting to be written. When dirty_ is set, position_ counts the waiting bytes;
 * otherwise position_ and fill_ bound what is left to read. After reading ahead, the inner stream
 * stands beyond the caller's position. Settle and Commit remove that difference, so calls that
 * depend on the position or size settle first and then go to the inner stream.
 */
#include "mapi/common/streams/cached_stream.h"

#include <cstring>

#include "mapi/values/ca_exception.h"
#include "mapi/values/provider_allocation.h"

namespace sorvan {

// The buffer comes before AddRef: if the allocation throws, no destructor runs, and no reference
// to the inner stream is left behind.
CCachedStream::CCachedStream(IStream* inner, DWORD mode) : mode_(mode), inner_(inner) {
    void* block = nullptr;
    if (FAILED(HeapAllocBlock(kBufferSize, &block))) {
        throw CAException(E_OUTOFMEMORY);
    }
    buffer_ = static_cast<unsigned char*>(block);
    if (inner_ != nullptr) {
        inner_->AddRef();
    }
}

CCachedStream::~CCachedStream() {
    if (inner_ != nullptr) {
        CommitOnRelease(inner_, "CCachedStream");
        inner_->Release();
    }
    HeapFreeBlock(&buffer_);
}

void CCachedStream::LastRelease() {
    // Bytes a caller wrote are never dropped because it released before committing.
    if (dirty_) {
        CommitOnRelease(this, "CCachedStream");
    }
}

// Sends waiting bytes, or seeks back over those read ahead but not consumed. With fill_ 4096 and
// position_ 100, the inner stream moves back 3996. If the seek fails, the buffer stays as it was.
HRESULT CCachedStream::Settle() {
    if (dirty_) {
        return Commit(0);
    }
    if (position_ < fill_) {
        const HRESULT hr =
            inner_->Seek(Offset(-static_cast<LONGLONG>(fill_ - position_)), STREAM_SEEK_CUR, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
    }
    position_ = 0;
    fill_ = 0;
    return S_OK;
}

HRESULT CCachedStream::Read(void* buffer, ULONG count, ULONG* read) {
    if ((buffer == nullptr && count != 0) || read == nullptr) {
        return STG_E_INVALIDPARAMETER;
    }
    *read = 0;
    if ((mode_ & kRead) == 0) {
        return STG_E_ACCESSDENIED;
    }
    // Waiting bytes go out first, because the buffer is about to be reused and reading continues
    // where they end.
    if (dirty_) {
        const HRESULT hr = Commit(0);
        if (FAILED(hr)) {
            return hr;
        }
    }
    auto* out = static_cast<unsigned char*>(buffer);
    if (position_ >= fill_) {
        position_ = 0;
        fill_ = 0;
        if (count >= kBufferSize) {
            return inner_->Read(out, count, read);
        }
        ULONG got = 0;
        const HRESULT hr = inner_->Read(buffer_, kBufferSize, &got);
        if (FAILED(hr)) {
            return hr;
        }
        fill_ = got;
        // Asks again with the caller's own request, so the inner stream's own result for the end
        // of data reaches the caller.
        if (got == 0) {
            return inner_->Read(out, count, read);
        }
    }
    const ULONG held = fill_ - position_;
    if (held >= count) {
        std::memcpy(out, buffer_ + position_, count);
        position_ += count;
        *read = count;
        return S_OK;
    }
    std::memcpy(out, buffer_ + position_, held);
    position_ = 0;
    fill_ = 0;
    ULONG rest = 0;
    // The inner stream stands just behind the buffered bytes, so the rest follows directly: with
    // 10 held and 100 requested, it supplies 90. If it fails, the 10 are still counted.
    const HRESULT hr = inner_->Read(out + held, count - held, &rest);
    *read = held + (SUCCEEDED(hr) ? rest : 0);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CCachedStream::Write(const void* data, ULONG count, ULONG* written) {
    if ((data == nullptr && count != 0) || written == nullptr) {
        return STG_E_INVALIDPARAMETER;
    }
    *written = 0;
    if ((mode_ & kWrite) == 0) {
        return STG_E_ACCESSDENIED;
    }
    if (!dirty_) {
        const HRESULT hr = Settle();
        if (FAILED(hr)) {
            return hr;
        }
    }
    // The buffer serves writes only while it holds some (dirty, fill 4096).
    const ULONG room = dirty_ ? kBufferSize - position_ : kBufferSize;
    // Flushing first keeps the bytes in order. With 4000 waiting, a write of 200 exceeds the room
    // of 96, so the 4000 go out and then the 200 directly.
    if (room < count) {
        HRESULT hr = Commit(0);
        if (FAILED(hr)) {
            return hr;
        }
        hr = inner_->Write(data, count, written);
        bytesWritten_ += *written;
        return hr;
    }
    std::memcpy(buffer_ + position_, data, count);
    position_ += count;
    fill_ = kBufferSize;
    dirty_ = true;
    *written = count;
    return S_OK;
}

HRESULT CCachedStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    // Without this, a move from the current position would start at the end of the read-ahead.
    const HRESULT hr = Settle();
    return FAILED(hr) ? hr : inner_->Seek(move, origin, newPosition);
}

HRESULT CCachedStream::SetSize(ULARGE_INTEGER size) {
    const HRESULT hr = Settle();
    return FAILED(hr) ? hr : inner_->SetSize(size);
}

HRESULT CCachedStream::CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                              ULARGE_INTEGER* written) {
    const HRESULT hr = Settle();
    return FAILED(hr) ? hr : inner_->CopyTo(target, count, read, written);
}

// Settle calls Commit only when dirty, and Commit calls Settle only when not, so the two cannot
// recurse endlessly.
HRESULT CCachedStream::Commit(DWORD flags) {
    if ((mode_ & kWrite) != 0 && dirty_) {
        ULONG put = 0;
        const HRESULT hr = inner_->Write(buffer_, position_, &put);
        bytesWritten_ += put;
        if (FAILED(hr)) {
            return hr;
        }
    } else if (!dirty_ && position_ < fill_) {
        // Emptying a buffer read ahead must leave the inner stream at the reader's position.
        const HRESULT hr = Settle();
        if (FAILED(hr)) {
            return hr;
        }
    }
    dirty_ = false;
    position_ = 0;
    fill_ = 0;
    if ((flags & kCommitTruncate) != 0) {
        STATSTG stat{};
        HRESULT hr = inner_->Stat(&stat, STATFLAG_NONAME);
        // Cuts off an old tail: after 300 bytes written to a stream of 1000, the size becomes 300.
        // bytesWritten_ is a running total and a seek does not change it.
        if (SUCCEEDED(hr) && stat.cbSize.QuadPart > bytesWritten_) {
            hr = inner_->SetSize(Count(bytesWritten_));
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT CCachedStream::Revert() {
    return inner_->Revert();
}

HRESULT CCachedStream::LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) {
    return inner_->LockRegion(offset, count, type);
}

HRESULT CCachedStream::UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) {
    return inner_->UnlockRegion(offset, count, type);
}

HRESULT CCachedStream::Stat(STATSTG* stat, DWORD flags) {
    // Waiting bytes must reach the inner stream first, or the reported size would lack them.
    const HRESULT hr = Settle();
    return FAILED(hr) ? hr : inner_->Stat(stat, flags);
}

HRESULT CCachedStream::Clone(IStream** clone) {
    const HRESULT hr = Settle();
    return FAILED(hr) ? hr : inner_->Clone(clone);
}

}  // namespace sorvan
