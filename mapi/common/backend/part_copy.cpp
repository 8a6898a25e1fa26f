#include "mapi/common/backend/part_copy.h"

#include <algorithm>
#include <memory>

#include "lib/mail/charset_converter.h"
#include "mapi/common/streams/cached_stream.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/object_holder.h"

namespace sorvan {

namespace {

// At most the first `size` bytes of a stream, so that a conversion reading to its end stops at
// the part's end; it counts what came, since a source that ends early looks like the window's end,
// and remembers a source that failed.
class PartWindow final : public Stream {
public:
    PartWindow(Stream* part, std::uint64_t size) : part_(part), left_(size) {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (count <= 0 || left_ == 0 || ended_) {
            return 0;
        }
        const auto want =
            static_cast<std::int32_t>(std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(count)));
        const std::int32_t got = part_->Read(buffer, want);
        if (got > 0) {
            left_ -= static_cast<std::uint64_t>(got);
        } else {
            ended_ = true;
            failed_ = got < 0;
        }
        return got;
    }
    [[nodiscard]] std::int32_t Write(const void*, std::int32_t) override { return -1; }
    StreamState ReadState() override {
        if (failed_) {
            return kStreamError;
        }
        return left_ == 0 || ended_ ? kStreamEnd : part_->ReadState();
    }
    StreamState WriteState() override { return kStreamError; }
    bool Done() const { return left_ == 0 || ended_; }
    // Whether the part came as it should: not failed, and for an exact length whole.
    bool Good(PartLength length) const {
        return !failed_ && (length == PartLength::kUpperBound || left_ == 0);
    }

private:
    Stream* part_;
    std::uint64_t left_;
    bool ended_ = false;
    bool failed_ = false;
};

// Copies what is left of the window unchanged into `target` (null: drops it).
HRESULT CopyUnchanged(PartWindow& window, PartLength length, IStream* target) {
    char piece[kPartCopyPiece];
    while (!window.Done()) {
        const std::int32_t got = window.Read(piece, sizeof piece);
        if (got <= 0) {
            break;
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
    return window.Good(length) ? S_OK : E_FAIL;
}

}  // namespace

// Reads what is left of the window as text of `charset` and writes it to `target` as UTF-16LE.
// A conversion needs the whole text (a stateful charset, a character cut between reads), so it
// is read into memory first, as far as the part's bound.
HRESULT CopyText(const char* charset, PartWindow& window, PartLength length, IStream* target) {
    std::string bytes;
    char piece[kPartCopyPiece];
    while (!window.Done()) {
        const std::int32_t got = window.Read(piece, sizeof piece);
        if (got <= 0) {
            break;
        }
        bytes.append(piece, static_cast<std::size_t>(got));
    }
    // What came is written even when the part came short, which then fails the copy.
    const std::u16string text = CharsetTextToUtf16(bytes, charset);
    const std::size_t size = text.size() * sizeof(char16_t);
    if (size > 0x7FFFFFFF) {
        return E_OUTOFMEMORY;
    }
    if (size != 0) {
        ULONG written = 0;
        const HRESULT result = target->Write(text.data(), static_cast<ULONG>(size), &written);
        if (FAILED(result)) {
            return result;
        }
        if (written != size) {
            return STG_E_MEDIUMFULL;
        }
    }
    return window.Good(length) ? S_OK : E_FAIL;
}

HRESULT CopyPartToStream(const char* charset, std::uint64_t size, PartLength length, Stream* part,
                         IStream* target) {
    if (part == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CopyPartToStream", [&]() -> HRESULT {
        Holder<IStream> buffered;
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
        if (charset == nullptr || target == nullptr) {
            result = CopyUnchanged(window, length, buffered.get());
        } else {
            result = CopyText(charset, window, length, buffered.get());
        }
        if (FAILED(result)) {
            // The rest of the part is read and dropped, so that a source shared with what follows
            // (the server connection) stands after the part whatever the target did.
            (void)CopyUnchanged(window, length, nullptr);
        }
        if (buffered) {
            // The target was sized to `size`: it is cut to what was written.
            const HRESULT committed = buffered->Commit(CCachedStream::kCommitTruncate);
            if (SUCCEEDED(result)) {
                result = committed;
            }
        }
        return result;
    });
}

}  // namespace sorvan
