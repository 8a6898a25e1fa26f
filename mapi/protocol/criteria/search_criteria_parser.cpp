/*
 * Reads a server's VYNGETSEARCH reply and turns it into a MAPI restriction, a list of folder entry
 * IDs and search flags. Reader is a recursive-descent parser over the reply's bytes that builds a
 * tree of Node objects in ordinary C++ memory; Store then copies that tree into MAPI memory
 * chained to one root. Parse runs the reader's steps in the order the reply has them, because each
 * step takes the separator that the next expects to be gone. A parse error is thrown as Failure
 * from any depth, caught in Parse and noted on the frame, and FinishReply makes it the result. The
 * caller's outputs are written only when everything has succeeded.
 */
#include "mapi/protocol/criteria/search_criteria_parser.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The low 16 bits of each tag are the property type and the high 16 the property's id: 0x0E080003
// is id 0x0E08 of type 0x0003, a 32-bit number. Store picks the member of the value union by that
// type, so a wrong low half would fill in the wrong member.
constexpr ULONG kMessageSizeTag = 0x0E080003;
constexpr ULONG kParentEntryIdTag = 0x0E090102;
constexpr ULONG kClientSubmitTimeTag = 0x00390040;
constexpr ULONG kDeliveryTimeTag = 0x0E060040;
constexpr ULONG kRecipientTypeTag = 0x0C150003;
constexpr ULONG kDisplayNameTag = 0x3001001F;
constexpr ULONG kEmailAddressTag = 0x3003001F;
constexpr ULONG kBodyTag = 0x1000001F;

// UTF-8 as UTF-16; false for bytes that are not UTF-8 (rather than a text quietly changed).
bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
    out->clear();
    // Handled apart because MultiByteToWideChar refuses a length of 0, which would make an empty
    // text look like bad UTF-8.
    if (in.empty()) {
        return true;
    }
    if (in.size() > 0x7FFFFFFF) {
        return false;
    }
    const int length = static_cast<int>(in.size());
    // The first call only measures and the second converts. MB_ERR_INVALID_CHARS makes a malformed
    // sequence fail here instead of becoming a replacement character.
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), length, nullptr, 0);
    if (units <= 0) {
        return false;
    }
    out->resize(static_cast<std::size_t>(units));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), length, out->data(), units) == units;
}

// Carries the result code from any depth of the recursion straight to the catch in Parse, so the
// methods between need no error returns.
struct Failure {
    HRESULT result;
};

// Being noreturn, it may end a branch of a function that has to return a value.
[[noreturn]] void Fail(HRESULT result) {
    throw Failure{result};
}

}  // namespace

// A restriction node built aside from MAPI memory.
struct CSearchCriteriaParser::Node {
    // The node type decides which of the other fields count: content and property nodes use op,
    // valueTag and one value field, bitmasks use op and mask, and AND, OR, NOT and
    // sub-restrictions use children.
    ULONG rt = 0;
    ULONG tag = 0;  // the restriction's property (or sub-object) tag
    ULONG op = 0;   // relop, fuzzy level or BMR
    ULONG mask = 0;
    // A bitmask has no value, so there the field serves as a mark: 1 means that the node came from
    // a flag word and may be merged by AddMember.
    ULONG valueTag = 0;  // the value's tag; 0 for no value
    ULONG number = 0;
    // Holds a 64-bit integer, FILETIME ticks or seconds since 1970; Store tells them apart by the
    // tags.
    std::uint64_t quad = 0;
    double date = 0;
    std::string bytes;
    std::u16string text;
    // NOT and sub-restriction nodes have exactly one child, which Store relies on, as it writes no
    // count for them.
    std::vector<std::unique_ptr<Node>> children;
};

using Node = CSearchCriteriaParser::Node;
using NodePtr = std::unique_ptr<Node>;

// Reads one reply from front to back, once. Each grammar method leaves the position just after
// what it recognised, or throws. A throw can leave inRecipients_ set and input half taken, so a
// reader is not to be used again after a failure.
class CSearchCriteriaParser::Reader {
public:
    Reader(ReplyFrame* frame, ProfileContext* context, ULONG flags, ULONG folderSize, const BYTE* folder)
        : frame_(frame), context_(context), flags_(flags) {
        // An entry ID starts with 4 bytes of flags and the provider's 16-byte UID, hence the
        // minimum of 20. The UID is copied, so the caller's buffer is not needed later;
        // FolderEntryId puts it into the IDs it makes.
        if (folder != nullptr && folderSize >= 20) {
            std::memcpy(providerUid_, folder + 4, 16);
            haveUid_ = true;
        }
    }

    // The completion-or-reply head. True when the reply line follows.
    bool Head() {
        // Returns true or throws. Without a "*" the first line is some command's completion, and
        // the rest of the method only chooses the error for it.
        if (Peek() == '*') {
            Expect("* VYNGETSEARCH (");
            return true;
        }
        const std::string line = Line();
        // The status follows the tag and a blank. In a line without a blank, find gives npos and
        // adding 1 wraps to 0, so the whole line is looked at.
        const std::string_view status = std::string_view(line).substr(line.find(' ') + 1);
        const bool ok = AsciiStartsWithIgnoreCase(status, "OK");
        if (frame_->IsCompletionLine(line)) {
            // Must come before Fail, which does not return.
            frame_->MarkComplete();
            // OK with no reply line before it means that there are no criteria;
            // MAPI_E_NOT_INITIALIZED is how MAPI reports a search folder whose criteria were never
            // set.
            Fail(ok ? MAPI_E_NOT_INITIALIZED : SORVAN_E_FAILED_VYNGETSEARCH);
        }
        // Another command's completion in place of the reply.
        Fail(ok || AsciiStartsWithIgnoreCase(status, "NO") || AsciiStartsWithIgnoreCase(status, "BAD")
                 ? SORVAN_E_FAILED_VYNGETSEARCH
                 : MAPI_E_CORRUPT_DATA);
    }

    // Head has taken the opening parenthesis, so this reads words up to the closing one and then
    // takes " (", which opens the folder list. Words other than the one compared below are skipped
    // without an error.
    void Flags() {
        for (;;) {
            const char c = Get();
            if (c == ' ') {
                continue;
            }
            if (c == ')') {
                Expect(" (");
                return;
            }
            std::string word(1, c);
            while (Peek() != ' ' && Peek() != ')') {
                word += Get();
                // Bounds the memory that a word without an end could take: the 257th byte fails.
                if (word.size() > 256) {
                    Fail(MAPI_E_CORRUPT_DATA);
                }
            }
            if (AsciiEqualIgnoreCase(word, "\\Recursive")) {
                searchFlags_ |= RECURSIVE_SEARCH;
            }
        }
    }

    // Reads pairs of owner and folder numbers up to the closing parenthesis: "1 5 1 7)" gives two
    // entry IDs, for folder 5 and folder 7 of owner 1. An empty list is accepted.
    void Folders() {
        for (;;) {
            if (Peek() == ')') {
                Get();
                Expect(" ");
                return;
            }
            if (Peek() == ' ') {
                Get();
                continue;
            }
            const std::uint32_t owner = Number();
            Expect(" ");
            const std::uint32_t folder = Number();
            // Tested before the pair is added, so exactly kFolderLimit folders still pass.
            if (folders_.size() >= kFolderLimit) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            folders_.push_back(FolderEntryId(owner, folder));
        }
    }

    // The name is read only to get past it. How a text is decoded depends on its key or property,
    // in Text, not on the charset named here.
    void Charset() {
        if (Peek() == '"') {
            (void)Quoted();
        } else {
            (void)Atom();
        }
        Expect(" ");
    }

    // The criteria up to CR LF; several at the top are an AND.
    NodePtr Criteria() {
        std::vector<NodePtr> list;
        // An empty criteria part is valid and gives no tree, which Parse passes on as a null
        // restriction.
        if (Peek() == '\r') {
            Expect("\r\n");
            return nullptr;
        }
        for (;;) {
            AddMember(&list, Criterion(1));
            const char c = Get();
            if (c == '\r') {
                Expect("\n");
                break;
            }
            if (c != ' ') {
                Fail(MAPI_E_CORRUPT_DATA);
            }
        }
        // A lone member is returned without an AND around it. The count is taken after merging, so
        // "SEEN DRAFT" is also one member here.
        if (list.size() == 1) {
            return std::move(list.front());
        }
        auto node = std::make_unique<Node>();
        node->rt = RES_AND;
        node->children = std::move(list);
        return node;
    }

    // The completion line after the reply line.
    void Completion() {
        const std::string line = Line();
        // A line that bears this command's tag but is no proper completion counts as a failed
        // command; a line with any other start is corrupt data.
        if (!frame_->IsCompletionLine(line)) {
            Fail(frame_->IsOwnTag(line) ? SORVAN_E_FAILED_VYNGETSEARCH : MAPI_E_CORRUPT_DATA);
        }
        // Marked before the status is looked at, so that a refused command is also recorded as
        // completed.
        frame_->MarkComplete();
        if (!AsciiStartsWithIgnoreCase(std::string_view(line).substr(line.find(' ') + 1), "OK")) {
            Fail(SORVAN_E_FAILED_VYNGETSEARCH);
        }
    }

    ULONG SearchFlags() const { return searchFlags_; }
    std::vector<std::string>& FolderIds() { return folders_; }

private:
    // SEEN and DRAFT words after one of the same sense add their bit to it; a word whose bit the
    // mask already holds is a member of its own ("SEEN DRAFT SEEN" is two).
    static void AddMember(std::vector<NodePtr>* list, NodePtr node) {
        // The mark in valueTag keeps bitmasks read by Property out of this, as theirs stays 0.
        // Only the member just before is considered, so a flag word with another key between does
        // not merge.
        if (!list->empty() && node->rt == RES_BITMASK && node->tag == PR_MESSAGE_FLAGS &&
            node->valueTag == 1) {
            Node& last = *list->back();
            if (last.rt == RES_BITMASK && last.tag == PR_MESSAGE_FLAGS && last.valueTag == 1 &&
                last.op == node->op && (last.mask & node->mask) == 0) {
                last.mask |= node->mask;
                return;
            }
        }
        list->push_back(std::move(node));
    }

    // Reads one criterion, with whatever is nested in it, and leaves the byte after it for the
    // caller to judge.
    NodePtr Criterion(int depth) {
        // The depth limit bounds the recursion here and later in Store; the node limit bounds the
        // whole reply. It counts criteria read, not Node objects, since one TO key alone makes
        // several.
        if (depth > kDepthLimit || ++nodes_ > kNodeLimit) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        // A parenthesised list stays an AND even with a single member, unlike the top level in
        // Criteria.
        if (Peek() == '(') {
            Get();
            return List(RES_AND, depth, false);
        }
        const std::string key = Upper(Atom());
        auto node = std::make_unique<Node>();
        if (key == "ORLIST") {
            Expect(" (");
            // The first member decides what kind of list this is. It is only peeked at, because
            // List has to read it again as a criterion.
            const std::string next = Upper(PeekWord());
            // Inside a recipients list such a list is one more OR of its members.
            if (!inRecipients_ && (next == "TO" || next == "CC" || next == "BCC")) {
                node->rt = RES_SUBRESTRICTION;
                node->tag = PR_MESSAGE_RECIPIENTS;
                // Passing true stops each member from being wrapped by itself: ORLIST (TO "a" CC
                // "b") becomes one sub-restriction over an OR of two ANDs, each AND pairing a
                // recipient type with a match on name or address.
                node->children.push_back(List(RES_OR, depth, true));
                return node;
            }
            return List(RES_OR, depth, false);
        }
        if (key == "TO" || key == "CC" || key == "BCC") {
            Expect(" ");
            const ULONG type = key == "TO" ? MAPI_TO : (key == "CC" ? MAPI_CC : MAPI_BCC);
            std::u16string text = Text(true);
            // Both conditions sit under one AND so that the type and the text are asked of the
            // same recipient row.
            auto typeNode = std::make_unique<Node>();
            typeNode->rt = RES_PROPERTY;
            typeNode->tag = kRecipientTypeTag;
            typeNode->op = RELOP_EQ;
            typeNode->valueTag = kRecipientTypeTag;
            typeNode->number = type;
            node->rt = RES_AND;
            node->children.push_back(std::move(typeNode));
            node->children.push_back(Pair(kDisplayNameTag, kEmailAddressTag, std::move(text)));
            // The enclosing list already supplies the sub-restriction on the recipients table.
            if (inRecipients_) {
                return node;
            }
            // Outside a recipients list the key still asks about the message's recipients.
            auto sub = std::make_unique<Node>();
            sub->rt = RES_SUBRESTRICTION;
            sub->tag = PR_MESSAGE_RECIPIENTS;
            sub->children.push_back(std::move(node));
            return sub;
        }
        if (key == "NOT") {
            Expect(" ");
            const std::string next = Upper(PeekWord());
            // A negated day becomes a property comparison with RELOP_NE rather than a NOT node
            // around RELOP_EQ.
            if (next == "SENTON" || next == "ON") {
                Atom();
                Expect(" ");
                return Date(next == "ON" ? kDeliveryTimeTag : kClientSubmitTimeTag, RELOP_NE);
            }
            // Equality of size has no key of its own: NOT OR SMALLER 100 LARGER 100 says neither
            // below nor above 100, and is read back as size equal to 100.
            if (next == "OR") {
                Atom();
                Expect(" ");
                return SizePair(RELOP_EQ);
            }
            if (Peek() == ')' || Peek() == '\r') {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            node->rt = RES_NOT;
            // Negation deepens the tree, so a long run of NOTs meets the depth limit as nested
            // lists do.
            node->children.push_back(Criterion(depth + 1));
            return node;
        }
        if (key == "HEADER") {
            Expect(" ");
            const std::string name = Upper(Atom());
            Expect(" ");
            std::u16string text = Text(true);
            // FROM and SENDER give an OR over two properties, a name and an address. The other
            // headers below are matched against a single property.
            if (name == "FROM") {
                return Pair(0x0042001F, 0x0065001F, std::move(text));
            }
            if (name == "SENDER") {
                return Pair(0x0C1A001F, 0x0C1F001F, std::move(text));
            }
            ULONG tag = 0;
            if (name == "TO") {
                tag = 0x0E04001F;
            } else if (name == "CC") {
                tag = 0x0E03001F;
            } else if (name == "BCC") {
                tag = 0x0E02001F;
            } else if (name == "SUBJECT") {
                tag = 0x0037001F;
            } else {
                // A header without a property here cannot be expressed in the tree, so the whole
                // reply is refused.
                Fail(MAPI_E_CORRUPT_DATA);
            }
            return Content(tag, FL_SUBSTRING | FL_IGNORECASE, std::move(text));
        }
        // Both keys come back as the same search in the body property.
        if (key == "BODY" || key == "TEXT") {
            Expect(" ");
            return Content(kBodyTag, FL_SUBSTRING | FL_IGNORECASE, Text(true));
        }
        // The three keys share one form, a decimal property tag and then an operator, so they are
        // read alike and the key itself is not kept.
        if (key == "PROP" || key == "PROPIMPORTANCE" || key == "PROPATTACHMENT") {
            Expect(" ");
            const ULONG tag = Number();
            Expect(" ");
            return Property(tag);
        }
        if (key == "PARENTFLD_EQ" || key == "PARENTFLD_NE") {
            Expect(" ");
            const std::uint32_t owner = Number();
            Expect(" ");
            const std::uint32_t folder = Number();
            node->rt = RES_PROPERTY;
            node->tag = kParentEntryIdTag;
            node->op = key == "PARENTFLD_EQ" ? RELOP_EQ : RELOP_NE;
            node->valueTag = kParentEntryIdTag;
            // Kept as bytes, since a parent is compared by its binary entry ID and not by its
            // number.
            node->bytes = FolderEntryId(owner, folder);
            return node;
        }
        if (key == "LARGER" || key == "SMALLER") {
            Expect(" ");
            return Size(key == "LARGER" ? RELOP_GT : RELOP_LT, Number());
        }
        // As a key of its own OR serves only the pair of size tests; a general alternative arrives
        // as ORLIST. OR SMALLER 100 LARGER 100 is read as size not equal to 100.
        if (key == "OR") {
            Expect(" ");
            return SizePair(RELOP_NE);
        }
        static const struct {
            const char* key;
            ULONG tag;
            ULONG relop;
        } kDates[] = {{"SENTBEFORE", kClientSubmitTimeTag, RELOP_LT},
                      {"SENTON", kClientSubmitTimeTag, RELOP_EQ},
                      {"SENTSINCE", kClientSubmitTimeTag, RELOP_GT},
                      {"BEFORE", kDeliveryTimeTag, RELOP_LT},
                      {"ON", kDeliveryTimeTag, RELOP_EQ},
                      {"SINCE", kDeliveryTimeTag, RELOP_GT}};
        // Whole keys are compared, so ON does not also catch SENTON, and the order of the table
        // does not matter.
        for (const auto& date : kDates) {
            if (key == date.key) {
                Expect(" ");
                return Date(date.tag, date.relop);
            }
        }
        if (key == "SEEN" || key == "DRAFT" || key == "UNSEEN" || key == "UNDRAFT") {
            node->rt = RES_BITMASK;
            node->tag = PR_MESSAGE_FLAGS;
            // The positive words test for a set bit and the UN- words for a clear one; the mask
            // below names the same bit for both: UNSEEN is BMR_EQZ with MSGFLAG_READ.
            node->op = (key == "SEEN" || key == "DRAFT") ? BMR_NEZ : BMR_EQZ;
            node->mask = (key == "SEEN" || key == "UNSEEN") ? MSGFLAG_READ : MSGFLAG_UNSENT;
            node->valueTag = 1;  // a flag word, which a neighbour of the same sense may join
            return node;
        }
        Fail(MAPI_E_CORRUPT_DATA);
    }

    // The members of an opened list up to its ")"; a list without members is corrupt.
    // Recipient keys are read only inside a recipients list (`recipients`, or one enclosing it).
    NodePtr List(ULONG rt, int depth, bool recipients) {
        auto node = std::make_unique<Node>();
        node->rt = rt;
        // The old state is put back at the end, so that a key following the list is read as
        // standing outside it. A list nested in a recipients list inherits the state through the
        // OR.
        const bool wasInRecipients = inRecipients_;
        inRecipients_ = inRecipients_ || recipients;
        for (;;) {
            // Tested before each member, so it refuses "()" and also a blank left before the
            // closing parenthesis, as in "(SEEN )".
            if (Peek() == ')' || Peek() == '\r') {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            AddMember(&node->children, Criterion(depth + 1));
            const char c = Get();
            if (c == ')') {
                break;
            }
            if (c != ' ') {
                Fail(MAPI_E_CORRUPT_DATA);
            }
        }
        inRecipients_ = wasInRecipients;
        return node;
    }

    NodePtr Pair(ULONG nameTag, ULONG addressTag, std::u16string text) {
        auto node = std::make_unique<Node>();
        node->rt = RES_OR;
        // The text is copied here and moved in the next call; the other way round, this node would
        // get an emptied string.
        node->children.push_back(Content(nameTag, FL_SUBSTRING | FL_IGNORECASE, text));
        node->children.push_back(Content(addressTag, FL_SUBSTRING | FL_IGNORECASE, std::move(text)));
        return node;
    }

    // The value gets the same tag as the property, so the tag must be a PT_UNICODE one for Store
    // to use the text.
    static NodePtr Content(ULONG tag, ULONG fuzzy, std::u16string text) {
        auto node = std::make_unique<Node>();
        node->rt = RES_CONTENT;
        node->tag = tag;
        node->op = fuzzy;
        node->valueTag = tag;
        node->text = std::move(text);
        return node;
    }

    static NodePtr Size(ULONG relop, std::uint32_t size) {
        auto node = std::make_unique<Node>();
        node->rt = RES_PROPERTY;
        node->tag = kMessageSizeTag;
        node->op = relop;
        node->valueTag = kMessageSizeTag;
        node->number = size;
        return node;
    }

    // "SMALLER n LARGER m" or "LARGER n SMALLER m" after OR: the size differs from (or, negated,
    // equals) the first number.
    NodePtr SizePair(ULONG relop) {
        const std::string first = Upper(Atom());
        if (first != "SMALLER" && first != "LARGER") {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        Expect(" ");
        const std::uint32_t size = Number();
        Expect(" ");
        const std::string second = Upper(Atom());
        // The two keys must be opposites, in either order; "SMALLER 5 SMALLER 5" is corrupt.
        if ((second != "SMALLER" && second != "LARGER") || second == first) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        Expect(" ");
        (void)Number();
        // Only the first number reaches the node; the second was read to get past it.
        return Size(relop, size);
    }

    // A quoted day-month-year date, read as midnight UTC.
    NodePtr Date(ULONG tag, ULONG relop) {
        std::string text = Quoted();
        const std::size_t hyphen = text.find('-');
        // The longest form, such as "17-Mar-2024", has 11 characters. Blanks and quotes are barred
        // because the text is placed inside a larger quoted stamp below, and the last test
        // guarantees the three month letters that the loop indexes.
        if (text.size() > 11 || text.find_first_of(" \"") != std::string::npos ||
            hyphen == std::string::npos || text.size() < hyphen + 4) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        // Month names in any case, as the date reader knows them ("Dec").
        for (std::size_t i = hyphen + 1; i < hyphen + 4; ++i) {
            // For "5-MAR-2024" the hyphen is at 1 and the loop covers 2 to 4: M stays, A and R are
            // lowered, giving "5-Mar-2024".
            const char c = text[i];
            const bool upper = c >= 'A' && c <= 'Z';
            const bool lower = c >= 'a' && c <= 'z';
            if (i == hyphen + 1 && lower) {
                text[i] = static_cast<char>(c - 32);
            } else if (i > hyphen + 1 && upper) {
                text[i] = static_cast<char>(c + 32);
            }
        }
        const std::string stamp = "\"" + text + " 00:00:00 +0000\"";
        FILETIME time{};
        if (!ParseInternalDate(stamp.c_str(), &time)) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        auto node = std::make_unique<Node>();
        node->rt = RES_PROPERTY;
        node->tag = tag;
        node->op = relop;
        node->valueTag = tag;
        // Ticks, not seconds: this method is called with the submit and delivery tags only, the
        // two for which Store reads a time as ticks.
        node->quad = FileTimeTicks(time);
        return node;
    }

    // Returns false for an unknown suffix and leaves the output alone, so that Property can go on
    // to its next operator.
    static bool Relation(const std::string& suffix, ULONG* relop) {
        if (suffix == "_EQ") {
            *relop = RELOP_EQ;
        } else if (suffix == "_NE") {
            *relop = RELOP_NE;
        } else if (suffix == "_GE") {
            *relop = RELOP_GT;
        } else if (suffix == "_LE") {
            *relop = RELOP_LT;
        } else {
            return false;
        }
        return true;
    }

    // The operator picks the node's shape and the tag's type is then checked against it, so that a
    // number cannot end up under a text tag or the reverse.
    NodePtr Property(ULONG tag) {
        const std::string op = Upper(Atom());
        const ULONG type = PROP_TYPE(tag);
        auto node = std::make_unique<Node>();
        node->tag = tag;
        if (op == "SUBSTRING" || op == "BEGINSWITH" || op == "FULLSTRING") {
            Expect(" ");
            if ((type & MV_FLAG) != 0) {
                Fail(MAPI_E_BAD_CHARWIDTH);
            }
            const ULONG fuzzy = op == "SUBSTRING"    ? (FL_SUBSTRING | FL_LOOSE)
                                : op == "BEGINSWITH" ? (FL_PREFIX | FL_IGNORECASE)
                                                     : (FL_FULLSTRING | FL_IGNORECASE);
            // Binary content is taken as raw bytes and so skips Text, with its character set rules
            // and its demand for MAPI_UNICODE.
            if (type == PT_BINARY) {
                node->rt = RES_CONTENT;
                node->op = fuzzy;
                node->valueTag = tag;
                node->bytes = Value();
                return node;
            }
            if (type != PT_STRING8 && type != PT_UNICODE) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            // Text values come out of Text as UTF-16, so a PT_STRING8 tag is changed to its
            // PT_UNICODE form to match the value stored.
            const ULONG wide = PROP_TAG(PT_UNICODE, PROP_ID(tag));
            return Content(wide, fuzzy, Text(IsUtf8CriteriaProperty(PROP_ID(tag))));
        }
        if (op == "EXISTS") {
            node->rt = RES_EXIST;
            return node;
        }
        if (op == "DWORD_BM" || op == "DWORD_NB") {
            Expect(" ");
            node->rt = RES_BITMASK;
            // valueTag is left at 0 here, which keeps AddMember from merging this mask with a
            // neighbouring flag word.
            node->op = op == "DWORD_BM" ? BMR_NEZ : BMR_EQZ;
            node->mask = Number();
            return node;
        }
        ULONG relop = 0;
        // The search from position 0 is a prefix test, and the suffix starts at 5: "DWORD_NE"
        // leaves "_NE" for Relation.
        if (op.rfind("DWORD", 0) == 0 && Relation(op.substr(5), &relop)) {
            Expect(" ");
            if (type != PT_I2 && type != PT_LONG && type != PT_BOOLEAN) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            node->rt = RES_PROPERTY;
            node->op = relop;
            node->valueTag = tag;
            // Read as 32 bits for all three types; Store keeps the low 16 for PT_I2 and
            // PT_BOOLEAN.
            node->number = Number();
            return node;
        }
        if (op.rfind("QWORD", 0) == 0 && Relation(op.substr(5), &relop)) {
            Expect(" ");
            // The high half comes first: "1 0" is 4294967296. Both halves are held in 64 bits,
            // since shifting a 32-bit value by 32 is undefined.
            const std::uint64_t high = Number();
            Expect(" ");
            const std::uint64_t low = Number();
            if (type != PT_I8 && type != PT_SYSTIME && type != PT_APPTIME) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            node->rt = RES_PROPERTY;
            node->op = relop;
            node->valueTag = tag;
            node->quad = (high << 32) | low;
            if (type == PT_APPTIME) {
                // The writer sends the FILETIME of the date read as UTC: read it back through the
                // calendar, since an OLE date before 1900 counts its time of day away from 0, which
                // a linear reading of the days would turn into the day before.
                const FILETIME time = FileTimeOfTicks(node->quad);
                SYSTEMTIME fields{};
                // As an example, 29 December 1899 06:00 is -1.25 as an OLE date, one day back and
                // a quarter day forward, while a linear count from 30 December would give -0.75.
                if (!FileTimeToSystemTime(&time, &fields) || !SystemTimeToVariantTime(&fields, &node->date)) {
                    Fail(MAPI_E_CORRUPT_DATA);
                }
            }
            return node;
        }
        // Binary values are compared for equality only; there are no ordering operators for them.
        if (op == "BINARY_EQ" || op == "BINARY_NE") {
            Expect(" ");
            if (type != PT_BINARY) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            node->rt = RES_PROPERTY;
            node->op = op == "BINARY_EQ" ? RELOP_EQ : RELOP_NE;
            node->valueTag = tag;
            node->bytes = Value();
            return node;
        }
        Fail(MAPI_E_CORRUPT_DATA);
    }

    // A text value: UTF-8 for header forms, else UTF-16LE bytes (an odd count is corrupt).
    std::u16string Text(bool utf8) {
        // Texts are produced only as UTF-16, so without MAPI_UNICODE any criterion with a text
        // value fails here, before its bytes are read.
        if ((flags_ & MAPI_UNICODE) == 0) {
            Fail(MAPI_E_BAD_CHARWIDTH);
        }
        const std::string bytes = Value();
        std::u16string text;
        if (utf8) {
            if (!Utf8ToUtf16(bytes, &text)) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            return text;
        }
        if (bytes.size() % 2 != 0) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        text.resize(bytes.size() / 2);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The low byte comes first: 0xE4 0x00 is U+00E4. Without the unsigned casts a byte
            // above 0x7F could be sign-extended and spoil the high half.
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        return text;
    }

    // A literal, a quoted string or an atom, whole (up to kValueLimit bytes).
    std::string Value() {
        if (Peek() == '{') {
            Get();
            std::string digits;
            while (Peek() >= '0' && Peek() <= '9') {
                digits += Get();
                // A 32-bit number has at most 10 digits; the limit also stops an endless run of
                // them.
                if (digits.size() > 10) {
                    Fail(MAPI_E_CORRUPT_DATA);
                }
            }
            // The non-synchronising form the client itself writes.
            if (Peek() == '+') {
                Get();
            }
            Expect("}");
            Expect("\r\n");
            std::uint32_t count = 0;
            // The size is checked before any of the literal is read, so a huge count costs no
            // memory.
            if (!ParseReplyNumber(digits, &count) || count > kValueLimit) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            std::string out;
            // Fill reads in pieces, so the start of the literal may already be in buffer_.
            // TakeBuffered hands those bytes over; without it they would be missing from the
            // literal and be read as criteria afterwards.
            if (!frame_->ReadLiteral(
                    [this](char* piece, std::size_t max) { return TakeBuffered(piece, max); }, count, count,
                    &out)) {
                Fail(MAPI_E_NETWORK_ERROR);
            }
            return out;
        }
        if (Peek() == '"') {
            return Quoted();
        }
        return Atom();
    }

    // Returns the text without its quotes and with escapes undone: the bytes "a\"b" give a"b. An
    // empty pair of quotes gives an empty string, unlike Atom, which refuses to be empty.
    std::string Quoted() {
        Expect("\"");
        std::string out;
        for (;;) {
            char c = Get();
            if (c == '"') {
                return out;
            }
            // The byte after a backslash is taken as it is, so an escaped quote does not end the
            // string.
            if (c == '\\') {
                c = Get();
            } else if (c == '\r' || c == '\n') {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            if (out.size() >= kValueLimit) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            out += c;
        }
    }

    // A run of bytes up to a blank, parenthesis or line end; never empty.
    std::string Atom() {
        std::string out;
        for (;;) {
            // Peeked, not taken: the byte that ends the word stays for the caller, which checks it
            // with Expect or Get.
            const char c = Peek();
            if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{') {
                break;
            }
            if (out.size() >= kValueLimit) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
            out += Get();
        }
        // Catches a missing word, for example a key followed directly by a parenthesis or line
        // end.
        if (out.empty()) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        return out;
    }

    // The next word without taking it (up to 16 letters); empty when none.
    std::string PeekWord() {
        std::string out;
        while (out.size() < 16) {
            // Asks for one byte more at a time, so it does not wait for input beyond the byte that
            // ends the word. Running out of input only ends the word here; the next Peek reports
            // it.
            if (!Fill(out.size() + 1)) {
                break;
            }
            // Indexed from position_ after Fill, which may have dropped the used bytes and set the
            // position back to 0.
            const char c = buffer_[position_ + out.size()];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) {
                break;
            }
            out += c;
        }
        return out;
    }

    std::uint32_t Number() {
        std::string digits;
        while (Peek() >= '0' && Peek() <= '9') {
            digits += Get();
            // Stops an endless run of digits. Ten digits can still exceed 32 bits, so
            // ParseReplyNumber decides on the value.
            if (digits.size() > 10) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
        }
        std::uint32_t value = 0;
        if (!ParseReplyNumber(digits, &value)) {
            Fail(MAPI_E_CORRUPT_DATA);
        }
        return value;
    }

    // A line up to CR LF (bounded), CR LF included.
    std::string Line() {
        std::string line;
        for (;;) {
            const char c = Get();
            line += c;
            // Only CR LF ends the line; a lone LF is kept as part of it.
            if (c == '\n' && line.size() >= 2 && line[line.size() - 2] == '\r') {
                return line;
            }
            if (line.size() > 8192) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
        }
    }

    // Takes bytes as it compares them, without regard to ASCII case, so it cannot be used to try
    // one form and then another; for that, use Peek or PeekWord.
    void Expect(std::string_view text) {
        for (const char want : text) {
            const char c = Get();
            const auto lower = [](char x) { return (x >= 'A' && x <= 'Z') ? static_cast<char>(x + 32) : x; };
            if (lower(c) != lower(want)) {
                Fail(MAPI_E_CORRUPT_DATA);
            }
        }
    }

    // Changes ASCII letters only, whatever the locale, so keys can be compared with plain
    // upper-case literals.
    static std::string Upper(std::string text) {
        for (char& c : text) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            }
        }
        return text;
    }

    std::string FolderEntryId(std::uint32_t owner, std::uint32_t folder) {
        // The profile's container identifier is replaced by the root folder's id. The test for 0
        // keeps an identifier of 0 from turning folder 0 into the root. Without a context the
        // number is used as sent.
        if (context_ != nullptr && folder == context_->Identifier(ProfileId::kContainer) && folder != 0) {
            folder = context_->RootFolderId();
        }
        BYTE id[kStoreEntryIdSize];
        MakeFolderEntryId(owner, folder, id);
        // Bytes 4 to 19 take the UID of the search folder's own entry ID, so that the folders
        // returned carry the same one.
        if (haveUid_) {
            std::memcpy(id + 4, providerUid_, 16);
        }
        // Built with an explicit length, because the ID is binary and may contain zero bytes.
        return std::string(reinterpret_cast<const char*>(id), sizeof id);
    }

    // Makes `count` bytes available from the position; false at the end of the input.
    bool Fill(std::size_t count) {
        while (buffer_.size() - position_ < count) {
            // Used bytes are dropped before more are read, so the buffer does not keep the whole
            // reply. This moves the data, so an index into buffer_ must not be held across a call.
            if (position_ > 0) {
                buffer_.erase(0, position_);
                position_ = 0;
            }
            char piece[kReplyReadPiece];
            const int read = frame_->ReadInput(piece, static_cast<int>(sizeof piece));
            // A read error and the end of the input are treated alike.
            if (read <= 0) {
                return false;
            }
            buffer_.append(piece, static_cast<std::size_t>(read));
        }
        return true;
    }

    char Peek() {
        if (!Fill(1)) {
            // The grammar peeks only where the reply must go on, so an end of input here means
            // that the reply was cut short.
            Fail(MAPI_E_NETWORK_ERROR);
        }
        return buffer_[position_];
    }

    char Get() {
        // Peek comes first because it may refill the buffer and reset position_, which is then
        // moved on from its new place.
        const char c = Peek();
        ++position_;
        return c;
    }

    // Gives only what is already in the buffer and does not read from the frame; an empty buffer
    // gives 0.
    std::size_t TakeBuffered(char* out, std::size_t max) {
        const std::size_t count = std::min(max, buffer_.size() - position_);
        std::memcpy(out, buffer_.data() + position_, count);
        position_ += count;
        return count;
    }

    ReplyFrame* frame_;
    // May be null; FolderEntryId then leaves folder numbers as they are.
    ProfileContext* context_;
    ULONG flags_;
    BYTE providerUid_[16] = {};
    bool haveUid_ = false;
    bool inRecipients_ = false;
    ULONG searchFlags_ = 0;
    std::uint32_t nodes_ = 0;
    std::vector<std::string> folders_;
    std::string buffer_;
    // The next byte to read. It does not pass the end of buffer_, which the subtraction in Fill
    // depends on, as an unsigned result below 0 would look huge.
    std::size_t position_ = 0;
};

namespace {

// Copies `node` into `out`, its memory chained to `root`.
HRESULT Store(const Node& node, SRestriction* out, void* root) {
    // Recurses through the children. On a failure, blocks made so far stay chained to the root, so
    // the caller frees them all by freeing that.
    out->rt = node.rt;
    auto allocate = [&](std::size_t size, void** memory) {
        // A request for 0 bytes is raised to 1, so an empty binary value still gets a block of its
        // own.
        return PrivMAPIAllocate(static_cast<ULONG>(size == 0 ? 1 : size), memory, root);
    };
    auto makeValue = [&](SPropValue** value) -> HRESULT {
        void* memory = nullptr;
        HRESULT hr = allocate(sizeof(SPropValue), &memory);
        if (FAILED(hr)) {
            return hr;
        }
        auto* v = static_cast<SPropValue*>(memory);
        v->ulPropTag = node.valueTag;
        // The member filled in follows the value's tag, so it matches the type that a reader of
        // the finished value will go by.
        switch (PROP_TYPE(node.valueTag)) {
            case PT_I2:
                v->Value.i = static_cast<short>(node.number & 0xFFFF);
                break;
            case PT_BOOLEAN:
                v->Value.b = static_cast<unsigned short>(node.number & 0xFFFF);
                break;
            case PT_LONG:
                v->Value.ul = node.number;
                break;
            case PT_I8:
                v->Value.li.QuadPart = static_cast<LONGLONG>(node.quad);
                break;
            case PT_SYSTIME:
                // These two times come from Date, or from two halves of a QWORD, as FILETIME
                // ticks; other times take the branch below, which counts in seconds.
                if (node.tag == kClientSubmitTimeTag || node.tag == kDeliveryTimeTag) {
                    v->Value.ft = FileTimeOfTicks(node.quad);
                } else {
                    // The writer sends seconds since 1970 for a time, those before it as negative numbers.
                    UnixTimeToFileTime(static_cast<std::int64_t>(node.quad), &v->Value.ft);
                }
                break;
            case PT_APPTIME:
                v->Value.at = node.date;
                break;
            case PT_UNICODE: {
                void* text = nullptr;
                hr = allocate((node.text.size() + 1) * sizeof(WCHAR), &text);
                if (FAILED(hr)) {
                    return hr;
                }
                std::memcpy(text, node.text.data(), node.text.size() * sizeof(WCHAR));
                v->Value.lpszW = static_cast<WCHAR*>(text);
                break;
            }
            case PT_BINARY: {
                void* bytes = nullptr;
                hr = allocate(node.bytes.size(), &bytes);
                if (FAILED(hr)) {
                    return hr;
                }
                std::memcpy(bytes, node.bytes.data(), node.bytes.size());
                v->Value.bin.cb = static_cast<ULONG>(node.bytes.size());
                v->Value.bin.lpb = static_cast<BYTE*>(bytes);
                break;
            }
            default:
                break;
        }
        *value = v;
        return S_OK;
    };
    auto children = [&](SRestriction** array) -> HRESULT {
        void* memory = nullptr;
        // Children go into one contiguous array, since a MAPI list node points to its first child
        // and gives only a count.
        HRESULT hr = allocate(node.children.size() * sizeof(SRestriction), &memory);
        if (FAILED(hr)) {
            return hr;
        }
        auto* items = static_cast<SRestriction*>(memory);
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            hr = Store(*node.children[i], &items[i], root);
            if (FAILED(hr)) {
                return hr;
            }
        }
        *array = items;
        return S_OK;
    };
    switch (node.rt) {
        case RES_AND:
        case RES_OR:
            // RES_OR is filled in through resAnd too, because the two union members have the same
            // layout.
            out->res.resAnd.cRes = static_cast<ULONG>(node.children.size());
            return children(&out->res.resAnd.lpRes);
        case RES_NOT:
            // No count is written, as the node has a single child and the array is that one
            // restriction.
            return children(&out->res.resNot.lpRes);
        case RES_SUBRESTRICTION:
            out->res.resSub.ulSubObject = node.tag;
            return children(&out->res.resSub.lpRes);
        case RES_CONTENT:
            out->res.resContent.ulFuzzyLevel = node.op;
            out->res.resContent.ulPropTag = node.tag;
            return makeValue(&out->res.resContent.lpProp);
        case RES_PROPERTY:
            out->res.resProperty.relop = node.op;
            out->res.resProperty.ulPropTag = node.tag;
            return makeValue(&out->res.resProperty.lpProp);
        case RES_BITMASK:
            out->res.resBitMask.relBMR = node.op;
            out->res.resBitMask.ulPropTag = node.tag;
            out->res.resBitMask.ulMask = node.mask;
            return S_OK;
        case RES_EXIST:
            out->res.resExist.ulPropTag = node.tag;
            return S_OK;
        default:
            return MAPI_E_CORRUPT_DATA;
    }
}

}  // namespace

CSearchCriteriaParser::CSearchCriteriaParser(Stream* input, const char* tag, ProfileContext* context)
    : frame_(input, tag), context_(context) {}

CSearchCriteriaParser::~CSearchCriteriaParser() = default;

HRESULT CSearchCriteriaParser::Parse(ULONG flags, ULONG searchFolderSize, const BYTE* searchFolder,
                                     LPSRestriction* restriction, LPENTRYLIST* folders, ULONG* searchFlags,
                                     CProtocolStub* stub) {
    // Checked before any input is read, so a bad call leaves the reply untouched on the stream.
    if (restriction == nullptr || folders == nullptr || searchFlags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    frame_.ResetResult();
    // Made afresh for each call, so no flags, folders or limits carry over from an earlier reply.
    Reader reader(&frame_, context_, flags, searchFolderSize, searchFolder);
    NodePtr tree;
    try {
        if (reader.Head()) {
            reader.Flags();
            reader.Folders();
            reader.Charset();
            tree = reader.Criteria();
            reader.Completion();
        }
    } catch (const Failure& failure) {
        // Only noted here; FinishReply runs after success and failure alike and turns the frame's
        // state into the result.
        frame_.Note(failure.result);
    }
    HRESULT hr = FinishReply(frame_, stub);
    if (FAILED(hr)) {
        return hr;
    }
    // Stays null when the reply held no criteria, and the caller then gets a null restriction with
    // a successful result.
    SRestriction* root = nullptr;
    if (tree) {
        void* memory = nullptr;
        // Allocated without a parent, so it heads the chain: one MAPIFreeBuffer of the restriction
        // releases every node and value under it.
        hr = PrivMAPIAllocate(sizeof(SRestriction), &memory, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        root = static_cast<SRestriction*>(memory);
        hr = Store(*tree, root, root);
        if (FAILED(hr)) {
            MAPIFreeBufferAndNull(&root);
            return hr;
        }
    }
    void* listMemory = nullptr;
    // A second root, apart from the restriction, so the caller frees the two outputs separately.
    // It is made even when the reply names no folders.
    hr = PrivMAPIAllocate(sizeof(ENTRYLIST), &listMemory, nullptr);
    if (FAILED(hr)) {
        MAPIFreeBufferAndNull(&root);
        return hr;
    }
    auto* list = static_cast<ENTRYLIST*>(listMemory);
    const std::vector<std::string>& ids = reader.FolderIds();
    if (!ids.empty()) {
        void* array = nullptr;
        hr = PrivMAPIAllocate(static_cast<ULONG>(ids.size() * sizeof(SBinary)), &array, list);
        SBinary* entries = static_cast<SBinary*>(array);
        // The loop stops at the first failed allocation, and also does not start if the array
        // itself could not be had.
        for (std::size_t i = 0; SUCCEEDED(hr) && i < ids.size(); ++i) {
            void* bytes = nullptr;
            hr = PrivMAPIAllocate(static_cast<ULONG>(ids[i].size()), &bytes, list);
            if (SUCCEEDED(hr)) {
                std::memcpy(bytes, ids[i].data(), ids[i].size());
                entries[i].cb = static_cast<ULONG>(ids[i].size());
                entries[i].lpb = static_cast<BYTE*>(bytes);
            }
        }
        // Blocks already made for the entries hang on the list, so freeing the two roots releases
        // them all.
        if (FAILED(hr)) {
            MAPIFreeBufferAndNull(&root);
            MAPIFreeBufferAndNull(&list);
            return hr;
        }
        // The count is set only once every entry is filled in.
        list->cValues = static_cast<ULONG>(ids.size());
        list->lpbin = entries;
    }
    *restriction = root;
    *folders = list;
    *searchFlags = reader.SearchFlags();
    return hr;
}

}  // namespace sorvan
