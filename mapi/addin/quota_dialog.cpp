/*
 * Turns two storage amounts into a whole percentage and a sentence for the user, and shows that
 * sentence in a dialog. QuotaPercent scales both amounts, picks a text by the percentage and lets
 * QuotaFormat check that text against the argument types before it is formatted. The dialog asks
 * for the sentence once, while its window initialises, and then leaves its inputs and the result
 * on the window as properties.
 */
#include "mapi/addin/quota_dialog.h"

#include <utility>

#include "lib/base/text/format.h"
#include "mapi/addin/addin_resources.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The language text `id` when it reads exactly Args, else the built-in English one: a text that
// asked for other arguments would read what was never passed.
template <class... Args>
const char* QuotaFormat(std::uint32_t id) {
    const char* text = LoadLanguageString(id);
    if (text != nullptr && format_check::Matches<Args...>(text)) {
        return text;
    }
    const char* english = BuiltInEnglishText(id);
    return english != nullptr ? english : "";
}

// Owns its unit text, so the c_str() pointers QuotaPercent passes on stay valid through the
// formatting call.
struct Scaled {
    double value;
    std::string unit;
};

Scaled Scale(std::uint32_t amount) {
    struct Step {
        double from;
        std::uint32_t unit;
    };
    // Largest first, since the loop takes the first step that fits. Amounts count kilobytes, so
    // 1536 skips the two larger steps and becomes 1.5 megabytes, while 1023 matches none and stays
    // as it is.
    constexpr Step kSteps[] = {
        {1073741824.0, kTextUnitTerabytes},
        {1048576.0, kTextUnitGigabytes},
        {1024.0, kTextUnitMegabytes},
    };
    const auto value = static_cast<double>(amount);
    for (const Step& step : kSteps) {
        if (value >= step.from) {
            const char* unit = LoadLanguageString(step.unit);
            return {value / step.from, unit != nullptr ? unit : ""};
        }
    }
    const char* unit = LoadLanguageString(kTextUnitKilobytes);
    return {value, unit != nullptr ? unit : ""};
}

}  // namespace

std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, QuotaForm form, std::u16string* text) {
    // In 64 bits: used * 100 passes 32 bits from about 43 million units on.
    const std::uint64_t wide = limit == 0 ? 0 : static_cast<std::uint64_t>(used) * 100u / limit;
    // At most 100 * 0xFFFFFFFF / 1: kept in 32 bits it would wrap.
    const auto percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(wide, 0xFFFFFFFFu));
    if (form == QuotaForm::kWarning) {
        // Exactly full and over the limit are one case here: 100 and 250 percent both return 100.
        if (percent >= 100) {
            if (text != nullptr) {
                *text = AddinText(kTextQuotaFull);
            }
            return 100;
        }
        if (percent >= 90 && text != nullptr) {
            *text = win32::Utf8ToUtf16(
                FormatToString(RuntimeFormat(QuotaFormat<int>(kTextQuotaWarning)), static_cast<int>(percent)));
        }
        return percent;
    }
    const Scaled usedScaled = Scale(used);
    const Scaled limitScaled = Scale(limit);
    std::string formatted;
    std::uint32_t result = percent;
    // The dropped remainder decides the edge: 1009 of 1000 gives 100 and takes the next branch,
    // 1010 gives 101 and counts as over.
    if (percent > 100) {
        formatted = FormatToString(
            RuntimeFormat(QuotaFormat<double, const char*, int, double, const char*>(kTextQuotaOverLimit)),
            usedScaled.value, usedScaled.unit.c_str(), 100, limitScaled.value, limitScaled.unit.c_str());
        result = 100;
    } else if (percent >= 1) {
        formatted = FormatToString(
            RuntimeFormat(QuotaFormat<double, const char*, int, double, const char*>(kTextQuotaPercent)),
            usedScaled.value, usedScaled.unit.c_str(), static_cast<int>(percent), limitScaled.value,
            limitScaled.unit.c_str());
    } else {
        // Reached below one percent, such as 9 of 1000, and with a limit of 0, whose percentage
        // was set to 0 above.
        formatted = FormatToString(
            RuntimeFormat(QuotaFormat<double, const char*, double, const char*>(kTextQuotaNoPercent)),
            usedScaled.value, usedScaled.unit.c_str(), limitScaled.value, limitScaled.unit.c_str());
        result = 0;
    }
    if (text != nullptr) {
        *text = win32::Utf8ToUtf16(formatted);
    }
    return result;
}

CUsedQuotaDlg::CUsedQuotaDlg(std::uint32_t storageUsed, std::uint32_t storageLimit, std::uint32_t messagesUsed,
                             std::uint32_t messageLimit, CWnd* parent)
    : CDialog(IDD, parent),
      storageUsed_(storageUsed),
      storageLimit_(storageLimit),
      messagesUsed_(messagesUsed),
      messageLimit_(messageLimit) {
    RegisterAddinResources();
}

BOOL CUsedQuotaDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (HICON icon = BrandingIcon()) {
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    std::u16string text;
    const std::uint32_t percent = QuotaPercent(storageUsed_, storageLimit_, QuotaForm::kDialog, &text);
    SetDlgItemTextW(m_hWnd, kQuotaText, text.c_str());
    // The message counts are kept here but do not enter the shown text, which comes from the
    // storage numbers alone.
    const std::pair<const char16_t*, std::uint32_t> kept[] = {{kStorageUsedProperty, storageUsed_},
                                                              {kStorageLimitProperty, storageLimit_},
                                                              {kMessagesUsedProperty, messagesUsed_},
                                                              {kMessageLimitProperty, messageLimit_},
                                                              {kPercentProperty, percent}};
    // Each number travels inside the handle value itself, so nothing is allocated for it; a stored
    // 0 reads back as null, just like an absent property.
    for (const auto& [name, value] : kept) {
        (void)::SetPropW(m_hWnd, name, reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
    }
    return TRUE;
}

}  // namespace sorvan
