/*
 * Turns server replies into rights, folder names, id pairs, numbers, property names and refusal
 * text. The readers that take a stub first pull in the complete reply through ReadWhole and only
 * then look at the text. The small ones go through ReadThenParse with a parser that walks the
 * untagged lines with a ReplyCursor until the tag comes up, then requires AtCompletion. These
 * parsers collect into locals and hand them over last, so a malformed reply leaves the caller's
 * outputs untouched. ReadNamesReply instead fills the caller's records entry by entry.
 */
#include "mapi/common/backend/reply_readers.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/base/text/ascii_case.h"
#include "mapi/common/backend/acl_rights.h"
#include "mapi/common/backend/reply_cursor.h"
#include "mapi/common/common_internal.h"
#include "mapi/protocol/reply/reply_frame.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// What a reader answers when its reply is longer than it keeps.
constexpr HRESULT kReplyTooLong = MAPI_E_CORRUPT_DATA;

// The whole reply into *text, at most `limit` bytes: the completion's status, or kReplyTooLong.
HRESULT ReadWhole(CImapStub& stub, std::size_t limit, std::string* text) {
    // One byte more than kept tells a reply of `limit` bytes from a longer one.
    const HRESULT status = stub.ReceiveResponse(text, limit + 1);
    if (SUCCEEDED(status) && text->size() > limit) {
        return kReplyTooLong;
    }
    return status;
}

// A lost connection and a denial say more than the reader's own result.
HRESULT RefusedAs(HRESULT status, HRESULT own) {
    return status == kConnectionLost || status == E_ACCESSDENIED ? status : own;
}

// The text of the reply's own data lines, after the untagged lines other than those of `word`,
// ends at the completion: true when the cursor stands on the completion line, which is the last.
bool AtCompletion(ReplyCursor& cursor, const CImapStub& stub) {
    std::string_view rest;
    // The blank after the tag stops a longer tag with the same beginning: with tag A1, a line "A12
    // OK" satisfies LooksAt in the parser's loop but fails here.
    return cursor.Take(stub.Tag()) && cursor.Take(" ") && cursor.RestOfLine(&rest) && cursor.AtEnd();
}

// `text` decoded from modified UTF-7 (UTF-16 into *wide); false when it does not decode.
bool DecodeName(const std::string& text, std::u16string* wide) {
    // Modified UTF-7 spends at least one byte on each UTF-16 unit, so the kReplyTextLimit bytes
    // the callers allow fit together with the terminator.
    WCHAR decoded[kReplyTextLimit + 1];
    // The decoder gets a C string, so a NUL inside the text would cut the name short unnoticed;
    // such a name is refused.
    if (text.find('\0') != std::string::npos ||
        FAILED(DecodeModifiedUtf7(text.c_str(), decoded, static_cast<int>(std::size(decoded))))) {
        return false;
    }
    wide->assign(reinterpret_cast<const char16_t*>(decoded));
    return true;
}

bool DecodeToUtf8(const std::string& text, std::string* out) {
    std::u16string wide;
    if (!DecodeName(text, &wide)) {
        return false;
    }
    *out = ToUtf8(wide);
    return true;
}

HRESULT ParseAcl(std::string_view text, const CImapStub& stub, ULONG* recursive, AclMap* acl) {
    ReplyCursor cursor(text);
    bool flagsSeen = false;
    ULONG recursiveRead = 0;
    AclMap entries;
    // Each pass takes a line or returns, and at the end of the text LooksAt("* ") fails, so a text
    // without its completion line cannot loop for ever.
    while (!cursor.LooksAt(stub.Tag())) {
        if (!cursor.Take("* VYNGETACL ")) {
            if (!cursor.LooksAt("* ") || !cursor.SkipLine()) {
                return SORVAN_E_FAILED_VYNGETACL;
            }
            continue;
        }
        if (cursor.Take("FLAGS (")) {
            if (flagsSeen || !entries.empty()) {
                return SORVAN_E_FAILED_VYNGETACL;
            }
            recursiveRead = cursor.Take("\\Recursive") ? 1 : 0;
            if (!cursor.Take(")\r\n")) {
                return SORVAN_E_FAILED_VYNGETACL;
            }
            flagsSeen = true;
            continue;
        }
        std::string identifier;
        std::string_view rights;
        std::string decodedIdentifier;
        std::string decodedRights;
        // Everything after the single blank up to CR LF is the rights text, further blanks
        // included. Its size test keeps it within DecodeName's buffer, as the limit given to
        // AString does for the identifier.
        if (!flagsSeen || !cursor.AString(kReplyTextLimit, &identifier) || !cursor.Take(" ") ||
            !cursor.RestOfLine(&rights) || rights.size() > kReplyTextLimit ||
            !DecodeToUtf8(identifier, &decodedIdentifier) || !DecodeToUtf8(std::string(rights), &decodedRights)) {
            return SORVAN_E_FAILED_VYNGETACL;
        }
        entries[decodedIdentifier] = decodedRights;
    }
    if (!AtCompletion(cursor, stub)) {
        return SORVAN_E_FAILED_VYNGETACL;
    }
    *recursive = recursiveRead;
    acl->swap(entries);
    return S_OK;
}

HRESULT ParseMyRights(std::string_view text, const CImapStub& stub, ULONG* rights) {
    ReplyCursor cursor(text);
    std::string_view answer;
    bool found = false;
    while (!cursor.LooksAt(stub.Tag())) {
        // Only the first such line counts; a later one falls to the other branch and is skipped
        // like any untagged line.
        if (!found && cursor.Take("* VYNMYRIGHTSACL ")) {
            if (!cursor.RestOfLine(&answer)) {
                return SORVAN_E_FAILED_VYNMYRIGHTSACL;
            }
            found = true;
        } else if (!cursor.LooksAt("* ") || !cursor.SkipLine()) {
            return SORVAN_E_FAILED_VYNMYRIGHTSACL;
        }
    }
    if (!found || !AtCompletion(cursor, stub)) {
        return SORVAN_E_FAILED_VYNMYRIGHTSACL;
    }
    // US-ASCII: a byte above 0x7F is no letter of the alphabet.
    std::u16string wide;
    // 32767 characters are the most a signed 16-bit length can carry, so the cast in the
    // SplitRightsPair call cannot turn negative.
    for (const char c : answer.substr(0, 0x7FFF)) {
        wide.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\xFFFD');
    }
    RightsPair pair;
    if (!SplitRightsPair(&pair, wide.c_str(), static_cast<std::int16_t>(wide.size()), true)) {
        return SORVAN_E_FAILED_VYNMYRIGHTSACL;
    }
    *rights = pair.granted;
    return S_OK;
}

HRESULT ParseShares(std::string_view text, const CImapStub& stub, std::vector<std::u16string>* folders) {
    ReplyCursor cursor(text);
    std::vector<std::u16string> names;
    while (!cursor.LooksAt(stub.Tag())) {
        // The word has no blank at its end, since an empty list goes straight on to CR LF. For "*
        // VYNLISTSHARES a b" the inner loop takes one blank and one name per pass, giving a and b.
        if (!cursor.Take("* VYNLISTSHARES")) {
            if (!cursor.LooksAt("* ") || !cursor.SkipLine()) {
                return MAPI_E_CORRUPT_DATA;
            }
            continue;
        }
        while (!cursor.Take("\r\n")) {
            std::string name;
            std::u16string wide;
            if (!cursor.Take(" ") || !cursor.AString(kReplyTextLimit, &name) || !DecodeName(name, &wide)) {
                return MAPI_E_CORRUPT_DATA;
            }
            names.push_back(std::move(wide));
        }
    }
    if (!AtCompletion(cursor, stub)) {
        return MAPI_E_CORRUPT_DATA;
    }
    folders->swap(names);
    return S_OK;
}

HRESULT ParseContainers(std::string_view text, const CImapStub& stub,
                        std::vector<std::pair<ULONG, ULONG>>* containers) {
    ReplyCursor cursor(text);
    std::vector<std::pair<ULONG, ULONG>> pairs;
    bool listSeen = false;
    while (!cursor.LooksAt(stub.Tag())) {
        if (!cursor.Take("* VYNGETABCONTAINERS (")) {
            if (!cursor.LooksAt("* ") || !cursor.SkipLine()) {
                return MAPI_E_CORRUPT_DATA;
            }
            continue;
        }
        if (listSeen) {
            return MAPI_E_CORRUPT_DATA;
        }
        listSeen = true;
        if (cursor.Take(")\r\n")) {
            continue;
        }
        // The empty list was taken above, so at least one pair is required. "(1_2 3_4)" gives (1,
        // 2) and (3, 4); "(1_2 )" fails, because after a blank Number must find another pair.
        for (;;) {
            std::uint32_t owner = 0;
            std::uint32_t folder = 0;
            if (!cursor.Number(&owner) || !cursor.Take("_") || !cursor.Number(&folder)) {
                return MAPI_E_CORRUPT_DATA;
            }
            pairs.emplace_back(owner, folder);
            if (cursor.Take(")\r\n")) {
                break;
            }
            if (!cursor.Take(" ")) {
                return MAPI_E_CORRUPT_DATA;
            }
        }
    }
    if (!AtCompletion(cursor, stub)) {
        return MAPI_E_CORRUPT_DATA;
    }
    containers->swap(pairs);
    return S_OK;
}

HRESULT ParseTreeValidity(std::string_view text, const CImapStub& stub, std::uint32_t* validity) {
    ReplyCursor cursor(text);
    std::string line;
    std::optional<std::uint32_t> found;
    while (!cursor.LooksAt(stub.Tag())) {
        // Another command's completion or a continuation request belongs to no such reply.
        if (!cursor.LooksAt("* ") || !cursor.Line(&line)) {
            return MAPI_E_CORRUPT_DATA;
        }
        std::uint32_t value = 0;
        // After the first find the loop still walks the remaining lines, so a malformed later line
        // or completion fails the reply even though a value is at hand.
        if (!found.has_value() && FindTreeValidity(line, &value)) {
            found = value;
        }
    }
    if (!AtCompletion(cursor, stub)) {
        return MAPI_E_CORRUPT_DATA;
    }
    if (!found.has_value()) {
        return MAPI_E_NOT_FOUND;
    }
    *validity = *found;
    return S_OK;
}

bool IsItemSeparator(char c) {
    return c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n';
}

// The whole reply (kSmallReplyLimit), then `parse` of its text. A failed read is returned as
// it is, or as `refused` unless it is a lost connection or a denial.
template <class Parse>
HRESULT ReadThenParse(const char* who, CImapStub& stub, std::optional<HRESULT> refused, Parse&& parse) {
    return CatchAndMap(who, [&]() -> HRESULT {
        std::string text;
        const HRESULT status = ReadWhole(stub, kSmallReplyLimit, &text);
        if (FAILED(status)) {
            // Without `refused` the status passes through, so an over-long reply surfaces as
            // kReplyTooLong; with it, that too becomes the command's own error.
            return refused.has_value() ? RefusedAs(status, *refused) : status;
        }
        return parse(text);
    });
}

}  // namespace

HRESULT ReadAclReply(CImapStub& stub, ULONG* recursive, AclMap* acl) {
    return ReadThenParse("ReadAclReply", stub, SORVAN_E_FAILED_VYNGETACL,
                         [&](std::string_view text) { return ParseAcl(text, stub, recursive, acl); });
}

HRESULT ReadMyRightsReply(CImapStub& stub, ULONG* rights) {
    return ReadThenParse("ReadMyRightsReply", stub, SORVAN_E_FAILED_VYNMYRIGHTSACL,
                         [&](std::string_view text) { return ParseMyRights(text, stub, rights); });
}

HRESULT ReadSharesReply(CImapStub& stub, std::vector<std::u16string>* folders) {
    return ReadThenParse("ReadSharesReply", stub, std::nullopt,
                         [&](std::string_view text) { return ParseShares(text, stub, folders); });
}

HRESULT ReadContainersReply(CImapStub& stub, std::vector<std::pair<ULONG, ULONG>>* containers) {
    return ReadThenParse("ReadContainersReply", stub, std::nullopt,
                         [&](std::string_view text) { return ParseContainers(text, stub, containers); });
}

HRESULT ReadTreeValidityReply(CImapStub& stub, std::uint32_t* validity) {
    return ReadThenParse("ReadTreeValidityReply", stub, std::nullopt,
                         [&](std::string_view text) { return ParseTreeValidity(text, stub, validity); });
}

// Scans the line atom by atom, keeping track of quoted strings. In "* LIST (TREEVALIDITY 7) x" the
// atom after "(" matches, the run of digits stops at ")", and 7 is the result. A candidate that
// fails a test is passed over and the search goes on behind it.
bool FindTreeValidity(std::string_view line, std::uint32_t* validity) {
    constexpr std::string_view kItem = "TREEVALIDITY";
    bool quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (quoted) {
            // Skips the byte behind a backslash, so an escaped quote does not end the string.
            // Otherwise the quoted name "a\" (TREEVALIDITY 9)" would yield 9.
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (IsItemSeparator(c)) {
            continue;
        }
        std::size_t end = at;
        // The byte at `at` is neither a separator nor a quote, so `end` moves at least one place;
        // that keeps end - 1 from falling behind `at` and the outer loop advancing.
        while (end < line.size() && !IsItemSeparator(line[end]) && line[end] != '"') {
            ++end;
        }
        // An atom at the very start of the line, or directly behind a closing quote or ")", does
        // not count as an item name.
        const bool afterSeparator = at > 0 && (line[at - 1] == ' ' || line[at - 1] == '(');
        if (afterSeparator && AsciiEqualIgnoreCase(line.substr(at, end - at), kItem) && end < line.size() &&
            line[end] == ' ') {
            std::size_t digits = end + 1;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
                ++digits;
            }
            // The number needs a proper end, so "TREEVALIDITY 7x" is not read as 7.
            const bool ended = digits == line.size() || line[digits] == ' ' || line[digits] == ')' ||
                               line[digits] == '\r' || line[digits] == '\n';
            std::uint32_t value = 0;
            if (ended && ParseReplyNumber(line.substr(end + 1, digits - end - 1), &value)) {
                *validity = value;
                return true;
            }
        }
        // The loop's ++at then lands on the byte that ended the atom, so a quote there still opens
        // a string.
        at = end - 1;
    }
    return false;
}

namespace {

// Characters a refusal text must not carry to a box or a terminal: C0 and C1 controls, the line
// and paragraph separators and the marks that reorder the text around them.
bool IsUnsafeShown(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// Goes through the whole reply, each later refusal replacing the earlier one. In "A7 NO [X]
// denied" the first blank ends the tag, the second ends the status, and "[X] denied" remains.
std::u16string RefusalText(std::string_view reply) {
    std::string_view refusal;
    bool found = false;
    while (!reply.empty()) {
        const std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const std::size_t first = line.find(' ');
        if (first == 0 || first == std::string_view::npos) {
            continue;
        }
        const std::string_view rest = line.substr(first + 1);
        const std::size_t second = rest.find(' ');
        const std::string_view status = rest.substr(0, second);
        if (AsciiEqualIgnoreCase(status, "NO") || AsciiEqualIgnoreCase(status, "BAD")) {
            // A bare "A7 NO" is a refusal with empty text, and it too replaces an earlier one.
            refusal = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
            found = true;
        }
    }
    if (!found) {
        return {};
    }
    // Enough bytes for the units kept, and one over to tell a cut.
    std::u16string text =
        win32::Utf8ToUtf16(refusal.substr(0, std::min(refusal.size(), 4 * kRefusalTextLimit + 4)));
    for (char16_t& c : text) {
        if (IsUnsafeShown(c)) {
            c = u'?';
        }
    }
    // A UTF-16 unit takes at most three bytes of UTF-8, so a refusal cut to 804 bytes still gives
    // well over 200 units, and a sequence broken by that cut lies in the part dropped here.
    if (text.size() > kRefusalTextLimit) {
        std::size_t keep = kRefusalTextLimit;
        // If unit 200 is a high surrogate, its other half would fall behind the cut, so 199 units
        // are kept. With the dots the result has at most 203 units.
        if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
            --keep;
        }
        text.resize(keep);
        text += u"...";
    }
    return text;
}

std::unique_ptr<StringStream> ReadRawReply(CImapStub& stub) {
    std::unique_ptr<StringStream> stream;
    const HRESULT result = CatchAndMap("ReadRawReply", [&]() -> HRESULT {
        std::string text;
        const HRESULT status = ReadWhole(stub, kRawReplyLimit, &text);
        if (FAILED(status)) {
            return status;
        }
        auto filled = std::make_unique<StringStream>();
        if (filled->WriteFully(text.data(), static_cast<std::int32_t>(text.size())) !=
                static_cast<std::int32_t>(text.size()) ||
            filled->Seek(0, kSeekBegin) != 0) {
            return E_OUTOFMEMORY;
        }
        // Handed over only once filled and rewound, so a failure on the way leaves `stream` null.
        stream = std::move(filled);
        return S_OK;
    });
    return SUCCEEDED(result) ? std::move(stream) : nullptr;
}

HRESULT ReadNamesResponse(CImapStub& stub, ULONG count, const ULONG* positions, MAPINAMEID* records,
                          MAPINAMEID** results, void* parent) {
    return CatchAndMap("ReadNamesResponse", [&]() -> HRESULT {
        // Each entry at most a name literal, a set literal and their framing: a longer reply is
        // refused as malformed.
        const std::size_t limit = 256 + static_cast<std::size_t>(count) * (kNamedPropNameByteLimit + 96);
        // For two entries the limit is 256 + 2 * (1024 + 96) = 2496 bytes.
        std::string text;
        const HRESULT status = ReadWhole(stub, limit, &text);
        // Only a lost connection keeps its own code here; a denial, which RefusedAs would let
        // through, becomes the command's error.
        if (status == kConnectionLost) {
            return status;
        }
        if (FAILED(status)) {
            return SORVAN_E_FAILED_VYNGETNAME;
        }
        return ReadNamesReply(text, count, positions, records, results, parent);
    });
}

// Walks the list in order, entry k filling records[k]. It works on the text alone and has no tag
// to compare, so it only asks that something follows the list. `positions` and `records` must hold
// `count` elements, and `results` must reach the largest position.
HRESULT ReadNamesReply(std::string_view text, ULONG count, const ULONG* positions, MAPINAMEID* records,
                       MAPINAMEID** results, void* parent) {
    ReplyCursor reader(text);
    while (!reader.Take("* VYNGETNAME (")) {
        // Another untagged line comes first.
        if (!reader.LooksAt("* ") || !reader.SkipLine()) {
            return SORVAN_E_FAILED_VYNGETNAME;
        }
    }
    std::string name;
    std::string set;
    for (ULONG k = 0; k < count; ++k) {
        if (k != 0 && !reader.Take(" ")) {
            return SORVAN_E_FAILED_VYNGETNAME;
        }
        // NIL leaves the record and its slot in `results` as they were, so a caller that must tell
        // such entries apart has to preset the slots.
        if (reader.Take("NIL")) {
            continue;
        }
        MAPINAMEID& record = records[k];
        std::uint32_t number = 0;
        bool numbered = false;
        // The first byte decides the kind: a digit starts a numeric name, anything else must be a
        // string. An odd number of bytes cannot be whole UTF-16 units.
        if (reader.AtDigit()) {
            if (!reader.Number(&number)) {
                return SORVAN_E_FAILED_VYNGETNAME;
            }
            numbered = true;
        } else if (!reader.String(kNamedPropNameByteLimit, &name) || name.size() % 2 != 0) {
            return SORVAN_E_FAILED_VYNGETNAME;
        }
        // The limit refuses more than 16 bytes and the size test fewer, so the memcpy below copies
        // exactly one GUID.
        if (!reader.Take(" ") || !reader.String(sizeof(GUID), &set) || set.size() != sizeof(GUID)) {
            return SORVAN_E_FAILED_VYNGETNAME;
        }
        void* guid = nullptr;
        // Nothing is allocated for an entry until all of it has been read. The blocks belong to
        // `parent`, so the early returns do not release those of earlier entries.
        HRESULT result = PrivMAPIAllocate(sizeof(GUID), &guid, parent);
        if (FAILED(result)) {
            return result;
        }
        std::memcpy(guid, set.data(), sizeof(GUID));
        record.lpguid = static_cast<GUID*>(guid);
        if (numbered) {
            record.ulKind = MNID_ID;
            // Numbers from 2^31 up turn negative with the same 32 bits: 4294967295 is stored as
            // -1.
            record.Kind.lID = static_cast<LONG>(number);
        } else {
            // Zero-filled, so the unit after the name is its terminator.
            void* wide = nullptr;
            result = PrivMAPIAllocate(static_cast<ULONG>(name.size() + sizeof(WCHAR)), &wide, parent);
            if (FAILED(result)) {
                return result;
            }
            auto* units = static_cast<WCHAR*>(wide);
            // Builds each unit from its low byte and then its high byte, whatever the machine's
            // byte order: 41 00 gives 0x0041. The casts to unsigned char keep a byte above 0x7F
            // from spreading its sign over the high half.
            for (std::size_t b = 0; b + 1 < name.size(); b += 2) {
                units[b / 2] = static_cast<WCHAR>(static_cast<unsigned char>(name[b]) |
                                                  (static_cast<unsigned char>(name[b + 1]) << 8));
            }
            record.ulKind = MNID_STRING;
            record.Kind.lpwstrName = units;
        }
        // Set last, so no slot is pointed at a half-filled record. With positions {4, 9} the
        // second entry goes to results[9].
        results[positions[k]] = &record;
    }
    // A surplus entry meets the closing parenthesis missing; the tagged completion follows.
    if (!reader.Take(")\r\n") || reader.AtEnd()) {
        return SORVAN_E_FAILED_VYNGETNAME;
    }
    return S_OK;
}

}  // namespace sorvan
