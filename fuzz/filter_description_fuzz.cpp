// Filter descriptions from hostile input. The first byte picks the part:
//   0  a filter script: every filter of a set the reader accepts is described and checked, and
//      every test's value and header name come out of its sentence whole; the filters it kept as
//      text are named;
//   1  a stored size: split, and when it splits into a number that fits, joined again to a size
//      that splits the same way;
//   2  a row text (UTF-16 pairs) for the check list: its markup read and laid out, every link
//      and segment hit at its own corner, and any text escaped reads back as itself;
//   3  a shown date.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter_set.h"
#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/filter_list_model.h"
#include "platform/win32/utf.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;

void DescribeScript(const std::string& text) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    const std::unique_ptr<WMFilters::FilterSet> set = WMFilters::FilterSet::Load(&stream);
    if (set == nullptr) {
        return;
    }
    for (std::int32_t i = 0; i < set->RefusedFilterCount(); ++i) {
        const std::string& kept = set->RefusedFilterAt(i).text;
        Check(KeptFilterName(kept).size() <= kept.size());
    }
    for (std::int32_t i = 0; i < set->FilterCount(); ++i) {
        const WMFilters::Filter* filter = set->FilterAt(i);
        const std::vector<DescriptionRow> rows = DescribeFilterRows(filter, {true, false, false, true});
        std::uint32_t message = 0;
        (void)ValidateFilter(filter, true, true, &message);
        std::size_t row = 1;
        for (std::int32_t t = 0; t < filter->TestCount(); ++t) {
            const auto* test = dynamic_cast<const WMFilters::Expression*>(filter->Test(t));
            if (test == nullptr) {
                continue;
            }
            Check(row < rows.size());
            const std::u16string plain = PlainRowText(win32::Utf8ToUtf16(rows[row].text));
            const char* value = test->GetValue();
            if (value != nullptr && *value != '\0' && test->GetField() != WMFilters::kFieldSize &&
                ConditionFieldText(test->GetField()).has_value()) {
                Check(plain.find(win32::Utf8ToUtf16(value)) != std::u16string::npos);
            }
            ++row;
        }
    }
}

void SplitAndJoin(const std::string& stored) {
    const SizeParts parts = SplitSizeValue(stored);
    Check(!parts.number.empty());
    const std::optional<std::string> joined = JoinSizeValue(parts.number, parts.unit);
    if (joined) {
        const SizeParts again = SplitSizeValue(*joined);
        Check(again.number == parts.number && again.unit == parts.unit);
    }
}

void LayOut(const std::u16string& text) {
    const RowLayout layout = LayoutRow(text, 3, 5, 7, 16, false);
    Check(layout.width >= 0);
    for (std::size_t i = 0; i < layout.links.size(); ++i) {
        const RECT& rect = layout.links[i].rect;
        if (rect.right > rect.left) {
            const std::optional<std::size_t> hit = HitLink(layout, {rect.left, rect.top});
            Check(hit.has_value() && *hit <= i);
        }
    }
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const RECT& rect = layout.segments[i].rect;
        if (rect.right > rect.left) {
            Check(HitSegment(layout, {rect.left, rect.top}) == std::optional<std::size_t>(i));
        }
    }
    Check(PlainRowText(EscapeMarkup(text)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::QuietLog(kLogWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: DescribeScript(rest); break;
    case 1: SplitAndJoin(rest); break;
    case 2: LayOut(fuzz::Utf16Pairs(data + 1, size - 1)); break;
    default: (void)ParseDateText(rest); break;
    }
    return 0;
}
