/*
 * Turns identifiers, store kinds and raw bytes into text for log lines. The two name functions
 * return string literals, so their results need no buffer and stay valid for the life of the
 * program. The dump writes into the caller's buffer and returns that same buffer, or an empty
 * literal when there is nothing it can work on. No state is kept between calls.
 */
#include "mapi/runtime/diagnostic_names.h"

#include <algorithm>
#include <cstdio>

namespace sorvan {

namespace {

// One row of the identifier table. The name points to a literal, so it can be handed to callers
// without copying.
struct IdName {
    GUID id;
    const char* name;
};

// Shortens the rows whose identifiers differ only in their first field. It must stay constexpr
// because the table it fills is constexpr.
constexpr GUID Ole(DWORD data1) {
    return MakeOleGuid(data1);
}

// Searched in this order; the first equal identifier gives the name.
constexpr IdName kIdNames[] = {
    {{0xBA2F7EEC, 0x2664, 0x439D, {0x8B, 0xA6, 0xCD, 0xAF, 0x4C, 0x3A, 0x4D, 0x97}}, "IID_SORVAN_IXPLogon"},
    {{0xECC13121, 0x18B8, 0x4C6A, {0x83, 0x36, 0x7C, 0xF9, 0x90, 0x3F, 0x00, 0xA9}}, "IID_SORVAN_IMSLogon"},
    {{0xCE5BB59A, 0x84C0, 0x4ADF, {0x96, 0xB2, 0x38, 0x80, 0x25, 0xC4, 0xF4, 0xB1}}, "IID_SORVAN_IMsgStore"},
    {{0x2C515999, 0xCD12, 0x4A7E, {0xBA, 0xD8, 0xE2, 0x96, 0x26, 0x1A, 0xB2, 0x3E}}, "IID_SORVAN_IMAPIFolder"},
    {{0xFEB5C784, 0xF88A, 0x4369, {0xAE, 0x14, 0x7C, 0xB9, 0x7B, 0x5A, 0x58, 0x5E}}, "IID_SORVAN_IMessage"},
    {{0xFC29F4CB, 0x682A, 0x4AC6, {0x9E, 0xC1, 0xC4, 0x12, 0x64, 0x4C, 0x9E, 0x5C}}, "IID_SORVAN_IAttach"},
    {{0x3857731B, 0x58D0, 0x479D, {0xA7, 0xF3, 0x2B, 0x84, 0x15, 0x4D, 0x1A, 0xFE}}, "IID_SORVAN_IMAPIProp"},
    {{0xBBDA5410, 0x7708, 0x421C, {0x93, 0xC3, 0x4C, 0xB3, 0x07, 0xDB, 0xB7, 0x4C}}, "IID_SORVAN_IStorage"},
    {{0x9D50FC04, 0x6276, 0x4ADC, {0xBC, 0xC7, 0xD1, 0xF8, 0xE8, 0x5B, 0x96, 0xC7}}, "IID_SORVAN_IAddrBook"},
    {{0x00062002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Appointment"},
    {{0x6ED8DA90, 0x450B, 0x101B, {0x98, 0xDA, 0x00, 0xAA, 0x00, 0x3F, 0x13, 0x05}}, "PS_Outlook_AppntCustom"},
    {{0x00062003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Task"},
    {{0x00062004, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Contact"},
    {{0x00062008, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Common"},
    {{0x0006200A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_Journal"},
    {{0x0006200E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_StickyNote"},
    {{0x00020386, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, "PS_Outlook_CustomHeader"},
    {{0x4E3A7680, 0xB77A, 0x11D0, {0x9D, 0xA5, 0x00, 0xC0, 0x4F, 0xD6, 0x56, 0x85}}, "CLSID_IConverterSession"},
    {{0x4B401570, 0xB77B, 0x11D0, {0x9D, 0xA5, 0x00, 0xC0, 0x4F, 0xD6, 0x56, 0x85}}, "IID_IConverterSession"},
    {Ole(0x00020328), "PS_MAPI"},
    {Ole(0x00020329), "PS_PUBLIC_STRINGS"},
    {Ole(0x00020380), "PS_ROUTING_EMAIL_ADDRESSES"},
    {Ole(0x00020381), "PS_ROUTING_ADDRTYPE"},
    {Ole(0x00020382), "PS_ROUTING_DISPLAY_NAME"},
    {Ole(0x00020383), "PS_ROUTING_ENTRYID"},
    {Ole(0x00020384), "PS_ROUTING_SEARCH_KEY"},
    {Ole(0x00020385), "MUID_PROFILE_INSTANCE"},
    {Ole(0x00020397), "IID_IMAPIClientShutdown"},
    {Ole(0x00020398), "IID_IMAPIProviderShutdown"},
    {Ole(0x00020370), "IID_IMAPIMessageSite"},
    {Ole(0x00020350), "IID_IMAPIFormFactory"},
    {Ole(0x00020330), "IID_IStreamTnef"},
    {Ole(0x0002032F), "IID_IMAPIFormAdviseSink"},
    {Ole(0x0002032E), "IID_IMAPIFormContainer"},
    {Ole(0x0002032D), "IID_IMAPIFormProp"},
    {Ole(0x0002032C), "IID_IStreamDocfile"},
    {Ole(0x0002032B), "IID_IMAPIViewAdviseSink"},
    {Ole(0x0002032A), "IID_IPersistMessage"},
    {Ole(0x00020327), "IID_IMAPIForm"},
    {Ole(0x00020324), "IID_IMAPIFormInfo"},
    {Ole(0x00020323), "IID_IEnumMAPIFormProp"},
    {Ole(0x00020322), "IID_IMAPIFormMgr"},
    {Ole(0x00020321), "IID_IMAPIViewContext"},
    {Ole(0x0002031E), "IID_IMAPISpoolerService"},
    {Ole(0x00020320), "IID_ISpoolerHook"},
    {Ole(0x0002031A), "IID_IMAPIPropData"},
    {Ole(0x00020319), "IID_ITNEF"},
    {Ole(0x00020318), "IID_IMAPISpoolerSession"},
    {Ole(0x00020317), "IID_IMAPISpoolerInit"},
    {Ole(0x00020316), "IID_IMAPITableData"},
    {Ole(0x00020315), "IID_IXPLogon"},
    {Ole(0x00020314), "IID_IABLogon"},
    {Ole(0x00020313), "IID_IMSLogon"},
    {Ole(0x00020312), "IID_IXPProvider"},
    {Ole(0x00020311), "IID_IABProvider"},
    {Ole(0x00020310), "IID_IMSProvider"},
    {Ole(0x0002030F), "IID_IMAPISup"},
    {Ole(0x0002030E), "IID_IDistList"},
    {Ole(0x0002030D), "IID_IABContainer"},
    {Ole(0x0002030C), "IID_IMAPIFolder"},
    {Ole(0x0002030B), "IID_IMAPIContainer"},
    {Ole(0x0002030A), "IID_IMailUser"},
    {Ole(0x00020309), "IID_IAddrBook"},
    {Ole(0x00020308), "IID_IAttachment"},
    {Ole(0x00020307), "IID_IMessage"},
    {Ole(0x00020306), "IID_IMsgStore"},
    {Ole(0x00020305), "IID_IMAPIStatus"},
    {Ole(0x00020304), "IID_IProfSect"},
    {Ole(0x00020303), "IID_IMAPIProp"},
    {Ole(0x0002031F), "IID_IMAPIProgress"},
    {Ole(0x00020325), "IID_IProviderAdmin"},
    {Ole(0x0002031D), "IID_IMsgServiceAdmin"},
    {Ole(0x0002031C), "IID_IProfAdmin"},
    {Ole(0x0002031B), "IID_IMAPIControl"},
    {Ole(0x00020302), "IID_IMAPIAdviseSink"},
    {Ole(0x00020301), "IID_IMAPITable"},
    {Ole(0x00020300), "IID_IMAPISession"},
    // MAPI's one-off UID, read as a GUID: its bytes 81 2B 1F A4 BE A3 10 19 9D 6E 00 DD 01 0F 54 02.
    {{0xA41F2B81, 0xA3BE, 0x1910, {0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02}}, "MAPI_ONE_OFF_UID"},
    {{0x8ED55316, 0xD14C, 0x684B, {0xAE, 0x4A, 0xB6, 0x34, 0x28, 0xD8, 0x31, 0xEB}}, "SORVAN_UID_PROVIDER"},
    {{0x10BBA138, 0xE505, 0x1A10, {0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2}}, "PST_PROVIDER"},
};

}  // namespace

// Walks the table from the top and compares whole identifiers. The cost grows with the table, and
// a row placed after another with the same identifier would never be reached.
const char* InterfaceIdName(const GUID* id) {
    // Tested before the search because the comparison dereferences the pointer for every row.
    if (id == nullptr) {
        return "NULL";
    }
    const auto* found = std::find_if(std::begin(kIdNames), std::end(kIdNames),
                                     [id](const IdName& entry) { return IsEqualGUID(entry.id, *id); });
    // The end of the table means no row matched; it must not be dereferenced.
    return found == std::end(kIdNames) ? "UNKNOWN" : found->name;
}

// Splits the value into the spooler bit and the rest, then picks one of two names for that rest.
// For example 0x102 leaves 2 with the bit set and gives "OfflineSpooler".
const char* SpoolerKindName(std::uint32_t kind) {
    const bool spooler = (kind & kSpoolerSideKind) != 0;
    // Only bit 0x100 is taken out. Other high bits stay and lead to the default: 0x301 becomes
    // 0x201, which is no known kind, so the result is "UnknownSpooler" and not "VynSpooler".
    switch (kind & ~static_cast<std::uint32_t>(kSpoolerSideKind)) {
    case kServerStoreKind:
        return spooler ? "VynSpooler" : "VynStore";
    case kOfflineStoreKind:
        return spooler ? "OfflineSpooler" : "OfflineStore";
    case kWrapperStoreKind:
        return spooler ? "WrapperSpooler" : "WrapperStore";
    default:
        return spooler ? "UnknownSpooler" : "UnknownStore";
    }
}

// Writes three characters per byte and turns the last blank into the terminator once all bytes are
// out. A full dump of n bytes therefore needs 3n + 1 bytes of buffer: 7 for two bytes.
const char* HexDump(int count, const void* data, char* buffer, int size) {
    // Null pointers are turned away here along with empty counts and sizes. The result is then a
    // literal and not the buffer, so callers should use the returned pointer.
    if (count <= 0 || size <= 0 || data == nullptr || buffer == nullptr) {
        return "";
    }
    constexpr int kPerByte = 3;       // two digits and a blank
    constexpr int kNeededPerByte = 4;  // and room for the terminator
    // Unsigned, because a negative char would be widened with its sign and 0xAB would print as
    // FFFFFFAB.
    const auto* bytes = static_cast<const unsigned char*>(data);
    int written = 0;
    int dumped = 0;
    // The loop may not run at all (a size of 1 to 3), and the buffer must hold a terminated text
    // even then.
    buffer[0] = '\0';
    // With 01 AB and a size of 6, the first byte is written (6 left) and the second is not (3
    // left), giving "01 ". With a size of 7 there are 4 left for the second byte, so both fit.
    while (dumped < count && size - written >= kNeededPerByte) {
        std::snprintf(buffer + written, static_cast<std::size_t>(size - written), "%02X ", bytes[dumped]);
        written += kPerByte;
        ++dumped;
    }
    // Only a complete dump loses its last blank; a trailing blank therefore tells the reader that
    // bytes were left out. The count is above 0 here, so at least one byte was written and the
    // index can't be negative.
    if (dumped == count) {
        buffer[written - 1] = '\0';
    }
    return buffer;
}

}  // namespace sorvan
