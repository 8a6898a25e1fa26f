#include "platform/mapi/rtf/compressed_rtf_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/codec/rtf_tokenizer.h"
#include "lib/base/thread/object_pool.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"

namespace {

// The codec counts in 32-bit signed sizes.
constexpr std::uint64_t kMaxBytes = 0x7FFFFFF0;
constexpr ULONG kChunk = 64 * 1024;

struct ReleaseUnknown {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, ReleaseUnknown>;

struct FreeCodecOutput {
    void operator()(char* block) const { sorvan::MemFree(block); }
};

LARGE_INTEGER Offset(std::int64_t value) {
    LARGE_INTEGER offset{};
    offset.QuadPart = value;
    return offset;
}

// The stream's bytes from its start; MAPI_E_TOO_BIG past what the codec can take.
HRESULT ReadWhole(IStream* stream, std::string* bytes) {
    if (const HRESULT hr = stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr); FAILED(hr)) {
        return hr;
    }
    bytes->clear();
    for (;;) {
        const std::size_t used = bytes->size();
        if (used > kMaxBytes) {
            return MAPI_E_TOO_BIG;
        }
        bytes->resize(used + kChunk);
        ULONG read = 0;
        const HRESULT hr = stream->Read(bytes->data() + used, kChunk, &read);
        if (FAILED(hr)) {
            return hr;
        }
        bytes->resize(used + std::min(read, kChunk));
        if (read == 0) {
            return S_OK;
        }
    }
}

HRESULT WriteAll(IStream* stream, const char* data, std::size_t size) {
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, kChunk));
        ULONG written = 0;
        if (const HRESULT hr = stream->Write(data, piece, &written); FAILED(hr)) {
            return hr;
        }
        if (written == 0 || written > piece) {
            return STG_E_MEDIUMFULL;
        }
        data += written;
        size -= written;
    }
    return S_OK;
}

// A new memory stream holding `bytes`, at position 0.
HRESULT MemoryStreamOf(const char* data, std::size_t size, IStream** out) {
    IStream* stream = nullptr;
    if (const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream); FAILED(hr)) {
        return hr;
    }
    HRESULT hr = WriteAll(stream, data, size);
    if (SUCCEEDED(hr)) {
        hr = stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    }
    if (FAILED(hr)) {
        stream->Release();
        return hr;
    }
    *out = stream;
    return S_OK;
}

// The RTF of a compressed block.
HRESULT DecompressBlock(const std::string& block, std::string* rtf) {
    if (block.size() > kMaxBytes) {
        return MAPI_E_TOO_BIG;
    }
    const sorvan::CompressedRtf reader(block.data(), static_cast<std::int32_t>(block.size()), false);
    const std::int32_t size = reader.GetRtfSize();
    if (size <= 0) {
        return MAPI_E_CORRUPT_DATA;
    }
    rtf->assign(static_cast<std::size_t>(size), '\0');
    if (reader.GetRtf(rtf->data(), &size) != 0) {
        return MAPI_E_CORRUPT_DATA;
    }
    rtf->resize(static_cast<std::size_t>(size) - 1);
    return S_OK;
}

void PutLittleEndian(std::uint32_t value, char* out) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A block of `rtf`: "LZFu" from the codec, or "MELA" (stored; its CRC is 0 by the format).
HRESULT CompressBlock(const std::string& rtf, bool stored, std::string* block) {
    if (rtf.size() > kMaxBytes) {
        return MAPI_E_TOO_BIG;
    }
    const auto length = static_cast<std::uint32_t>(rtf.size());
    if (stored) {
        block->assign(sorvan::CompressedRtf::kHeaderSize, '\0');
        PutLittleEndian(length + sorvan::CompressedRtf::kHeaderSize - 4, block->data());
        PutLittleEndian(length, block->data() + 4);
        PutLittleEndian(sorvan::CompressedRtf::kStored, block->data() + 8);
        block->append(rtf);
        return S_OK;
    }
    char* output = nullptr;
    std::int32_t outputLength = 0;
    if (sorvan::CompressRtf(&output, &outputLength, rtf.data(), length, false) != 0) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const std::unique_ptr<char, FreeCodecOutput> owned(output);
    block->assign(output, static_cast<std::size_t>(outputLength));
    return S_OK;
}

// The stream WrapCompressedRTFStream answers with MAPI_MODIFY: the caller's RTF gathers in a
// memory stream and goes, compressed, to the target on Commit.
class CompressingStream final : public mapi::ComObject<IStream, IID_IStream> {
public:
    CompressingStream(IStream* target, IStream* buffer, bool stored)
        : target_(target), buffer_(buffer), stored_(stored) {
        target_->AddRef();
    }

    [[nodiscard]] HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        return buffer_->Read(pv, cb, pcbRead);
    }
    [[nodiscard]] HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        dirty_ = true;
        return buffer_->Write(pv, cb, pcbWritten);
    }
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
        return buffer_->Seek(move, origin, position);
    }
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override {
        dirty_ = true;
        return buffer_->SetSize(size);
    }
    [[nodiscard]] HRESULT CopyTo(IStream* stream, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override {
        return buffer_->CopyTo(stream, cb, read, written);
    }
    [[nodiscard]] HRESULT Commit(DWORD flags) override;
    [[nodiscard]] HRESULT Revert() override { return STG_E_REVERTED; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override { return buffer_->Stat(stat, flags); }
    [[nodiscard]] HRESULT Clone(IStream** stream) override {
        if (stream != nullptr) {
            *stream = nullptr;
        }
        return E_NOTIMPL;
    }

private:
    ~CompressingStream() override {
        buffer_->Release();
        target_->Release();
    }
    // MAPI writes what was left uncommitted when the wrapper goes; there is no one to tell of a
    // failure then.
    void LastRelease() override {
        if (dirty_) {
            (void)Commit(STGC_DEFAULT);
        }
    }

    HRESULT CommitBlock(DWORD flags);

    IStream* const target_;
    IStream* const buffer_;
    const bool stored_;
    bool dirty_ = false;
};

HRESULT CompressingStream::Commit(DWORD flags) {
    try {
        return CommitBlock(flags);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT CompressingStream::CommitBlock(DWORD flags) {
    ULARGE_INTEGER position{};
    if (const HRESULT hr = buffer_->Seek(Offset(0), STREAM_SEEK_CUR, &position); FAILED(hr)) {
        return hr;
    }
    std::string rtf;
    HRESULT hr = ReadWhole(buffer_, &rtf);
    // The caller's position stays where it was.
    if (const HRESULT restored =
            buffer_->Seek(Offset(static_cast<std::int64_t>(position.QuadPart)), STREAM_SEEK_SET, nullptr);
        SUCCEEDED(hr)) {
        hr = restored;
    }
    std::string block;
    if (SUCCEEDED(hr)) {
        hr = CompressBlock(rtf, stored_, &block);
    }
    if (SUCCEEDED(hr)) {
        hr = target_->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = WriteAll(target_, block.data(), block.size());
    }
    if (SUCCEEDED(hr)) {
        ULARGE_INTEGER size{};
        size.QuadPart = block.size();
        hr = target_->SetSize(size);
    }
    if (SUCCEEDED(hr)) {
        hr = target_->Commit(flags);
    }
    if (SUCCEEDED(hr)) {
        dirty_ = false;
    }
    return hr;
}

// The whole of a property of the message: its stream, or its value when no stream is served.
// The message's PR_BODY_W as UTF-16: its stream, or its value when the message serves no stream.
HRESULT ReadBody(LPMESSAGE message, std::u16string* body) {
    LPUNKNOWN unknown = nullptr;
    const HRESULT opened = message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_READ, 0, &unknown);
    if (SUCCEEDED(opened)) {
        const ComPtr<IUnknown> stream(unknown);
        std::string bytes;
        if (const HRESULT hr = ReadWhole(static_cast<IStream*>(unknown), &bytes); FAILED(hr)) {
            return hr;
        }
        // A stray last byte is no unit: it is dropped.
        body->resize(bytes.size() / 2);
        for (std::size_t k = 0; k < body->size(); ++k) {
            (*body)[k] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                               (static_cast<unsigned char>(bytes[2 * k + 1]) << 8));
        }
        return S_OK;
    }
    if (opened == MAPI_E_NOT_FOUND) {
        return opened;
    }
    LPSPropValue value = nullptr;
    if (const HRESULT hr = HrGetOneProp(message, PR_BODY_W, &value); FAILED(hr)) {
        return hr;
    }
    body->assign(value->Value.lpszW);
    MAPIFreeBuffer(value);
    return S_OK;
}

// Whether the message holds PR_BODY_W: a value, or one too big for GetProps.
HRESULT HasBody(LPMESSAGE message, bool* held) {
    SizedSPropTagArray<1> tags{1, {PR_BODY_W}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = message->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values);
    if (FAILED(hr)) {
        return hr;
    }
    *held = count == 1 && (values[0].ulPropTag == PR_BODY_W || (PROP_TYPE(values[0].ulPropTag) == PT_ERROR &&
                                                                values[0].Value.err != MAPI_E_NOT_FOUND));
    MAPIFreeBuffer(values);
    return S_OK;
}

// The code page an RTF document's 8-bit text is in: its header's \ansicpgN when served, else
// 1252 (the \ansi default). Read through the tokenizer, so that text that only spells the word
// (an escaped "\\ansicpg") is not taken for it.
UINT DocumentCodePage(const std::string& rtf) {
    const std::int32_t codePage = sorvan::ReadRtfHeader(rtf).codePage;
    return codePage > 0 && IsValidCodePage(static_cast<UINT>(codePage)) ? static_cast<UINT>(codePage) : 1252;
}

// Fills an absent PR_BODY_W with the text of the RTF; a body already held is left alone.
HRESULT BodyFromRtf(LPMESSAGE message, BOOL* updated) {
    bool held = false;
    if (const HRESULT hr = HasBody(message, &held); FAILED(hr) || held) {
        return hr;
    }
    LPUNKNOWN unknown = nullptr;
    if (const HRESULT hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READ, 0, &unknown);
        FAILED(hr)) {
        return hr;
    }
    const ComPtr<IUnknown> compressed(unknown);
    LPSTREAM wrapped = nullptr;
    if (const HRESULT hr = WrapCompressedRTFStream(static_cast<IStream*>(unknown), 0, &wrapped); FAILED(hr)) {
        return hr;
    }
    const ComPtr<IStream> rtfStream(wrapped);
    std::string rtf;
    if (const HRESULT hr = ReadWhole(wrapped, &rtf); FAILED(hr)) {
        return hr;
    }
    // The text never outgrows the RTF: every control word or escape gives fewer bytes than it
    // takes, and the terminator has its own byte.
    std::string text(rtf.size() + 1, '\0');
    auto size = static_cast<std::int32_t>(text.size());
    if (sorvan::RtfToText(text.data(), &size, rtf.data(), static_cast<std::uint32_t>(rtf.size())) != 0) {
        return MAPI_E_CORRUPT_DATA;
    }
    // Up to and with the terminator, so that an empty text converts too.
    std::u16string body(static_cast<std::size_t>(size), u'\0');
    const int units = MultiByteToWideChar(DocumentCodePage(rtf), 0, text.data(), size,
                                          reinterpret_cast<LPWSTR>(body.data()), size);
    if (units <= 0) {
        return MAPI_E_CALL_FAILED;
    }
    SPropValue value{};
    value.ulPropTag = PR_BODY_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(body.data());
    if (const HRESULT hr = message->SetProps(1, &value, nullptr); FAILED(hr)) {
        return hr;
    }
    *updated = TRUE;
    return S_OK;
}

// Writes PR_RTF_COMPRESSED anew from PR_BODY_W.
HRESULT RtfFromBody(LPMESSAGE message, BOOL* updated) {
    std::u16string body;
    if (const HRESULT hr = ReadBody(message, &body); FAILED(hr)) {
        return hr;
    }
    if (body.size() > kMaxBytes / 2) {
        return MAPI_E_TOO_BIG;
    }
    // The converter takes no empty text; an empty body is an empty paragraph.
    if (body.empty()) {
        body.assign(1, u' ');  // not = u" ", which gcc 12 misreads as an overlapping copy
    }
    char* output = nullptr;
    std::int32_t outputLength = 0;
    if (sorvan::TextToRtf(&output, &outputLength, body.data(), static_cast<std::uint32_t>(body.size())) !=
        0) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    const std::unique_ptr<char, FreeCodecOutput> rtf(output);
    LPUNKNOWN unknown = nullptr;
    if (const HRESULT hr = message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READWRITE,
                                                 MAPI_CREATE | MAPI_MODIFY, &unknown);
        FAILED(hr)) {
        return hr;
    }
    const ComPtr<IUnknown> compressed(unknown);
    LPSTREAM wrapped = nullptr;
    if (const HRESULT hr = WrapCompressedRTFStream(static_cast<IStream*>(unknown), MAPI_MODIFY, &wrapped);
        FAILED(hr)) {
        return hr;
    }
    const ComPtr<IStream> rtfStream(wrapped);
    if (const HRESULT hr = WriteAll(wrapped, output, static_cast<std::size_t>(outputLength)); FAILED(hr)) {
        return hr;
    }
    if (const HRESULT hr = wrapped->Commit(STGC_DEFAULT); FAILED(hr)) {
        return hr;
    }
    *updated = TRUE;
    return S_OK;
}

}  // namespace

HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags,
                                LPSTREAM* lpUncompressedRTFStream) {
    if (lpCompressedRTFStream == nullptr || lpUncompressedRTFStream == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpUncompressedRTFStream = nullptr;
    if ((ulFlags & ~(MAPI_MODIFY | STORE_UNCOMPRESSED_RTF)) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    if ((ulFlags & MAPI_MODIFY) != 0) {
        IStream* buffer = nullptr;
        if (const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &buffer); FAILED(hr)) {
            return hr;
        }
        auto* stream = new (std::nothrow)
            CompressingStream(lpCompressedRTFStream, buffer, (ulFlags & STORE_UNCOMPRESSED_RTF) != 0);
        if (stream == nullptr) {
            buffer->Release();
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        *lpUncompressedRTFStream = stream;
        return S_OK;
    }
    try {
        std::string block;
        if (const HRESULT hr = ReadWhole(lpCompressedRTFStream, &block); FAILED(hr)) {
            return hr;
        }
        std::string rtf;
        if (const HRESULT hr = DecompressBlock(block, &rtf); FAILED(hr)) {
            return hr;
        }
        return MemoryStreamOf(rtf.data(), rtf.size(), lpUncompressedRTFStream);
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}

HRESULT RTFSync(LPMESSAGE lpMessage, ULONG ulFlags, BOOL* lpfMessageUpdated) {
    if (lpMessage == nullptr || lpfMessageUpdated == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lpfMessageUpdated = FALSE;
    if ((ulFlags & ~(RTF_SYNC_RTF_CHANGED | RTF_SYNC_BODY_CHANGED)) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    if (ulFlags == 0) {
        return S_OK;
    }
    try {
        BOOL updated = FALSE;
        const HRESULT hr = (ulFlags & RTF_SYNC_RTF_CHANGED) != 0 ? BodyFromRtf(lpMessage, &updated)
                                                                 : RtfFromBody(lpMessage, &updated);
        *lpfMessageUpdated = SUCCEEDED(hr) ? updated : FALSE;
        return hr;
    } catch (const std::bad_alloc&) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
}
