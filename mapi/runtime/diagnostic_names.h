// Names for log lines and dumps: interface identifiers and property sets, the kinds of a
// profile's stores, and a bounded hexadecimal dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mapi/com.h"

namespace sorvan {

// The name of the interface identifier or property set `id` ("IID_IMessage",
// "PS_Outlook_Appointment", "IID_SORVAN_IMSLogon"), "NULL" for a null pointer, "UNKNOWN" for
// an identifier the table lacks. The text is static.
const char* InterfaceIdName(const GUID* id);

// The store kinds of a profile: the server store, the offline (PST) store and the wrapper
// store; bit 0x100 marks the spooler's side.
enum StoreKind : std::uint32_t {
    kServerStoreKind = 1,
    kOfflineStoreKind = 2,
    kWrapperStoreKind = 3,
    kSpoolerSideKind = 0x100,
};

// "VynStore", "OfflineStore", "WrapperStore" or "UnknownStore", and with bit 0x100 the
// "...Spooler" forms. The text is static.
const char* SpoolerKindName(std::uint32_t kind);

// Writes the `count` bytes of `data` as "%02X " each into `buffer` (of `size` bytes), the last
// blank replaced by the terminator: "01 AB". When fewer than 4 bytes would remain for the next
// byte it stops, keeping what it wrote ("01 " in 5 bytes for 01 AB). Returns `buffer`, or a static
// empty text without touching the buffer when `count` or `size` is 0 or less. The buffer is
// always terminated, even when not one byte fits.
const char* HexDump(int count, const void* data, char* buffer, int size);

}  // namespace sorvan
