/*
 * Keeps one profiler pointer per thread and hands out the profiler that the thread's brackets
 * report to. Installing fills an empty slot, clearing empties it, and a lookup on an empty slot
 * falls back to a shared object without state. Because the slot is thread-local, none of this
 * needs a lock.
 */
#include "mapi/runtime/mapi_profiler.h"

namespace sorvan {
namespace {

// Null means that none is installed. The profiler must outlive its stay here, so its owner clears
// the slot before destroying it.
thread_local MapiProfiler* t_profiler = nullptr;

// The position is the code, so the names must follow the order of MapiProfilerCode: index 8 is the
// lock wait, index 23 the first folder method. One name too many does not compile, but one too few
// does and leaves a null at the end.
constexpr const char* kCodeNames[kMapiProfilerCodeCount] = {
    "socketRead", "socketWrite", "socketPrefetchRead", "socketPrefetchWrite", "socketReadFailed",
    "socketWriteFailed", "connectionDropped", "imapPrefetchMsgBody", "msgStoreLock", "msgStoreGetProps",
    "msgStoreGetPropList", "msgStoreOpenProperty", "msgStoreSetProps", "msgStoreDeleteProps",
    "msgStoreGetNamesFromIds", "msgStoreGetIdsFromNames", "msgStoreOpenEntry", "msgStoreSetReceiveFolder",
    "msgStoreGetReceiveFolder", "msgStoreGetReceiveFolderTable", "msgStoreGetOutgoingQueue",
    "msgStoreOpenAllFolders", "msgStoreOpenEntries", "fldGetProps", "fldGetPropList", "fldOpenProperty",
    "fldSetProps", "fldDeleteProps", "fldCopyTo", "fldCopyProps", "fldGetNamesFromIds", "fldGetIdsFromNames",
    "fldGetContentsTable", "fldGetHierarchyTable", "fldOpenEntry", "fldSetSearchCriteria",
    "fldGetSearchCriteria", "fldCreateMessage", "fldCopyMessages", "fldDeleteMessages", "fldCreateFolder",
    "fldCopyFolder", "fldDeleteFolder", "fldSetReadFlags", "fldGetMessageStatus", "fldSetMessageStatus",
    "fldEmptyFolder", "fldIsDescendantOf", "msgSaveChanges", "msgGetProps", "msgGetPropList",
    "msgOpenProperty", "msgSetProps", "msgDeleteProps", "msgCopyTo", "msgCopyProps", "msgGetNamesFromIds",
    "msgGetIdsFromNames", "msgGetAttachmentTable", "msgOpenAttach", "msgCreateAttach", "msgDeleteAttach",
    "msgGetRecipientTable", "msgModifyRecipients", "msgSubmitMessage", "msgSetReadFlag", "msgGetMimePart",
    "attachSaveChanges", "attachGetProps", "attachGetPropList", "attachOpenProperty", "attachSetProps",
    "attachDeleteProps", "attachCopyTo", "attachCopyProps", "attachGetNamesFromIds", "attachGetIdsFromNames",
};

}  // namespace

const char* MapiProfilerCodeName(int code) {
    return code >= 0 && code < kMapiProfilerCodeCount ? kCodeNames[code] : nullptr;
}

MapiProfiler::LeaveGuard::~LeaveGuard() {
    GetThreadMapiProfiler().Leave(0);
}

int DummyMapiProfiler::Enter(int /*code*/) {
    return 0;
}

int DummyMapiProfiler::Leave(std::int64_t /*value*/) {
    return 0;
}

MapiProfiler& GetThreadMapiProfiler() {
    // Stateless, so one object serves every thread.
    static DummyMapiProfiler dummy;
    return t_profiler != nullptr ? *t_profiler : dummy;
}

bool SetThreadMapiProfiler(MapiProfiler* profiler) {
    // An occupied slot is refused even for the same profiler, so replacing one takes a clear
    // first.
    if (t_profiler != nullptr || profiler == nullptr) {
        return false;
    }
    t_profiler = profiler;
    return true;
}

void ClearThreadMapiProfiler() {
    t_profiler = nullptr;
}

}  // namespace sorvan
