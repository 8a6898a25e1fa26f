#include "mapi/accountinfo/account_info_launcher.h"

#include <charconv>
#include <string>
#include <string_view>

#include "lib/base/core/log_hook.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/runtime/branding.h"
#include "platform/ui/message_box.h"

namespace sorvan {

namespace {

void ShowNotFetched() {
    const char16_t* text = EditorText(kTextAccountInfoNotFetched);
    const std::u16string caption = BrandingTextWide(BrandingText::kProductTitle);
    (void)MessageBoxW(nullptr, text != nullptr ? text : u"", caption.empty() ? nullptr : caption.c_str(),
                      MB_OK | MB_ICONERROR);
}

// The vCard of a reply "* VYNGETACCOUNTINFO {n}\r\n<n bytes>\r\n<tag> OK ...": the literal's
// bytes, checked against what the reply holds; empty when the reply has none.
std::string_view CardOfReply(std::string_view reply) {
    constexpr std::string_view kHead = "* VYNGETACCOUNTINFO {";
    const std::size_t head = reply.find(kHead);
    if (head == std::string_view::npos) {
        return {};
    }
    const std::size_t digits = head + kHead.size();
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(reply.data() + digits, reply.data() + reply.size(), length);
    if (error != std::errc() || end == reply.data() + digits) {
        return {};
    }
    std::size_t at = static_cast<std::size_t>(end - reply.data());
    if (reply.substr(at, 3) != "}\r\n") {
        return {};
    }
    at += 3;
    if (length > reply.size() - at) {
        return {};  // announced more than came: a cut reply holds no whole card
    }
    return reply.substr(at, length);
}

}  // namespace

AccountInfoLauncher::AccountInfoLauncher(const ConnectionSettings* settings) {
    if (settings == nullptr) {
        return;
    }
    auto stub = std::make_unique<CImapStub>(settings->context, *settings);
    std::uint32_t validity = static_cast<std::uint32_t>(-1);
    std::uint32_t allowChange = 0;
    std::uint32_t noEdit = 0;
    const HRESULT logon =
        stub->Logon(settings->user.c_str(), settings->password.c_str(), &validity, &allowChange, &noEdit);
    if (FAILED(logon)) {
        LogInfo("AccountInfoLauncher: the logon failed (0x%08X)", static_cast<unsigned>(logon));
        return;  // the stub's destructor ends what the logon began
    }
    if (settings->context != nullptr) {
        // The session just started tells whether the account may be edited now.
        ProfileContext::PasswordState state = settings->context->Password();
        state.noEditAccountInfo = noEdit;
        settings->context->SetPassword(state);
    }
    stub_ = stub.release();
    ownsStub_ = 1;
}

AccountInfoLauncher::~AccountInfoLauncher() {
    if (ownsStub_ != 0 && stub_ != nullptr) {
        (void)stub_->DoLogout();
        delete stub_;
    }
    stub_ = nullptr;
}

int AccountInfoLauncher::EditAccountInformation() {
    if (stub_ == nullptr) {
        return 0;
    }
    RegisterAccountInfoTemplates();
    HRESULT result = stub_->GetAccountInfo();
    std::string reply;
    if (SUCCEEDED(result)) {
        // The whole reply, to its tagged completion: a line left unread would be taken for the
        // answer to the next command (the store's).
        result = stub_->ReceiveResponse(&reply, kAccountInfoReplyLimit);
    }
    const std::string_view card = SUCCEEDED(result) ? CardOfReply(reply) : std::string_view();
    VCardReader reader(card.data(), static_cast<std::int32_t>(card.size()));
    if (card.empty() || reader.Parse(false) != 0) {
        // A refused fetch, a lost connection and a reply without a card look alike to the user:
        // nothing to edit, and a dialog without the server's card would store an empty one.
        LogError("AccountInfoLauncher: no account information (0x%08X)", static_cast<unsigned>(result));
        ShowNotFetched();
        return 0;
    }
    CAccountInfoDlg dialog(&reader, stub_);
    (void)dialog.DoModal();
    return 1;
}

}  // namespace sorvan
