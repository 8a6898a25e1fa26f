// The views' change tracking: Advise and Unadvise under the view's key, row changes applied to
// the view's own lists, batches rewritten into the view's columns and published.
#include <array>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/codec/crc32.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/ca_exception.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"

namespace sorvan {

namespace {

// The flag Notify sets when a sink asked to stop the notification's delivery.
constexpr ULONG kNotifyCanceled = 0x80000000;
constexpr BYTE kTableKeyObjectType = 13;

bool IsRowChange(const NOTIFICATION& notification) {
    const ULONG event = notification.info.tab.ulTableEvent;
    return notification.ulEventType == fnevTableModified &&
           (event == TABLE_ROW_ADDED || event == TABLE_ROW_DELETED || event == TABLE_ROW_MODIFIED);
}

bool UidOfIndex(const SPropValue& index, std::uint32_t* uid) {
    if (index.ulPropTag != PR_INSTANCE_KEY || index.Value.bin.cb != 8 || index.Value.bin.lpb == nullptr) {
        return false;
    }
    std::memcpy(uid, index.Value.bin.lpb, sizeof(*uid));
    return true;
}

}  // namespace

void CMAPITable::BuildNotificationKey(BYTE (&key)[36]) const {
    const StoreEntryId& folder = table_->Folder()->EntryId();
    std::memcpy(key, &folder, sizeof(key));
    key[21] = kTableKeyObjectType;
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
    const std::uint32_t crc = Crc32Update(&address, sizeof(address), 0, kCrc32Mask);
    std::memcpy(key + 28, &crc, sizeof(crc));
}

HRESULT CMAPITable::Advise(ULONG mask, LPMAPIADVISESINK sink, ULONG_PTR* connection) {
    return Run(
        "CMAPITable::Advise", Locking::kNone,
        [&] { return HrValidateParameters(IMAPITable_Advise, mask, sink, connection); },
        [&] {
            BYTE key[36];
            BuildNotificationKey(key);
            const HRESULT result = table_->Folder()->Store()->Advise(sizeof(key), key, mask, sink, connection);
            if (SUCCEEDED(result)) {
                CGeneric::ScopedLock view(generic_);
                connections_.push_back(*connection);
            }
            return result;
        });
}

HRESULT CMAPITable::Unadvise(ULONG_PTR connection) {
    return Run(
        "CMAPITable::Unadvise", Locking::kNone,
        [&] { return HrValidateParameters(IMAPITable_Unadvise, connection); },
        [&] {
            const HRESULT result = table_->Folder()->Store()->Unadvise(connection);
            CGeneric::ScopedLock view(generic_);
            std::erase(connections_, connection);
            return result;
        });
}

HRESULT CMAPITable::NotifyDone(ULONG event, HRESULT result) {
    NOTIFICATION done{};
    done.ulEventType = fnevTableModified;
    done.info.tab.ulTableEvent = FAILED(result) ? TABLE_ERROR : event;
    done.info.tab.hResult = result;
    done.info.tab.propIndex.ulPropTag = PR_NULL;
    done.info.tab.propPrior.ulPropTag = PR_NULL;
    return ProcessNotifications(1, &done);
}

void CMAPITable::RemoveUid(std::uint32_t uid) {
    // The shared base list has lost the UID already: the table data says where it stood.
    const std::ptrdiff_t was = current_ != table_->BaseList() ? current_->Find(uid) : table_->RemovedAt();
    if (!IsDefaultOrder() && sorted_ != nullptr) {
        (void)sorted_->Remove(uid);
    }
    if (IsRestricted()) {
        (void)restricted_.Remove(uid);
    }
    FollowMovedRow(was, -1);
}

void CMAPITable::FollowMovedRow(std::ptrdiff_t was, std::ptrdiff_t now) {
    // The position stays on the row it was on, as a reader that goes on from it expects: a row
    // leaving from before it would make the next read skip one, a row arriving before it would
    // make the next read return the previous row again.
    LONG position = position_;
    if (was >= 0 && was < position) {
        --position;
    }
    if (now >= 0 && now < position) {
        ++position;
    }
    if (readOnFrom_ == position_) {
        readOnFrom_ = position;  // still a read going on where the last one ended
    }
    position_ = ClampPosition(position);
}

void CMAPITable::InsertInUidOrder(UidArray* list, std::uint32_t uid) {
    const std::size_t size = list->Size();
    // Logically ascending, or descending once the view reversed the list.
    const bool ascending = !list->Reversed();
    const auto comesBefore = [ascending](std::uint32_t a, std::uint32_t b) {
        return ascending ? a < b : a > b;
    };
    // A new message has the highest UID so far: it goes to the end without a scan.
    if (size == 0 || comesBefore(list->GetAt(size - 1), uid)) {
        list->InsertAtBack(uid);
        return;
    }
    for (std::size_t k = 0; k < size; ++k) {
        if (comesBefore(uid, list->GetAt(k))) {
            (void)list->PlaceBefore(list->GetAt(k), uid);
            return;
        }
    }
    list->InsertAtBack(uid);
}

void CMAPITable::PlaceLocally(UidArray* list, std::uint32_t uid, bool mayAdd) {
    if (mayAdd && !list->Contains(uid)) {
        list->InsertAtFront(uid);
    }
}

std::uint32_t CMAPITable::PlaceFromServer(UidArray* list, std::uint32_t uid, const std::string& criteria,
                                          bool inUidOrder) {
    const bool listed = list->Contains(uid);
    const auto cannotSay = [&] {
        // A listed row keeps its place; a new one is shown at the end rather than lost.
        if (!listed) {
            list->InsertAtBack(uid);
        }
    };
    CommandBuffer* sort = nullptr;
    if (FAILED(PlacementSortKeys(&sort))) {
        cannotSay();
        return 0;
    }
    CommandBuffer filter;
    if (!criteria.empty()) {
        filter.Append(criteria.c_str());
    }
    UidArray reply;
    reply.Reserve(2);
    const StoreEntryId folder = table_->Folder()->EntryId();
    const HRESULT result = table_->Folder()->BackEnd()->GetSortNeighbour(folder, *sort, filter, uid, &reply);
    if (SUCCEEDED(result) && reply.Empty() && !criteria.empty()) {
        // The message does not match the restriction.
        (void)list->Remove(uid);
        return 0;
    }
    if (inUidOrder) {
        // The reply places the message under the sort keys, which are not the list's order: a
        // listed row moved by it would jump ahead of or behind rows it has no order with (and a
        // reader going through the list would miss it or see it twice). A listed row stays; a
        // new one goes where its UID belongs.
        if (!listed) {
            InsertInUidOrder(list, uid);
        }
        return 0;
    }
    const bool one = reply.Size() == 1 && reply.GetAt(0) == uid;
    const bool before = reply.Size() == 2 && reply.GetAt(0) == uid && reply.GetAt(1) != uid;
    const bool after = reply.Size() == 2 && reply.GetAt(1) == uid && reply.GetAt(0) != uid;
    if (FAILED(result) || !(one || before || after)) {
        cannotSay();
        return 0;
    }
    while (listed && list->Remove(uid)) {
    }
    if (one) {
        list->InsertAtFront(uid);
        return uid;
    }
    return before ? list->PlaceBefore(reply.GetAt(1), uid) : list->PlaceAfter(reply.GetAt(0), uid);
}

std::uint32_t CMAPITable::ApplyRowChange(std::uint32_t uid, ULONG event) {
    const CBackEnd::ScopedLock server(table_->Folder()->BackEnd());
    CMTableData::ScopedLock data(table_);
    CGeneric::ScopedLock view(generic_);
    try {
        if (event == TABLE_ROW_DELETED) {
            RemoveUid(uid);
            return uid;
        }
        if (event == TABLE_RELOAD) {
            if (!IsDefaultOrder()) {
                restriction_.clear();
                DropOwnOrder();
                SetDefaultOrder();
            } else if (IsRestricted() && FAILED(SearchRestriction())) {
                // The restricted rows from before the reload would be shown for good: without
                // the server's new list the view ends its restriction, as an own order does.
                restriction_.clear();
                SetDefaultOrder();
            }
            ResetBookmarks();
            return uid;
        }
        if (event != TABLE_ROW_ADDED && event != TABLE_ROW_MODIFIED) {
            return 0;
        }
        const bool local = !table_->UsesServerPlacement();
        // Where the row stood in the view's current list before the change. The shared base list
        // holds a new row already (the table data placed it) and never moves a changed one.
        const bool shared = current_ == table_->BaseList();
        const std::ptrdiff_t was = shared ? -1 : current_->Find(uid);
        // The row before the UID in the list that was placed last by the server's word (0: to be
        // looked up), which is the view's current list.
        std::uint32_t prior = 0;
        if (!IsDefaultOrder() && sorted_ != nullptr) {
            if (local) {
                PlaceLocally(sorted_, uid, event == TABLE_ROW_ADDED);
            } else {
                prior = PlaceFromServer(sorted_, uid, std::string(), false);
            }
        }
        if (IsRestricted()) {
            prior = 0;
            // A changed row may have left the restriction (a read mark under "unread only"): kept
            // in place locally it would stay shown for good, so the server says where it goes.
            if (local && event == TABLE_ROW_ADDED) {
                PlaceLocally(&restricted_, uid, true);
            } else {
                prior = PlaceFromServer(&restricted_, uid, restriction_, restrictedInUidOrder_);
            }
        }
        FollowMovedRow(was, shared && event != TABLE_ROW_ADDED ? -1 : current_->Find(uid));
        if (prior != 0) {
            return prior;
        }
        const std::ptrdiff_t at = current_->Find(uid);
        if (at < 0) {
            return 0;
        }
        return at == 0 ? uid : current_->GetAt(static_cast<std::size_t>(at - 1));
    } catch (const CAException&) {
        return 0;
    }
}

HRESULT CMAPITable::Publish(const BYTE (&key)[36], std::vector<NOTIFICATION>& batch, ULONG count,
                            const NOTIFICATION* notifications) {
    ContentsStore* store = table_->Folder()->Store();
    IMAPISupport* support = store->Support();
    if (support == nullptr) {
        return S_OK;
    }
    void* block = nullptr;
    HRESULT result = AllocCountedBlob(sizeof(key), key, &block);
    if (FAILED(result)) {
        return result;
    }
    ULONG flags = 0;
    result = support->Notify(static_cast<NOTIFKEY*>(block), static_cast<ULONG>(batch.size()), batch.data(), &flags);
    HeapFreeBlock(&block);
    if ((flags & kNotifyCanceled) == 0) {
        ForgetCachedMessages(count, notifications);
    }
    return result;
}

void CMAPITable::ForgetCachedMessages(ULONG count, const NOTIFICATION* notifications) {
    ContentsStore* store = table_->Folder()->Store();
    for (ULONG k = 0; k < count; ++k) {
        std::uint32_t uid = 0;
        if (IsRowChange(notifications[k]) && UidOfIndex(notifications[k].info.tab.propIndex, &uid) &&
            store->OpenMessageCacheHolds(uid)) {
            store->ResetOpenMessageCache();
            break;
        }
    }
}

HRESULT CMAPITable::ProcessNotifications(ULONG count, const NOTIFICATION* notifications) {
    CGeneric::ScopedLock view(generic_);
    // Without a sink subscribed nothing is published: the lists follow the changes, and no row is
    // rewritten into the columns for no one (a folder's other views pay nothing for this one).
    const bool heard = !connections_.empty();
    // This view's own copy of the batch: what it drops, reorders or rewrites stays its own, and
    // the next view gets the batch as the table data made it. Made only to be published: a view
    // no one listens to allocates nothing per change (a folder's 20 views are told of each).
    std::vector<NOTIFICATION> batch;
    std::vector<std::array<BYTE, 8>> priorKeys(heard ? count : 0);
    std::vector<SRow> rewritten;
    if (heard) {
        batch.reserve(count);
        rewritten.reserve(count);
    }
    HRESULT result = S_OK;
    for (ULONG k = 0; k < count && SUCCEEDED(result); ++k) {
        NOTIFICATION notification = notifications[k];
        TABLE_NOTIFICATION& table = notification.info.tab;
        const ULONG event = table.ulTableEvent;
        if (!IsRowChange(notification)) {
            if (notification.ulEventType == fnevTableModified && event == TABLE_RELOAD) {
                (void)ApplyRowChange(0, TABLE_RELOAD);
            }
            if (heard) {
                batch.push_back(notification);
            }
            continue;
        }
        std::uint32_t uid = 0;
        if (!UidOfIndex(table.propIndex, &uid)) {
            continue;
        }
        // A row change reaches this view's lists and the server's neighbour queries: the caller
        // holds the back end's mutex and the table data's lock.
        assert(table_->ChangeLocksHeld());
        // The base list is shared and already changed by the table data; the view's own lists
        // show by membership before and after what the change is to this view (asked only when
        // the change is to be published).
        const bool shared = current_ == table_->BaseList();
        const bool before = shared || (heard && current_->Contains(uid));
        if (event == TABLE_ROW_DELETED) {
            (void)ApplyRowChange(uid, TABLE_ROW_DELETED);
            if (before && heard) {
                batch.push_back(notification);
            }
            continue;
        }
        const std::uint32_t prior = ApplyRowChange(uid, event);
        if (!heard) {
            continue;
        }
        const bool after = prior != 0;
        if (!after) {
            if (before && !shared) {
                // The row left this view.
                table.ulTableEvent = TABLE_ROW_DELETED;
                table.propPrior = SPropValue{};
                table.propPrior.ulPropTag = PR_NULL;
                table.row = SRow{};
                batch.push_back(notification);
            }
            continue;
        }
        if (!shared) {
            table.ulTableEvent = before ? TABLE_ROW_MODIFIED : TABLE_ROW_ADDED;
        }
        table.propPrior = SPropValue{};
        if (prior == uid) {
            table.propPrior.ulPropTag = PR_NULL;
        } else {
            BYTE priorKey[8];
            table_->InstanceKey(prior, priorKey);
            std::memcpy(priorKeys[k].data(), priorKey, sizeof(priorKey));
            table.propPrior.ulPropTag = PR_INSTANCE_KEY;
            table.propPrior.Value.bin = {8, priorKeys[k].data()};
        }
        SRow projected{};
        result = ProjectRow(&projected, table.row);
        if (FAILED(result)) {
            break;
        }
        rewritten.push_back(projected);
        table.row = projected;
        batch.push_back(notification);
    }
    if (!heard) {
        // As after a notification that went out to no one.
        if (table_->Folder()->Store()->Support() != nullptr) {
            ForgetCachedMessages(count, notifications);
        }
    } else if (SUCCEEDED(result) && !batch.empty()) {
        BYTE key[36];
        BuildNotificationKey(key);
        result = Publish(key, batch, count, notifications);
    }
    for (SRow& row : rewritten) {
        MAPIFreeBuffer(row.lpProps);
    }
    return result;
}

}  // namespace sorvan
