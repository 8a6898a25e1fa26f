// The provider's own interfaces of server messages and their attachments, which the store's
// objects answer beside MAPI's. The convertor of messages into MIME asks a message for the first:
// a message that answers it lives on the server, and the convertor reads the structure the
// server reported for it and restricts its tables as for a server message. An attachment of such
// a message answers the second with its own part of that structure.
#pragma once

#include "platform/mapi/com.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class BodyStructurePart;

inline constexpr IID IID_SORVAN_IMessage = {
    0xFEB5C784, 0xF88A, 0x4369, {0xAE, 0x14, 0x7C, 0xB9, 0x7B, 0x5A, 0x58, 0x5E}};
inline constexpr IID IID_SORVAN_IAttach = {
    0xFC29F4CB, 0x682A, 0x4AC6, {0x9E, 0xC1, 0xC4, 0x12, 0x64, 0x4C, 0x9E, 0x5C}};

// What IID_SORVAN_IMessage answers: the message itself, with the two things the server knows of
// it. Both are read on the caller's thread while it holds the message.
class IVynMessage : public IMessage {
public:
    // The root of the message's body structure as the server reported it; null when unknown (a
    // new message). Owned by the message; valid while the message is held and unchanged.
    virtual const BodyStructurePart* BodyStructure() = 0;
    // The server's stream number of the message (the part number of an attached message's
    // entry identifier); 0 when unknown.
    virtual ULONG ServerStreamId() = 0;
};

// What IID_SORVAN_IAttach answers: the attachment itself, with the same two things for the
// attachment's own part.
class IVynAttach : public IAttach {
public:
    // The attachment's node in its message's body structure; null when unknown (a new
    // attachment). Owned by the message; valid while the attachment is held.
    virtual const BodyStructurePart* BodyStructure() = 0;
    // The server's stream number of the attachment (its part number); 0 when unknown.
    virtual ULONG ServerStreamId() = 0;
};

}  // namespace sorvan
