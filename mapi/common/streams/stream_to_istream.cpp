#include "mapi/common/streams/stream_to_istream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The foundation counts in signed 32 bits; larger IStream requests go in pieces of this size.
constexpr ULONG kLargestPiece = static_cast<ULONG>(std::numeric_limits<std::int32_t>::max());

}  // namespace

CStreamToIStream::CStreamToIStream(Stream* stream) : stream_(AddStreamRef(stream)) {}

CStreamToIStream::~CStreamToIStream() {
    ReleaseStream(stream_);
}

HRESULT CStreamToIStream::Read(void* buffer, ULONG count, ULONG* read) {
    if (read != nullptr) {
        *read = 0;
    }
    if (stream_ == nullptr) {
        return E_FAIL;
    }
    if (buffer == nullptr && count != 0) {
        return STG_E_INVALIDPOINTER;
    }
    auto* at = static_cast<char*>(buffer);
    ULONG total = 0;
    while (total < count) {
        const ULONG want = std::min(count - total, kLargestPiece);
        const std::int32_t got = stream_->ReadFully(at + total, static_cast<std::int32_t>(want));
        total += static_cast<ULONG>(got);
        if (static_cast<ULONG>(got) < want) {
            break;
        }
    }
    if (read != nullptr) {
        *read = total;
    }
    if (total == 0 && count != 0) {
        // Nothing at all: the end of data, or a stream that failed or timed out, which must not
        // pass for the end.
        const StreamState state = stream_->ReadState();
        if (state == kStreamError || state == kStreamTimedOut) {
            return E_FAIL;
        }
    }
    return S_OK;
}

HRESULT CStreamToIStream::Write(const void* data, ULONG count, ULONG* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (stream_ == nullptr) {
        return E_FAIL;
    }
    if (data == nullptr && count != 0) {
        return STG_E_INVALIDPOINTER;
    }
    const auto* at = static_cast<const char*>(data);
    ULONG total = 0;
    while (total < count) {
        const ULONG want = std::min(count - total, kLargestPiece);
        const std::int32_t put = stream_->WriteFully(at + total, static_cast<std::int32_t>(want));
        total += static_cast<ULONG>(put);
        if (static_cast<ULONG>(put) < want) {
            break;
        }
    }
    if (written != nullptr) {
        *written = total;
    }
    return total == count ? S_OK : E_FAIL;
}

HRESULT CStreamToIStream::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::SetSize(ULARGE_INTEGER) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::Revert() {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::Stat(STATSTG*, DWORD) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CStreamToIStream::Clone(IStream**) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CopyIStreamToStream(IStream* source, Stream* target) {
    if (source == nullptr || target == nullptr) {
        return E_INVALIDARG;
    }
    STATSTG stat{};
    HRESULT hr = source->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        return hr;
    }
    if (stat.cbSize.QuadPart > 0xFFFFFFFFULL) {
        return E_OUTOFMEMORY;
    }
    auto* adapter = new (std::nothrow) CStreamToIStream(target);
    if (adapter == nullptr) {
        return E_OUTOFMEMORY;
    }
    ULARGE_INTEGER read{};
    ULARGE_INTEGER written{};
    hr = source->CopyTo(adapter, stat.cbSize, &read, &written);
    adapter->Release();
    if (SUCCEEDED(hr) && written.QuadPart != stat.cbSize.QuadPart) {
        return E_FAIL;
    }
    return hr;
}

}  // namespace sorvan
