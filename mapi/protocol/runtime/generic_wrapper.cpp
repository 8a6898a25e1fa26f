#include "mapi/protocol/runtime/generic_wrapper.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/runtime/known_properties.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {

namespace {

// Frees a MAPI buffer when the holder goes.
struct BufferHolder {
    void* buffer = nullptr;
    ~BufferHolder() { MAPIFreeBuffer(buffer); }
};

// Writes the values as the object's multi-valued binary `tag`; no values delete it.
HRESULT WriteBinaries(LPMAPIPROP object, ULONG tag, std::vector<std::vector<BYTE>>& values) {
    if (values.empty()) {
        SizedSPropTagArray<1> doomed{1, {tag}};
        return object->DeleteProps(doomed.AsTagArray(), nullptr);
    }
    std::vector<SBinary> entries(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        entries[i].cb = static_cast<ULONG>(values[i].size());
        entries[i].lpb = values[i].data();
    }
    SPropValue value = {};
    value.ulPropTag = tag;
    value.Value.MVbin.cValues = static_cast<ULONG>(entries.size());
    value.Value.MVbin.lpbin = entries.data();
    return HrSetOneProp(object, &value);
}

}  // namespace

ULONG GenericWrapper::AddRef() {
    return static_cast<ULONG>(references_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

bool GenericWrapper::TryAddRef() {
    if (references_.fetch_add(1, std::memory_order_acq_rel) + 1 > 0) {
        return true;
    }
    references_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

ULONG GenericWrapper::Release() {
    // The last reference goes straight to the dying count: a count of 0 that a racing TryAddRef
    // could raise to 1 would hand out a wrapper that is about to be destroyed.
    std::int32_t count = references_.load(std::memory_order_acquire);
    for (;;) {
        if (count == 1) {
            if (references_.compare_exchange_weak(count, kDying, std::memory_order_acq_rel)) {
                Destroy();
                return 0;
            }
            continue;
        }
        if (references_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
            return static_cast<ULONG>(count - 1);
        }
    }
}

bool GenericWrapper::LockAccess(WrapperLockKind kind) {
    MonitorGuard guard(&access_);
    switch (kind) {
        case WrapperLockKind::kShared:
            while (writer_) {
                (void)access_.Wait(0, -1);  // without limit, as the kind says
            }
            ++readers_;
            return true;
        case WrapperLockKind::kTryShared:
            if (writer_) {
                return false;
            }
            ++readers_;
            return true;
        case WrapperLockKind::kExclusive:
            while (writer_ || readers_ > 0) {
                (void)access_.Wait(0, -1);
            }
            writer_ = true;
            return true;
        case WrapperLockKind::kTryExclusive:
            if (writer_ || readers_ > 0) {
                return false;
            }
            writer_ = true;
            return true;
        case WrapperLockKind::kNone:
            break;
    }
    return false;
}

void GenericWrapper::UnlockShared() {
    MonitorGuard guard(&access_);
    if (readers_ > 0 && --readers_ == 0) {
        access_.Broadcast(0);
    }
}

void GenericWrapper::UnlockExclusive() {
    MonitorGuard guard(&access_);
    if (writer_) {
        writer_ = false;
        access_.Broadcast(0);
    }
}

bool GenericWrapper::HasLockWaiters() {
    MonitorGuard guard(&access_);
    return access_.Waiters(0) > 0;
}

int GenericWrapper::AccessReaders() {
    MonitorGuard guard(&access_);
    return readers_;
}

bool GenericWrapper::AccessWriteHeld() {
    MonitorGuard guard(&access_);
    return writer_;
}

// ---- The offline object

void GenericWrapper::SetOfflineObject(LPMAPIPROP object) {
    std::lock_guard hold(mutex_);
    owner_ = object;
}

LPMAPIPROP GenericWrapper::OfflineObject() {
    std::lock_guard hold(mutex_);
    return owner_;
}

// ---- Tags changed offline and the offline actions

void GenericWrapper::LoadModPropsLocked() {
    if (modLoaded_) {
        return;
    }
    // A failed read means an empty state; the object is not asked again.
    modLoaded_ = true;
    if (owner_ == nullptr) {
        return;
    }
    SizedSPropTagArray<2> wanted{2, {PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS}};
    ULONG count = 0;
    BufferHolder values;
    if (FAILED(owner_->GetProps(wanted.AsTagArray(), 0, &count,
                                reinterpret_cast<LPSPropValue*>(&values.buffer))) ||
        values.buffer == nullptr) {
        return;
    }
    const auto* read = static_cast<const SPropValue*>(values.buffer);
    if (count >= 1 && read[0].ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES &&
        read[0].Value.MVl.lpl != nullptr) {
        AddTagsLocked(read[0].Value.MVl.cValues, reinterpret_cast<const ULONG*>(read[0].Value.MVl.lpl));
        tagsChanged_.store(false, std::memory_order_release);
    }
    if (count >= 2 && read[1].ulPropTag == PR_OFFLINE_ACTIONS) {
        actions_ = static_cast<ULONG>(read[1].Value.l);
    }
}

void GenericWrapper::AddTagsLocked(ULONG count, const ULONG* tags) {
    for (ULONG i = 0; i < count; ++i) {
        const auto at = std::lower_bound(tags_.begin(), tags_.end(), tags[i]);
        if (at == tags_.end() || *at != tags[i]) {
            tags_.insert(at, tags[i]);
            tagsChanged_.store(true, std::memory_order_release);
        }
    }
}

void GenericWrapper::AddActionsLocked(ULONG mask) {
    if ((actions_ | mask) != actions_) {
        actions_ |= mask;
        actionsChanged_.store(true, std::memory_order_release);
    }
}

void GenericWrapper::ClearModPropsLocked(bool markChanged) {
    tags_.clear();
    actions_ = 0;
    modLoaded_ = true;
    tagsChanged_.store(markChanged, std::memory_order_release);
    actionsChanged_.store(markChanged, std::memory_order_release);
}

void GenericWrapper::AddModifiedPropTags(const SPropTagArray* tags) {
    if (tags != nullptr) {
        AddModifiedPropTags(tags->cValues, tags->aulPropTag);
    }
}

void GenericWrapper::AddModifiedPropTags(ULONG count, const ULONG* tags) {
    std::lock_guard hold(mutex_);
    LoadModPropsLocked();
    if (tags != nullptr) {
        AddTagsLocked(count, tags);
    }
}

void GenericWrapper::AddOfflineActions(ULONG mask) {
    std::lock_guard hold(mutex_);
    LoadModPropsLocked();
    AddActionsLocked(mask);
}

void GenericWrapper::RemoveOfflineActions(ULONG mask) {
    std::lock_guard hold(mutex_);
    LoadModPropsLocked();
    if ((actions_ & mask) != 0) {
        actions_ &= ~mask;
        actionsChanged_.store(true, std::memory_order_release);
    }
}

void GenericWrapper::ClearModifiedProps(bool markChanged) {
    std::lock_guard hold(mutex_);
    if (markChanged) {
        LoadModPropsLocked();
        if (tags_.empty() && actions_ == 0) {
            tagsChanged_.store(false, std::memory_order_release);
            actionsChanged_.store(false, std::memory_order_release);
            return;
        }
    }
    ClearModPropsLocked(markChanged);
}

bool GenericWrapper::HasModifiedProps() {
    std::lock_guard hold(mutex_);
    LoadModPropsLocked();
    return !tags_.empty();
}

bool GenericWrapper::HasUnsavedModProps() const {
    return tagsChanged_.load(std::memory_order_acquire) || actionsChanged_.load(std::memory_order_acquire);
}

HRESULT GenericWrapper::TakeModifiedProps(LPSPropTagArray* tags, ULONG* actions, bool clear, bool quiet,
                                          void* parent) {
    if (tags == nullptr || actions == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard hold(mutex_);
    LoadModPropsLocked();
    LPSPropTagArray copy = nullptr;
    if (!tags_.empty()) {
        const ULONG bytes = static_cast<ULONG>(CbNewSPropTagArray(tags_.size()));
        void* block = nullptr;
        const SCODE sc =
            parent != nullptr ? MAPIAllocateMore(bytes, parent, &block) : MAPIAllocateBuffer(bytes, &block);
        if (FAILED(sc) || block == nullptr) {
            return FAILED(sc) ? sc : MAPI_E_NOT_ENOUGH_MEMORY;
        }
        copy = static_cast<LPSPropTagArray>(block);
        copy->cValues = static_cast<ULONG>(tags_.size());
        std::copy(tags_.begin(), tags_.end(), copy->aulPropTag);
    }
    *tags = copy;
    *actions = actions_;
    if (clear) {
        ClearModPropsLocked(!quiet);
    }
    return S_OK;
}

HRESULT GenericWrapper::WriteModPropsLocked() {
    SPropValue values[2] = {};
    values[0].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
    values[0].Value.MVl.cValues = static_cast<ULONG>(tags_.size());
    values[0].Value.MVl.lpl = reinterpret_cast<LONG*>(tags_.data());
    values[1].ulPropTag = PR_OFFLINE_ACTIONS;
    values[1].Value.l = static_cast<LONG>(actions_);
    const auto deleteTags = [&](std::initializer_list<ULONG> list) {
        SizedSPropTagArray<2> doomed{0, {}};
        for (const ULONG tag : list) {
            doomed.aulPropTag[doomed.cValues++] = tag;
        }
        (void)owner_->DeleteProps(doomed.AsTagArray(), nullptr);  // ignored
    };
    if (!tagsChanged_.load(std::memory_order_acquire)) {
        if (actions_ != 0) {
            return HrSetOneProp(owner_, &values[1]);
        }
        deleteTags({PR_OFFLINE_ACTIONS});
        return S_OK;
    }
    if (!tags_.empty()) {
        if (actions_ != 0) {
            return owner_->SetProps(2, values, nullptr);
        }
        const HRESULT hr = HrSetOneProp(owner_, &values[0]);
        deleteTags({PR_OFFLINE_ACTIONS});
        return hr;
    }
    if (actions_ != 0) {
        deleteTags({PR_OFFLINE_MODIFIED_PROPERTIES});
        return HrSetOneProp(owner_, &values[1]);
    }
    deleteTags({PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS});
    return S_OK;
}

HRESULT GenericWrapper::SaveModPropsLocked(bool saveChanges) {
    if (!HasUnsavedModProps()) {
        return S_OK;
    }
    if (owner_ == nullptr) {
        return MAPI_E_INVALID_OBJECT;
    }
    HRESULT hr = WriteModPropsLocked();
    if (SUCCEEDED(hr) && saveChanges) {
        hr = owner_->SaveChanges(KEEP_OPEN_READWRITE);
    }
    if (SUCCEEDED(hr)) {
        tagsChanged_.store(false, std::memory_order_release);
        actionsChanged_.store(false, std::memory_order_release);
    }
    return hr;
}

HRESULT GenericWrapper::SaveModProps(bool saveChanges) {
    std::lock_guard hold(mutex_);
    return SaveModPropsLocked(saveChanges);
}

HRESULT GenericWrapper::MergeAndSaveModProps(std::span<GenericWrapper* const> open, bool saveChanges) {
    for (;;) {
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            GenericWrapper* other = *it;
            if (other == nullptr || other == this) {
                continue;
            }
            // One mutex at a time: two merges in opposite directions cannot deadlock.
            std::vector<ULONG> taken;
            ULONG mask = 0;
            {
                std::lock_guard hold(other->mutex_);
                other->LoadModPropsLocked();
                taken.swap(other->tags_);
                mask = other->actions_;
                other->ClearModPropsLocked(false);
            }
            std::lock_guard hold(mutex_);
            LoadModPropsLocked();
            AddActionsLocked(mask);
            AddTagsLocked(static_cast<ULONG>(taken.size()), taken.data());
        }
        std::lock_guard hold(mutex_);
        if (!HasUnsavedModProps()) {
            return S_OK;
        }
        if (const HRESULT hr = SaveModPropsLocked(saveChanges); FAILED(hr)) {
            return hr;
        }
    }
}

// ---- Entry IDs removed offline

void GenericWrapper::LoadRmEntriesLocked() {
    if (rmLoaded_) {
        return;
    }
    removed_.clear();
    rmLoaded_ = true;
    if (owner_ == nullptr) {
        return;
    }
    BufferHolder value;
    if (FAILED(HrGetOneProp(owner_, PR_OFFLINE_REMOVED_ENTRYIDS,
                            reinterpret_cast<LPSPropValue*>(&value.buffer))) ||
        value.buffer == nullptr) {
        return;
    }
    const auto* read = static_cast<const SPropValue*>(value.buffer);
    if (read->ulPropTag != PR_OFFLINE_REMOVED_ENTRYIDS || read->Value.MVbin.lpbin == nullptr) {
        return;
    }
    for (ULONG i = 0; i < read->Value.MVbin.cValues; ++i) {
        const SBinary& entry = read->Value.MVbin.lpbin[i];
        if (entry.cb > 0 && entry.lpb == nullptr) {
            continue;
        }
        // A list stored with copies of one ID keeps the first; the next save writes it healed.
        if (FindRmEntryLocked(entry.cb, entry.lpb) >= 0) {
            rmModified_ = true;
            continue;
        }
        removed_.emplace_back(entry.lpb, entry.lpb + entry.cb);
    }
}

std::ptrdiff_t GenericWrapper::FindRmEntryLocked(ULONG size, const BYTE* entryId) const {
    for (std::size_t i = 0; i < removed_.size(); ++i) {
        const std::vector<BYTE>& entry = removed_[i];
        if (CompareEntryIds(static_cast<ULONG>(entry.size()), entry.data(), size, entryId) == 0) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

HRESULT GenericWrapper::AddOfflineRmEntry(ULONG size, const BYTE* entryId) {
    if (size > 0 && entryId == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    if (FindRmEntryLocked(size, entryId) >= 0) {
        return S_OK;  // held once: the synchroniser adds retried IDs at every pass
    }
    removed_.emplace_back(entryId, entryId + size);
    rmModified_ = true;
    return S_OK;
}

HRESULT GenericWrapper::RemoveOfflineRmEntry(ULONG size, const BYTE* entryId) {
    if (size > 0 && entryId == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    const auto before = removed_.size();
    std::erase_if(removed_, [&](const std::vector<BYTE>& entry) {
        return CompareEntryIds(static_cast<ULONG>(entry.size()), entry.data(), size, entryId) == 0;
    });
    if (removed_.size() == before) {
        return MAPI_E_NOT_FOUND;
    }
    rmModified_ = true;
    if (rmKeysLoaded_ && std::erase_if(rmKeys_, [&](const auto& key) {
                             return CompareEntryIds(static_cast<ULONG>(key.first.size()), key.first.data(),
                                                    size, entryId) == 0;
                         }) != 0) {
        rmKeysModified_ = true;
    }
    return S_OK;
}

bool GenericWrapper::HasOfflineRmEntry(ULONG size, const BYTE* entryId) {
    if (size > 0 && entryId == nullptr) {
        return false;
    }
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    return FindRmEntryLocked(size, entryId) >= 0;
}

HRESULT GenericWrapper::ClearOfflineRmEntries() {
    std::lock_guard hold(mutex_);
    if (owner_ != nullptr) {
        SizedSPropTagArray<2> doomed{2, {PR_OFFLINE_REMOVED_ENTRYIDS, PR_OFFLINE_REMOVED_KEYS}};
        (void)owner_->DeleteProps(doomed.AsTagArray(), nullptr);  // ignored
    }
    removed_.clear();
    rmLoaded_ = true;
    rmKeys_.clear();
    rmKeysLoaded_ = true;
    rmKeysModified_ = false;
    return S_OK;
}

HRESULT GenericWrapper::SaveOfflineRmEntries() {
    std::lock_guard hold(mutex_);
    if (!rmModified_ && !rmKeysModified_) {
        return S_OK;
    }
    if (owner_ == nullptr) {
        return MAPI_E_INVALID_OBJECT;
    }
    // The list first: a stop before the keys' write leaves an ID without its key (looked at as
    // a record without one), never a key answered for an ID the list no longer holds.
    HRESULT hr = rmModified_ ? WriteBinaries(owner_, PR_OFFLINE_REMOVED_ENTRYIDS, removed_) : S_OK;
    if (SUCCEEDED(hr)) {
        rmModified_ = false;
        hr = SaveRmKeysLocked();
    }
    return hr;
}

std::vector<std::vector<BYTE>> GenericWrapper::OfflineRmEntries() {
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    return removed_;
}

// Each stored value: the entry ID, then the key's 8 bytes, low byte first. A value too short to
// hold an ID and a key is skipped.
void GenericWrapper::LoadRmKeysLocked() {
    if (rmKeysLoaded_) {
        return;
    }
    rmKeys_.clear();
    rmKeysLoaded_ = true;
    if (owner_ == nullptr) {
        return;
    }
    BufferHolder value;
    if (FAILED(
            HrGetOneProp(owner_, PR_OFFLINE_REMOVED_KEYS, reinterpret_cast<LPSPropValue*>(&value.buffer))) ||
        value.buffer == nullptr) {
        return;
    }
    const auto* read = static_cast<const SPropValue*>(value.buffer);
    if (read->ulPropTag != PR_OFFLINE_REMOVED_KEYS || read->Value.MVbin.lpbin == nullptr) {
        return;
    }
    for (ULONG i = 0; i < read->Value.MVbin.cValues; ++i) {
        const SBinary& entry = read->Value.MVbin.lpbin[i];
        if (entry.cb <= sizeof(std::uint64_t) || entry.lpb == nullptr) {
            rmKeysModified_ = true;
            continue;
        }
        const ULONG idSize = entry.cb - static_cast<ULONG>(sizeof(std::uint64_t));
        std::uint64_t key = 0;
        for (std::size_t k = 0; k < sizeof key; ++k) {
            key |= static_cast<std::uint64_t>(entry.lpb[idSize + k]) << (8 * k);
        }
        rmKeys_.emplace_back(std::vector<BYTE>(entry.lpb, entry.lpb + idSize), key);
    }
}

HRESULT GenericWrapper::SaveRmKeysLocked() {
    if (!rmKeysModified_) {
        return S_OK;
    }
    // Keys whose IDs left the list (taken out before the keys were read) go with this write.
    std::erase_if(rmKeys_, [&](const auto& key) {
        return FindRmEntryLocked(static_cast<ULONG>(key.first.size()), key.first.data()) < 0;
    });
    std::vector<std::vector<BYTE>> values;
    values.reserve(rmKeys_.size());
    for (const auto& [id, key] : rmKeys_) {
        std::vector<BYTE>& bytes = values.emplace_back(id);
        for (std::size_t k = 0; k < sizeof key; ++k) {
            bytes.push_back(static_cast<BYTE>(key >> (8 * k)));
        }
    }
    const HRESULT hr = WriteBinaries(owner_, PR_OFFLINE_REMOVED_KEYS, values);
    if (SUCCEEDED(hr)) {
        rmKeysModified_ = false;
    }
    return hr;
}

HRESULT GenericWrapper::SetOfflineRmEntryKey(ULONG size, const BYTE* entryId,
                                             std::optional<std::uint64_t> key) {
    if (size == 0 || entryId == nullptr) {
        return E_INVALIDARG;
    }
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    if (FindRmEntryLocked(size, entryId) < 0) {
        return MAPI_E_NOT_FOUND;
    }
    LoadRmKeysLocked();
    const auto same = [&](const auto& kept) {
        return CompareEntryIds(static_cast<ULONG>(kept.first.size()), kept.first.data(), size, entryId) == 0;
    };
    const auto found = std::find_if(rmKeys_.begin(), rmKeys_.end(), same);
    if (!key.has_value()) {
        if (found != rmKeys_.end()) {
            std::erase_if(rmKeys_, same);
            rmKeysModified_ = true;
        }
        return S_OK;
    }
    if (found == rmKeys_.end()) {
        rmKeys_.emplace_back(std::vector<BYTE>(entryId, entryId + size), *key);
        rmKeysModified_ = true;
    } else if (found->second != *key) {
        found->second = *key;
        rmKeysModified_ = true;
    }
    return S_OK;
}

std::optional<std::uint64_t> GenericWrapper::OfflineRmEntryKey(ULONG size, const BYTE* entryId) {
    if (size == 0 || entryId == nullptr) {
        return std::nullopt;
    }
    std::lock_guard hold(mutex_);
    LoadRmEntriesLocked();
    if (FindRmEntryLocked(size, entryId) < 0) {
        return std::nullopt;
    }
    LoadRmKeysLocked();
    for (const auto& [id, key] : rmKeys_) {
        if (CompareEntryIds(static_cast<ULONG>(id.size()), id.data(), size, entryId) == 0) {
            return key;
        }
    }
    return std::nullopt;
}

// ---- The dump

void GenericWrapper::Dump(Stream& stream) {
    std::lock_guard hold(mutex_);
    const std::int32_t count = ReferenceCount();
    int lockState = 0;
    int waiting = 0;
    {
        MonitorGuard guard(&access_);
        lockState = writer_ ? -1 : readers_;
        waiting = access_.Waiters(0);
    }
    StreamPrintLine(stream, "%-22s: %u", "WrapperRefCount", static_cast<std::uint32_t>(count));
    StreamPrintLine(stream, "%-22s: %d (%s lock)", "WrapperAccessLock", lockState,
                    lockState < 0 ? "exclusive" : (lockState > 0 ? "shared" : "no"));
    StreamPrintLine(stream, "%-22s: %d threads", "WaitingAccessLock", waiting);
    if (owner_ == nullptr) {
        StreamPrintLine(stream, "%-22s: null", "OfflineModPropsObj");
    } else {
        StreamPrintLine(stream, "%-22s: %p", "OfflineModPropsObj", static_cast<const void*>(owner_));
        StreamPrintLine(stream, "%-22s: %s", "OfflineModPropsLoaded", YesNo(modLoaded_));
        StreamPrintLine(stream, "%-22s: %s", "OfflineModPropsChanged",
                        YesNo(tagsChanged_.load(std::memory_order_acquire)));
        if (tags_.empty()) {
            StreamPrintLine(stream, "%-22s: empty", "OfflineModPropsList");
        } else {
            StreamPrintLine(stream, "%-22s:", "OfflineModPropsList");
            for (const ULONG tag : tags_) {
                const KnownProperty known = FindKnownProperty(tag);
                StreamPrintLine(
                    stream, "    %08X (%s)", static_cast<std::uint32_t>(tag),
                    known.name != nullptr ? known.name : (tag >= 0x80000000U ? "NAMED" : "UNKNOWN"));
            }
        }
        char names[kFlagTextBufferSize];
        StreamPrintLine(stream, "%-22s: %s - %08X (%s)", "OfflineModPropsActions",
                        YesNo(actionsChanged_.load(std::memory_order_acquire)),
                        static_cast<std::uint32_t>(actions_),
                        OfflineActionsText(actions_, names, sizeof names));
    }
    StreamPrintLine(stream, "%-22s: %s", "OfflinRmEntriesInit", YesNo(rmLoaded_));
    StreamPrintLine(stream, "%-22s: %s", "OfflinRmEntriesModif", YesNo(rmModified_));
    if (owner_ == nullptr) {
        StreamPrintLine(stream, "%-22s: null", "OfflineRmEntriesObj");
    } else {
        StreamPrintLine(stream, "%-22s: %p", "OfflineRmEntriesObj", static_cast<const void*>(owner_));
        if (!rmLoaded_) {
            StreamPrintLine(stream, "%-22s: null", "OfflineRmEntries");
        } else if (removed_.empty()) {
            StreamPrintLine(stream, "%-22s: empty", "OfflineRmEntries");
        } else {
            StreamPrintLine(stream, "%-22s:", "OfflineRmEntries");
            for (const std::vector<BYTE>& entry : removed_) {
                char hex[1024];
                StreamPrintLine(stream, "    %s",
                                HexDump(static_cast<int>(entry.size()), entry.data(), hex, sizeof hex));
            }
        }
    }
    const ErrorSource source = LastErrorSource();
    StreamPrintLine(stream, "%-22s: %s", "LastErrorSource",
                    source == ErrorSource::kWrapper   ? "wrapper"
                    : source == ErrorSource::kOffline ? "offline"
                    : source == ErrorSource::kServer  ? "vyn"
                                                      : "unknow");
}

// ---- The call bracket

WrapperCallGuard::WrapperCallGuard(ProfileContext* context) : context_(context) {
    if (context_ != nullptr && context_->HasStore(ProfileContext::kOfflineStore) &&
        context_->HasStore(ProfileContext::kSpoolerSideServerStore)) {
        context_->BeginWrapperCall();
        active_ = true;
    }
}

WrapperCallGuard::~WrapperCallGuard() {
    if (active_) {
        context_->EndWrapperCall();
    }
}

WrapperRef& WrapperRef::operator=(WrapperRef&& other) noexcept {
    if (this != &other) {
        Reset();
        wrapper_ = std::exchange(other.wrapper_, nullptr);
    }
    return *this;
}

void WrapperRef::Reset() {
    if (GenericWrapper* wrapper = std::exchange(wrapper_, nullptr); wrapper != nullptr) {
        wrapper->Release();
    }
}

WrapperLock::WrapperLock(WrapperRef reference, WrapperLockKind kind) : reference_(std::move(reference)) {
    if (reference_.Get() != nullptr && reference_->LockAccess(kind)) {
        held_ = (kind == WrapperLockKind::kShared || kind == WrapperLockKind::kTryShared)
                    ? WrapperLockKind::kShared
                    : WrapperLockKind::kExclusive;
    }
}

WrapperLock::WrapperLock(WrapperLock&& other) noexcept
    : reference_(std::move(other.reference_)), held_(std::exchange(other.held_, WrapperLockKind::kNone)) {}

WrapperLock& WrapperLock::operator=(WrapperLock&& other) noexcept {
    if (this != &other) {
        Reset();
        reference_ = std::move(other.reference_);
        held_ = std::exchange(other.held_, WrapperLockKind::kNone);
    }
    return *this;
}

void WrapperLock::Unlock() {
    if (held_ == WrapperLockKind::kShared) {
        reference_->UnlockShared();
    } else if (held_ == WrapperLockKind::kExclusive) {
        reference_->UnlockExclusive();
    }
    held_ = WrapperLockKind::kNone;
}

void WrapperLock::Reset() {
    Unlock();
    reference_.Reset();
}

}  // namespace sorvan
