// Server answers during an AUTHENTICATE exchange, from hostile input: SaslReadAnswer reads them
// from a memory stream and from a stream that hands out a few bytes per read, for IMAP and SMTP,
// and gives the same result both ways; a challenge's bytes come only from a challenge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream.h"
#include "mapi/protocol/sasl/sasl_answer.h"
#include "platform/win32/error.h"

namespace {

using namespace sorvan;

// A plain stream (no BufferedReader) over the input, `chunk` bytes per read.
class TrickleStream : public Stream {
public:
    TrickleStream(const std::string& input, std::size_t chunk) : input_(input), chunk_(chunk) {}

    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (count <= 0 || position_ >= input_.size()) {
            state_ = count <= 0 ? kStreamOk : kStreamEnd;
            return 0;
        }
        const std::size_t n = std::min({static_cast<std::size_t>(count), chunk_, input_.size() - position_});
        std::copy_n(input_.data() + position_, n, static_cast<char*>(buffer));
        position_ += n;
        state_ = kStreamOk;
        return static_cast<std::int32_t>(n);
    }
    std::int32_t Write(const void*, std::int32_t) override {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    StreamState ReadState() override { return state_; }
    StreamState WriteState() override { return kStreamError; }

private:
    const std::string& input_;
    std::size_t chunk_;
    std::size_t position_ = 0;
    StreamState state_ = kStreamOk;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size > (1u << 17)) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(bytes), size);
    for (const int kind : {sasl::kSaslImap, sasl::kSaslSmtp}) {
        std::string block = input;
        MemoryStream memory(block.data(), static_cast<std::int64_t>(block.size()));
        std::string data;
        const int result = sasl::SaslReadAnswer(&memory, &data, kind, "A000001");
        Check(result == sasl::kSaslChallenge || result == sasl::kSaslCompleted ||
              result == sasl::kSaslFailed);
        Check(result == sasl::kSaslChallenge || data.empty());
        Check(data.size() <= size);

        TrickleStream trickle(input, 1 + (size > 0 ? bytes[0] % 7 : 0));
        std::string again;
        Check(sasl::SaslReadAnswer(&trickle, &again, kind, "A000001") == result);
        Check(again == data);
    }
    return 0;
}
