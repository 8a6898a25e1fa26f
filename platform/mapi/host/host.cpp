/*
 * Plays the part of the MAPI subsystem towards provider libraries: it loads them, gives each a
 * support object and carries their calls. A CSupport method does its work itself or passes it to
 * MapiHost, the notification engine or the copy helpers, then records the call in a log that can
 * be queried and observed. MapiHost holds what support objects share: loaded libraries, the status
 * table and the routes from provider UIDs to support objects. An entry identifier is opened by the
 * UID at its offset 4, which leads to the one-off address book or, through the route, to a
 * provider's logon. SetProviderUID and SetLogon must therefore both have run before a provider's
 * entries can be opened, and a host must outlive its support objects, whose destructors call it.
 */
#include "platform/mapi/host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/host/mapi_stub.h"
#include "platform/mapi/host/object_copy.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/host/prop_object.h"
#include "platform/mapi/host/sent_mail.h"
#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/storage.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

// The table type given to CreateTable for the status table.
constexpr ULONG kDynamicTable = 2;

// Copies the 16 bytes out rather than casting the pointer, since an identifier may sit at any
// address. The text has the same form as the keys that RegisterProviderUid stores, so the two can
// be compared; the caller must have checked that 16 bytes are there.
std::string UidKey(const BYTE* bytes) {
    MAPIUID uid;
    std::memcpy(uid.ab, bytes, 16);
    return UidHex(uid);
}

// Writes two capital digits per byte in memory order, so on a little-endian machine the ULONG 1 is
// logged as "01000000". A size of 0 gives an empty text and leaves the pointer unread.
std::string Hex(const void* data, ULONG size) {
    std::string hex;
    char digits[3];
    for (ULONG i = 0; i < size; ++i) {
        // Two digits and the terminator fill the three characters exactly.
        std::snprintf(digits, sizeof digits, "%02X", static_cast<const BYTE*>(data)[i]);
        hex += digits;
    }
    return hex;
}

// MAPI passes both text forms through the same LPTSTR type, and only the flag tells them apart:
// with MAPI_UNICODE the pointer is read as UTF-16, without it as UTF-8. A null pointer becomes an
// empty text, so callers for which null is an error must test it first.
std::u16string TextArgument(LPTSTR text, ULONG flags) {
    if (text == nullptr) {
        return {};
    }
    if ((flags & MAPI_UNICODE) != 0) {
        return std::u16string(reinterpret_cast<const char16_t*>(text));
    }
    return win32::Utf8ToUtf16(text);
}

// The caller owns the block and frees it with MAPIFreeBuffer. Both outputs are written only after
// the allocation has succeeded, and at least one byte is requested even for an empty vector.
HRESULT AllocateCopy(const std::vector<BYTE>& bytes, ULONG* size, LPENTRYID* entryId) {
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(1, bytes.size())), &block);
        FAILED(hr)) {
        return hr;
    }
    std::memcpy(block, bytes.data(), bytes.size());
    *size = static_cast<ULONG>(bytes.size());
    *entryId = static_cast<LPENTRYID>(block);
    return S_OK;
}

// A mail user made from a one-off identifier: its display name, address type, address, entry
// identifier and object type.
class COneOffUser final : public PropObject<IMAPIProp, IID_IMailUser> {
public:
    COneOffUser(std::u16string name, std::u16string type, std::u16string address, std::vector<BYTE> entryId)
        : name_(std::move(name)),
          type_(std::move(type)),
          address_(std::move(address)),
          entryId_(std::move(entryId)) {}

    // The object is read-only: saving, setting and deleting are all refused with MAPI_E_NO_ACCESS.
    [[nodiscard]] HRESULT SaveChanges(ULONG) override { return MAPI_E_NO_ACCESS; }
    // The value array is one base block, and Fill hangs each text or binary on it with
    // MAPIAllocateMore, so the caller frees everything with a single MAPIFreeBuffer. A tag list is
    // required here: null is refused instead of meaning every property.
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) override {
        if (tags == nullptr || count == nullptr || values == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        void* block = nullptr;
        // Room for one value is requested even when the list is empty; the count returned is then
        // still 0.
        if (HRESULT hr = MAPIAllocateBuffer(
                static_cast<ULONG>(std::max<ULONG>(1, tags->cValues) * sizeof(SPropValue)), &block);
            FAILED(hr)) {
            return hr;
        }
        auto* array = static_cast<LPSPropValue>(block);
        bool missing = false;
        for (ULONG i = 0; i < tags->cValues; ++i) {
            if (HRESULT hr = Fill(tags->aulPropTag[i], block, array[i]); FAILED(hr)) {
                // Freeing the base block also releases what the earlier tags have linked to it.
                MAPIFreeBuffer(block);
                return hr;
            }
            // An unknown tag does not fail the call: its slot becomes a PT_ERROR value and the
            // result turns into MAPI_W_ERRORS_RETURNED. That is a success code, so a caller must
            // look at the type of each value; three tags with one unknown still give a count of 3.
            missing = missing || PROP_TYPE(array[i].ulPropTag) == PT_ERROR;
        }
        *count = tags->cValues;
        *values = array;
        return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    }
    [[nodiscard]] HRESULT SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) override {
        return MAPI_E_NO_ACCESS;
    }
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray, LPSPropProblemArray*) override {
        return MAPI_E_NO_ACCESS;
    }

private:
    // The asked tag decides the form: PT_UNICODE gets a UTF-16 copy, anything else a UTF-8 copy.
    // Fill lets only the two text types through to here, and the tag is returned as it was asked.
    HRESULT Text(ULONG tag, const std::u16string& text, LPVOID parent, SPropValue& value) {
        value.ulPropTag = tag;
        void* block = nullptr;
        if (PROP_TYPE(tag) == PT_UNICODE) {
            // Sizes are in bytes with the terminator counted: "abc" takes (3 + 1) * 2 = 8.
            if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>((text.size() + 1) * 2), parent, &block);
                FAILED(hr)) {
                return hr;
            }
            std::memcpy(block, text.c_str(), (text.size() + 1) * 2);
            value.Value.lpszW = static_cast<LPWSTR>(block);
            return S_OK;
        }
        const std::string narrow = win32::Utf16ToUtf8(text);
        if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(narrow.size() + 1), parent, &block);
            FAILED(hr)) {
            return hr;
        }
        std::memcpy(block, narrow.c_str(), narrow.size() + 1);
        value.Value.lpszA = static_cast<LPSTR>(block);
        return S_OK;
    }

    // Compares property IDs, not whole tags, so the wide and narrow variants of a text property
    // meet in one case. A text property asked with a non-text type breaks out to the error value
    // at the end, while search key, object type and entry identifier answer with their own type
    // whatever type was asked. Only a failed allocation makes the result a failure.
    HRESULT Fill(ULONG tag, LPVOID parent, SPropValue& value) {
        const ULONG type = PROP_TYPE(tag);
        const bool text = type == PT_UNICODE || type == PT_STRING8;
        switch (PROP_ID(tag)) {
            case PROP_ID(PR_DISPLAY_NAME_W):
                if (text)
                    return Text(tag, name_, parent, value);
                break;
            case PROP_ID(PR_ADDRTYPE_W):
                if (text)
                    return Text(tag, type_, parent, value);
                break;
            case PROP_ID(PR_EMAIL_ADDRESS_W):
                if (text)
                    return Text(tag, address_, parent, value);
                break;
            case PROP_ID(PR_SEARCH_KEY): {
                // MAPI's search key of a one-off: "TYPE:ADDRESS" in upper case, with its terminator.
                std::string key = win32::Utf16ToUtf8(type_ + u":" + address_);
                // Raises ASCII letters only, independent of the locale; the bytes of multi-byte
                // UTF-8 characters are above 'z' or negative and pass unchanged.
                for (char& c : key) {
                    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
                }
                void* block = nullptr;
                if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(key.size() + 1), parent, &block);
                    FAILED(hr)) {
                    return hr;
                }
                std::memcpy(block, key.c_str(), key.size() + 1);
                value.ulPropTag = PR_SEARCH_KEY;
                value.Value.bin = SBinary{static_cast<ULONG>(key.size() + 1), static_cast<LPBYTE>(block)};
                return S_OK;
            }
            case PROP_ID(PR_OBJECT_TYPE):
                value.ulPropTag = PR_OBJECT_TYPE;
                value.Value.l = static_cast<LONG>(MAPI_MAILUSER);
                return S_OK;
            case PROP_ID(PR_ENTRYID): {
                void* block = nullptr;
                // The identifier has at least 24 bytes, because CAddrBook::OpenEntry builds this
                // object only after ReadOneOffEntryId has accepted the bytes.
                if (HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(entryId_.size()), parent, &block);
                    FAILED(hr)) {
                    return hr;
                }
                std::memcpy(block, entryId_.data(), entryId_.size());
                value.ulPropTag = PR_ENTRYID;
                value.Value.bin = SBinary{static_cast<ULONG>(entryId_.size()), static_cast<LPBYTE>(block)};
                return S_OK;
            }
            default:
                break;
        }
        // Keeps the property ID and swaps the type for PT_ERROR, which is what GetProps tests to
        // find missing values.
        value.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
        value.Value.err = MAPI_E_NOT_FOUND;
        return S_OK;
    }

    // Set at construction and constant from then on; GetProps hands out copies, so callers hold no
    // pointers into these fields.
    const std::u16string name_;
    const std::u16string type_;
    const std::u16string address_;
    const std::vector<BYTE> entryId_;
};

// The search key of a recipient: "TYPE:ADDRESS" in capitals with its terminator, from a one-off
// PR_ENTRYID or else the entry's wide address type and address. Empty when neither is there.
std::string RecipientSearchKey(const ADRENTRY& entry) {
    std::u16string name, type, address;
    const SPropValue* id = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID);
    // A readable one-off identifier wins over the separate properties. The display name is read
    // only because the parser delivers it; it has no part in the key.
    if (id == nullptr || !ReadOneOffEntryId(id->Value.bin.lpb, id->Value.bin.cb, name, type, address)) {
        // Only the wide variants are looked up here, and both must be present with a text.
        const SPropValue* wideType = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ADDRTYPE_W);
        const SPropValue* wideAddress = PpropFindProp(entry.rgPropVals, entry.cValues, PR_EMAIL_ADDRESS_W);
        if (wideType == nullptr || wideAddress == nullptr || wideType->Value.lpszW == nullptr ||
            wideAddress->Value.lpszW == nullptr) {
            return {};
        }
        // Both texts are assigned afresh, because a failed ReadOneOffEntryId may have left part of
        // its result in them.
        type = reinterpret_cast<const char16_t*>(wideType->Value.lpszW);
        address = reinterpret_cast<const char16_t*>(wideAddress->Value.lpszW);
    }
    std::string key = win32::Utf16ToUtf8(type + u":" + address);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    // With the terminator inside the string, size() is already the length that PrepareRecips puts
    // in the binary value. A computed key thus has at least the colon and the terminator, so an
    // empty string can stand for "no key".
    key.push_back('\0');
    return key;
}

// The address book of one-off entries: CreateOneOff, OpenEntry of a one-off identifier,
// CompareEntryIDs and PrepareRecips; nothing else is served yet.
class CAddrBook final : public PropObject<IAddrBook, IID_IAddrBook> {
public:
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID, ULONG, ULONG* lpulObjType,
                                    LPUNKNOWN* lppUnk) override {
        // The asked interface and the flags are not looked at. Zero bytes with a null pointer pass
        // this test but are then rejected by ReadOneOffEntryId.
        if (lppUnk == nullptr || lpulObjType == nullptr || (cbEntryID != 0 && lpEntryID == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        std::u16string name, type, address;
        if (!ReadOneOffEntryId(reinterpret_cast<const BYTE*>(lpEntryID), cbEntryID, name, type, address)) {
            return MAPI_E_UNKNOWN_ENTRYID;
        }
        // The identifier is kept byte for byte, so PR_ENTRYID of the opened user equals the one it
        // was opened with.
        const auto* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
        *lppUnk = new COneOffUser(std::move(name), std::move(type), std::move(address),
                                  std::vector<BYTE>(bytes, bytes + cbEntryID));
        *lpulObjType = MAPI_MAILUSER;
        return S_OK;
    }
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG,
                                          ULONG* result) override {
        // The comparison is on plain bytes: two empty identifiers are equal, while two one-offs
        // for the same address with another display name or other letter case are different.
        if (result == nullptr || (cb1 != 0 && id1 == nullptr) || (cb2 != 0 && id2 == nullptr)) {
            return MAPI_E_INVALID_PARAMETER;
        }
        *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(id1, id2, cb1) == 0) ? TRUE : FALSE;
        return S_OK;
    }
    [[nodiscard]] HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* size,
                                       LPENTRYID* entryId) override {
        // Only the display name may be null, in which case it becomes an empty text; the same
        // flags decide the form of all three texts.
        if (type == nullptr || address == nullptr || size == nullptr || entryId == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        return BuildOneOffEntryId(TextArgument(name, flags), TextArgument(type, flags),
                                  TextArgument(address, flags), size, entryId);
    }
    [[nodiscard]] HRESULT NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*,
                                   LPENTRYID*) override {
        return MAPI_E_NO_SUPPORT;
    }
    // Entries that carry an entry ID are resolved already. An entry with an SMTP address gets the
    // one-off entry ID of its display name (the address when it has none) and address; the others
    // stay as they are, and MAPI_E_NOT_FOUND says that some were left unresolved.
    [[nodiscard]] HRESULT ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST list) override {
        if (list == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        bool unresolved = false;
        for (ULONG k = 0; k < list->cEntries; ++k) {
            ADRENTRY& entry = list->aEntries[k];
            // A return from inside the loop leaves the entries handled before it already
            // rewritten, so a failure does not mean that the list is unchanged.
            if (entry.cValues != 0 && entry.rgPropVals == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            const SPropValue* id = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID);
            // An identifier of zero length counts as missing, and the entry goes on to be
            // resolved.
            if (id != nullptr && id->Value.bin.cb != 0) {
                continue;
            }
            std::u16string type = EntryText(entry, PR_ADDRTYPE_W);
            // Makes the comparison with "SMTP" blind to case: 'a' is 97 and becomes 65, 'A'. An
            // entry typed "smtp" is thus accepted.
            std::transform(type.begin(), type.end(), type.begin(), [](char16_t c) {
                return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
            });
            const std::u16string address = EntryText(entry, PR_EMAIL_ADDRESS_W);
            if (type != u"SMTP" || address.empty()) {
                // Goes on with the rest of the list, so one entry that can't be resolved does not
                // stop the others.
                unresolved = true;
                continue;
            }
            std::u16string name = EntryText(entry, PR_DISPLAY_NAME_W);
            if (name.empty()) {
                name = address;
            }
            ULONG size = 0;
            LPENTRYID oneOff = nullptr;
            // The identifier gets the capital form "SMTP" instead of the spelling in the entry, so
            // it does not depend on the letter case there.
            if (HRESULT hr = BuildOneOffEntryId(name, u"SMTP", address, &size, &oneOff); FAILED(hr)) {
                return hr;
            }
            std::vector<SPropValue> values;
            for (ULONG v = 0; v < entry.cValues; ++v) {
                const ULONG valueId = PROP_ID(entry.rgPropVals[v].ulPropTag);
                // Filtering by property ID drops the narrow and the wide display name as well as
                // an empty entry identifier, so the two values added below are the sole ones of
                // their property.
                if (valueId != PROP_ID(PR_ENTRYID) && valueId != PROP_ID(PR_DISPLAY_NAME_W)) {
                    values.push_back(entry.rgPropVals[v]);
                }
            }
            // Both values only borrow their data, from the identifier block and from the local
            // name. They must stay valid until ReplaceEntryValues has made its deep copies, which
            // is why the block is freed after that call and before its result is tested.
            SPropValue added[2] = {};
            added[0].ulPropTag = PR_ENTRYID;
            added[0].Value.bin = {size, reinterpret_cast<LPBYTE>(oneOff)};
            added[1].ulPropTag = PR_DISPLAY_NAME_W;
            added[1].Value.lpszW = reinterpret_cast<LPWSTR>(name.data());
            values.insert(values.end(), std::begin(added), std::end(added));
            const HRESULT hr = ReplaceEntryValues(entry, values);
            MAPIFreeBuffer(oneOff);
            if (FAILED(hr)) {
                return hr;
            }
        }
        return unresolved ? MAPI_E_NOT_FOUND : S_OK;
    }
    [[nodiscard]] HRESULT Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID,
                                  LPTSTR, ULONG) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT GetPAB(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetPAB(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetDefaultDir(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetDefaultDir(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT GetSearchPath(ULONG, LPSRowSet*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetSearchPath(ULONG, LPSRowSet) override { return MAPI_E_NO_SUPPORT; }
    // Each entry gets the asked tags first (PR_SEARCH_KEY computed, others as held or a
    // MAPI_E_NOT_FOUND error), then its other values; its value array is replaced.
    [[nodiscard]] HRESULT PrepareRecips(ULONG, LPSPropTagArray tags, LPADRLIST list) override {
        if (list == nullptr) {
            return MAPI_E_INVALID_PARAMETER;
        }
        // A null tag list asks for nothing; the entries are still rebuilt, with the values they
        // had.
        const ULONG asked = tags == nullptr ? 0 : tags->cValues;
        for (ULONG k = 0; k < list->cEntries; ++k) {
            ADRENTRY& entry = list->aEntries[k];
            if (entry.cValues != 0 && entry.rgPropVals == nullptr) {
                return MAPI_E_INVALID_PARAMETER;
            }
            // Must live until ReplaceEntryValues returns, since a search key value points into
            // this string. It has to be computed first, while the entry still has its old values.
            const std::string key = RecipientSearchKey(entry);
            std::vector<SPropValue> values;
            for (ULONG t = 0; t < asked; ++t) {
                const ULONG tag = tags->aulPropTag[t];
                SPropValue value{};
                // When no key can be computed, a search key that the entry already holds is taken
                // by the next branch, and failing that the slot becomes an error.
                if (tag == PR_SEARCH_KEY && !key.empty()) {
                    value.ulPropTag = tag;
                    value.Value.bin.cb = static_cast<ULONG>(key.size());
                    value.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(key.data()));
                } else if (const SPropValue* held = PpropFindProp(entry.rgPropVals, entry.cValues, tag)) {
                    // A shallow copy: its pointers still lead into the entry's old array.
                    value = *held;
                } else {
                    // The slot is filled even when nothing is found, so the value at position t
                    // answers the asked tag at position t.
                    value.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
                    value.Value.err = MAPI_E_NOT_FOUND;
                }
                values.push_back(value);
            }
            for (ULONG v = 0; v < entry.cValues; ++v) {
                const ULONG id = PROP_ID(entry.rgPropVals[v].ulPropTag);
                // True when the property is not among the asked ones, compared by ID. Asked for
                // PR_SEARCH_KEY, an entry with a display name and a search key ends as search key,
                // display name, with no second search key. With a null tag list both range ends
                // are null, the range is empty and each value is kept.
                const bool first = std::none_of(tags == nullptr ? nullptr : tags->aulPropTag,
                                                tags == nullptr ? nullptr : tags->aulPropTag + asked,
                                                [id](ULONG tag) { return PROP_ID(tag) == id; });
                if (first) {
                    values.push_back(entry.rgPropVals[v]);
                }
            }
            if (HRESULT hr = ReplaceEntryValues(entry, values); FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    }

private:
    // The entry's values replaced by deep copies of `values` (which may point into the old ones).
    static HRESULT ReplaceEntryValues(ADRENTRY& entry, const std::vector<SPropValue>& values) {
        // The new array is completed before the old one is freed, both because the values may
        // point into the old one and because a failure then leaves the entry as it was. The
        // entry's array must have come from MAPIAllocateBuffer, since it is freed here.
        LPSPropValue copied = nullptr;
        if (HRESULT hr = MAPIAllocateBuffer(
                static_cast<ULONG>(std::max<size_t>(1, values.size()) * sizeof(SPropValue)),
                reinterpret_cast<void**>(&copied));
            FAILED(hr)) {
            return hr;
        }
        for (std::size_t v = 0; v < values.size(); ++v) {
            // The data of each value is linked to the new array, so one MAPIFreeBuffer releases it
            // all, here on failure and later by the owner of the list.
            if (SCODE sc = PropCopyMore(&copied[v], &values[v], MAPIAllocateMore, copied); FAILED(sc)) {
                MAPIFreeBuffer(copied);
                return sc;
            }
        }
        MAPIFreeBuffer(entry.rgPropVals);
        entry.rgPropVals = copied;
        entry.cValues = static_cast<ULONG>(values.size());
        return S_OK;
    }

    // An entry's text value, wide or narrow; empty when it has neither.
    static std::u16string EntryText(const ADRENTRY& entry, ULONG wideTag) {
        // The wide value is preferred; a null text pointer counts as missing and lets the narrow
        // one be tried.
        if (const SPropValue* wide = PpropFindProp(entry.rgPropVals, entry.cValues, wideTag);
            wide != nullptr && wide->Value.lpszW != nullptr) {
            return reinterpret_cast<const char16_t*>(wide->Value.lpszW);
        }
        // The same property ID with the narrow type; its text is read as UTF-8.
        const ULONG narrowTag = CHANGE_PROP_TYPE(wideTag, PT_STRING8);
        if (const SPropValue* narrow = PpropFindProp(entry.rgPropVals, entry.cValues, narrowTag);
            narrow != nullptr && narrow->Value.lpszA != nullptr) {
            return win32::Utf8ToUtf16(narrow->Value.lpszA);
        }
        return {};
    }
};

// The progress object DoProgressDialog hands out: no dialog, every call told to `record` (which
// reaches the support object, on which it holds a reference) as "Progress.<method>" with its numbers.
class CRecordingProgress final : public IMAPIProgress {
public:
    CRecordingProgress(IUnknown* owner, std::function<void(const char*, std::string)> record)
        : owner_(owner), record_(std::move(record)) {
        // The record function made in DoProgressDialog holds a bare pointer to the support object.
        // This reference keeps that object alive for as long as the provider holds the progress
        // object.
        owner_->AddRef();
    }

    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        *object = nullptr;
        // Only IID_IUnknown is answered; for other identifiers the output stays null.
        if (riid != IID_IUnknown) {
            return E_NOINTERFACE;
        }
        *object = this;
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.AddRef(); }
    ULONG Release() override {
        const ULONG left = refs_.Release();
        if (left == 0) {
            // Recorded before the delete, as the function is a member and the support object it
            // reaches may lose its last reference in the destructor. The count was saved in a
            // local, so nothing of the object is read after it is gone.
            record_("Progress.Release", "");
            delete this;
        }
        return left;
    }
    [[nodiscard]] HRESULT Progress(ULONG value, ULONG count, ULONG total) override {
        // The three numbers are joined by spaces: value 50, count 1 and total 2 are recorded as
        // "50 1 2".
        record_("Progress.Progress",
                std::to_string(value) + " " + std::to_string(count) + " " + std::to_string(total));
        return S_OK;
    }
    [[nodiscard]] HRESULT GetFlags(ULONG* flags) override {
        return Answer("Progress.GetFlags", flags, flags_);
    }
    [[nodiscard]] HRESULT GetMax(ULONG* max) override { return Answer("Progress.GetMax", max, max_); }
    [[nodiscard]] HRESULT GetMin(ULONG* min) override { return Answer("Progress.GetMin", min, min_); }
    // A null pointer leaves that limit as it is, and the record shows the limits now in force, not
    // the arguments. Starting from the defaults, a call that gives only a maximum of 500 is
    // recorded as "1 500 0".
    [[nodiscard]] HRESULT SetLimits(ULONG* min, ULONG* max, ULONG* flags) override {
        if (min != nullptr) {
            min_ = *min;
        }
        if (max != nullptr) {
            max_ = *max;
        }
        if (flags != nullptr) {
            flags_ = *flags;
        }
        record_("Progress.SetLimits",
                std::to_string(min_) + " " + std::to_string(max_) + " " + std::to_string(flags_));
        return S_OK;
    }

private:
    // Private, so that the object can end only through Release.
    ~CRecordingProgress() { owner_->Release(); }
    // The call is recorded before the pointer is tested, so a call with a null pointer shows in
    // the log as well.
    HRESULT Answer(const char* method, ULONG* out, ULONG value) {
        record_(method, "");
        if (out == nullptr) {
            return E_INVALIDARG;
        }
        *out = value;
        return S_OK;
    }

    IUnknown* owner_;
    std::function<void(const char*, std::string)> record_;
    RefCount refs_;
    // The limits reported until SetLimits replaces them.
    ULONG min_ = 1;
    ULONG max_ = 1000;
    ULONG flags_ = 0;
};

}  // namespace

// ---- One-off identifiers

HRESULT BuildOneOffEntryId(const std::u16string& name, const std::u16string& addressType,
                           const std::u16string& address, ULONG* size, LPENTRYID* entryId) {
    if (size == nullptr || entryId == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The layout is 4 zero bytes, the 16-byte one-off UID, version, flags, and then name, type and
    // address as zero-terminated UTF-16. For "A", "SMTP" and "a@b" that is 24 + 4 + 10 + 8 = 46
    // bytes. The texts must hold no zero character, because ReadOneOffEntryId ends a text at the
    // first one.
    std::vector<BYTE> bytes(4, 0);
    bytes.insert(bytes.end(), MAPI_ONE_OFF_UID.ab, MAPI_ONE_OFF_UID.ab + 16);
    const WORD version = 0;
    const WORD flags = MAPI_ONE_OFF_UNICODE | MAPI_ONE_OFF_NO_RICH_INFO;
    // The numbers and characters are written low byte first by hand, so the layout does not depend
    // on the machine's byte order; ReadOneOffEntryId puts them together in the same way.
    bytes.push_back(static_cast<BYTE>(version));
    bytes.push_back(static_cast<BYTE>(version >> 8));
    bytes.push_back(static_cast<BYTE>(flags));
    bytes.push_back(static_cast<BYTE>(flags >> 8));
    for (const std::u16string* text : {&name, &addressType, &address}) {
        for (char16_t c : *text) {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    }
    // The limit of 16,777,215 bytes also ensures that the size fits the ULONG that AllocateCopy
    // reports.
    if (bytes.size() > 0xFFFFFF) {
        return MAPI_E_INVALID_PARAMETER;
    }
    return AllocateCopy(bytes, size, entryId);
}

bool ReadOneOffEntryId(const BYTE* bytes, ULONG size, std::u16string& name, std::u16string& addressType,
                       std::u16string& address) {
    // The fixed part is 24 bytes: leading bytes, UID, version and flags. A shorter identifier is
    // rejected before any field is read; the leading bytes and the version are not examined.
    constexpr ULONG kHeader = 4 + 16 + 2 + 2;
    if (bytes == nullptr || size < kHeader || std::memcmp(bytes + 4, MAPI_ONE_OFF_UID.ab, 16) != 0) {
        return false;
    }
    // The flags follow the version, at offset 4 + 16 + 2 = 22.
    const WORD flags = static_cast<WORD>(bytes[22] | (bytes[23] << 8));
    const bool unicode = (flags & MAPI_ONE_OFF_UNICODE) != 0;
    ULONG at = kHeader;
    // The texts are filled as they are read, so after a false result they may hold a part of the
    // identifier and should not be used.
    for (std::u16string* text : {&name, &addressType, &address}) {
        text->clear();
        if (unicode) {
            for (;;) {
                // The position does not pass the size, so this unsigned subtraction can't wrap.
                // Fewer than two bytes left means that the text has no terminator.
                if (size - at < 2) {
                    return false;
                }
                const char16_t c = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
                at += 2;
                if (c == 0) {
                    break;
                }
                *text += c;
            }
        } else {
            // The search is bounded by the bytes that are left; with none left it finds nothing
            // and the identifier is rejected.
            const void* end = std::memchr(bytes + at, 0, size - at);
            if (end == nullptr) {
                return false;
            }
            const auto length = static_cast<ULONG>(static_cast<const BYTE*>(end) - (bytes + at));
            *text = win32::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes + at), length));
            // Steps over the text and its terminator.
            at += length + 1;
        }
    }
    // The last text must end exactly where the identifier ends: the 46-byte example of
    // BuildOneOffEntryId with one byte added is rejected.
    return at == size;
}

// ---- MapiHost

namespace {

// The hosts alive, oldest first: MAPI's client functions use the last.
std::mutex g_hostsMutex;
// Plain pointers that own nothing: the constructor adds its host and the destructor takes it out,
// both under g_hostsMutex.
std::vector<MapiHost*> g_hosts;

}  // namespace

// Returns null when no host exists. The lock covers the lookup only, so the caller must see to it
// that the host lives while the pointer is in use.
MapiHost* MapiHost::Current() {
    std::lock_guard lock(g_hostsMutex);
    return g_hosts.empty() ? nullptr : g_hosts.back();
}

void MapiHost::SetServiceFile(std::string path) {
    std::lock_guard lock(mutex_);
    serviceFile_ = std::move(path);
}

// A file set with SetServiceFile comes first, then mapisvc.inf in the provider folder; with
// neither there is nothing to read. The text may have been changed even when the result is false.
bool MapiHost::ReadServiceFile(std::string* text) {
    std::string path;
    {
        // The path is copied out so that the lock is not held while the file is read.
        std::lock_guard lock(mutex_);
        path = !serviceFile_.empty()     ? serviceFile_
               : providerFolder_.empty() ? ""
                                         : providerFolder_ + "mapisvc.inf";
    }
    if (path.empty()) {
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    text->clear();
    char chunk[4096];
    std::size_t got = 0;
    // A service file is a few kilobytes: a larger one is not read whole.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text->size() < (1u << 20)) {
        text->append(chunk, got);
    }
    // The loop stops once 1,048,576 bytes are reached, and the same limit here turns that into a
    // failure, so a cut text is not reported as read; a file of exactly that size is refused too.
    // The error state has to be asked before the file is closed.
    const bool read = std::ferror(file) == 0 && text->size() < (1u << 20);
    std::fclose(file);
    return read;
}

MapiHost::MapiHost() {
    {
        std::lock_guard lock(g_hostsMutex);
        g_hosts.push_back(this);
    }
    // The columns the table starts with. PR_ROWID is its index column, by which ModifyStatusRow
    // and DeleteStatusRow find a row.
    SizedSPropTagArray<4> columns{4, {PR_ROWID, PR_RESOURCE_TYPE, PR_PROVIDER_DISPLAY_A, PR_STATUS_CODE}};
    if (FAILED(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                           kDynamicTable, PR_ROWID, columns.AsTagArray(), &statusData_))) {
        statusData_ = nullptr;  // GetStatusTable answers MAPI_E_NOT_ENOUGH_MEMORY then
    }
}

// Support objects must be gone by now, because their destructors still call the host for
// notifications, routes and status rows.
MapiHost::~MapiHost() {
    {
        std::lock_guard lock(g_hostsMutex);
        // Taken off the list first, so that Current stops handing out a host that is being torn
        // down.
        g_hosts.erase(std::remove(g_hosts.begin(), g_hosts.end(), this), g_hosts.end());
    }
    if (statusData_ != nullptr) {
        statusData_->Release();
    }
    // Each entry stands for one successful LoadLibraryA, undone here once. Objects whose code
    // lives in these libraries must have been released before this point.
    for (auto& [name, module] : libraries_) {
        FreeLibrary(module);
    }
}

void MapiHost::SetProviderFolder(std::string folder) {
    // Paths are made by plain joining, so the folder needs its closing slash: "/opt/p" is stored
    // as "/opt/p/". An empty folder stays empty, which means that none is set.
    if (!folder.empty() && folder.back() != '/') {
        folder.push_back('/');
    }
    std::lock_guard lock(mutex_);
    providerFolder_ = std::move(folder);
}

// A library is loaded once per name and kept until the host ends; callers share the handle and
// must not free it. The lock is held over lookup and load, so two threads asking for the same name
// can't both load it.
HRESULT MapiHost::LoadProviderLibrary(const std::string& name, HMODULE* module, std::string* error) {
    std::lock_guard lock(mutex_);
    if (const auto found = libraries_.find(name); found != libraries_.end()) {
        *module = found->second;
        return S_OK;
    }
    // A bare name is looked for in the provider folder: "mail.so" with "/opt/p/" becomes
    // "/opt/p/mail.so". A name with a slash, or with no folder set, goes to the loader unchanged.
    const std::string path =
        name.find('/') == std::string::npos && !providerFolder_.empty() ? providerFolder_ + name : name;
    HMODULE loaded = LoadLibraryA(path.c_str());
    if (loaded == nullptr) {
        if (error != nullptr) {
            *error = "cannot load " + name + " (error " + std::to_string(GetLastError()) + ")";
        }
        // Failures are not remembered, so a later call with the same name tries again.
        return MAPI_E_NOT_FOUND;
    }
    // Stored under the name as given, not under the path built from it.
    libraries_[name] = loaded;
    *module = loaded;
    return S_OK;
}

FARPROC MapiHost::EntryPoint(HMODULE module, const char* name) {
    return GetProcAddress(module, name);
}

CSupport* MapiHost::NewSupport(SupportKind kind, const std::string& profile, const MAPIUID& ownSection,
                               ULONG resourceType) {
    // Each support object gets a number of its own, which becomes the PR_ROWID of its status row.
    // The lock guards only the counter.
    ULONG rowId = 0;
    {
        std::lock_guard lock(mutex_);
        rowId = nextRowId_++;
    }
    return new CSupport(*this, kind, profile, ownSection, resourceType, rowId);
}

HRESULT MapiHost::GetStatusTable(ULONG, LPMAPITABLE* table) {
    if (table == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The constructor leaves the table null when it could not be created; the failure shows here
    // and in ModifyStatusRow.
    if (statusData_ == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The view is made on the shared table data, without a sort order.
    return statusData_->HrGetView(nullptr, nullptr, 0, table);
}

HRESULT MapiHost::ModifyStatusRow(ULONG rowId, ULONG resourceType, ULONG count, const SPropValue* values,
                                  ULONG flags) {
    if (statusData_ == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    std::lock_guard lock(mutex_);
    // The row is built in layers, where a later value replaces an earlier one: the existing row,
    // then the given values, then the three fixed columns.
    SPropValue key{};
    key.ulPropTag = PR_ROWID;
    key.Value.l = static_cast<LONG>(rowId);
    LPSRow existing = nullptr;
    ULONG position = 0;
    // With STATUS_ROW_REPLACE the old row is not even looked up, so columns that are not given
    // again are lost. A failed lookup is taken to mean that there is no row yet, and the row
    // starts empty.
    if ((flags & STATUS_ROW_REPLACE) == 0 && FAILED(statusData_->HrQueryRow(&key, &existing, &position))) {
        existing = nullptr;
    }
    std::vector<SPropValue> row;
    // Keeps one value per property ID whatever its type: if the row holds PR_STATUS_CODE 1 and 2
    // is given, the row ends with the single value 2 in the old position.
    auto put = [&row](const SPropValue& value) {
        for (SPropValue& present : row) {
            if (PROP_ID(present.ulPropTag) == PROP_ID(value.ulPropTag)) {
                present = value;
                return;
            }
        }
        row.push_back(value);
    };
    if (existing != nullptr) {
        for (ULONG i = 0; i < existing->cValues; ++i) {
            // Only the value structures are copied; their texts and binaries stay in the queried
            // row, which is therefore freed after HrModifyRow.
            put(existing->lpProps[i]);
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        put(values[i]);
    }
    SPropValue type{};
    type.ulPropTag = PR_RESOURCE_TYPE;
    type.Value.l = static_cast<LONG>(resourceType);
    SPropValue objectType{};
    objectType.ulPropTag = PR_OBJECT_TYPE;
    objectType.Value.l = static_cast<LONG>(MAPI_STATUS);
    // These come last so that a provider can't move its row to another number or change its
    // resource type through the values it passes.
    put(key);
    put(type);
    put(objectType);
    SRow newRow{0, static_cast<ULONG>(row.size()), row.data()};
    const HRESULT hr = statusData_->HrModifyRow(&newRow);
    if (existing != nullptr) {
        MAPIFreeBuffer(existing);
    }
    return hr;
}

// The destructor of a support object calls this even if the provider had not set a status row, so
// the result of the delete is ignored.
void MapiHost::DeleteStatusRow(ULONG rowId) {
    if (statusData_ == nullptr) {
        return;
    }
    SPropValue key{};
    key.ulPropTag = PR_ROWID;
    key.Value.l = static_cast<LONG>(rowId);
    static_cast<void>(statusData_->HrDeleteRow(&key));
}

void MapiHost::RegisterProviderUid(const MAPIUID& uid, CSupport* support) {
    std::lock_guard lock(mutex_);
    // A second registration of the same UID replaces the first. The pointer is not counted as a
    // reference, so ForgetSupport has to remove it before the support object is gone.
    routes_[UidHex(uid)] = support;
}

void MapiHost::ForgetSupport(CSupport* support) {
    std::lock_guard lock(mutex_);
    // One support object may have registered several UIDs, so the whole map is searched; erase
    // gives the next position, which keeps the walk valid.
    for (auto it = routes_.begin(); it != routes_.end();) {
        it = it->second == support ? routes_.erase(it) : std::next(it);
    }
}

HRESULT MapiHost::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    if (lpEntryID == nullptr || lpulObjType == nullptr || lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    // The UID ends at byte 4 + 16 = 20, and a shorter identifier can't be routed.
    if (cbEntryID < 20) {
        return MAPI_E_INVALID_ENTRYID;
    }
    const auto* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
    // One-off identifiers belong to no provider and are served by the address book, without a look
    // at the routes.
    if (std::memcmp(bytes + 4, MAPI_ONE_OFF_UID.ab, 16) == 0) {
        LPADRBOOK book = nullptr;
        if (HRESULT hr = OpenAddressBook(&book); FAILED(hr)) {
            return hr;
        }
        const HRESULT hr = book->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
        book->Release();
        return hr;
    }
    LPMSLOGON logon = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Logon takes the support object's lock while the host's lock is held. The order is thus
        // host first, support second: a CSupport method must release its own lock before calling a
        // host method that locks.
        const auto found = routes_.find(UidKey(bytes + 4));
        if (found != routes_.end()) {
            logon = found->second->Logon();
        }
        if (logon != nullptr) {
            // The reference is taken under the lock, so the logon can't vanish between lookup and
            // call. The call itself runs with the lock released, as the provider may call the host
            // again from inside it.
            logon->AddRef();
        }
    }
    // Covers both an unregistered UID and a support object whose logon has not been set yet.
    if (logon == nullptr) {
        return MAPI_E_UNKNOWN_ENTRYID;
    }
    const HRESULT hr = logon->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk);
    logon->Release();
    return hr;
}

void MapiHost::SetSpoolerWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    spoolerWake_ = std::move(wake);
}

void MapiHost::WakeSpooler() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        // The function is copied and run outside the lock, so it may itself call the host. A wake
        // already under way can still run the old function after SetSpoolerWake has replaced it.
        wake = spoolerWake_;
    }
    if (wake) {
        wake();
    }
}

// Each call makes a new address book, and the caller must release it.
HRESULT MapiHost::OpenAddressBook(LPADRBOOK* book) {
    if (book == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *book = new CAddrBook;
    return S_OK;
}

// ---- CSupport

CSupport::CSupport(MapiHost& host, SupportKind kind, std::string profile, const MAPIUID& ownSection,
                   ULONG resourceType, ULONG rowId)
    : host_(host),
      kind_(kind),
      profile_(std::move(profile)),
      ownSection_(ownSection),
      resourceType_(resourceType),
      rowId_(rowId) {}

CSupport::~CSupport() {
    // Drops the subscriptions that the provider did not end itself.
    for (ULONG_PTR connection : connections_) {
        static_cast<void>(host_.Notifications().Unsubscribe(connection));
    }
    // Waits for the host's lock, so a lookup in MapiHost::OpenEntry that is using this object's
    // pointer ends before the members are destroyed.
    host_.ForgetSupport(this);
    host_.DeleteStatusRow(rowId_);
}

HRESULT CSupport::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    if (riid == IID_IUnknown || riid == IID_IMAPISup) {
        AddRef();
        *object = static_cast<IMAPISupport*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CSupport::Release() {
    // The count is kept in a local, because the object may not be read after the delete.
    const ULONG left = refs_.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

// Returns a copy, which later calls do not change.
std::vector<SupportCall> CSupport::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool CSupport::Called(const std::string& method) const {
    std::lock_guard lock(mutex_);
    // Compares the full recorded name, so calls on a progress object are found as
    // "Progress.SetLimits" and the like.
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const SupportCall& call) { return call.method == method; });
}

std::size_t CSupport::CallCount(const std::string& method) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        calls_.begin(), calls_.end(), [&](const SupportCall& call) { return call.method == method; }));
}

// The pointers are stored without a reference. Whoever sets them must keep both objects alive, or
// set null before they go.
void CSupport::SetLogon(LPMSLOGON logon, LPMDB store) {
    std::lock_guard lock(mutex_);
    logon_ = logon;
    store_ = store;
}

// No reference is added for the caller; MapiHost::OpenEntry takes its own while it still holds the
// host's lock.
LPMSLOGON CSupport::Logon() const {
    std::lock_guard lock(mutex_);
    return logon_;
}

LPMDB CSupport::Store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// Returns the given result unchanged, so a method can end with one call to it. Arguments are
// evaluated before the call, so work written as the result argument is finished by the time its
// entry is logged. If a provider calls this object during that work, the inner call comes before
// the outer one in the log.
HRESULT CSupport::Record(const char* method, std::string detail, HRESULT result) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(SupportCall{method, std::move(detail)});
        observer = observer_;
    }
    if (observer) {
        observer(method);  // outside the lock: the observer may call the provider back
    }
    return result;
}

void CSupport::SetCallObserver(std::function<void(const std::string& method)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

HRESULT CSupport::GetLastError(HRESULT hResult, ULONG, LPMAPIERROR* lppMAPIError) {
    // No error description is offered: the output is null together with S_OK, and the asked result
    // code goes to the log as its bytes in memory order.
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    return Record("GetLastError", Hex(&hResult, sizeof hResult), S_OK);
}

HRESULT CSupport::GetMemAllocRoutines(LPALLOCATEBUFFER* allocateBuffer, LPALLOCATEMORE* allocateMore,
                                      LPFREEBUFFER* freeBuffer) {
    // All three outputs are required, and none is written if one is null.
    if (allocateBuffer == nullptr || allocateMore == nullptr || freeBuffer == nullptr) {
        return Record("GetMemAllocRoutines", "null", MAPI_E_INVALID_PARAMETER);
    }
    *allocateBuffer = MAPIAllocateBuffer;
    *allocateMore = MAPIAllocateMore;
    *freeBuffer = MAPIFreeBuffer;
    return Record("GetMemAllocRoutines", "", S_OK);
}

HRESULT CSupport::Subscribe(LPNOTIFKEY lpKey, ULONG ulEventMask, ULONG, LPMAPIADVISESINK lpAdviseSink,
                            ULONG_PTR* lpulConnection) {
    const std::string detail = lpKey != nullptr ? Hex(lpKey->ab, lpKey->cb) : "null";
    const HRESULT hr = host_.Notifications().Subscribe(lpKey, ulEventMask, lpAdviseSink, lpulConnection);
    if (SUCCEEDED(hr)) {
        // Remembered only on success, when the connection number is valid, so that the destructor
        // can end what is still open. The lock ends with this block because Record takes the same
        // one.
        std::lock_guard lock(mutex_);
        connections_.push_back(*lpulConnection);
    }
    return Record("Subscribe", detail, hr);
}

HRESULT CSupport::Unsubscribe(ULONG_PTR ulConnection) {
    {
        // Forgotten first, so that the destructor does not end the same connection again.
        std::lock_guard lock(mutex_);
        connections_.erase(std::remove(connections_.begin(), connections_.end(), ulConnection),
                           connections_.end());
    }
    // The record first: Unsubscribe may wait for a callback that itself calls this object.
    Record("Unsubscribe", std::to_string(ulConnection), S_OK);
    return host_.Notifications().Unsubscribe(ulConnection);
}

HRESULT CSupport::Notify(LPNOTIFKEY lpKey, ULONG cNotification, LPNOTIFICATION lpNotifications,
                         ULONG* lpulFlags) {
    // No flags are reported back to the provider, so the output is set to zero whatever the
    // delivery results in.
    if (lpulFlags != nullptr) {
        *lpulFlags = 0;
    }
    const std::string detail = lpKey != nullptr ? Hex(lpKey->ab, lpKey->cb) : "null";
    return Record("Notify", detail, host_.Notifications().Notify(lpKey, cNotification, lpNotifications));
}

HRESULT CSupport::ModifyStatusRow(ULONG cValues, LPSPropValue lpColumnVals, ULONG ulFlags) {
    // Null is accepted when there are no values; the row then still gets its fixed columns.
    if (cValues != 0 && lpColumnVals == nullptr) {
        return Record("ModifyStatusRow", "null", MAPI_E_INVALID_PARAMETER);
    }
    // Row number and resource type come from this object, so a provider reaches only its own row.
    return Record("ModifyStatusRow", std::to_string(cValues),
                  host_.ModifyStatusRow(rowId_, resourceType_, cValues, lpColumnVals, ulFlags));
}

HRESULT CSupport::OpenProfileSection(LPMAPIUID lpUid, ULONG ulFlags, LPPROFSECT* lppProfileObj) {
    // A null UID means the provider's own section, which the log shows as "own" instead of the
    // UID.
    const MAPIUID uid = lpUid != nullptr ? *lpUid : ownSection_;
    return Record("OpenProfileSection", lpUid != nullptr ? UidHex(uid) : "own",
                  OpenProfileSectionObject(profile_, uid, ulFlags, lppProfileObj));
}

// Refused, but still logged, so that the log shows the provider's attempt.
HRESULT CSupport::RegisterPreprocessor(LPMAPIUID, LPTSTR, LPTSTR, LPSTR, LPSTR, ULONG) {
    return Record("RegisterPreprocessor", "", MAPI_E_NO_SUPPORT);
}

HRESULT CSupport::NewUID(LPMAPIUID lpMuid) {
    if (lpMuid == nullptr) {
        return Record("NewUID", "null", MAPI_E_INVALID_PARAMETER);
    }
    std::random_device random;
    // Four draws of 4 bytes each fill the 16 bytes.
    for (size_t i = 0; i < 16; i += 4) {
        const unsigned value = random();
        std::memcpy(lpMuid->ab + i, &value, 4);
    }
    return Record("NewUID", UidHex(*lpMuid), S_OK);
}

HRESULT CSupport::MakeInvalid(ULONG, LPVOID, ULONG, ULONG) {
    // Only recorded: the objects passed in are not touched.
    return Record("MakeInvalid", "", S_OK);
}

HRESULT CSupport::SpoolerYield(ULONG) {
    return Record("SpoolerYield", "", S_OK);
}

HRESULT CSupport::SpoolerNotify(ULONG ulFlags, LPVOID) {
    Record("SpoolerNotify", Hex(&ulFlags, sizeof ulFlags), S_OK);
    // The one flag that has an effect here; others are just logged. The record is made before the
    // wake, so the log has this call ahead of whatever the woken function causes.
    if ((ulFlags & NOTIFY_READYTOSEND) != 0) {
        host_.WakeSpooler();
    }
    return S_OK;
}

HRESULT CSupport::CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags,
                               ULONG* lpcbEntryID, LPENTRYID* lppEntryID) {
    // Tested before the texts are converted, since TextArgument would turn null into an empty
    // text. Null output pointers are left to BuildOneOffEntryId, which refuses them.
    if (lpszAdrType == nullptr || lpszAddress == nullptr) {
        return Record("CreateOneOff", "null", MAPI_E_INVALID_PARAMETER);
    }
    return Record("CreateOneOff", win32::Utf16ToUtf8(TextArgument(lpszAddress, ulFlags)),
                  BuildOneOffEntryId(TextArgument(lpszName, ulFlags), TextArgument(lpszAdrType, ulFlags),
                                     TextArgument(lpszAddress, ulFlags), lpcbEntryID, lppEntryID));
}

HRESULT CSupport::SetProviderUID(LPMAPIUID lpProviderID, ULONG) {
    if (lpProviderID == nullptr) {
        return Record("SetProviderUID", "null", MAPI_E_INVALID_PARAMETER);
    }
    // From here on the host sends entry identifiers that carry this UID to this object's logon.
    host_.RegisterProviderUid(*lpProviderID, this);
    return Record("SetProviderUID", UidHex(*lpProviderID), S_OK);
}

HRESULT CSupport::CompareEntryIDs(ULONG cbEntry1, LPENTRYID lpEntry1, ULONG cbEntry2, LPENTRYID lpEntry2,
                                  ULONG, ULONG* lpulResult) {
    // Compares bytes as the address book does, without asking the provider that issued the
    // identifiers.
    if (lpulResult == nullptr || (cbEntry1 != 0 && lpEntry1 == nullptr) ||
        (cbEntry2 != 0 && lpEntry2 == nullptr)) {
        return Record("CompareEntryIDs", "null", MAPI_E_INVALID_PARAMETER);
    }
    *lpulResult = cbEntry1 == cbEntry2 && (cbEntry1 == 0 || std::memcmp(lpEntry1, lpEntry2, cbEntry1) == 0);
    return Record("CompareEntryIDs", "", S_OK);
}

HRESULT CSupport::OpenTemplateID(ULONG, LPENTRYID, ULONG, LPMAPIPROP, LPCIID, LPMAPIPROP*, LPMAPIPROP) {
    return Record("OpenTemplateID", "", MAPI_E_NO_SUPPORT);
}

HRESULT CSupport::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulOpenFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    // The log gets at most 24 bytes of the identifier: the 20 up to the end of the UID, used for
    // routing, and 4 more. A shorter identifier is logged whole.
    const std::string detail = lpEntryID != nullptr ? Hex(lpEntryID, std::min<ULONG>(cbEntryID, 24)) : "null";
    return Record("OpenEntry", detail,
                  host_.OpenEntry(cbEntryID, lpEntryID, lpInterface, ulOpenFlags, lpulObjType, lppUnk));
}

HRESULT CSupport::GetOneOffTable(ULONG, LPMAPITABLE*) {
    return Record("GetOneOffTable", "", MAPI_E_NO_SUPPORT);
}
HRESULT CSupport::Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) {
    return Record("Address", "", MAPI_E_NO_SUPPORT);
}
HRESULT CSupport::Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR,
                          ULONG) {
    return Record("Details", "", MAPI_E_NO_SUPPORT);
}
HRESULT CSupport::NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*, LPENTRYID*) {
    return Record("NewEntry", "", MAPI_E_NO_SUPPORT);
}
HRESULT CSupport::DoConfigPropsheet(ULONG_PTR, ULONG, LPTSTR, LPMAPITABLE, LPMAPIPROP, ULONG) {
    return Record("DoConfigPropsheet", "", MAPI_E_NO_SUPPORT);
}
namespace {

// The folders of a copy are handed over as untyped interface pointers: each is asked for the folder
// interface (every interface answers QueryInterface), so that an object of another kind (a store, a
// message) is refused rather than called through the wrong table. Empty when it is not a folder.
sorvan::Holder<IMAPIFolder> SupportCopyFolderOf(LPVOID object) {
    LPVOID folder = nullptr;
    // Expects a live COM object; SupportCopyBetween has already turned null away.
    if (FAILED(static_cast<LPUNKNOWN>(object)->QueryInterface(IID_IMAPIFolder, &folder))) {
        return nullptr;
    }
    return sorvan::Holder<IMAPIFolder>(static_cast<LPMAPIFOLDER>(folder));
}

// Runs a copy between two folders: MAPI_E_INVALID_PARAMETER for a null one,
// MAPI_E_INTERFACE_NOT_SUPPORTED for an object that is not a folder.
template <typename Copy>
HRESULT SupportCopyBetween(LPVOID source, LPVOID dest, Copy copy) {
    if (source == nullptr || dest == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Both holders stay in scope until the copy has returned, so the plain pointers passed to it
    // remain valid meanwhile.
    const sorvan::Holder<IMAPIFolder> from = SupportCopyFolderOf(source);
    const sorvan::Holder<IMAPIFolder> to = SupportCopyFolderOf(dest);
    return from != nullptr && to != nullptr ? copy(from.get(), to.get()) : MAPI_E_INTERFACE_NOT_SUPPORTED;
}

}  // namespace

HRESULT CSupport::CopyMessages(LPCIID, LPVOID lpSrcFolder, LPENTRYLIST lpMsgList, LPCIID, LPVOID lpDestFolder,
                               ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
    // The interface identifiers, the window and the progress object are ignored; the folder
    // interface is asked of the objects themselves.
    return Record("CopyMessages", Hex(&ulFlags, sizeof ulFlags),
                  SupportCopyBetween(lpSrcFolder, lpDestFolder, [&](LPMAPIFOLDER from, LPMAPIFOLDER to) {
                      return CopyMessagesBetween(from, lpMsgList, to, ulFlags);
                  }));
}

HRESULT CSupport::CopyFolder(LPCIID, LPVOID lpSrcFolder, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID,
                             LPVOID lpDestFolder, LPTSTR lpszNewFolderName, ULONG_PTR, LPMAPIPROGRESS,
                             ULONG ulFlags) {
    // As with messages, both folders are checked before the copy is started, so a wrong
    // destination does not leave half a copy.
    return Record("CopyFolder", Hex(&ulFlags, sizeof ulFlags),
                  SupportCopyBetween(lpSrcFolder, lpDestFolder, [&](LPMAPIFOLDER from, LPMAPIFOLDER to) {
                      return CopyFolderBetween(from, cbEntryID, lpEntryID, to, lpszNewFolderName, ulFlags);
                  }));
}

HRESULT CSupport::DoCopyTo(LPCIID lpSrcInterface, LPVOID lpSrcObj, ULONG ciidExclude, LPCIID rgiidExclude,
                           LPSPropTagArray lpExcludeProps, ULONG_PTR, LPMAPIPROGRESS, LPCIID lpDestInterface,
                           LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    // The exclusions and the problem list go to CopyObject as they are, while window and progress
    // object are dropped.
    return Record("DoCopyTo", Hex(&ulFlags, sizeof ulFlags),
                  CopyObject(lpSrcInterface, lpSrcObj, ciidExclude, rgiidExclude, lpExcludeProps,
                             lpDestInterface, lpDestObj, ulFlags, lppProblems));
}
HRESULT CSupport::DoCopyProps(LPCIID lpSrcInterface, LPVOID lpSrcObj, LPSPropTagArray lpIncludeProps,
                              ULONG_PTR, LPMAPIPROGRESS, LPCIID lpDestInterface, LPVOID lpDestObj,
                              ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    // The counterpart that copies the listed properties instead of all but the excluded ones.
    return Record("DoCopyProps", Hex(&ulFlags, sizeof ulFlags),
                  CopyObjectProps(lpSrcInterface, lpSrcObj, lpIncludeProps, lpDestInterface, lpDestObj,
                                  ulFlags, lppProblems));
}
HRESULT CSupport::DoProgressDialog(ULONG_PTR, ULONG ulFlags, LPMAPIPROGRESS* lppProgress) {
    // The flags are only logged. On success the provider gets a recording object whose calls land
    // in this object's log under "Progress." names, and it must release that object, since it
    // holds a reference on this one.
    if (lppProgress == nullptr) {
        return Record("DoProgressDialog", Hex(&ulFlags, sizeof ulFlags), E_INVALIDARG);
    }
    *lppProgress = new CRecordingProgress(this, [this](const char* method, std::string detail) {
        (void)Record(method, std::move(detail), S_OK);
    });
    return Record("DoProgressDialog", Hex(&ulFlags, sizeof ulFlags), S_OK);
}
HRESULT CSupport::ReadReceipt(ULONG, LPMESSAGE lpReadMessage, LPMESSAGE* lppEmptyMessage) {
    // The pointer is read as well as required: it must already lead to the message that is to be
    // filled.
    if (lppEmptyMessage == nullptr) {
        return Record("ReadReceipt", "null", MAPI_E_INVALID_PARAMETER);
    }
    return Record("ReadReceipt", "", FillReadReceipt(lpReadMessage, *lppEmptyMessage));
}
HRESULT CSupport::PrepareSubmit(LPMESSAGE, ULONG* lpulFlags) {
    // The message is left alone; zeroing the flags gives the caller a defined answer.
    if (lpulFlags != nullptr) {
        *lpulFlags = 0;
    }
    return Record("PrepareSubmit", "", S_OK);
}
HRESULT CSupport::ExpandRecips(LPMESSAGE, ULONG* lpulFlags) {
    // The recipients are not expanded, and the flags are reported as zero.
    if (lpulFlags != nullptr) {
        *lpulFlags = 0;
    }
    return Record("ExpandRecips", "", S_OK);
}
HRESULT CSupport::UpdatePAB(ULONG, LPMESSAGE) {
    return Record("UpdatePAB", "", S_OK);
}
HRESULT CSupport::DoSentMail(ULONG, LPMESSAGE lpMessage) {
    // Store takes and releases the lock before the filing starts, so filing may call this object
    // again. The store passed is the one last given to SetLogon.
    return Record("DoSentMail", lpMessage != nullptr ? "" : "null", FileSentMessage(Store(), lpMessage));
}
HRESULT CSupport::OpenAddressBook(LPCIID, ULONG, LPADRBOOK* lppAdrBook) {
    // Hands out the same kind of one-off address book that MapiHost::OpenEntry uses.
    return Record("OpenAddressBook", "", host_.OpenAddressBook(lppAdrBook));
}
HRESULT CSupport::Preprocess(ULONG, ULONG, LPENTRYID) {
    return Record("Preprocess", "", S_OK);
}
HRESULT CSupport::CompleteMsg(ULONG, ULONG, LPENTRYID) {
    return Record("CompleteMsg", "", S_OK);
}
HRESULT CSupport::StoreLogoffTransports(ULONG* lpulFlags) {
    // The flags are read for the log and not changed.
    return Record("StoreLogoffTransports", lpulFlags != nullptr ? Hex(lpulFlags, sizeof *lpulFlags) : "null",
                  S_OK);
}
HRESULT CSupport::StatusRecips(LPMESSAGE, LPADRLIST) {
    return Record("StatusRecips", "", S_OK);
}

HRESULT CSupport::WrapStoreEntryID(ULONG cbOrigEntry, LPENTRYID lpOrigEntry, ULONG* lpcbWrappedEntry,
                                   LPENTRYID* lppWrappedEntry) {
    std::string library;
    std::vector<StoredProperty> section;
    // The wrapped identifier names the provider's library, which is taken from this object's own
    // profile section. If the section can't be read or has no such property, the name stays empty
    // and is passed on like that.
    if (SUCCEEDED(ReadSection(profile_, ownSection_, section))) {
        for (const auto& [tag, bytes] : section) {
            if (tag == PR_PROVIDER_DLL_NAME_A) {
                // Takes the bytes up to the first zero, or all of them when there is none.
                library.assign(bytes.begin(), std::find(bytes.begin(), bytes.end(), BYTE{0}));
            }
        }
    }
    // The global function is named with "::" because this method of the same name hides it. The
    // log gets its own copy of the library name, so the buffer passed to the function is not
    // affected.
    return Record(
        "WrapStoreEntryID", library,
        ::WrapStoreEntryID(0, library.data(), cbOrigEntry, lpOrigEntry, lpcbWrappedEntry, lppWrappedEntry));
}

HRESULT CSupport::ModifyProfile(ULONG ulFlags) {
    return Record("ModifyProfile", Hex(&ulFlags, sizeof ulFlags), S_OK);
}
HRESULT CSupport::IStorageFromStream(LPUNKNOWN lpUnkIn, LPCIID lpInterface, ULONG ulFlags,
                                     LPSTORAGE* lppStorageOut) {
    // Here too "::" picks the global function, which does the whole work and whose result is
    // returned unchanged.
    return Record("IStorageFromStream", Hex(&ulFlags, sizeof ulFlags),
                  ::HrIStorageFromStream(lpUnkIn, lpInterface, ulFlags, lppStorageOut));
}
HRESULT CSupport::GetSvcConfigSupportObj(ULONG, LPMAPISUP*) {
    return Record("GetSvcConfigSupportObj", "", MAPI_E_NO_SUPPORT);
}

}  // namespace mapi::host

// MAPI's memory functions for the providers, found by name at their start-up (mapi_stub.h): the
// one symbol the host exports for them.
extern "C" __attribute__((visibility("default"))) const SorvanMapiFunctionTable* SorvanMapiFunctions() {
    // A static table, so the returned pointer stays valid after the call. The entries are matched
    // by position and must keep the order of the structure's members, with the version first; C
    // linkage keeps the exported name plain for the lookup.
    static const SorvanMapiFunctionTable table = {kSorvanMapiFunctionsVersion,
                                                  MAPIAllocateBuffer,
                                                  MAPIAllocateMore,
                                                  MAPIFreeBuffer,
                                                  WrapStoreEntryID,
                                                  ScCountNotifications,
                                                  ScCopyNotifications,
                                                  HrAllocAdviseSink,
                                                  HrValidateIPMSubtree,
                                                  MAPIAdminProfiles,
                                                  MAPILogonEx};
    return &table;
}
