// The mailbox quota's texts and dialog.
//
// QuotaPercent is used * 100 / limit (an integer, the remainder dropped; computed in 64 bits;
// 0 for a limit of 0). Its warning form fills the logon's balloon text from 90 percent on (15207
// with the percentage, 15206 at the limit, where it returns 100) and leaves the text alone below;
// its dialog form fills the dialog's text with used and limit scaled by powers of 1024 with their
// units (32897 to 32900; the server counts in units of 1024 bytes): 15203 over the limit (100 in
// the percentage's place, returning 100), 15204 with a percentage of 1 to 100, 15205 at 0 percent.
//
// CUsedQuotaDlg (template 226) shows the dialog form of the storage numbers in control 1139, and
// keeps its four numbers and the percentage QuotaPercent gave as properties of its window
// (SetPropW, the names below): whoever holds the window, such as the command line's quota verb,
// reads what the dialog took rather than asking the server again.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/dialog.h"

namespace sorvan {

enum class QuotaForm { kDialog, kWarning };

std::uint32_t QuotaPercent(std::uint32_t used, std::uint32_t limit, QuotaForm form, std::u16string* text);

class CUsedQuotaDlg : public CDialog {
public:
    static constexpr UINT IDD = 226;
    static constexpr int kQuotaText = 1139;
    static constexpr char16_t kStorageUsedProperty[] = u"SorvanQuotaStorageUsed";
    static constexpr char16_t kStorageLimitProperty[] = u"SorvanQuotaStorageLimit";
    static constexpr char16_t kMessagesUsedProperty[] = u"SorvanQuotaMessagesUsed";
    static constexpr char16_t kMessageLimitProperty[] = u"SorvanQuotaMessageLimit";
    static constexpr char16_t kPercentProperty[] = u"SorvanQuotaPercent";

    CUsedQuotaDlg(std::uint32_t storageUsed, std::uint32_t storageLimit, std::uint32_t messagesUsed,
                  std::uint32_t messageLimit, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;

    std::uint32_t StorageUsed() const { return storageUsed_; }
    std::uint32_t StorageLimit() const { return storageLimit_; }
    std::uint32_t MessagesUsed() const { return messagesUsed_; }
    std::uint32_t MessageLimit() const { return messageLimit_; }

private:
    std::uint32_t storageUsed_;
    std::uint32_t storageLimit_;
    std::uint32_t messagesUsed_;
    std::uint32_t messageLimit_;
};

}  // namespace sorvan
