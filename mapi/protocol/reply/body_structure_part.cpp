/*
 * Answers questions about a message's MIME part tree: part numbers, bodies, attachments and code
 * pages. Owning pointers link the tree downward (first child, next sibling); a raw parent pointer
 * leads upward and ends at a root that points to itself. Search and AnyAttachment loop over
 * siblings and recurse into children, so stack use follows depth, not width. HasAttachments first
 * marks the bodies in `flags` and then asks IsAttachment, whose answer depends on those marks, so
 * the order matters. SetHasAttachFromBodyStructure carries the result into the MAPI properties.
 */
#include "mapi/protocol/reply/body_structure_part.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/base/text/ascii_case.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mlang.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// A bit of PR_MESSAGE_FLAGS. It equals BodyStructurePart::kAttachment in value, but that one
// belongs to a part's own `flags`.
constexpr ULONG kMsgFlagHasAttach = 0x10;

bool NonEmptyName(const BodyStructurePart& part) {
    return !part.name.empty() || (part.name.empty() && !part.fileName.empty());
}

// Returns a reference into `part`: it holds only while the part lives and its names stay
// unchanged. `name` wins when both are set.
const std::string& NameOrFileName(const BodyStructurePart& part) {
    return part.name.empty() ? part.fileName : part.name;
}

// Depth first over `part`, its children and (with `siblings`) the siblings after it.
const BodyStructurePart* Search(const BodyStructurePart* part, const BodyStructurePart::Predicate& accept,
                                bool intoAttachments) {
    for (; part != nullptr; part = part->NextSibling()) {
        // The node is offered to `accept` before the attachment test, so an attachment itself can
        // be found even when its children are skipped.
        if (accept(*part)) {
            return part;
        }
        if (!intoAttachments && part->IsAttachment()) {
            continue;
        }
        if (const BodyStructurePart* found = Search(part->FirstChild(), accept, intoAttachments)) {
            return found;
        }
    }
    return nullptr;
}

// Walks the whole sibling chain from `part`, so a caller asking about one node passes that node's
// first child and tests the node itself separately.
bool AnyAttachment(const BodyStructurePart* part) {
    for (; part != nullptr; part = part->NextSibling()) {
        if (part->IsAttachment() || AnyAttachment(part->FirstChild())) {
            return true;
        }
    }
    return false;
}

}  // namespace

BodyStructurePart::BodyStructurePart() = default;

BodyStructurePart::~BodyStructurePart() {
    Clear();
}

void BodyStructurePart::Init() {
    Clear();
    type = subtype = encoding = 0;
    codePage = 1252;
    partNumber = size = 0;
    sizeKnown = 0;
    index = 1;
    flags = 0;
    attachNumber = 0;
    // Upward walks stop at IsRoot and do not test for null, so `parent` must not become null.
    parent = this;
}

// Leaves `nextSibling`, `parent` and `index` alone: the node keeps its place in its parent's
// chain.
void BodyStructurePart::Clear() {
    typeText.clear();
    subtypeText.clear();
    charset.clear();
    encodingText.clear();
    fileName.clear();
    name.clear();
    contentId.clear();
    location.clear();
    note.clear();
    mimeHeader.clear();
    date = Calendar::DateTimeValue();
    // Siblings are freed one after the other: a long chain must not become a deep recursion.
    std::unique_ptr<BodyStructurePart> child = std::move(firstChild);
    while (child) {
        std::unique_ptr<BodyStructurePart> next = std::move(child->nextSibling);
        // With its sibling link already moved out, the child's destructor frees just its own
        // subtree.
        child.reset();
        child = std::move(next);
    }
}

void BodyStructurePart::TakeContent(BodyStructurePart& other) {
    // Without this, Clear would wipe the very content that is to be taken.
    if (&other == this) {
        return;
    }
    // Frees this node's subtree before `other` is read, so `other` must not be a node below this
    // one.
    Clear();
    type = other.type;
    subtype = other.subtype;
    encoding = other.encoding;
    codePage = other.codePage;
    typeText = std::move(other.typeText);
    subtypeText = std::move(other.subtypeText);
    charset = std::move(other.charset);
    encodingText = std::move(other.encodingText);
    fileName = std::move(other.fileName);
    name = std::move(other.name);
    contentId = std::move(other.contentId);
    location = std::move(other.location);
    date = other.date;
    partNumber = other.partNumber;
    size = other.size;
    sizeKnown = other.sizeKnown;
    flags = other.flags;
    note = std::move(other.note);
    mimeHeader = std::move(other.mimeHeader);
    attachNumber = other.attachNumber;
    firstChild = std::move(other.firstChild);
    // The children still point to `other`, and upward walks from them would end up there.
    for (BodyStructurePart* child = firstChild.get(); child != nullptr; child = child->nextSibling.get()) {
        child->parent = this;
    }
    other.Init();
}

// Takes ownership and returns a plain pointer that stays good while the child remains in the tree.
// `child` must not be null. The walk to the end makes each append linear in the number of
// children.
BodyStructurePart* BodyStructurePart::AddChild(std::unique_ptr<BodyStructurePart> child) {
    child->parent = this;
    child->index = 1;
    // Points at the owning pointer to fill: `firstChild` for an empty list, otherwise the last
    // child's `nextSibling`.
    std::unique_ptr<BodyStructurePart>* slot = &firstChild;
    BodyStructurePart* last = nullptr;
    while (*slot) {
        last = slot->get();
        slot = &(*slot)->nextSibling;
    }
    if (last != nullptr) {
        child->index = last->index + 1;
    }
    *slot = std::move(child);
    return slot->get();
}

BodyStructurePart* BodyStructurePart::Find(const Predicate& accept) {
    if (accept(*this)) {
        return this;
    }
    // The same rule Search applies below: an attachment may match itself, but its content is not
    // looked through.
    if (IsAttachment()) {
        return nullptr;
    }
    return const_cast<BodyStructurePart*>(Search(FirstChild(), accept, false));
}

bool BodyStructurePart::Any(const Predicate& accept) const {
    return accept(*this) || Search(FirstChild(), accept, true) != nullptr;
}

BodyStructurePart* BodyStructurePart::FindById(std::uint32_t number) {
    if (partNumber == number) {
        return this;
    }
    // Enters attachments, so parts within an embedded message are found too.
    return const_cast<BodyStructurePart*>(Search(
        FirstChild(), [number](const BodyStructurePart& part) { return part.partNumber == number; }, true));
}

std::uint32_t BodyStructurePart::NextFreeAttachNumber(std::uint32_t n) const {
    // A server that numbers no parts leaves partNumber 0; the attachment table then numbered them
    // (attachNumber), and a new attachment must not take one of those numbers either.
    while (n != 0xFFFFFFFFu &&
           Any([n](const BodyStructurePart& part) { return part.partNumber == n || part.attachNumber == n; })) {
        // Each step repeats the walk over the tree. The loop ends at 0xFFFFFFFF untested, so the
        // increment cannot wrap to 0.
        ++n;
    }
    return n;
}

int BodyStructurePart::Depth() const {
    int depth = 0;
    for (const BodyStructurePart* part = this; !part->IsRoot(); part = part->parent) {
        ++depth;
    }
    return depth;
}

// Collects indexes from the node up to just below the root, then joins them in reverse. For the
// second part of an alternative inside message 2, it takes 2, skips the alternative and takes the
// message's 2: "2.2".
std::string BodyStructurePart::GetPartNumber() const {
    std::vector<std::uint32_t> indexes;
    // A signed node leaves out its own index, but the loop below still adds it for the parts
    // inside: the second child of a signed part with index 3 is "3.2".
    if (!Is(kMimeMultipart, kMimeSigned)) {
        indexes.push_back(index);
    }
    if (!IsRoot()) {
        for (const BodyStructurePart* part = parent; !part->IsRoot(); part = part->parent) {
            const BodyStructurePart* above = part->parent;
            // The body of an embedded message takes the message's number.
            if (above->Is(kMimeMessage, kMimeRfc822) && !above->IsRoot()) {
                continue;
            }
            indexes.push_back(part->index);
        }
    }
    std::string text;
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
        std::string piece = std::to_string(*it);
        if (!text.empty()) {
            piece.insert(piece.begin(), '.');
        }
        // Stops before a piece that would not fit, so the text ends on a whole number and keeps
        // the outermost levels.
        if (text.size() + piece.size() > kMaxPartNumberLength) {
            break;
        }
        text += piece;
    }
    return text;
}

// The tests run in order and the first that applies decides. An unmarked, nameless part falls
// through to the last line and counts as an attachment, which is why HasAttachments marks the
// bodies first.
bool BodyStructurePart::IsAttachment() const {
    if (sizeKnown == 0) {
        return false;
    }
    // The mask covers kTnef, kAttachment, kCalendar, kVcard and kAppleDouble. So 0x11 (a plain
    // body with attachment disposition) passes, while 0x50 (calendar) does not and goes on to the
    // name test.
    if ((flags & 0x1D4) == kAttachment && type != kMimeMultipart) {
        return true;
    }
    // A container counts as one file just for these kinds; the children of any other are judged
    // one by one in AnyAttachment.
    if (firstChild) {
        return Is(kMimeMessage, kMimeRfc822) || Is(kMimeMultipart, kMimeSigned) ||
               Is(kMimeApplication, kMimePkcs7Mime) || Is(kMimeApplication, kMimeXPkcs7Mime);
    }
    // A report's machine-readable part belongs to the report (a read receipt's class says what it
    // is), as its text part is the body: neither is a file of the message.
    if (IsDispositionNotificationPart(*this)) {
        return false;
    }
    if ((flags & kAppleDouble) != 0) {
        return false;
    }
    if (!NameOrFileName(*this).empty()) {
        return true;
    }
    return flags == 0;
}

bool BodyStructurePart::HasAttachments() {
    // The predicates also accept a part that already carries the mark, so a repeated call can find
    // it again. Further nameless text parts stay at flags 0 and count as attachments.
    MarkFirstMatch(*this, IsPlainBodyPart, kPlainBody);
    MarkFirstMatch(*this, IsHtmlBodyPart, kHtmlBody);
    MarkFirstMatch(*this, IsTnefPart, kTnef);
    MarkFirstMatch(*this, IsVcardPart, kVcard);
    // A calendar part that could not be read was made exactly an attachment: it stays one.
    BodyStructurePart* calendar = Find(IsCalendarPart);
    // Adding kCalendar would make the flags 0x50, which fails the mask in IsAttachment, and a
    // nameless part would then vanish from the attachments.
    if (calendar != nullptr && calendar->flags != kAttachment) {
        calendar->flags |= kCalendar;
    }
    return IsAttachment() || AnyAttachment(FirstChild());
}

bool BodyStructurePart::IsServerFooterPart() const {
    const std::string& text = NameOrFileName(*this);
    return (text == "SORVAN Mail Server.txt" || text == "Signature.txt") && Is(kMimeText, kMimePlain) &&
           flags == 0;
}

// A node starts with 1252, so the climb begins just where `codePage` was set to 0.
std::uint32_t BodyStructurePart::GetPartCodePage() const {
    for (const BodyStructurePart* part = this;; part = part->parent) {
        if (part->codePage != 0) {
            return part->codePage;
        }
        if (part->IsRoot()) {
            return 0;
        }
    }
}

// The reference belongs to the node where the walk stopped; without a charset on the way that is
// the root's empty string.
const std::string& BodyStructurePart::GetPartCharset() const {
    for (const BodyStructurePart* part = this;; part = part->parent) {
        if (!part->charset.empty() || part->IsRoot()) {
            return part->charset;
        }
    }
}

void BodyStructurePart::SetCharset(std::string text) {
    charset = std::move(text);
    std::string query = charset;
    // Rewrites the lookup name alone; `charset` keeps the given text. "CP1251" is looked up as
    // "windows-1251", while "cp1259" is passed on as it stands.
    if (query.size() == 6 && (query[0] == 'c' || query[0] == 'C') && (query[1] == 'p' || query[1] == 'P') &&
        query.compare(2, 3, "125") == 0 && query[5] >= '0' && query[5] <= '8') {
        query = "windows-" + query.substr(2);
    }
    UINT page = 0;
    UINT internet = 0;
    // Resolved as the part's text is read (CharsetTextToUtf16), so that the code page the message
    // keeps names the charset its text was read in.
    if (!ResolvedCharsetCodePages(query, &page, &internet)) {
        return;
    }
    // The internet page is preferred, then the other one, then 1252. 50220 is accepted without
    // asking IsValidCodePage.
    if (internet == 50220 || IsValidCodePage(internet)) {
        codePage = internet;
    } else if (IsValidCodePage(page)) {
        codePage = page;
    } else {
        codePage = 1252;
    }
}

bool IsMultipartPart(const BodyStructurePart& part) {
    return part.type == kMimeMultipart;
}
bool IsSignedPart(const BodyStructurePart& part) {
    return part.Is(kMimeMultipart, kMimeSigned);
}
bool IsSmimePart(const BodyStructurePart& part) {
    return part.Is(kMimeApplication, kMimePkcs7Mime) || part.Is(kMimeApplication, kMimeXPkcs7Mime);
}
bool IsEmbeddedMessagePart(const BodyStructurePart& part) {
    return part.Is(kMimeMessage, kMimeRfc822);
}
bool IsNamedPart(const BodyStructurePart& part) {
    return (part.flags & BodyStructurePart::kAppleDouble) == 0 && (NonEmptyName(part) || part.flags == 0);
}
bool IsPlainBodyPart(const BodyStructurePart& part) {
    // An unmarked part needs flags 0, so a text part with attachment disposition is not taken as
    // the body.
    return (part.flags & BodyStructurePart::kPlainBody) != 0 ||
           (part.Is(kMimeText, kMimePlain) && part.flags == 0 && !part.IsServerFooterPart());
}
bool IsHtmlBodyPart(const BodyStructurePart& part) {
    // Disposition is not looked at here: an HTML part with kAttachment gets marked too, and its
    // 0x12 still counts as an attachment.
    return (part.flags & BodyStructurePart::kHtmlBody) != 0 || part.Is(kMimeText, kMimeHtml);
}
bool IsTnefPart(const BodyStructurePart& part) {
    return (part.flags & BodyStructurePart::kTnef) != 0 || part.Is(kMimeApplication, kMimeMsTnef);
}
bool IsCalendarPart(const BodyStructurePart& part) {
    return (part.flags & BodyStructurePart::kCalendar) != 0 || part.Is(kMimeText, kMimeCalendar);
}
bool IsDispositionNotificationPart(const BodyStructurePart& part) {
    // Reading through `parent` before the root test works because a root's parent is the root
    // itself.
    const BodyStructurePart& parent = *part.parent;
    return !part.IsRoot() && part.type == kMimeOther && AsciiEqualIgnoreCase(part.typeText, "message") &&
           part.subtype == kMimeOther && AsciiEqualIgnoreCase(part.subtypeText, "disposition-notification") &&
           parent.Is(kMimeMultipart, kMimeOther) && AsciiEqualIgnoreCase(parent.subtypeText, "report");
}
bool IsReadReceiptReport(const BodyStructurePart& root) {
    for (const BodyStructurePart* child = root.FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (IsDispositionNotificationPart(*child)) {
            return true;
        }
    }
    return false;
}
bool IsVcardPart(const BodyStructurePart& part) {
    return (part.flags & BodyStructurePart::kVcard) != 0 || part.Is(kMimeText, kMimeVcard) ||
           part.Is(kMimeText, kMimeXVcard);
}

bool MarkFirstMatch(BodyStructurePart& root, const BodyStructurePart::Predicate& accept, std::uint32_t flag) {
    BodyStructurePart* part = root.Find(accept);
    if (part == nullptr) {
        return false;
    }
    part->flags |= flag;
    return true;
}

int SetHasAttachFromBodyStructure(BodyStructurePart* root, PropValueList* list) {
    if (root == nullptr || list == nullptr) {
        return 0;
    }
    const bool has = root->HasAttachments();
    SPropValue value{};
    value.ulPropTag = PR_HASATTACH;
    value.Value.b = has ? 1 : 0;
    (void)list->Set(&value, kPropChanged);
    const SPropValue* flags = nullptr;
    // The message flag is only added: without attachments a bit already set stays. An entry of
    // another property type holds no long to change.
    if (has && list->Lookup(PR_MESSAGE_FLAGS, &flags) == 0 && flags != nullptr &&
        PROP_TYPE(flags->ulPropTag) == PT_LONG) {
        // Lookup gives a const value, so a copy is changed and stored with the entry's present
        // flags; unlike PR_HASATTACH it is not newly marked as changed.
        SPropValue updated = *flags;
        updated.Value.l |= kMsgFlagHasAttach;
        (void)list->Set(&updated, list->GetFlags(PR_MESSAGE_FLAGS));
    }
    return 1;
}

}  // namespace sorvan
