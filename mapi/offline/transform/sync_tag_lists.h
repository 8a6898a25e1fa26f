// The tag lists the synchroniser passes to SyncProps, built once from six groups: the private
// synchronisation properties (never copied between the two stores; the inherited ones and our
// own, which every list holds together), the message contents that
// travel by other means, the store and folder identity, the folder identity of a folder-to-folder
// copy, and the display-name pair. Every list a caller passes is one of the objects below; none
// is assembled by hand elsewhere.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <vector>

#include "platform/mapi/mapi_types.h"

namespace sorvan {

// The groups, each in its fixed order.
extern const std::array<ULONG, 38> kSyncPrivateGroup;
// Our own private properties (offline_props.h): the upload marker, the agreed digests, the
// conflict copy's source and the transport's in-doubt mark. Wherever the group above goes, this
// one goes too.
extern const std::array<ULONG, 4> kOwnPrivateGroup;
extern const std::array<ULONG, 10> kMessageContentGroup;
extern const std::array<ULONG, 31> kIdentityGroup;
extern const std::array<ULONG, 17> kFolderCopyGroup;
extern const std::array<ULONG, 2> kDisplayNamePair;

// An immutable tag array made of groups and single tags, in the order given. A list that ends in
// the display-name pair also answers itself without the pair (the same tags, a count lower by two). Process
// lifetime; read from any thread.
class SyncTagList {
public:
    SyncTagList(std::initializer_list<std::span<const ULONG>> groups, std::initializer_list<ULONG> singles);
    SyncTagList(const SyncTagList&) = delete;
    SyncTagList& operator=(const SyncTagList&) = delete;

    // The list as MAPI takes it (callers must not write through it).
    LPSPropTagArray Array() const {
        return const_cast<LPSPropTagArray>(reinterpret_cast<const SPropTagArray*>(all_.data()));
    }
    // Without the trailing display-name pair; the whole list when it does not end in the pair.
    LPSPropTagArray ArrayWithoutDisplayName() const {
        return const_cast<LPSPropTagArray>(reinterpret_cast<const SPropTagArray*>(withoutPair_.data()));
    }
    ULONG Count() const { return all_[0]; }
    // Whether a tag with the identifier of `tag` is listed (the type is ignored).
    bool ContainsId(ULONG tag) const;

private:
    std::vector<ULONG> all_;          // count, then the tags
    std::vector<ULONG> withoutPair_;  // the same without the pair
};

// The private groups alone (38 + 4): no message copy carries these in either direction.
const SyncTagList& SyncPrivateTags();
// Message contents + private (48 + 4): the exclusions of the offline-modified uploads and of the
// special messages.
const SyncTagList& MessageModifiedExcludeTags();
// Message contents + PR_HTML + private (49 + 4): a whole-message copy.
const SyncTagList& MessageSyncExcludeTags();
// 49 + 4 + PR_MESSAGE_ATTACHMENTS: body and properties.
const SyncTagList& MessageSyncExcludeAttachTags();
// 49 + 4 + PR_BODY: attachments and properties.
const SyncTagList& MessageSyncExcludeBodyTags();
// 49 + 4 + PR_BODY + PR_MESSAGE_ATTACHMENTS: properties only.
const SyncTagList& MessageSyncExcludeBodyAttachTags();
// Private + identity + display-name pair (71 + 4): a folder's own properties between the stores.
const SyncTagList& FolderSyncExcludeTags();
// Folder copy + private + display-name pair (57 + 4; without the pair 55 + 4): folder to folder.
const SyncTagList& FolderCopyExcludeTags();
// Private + message contents + identity (79 + 4): the store's own properties.
const SyncTagList& StoreSyncExcludeTags();

// The only lists of a download that copies just what is still asked for: the body, the body and
// the attachment table, the attachment table.
const SyncTagList& MessageBodyOnlyTags();
const SyncTagList& MessageBodyAttachOnlyTags();
const SyncTagList& MessageAttachOnlyTags();

}  // namespace sorvan
