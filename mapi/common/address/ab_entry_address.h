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

// The contact with `address` in the store's domain contacts, its display name and a one-off ID.
// MAPI_E_NOT_FOUND until the contacts lookup is built.
[[nodiscard]] HRESULT LookupContactBySmtpAddress(const std::u16string& address, IMsgStore* store,
                                                 ProfileContext* context, ULONG nameSize, WCHAR* name,
                                                 ULONG* entryIdSize, LPENTRYID entryId);

}  // namespace sorvan
