// The recipient rows of a submission: the nine columns both recipient queries put in front of
// the recipient table's own, and the choice of duplicates that StripDupsAndP1 removes.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// Positions of the submission's columns in every row.
enum SubmitRecipientColumn : ULONG {
    kRecipientRowId = 0,       // PR_ROWID
    kRecipientDisplayName,     // PR_DISPLAY_NAME_W
    kRecipientEmailAddress,    // PR_EMAIL_ADDRESS_W
    kRecipientType,            // PR_RECIPIENT_TYPE
    kRecipientAddressType,     // PR_ADDRTYPE_W
    kRecipientResponsibility,  // PR_RESPONSIBILITY
    kRecipientDeliverTime,     // PR_DELIVER_TIME
    kRecipientReportTime,      // PR_REPORT_TIME
    kRecipientReportText,      // PR_REPORT_TEXT_W
    kRecipientColumnCount,
};

// The tags of the nine columns in their order.
extern const ULONG kSubmitRecipientTags[kRecipientColumnCount];

// MAPI's recipient type of a P1 (envelope-only) recipient.
inline constexpr ULONG MAPI_P1 = 0x10000000;

enum class RecipientMark { kKeep, kDelete, kModify };

// What becomes of each row of `rows` (rows of the SMTP recipients with the columns above, in
// the query's order) so that each address is delivered once: of the rows whose addresses are
// equal without regard to case, one stays and the others are deleted. The row that stays is the
// earliest one that is not P1, or the last one when all are P1; when the group held a P1 row it
// is marked kModify (its PR_RESPONSIBILITY goes back to FALSE, so this transport takes it). A row
// whose address column is not a PT_UNICODE value (missing, an error, another type) or that has
// fewer columns is never compared and stays. `logPrefix` begins the debug lines that name each
// removal.
std::vector<RecipientMark> MarkDuplicateRecipients(const SRowSet& rows, const std::string& logPrefix);

// Marks a row whose address the submit command named as taken by this transport:
// PR_RESPONSIBILITY TRUE, PR_DELIVER_TIME and PR_REPORT_TIME `now`, PR_REPORT_TEXT_W an error
// value (ModifyRecipients drops it). Only rows the command named: a recipient left out (no
// address, or one that could not be sent) keeps PR_RESPONSIBILITY FALSE, so the spooler reports
// it undeliverable instead of taking it for sent. False, and the row unchanged, when it has
// fewer than the nine columns.
bool MarkRecipientTaken(SRow& row, const FILETIME& now);

}  // namespace sorvan
