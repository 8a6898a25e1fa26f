// What the store, the wrappers and the converter ask of the address book: the SMTP address of
// an address-book entry, and the contact of an SMTP address in the user's contacts.
#pragma once

#include <string>

#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class ProfileContext;

// The SMTP address of an entry as 8-bit text in the ANSI code page: PR_SMTP_ADDRESS_W, else
// PR_EMAIL_ADDRESS_W; with `displayName` its PR_DISPLAY_NAME_W, with `searchKey` its
// PR_SEARCH_KEY. The entry is opened as a mail user, else as a distribution list. S_OK;
// S_FALSE (1) when the book, the size or the ID is missing or neither open works; else the
// error of the failed read. Outputs are written only on S_OK.
[[nodiscard]] HRESULT GetABEntryAddress(LPADRBOOK book, ULONG size, LPENTRYID entryId, std::string* address,
                                        std::u16string* displayName = nullptr,
                                        MapiPropPtr* searchKey = nullptr);

// The contact with `address` in the store's domain contacts: the first folder of the IPM
// subtree owned by the domain (owner 0xFFFFFFFD), and in it the subfolder of the profile's
// domain contacts number. Answers as LookupContactInFolder; MAPI_E_NOT_FOUND when either folder
// is missing; the error of a folder that does not open.
[[nodiscard]] HRESULT LookupContactBySmtpAddress(const std::u16string& address, IMsgStore* store,
                                                 ProfileContext* context, ULONG nameSize, WCHAR* name,
                                                 ULONG* entryIdSize, LPENTRYID entryId);

// The first contact (IPM.Contact with e-mail addresses) of `folder` whose Email1Address is
// `address`, letter case aside (its e-mail address list holding it when the folder does not know
// Email1Address). With `nameSize` its display name into `name`, cut to fit with its terminator;
// with a non-zero *entryIdSize a one-off identifier (display name, "SMTP", address) into
// `entryId`, whose result is answered. MAPI_E_NOT_FOUND when no contact has it;
// MAPI_E_MISSING_REQUIRED_COLUMN for a row without its two columns.
[[nodiscard]] HRESULT LookupContactInFolder(const std::u16string& address, LPMAPIFOLDER folder,
                                            ULONG nameSize, WCHAR* name, ULONG* entryIdSize,
                                            LPENTRYID entryId);

}  // namespace sorvan
