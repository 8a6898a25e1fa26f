#include "mapi/transport/submit/submit_recipients.h"

#include <algorithm>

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
    // Rows whose addresses compare equal are those of one folded address: each address is folded
    // once and the rows sorted by it, so only the rows of one address meet. Comparing every pair
    // cost most of a submission to a thousand recipients.
    struct Keyed {
        std::u16string folded;
        ULONG row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        if (const LPCWSTR address = Address(rows.aRow[i]); address != nullptr) {
            keyed.push_back({win32::FoldCaseW(address), i});
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.row < b.row;
    });
    // The removals in the order of the pairs (earlier row, later row) the comparison met them.
    struct Removal {
        ULONG first;
        ULONG second;
        ULONG removed;
        ULONG kept;
        bool p1;
    };
    std::vector<Removal> removals;
    std::vector<ULONG> group;
    for (std::size_t from = 0; from < keyed.size();) {
        std::size_t to = from + 1;
        while (to < keyed.size() && keyed[to].folded == keyed[from].folded) {
            ++to;
        }
        group.clear();
        for (std::size_t g = from; g < to; ++g) {
            group.push_back(keyed[g].row);
        }
        from = to;
        // Within the rows of one address, in row order: each row that still stands is compared
        // with the later ones. A row that gives way stops being compared, and a kept row marked
        // kModify goes on being compared: otherwise three rows of one address (a P1 first) would
        // leave two of them standing and the address would be sent twice.
        for (std::size_t a = 0; a < group.size(); ++a) {
            const ULONG i = group[a];
            for (std::size_t b = a + 1; b < group.size() && marks[i] != RecipientMark::kDelete; ++b) {
                const ULONG k = group[b];
                if (marks[k] == RecipientMark::kDelete) {
                    continue;
                }
                if (IsP1(rows.aRow[i])) {
                    marks[i] = RecipientMark::kDelete;
                    marks[k] = RecipientMark::kModify;
                    removals.push_back({i, k, i, k, true});
                } else if (IsP1(rows.aRow[k])) {
                    marks[k] = RecipientMark::kDelete;
                    marks[i] = RecipientMark::kModify;
                    removals.push_back({i, k, k, i, true});
                } else {
                    marks[k] = RecipientMark::kDelete;
                    removals.push_back({i, k, k, i, false});
                }
            }
        }
    }
    std::sort(removals.begin(), removals.end(), [](const Removal& a, const Removal& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });
    for (const Removal& removal : removals) {
        const std::string address = Narrow(Address(rows.aRow[removal.first]));
        if (removal.p1) {
            LogDebug("%s: remove duplicate P1 recipient #%u and keep #%u (email=%s)", logPrefix.c_str(),
                     removal.removed, removal.kept, address.c_str());
        } else {
            LogDebug("%s: remove duplicate recipient #%u of #%u (email=%s)", logPrefix.c_str(),
                     removal.removed, removal.kept, address.c_str());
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
