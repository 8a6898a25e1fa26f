// Filter scripts from hostile input: the reader never fails unsafely, whatever the bytes and however
// they are cut into reads (the first byte draws the read sizes); a set it reads is written, and
// what is written reads again, until it writes the same text again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fuzz/chunk_sizes.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/filters/filter_set.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;
using sorvan::WMFilters::FilterSet;

// Rounds of reading and writing until the text settles; each may take in one more kept filter.
constexpr int kMostRounds = 64;

std::string Write(const FilterSet& set) {
    StringStream stream;
    Check(set.Write(&stream) == 0);
    return std::string(stream.Text());
}

std::unique_ptr<FilterSet> Read(const std::string& text) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    return FilterSet::Load(&stream);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietLog(kLogWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::PieceStream pieces(text, data[0], 9000);
    std::unique_ptr<FilterSet> first = FilterSet::Load(&pieces);
    // However the input is cut, the same script gives the same answer.
    std::unique_ptr<FilterSet> whole = Read(text);
    Check((first == nullptr) == (whole == nullptr));
    if (first == nullptr) {
        return 0;
    }
    std::string written = Write(*first);
    Check(written == Write(*whole));
    // What is written always reads again. Mostly the second text is already the fixed point; a
    // script whose filters share ids settles over a few rounds: the renumbering of low ids after a
    // read can free the id for which a later filter was kept as text, which then reads as a filter.
    for (int round = 0;; ++round) {
        std::unique_ptr<FilterSet> next = Read(written);
        Check(next != nullptr);
        std::string again = Write(*next);
        if (again == written) {
            break;
        }
        Check(round < kMostRounds);
        written = std::move(again);
    }
    return 0;
}
