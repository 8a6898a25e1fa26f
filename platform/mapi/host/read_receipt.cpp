/*
 * Builds a read receipt in two steps from one GetProps call on the original: first the recipient
 * row, then the receipt's own properties. The original's values sit in a block that is indexed by
 * an enum running parallel to the tag list, and a value counts as present only when its returned
 * tag is the one asked for. The new values are collected in arrays that partly point into that
 * block and partly into strings held beside them, so both must live until the receipt has taken
 * the values.
 */
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/host/mapi_buffer_internal.h"
#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// What the receipt takes from the original, each text asked in both forms (Unicode first).
enum Read : ULONG {
    // Each narrow form must directly follow its Unicode form, because OriginalValues::Text looks
    // for it at the index plus one.
    kSubjectW, kSubjectA,
    kDisplayToW, kDisplayToA,
    kDisplayCcW, kDisplayCcA,
    kRepresentingNameW, kRepresentingNameA,
    kRepresentingTypeW, kRepresentingTypeA,
    kRepresentingAddressW, kRepresentingAddressA,
    kRepresentingEntryId,
    kSenderNameW, kSenderNameA,
    kSenderTypeW, kSenderTypeA,
    kSenderAddressW, kSenderAddressA,
    kSenderEntryId,
    kSubmitTime, kDeliveryTime,
    // Comes last so that it equals the number of entries, 22, which sizes the tag list and is
    // checked against the count GetProps returns.
    kReadCount
};
// Must keep the order of the enum. The array's size would not reveal two swapped tags, and the
// values would then be taken for one another.
constexpr ULONG kReadTags[kReadCount] = {
    PR_SUBJECT_W, PR_SUBJECT_A,
    PR_DISPLAY_TO_W, PR_DISPLAY_TO_A,
    PR_DISPLAY_CC_W, PR_DISPLAY_CC_A,
    PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_NAME_A,
    PR_SENT_REPRESENTING_ADDRTYPE_W, PR_SENT_REPRESENTING_ADDRTYPE_A,
    PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_A,
    PR_SENT_REPRESENTING_ENTRYID,
    PR_SENDER_NAME_W, PR_SENDER_NAME_A,
    PR_SENDER_ADDRTYPE_W, PR_SENDER_ADDRTYPE_A,
    PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_EMAIL_ADDRESS_A,
    PR_SENDER_ENTRYID,
    PR_CLIENT_SUBMIT_TIME, PR_MESSAGE_DELIVERY_TIME,
};

// Owns the block GetProps returned and reads it by index. The pointers that Held gives out are
// valid only as long as this object lives.
class OriginalValues {
public:
    explicit OriginalValues(LPSPropValue values) : values_(values) {}

    // The text at `unicode` (or the narrow form after it); empty when neither is held.
    std::u16string Text(ULONG unicode) const {
        // A property the original lacks comes back in its place with type PT_ERROR, so its tag
        // differs from the one asked for. Without the comparison an error code would be read as a
        // pointer.
        const SPropValue& wide = values_.get()[unicode];
        if (wide.ulPropTag == kReadTags[unicode] && wide.Value.lpszW != nullptr) {
            return reinterpret_cast<const char16_t*>(wide.Value.lpszW);
        }
        const SPropValue& narrow = values_.get()[unicode + 1];
        if (narrow.ulPropTag == kReadTags[unicode + 1] && narrow.Value.lpszA != nullptr) {
            return win32::Utf8ToUtf16(narrow.Value.lpszA);
        }
        return {};
    }
    // Null when the property was not returned, which ReceiptValues::Copy accepts and skips.
    const SPropValue* Held(ULONG index) const {
        const SPropValue& value = values_.get()[index];
        return value.ulPropTag == kReadTags[index] ? &value : nullptr;
    }

private:
    std::unique_ptr<SPropValue, BufferFree> values_;
};

// The values set on the receipt; texts kept alive beside them.
class ReceiptValues {
public:
    void Text(ULONG tag, std::u16string text) {
        texts_.push_back(std::move(text));
        SPropValue value{};
        value.ulPropTag = tag;
        // The pointer leads into the string held in `texts_`, so the string must be stored before
        // its address is taken.
        value.Value.lpszW = reinterpret_cast<LPWSTR>(texts_.back().data());
        values_.push_back(value);
    }
    void TextIfAny(ULONG tag, std::u16string text) {
        if (!text.empty()) {
            Text(tag, std::move(text));
        }
    }
    // Copies the value under a new tag but not what it points to. An entry identifier copied this
    // way still lies in the original's block.
    void Copy(ULONG tag, const SPropValue* held) {
        if (held != nullptr) {
            SPropValue value = *held;
            value.ulPropTag = tag;
            values_.push_back(value);
        }
    }
    void Add(const SPropValue& value) { values_.push_back(value); }
    std::vector<SPropValue>& Values() { return values_; }

private:
    // A deque leaves its elements in place when it grows at the end. A vector would move them, and
    // a short string keeps its characters inside the object, so pointers taken earlier would
    // dangle.
    std::deque<std::u16string> texts_;
    std::vector<SPropValue> values_;
};

}  // namespace

HRESULT FillReadReceipt(LPMESSAGE original, LPMESSAGE receipt) {
    if (original == nullptr || receipt == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SizedSPropTagArray<kReadCount> tags{kReadCount, {}};
    for (ULONG i = 0; i < kReadCount; ++i) {
        tags.aulPropTag[i] = kReadTags[i];
    }
    ULONG count = 0;
    LPSPropValue raw = nullptr;
    // Missing properties give a warning, not a failure, and pass this test. They are sorted out
    // value by value later.
    if (HRESULT hr = original->GetProps(tags.AsTagArray(), 0, &count, &raw); FAILED(hr)) {
        MAPIFreeBuffer(raw);
        return hr;
    }
    // The indexes are valid only when every requested tag has its entry.
    if (raw == nullptr || count != kReadCount) {
        MAPIFreeBuffer(raw);
        return MAPI_E_CALL_FAILED;
    }
    const OriginalValues held(raw);

    // The receipt goes to whom the message was sent for, else to its sender.
    const bool representing = !held.Text(kRepresentingAddressW).empty();
    // Name, type, address and entry identifier come from one party, chosen by the address alone.
    // If the original holds a representing name but no representing address, the sender's name is
    // used with the sender's address.
    const ULONG nameAt = representing ? kRepresentingNameW : kSenderNameW;
    const ULONG typeAt = representing ? kRepresentingTypeW : kSenderTypeW;
    const ULONG addressAt = representing ? kRepresentingAddressW : kSenderAddressW;
    const SPropValue* entryId = held.Held(representing ? kRepresentingEntryId : kSenderEntryId);
    const std::u16string address = held.Text(addressAt);
    // Checked before the receipt is touched, so this failure leaves it unchanged.
    if (address.empty()) {
        return MAPI_E_NOT_FOUND;
    }
    std::u16string type = held.Text(typeAt);
    if (type.empty()) {
        type = u"SMTP";
    }
    std::u16string name = held.Text(nameAt);
    // An original with only an address still yields a row with a display name.
    if (name.empty()) {
        name = address;
    }

    ReceiptValues recipient;
    SPropValue recipientType{};
    recipientType.ulPropTag = PR_RECIPIENT_TYPE;
    recipientType.Value.l = MAPI_TO;
    recipient.Add(recipientType);
    recipient.Text(PR_DISPLAY_NAME_W, name);
    recipient.Text(PR_ADDRTYPE_W, type);
    recipient.Text(PR_EMAIL_ADDRESS_W, address);
    recipient.Copy(PR_ENTRYID, entryId);
    // The row is a MAPI block of its own, as an address list's rows are: the address book's
    // preparation frees and replaces it (a row inside another block would be freed from its middle).
    const std::vector<SPropValue>& row = recipient.Values();
    LPSPropValue copied = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(row.size() * sizeof(SPropValue)),
                                        reinterpret_cast<void**>(&copied));
        FAILED(hr)) {
        return hr;
    }
    for (std::size_t k = 0; k < row.size(); ++k) {
        // Copies strings and binaries into memory chained to `copied`, so the row no longer
        // depends on `recipient` or `held`, and a single free releases it, also when a later value
        // fails.
        if (const SCODE sc = PropCopyMore(&copied[k], &row[k], MAPIAllocateMore, copied); FAILED(sc)) {
            MAPIFreeBuffer(copied);
            return sc;
        }
    }
    ADRLIST list{};
    list.cEntries = 1;
    list.aEntries[0].cValues = static_cast<ULONG>(row.size());
    list.aEntries[0].rgPropVals = copied;
    const HRESULT modified = receipt->ModifyRecipients(0, &list);
    // Freed through the list and not through `copied`, because the row may have been replaced by
    // then and the old pointer would be stale.
    MAPIFreeBuffer(list.aEntries[0].rgPropVals);
    if (FAILED(modified)) {
        return modified;
    }

    const std::u16string subject = held.Text(kSubjectW);
    const std::u16string displayTo = held.Text(kDisplayToW);
    ReceiptValues values;
    values.Text(PR_MESSAGE_CLASS_W, u"REPORT.IPM.Note.IPNRN");
    // The prefix is set even for an empty subject, while PR_ORIGINAL_SUBJECT_W is then left out.
    values.Text(PR_SUBJECT_W, u"Read: " + subject);
    values.TextIfAny(PR_ORIGINAL_SUBJECT_W, subject);
    values.TextIfAny(PR_ORIGINAL_DISPLAY_TO_W, displayTo);
    values.TextIfAny(PR_ORIGINAL_DISPLAY_CC_W, held.Text(kDisplayCcW));
    // The sender and the represented party are both recorded, whichever of them receives the
    // receipt.
    values.TextIfAny(PR_ORIGINAL_SENDER_NAME_W, held.Text(kSenderNameW));
    values.TextIfAny(PR_ORIGINAL_SENDER_ADDRTYPE_W, held.Text(kSenderTypeW));
    values.TextIfAny(PR_ORIGINAL_SENDER_EMAIL_ADDRESS_W, held.Text(kSenderAddressW));
    values.TextIfAny(PR_ORIGINAL_SENT_REPRESENTING_NAME_W, held.Text(kRepresentingNameW));
    values.TextIfAny(PR_ORIGINAL_SENT_REPRESENTING_ADDRTYPE_W, held.Text(kRepresentingTypeW));
    values.TextIfAny(PR_ORIGINAL_SENT_REPRESENTING_EMAIL_ADDRESS_W, held.Text(kRepresentingAddressW));
    values.Copy(PR_ORIGINAL_SUBMIT_TIME, held.Held(kSubmitTime));
    values.Copy(PR_ORIGINAL_DELIVERY_TIME, held.Held(kDeliveryTime));
    SPropValue now{};
    now.ulPropTag = PR_REPORT_TIME;
    GetSystemTimeAsFileTime(&now.Value.ft);
    values.Add(now);
    values.Text(PR_REPORT_DISPOSITION_W, u"displayed");
    values.Text(PR_REPORT_DISPOSITION_MODE_W, u"manual-action/MDN-sent-automatically");
    SPropValue noReceipt{};
    noReceipt.ulPropTag = PR_READ_RECEIPT_REQUESTED;
    noReceipt.Value.b = 0;  // a receipt never asks for one of its own
    values.Add(noReceipt);
    std::u16string body = u"Your message\r\n\r\n";
    // With display-to "Ann" and subject "Hi" the body has the lines "Your message", "To: Ann",
    // "Subject: Hi" and "was read.". Without a display-to its line is dropped.
    if (!displayTo.empty()) {
        body += u"   To: " + displayTo + u"\r\n";
    }
    body += u"   Subject: " + subject + u"\r\n\r\nwas read.\r\n";
    values.Text(PR_BODY_W, std::move(body));
    // Passing null for the problem array means that properties refused one by one are not reported
    // to the caller; only the call's own result is.
    return receipt->SetProps(static_cast<ULONG>(values.Values().size()), values.Values().data(), nullptr);
}

}  // namespace mapi::host
