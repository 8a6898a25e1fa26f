// What the transport logon shares with the store and the wrapper store: the properties a message
// gets as it leaves (sender or sent-representing identity, submit times, Internet message
// identifier), the UIDs the transport answers for, and the prefix of the transport's log lines.
//
// SetOutgoingProps is called by the transport's submission and by the store's SubmitMessage, on
// the caller's thread. The UID registry is process-wide and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

// PR_OFFLINE_SUBMIT (offline_props.h) 1: SubmitMessage was called while working offline; 2: the
// remote submission was made too, so the outgoing properties are already there.

// The server store message's private SaveChanges flag, given by the transport once the server
// has delivered the message's stored copy (the MESSAGE form): that copy is the message sent, so
// the save records the changed properties (the recipients taken among them) with the
// property-change form and sends no content again. A message of another store
// answers MAPI_E_UNKNOWN_FLAGS, and is then saved plainly.
inline constexpr ULONG kSaveDeliveredCopy = 0x10000000;

class XPLogon final {
public:
    XPLogon() = delete;

    // Sets the outgoing properties of `message` in one SetProps (the message is not saved):
    // - the sender: when the message has PR_SENT_REPRESENTING_ENTRYID (sent on someone's behalf),
    //   the user's identity becomes the PR_SENDER_* set and, with a support object, the
    //   represented entry's name and address (read through the address book) are written as
    //   the PR_SENT_REPRESENTING_* name, address and type "SMTP"; otherwise the user's identity
    //   becomes the PR_SENT_REPRESENTING_* set. The identity is the user display name, e-mail
    //   address, "SMTP", sender entry ID and search key of `serviceProps` (the nineteen values);
    //   one the values lack is left out rather than written empty;
    // - PR_MESSAGE_DELIVERY_TIME and PR_PROVIDER_SUBMIT_TIME = `now`;
    // - PR_INTERNET_MESSAGE_ID_W: the one an unsent message (MSGFLAG_UNSENT) has already, so that
    //   every submission of one message carries one identifier; otherwise a new identifier whose
    //   domain is the user address from its last "@" (the local host's name when the address has
    //   none, holds a character outside US-ASCII or is 1024 bytes or longer); the empty text when
    //   it cannot be made.
    // Nothing is done when PR_OFFLINE_SUBMIT is above 1. A message whose properties cannot be
    // read is handled as one without them. Failures are logged, never returned. `support` may
    // be null.
    static void SetOutgoingProps(LPMAPIPROP message, const FILETIME& now, const SPropValue* serviceProps,
                                 LPMAPISUP support);

    // Makes `uid`, the wrapper store's UID, the transport's second UID. The first call decides
    // for the whole process; later calls change nothing. The store provider's own UID (a wrapper
    // without an offline store) is not registered. Returns whether this call registered.
    static bool RegisterWrapperUid(const MAPIUID& uid);
    // The UIDs the transport answers for: the store provider's, then the wrapper store's once
    // registered. The array and the UIDs stay valid and unchanged for the process's lifetime;
    // *count is 1 or 2.
    static LPMAPIUID* TransportUids(ULONG* count);

    // The prefix of a log line of `operation` ("XPLogon::SetOutgoingProps"): with the message's
    // PR_ENTRYID (a PT_BINARY value; null or another tag: none), "(MREID=%08X" for a 36-byte
    // (server) identifier or "(MLEID=%08X" for any other (local) one, the hash of HashEntryId; with
    // `flags`, "flags=%08X" after it (", " between the two); ")" when either was written.
    static std::string LogPrefix(const char* operation, const SPropValue* entryId,
                                 std::optional<ULONG> flags = std::nullopt);
};

}  // namespace sorvan
