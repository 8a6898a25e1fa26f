#include "mapi/protocol/criteria/search_criteria_writer.h"

#include <cstring>
#include <string>
#include <string_view>

#include "mapi/values/store_entry_id.h"
#include "mapi/values/text_conversion.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

constexpr ULONG kSubject = 0x0037;
constexpr ULONG kClientSubmitTime = 0x0039;
constexpr ULONG kSentRepresentingName = 0x0042;
constexpr ULONG kSentRepresentingAddress = 0x0065;
constexpr ULONG kSenderName = 0x0C1A;
constexpr ULONG kSenderAddress = 0x0C1F;
constexpr ULONG kRecipientType = 0x0C15;
constexpr ULONG kDisplayBcc = 0x0E02;
constexpr ULONG kDisplayCc = 0x0E03;
constexpr ULONG kDisplayTo = 0x0E04;
constexpr ULONG kDeliveryTime = 0x0E06;
constexpr ULONG kMessageSize = 0x0E08;
constexpr ULONG kParentEntryId = 0x0E09;
constexpr ULONG kNormalizedSubject = 0x0E1D;
constexpr ULONG kBody = 0x1000;
constexpr ULONG kInternetMessageId = 0x1035;
constexpr ULONG kDisplayName = 0x3001;
constexpr ULONG kEmailAddress = 0x3003;
constexpr ULONG kFolderSyncKey = 0x32E8;

constexpr ULONG kImportanceTag = 0x00170003;
constexpr ULONG kHasAttachTag = 0x0E1B000B;
constexpr ULONG kFlagBits = MSGFLAG_READ | MSGFLAG_UNSENT;

// The other member of a name-and-address pair, or 0.
ULONG PartnerOf(ULONG id) {
    switch (id) {
        case kSentRepresentingName:
            return kSentRepresentingAddress;
        case kSentRepresentingAddress:
            return kSentRepresentingName;
        case kSenderName:
            return kSenderAddress;
        case kSenderAddress:
            return kSenderName;
        case kDisplayName:
            return kEmailAddress;
        case kEmailAddress:
            return kDisplayName;
        default:
            return 0;
    }
}

bool SameValue(const SPropValue* a, const SPropValue* b) {
    if (a == nullptr || b == nullptr || PROP_TYPE(a->ulPropTag) != PROP_TYPE(b->ulPropTag)) {
        return false;
    }
    switch (PROP_TYPE(a->ulPropTag)) {
        case PT_STRING8:
            return a->Value.lpszA != nullptr && b->Value.lpszA != nullptr &&
                   std::strcmp(a->Value.lpszA, b->Value.lpszA) == 0;
        case PT_UNICODE:
            return a->Value.lpszW != nullptr && b->Value.lpszW != nullptr &&
                   std::u16string_view(a->Value.lpszW) == std::u16string_view(b->Value.lpszW);
        case PT_BINARY:
            return a->Value.bin.cb == b->Value.bin.cb &&
                   (a->Value.bin.cb == 0 ||
                    (a->Value.bin.lpb != nullptr && b->Value.bin.lpb != nullptr &&
                     std::memcmp(a->Value.bin.lpb, b->Value.bin.lpb, a->Value.bin.cb) == 0));
        default:
            return false;
    }
}

// A member on one of a pair right after a member on its partner with the same text says nothing
// more: the server matches both with one header key. A partner with another text is a criterion
// of its own and stays.
bool IsDroppedPartner(const SContentRestriction& content, const SRestriction* previousOrMember) {
    const ULONG partner = PartnerOf(PROP_ID(content.ulPropTag));
    if (partner == 0 || previousOrMember == nullptr || previousOrMember->rt != RES_CONTENT) {
        return false;
    }
    const SContentRestriction& previous = previousOrMember->res.resContent;
    return PROP_ID(previous.ulPropTag) == partner && SameValue(previous.lpProp, content.lpProp);
}

}  // namespace

// The properties whose texts the server reads as UTF-8: those it matches in headers and bodies.
bool IsUtf8CriteriaProperty(ULONG id) {
    switch (id) {
        case kSubject:
        case kSentRepresentingName:
        case kSentRepresentingAddress:
        case kSenderName:
        case kSenderAddress:
        case kDisplayBcc:
        case kDisplayCc:
        case kDisplayTo:
        case kNormalizedSubject:
        case kBody:
        case kInternetMessageId:
        case kDisplayName:
        case kEmailAddress:
            return true;
        default:
            return false;
    }
}

void SearchCriteriaWriter::Init(CommandBuffer* buffer) {
    *this = SearchCriteriaWriter{};
    buffer_ = buffer;
}

HRESULT SearchCriteriaWriter::Write(const SRestriction* restriction) {
    inRecipients_ = false;
    recipientTypes_ = 0;
    changesWritten_ = false;
    otherWritten_ = false;
    nodes_ = 0;
    const std::uint32_t start = buffer_->Length();
    Walk result = Walk::kUnsupported;
    try {
        result = WalkNode(restriction, nullptr, 0);
    } catch (...) {
        buffer_->Truncate(start);
        throw;
    }
    // A root that wrote nothing would leave the command without its criteria.
    if (result != Walk::kWritten || buffer_->Length() == start || (changesWritten_ && otherWritten_)) {
        buffer_->Truncate(start);
        return MAPI_E_TOO_COMPLEX;
    }
    return S_OK;
}

HRESULT RestrictionToSearchCriteria(SearchCriteriaWriter* writer, const SRestriction* restriction) {
    return writer->Write(restriction);
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkNode(const SRestriction* node,
                                                          const SRestriction* previousOrMember, int depth) {
    if (node == nullptr || depth > kDepthLimit || ++nodes_ > kNodeLimit) {
        return Walk::kUnsupported;
    }
    const bool isSyncKey =
        node->rt == RES_PROPERTY && PROP_ID(node->res.resProperty.ulPropTag) == kFolderSyncKey;
    if (node->rt != RES_COMMENT && !isSyncKey) {
        otherWritten_ = true;
    }
    switch (node->rt) {
        case RES_AND:
            return WalkList(node->res.resAnd.cRes, node->res.resAnd.lpRes, false, depth);
        case RES_OR:
            return WalkList(node->res.resOr.cRes, node->res.resOr.lpRes, true, depth);
        case RES_NOT:
            return WalkNot(node->res.resNot.lpRes, depth);
        case RES_CONTENT:
            return WalkContent(node->res.resContent, previousOrMember);
        case RES_PROPERTY:
            return WalkProperty(node->res.resProperty);
        case RES_BITMASK:
            return WalkBitmask(node->res.resBitMask);
        case RES_EXIST:
            AppendPropertyKey(node->res.resExist.ulPropTag);
            buffer_->Append("EXISTS");
            return Walk::kWritten;
        case RES_SUBRESTRICTION:
            return WalkRecipients(node->res.resSub, depth);
        case RES_COMMENT:
            // A comment restricts as its restriction does; without one it holds for every message,
            // which no criterion says here. Written as nothing it would narrow an OR and widen an
            // AND.
            if (node->res.resComment.lpRes == nullptr) {
                return Walk::kUnsupported;
            }
            return WalkNode(node->res.resComment.lpRes, previousOrMember, depth + 1);
        case RES_SIZE:
            // The server has no key for the size of a property value.
        default:
            return Walk::kUnsupported;
    }
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkList(ULONG count, const SRestriction* children,
                                                          bool isOr, int depth) {
    if (count != 0 && children == nullptr) {
        return Walk::kUnsupported;
    }
    // An empty AND holds for every message and an empty OR for none: neither is a criterion the
    // server takes, and written as nothing either would change the list around it.
    if (count == 0 || count > kNodeLimit) {
        return Walk::kUnsupported;
    }
    const ULONG listed = count;
    const std::uint32_t start = buffer_->Length();
    if (listed >= 2) {
        buffer_->Append(isOr ? "ORLIST (" : "(");
    }
    // The recipient types a member names hold within its own list: a type in one OR member
    // says nothing of its siblings, and none leaves the list.
    struct TypesScope {
        ULONG* types;
        ULONG outer;
        ~TypesScope() { *types = outer; }
    } scope{&recipientTypes_, recipientTypes_};
    const SRestriction* lastWritten = nullptr;
    ULONG written = 0;
    for (ULONG i = 0; i < count; ++i) {
        if (isOr) {
            recipientTypes_ = scope.outer;
        }
        const std::uint32_t mark = buffer_->Length();
        if (written != 0) {
            buffer_->AppendChar(' ');
        }
        const std::uint32_t childStart = buffer_->Length();
        const Walk result = WalkNode(&children[i], isOr && listed >= 2 ? lastWritten : nullptr, depth + 1);
        if (result == Walk::kUnsupported) {
            return result;
        }
        if (result == Walk::kAlways) {
            // Absent from an AND; an OR with such a member holds for every message itself.
            buffer_->Truncate(isOr ? start : mark);
            if (isOr) {
                return Walk::kAlways;
            }
            continue;
        }
        // A child that wrote nothing is absent: without this its blank (or a bare "(") would
        // stay in the command.
        if (result == Walk::kNothing || buffer_->Length() == childStart) {
            buffer_->Truncate(mark);
            continue;
        }
        ++written;
        lastWritten = &children[i];
    }
    if (written == 0) {
        buffer_->Truncate(start);
        // Every member of an AND held for every message; an OR cannot end here with members that
        // all wrote nothing, and is not guessed at.
        return isOr ? Walk::kUnsupported : Walk::kAlways;
    }
    if (listed >= 2) {
        buffer_->AppendChar(')');
    }
    return Walk::kWritten;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkNot(const SRestriction* child, int depth) {
    const std::uint32_t start = buffer_->Length();
    buffer_->Append("NOT ");
    const std::uint32_t childStart = buffer_->Length();
    const Walk result = WalkNode(child, nullptr, depth + 1);
    if (result == Walk::kUnsupported) {
        return result;
    }
    // A bare "NOT " would negate whatever criterion follows it, and the negation of what holds for
    // every message is no criterion the server takes.
    if (result != Walk::kWritten || buffer_->Length() == childStart) {
        buffer_->Truncate(start);
        return Walk::kUnsupported;
    }
    return Walk::kWritten;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkContent(const SContentRestriction& content,
                                                             const SRestriction* previousOrMember) {
    if (content.lpProp == nullptr) {
        return Walk::kUnsupported;
    }
    const ULONG type = PROP_TYPE(content.lpProp->ulPropTag);
    // A multi-valued value holds an array, not the text its single form would be read as.
    if (type != PT_STRING8 && type != PT_UNICODE && type != PT_BINARY) {
        return Walk::kUnsupported;
    }
    const ULONG id = PROP_ID(content.ulPropTag);
    // Header forms and recipient keys carry UTF-8 text: bytes there would reach the server as a
    // text that is not one.
    const bool text = type != PT_BINARY;
    const char* header = nullptr;
    switch (id) {
        case kDisplayTo:
            header = "HEADER To ";
            break;
        case kDisplayCc:
            header = "HEADER Cc ";
            break;
        case kDisplayBcc:
            header = "HEADER Bcc ";
            break;
        case kSubject:
        case kNormalizedSubject:
            header = "HEADER Subject ";
            break;
        case kBody:
            header = "TEXT ";
            break;
        case kInternetMessageId:
            header = "HEADER Message-ID ";
            break;
        case kSentRepresentingName:
        case kSentRepresentingAddress:
            header = "HEADER From ";
            break;
        case kSenderName:
        case kSenderAddress:
            header = "HEADER Sender ";
            break;
        case kDisplayName:
        case kEmailAddress:
            if (!text) {
                return Walk::kUnsupported;
            }
            if (IsDroppedPartner(content, previousOrMember)) {
                return Walk::kNothing;
            }
            return WriteRecipientKeys(*content.lpProp);
        default:
            break;
    }
    if (header != nullptr) {
        if (!text) {
            return Walk::kUnsupported;
        }
        if (IsDroppedPartner(content, previousOrMember)) {
            return Walk::kNothing;
        }
        buffer_->Append(header);
        return AppendValue(*content.lpProp, true) ? Walk::kWritten : Walk::kUnsupported;
    }
    // The value is read back by its tag's type: a text under a tag of another type (or bytes under
    // a text tag) would come back as something else.
    const ULONG tagType = PROP_TYPE(content.ulPropTag) & ~MV_FLAG;
    const bool textTag = tagType == PT_STRING8 || tagType == PT_UNICODE;
    if (textTag != (type != PT_BINARY) || (!textTag && tagType != PT_BINARY)) {
        return Walk::kUnsupported;
    }
    AppendPropertyKey(content.ulPropTag);
    switch (content.ulFuzzyLevel & 0xFFFF) {
        case FL_FULLSTRING:
            buffer_->Append("FULLSTRING ");
            break;
        case FL_PREFIX:
            buffer_->Append("BEGINSWITH ");
            break;
        default:
            buffer_->Append("SUBSTRING ");
            break;
    }
    return AppendValue(*content.lpProp, IsUtf8CriteriaProperty(id)) ? Walk::kWritten : Walk::kUnsupported;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WriteRecipientKeys(const SPropValue& value) {
    const ULONG types = recipientTypes_ != 0 ? recipientTypes_ : 0x0E;
    static const char* const kKeys[] = {"TO ", "CC ", "BCC "};
    bool first = true;
    for (ULONG type = MAPI_TO; type <= MAPI_BCC; ++type) {
        if ((types & (1u << type)) == 0) {
            continue;
        }
        if (!first) {
            buffer_->AppendChar(' ');
        }
        first = false;
        buffer_->Append(kKeys[type - MAPI_TO]);
        if (!AppendValue(value, true)) {
            return Walk::kUnsupported;
        }
    }
    return Walk::kWritten;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkProperty(const SPropertyRestriction& property) {
    if (property.lpProp == nullptr) {
        return Walk::kUnsupported;
    }
    const ULONG type = PROP_TYPE(property.ulPropTag);
    if (PROP_TYPE(property.lpProp->ulPropTag) != type || (type & MV_FLAG) != 0) {
        return Walk::kUnsupported;
    }
    const SPropValue& value = *property.lpProp;
    switch (PROP_ID(property.ulPropTag)) {
        case kParentEntryId: {
            if (type != PT_BINARY || value.Value.bin.cb != kStoreEntryIdSize ||
                value.Value.bin.lpb == nullptr) {
                return Walk::kUnsupported;
            }
            if (property.relop != RELOP_EQ && property.relop != RELOP_NE) {
                return Walk::kUnsupported;
            }
            std::uint32_t owner = 0;
            std::uint32_t folder = 0;
            std::memcpy(&owner, value.Value.bin.lpb + 24, 4);
            std::memcpy(&folder, value.Value.bin.lpb + 28, 4);
            buffer_->Append(property.relop == RELOP_EQ ? "PARENTFLD_EQ " : "PARENTFLD_NE ");
            buffer_->AppendNumber(owner).AppendChar(' ').AppendNumber(folder);
            return Walk::kWritten;
        }
        case kFolderSyncKey: {
            if (type != PT_I8 || changesWritten_ || otherWritten_) {
                return Walk::kUnsupported;
            }
            const auto key = static_cast<std::uint64_t>(value.Value.li.QuadPart);
            buffer_->Append("CHANGES ");
            buffer_->AppendNumber(static_cast<std::uint32_t>(key >> 32)).AppendChar(' ');
            buffer_->AppendNumber(static_cast<std::uint32_t>(key));
            changesWritten_ = true;
            return Walk::kWritten;
        }
        case kSubject:
        case kNormalizedSubject:
            if (type != PT_STRING8 && type != PT_UNICODE) {
                return WalkGenericProperty(property);
            }
            // A substring match says "equal" loosely; it cannot say "not equal" or an order.
            if (property.relop != RELOP_EQ) {
                return Walk::kUnsupported;
            }
            buffer_->Append("HEADER Subject ");
            return AppendValue(value, true) ? Walk::kWritten : Walk::kUnsupported;
        case kClientSubmitTime: {
            const char* keys[4] = {"SENTBEFORE ", "SENTON ", "NOT SENTON ", "SENTSINCE "};
            return type == PT_SYSTIME ? WriteDate(keys, property) : WalkGenericProperty(property);
        }
        case kDeliveryTime: {
            const char* keys[4] = {"BEFORE ", "ON ", "NOT ON ", "SINCE "};
            return type == PT_SYSTIME ? WriteDate(keys, property) : WalkGenericProperty(property);
        }
        case kMessageSize:
            return type == PT_LONG ? WriteSize(property) : WalkGenericProperty(property);
        case kRecipientType:
            // Only "is of this type" narrows the recipient keys; another operator would be read
            // as that.
            if (!inRecipients_ || type != PT_LONG || property.relop != RELOP_EQ || value.Value.ul < MAPI_TO ||
                value.Value.ul > MAPI_BCC) {
                return Walk::kUnsupported;
            }
            recipientTypes_ |= 1u << value.Value.ul;
            return Walk::kWritten;
        default:
            return WalkGenericProperty(property);
    }
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WriteDate(const char* keys[4],
                                                           const SPropertyRestriction& property) {
    const char* key = nullptr;
    switch (property.relop) {
        case RELOP_LT:
        case RELOP_LE:
            key = keys[0];
            break;
        case RELOP_EQ:
            key = keys[1];
            break;
        case RELOP_NE:
            key = keys[2];
            break;
        case RELOP_GT:
        case RELOP_GE:
            key = keys[3];
            break;
        default:
            return Walk::kUnsupported;
    }
    SYSTEMTIME fields{};
    // A search date has four digits of year.
    if (!FileTimeToSystemTime(&property.lpProp->Value.ft, &fields) || fields.wYear > 9999 ||
        fields.wMonth < 1 || fields.wMonth > 12) {
        return Walk::kUnsupported;
    }
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    buffer_->Append(key).AppendChar('"').AppendNumber(fields.wDay).AppendChar('-');
    buffer_->Append(kMonths[fields.wMonth - 1]).AppendChar('-');
    char year[5] = {
        static_cast<char>('0' + fields.wYear / 1000 % 10), static_cast<char>('0' + fields.wYear / 100 % 10),
        static_cast<char>('0' + fields.wYear / 10 % 10), static_cast<char>('0' + fields.wYear % 10), '\0'};
    buffer_->Append(year).AppendChar('"');
    return Walk::kWritten;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WriteSize(const SPropertyRestriction& property) {
    const ULONG size = property.lpProp->Value.ul;
    // SMALLER and LARGER are strict: LE and GE are their negations, so a message of exactly the
    // size is found.
    switch (property.relop) {
        case RELOP_LT:
            buffer_->Append("SMALLER ").AppendNumber(size);
            return Walk::kWritten;
        case RELOP_LE:
            buffer_->Append("NOT LARGER ").AppendNumber(size);
            return Walk::kWritten;
        case RELOP_GT:
            buffer_->Append("LARGER ").AppendNumber(size);
            return Walk::kWritten;
        case RELOP_GE:
            buffer_->Append("NOT SMALLER ").AppendNumber(size);
            return Walk::kWritten;
        case RELOP_EQ:
            buffer_->Append("NOT ");
            [[fallthrough]];
        case RELOP_NE:
            buffer_->Append("OR SMALLER ").AppendNumber(size).Append(" LARGER ").AppendNumber(size);
            return Walk::kWritten;
        default:
            return Walk::kUnsupported;
    }
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkGenericProperty(const SPropertyRestriction& property) {
    const SPropValue& value = *property.lpProp;
    const ULONG type = PROP_TYPE(property.ulPropTag);
    const std::uint32_t start = buffer_->Length();
    AppendPropertyKey(property.ulPropTag);
    auto unsupported = [&] {
        buffer_->Truncate(start);
        return Walk::kUnsupported;
    };
    auto appendQuad = [&](std::uint64_t quad) {
        buffer_->AppendNumber(static_cast<std::uint32_t>(quad >> 32)).AppendChar(' ');
        buffer_->AppendNumber(static_cast<std::uint32_t>(quad));
    };
    switch (type) {
        case PT_I2:
        case PT_LONG:
            buffer_->Append("DWORD");
            if (!AppendRelation(property.relop)) {
                return unsupported();
            }
            buffer_->AppendNumber(type == PT_I2
                                      ? static_cast<std::uint32_t>(static_cast<std::int32_t>(value.Value.i))
                                      : value.Value.ul);
            return Walk::kWritten;
        case PT_BOOLEAN: {
            if (property.relop != RELOP_EQ && property.relop != RELOP_NE) {
                return unsupported();
            }
            const bool isTrue = value.Value.b != 0;
            buffer_->Append((property.relop == RELOP_EQ) == isTrue ? "DWORD_NE 0" : "DWORD_EQ 0");
            return Walk::kWritten;
        }
        case PT_I8:
        case PT_SYSTIME:
        case PT_APPTIME: {
            buffer_->Append("QWORD");
            if (!AppendRelation(property.relop)) {
                return unsupported();
            }
            if (type == PT_I8) {
                appendQuad(static_cast<std::uint64_t>(value.Value.li.QuadPart));
            } else if (type == PT_SYSTIME) {
                // Seconds before 1970 are negative, in the 64 bits' two's complement: held at 0, a
                // 1965 date would be written (and find, and read back) as 1 January 1970.
                appendQuad(static_cast<std::uint64_t>(FileTimeToSignedUnixTime(value.Value.ft)));
            } else {
                // Straight to a FILETIME, not through seconds held at 0 before 1970; a date no
                // FILETIME holds has no key.
                FILETIME time{};
                if (!VariantTimeToFileTime(value.Value.at, &time)) {
                    return unsupported();
                }
                appendQuad(FileTimeTicks(time));
            }
            return Walk::kWritten;
        }
        case PT_STRING8:
        case PT_UNICODE:
            // Equal is the whole value (the server compares texts without regard to case); the
            // criteria cannot say "not equal" or an order.
            if (property.relop != RELOP_EQ) {
                return unsupported();
            }
            buffer_->Append("FULLSTRING ");
            if (!AppendValue(value, IsUtf8CriteriaProperty(PROP_ID(property.ulPropTag)))) {
                return unsupported();
            }
            return Walk::kWritten;
        case PT_BINARY:
            if (property.relop != RELOP_EQ && property.relop != RELOP_NE) {
                return unsupported();
            }
            buffer_->Append(property.relop == RELOP_EQ ? "BINARY_EQ " : "BINARY_NE ");
            if (!AppendValue(value, false)) {
                return unsupported();
            }
            return Walk::kWritten;
        default:
            return unsupported();
    }
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkBitmask(const SBitMaskRestriction& bitmask) {
    if (bitmask.relBMR != BMR_EQZ && bitmask.relBMR != BMR_NEZ) {
        return Walk::kUnsupported;
    }
    if (bitmask.ulPropTag == PR_MESSAGE_FLAGS && (bitmask.ulMask & ~kFlagBits) == 0) {
        const bool nez = bitmask.relBMR == BMR_NEZ;
        if (bitmask.ulMask == 0) {
            // "No bit of nothing is set" holds for every message and writes nothing; "some bit of
            // nothing is set" holds for none, and writing nothing would select them all.
            return nez ? Walk::kUnsupported : Walk::kAlways;
        }
        if ((bitmask.ulMask & MSGFLAG_READ) != 0) {
            buffer_->Append(nez ? "SEEN" : "UNSEEN");
        }
        if (bitmask.ulMask == kFlagBits) {
            buffer_->AppendChar(' ');
        }
        if ((bitmask.ulMask & MSGFLAG_UNSENT) != 0) {
            buffer_->Append(nez ? "DRAFT" : "UNDRAFT");
        }
        return Walk::kWritten;
    }
    AppendPropertyKey(bitmask.ulPropTag);
    buffer_->Append(bitmask.relBMR == BMR_EQZ ? "DWORD_NB " : "DWORD_BM ");
    buffer_->AppendNumber(bitmask.ulMask);
    return Walk::kWritten;
}

SearchCriteriaWriter::Walk SearchCriteriaWriter::WalkRecipients(const SSubRestriction& sub, int depth) {
    if (sub.ulSubObject != PR_MESSAGE_RECIPIENTS || inRecipients_) {
        return Walk::kUnsupported;
    }
    inRecipients_ = true;
    const Walk result = WalkNode(sub.lpRes, nullptr, depth + 1);
    inRecipients_ = false;
    recipientTypes_ = 0;
    return result;
}

void SearchCriteriaWriter::AppendPropertyKey(ULONG tag) {
    if (tag == kImportanceTag) {
        buffer_->Append("PROPIMPORTANCE ");
    } else if (tag == kHasAttachTag) {
        buffer_->Append("PROPATTACHMENT ");
    } else {
        buffer_->Append("PROP ");
    }
    buffer_->AppendNumber(tag).AppendChar(' ');
}

bool SearchCriteriaWriter::AppendRelation(ULONG relop) {
    switch (relop) {
        case RELOP_LT:
        case RELOP_LE:
            buffer_->Append("_LE ");
            return true;
        case RELOP_GT:
        case RELOP_GE:
            buffer_->Append("_GE ");
            return true;
        case RELOP_EQ:
            buffer_->Append("_EQ ");
            return true;
        case RELOP_NE:
            buffer_->Append("_NE ");
            return true;
        default:
            return false;
    }
}

bool SearchCriteriaWriter::AppendValue(const SPropValue& value, bool asUtf8) {
    const ULONG type = PROP_TYPE(value.ulPropTag);
    if (type == PT_BINARY) {
        if (value.Value.bin.cb > kBinaryLimit ||
            (value.Value.bin.cb != 0 && value.Value.bin.lpb == nullptr)) {
            return false;
        }
        buffer_->AppendLiteral(ByteSpan(value.Value.bin.lpb, std::uint32_t{value.Value.bin.cb}));
        return true;
    }
    if (type != PT_STRING8 && type != PT_UNICODE) {
        return false;
    }
    std::u16string text;
    if (FAILED(StringValueToWide(value, &text))) {
        return false;
    }
    if (asUtf8) {
        // An atom would end at the first blank, parenthesis or line break of the value.
        return buffer_->AppendLiteralW(text.c_str()) == 0;
    }
    if (text.size() > 0x7FFFFFFF) {
        return false;
    }
    buffer_->AppendLiteral(ByteSpan(text.data(), static_cast<std::uint32_t>(text.size() * sizeof(char16_t))));
    return true;
}

}  // namespace sorvan
