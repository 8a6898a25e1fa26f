/*
 * Registers the tray menu and the two dialog templates in code, and fetches the add-in's texts as
 * UTF-16. Registration has to come before the menu or a dialog is opened by its number. The texts
 * come from the language library as UTF-8, and WithProductName goes back to UTF-8 to check and
 * fill in a format.
 */
#include "mapi/addin/addin_resources.h"

#include "lib/base/text/format.h"
#include "mapi/addin/quota_dialog.h"
#include "mapi/addin/sorvan_tray_icon.h"
#include "mapi/addin/systray_dialog.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "platform/ui/controls.h"
#include "platform/ui/menu.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// Returns a value only so that a static variable can be initialised with it.
bool Register() {
    ui::RegisterMenuTemplate(kTrayMenu,
                             {ui::MenuPopup(u"Tray", {ui::MenuCommand(MF_STRING, kCommandQuota, u"Mailbox quota"),
                                                      ui::MenuCommand(MF_STRING, kCommandNotifications,
                                                                      u"Notification settings"),
                                                      ui::MenuCommand(MF_STRING, kCommandResync,
                                                                      u"Synchronise the mailbox again"),
                                                      ui::MenuCommand(MF_SEPARATOR, 0, u""),
                                                      ui::MenuCommand(MF_STRING, kCommandAbout, u"About")})});
    // The master box has no caption here; its text is set when the dialog runs. The other captions
    // are fixed.
    ui::RegisterDialogTemplate(kNotificationSettingsTemplate,
                               {{CSystryDlg::kMasterBox, ui::ControlKind::kCheckBox},
                                {CSystryDlg::kSyncBox, ui::ControlKind::kCheckBox, 0, u"Synchronisation progress"},
                                {CSystryDlg::kPasswordBox, ui::ControlKind::kCheckBox, 0, u"Password expiry"},
                                {CSystryDlg::kConnectionBox, ui::ControlKind::kCheckBox, 0, u"Connection state"},
                                {CSystryDlg::kQuotaBox, ui::ControlKind::kCheckBox, 0, u"Mailbox quota"},
                                {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
    ui::RegisterDialogTemplate(kQuotaTemplate, {{CUsedQuotaDlg::kQuotaText, ui::ControlKind::kStatic},
                                                {IDOK, ui::ControlKind::kButton, 0, u"OK"},
                                                {IDCANCEL, ui::ControlKind::kButton, 0, u"Cancel"}});
    return true;
}

}  // namespace

void RegisterAddinResources() {
    // A function-local static is initialised once even with several threads calling, and the
    // others wait until the registration is done.
    static const bool registered = Register();
    (void)registered;
}

std::u16string AddinText(std::uint32_t id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? win32::Utf8ToUtf16(text) : std::u16string();
}

std::u16string WithProductName(const std::u16string& format) {
    const std::string text = win32::Utf16ToUtf8(format);
    // The text serves as the format itself, so its conversions must fit the one string argument.
    // "About %s" gets the product name, while a text with "%d" would read the pointer as a number
    // and is returned unchanged.
    if (!format_check::Matches<const char*>(text.c_str())) {
        return format;
    }
    return win32::Utf8ToUtf16(FormatToString(RuntimeFormat(text.c_str()), ProductString().c_str()));
}

}  // namespace sorvan
