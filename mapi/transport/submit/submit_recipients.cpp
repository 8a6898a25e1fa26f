#include "mapi/transport/submit/submit_recipients.h"

#include "lib/base/core/log_hook.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/string_compare.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

inline constexpr ULONG PR_DELIVER_TIME = 0x00100040;
inline constexpr ULONG PR_REPORT_TEXT_W = 0x1001001F;

// The row's address, or null when it has none to compare.
LPCWSTR Address(const SRow& row) {
    if (row.cValues <= kRecipientType || row.lpProps == nullptr) {
        return nullptr;
    }
    const SPropValue& value = row.lpProps[kRecipientEmailAddress];
    return value.ulPropTag == PR_EMAIL_ADDRESS_W ? value.Value.lpszW : nullptr;
}

bool IsP1(const SRow& row) {
    const SPropValue& type = row.lpProps[kRecipientType];
    return type.ulPropTag == PR_RECIPIENT_TYPE && type.Value.ul == MAPI_P1;
}

std::string Narrow(LPCWSTR text) {
    return win32::Utf16ToUtf8(win32::WideView(text));
}

}  // namespace

const ULONG kSubmitRecipientTags[kRecipientColumnCount] = {
    PR_ROWID,          PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_RECIPIENT_TYPE, PR_ADDRTYPE_W,
    PR_RESPONSIBILITY, PR_DELIVER_TIME,   PR_REPORT_TIME,     PR_REPORT_TEXT_W,
};

std::vector<RecipientMark> MarkDuplicateRecipients(const SRowSet& rows, const std::string& logPrefix) {
    const ULONG count = rows.cRows;
    std::vector<RecipientMark> marks(count, RecipientMark::kKeep);
    // Each row that still stands is compared with the later ones. A row that gives way stops
    // being compared, and a kept row marked kModify goes on being compared: otherwise three rows
    // of one address (a P1 first) would leave two of them standing and the address would be
    // sent twice.
    for (ULONG i = 0; i < count; ++i) {
        const LPCWSTR address = Address(rows.aRow[i]);
        if (address == nullptr || marks[i] == RecipientMark::kDelete) {
            continue;
        }
        for (ULONG k = i + 1; k < count && marks[i] != RecipientMark::kDelete; ++k) {
            const LPCWSTR other = Address(rows.aRow[k]);
            if (other == nullptr || marks[k] == RecipientMark::kDelete || lstrcmpiW(address, other) != 0) {
                continue;
            }
            if (IsP1(rows.aRow[i])) {
                marks[i] = RecipientMark::kDelete;
                marks[k] = RecipientMark::kModify;
                LogDebug("%s: remove duplicate P1 recipient #%u and keep #%u (email=%s)", logPrefix.c_str(),
                         i, k, Narrow(address).c_str());
            } else if (IsP1(rows.aRow[k])) {
                marks[k] = RecipientMark::kDelete;
                marks[i] = RecipientMark::kModify;
                LogDebug("%s: remove duplicate P1 recipient #%u and keep #%u (email=%s)", logPrefix.c_str(),
                         k, i, Narrow(address).c_str());
            } else {
                marks[k] = RecipientMark::kDelete;
                LogDebug("%s: remove duplicate recipient #%u of #%u (email=%s)", logPrefix.c_str(), k, i,
                         Narrow(address).c_str());
            }
        }
    }
    return marks;
}

bool MarkRecipientTaken(SRow& row, const FILETIME& now) {
    if (row.cValues < kRecipientColumnCount || row.lpProps == nullptr) {
        return false;
    }
    SPropValue* values = row.lpProps;
    values[kRecipientResponsibility].ulPropTag = PR_RESPONSIBILITY;
    values[kRecipientResponsibility].Value.b = TRUE;
    values[kRecipientDeliverTime].ulPropTag = PR_DELIVER_TIME;
    values[kRecipientDeliverTime].Value.ft = now;
    values[kRecipientReportTime].ulPropTag = PR_REPORT_TIME;
    values[kRecipientReportTime].Value.ft = now;
    values[kRecipientReportText].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_REPORT_TEXT_W));
    values[kRecipientReportText].Value.err = MAPI_E_NOT_FOUND;
    return true;
}

}  // namespace sorvan
