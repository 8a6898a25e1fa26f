#include "mapi/common/backend/part_copy.h"

#include <algorithm>
#include <memory>

#include "mapi/common/streams/cached_stream.h"
#include "mapi/common/streams/stream_to_istream.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mlang.h"

namespace sorvan {

namespace {

struct ReleaseUnknown {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <class Interface>
using Held = std::unique_ptr<Interface, ReleaseUnknown>;

// The first `size` bytes of a stream, so that a conversion reading to its end stops at the part's
// end; it counts what came, since a source that ends early looks like the window's end.
class PartWindow final : public Stream {
public:
    PartWindow(Stream* part, std::uint64_t size) : part_(part), left_(size) {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (count <= 0 || left_ == 0) {
            return 0;
        }
        const auto want =
            static_cast<std::int32_t>(std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(count)));
        const std::int32_t got = part_->Read(buffer, want);
        if (got > 0) {
            left_ -= static_cast<std::uint64_t>(got);
        }
        return got;
    }
    [[nodiscard]] std::int32_t Write(const void*, std::int32_t) override { return -1; }
    StreamState ReadState() override { return left_ == 0 ? kStreamEnd : part_->ReadState(); }
    StreamState WriteState() override { return kStreamError; }
    bool Complete() const { return left_ == 0; }

private:
    Stream* part_;
    std::uint64_t left_;
};

// Copies what is left of the window unchanged into `target` (null: drops it).
HRESULT CopyUnchanged(PartWindow& window, IStream* target) {
    char piece[kPartCopyPiece];
    while (!window.Complete()) {
        const std::int32_t got = window.Read(piece, sizeof piece);
        if (got <= 0) {
            return E_FAIL;
        }
        if (target == nullptr) {
            continue;
        }
        ULONG written = 0;
        const HRESULT result = target->Write(piece, static_cast<ULONG>(got), &written);
        if (FAILED(result)) {
            return result;
        }
        if (written != static_cast<ULONG>(got)) {
            return E_FAIL;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT CopyPartToStream(UINT codePage, std::uint64_t size, Stream* part, IStream* target) {
    if (part == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CopyPartToStream", [&]() -> HRESULT {
        Held<IStream> buffered;
        if (target != nullptr) {
            ULARGE_INTEGER wanted{};
            wanted.QuadPart = size;
            const HRESULT sized = target->SetSize(wanted);
            if (FAILED(sized)) {
                return sized;
            }
            buffered.reset(new CCachedStream(target, CCachedStream::kWrite));
        }
        HRESULT result = S_OK;
        PartWindow window(part, size);
        if (codePage == 0 || target == nullptr) {
            result = CopyUnchanged(window, buffered.get());
        } else {
            const Held<IStream> source(new CStreamToIStream(&window));
            DWORD mode = 0;
            result = mapi::MultiLanguage()->ConvertStringInIStream(&mode, MLCONVCHARF_USEDEFCHAR, u"?", codePage,
                                                                   CP_UNICODE, source.get(), buffered.get());
            if (SUCCEEDED(result) && !window.Complete()) {
                result = E_FAIL;
            }
        }
        if (FAILED(result)) {
            // The rest of the part is read and dropped, so that a source shared with what follows
            // (the server connection) stands after the part whatever the target did.
            (void)CopyUnchanged(window, nullptr);
        }
        if (buffered) {
            const HRESULT committed = buffered->Commit(CCachedStream::kCommitTruncate);
            if (SUCCEEDED(result)) {
                result = committed;
            }
        }
        return result;
    });
}

}  // namespace sorvan
