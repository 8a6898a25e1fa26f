// The result codes of the server's commands: a command method that fails for a reason the
// completion line does not give returns the code of its command.
#pragma once

#include "platform/mapi/com.h"

namespace sorvan {

inline constexpr HRESULT SORVAN_E_FAILED_VYNSTART = static_cast<HRESULT>(0x80041001);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSELECT = static_cast<HRESULT>(0x80041002);
inline constexpr HRESULT SORVAN_E_FAILED_VYNCREATE = static_cast<HRESULT>(0x80041003);
inline constexpr HRESULT SORVAN_E_FAILED_VYNDELETE = static_cast<HRESULT>(0x80041004);
inline constexpr HRESULT SORVAN_E_FAILED_VYNRENAME = static_cast<HRESULT>(0x80041005);
inline constexpr HRESULT SORVAN_E_FAILED_VYNLIST = static_cast<HRESULT>(0x80041006);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSETFLD = static_cast<HRESULT>(0x80041007);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSETMSG = static_cast<HRESULT>(0x80041008);
inline constexpr HRESULT SORVAN_E_FAILED_VYNGETID = static_cast<HRESULT>(0x80041009);
inline constexpr HRESULT SORVAN_E_FAILED_VYNGETNAME = static_cast<HRESULT>(0x8004100A);
inline constexpr HRESULT SORVAN_E_FAILED_VYNGETUSERINFO = static_cast<HRESULT>(0x8004100B);
inline constexpr HRESULT SORVAN_E_FAILED_VYNIDLE = static_cast<HRESULT>(0x8004100C);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSAVE = static_cast<HRESULT>(0x8004100D);
inline constexpr HRESULT SORVAN_E_FAILED_VYNCOPY = static_cast<HRESULT>(0x8004100E);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSETSEARCH = static_cast<HRESULT>(0x8004100F);
inline constexpr HRESULT SORVAN_E_FAILED_VYNGETSEARCH = static_cast<HRESULT>(0x80041010);
inline constexpr HRESULT SORVAN_E_FAILED_VYNSORTSEARCH = static_cast<HRESULT>(0x80041011);
inline constexpr HRESULT SORVAN_E_FAILED_VYNFETCH = static_cast<HRESULT>(0x80041012);
// The access list or the own rights the server sent were refused or not of the expected form.
inline constexpr HRESULT SORVAN_E_FAILED_VYNGETACL = static_cast<HRESULT>(0x80041014);
inline constexpr HRESULT SORVAN_E_FAILED_VYNMYRIGHTSACL = static_cast<HRESULT>(0x80041015);
inline constexpr HRESULT SORVAN_E_FAILED_VERSION = static_cast<HRESULT>(0x8004101B);

// A refused subscription (response mode 2): the user or the share does not exist.
inline constexpr HRESULT SORVAN_E_SUBSCRIBE_INVALID_USER = static_cast<HRESULT>(0x80041019);
inline constexpr HRESULT SORVAN_E_SUBSCRIBE_INVALID_SHARE = static_cast<HRESULT>(0x8004101A);

}  // namespace sorvan
