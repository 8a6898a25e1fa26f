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

// An entry found by a search or a resolved name, with the container that holds it.
struct ABCandidate {
    std::string container;
    std::string name;
    std::string address;
    std::vector<BYTE> entryId;
    std::vector<BYTE> searchKey;
    bool list = false;
};

// One property of an opened entry: its name in the known-property table (or its tag in hex) and
// its value as text.
struct ABProperty {
    std::string name;
    std::string value;
};

// An entry opened through the logon: its properties, the controls of its details table (a
// mail user's), and the identifier of a contact with its address, when a container has one.
struct ABEntryDetails {
    ABCandidate entry;
    std::vector<ABProperty> properties;
    std::vector<std::string> controls;
    std::vector<BYTE> originalEntryId;
};

// The root's name and its folders with their entry counts. MAPI_E_NOT_FOUND when the provider
// library hands out no address book for the store.
[[nodiscard]] HRESULT ReadAddressBook(IMsgStore* store, AddressBookView* view);
// The entries of the container named `name` (by display name, ignoring case), in the container's
// order (by display name). MAPI_E_NOT_FOUND when there is no such container.
[[nodiscard]] HRESULT ReadAddressBookEntries(IMsgStore* store, const std::string& name,
                                             std::vector<ABEntryRow>* rows);

// The entries of every container whose name matches `text` as the address book window's search
// box matches it (the contents restricted by PR_ANR), container by container.
[[nodiscard]] HRESULT SearchAddressBook(IMsgStore* store, const std::string& text,
                                        std::vector<ABCandidate>* found);

// `text` resolved as a typed name is: ResolveNames over each container of the root's list in
// order; a container where it is ambiguous adds each of its matching entries. The candidates
// with one address (letter case aside) are merged into the first. MAPI_E_NOT_FOUND when the
// provider library hands out no address book.
[[nodiscard]] HRESULT ResolveAddressBookName(IMsgStore* store, const std::string& text,
                                             std::vector<ABCandidate>* candidates);

// The entry of `entryId` opened through the logon, as ABEntryDetails describes.
[[nodiscard]] HRESULT ReadAddressBookEntry(IMsgStore* store, const std::vector<BYTE>& entryId,
                                           ABEntryDetails* details);

}  // namespace sorvan
