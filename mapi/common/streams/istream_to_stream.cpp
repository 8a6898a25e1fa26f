/*
 * Turns the foundation's stream calls into IStream calls and HRESULTs into its conventions: a
 * count or position on success, -1 with the thread's last error on failure. Each transfer also
 * records a state, by which a caller tells the end of data from an error. Arguments are checked
 * first, then Held checks that there is an IStream, and only then is the IStream called. The
 * object shares the IStream's position with its other holders.
 */
#include "mapi/common/streams/istream_to_stream.h"

#include <limits>

#include "mapi/common/streams/com_stream_base.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Records a failed IStream call in the thread's last error, as the foundation's streams report
// their causes: the Windows code inside a Win32 HRESULT (E_OUTOFMEMORY is ERROR_OUTOFMEMORY),
// else ERROR_GEN_FAILURE.
void SetLastErrorOf(HRESULT hr) {
    // STG_E_MEDIUMFULL, for example, carries the storage facility and so becomes
    // ERROR_GEN_FAILURE.
    SetLastError(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_GEN_FAILURE);
}

}  // namespace

CIStreamToStream::CIStreamToStream(IStream* stream) : stream_(stream) {
    if (stream_ != nullptr) {
        stream_->AddRef();
    }
}

CIStreamToStream::~CIStreamToStream() {
    if (stream_ != nullptr) {
        // A destructor has no result to return, so a failed commit is only logged; a caller that
        // must know of it has to commit through Get() beforehand.
        CommitOnRelease(stream_, "CIStreamToStream");
        stream_->Release();
    }
}

// Seek, Size and Truncate pass null, since their failures leave the read and write states as they
// were.
bool CIStreamToStream::Held(StreamState* state) {
    if (stream_ != nullptr) {
        return true;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    if (state != nullptr) {
        *state = kStreamError;
    }
    return false;
}

std::int32_t CIStreamToStream::Read(void* buffer, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    if (!Held(&readState_)) {
        return -1;
    }
    ULONG got = 0;
    const HRESULT hr = stream_->Read(buffer, static_cast<ULONG>(count), &got);
    // A reader may report a count it never had room for; trust no more than was asked.
    got = got > static_cast<ULONG>(count) ? static_cast<ULONG>(count) : got;
    // Only a failure that brought no bytes is reported at once.
    if (FAILED(hr) && got == 0) {
        SetLastErrorOf(hr);
        readState_ = kStreamError;
        return -1;
    }
    // Bytes that came with a failure are data; the failure shows on the next read.
    readState_ = got == 0 || hr == S_FALSE ? kStreamEnd : kStreamOk;
    return static_cast<std::int32_t>(got);
}

std::int32_t CIStreamToStream::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    if (!Held(&writeState_)) {
        return -1;
    }
    ULONG put = 0;
    const HRESULT hr = stream_->Write(data, static_cast<ULONG>(count), &put);
    // Stricter than Read: a success code such as S_FALSE also counts as failure, and the bytes
    // taken before it are not reported. E_FAIL stands in for such a code and gives
    // ERROR_GEN_FAILURE.
    if (hr != S_OK) {
        SetLastErrorOf(FAILED(hr) ? hr : E_FAIL);
        writeState_ = kStreamError;
        return -1;
    }
    put = put > static_cast<ULONG>(count) ? static_cast<ULONG>(count) : put;
    // A write that succeeds but takes nothing returns 0 with kStreamEnd, not -1.
    writeState_ = put == 0 ? kStreamEnd : kStreamOk;
    return static_cast<std::int32_t>(put);
}

std::int64_t CIStreamToStream::Seek(std::int64_t offset, int whence) {
    DWORD origin = STREAM_SEEK_SET;
    switch (whence) {
        case kSeekBegin:
            origin = STREAM_SEEK_SET;
            break;
        case kSeekCurrent:
            origin = STREAM_SEEK_CUR;
            break;
        case kSeekEnd:
            origin = STREAM_SEEK_END;
            break;
        default:
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
    }
    if (!Held(nullptr)) {
        return -1;
    }
    ULARGE_INTEGER position{};
    const HRESULT hr = stream_->Seek(Offset(offset), origin, &position);
    if (FAILED(hr)) {
        SetLastErrorOf(hr);
        return -1;
    }
    // A larger position would turn negative in the cast and pass for a failure code. The IStream
    // has already moved by this point.
    if (position.QuadPart > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max())) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return -1;
    }
    return static_cast<std::int64_t>(position.QuadPart);
}

std::int64_t CIStreamToStream::Size() {
    if (!Held(nullptr)) {
        return -1;
    }
    STATSTG stat{};
    // Without STATFLAG_NONAME the IStream would allocate a name that this method would have to
    // free.
    const HRESULT hr = stream_->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        SetLastErrorOf(hr);
        return -1;
    }
    if (stat.cbSize.QuadPart > static_cast<ULONGLONG>(std::numeric_limits<std::int64_t>::max())) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return -1;
    }
    return static_cast<std::int64_t>(stat.cbSize.QuadPart);
}

int CIStreamToStream::Truncate(std::int64_t size) {
    // Checked before the unsigned cast, which would make -1 a size near 2^64.
    if (size < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (!Held(nullptr)) {
        return -1;
    }
    const HRESULT hr = stream_->SetSize(Count(static_cast<ULONGLONG>(size)));
    if (FAILED(hr)) {
        SetLastErrorOf(hr);
        return -1;
    }
    return 0;
}

}  // namespace sorvan
