// The free/busy enumerator over the server's answers: a data object's blocks for a range, a
// window restricted, Next in random steps. Whatever the answer and the ranges, the blocks come in
// start order (a start one minute on where it met the latest end before it), no two blocks of one
// status overlap (the same time is never listed twice), free blocks lie only where no other block
// is, and the range (or the window) is covered; a window's blocks stay inside it; a clone gives its
// source's blocks; times past what a range may reach are refused.
//
// Input: a form byte; the range (two 16-bit offsets in minutes, or two raw FILETIMEs when the
// form says so), a window as two 16-bit offsets, a step byte; then either blocks (16-bit start
// offset, length byte, a byte choosing busy, tentative or out of office) or, when the form says
// so, the answer's own bytes (whose free blocks may lie anywhere).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/freebusy/freebusy_com.h"

namespace {

using sorvan::fuzz::Check;

constexpr std::int32_t kBase = 212337373;  // minutes since 1601 of 2023-11-14 22:13 UTC

class Scripted final : public sorvan::FreeBusyReplySource {
public:
    explicit Scripted(std::string reply) : reply_(std::move(reply)) {}
    bool Online() override { return true; }
    bool Query(std::int64_t, std::int64_t, const std::string&, std::string* reply) override {
        *reply = reply_;
        return true;
    }

private:
    std::string reply_;
};

struct Span {
    std::int64_t start, end;
    std::int32_t status;
};

std::vector<Span> ReadAll(sorvan::IEnumFBBlock* enumerator, LONG step) {
    std::vector<Span> spans;
    for (int guard = 0; guard < 100000; ++guard) {
        sorvan::FBBlock_1 got[16] = {};
        LONG fetched = -1;
        const HRESULT hr = enumerator->Next(step, got, &fetched);
        Check((hr == S_OK || hr == S_FALSE) && fetched >= 0 && fetched <= step &&
              (hr == S_OK) == (fetched == step));
        for (LONG i = 0; i < fetched; ++i) {
            spans.push_back({got[i].m_tmStart, got[i].m_tmEnd, got[i].m_fbstatus});
        }
        if (hr != S_OK) {
            break;
        }
    }
    return spans;
}

// The properties of one list over [from, to]; `inside`: every block within it; `ownFree`: the
// server gave no free blocks, so every free block is a gap filled. A start may lie
// one minute past where the blocks before it ended (the boundary step), never further.
void CheckList(const std::vector<Span>& spans, std::int64_t from, std::int64_t to, bool inside,
               bool ownFree) {
    for (std::size_t i = 1; i < spans.size(); ++i) {
        Check(spans[i].start >= spans[i - 1].start);
        for (std::size_t j = 0; j < i; ++j) {
            Check(spans[j].status != spans[i].status || spans[j].end <= spans[i].start ||
                  spans[i].end <= spans[j].start);
        }
    }
    std::int64_t covered = from;
    for (const Span& span : spans) {
        Check(span.status >= 0 && span.status <= 3);
        if (inside) {
            Check(span.start >= from && span.end <= to && span.start <= span.end);
        }
        if (span.start < to) {
            Check(span.start <= covered + 1);
        }
        covered = std::max(covered, span.end);
        if (ownFree && span.status == 0) {
            for (const Span& other : spans) {
                Check(other.status == 0 || other.start >= span.end || other.end <= span.start);
            }
        }
    }
    // Nothing at all when the answer could not be read: no free time claimed.
    Check(spans.empty() || from >= to || covered >= to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::Input input(data, size);
    const std::uint8_t form = input.Byte();
    FILETIME rangeStart{}, rangeEnd{};
    if (form & 1) {
        rangeStart = FILETIME{input.Word(), input.Word()};
        rangeEnd = FILETIME{input.Word(), input.Word()};
    } else {
        const auto a = static_cast<std::int16_t>(input.Byte() | (input.Byte() << 8));
        const std::uint16_t b = static_cast<std::uint16_t>(input.Byte() | (input.Byte() << 8));
        rangeStart = sorvan::FreeBusyMinutesToFileTime(kBase + a);
        rangeEnd = sorvan::FreeBusyMinutesToFileTime(kBase + a + b);
    }
    const auto windowFrom = static_cast<std::int16_t>(input.Byte() | (input.Byte() << 8));
    const std::uint16_t windowLength = static_cast<std::uint16_t>(input.Byte() | (input.Byte() << 8));
    const LONG step = 1 + input.Byte() % 16;

    std::string reply = "* VYNREADFBS (";
    if (form & 2) {
        const std::vector<std::uint8_t> raw = input.Take(size);
        reply.append(raw.begin(), raw.end());
    } else {
        for (int i = 0; !input.Empty() && i < 200; ++i) {
            const auto offset = static_cast<std::int16_t>(input.Byte() | (input.Byte() << 8));
            const std::int32_t length = input.Byte();
            const std::int32_t status = 1 + input.Byte() % 3;
            reply += (i != 0 ? ";" : "") + std::to_string(sorvan::MinutesToUnixTime(kBase + offset)) + " " +
                     std::to_string(sorvan::MinutesToUnixTime(kBase + offset + length)) + " " +
                     std::to_string(status);
        }
        reply += ")\r\n";
    }

    static com::ClassTable table(sorvan::FreeBusyClassEntries(), GUID{}, "fuzz", {});
    sorvan::IFreeBusyData* object = nullptr;
    Check(sorvan::CreateFreeBusyData(
              table,
              std::make_unique<sorvan::FreeBusyCache>(std::make_unique<Scripted>(reply), "", "p", "s", "a@b"),
              &object) == S_OK);
    std::int32_t from = 0, to = 0;
    const bool valid = sorvan::FileTimeToFreeBusyMinutes(rangeStart, &from) &&
                       sorvan::FileTimeToFreeBusyMinutes(rangeEnd, &to);
    sorvan::IEnumFBBlock* enumerator = nullptr;
    const HRESULT hr = object->EnumBlocks(&enumerator, rangeStart, rangeEnd);
    Check(valid ? hr == S_OK && enumerator != nullptr : hr == E_INVALIDARG && enumerator == nullptr);
    if (enumerator != nullptr) {
        const std::vector<Span> full = ReadAll(enumerator, step);
        CheckList(full, from, to, false, (form & 2) == 0);
        sorvan::IEnumFBBlock* clone = nullptr;
        Check(enumerator->Clone(&clone) == S_OK);
        const std::int32_t windowStart = kBase + windowFrom;
        const std::int32_t windowEnd = windowStart + windowLength;
        Check(enumerator->Restrict(sorvan::FreeBusyMinutesToFileTime(windowStart),
                                   sorvan::FreeBusyMinutesToFileTime(windowEnd)) == S_OK);
        CheckList(ReadAll(enumerator, step), windowStart, windowEnd, true, (form & 2) == 0);
        const std::vector<Span> cloned = ReadAll(clone, 16);
        Check(cloned.size() == full.size());
        for (std::size_t i = 0; i < full.size(); ++i) {
            Check(cloned[i].start == full[i].start && cloned[i].end == full[i].end &&
                  cloned[i].status == full[i].status);
        }
        Check(enumerator->Skip(0x7FFFFFFF) == S_OK);
        sorvan::FBBlock_1 one{};
        LONG fetched = -1;
        Check(enumerator->Next(1, &one, &fetched) == S_FALSE && fetched == 0);
        clone->Release();
        enumerator->Release();
    }
    object->Release();
    Check(table.CanUnloadNow() == S_OK);
    return 0;
}
