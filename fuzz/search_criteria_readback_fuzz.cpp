// What a folder wrapper's GetSearchCriteria makes of the restriction a local search folder
// answers: any tree the local store's stored form decodes to, alone or inside the owned-objects
// form the wrapper stores for mailbox-wide searches (the first byte's low bit chooses; the rest
// are the stored bytes).
//
// Checked beyond "no crash": the read-back is the tree the client set, the wrapper's flags tag
// named PR_MESSAGE_FLAGS again (its stored form equals that of the decoded tree unmapped the same
// way), or a failure with the output null; every MAPI block is freed afterwards.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/prop_copy.h"
#include "platform/mapi/localstore/restriction_codec.h"
#include "platform/mapi/mapi_allocation.h"

namespace {

// AND(OR(NOT(EXIST owned), owned == TRUE), inner): one MAPI block with the inner tree copied in.
LPSRestriction OwnedForm(const SRestriction* inner) {
    LPSRestriction root = nullptr;
    if (FAILED(MAPIAllocateBuffer(sizeof(SRestriction), reinterpret_cast<void**>(&root)))) {
        return nullptr;
    }
    LPSRestriction both = nullptr;
    LPSRestriction either = nullptr;
    LPSRestriction exists = nullptr;
    LPSPropValue yes = nullptr;
    LPSRestriction copy = nullptr;
    sorvan::RestrictionTransformer plain;
    if (FAILED(MAPIAllocateMore(2 * sizeof(SRestriction), root, reinterpret_cast<void**>(&both))) ||
        FAILED(MAPIAllocateMore(2 * sizeof(SRestriction), root, reinterpret_cast<void**>(&either))) ||
        FAILED(MAPIAllocateMore(sizeof(SRestriction), root, reinterpret_cast<void**>(&exists))) ||
        FAILED(MAPIAllocateMore(sizeof(SPropValue), root, reinterpret_cast<void**>(&yes))) ||
        FAILED(sorvan::CopyRestrictionTransformed(inner, &copy, &plain, root))) {
        MAPIFreeBuffer(root);
        return nullptr;
    }
    *exists = {};
    exists->rt = RES_EXIST;
    exists->res.resExist.ulPropTag = sorvan::PR_OWNED_REMOTE_OBJECT;
    *yes = {};
    yes->ulPropTag = sorvan::PR_OWNED_REMOTE_OBJECT;
    yes->Value.b = 1;
    either[0] = {};
    either[0].rt = RES_NOT;
    either[0].res.resNot.lpRes = exists;
    either[1] = {};
    either[1].rt = RES_PROPERTY;
    either[1].res.resProperty.relop = RELOP_EQ;
    either[1].res.resProperty.ulPropTag = sorvan::PR_OWNED_REMOTE_OBJECT;
    either[1].res.resProperty.lpProp = yes;
    both[0] = {};
    both[0].rt = RES_OR;
    both[0].res.resOr.cRes = 2;
    both[0].res.resOr.lpRes = either;
    both[1] = *copy;
    *root = {};
    root->rt = RES_AND;
    root->res.resAnd.cRes = 2;
    root->res.resAnd.lpRes = both;
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using sorvan::fuzz::Check;
    if (size < 1) {
        return 0;
    }
    const bool owned = (data[0] & 1) != 0;
    const std::span<const BYTE> bytes(data + 1, size - 1);
    const std::int64_t before = mapi::test::LiveBlockCount();
    LPSRestriction decoded = nullptr;
    if (FAILED(mapi::localstore::DecodeRestriction(bytes, nullptr, &decoded)) || decoded == nullptr) {
        Check(decoded == nullptr);
        return 0;
    }
    // What the client set: the decoded tree (taken out of an owned-objects form it holds itself,
    // when it is not wrapped here) with the wrapper's flags named PR_MESSAGE_FLAGS.
    const SRestriction* set = decoded;
    if (!owned) {
        (void)sorvan::UnwrapOwnedSearchRestriction(decoded, &set);
    }
    LPSRestriction expected = nullptr;
    sorvan::RestrictionTransformer plain;
    const bool copied = SUCCEEDED(sorvan::CopyRestrictionTransformed(set, &expected, &plain, nullptr));
    LPSRestriction stored = owned ? OwnedForm(decoded) : decoded;
    if (owned) {
        MAPIFreeBuffer(decoded);
    }
    if (stored != nullptr) {
        const HRESULT hr = sorvan::folder_wrapper::UnwrapStoredCriteria(&stored);
        if (FAILED(hr)) {
            Check(stored == nullptr);
        } else if (copied) {
            Check(stored != nullptr);
            sorvan::UnmapRestrictionMessageFlags(expected);
            std::vector<BYTE> got;
            std::vector<BYTE> want;
            if (SUCCEEDED(mapi::localstore::EncodeRestriction(expected, want))) {
                Check(SUCCEEDED(mapi::localstore::EncodeRestriction(stored, got)));
                Check(got == want);
            }
        }
        MAPIFreeBuffer(stored);
    }
    MAPIFreeBuffer(expected);
    Check(mapi::test::LiveBlockCount() == before);
    return 0;
}
