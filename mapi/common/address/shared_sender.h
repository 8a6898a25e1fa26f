// The "sent representing" sender of a message that the user makes in another user's folder: the
// folder owner's identity, found in the contacts, the address book, or made as a one-off entry.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class ProfileContext;

// The longest address and name kept, in characters, and the largest entry ID, in bytes.
inline constexpr std::size_t kSharedSenderTextLimit = 1024;
inline constexpr ULONG kSharedSenderEntryIdLimit = 4096;

struct SharedSender {
    std::u16string address;
    std::u16string name;
    std::vector<BYTE> entryId;
    std::vector<BYTE> searchKey;
};

// The owner of another user's folder: climbing PR_PARENT_ENTRYID in `store` from the folder's
// server entry ID (36 bytes each) for at most kSharedOwnerClimb folders, the display name of the
// folder whose parent is the root of the other users' mailboxes (owner 0xFFFFFFFA, folder
// 0xFFFFFFFD). The first failure to open or read; MAPI_E_CORRUPT_DATA for a parent ID of another
// size; MAPI_E_UNCONFIGURED when no such folder was met. With `logPrefix` failures are logged.
inline constexpr int kSharedOwnerClimb = 32;
[[nodiscard]] HRESULT FindSharedOwnerName(IMsgStore* store, ULONG size, const BYTE* folderId,
                                          const char* logPrefix, std::u16string* name);

// The owner's address: `ownerName`, '@' and what follows the first '@' of the message's current
// sender address, or the name alone when that has none; cut to kSharedSenderTextLimit.
std::u16string SharedSenderAddress(const std::u16string& ownerName, std::string_view currentAddress);

// "SMTP:" and the address upper-cased, with its terminating zero.
std::vector<BYTE> SmtpSearchKey(const std::u16string& address);

// The sender values of `address`: the first store of `contactStores` whose contacts hold it
// gives the contact's name and entry ID; else the address book (through `support`, may be null)
// is asked about a one-off entry of the address, whose name, address and search key are taken
// when it answers; else the address is the name. E_OUTOFMEMORY when the one-off entry ID of the
// address would pass kSharedSenderEntryIdLimit. With `logPrefix` every step is logged.
[[nodiscard]] HRESULT ResolveSharedSender(const std::u16string& address,
                                          std::initializer_list<IMsgStore*> contactStores,
                                          ProfileContext* context, LPMAPISUP support, const char* logPrefix,
                                          SharedSender* sender);

// Sets PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, _NAME_W, _ENTRYID and _SEARCH_KEY on `object`.
[[nodiscard]] HRESULT WriteSharedSender(const SharedSender& sender, LPMAPIPROP object);

}  // namespace sorvan
