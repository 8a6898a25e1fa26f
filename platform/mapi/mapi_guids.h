// The interface identifiers and property sets the store code names.
#pragma once

#include "platform/mapi/mapi_types.h"

inline constexpr IID IID_IMAPISession = MakeOleGuid(0x00020300);
inline constexpr IID IID_IMAPITable = MakeOleGuid(0x00020301);
inline constexpr IID IID_IMAPIAdviseSink = MakeOleGuid(0x00020302);
inline constexpr IID IID_IMAPIProp = MakeOleGuid(0x00020303);
inline constexpr IID IID_IProfSect = MakeOleGuid(0x00020304);
inline constexpr IID IID_IMAPIStatus = MakeOleGuid(0x00020305);
inline constexpr IID IID_IMsgStore = MakeOleGuid(0x00020306);
inline constexpr IID IID_IMessage = MakeOleGuid(0x00020307);
inline constexpr IID IID_IAttachment = MakeOleGuid(0x00020308);
inline constexpr IID IID_IAddrBook = MakeOleGuid(0x00020309);
inline constexpr IID IID_IMailUser = MakeOleGuid(0x0002030A);
inline constexpr IID IID_IMAPIContainer = MakeOleGuid(0x0002030B);
inline constexpr IID IID_IMAPIFolder = MakeOleGuid(0x0002030C);
inline constexpr IID IID_IABContainer = MakeOleGuid(0x0002030D);
inline constexpr IID IID_IDistList = MakeOleGuid(0x0002030E);

inline constexpr IID IID_IStream = MakeOleGuid(0x0000000C);
inline constexpr IID IID_IStorage = MakeOleGuid(0x0000000B);
inline constexpr IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

// Property sets of named properties.
inline constexpr GUID PS_MAPI = MakeOleGuid(0x00020328);
inline constexpr GUID PS_PUBLIC_STRINGS = MakeOleGuid(0x00020329);

// The provider UID of MAPI's one-off entry identifiers, {A41F2B81-A3BE-1910-9D6E-00DD010F5402};
// its bytes in memory order are 81 2B 1F A4 BE A3 10 19 9D 6E 00 DD 01 0F 54 02.
inline constexpr MAPIUID MAPI_ONE_OFF_UID = {
    {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02}};
// Flags word of a one-off identifier.
inline constexpr WORD MAPI_ONE_OFF_UNICODE = 0x8000;
inline constexpr WORD MAPI_ONE_OFF_NO_RICH_INFO = 0x0001;
