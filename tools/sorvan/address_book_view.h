// What `sorvan ab` shows: the address book of the profile's store as the address book window shows
// it, reached through the logon the provider library hands its host for a store MAPI opened.
#pragma once

#include <string>
#include <vector>

#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

struct ABContainerRow {
    std::string name;
    std::vector<BYTE> entryId;
    ULONG entries = 0;
};

struct ABEntryRow {
    std::string name;
    std::string address;
    bool list = false;
};

struct AddressBookView {
    std::string name;  // the root's
    std::vector<ABContainerRow> containers;
};

// The root's name and its folders with their entry counts. MAPI_E_NOT_FOUND when the provider
// library hands out no address book for the store.
[[nodiscard]] HRESULT ReadAddressBook(IMsgStore* store, AddressBookView* view);
// The entries of the container named `name` (by display name, ignoring case), in the container's
// order (by display name). MAPI_E_NOT_FOUND when there is no such container.
[[nodiscard]] HRESULT ReadAddressBookEntries(IMsgStore* store, const std::string& name,
                                             std::vector<ABEntryRow>* rows);

}  // namespace sorvan
