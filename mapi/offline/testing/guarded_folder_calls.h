// Test support: one call of every folder-wrapper slot that a folder of another user guards with an
// access mask, each made so that it passes that check when the rights hold the mask (what it
// answers then is the local store's) and answers MAPI_E_NO_ACCESS when they lack a bit of it.
#pragma once

#include <functional>
#include <vector>

#include "mapi/offline/folder_wrapper.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

struct GuardedFolderCall {
    CMAPIFolderWrapper::Slot slot;
    ULONG mask;  // the rights the call needs on a folder of another user
    std::function<HRESULT(LPMAPIFOLDER)> call;
};

// What the calls work on: a local folder they open and move (it must exist, as the move opens it
// before the check), where it moves to (a local folder), and an entry ID of no local folder, which
// the deletion names.
struct GuardedFolderCallTargets {
    std::vector<BYTE> child;
    LPMAPIFOLDER destination = nullptr;
    std::vector<BYTE> missing;
};

inline std::vector<GuardedFolderCall> GuardedFolderCalls(const GuardedFolderCallTargets& targets) {
    using W = CMAPIFolderWrapper;
    const auto entry = [](const std::vector<BYTE>& id) {
        return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
    };
    const auto size = [](const std::vector<BYTE>& id) { return static_cast<ULONG>(id.size()); };
    const auto release = [](HRESULT hr, LPUNKNOWN object) {
        if (object != nullptr) {
            object->Release();
        }
        return hr;
    };
    return {
        {W::kSaveChanges, MAPI_ACCESS_MODIFY,
         [](LPMAPIFOLDER f) { return f->SaveChanges(KEEP_OPEN_READWRITE); }},
        {W::kOpenProperty, MAPI_ACCESS_MODIFY,
         [release](LPMAPIFOLDER f) {
             LPUNKNOWN u = nullptr;
             const HRESULT hr = f->OpenProperty(PR_COMMENT_A, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &u);
             return release(hr, u);
         }},
        {W::kSetProps, MAPI_ACCESS_MODIFY,
         [](LPMAPIFOLDER f) {
             SPropValue comment{};
             comment.ulPropTag = PR_COMMENT_A;
             comment.Value.lpszA = const_cast<char*>("changed");
             return f->SetProps(1, &comment, nullptr);
         }},
        {W::kDeleteProps, MAPI_ACCESS_MODIFY,
         [](LPMAPIFOLDER f) {
             SizedSPropTagArray<1> tags{1, {PR_COMMENT_A}};
             return f->DeleteProps(tags.AsTagArray(), nullptr);
         }},
        {W::kOpenEntry, MAPI_ACCESS_MODIFY,
         [targets, entry, size, release](LPMAPIFOLDER f) {
             ULONG t = 0;
             LPUNKNOWN u = nullptr;
             const HRESULT hr =
                 f->OpenEntry(size(targets.child), entry(targets.child), nullptr, MAPI_MODIFY, &t, &u);
             return release(hr, u);
         }},
        {W::kCreateMessage, MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED,
         [release](LPMAPIFOLDER f) {
             LPMESSAGE m = nullptr;
             const HRESULT hr = f->CreateMessage(nullptr, 0, &m);
             return release(hr, m);
         }},
        {W::kCopyMessages, MAPI_ACCESS_DELETE,
         [targets](LPMAPIFOLDER f) {
             ENTRYLIST none{0, nullptr};
             return f->CopyMessages(&none, nullptr, targets.destination, 0, nullptr, MESSAGE_MOVE);
         }},
        {W::kDeleteMessages, MAPI_ACCESS_DELETE,
         [](LPMAPIFOLDER f) {
             ENTRYLIST none{0, nullptr};
             return f->DeleteMessages(&none, 0, nullptr, 0);
         }},
        {W::kCreateFolder, MAPI_ACCESS_MODIFY | MAPI_ACCESS_CREATE_HIERARCHY,
         [release](LPMAPIFOLDER f) {
             LPMAPIFOLDER c = nullptr;
             const HRESULT hr = f->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Sub"), nullptr, nullptr,
                                                OPEN_IF_EXISTS, &c);
             return release(hr, c);
         }},
        {W::kCopyFolder, MAPI_ACCESS_DELETE,
         [targets, entry, size](LPMAPIFOLDER f) {
             return f->CopyFolder(size(targets.child), entry(targets.child), nullptr, targets.destination,
                                  nullptr, 0, nullptr, FOLDER_MOVE);
         }},
        {W::kDeleteFolder, MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY,
         [targets, entry, size](LPMAPIFOLDER f) {
             return f->DeleteFolder(size(targets.missing), entry(targets.missing), 0, nullptr, 0);
         }},
        {W::kSaveContentsSort, MAPI_ACCESS_MODIFY,
         [](LPMAPIFOLDER f) {
             SizedSSortOrderSet<1> order{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}}};
             return f->SaveContentsSort(order.AsSortOrderSet(), 0);
         }},
        {W::kEmptyFolder, MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS,
         [](LPMAPIFOLDER f) { return f->EmptyFolder(0, nullptr, 0); }},
    };
}

}  // namespace sorvan::testing
