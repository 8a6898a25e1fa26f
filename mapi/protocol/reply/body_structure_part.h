// One node of a message's MIME structure as the server reports it in BODYSTRUCTURE: media type,
// subtype and transfer encoding as MIME keyword numbers (lib/mail/mime_keywords.h), the size, the
// parameters that matter (charset, name, file name), the disposition as flags, and the place in
// the tree from which the IMAP part number follows.
//
// A node owns its strings and its children. The tree's depth is bounded by the reader that builds
// it (kMaxBodyDepth), so the walks below recurse at most that deep.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/calendar/date_time_value.h"
#include "mapi/values/prop_value_list.h"

namespace sorvan {

// The most levels of parts a tree may hold (the root and 31 levels below it): the reader of
// BODYSTRUCTURE refuses a deeper structure whole, by this one limit, and never builds part of it.
inline constexpr int kMaxBodyDepth = 32;
// The longest part number text.
inline constexpr std::size_t kMaxPartNumberLength = 2045;

class BodyStructurePart {
public:
    // Flags.
    static constexpr std::uint32_t kPlainBody = 0x01;
    static constexpr std::uint32_t kHtmlBody = 0x02;
    static constexpr std::uint32_t kTnef = 0x04;
    static constexpr std::uint32_t kHidden = 0x08;
    static constexpr std::uint32_t kAttachment = 0x10;
    static constexpr std::uint32_t kOleData = 0x30;
    static constexpr std::uint32_t kCalendar = 0x40;
    static constexpr std::uint32_t kVcard = 0x80;
    static constexpr std::uint32_t kAppleDouble = 0x100;

    using Predicate = std::function<bool(const BodyStructurePart&)>;

    // Init's state.
    BodyStructurePart();
    ~BodyStructurePart();
    BodyStructurePart(const BodyStructurePart&) = delete;
    BodyStructurePart& operator=(const BodyStructurePart&) = delete;

    // Every field 0, the node its own parent, code page 1252, index 1; children and strings go.
    void Init();
    // Frees the strings and the children, resets the date; the rest stays.
    void Clear();

    // Appends `child` after the last child; its index follows the last child's (a first child 1).
    BodyStructurePart* AddChild(std::unique_ptr<BodyStructurePart> child);
    // Takes every field and the children of `other` (which is left as Init leaves it), keeping
    // this node's place: its parent, its next sibling and its index.
    void TakeContent(BodyStructurePart& other);

    // Depth first, a node before its children: the first node `accept` takes. The children of a
    // node that passes IsAttachment are not searched. Null when none.
    BodyStructurePart* Find(const Predicate& accept);
    // Whether any node (all children searched) is taken.
    bool Any(const Predicate& accept) const;
    // The node whose part number field is `number`, or null.
    BodyStructurePart* FindById(std::uint32_t number);
    // The smallest number not below `n` that no node carries as its part number or attachment
    // number.
    std::uint32_t NextFreeAttachNumber(std::uint32_t n) const;

    // The IMAP part number ("1", "2.3"), at most kMaxPartNumberLength characters.
    std::string GetPartNumber() const;
    bool IsAttachment() const;
    // Marks the bodies (plain, HTML, TNEF, vCard, calendar), then whether this node or any
    // descendant is an attachment. The first calendar part is left alone when its flags are
    // exactly kAttachment (what a part whose calendar could not be imported is set to).
    bool HasAttachments();
    // A footer the server appends ("SORVAN Mail Server.txt", "Signature.txt"), never the body.
    bool IsServerFooterPart() const;
    // The code page of the node or its nearest ancestor that has one; 0 when none has.
    std::uint32_t GetPartCodePage() const;
    // The charset of the node or its nearest ancestor that names one; empty when none does.
    const std::string& GetPartCharset() const;

    // Sets the charset and looks its code page up (a "cp125x" name as "windows-125x"); an unknown
    // charset leaves the code page as it was.
    void SetCharset(std::string charset);

    bool IsRoot() const { return parent == this; }
    bool Is(std::uint8_t t, std::uint8_t s) const { return type == t && subtype == s; }
    BodyStructurePart* FirstChild() const { return firstChild.get(); }
    BodyStructurePart* NextSibling() const { return nextSibling.get(); }
    // The node's depth below the root (the root 0).
    int Depth() const;

    std::uint8_t type = 0;
    std::uint8_t subtype = 0;
    std::uint8_t encoding = 0;
    std::uint32_t codePage = 1252;
    std::string typeText;
    std::string subtypeText;
    std::string charset;
    std::string encodingText;
    std::string fileName;
    std::string name;
    std::string contentId;
    std::string location;
    Calendar::DateTimeValue date;
    std::uint32_t partNumber = 0;
    std::uint32_t size = 0;
    std::int32_t sizeKnown = 0;
    std::uint32_t index = 1;
    std::uint32_t flags = 0;
    std::string note;
    // Kept for the back end: the part's MIME header text and its attachment number once known.
    std::string mimeHeader;
    std::uint32_t attachNumber = 0;
    BodyStructurePart* parent = this;
    std::unique_ptr<BodyStructurePart> firstChild;
    std::unique_ptr<BodyStructurePart> nextSibling;
};

// The predicates that Find and Any are used with.
bool IsMultipartPart(const BodyStructurePart& part);
bool IsSignedPart(const BodyStructurePart& part);
bool IsSmimePart(const BodyStructurePart& part);
bool IsEmbeddedMessagePart(const BodyStructurePart& part);
bool IsNamedPart(const BodyStructurePart& part);
bool IsPlainBodyPart(const BodyStructurePart& part);
bool IsHtmlBodyPart(const BodyStructurePart& part);
bool IsTnefPart(const BodyStructurePart& part);
bool IsCalendarPart(const BodyStructurePart& part);
bool IsVcardPart(const BodyStructurePart& part);
// A message/disposition-notification part directly inside a multipart/report: the fields of a
// read receipt.
bool IsDispositionNotificationPart(const BodyStructurePart& part);
// A multipart/report holding such a part: a read receipt (read from its text alone).
bool IsReadReceiptReport(const BodyStructurePart& root);

// Sets `flag` on the first node Find returns for `accept`; false when there is none.
bool MarkFirstMatch(BodyStructurePart& root, const BodyStructurePart::Predicate& accept, std::uint32_t flag);

// Stores PR_HASATTACH (flag kPropChanged) from the root's HasAttachments; when true and the list
// holds PR_MESSAGE_FLAGS, adds MSGFLAG_HASATTACH (0x10) to it. 1, or 0 when an argument is null.
int SetHasAttachFromBodyStructure(BodyStructurePart* root, PropValueList* list);

}  // namespace sorvan
