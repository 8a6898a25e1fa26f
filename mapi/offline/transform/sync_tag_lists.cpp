/*
 * Builds the fixed property-tag arrays used by the offline synchroniser and hands them out through
 * accessor functions. Groups of raw tags are laid end to end by the SyncTagList constructor, which
 * puts a count in front so the vector can be read as a MAPI SPropTagArray. An accessor builds its
 * list on the first call, as a function-local static that concurrent first callers wait for, and
 * then returns the same object. Group order matters only for the display-name pair, which is
 * recognised solely at the end of a list.
 */
#include "mapi/offline/transform/sync_tag_lists.h"

#include "mapi/values/offline_props.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// A tag holds the property identifier in its upper 16 bits and the value type in its lower 16:
// 0x0FFF0102 is identifier 0x0FFF with type 0x0102, binary. The constants named here are the tags
// that kIdentityGroup and kFolderCopyGroup share.
constexpr ULONG kEntryId = 0x0FFF0102;
constexpr ULONG kParentEntryId = 0x0E090102;
constexpr ULONG kFolderType = 0x36010003;
constexpr ULONG kObjectType = 0x0FFE0003;
constexpr ULONG kRecordKey = 0x0FF90102;
constexpr ULONG kStoreEntryId = 0x0FFB0102;
constexpr ULONG kStoreRecordKey = 0x0FFA0102;
constexpr ULONG kContainerHierarchy = 0x360E000D;
constexpr ULONG kContainerContents = 0x360F000D;
constexpr ULONG kMdbProvider = 0x34140102;
constexpr ULONG kAppointmentEntryId = 0x36D00102;
constexpr ULONG kContactEntryId = 0x36D10102;
constexpr ULONG kJournalEntryId = 0x36D20102;
constexpr ULONG kNoteEntryId = 0x36D30102;
constexpr ULONG kTaskEntryId = 0x36D40102;
constexpr ULONG kDraftsEntryId = 0x36D70102;
constexpr ULONG kAdditionalRenEntryIds = 0x36D81102;

}  // namespace

// Identifier 0x32D7 is listed as both 8-bit (001E) and Unicode (001F) text. The stated size must
// match the entries: with too few, std::array would silently fill the rest with zero tags.
const std::array<ULONG, 38> kSyncPrivateGroup = {
    0x32FF0102, 0x32FE0003, 0x32FD0003, 0x32FC0003, 0x32FB0003, 0x32FA1102, 0x32F90003, 0x32F80003,
    0x32F70003, 0x32F60003, 0x32F50003, 0x32F40003, 0x32F30003, 0x32F20003, 0x32F10003, 0x32F00003,
    0x32EF0014, 0x32EE0003, 0x32ED0102, 0x32EC0102, 0x32EB1003, 0x32EA0102, 0x32E90003, 0x32E80014,
    0x32E70102, 0x32E60003, 0x32E50003, 0x32E40003, 0x32E31003, 0x32E2001E, 0x32E11102, 0x32E00003,
    0x32DF1102, 0x32D51102, 0x32DE000B, 0x32D80003, 0x32D7001E, 0x32D7001F,
};

const std::array<ULONG, 4> kOwnPrivateGroup = {PR_UPLOAD_MESSAGE_ID, PR_AGREED_DIGESTS, PR_CONFLICT_SOURCE,
                                               PR_SUBMIT_IN_DOUBT};

const std::array<ULONG, 10> kMessageContentGroup = {
    0x0E12000D,  // recipients: their own step
    0x10090102,  // compressed RTF: the body step
    0x0E1F000B, 0x10060003, 0x10070003, 0x1008001F, 0x1008001E, 0x10100003, 0x10110003, 0x10120102,
};

const std::array<ULONG, 31> kIdentityGroup = {
    kRecordKey,
    0x35DF0003,
    0x0FF40003,
    0x0FF70003,
    0x0FF80102,
    kStoreRecordKey,
    kStoreEntryId,
    kObjectType,
    kFolderType,
    kEntryId,
    kParentEntryId,
    0x340D0003,
    kMdbProvider,
    kContainerHierarchy,
    kContainerContents,
    0x35E00102,
    0x35E40102,
    0x35E30102,
    0x35E20102,
    0x35E50102,
    0x35E60102,
    0x35E70102,
    kAppointmentEntryId,
    kContactEntryId,
    kJournalEntryId,
    kNoteEntryId,
    kTaskEntryId,
    kDraftsEntryId,
    kAdditionalRenEntryIds,
    0x3415000D,
    0x3400000B,
};

// A subset of kIdentityGroup: the 14 tags written there as bare numbers, such as 0x340D0003, are
// not excluded by this group.
const std::array<ULONG, 17> kFolderCopyGroup = {
    kEntryId,
    kParentEntryId,
    kFolderType,
    kObjectType,
    kRecordKey,
    kStoreEntryId,
    kStoreRecordKey,
    kContainerHierarchy,
    kContainerContents,
    kMdbProvider,
    kAppointmentEntryId,
    kContactEntryId,
    kJournalEntryId,
    kNoteEntryId,
    kTaskEntryId,
    kDraftsEntryId,
    kAdditionalRenEntryIds,
};

// Unicode first, then 8-bit; the constructor compares in exactly this order.
const std::array<ULONG, 2> kDisplayNamePair = {0x3001001F, 0x3001001E};

SyncTagList::SyncTagList(std::initializer_list<std::span<const ULONG>> groups,
                         std::initializer_list<ULONG> singles) {
    // Reserves the count slot, filled in once the number of tags is known. Duplicates are not
    // removed.
    all_.push_back(0);
    for (const std::span<const ULONG> group : groups) {
        all_.insert(all_.end(), group.begin(), group.end());
    }
    all_.insert(all_.end(), singles.begin(), singles.end());
    all_[0] = static_cast<ULONG>(all_.size() - 1);
    withoutPair_ = all_;
    const std::size_t n = all_.size();
    // The size test keeps n - 2 from wrapping and the count slot from being compared as a tag. For
    // FolderCopyExcludeTags n is 62, so the copy shrinks to 60 elements and its count drops from
    // 61 to 59.
    if (n >= 3 && all_[n - 2] == kDisplayNamePair[0] && all_[n - 1] == kDisplayNamePair[1]) {
        withoutPair_.resize(n - 2);
        withoutPair_[0] -= 2;
    }
}

bool SyncTagList::ContainsId(ULONG tag) const {
    // Starts at 1 because element 0 is the count. The full list is searched, so the display name
    // is found even for a caller that passes ArrayWithoutDisplayName.
    for (std::size_t k = 1; k < all_.size(); ++k) {
        if (PROP_ID(all_[k]) == PROP_ID(tag)) {
            return true;
        }
    }
    return false;
}

const SyncTagList& SyncPrivateTags() {
    static const SyncTagList list({kSyncPrivateGroup, kOwnPrivateGroup}, {});
    return list;
}

const SyncTagList& MessageModifiedExcludeTags() {
    // PR_HTML is absent here, unlike in the whole-message lists.
    static const SyncTagList list({kMessageContentGroup, kSyncPrivateGroup, kOwnPrivateGroup}, {});
    return list;
}

// The whole-message lists keep PR_HTML right after the message group, before the private group.
const SyncTagList& MessageSyncExcludeTags() {
    // The one-element span only has to live through the constructor, which copies the tags.
    static const SyncTagList list(
        {kMessageContentGroup, std::span<const ULONG>(&PR_HTML, 1), kSyncPrivateGroup, kOwnPrivateGroup}, {});
    return list;
}

const SyncTagList& MessageSyncExcludeAttachTags() {
    static const SyncTagList list(
        {kMessageContentGroup, std::span<const ULONG>(&PR_HTML, 1), kSyncPrivateGroup, kOwnPrivateGroup},
        {PR_MESSAGE_ATTACHMENTS});
    return list;
}

const SyncTagList& MessageSyncExcludeBodyTags() {
    static const SyncTagList list(
        {kMessageContentGroup, std::span<const ULONG>(&PR_HTML, 1), kSyncPrivateGroup, kOwnPrivateGroup},
        {PR_BODY_W});
    return list;
}

const SyncTagList& MessageSyncExcludeBodyAttachTags() {
    static const SyncTagList list(
        {kMessageContentGroup, std::span<const ULONG>(&PR_HTML, 1), kSyncPrivateGroup, kOwnPrivateGroup},
        {PR_BODY_W, PR_MESSAGE_ATTACHMENTS});
    return list;
}

const SyncTagList& FolderSyncExcludeTags() {
    // The pair must stay last, or ArrayWithoutDisplayName would return the whole list.
    static const SyncTagList list({kSyncPrivateGroup, kOwnPrivateGroup, kIdentityGroup, kDisplayNamePair},
                                  {});
    return list;
}

const SyncTagList& FolderCopyExcludeTags() {
    static const SyncTagList list({kFolderCopyGroup, kSyncPrivateGroup, kOwnPrivateGroup, kDisplayNamePair},
                                  {});
    return list;
}

const SyncTagList& StoreSyncExcludeTags() {
    static const SyncTagList list({kSyncPrivateGroup, kOwnPrivateGroup, kMessageContentGroup, kIdentityGroup},
                                  {});
    return list;
}

const SyncTagList& MessageBodyOnlyTags() {
    static const SyncTagList list({}, {PR_BODY_W});
    return list;
}

const SyncTagList& MessageBodyAttachOnlyTags() {
    // Three elements pass the constructor's size test, but the tags are not the display-name pair,
    // so both arrays stay equal.
    static const SyncTagList list({}, {PR_BODY_W, PR_MESSAGE_ATTACHMENTS});
    return list;
}

const SyncTagList& MessageAttachOnlyTags() {
    static const SyncTagList list({}, {PR_MESSAGE_ATTACHMENTS});
    return list;
}

}  // namespace sorvan
