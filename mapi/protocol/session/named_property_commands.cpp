// "VYNGETID" and "VYNGETNAME": the server's mapping between named properties and property ids.
// Names travel as literals of arbitrary bytes, so both commands are assembled in a
// CommandBuffer and sent whole.
#include <string>

#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/exception_result.h"

namespace sorvan {

namespace {

constexpr std::uint32_t kGuidSize = 16;

// A string name as its UTF-16LE bytes with the two-byte terminator.
std::string NameBytes(const WCHAR* name) {
    // The loop has no length limit, so name must be non-null and end in a zero unit. Each unit is
    // appended before it is tested, which is how the terminator gets in: "Hello" gives 12 bytes,
    // an empty name gives two.
    std::string bytes;
    for (const WCHAR* c = name;; ++c) {
        bytes += static_cast<char>(*c & 0xFF);
        bytes += static_cast<char>((*c >> 8) & 0xFF);
        if (*c == 0) {
            return bytes;
        }
    }
}

}  // namespace

// Builds the whole command before sending, so a bad index or name found halfway through the list
// returns E_INVALIDARG with nothing sent. The names go out in the order of indexes, not of the
// names array, and an index given twice sends its name twice.
HRESULT CImapStub::GetIDsFromNames(ULONG count, const ULONG* indexes, const MAPINAMEID* const* names,
                                   ULONG nameCount, const ULONG* mapping, bool create) {
    return CatchAndMap("CImapStub::GetIDsFromNames", [&]() -> HRESULT {
        if (count == 0 || indexes == nullptr || names == nullptr || mapping == nullptr) {
            return E_INVALIDARG;
        }
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNGETID ").AppendNumber(*mapping).Append(" (");
        command.Append(create ? "DOCREATE) (" : ") (");
        for (ULONG k = 0; k < count; ++k) {
            // nameCount bounds the values in indexes, while count is the length of indexes itself.
            if (indexes[k] >= nameCount) {
                return E_INVALIDARG;
            }
            const MAPINAMEID* name = names[indexes[k]];
            if (name == nullptr || name->lpguid == nullptr) {
                return E_INVALIDARG;
            }
            if (name->ulKind == MNID_ID) {
                // lID is signed; the cast keeps an id with its top bit set from becoming a
                // negative number.
                command.AppendNumber(static_cast<std::uint32_t>(name->Kind.lID));
            } else if (name->ulKind == MNID_STRING && name->Kind.lpwstrName != nullptr) {
                command.AppendLiteral(ByteSpan(NameBytes(name->Kind.lpwstrName)));
            } else {
                return E_INVALIDARG;
            }
            command.AppendChar(' ');
            const ByteSpan guid(name->lpguid, kGuidSize);
            // The last name also closes the list and ends the line. This relies on the check for a
            // count of 0 above, since without a last name the parenthesis would stay open.
            if (k + 1 < count) {
                command.AppendAString(guid).AppendChar(' ');
            } else {
                // The server reads the last set as a literal whatever its bytes.
                command.AppendLiteral(guid).Append(")\r\n");
            }
        }
        command.Terminate();
        return SendCommand(command.Text(), true);
    });
}

// Asks for the names behind the tags that indexes selects, limited to one set when guid is given.
// As in GetIDsFromNames, a bad index leaves before SendCommand.
HRESULT CImapStub::GetNamesFromIDs(ULONG count, const ULONG* indexes, const ULONG* tags, ULONG tagCount,
                                   const GUID* guid, ULONG flags, ULONG mapping) {
    return CatchAndMap("CImapStub::GetNamesFromIDs", [&]() -> HRESULT {
        if (count == 0 || indexes == nullptr || tags == nullptr) {
            return E_INVALIDARG;
        }
        CommandBuffer command;
        command.Init();
        command.Append(NextTag(1)).Append(" VYNGETNAME ").AppendNumber(mapping).AppendChar(' ');
        // Without a set an empty literal still takes its place, so the flags and ids after it keep
        // their positions.
        command.AppendLiteral(guid != nullptr ? ByteSpan(guid, kGuidSize) : ByteSpan("", std::uint32_t{0}));
        command.Append(" (");
        if ((flags & kNamesNoIds) != 0) {
            command.Append("NOID");
        }
        if ((flags & kNamesNoStrings) != 0) {
            command.Append("NOSTR");
        }
        command.Append(") (");
        for (ULONG k = 0; k < count; ++k) {
            if (indexes[k] >= tagCount) {
                return E_INVALIDARG;
            }
            if (k > 0) {
                command.AppendChar(' ');
            }
            // The property id is the upper half of a tag and the type the lower: 0x85010003 is
            // sent as 0x8501, which is 34049.
            command.AppendNumber(tags[indexes[k]] >> 16);
        }
        command.Append(")\r\n");
        command.Terminate();
        return SendCommand(command.Text(), true);
    });
}

}  // namespace sorvan
