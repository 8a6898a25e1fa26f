// Filter scripts from hostile input through the rules editor's model: every filter a script holds
// becomes a rule; untouched, the rules write back the script the set itself writes, and an edited
// rule converts back without fault. The same bytes as a typed address list never fail unsafely.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/filters/filter_set.h"
#include "mapi/serverrules/rules_list.h"
#include "platform/win32/utf.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;
using sorvan::WMFilters::FilterSet;

std::string Write(const FilterSet& set) {
    StringStream stream;
    Check(set.Write(&stream) == 0);
    return std::string(stream.Text());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietLog(kLogWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::u16string> addresses;
    (void)CheckAddressList(win32::Utf8ToUtf16(text), addresses, false);

    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    std::unique_ptr<FilterSet> loaded = FilterSet::Load(&stream);
    if (loaded == nullptr) {
        return 0;
    }
    RuleList rules;
    std::vector<std::u16string> blacklist;
    LoadRules(*loaded, rules, blacklist);
    int result = 0;
    std::unique_ptr<FilterSet> saved = BuildSavedSet(loaded.get(), rules, blacklist, &result);
    Check(saved != nullptr && result == 0);
    // The rules model keeps no filter the reader refused; those aside, nothing changes.
    if (loaded->RefusedFilterCount() == 0) {
        Check(Write(*saved) == Write(*loaded));
    }
    for (const auto& rule : rules) {
        WMFilters::Filter converted;
        // A rule shown faithfully converts back; a locked one may not (it is saved as loaded).
        const int back = RuleToFilter(*rule, converted);
        Check(back == 0 || rule->IsLocked());
        for (std::size_t i = 0; i < rule->ConditionCount(); ++i) {
            (void)rule->Condition(i)->Describe(true);
        }
        for (std::size_t i = 0; i < rule->ActionCount(); ++i) {
            (void)rule->Action(i)->Describe(false);
        }
    }
    return 0;
}
