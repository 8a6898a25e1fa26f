/*
 * Builds the about box and fills it when it opens. The constructor makes sure the dialog template
 * is registered; OnInitDialog then sets the icons, the caption and the three texts from the
 * branding, the language strings and the client version. Branding and language texts may be
 * absent, so the title and both format strings have built-in fallbacks, while the about text has
 * none and is then empty.
 */
#include "mapi/runtime/about_dialog.h"

#include <string>

#include "lib/base/text/format.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kTitleText = 15034;    // "%s": the product title
constexpr std::uint32_t kVersionText = 15035;  // "%u" five times: the version numbers

// Returns a value only so that the initialiser of a static can run it.
bool RegisterTemplate() {
    ui::RegisterDialogTemplate(static_cast<int>(CAboutDlg::IDD),
                               {{CAboutDlg::kTitleControl, ui::ControlKind::kStatic},
                                {CAboutDlg::kVersionControl, ui::ControlKind::kStatic},
                                {CAboutDlg::kAboutControl, ui::ControlKind::kStatic},
                                {IDOK, ui::ControlKind::kButton}});
    return true;
}

// The language text `id` when it reads exactly Args, else the built-in English one: a text that
// asked for other arguments would read what was never passed.
template <class... Args>
const char* FormatFor(std::uint32_t id) {
    // For the version text Args is five unsigned values, so a translation with a sixth %u is
    // passed over for the English text.
    const char* text = LoadLanguageString(id);
    if (text != nullptr && format_check::Matches<Args...>(text)) {
        return text;
    }
    return BuiltInEnglishText(id);
}

std::string ProductTitleText() {
    // Empty when no branding texts are loaded.
    const std::string title = BrandingTextUtf8(BrandingText::kProductTitle);
    return title.empty() ? ProductTitle() : title;
}

}  // namespace

CAboutDlg::CAboutDlg(CWnd* parent) : CDialog(IDD, parent) {
    // The static registers the template once, however many dialogs are made, and before DoModal
    // can be called on this one.
    static const bool registered = RegisterTemplate();
    (void)registered;
}

BOOL CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (HICON icon = BrandingIcon()) {
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    const std::string title = ProductTitleText();
    const std::string caption = FormatToString(RuntimeFormat(FormatFor<const char*>(kTitleText)), title.c_str());
    SetWindowTextW(m_hWnd, win32::Utf8ToUtf16(caption).c_str());
    SetDlgItemTextW(m_hWnd, kTitleControl, win32::Utf8ToUtf16(title).c_str());
    const ClientVersion& version = GetClientVersion();
    const std::string versionText =
        FormatToString(RuntimeFormat(FormatFor<unsigned, unsigned, unsigned, unsigned, unsigned>(kVersionText)),
                       version[0], version[1], version[2], version[3], version[4]);
    SetDlgItemTextW(m_hWnd, kVersionControl, win32::Utf8ToUtf16(versionText).c_str());
    SetDlgItemTextW(m_hWnd, kAboutControl, BrandingTextWide(BrandingText::kAboutText).c_str());
    return TRUE;
}

}  // namespace sorvan
