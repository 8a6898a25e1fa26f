// Hostile texts through the rule pages' validators, and filter scripts drawn as the pages draw
// them: every link found in a description shows its parameter's text, and removing lines keeps
// every remaining link on the text it was made for.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/filters/filter_set.h"
#include "mapi/serverrules/link_dialogs.h"
#include "mapi/serverrules/rule_pages.h"
#include "mapi/serverrules/rules_list.h"
#include "platform/win32/utf.h"

namespace {

using namespace sorvan;
using sorvan::fuzz::Check;
using sorvan::fuzz::QuietLog;
using sorvan::WMFilters::FilterSet;

class Host : public CWnd {
public:
    Host() { CreateHeadless(nullptr, 0); }
};

// Each link's text as the description shows it.
std::map<const CLinkRichEditCtrl::Link*, std::u16string> LinkTexts(const CLinkRichEditCtrl& description) {
    const std::u16string text = description.Text();
    std::map<const CLinkRichEditCtrl::Link*, std::u16string> out;
    for (const auto& link : description.Links()) {
        Check(link->start >= 0 && link->length >= 0 &&
              static_cast<std::size_t>(link->start) + static_cast<std::size_t>(link->length) <= text.size());
        out[link.get()] =
            text.substr(static_cast<std::size_t>(link->start), static_cast<std::size_t>(link->length));
    }
    return out;
}

void Draw(const ServerRule& rule, CLinkRichEditCtrl& description) {
    DrawRule(rule, description);
    (void)LinkTexts(description);
    DrawConditions(rule, description, true, true);
    // One line for the match mode, one for each condition, the empty one after the last break.
    Check(description.LineCount() == static_cast<int>(rule.ConditionCount()) + 2);
    const auto before = LinkTexts(description);
    // Remove the condition lines one by one from the first.
    for (std::size_t i = 0; i < rule.ConditionCount(); ++i) {
        description.DeleteLine(1);
        for (const auto& [link, text] : LinkTexts(description)) {
            const auto found = before.find(link);
            Check(found != before.end() && found->second == text);
        }
    }
    Check(description.Links().empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QuietLog(kLogWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = win32::Utf8ToUtf16(text);
    (void)CSizeParameterValidator(u"").Check(wide);
    (void)CDateParameterValidator(u"").Check(wide);
    (void)CSizeParameterValidator(u"").Check(sorvan::fuzz::Utf16Pairs(data, size));
    (void)CDateParameterValidator(u"").Check(sorvan::fuzz::Utf16Pairs(data, size));

    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    std::unique_ptr<FilterSet> loaded = FilterSet::Load(&stream);
    if (loaded == nullptr) {
        return 0;
    }
    RuleList rules;
    std::vector<std::u16string> blacklist;
    LoadRules(*loaded, rules, blacklist);
    static Host* host = new Host;
    CLinkRichEditCtrl description;
    description.Attach(ui::CreateControl(host->m_hWnd, 1068, ui::ControlKind::kRichEdit));
    for (const auto& rule : rules) {
        Draw(*rule, description);
    }
    DestroyWindow(description.Detach());
    return 0;
}
