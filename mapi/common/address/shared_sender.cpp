/*
 * Works out on whose behalf a message in another user's shared folder is sent, and writes that
 * sender to the message. The owner's name comes from climbing the folder tree, and joined to the
 * domain of the current address it makes the sender's address. Resolving that address tries the
 * contact stores, then the address book, and finally uses the bare address as its own name. The
 * result is gathered in a SharedSender, whose four values are set on the object in one call. A
 * null log prefix turns off the logging in these steps.
 */
#include "mapi/common/address/shared_sender.h"

#include <cctype>
#include <cstring>

#include "lib/base/core/log_hook.h"
#include "mapi/common/address/ab_entry_address.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/common_text.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The low word of each tag is its type, 0x001F for UTF-16 text and 0x0102 for binary, and it
// decides which union member WriteSharedSender has to fill.
constexpr ULONG kPrSentRepresentingEmailW = 0x0065001F;
constexpr ULONG kPrSentRepresentingNameW = 0x0042001F;
constexpr ULONG kPrSentRepresentingEntryId = 0x00410102;
constexpr ULONG kPrSentRepresentingSearchKey = 0x003B0102;
constexpr char16_t kSmtpType[] = u"SMTP";
constexpr ULONG kOwnerOtherMailboxes = 0xFFFFFFFA;  // the parent of another user's top folder
constexpr ULONG kFolderOtherMailboxes = 0xFFFFFFFD;

const WCHAR* WideText(const std::u16string& text) {
    // The pointer is borrowed from `text` and is good only while that string lives unchanged.
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

// The one-off entry ID of (name, "SMTP", address).
HRESULT SmtpOneOff(const std::u16string& name, const std::u16string& address, std::vector<BYTE>* entryId) {
    std::vector<BYTE> made(kSharedSenderEntryIdLimit);
    // Goes in as the buffer's capacity and comes back as the length used, to which the vector is
    // then cut.
    ULONG size = kSharedSenderEntryIdLimit;
    const HRESULT hr =
        CreateOneOffEntryId(WideText(name), WideText(kSmtpType), WideText(address), &size, made.data());
    if (FAILED(hr)) {
        return hr;
    }
    made.resize(size);
    *entryId = std::move(made);
    return S_OK;
}

}  // namespace

HRESULT FindSharedOwnerName(IMsgStore* store, ULONG size, const BYTE* folderId, const char* logPrefix,
                            std::u16string* name) {
    if (store == nullptr || folderId == nullptr || size != kStoreEntryIdSize) {
        return MAPI_E_CORRUPT_DATA;
    }
    // A copy is needed because this identifier is replaced by the parent's on each step of the
    // climb.
    std::vector<BYTE> current(folderId, folderId + size);
    // The limit guarantees an end: a root folder can name itself as its parent, and the climb
    // would otherwise never stop. Running out of steps gives MAPI_E_UNCONFIGURED.
    for (int step = 0; step < kSharedOwnerClimb; ++step) {
        const std::uint32_t freid = HashEntryId(static_cast<ULONG>(current.size()), current.data());
        MapiFolderPtr folder;
        if (FAILED(folder.OpenFromStore(store, static_cast<ULONG>(current.size()),
                                        reinterpret_cast<LPENTRYID>(current.data()), 0))) {
            if (logPrefix != nullptr) {
                LogError("%s: unable to open remote parent folder FREID=%08X for shared message: %s",
                         logPrefix, freid, FormatResult(folder.Result()).Text());
            }
            return folder.Result();
        }
        MapiPropPtr parent;
        if (const HRESULT hr = parent.GetOneProp(PR_PARENT_ENTRYID, folder.Get()); FAILED(hr)) {
            if (logPrefix != nullptr) {
                LogError(
                    "%s: unable to get parent EID of remote parent folder FREID=%08X for shared message: %s",
                    logPrefix, freid, FormatResult(hr).Text());
            }
            return hr;
        }
        const SBinary& id = parent.At(0).Value.bin;
        // Checked before the bytes are copied over a StoreEntryId of exactly this size.
        if (id.cb != kStoreEntryIdSize || id.lpb == nullptr) {
            if (logPrefix != nullptr) {
                LogError(
                    "%s: invalid parent EID FPREID=%08X of remote parent folder FREID=%08X for shared "
                    "message",
                    logPrefix, HashEntryId(id.cb, id.lpb), freid);
            }
            return MAPI_E_CORRUPT_DATA;
        }
        StoreEntryId parentId{};
        std::memcpy(&parentId, id.lpb, kStoreEntryIdSize);
        // The test is on the parent, so the folder now open is the other user's top folder and its
        // display name is the owner's name. Starting from an Inbox directly below that top folder,
        // the first step finds no match and the second one does.
        if (parentId.owner == kOwnerOtherMailboxes && parentId.objectNumber == kFolderOtherMailboxes) {
            MapiPropPtr display;
            const HRESULT hr = display.GetOneProp(PR_DISPLAY_NAME_A, folder.Get());
            if (SUCCEEDED(hr)) {
                // The 8-bit name is taken as UTF-8. A null string gives an empty name with a
                // successful result, so callers can receive an empty owner name.
                const char* text = display.At(0).Value.lpszA;
                *name = win32::Utf8ToUtf16(text != nullptr ? text : "");
            }
            return hr;
        }
        // The bytes belong to `parent`, which goes away at the end of this pass, so they are
        // copied now.
        current.assign(id.lpb, id.lpb + id.cb);
    }
    return MAPI_E_UNCONFIGURED;
}

std::u16string SharedSenderAddress(const std::u16string& ownerName, std::string_view currentAddress) {
    const std::size_t at = currentAddress.find('@');
    std::u16string address =
        at == std::string_view::npos
            ? ownerName
            : ownerName + u"@" + win32::Utf8ToUtf16(std::string(currentAddress.substr(at + 1)));
    if (address.size() > kSharedSenderTextLimit) {
        address.resize(kSharedSenderTextLimit);
    }
    return address;
}

std::vector<BYTE> SmtpSearchKey(const std::u16string& address) {
    std::string text = "SMTP:" + win32::Utf16ToUtf8(address);
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::vector<BYTE> key(text.begin(), text.end());
    key.push_back(0);
    return key;
}

HRESULT ResolveSharedSender(const std::u16string& address, std::initializer_list<IMsgStore*> contactStores,
                            ProfileContext* context, LPMAPISUP support, const char* logPrefix,
                            SharedSender* sender) {
    const std::string text = logPrefix != nullptr ? win32::Utf16ToUtf8(address) : std::string();
    sender->address = address;
    std::size_t storeIndex = 0;
    for (IMsgStore* store : contactStores) {
        // The label goes by position, so callers must list the offline store first. The index
        // advances before the null test, so a missing first store does not shift the label of the
        // second.
        const char* where = storeIndex++ == 0 ? "offline contacts" : "remote domain contacts";
        if (store == nullptr) {
            continue;
        }
        WCHAR contactName[kSharedSenderTextLimit] = {};
        std::vector<BYTE> entryId(kSharedSenderEntryIdLimit);
        ULONG entryIdSize = kSharedSenderEntryIdLimit;
        const HRESULT hr =
            LookupContactBySmtpAddress(address, store, context, kSharedSenderTextLimit, contactName,
                                       &entryIdSize, reinterpret_cast<LPENTRYID>(entryId.data()));
        if (SUCCEEDED(hr)) {
            sender->name = reinterpret_cast<const char16_t*>(contactName);
            // The reported size is capped at the buffer's own, so the resize can only shorten the
            // vector.
            entryId.resize(std::min<ULONG>(entryIdSize, kSharedSenderEntryIdLimit));
            sender->entryId = std::move(entryId);
            sender->searchKey = SmtpSearchKey(address);
            if (logPrefix != nullptr) {
                LogDebug("%s: email address '%s' resolved to '%s' for shared message using %s", logPrefix,
                         text.c_str(), win32::Utf16ToUtf8(sender->name).c_str(), where);
            }
            // The first store that knows the address wins, and neither later stores nor the
            // address book are asked.
            return S_OK;
        }
        if (logPrefix != nullptr) {
            LogWarning("%s: email address '%s' not resolved in %s for shared message: %s", logPrefix,
                       text.c_str(), where, FormatResult(hr).Text());
        }
    }
    std::vector<BYTE> oneOff;
    // Made before the book is opened because it serves twice, as the entry the book is asked to
    // open and as the identifier of the final fallback. A failure here is the only error this
    // function returns, since every later problem ends in the fallback.
    if (const HRESULT hr = SmtpOneOff(address, address, &oneOff); FAILED(hr)) {
        if (logPrefix != nullptr) {
            LogError("%s: unable to create ONE_OFF_EID(%s) for shared message: %s", logPrefix, text.c_str(),
                     FormatResult(hr).Text());
        }
        return hr;
    }
    LPADRBOOK book = nullptr;
    HRESULT hr = support != nullptr ? support->OpenAddressBook(nullptr, 0, &book) : MAPI_E_NO_SUPPORT;
    if (FAILED(hr)) {
        // Makes the pointer reliable as the sign of an open book for the tests below.
        book = nullptr;
        if (logPrefix != nullptr) {
            LogWarning("%s: unable to open address book for resolving email '%s' for shared message: %s",
                       logPrefix, text.c_str(), FormatResult(hr).Text());
        }
    }
    std::string smtp;
    std::u16string bookName;
    MapiPropPtr bookKey;
    if (book != nullptr) {
        hr = GetABEntryAddress(book, static_cast<ULONG>(oneOff.size()),
                               reinterpret_cast<LPENTRYID>(oneOff.data()), &smtp, &bookName, &bookKey);
        book->Release();
        // Compared with S_OK because GetABEntryAddress answers S_FALSE for an entry it cannot
        // open. That is not a failure code, so it is logged as MAPI_E_NOT_FOUND.
        if (hr != S_OK && logPrefix != nullptr) {
            LogWarning("%s: failed to resolve email '%s' using address book for shared message: %s",
                       logPrefix, text.c_str(), FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        }
    }
    const SPropValue& key = bookKey.At(0);
    // The book's answer is used only when it is complete, with name, address and a binary search
    // key. Anything less goes to the fallback, so that the four values are not mixed from two
    // sources.
    if (book != nullptr && hr == S_OK && !bookName.empty() && !smtp.empty() &&
        PROP_TYPE(key.ulPropTag) == PT_BINARY) {
        const std::u16string resolved = win32::Utf8ToUtf16(smtp);
        std::vector<BYTE> made;
        if (const HRESULT created = SmtpOneOff(bookName, resolved, &made); SUCCEEDED(created)) {
            if (logPrefix != nullptr) {
                LogDebug("%s: email '%s' resolved as '%s' for shared message", logPrefix, text.c_str(),
                         smtp.c_str());
            }
            // The book may give another address than the one asked for. It then replaces the
            // address set at the start, so that it agrees with the name, identifier and key.
            sender->address = resolved;
            sender->name = bookName;
            sender->entryId = std::move(made);
            sender->searchKey.assign(key.Value.bin.lpb, key.Value.bin.lpb + key.Value.bin.cb);
            return S_OK;
        } else if (logPrefix != nullptr) {
            LogError("%s: unable to create ONE_OFF_EID(%s) for shared message: %s", logPrefix, smtp.c_str(),
                     FormatResult(created).Text());
        }
    }
    // Nothing knew the address, so it serves as its own display name and the call still succeeds.
    sender->name = address;
    sender->entryId = std::move(oneOff);
    sender->searchKey = SmtpSearchKey(address);
    return S_OK;
}

HRESULT WriteSharedSender(const SharedSender& sender, LPMAPIPROP object) {
    // The values only point into `sender`, which must stay unchanged until SetProps returns.
    SPropValue values[4] = {};
    values[0].ulPropTag = kPrSentRepresentingEmailW;
    values[0].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(sender.address.c_str()));
    values[1].ulPropTag = kPrSentRepresentingNameW;
    values[1].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(sender.name.c_str()));
    values[2].ulPropTag = kPrSentRepresentingEntryId;
    values[2].Value.bin = {static_cast<ULONG>(sender.entryId.size()),
                           const_cast<BYTE*>(sender.entryId.data())};
    values[3].ulPropTag = kPrSentRepresentingSearchKey;
    values[3].Value.bin = {static_cast<ULONG>(sender.searchKey.size()),
                           const_cast<BYTE*>(sender.searchKey.data())};
    // With no problem array requested, trouble with a single property is not reported in detail.
    // Nothing is saved here: SaveChanges is left to the caller.
    return object->SetProps(4, values, nullptr);
}

}  // namespace sorvan
