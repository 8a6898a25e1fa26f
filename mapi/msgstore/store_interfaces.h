// The provider's own interface identifiers, which the server store and its folders and messages
// answer besides MAPI's: a caller that holds one of them knows it talks to this provider's object.
// Those of messages and attachments live below, beside the convertor that reads them.
#pragma once

#include "mapi/common/object/server_objects.h"
#include "platform/mapi/com.h"

namespace sorvan {

inline constexpr IID IID_SORVAN_IMAPIProp = {
    0x3857731B, 0x58D0, 0x479D, {0xA7, 0xF3, 0x2B, 0x84, 0x15, 0x4D, 0x1A, 0xFE}};
inline constexpr IID IID_SORVAN_IMsgStore = {
    0xCE5BB59A, 0x84C0, 0x4ADF, {0x96, 0xB2, 0x38, 0x80, 0x25, 0xC4, 0xF4, 0xB1}};
inline constexpr IID IID_SORVAN_IMAPIFolder = {
    0x2C515999, 0xCD12, 0x4A7E, {0xBA, 0xD8, 0xE2, 0x96, 0x26, 0x1A, 0xB2, 0x3E}};
// The store's logon objects (CMSLogon).
inline constexpr IID IID_SORVAN_IMSLogon = {
    0xECC13121, 0x18B8, 0x4C6A, {0x83, 0x36, 0x7C, 0xF9, 0x90, 0x3F, 0x00, 0xA9}};
// The face of a wrapper store that the store provider and CMSLogon use (IStoreLogonOwner).
inline constexpr IID IID_SORVAN_IStoreLogonOwner = {
    0x5B0E7A41, 0x2C3D, 0x4E9F, {0x8A, 0x61, 0x0D, 0x44, 0xC2, 0x17, 0x93, 0x5E}};

}  // namespace sorvan
