// The stored-criteria reply reader, two ways. Odd first byte: the rest is the server's reply after
// "VYNGETSEARCH", read whole or cut anywhere; the reader ends with one of its results, hands over
// outputs only on success and never reads past the input. Even first byte: a random restriction
// tree through the writer; whatever it writes reads back (the folder-changes key aside, which the
// stored criteria never hold, and a content on a multi-valued tag, which is refused as MAPI does),
// and what reads back writes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/criteria_trees.h"
#include "fuzz/fuzz_input.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "mapi/protocol/criteria/search_criteria_parser.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"

namespace {

using sorvan::fuzz::Check;
using sorvan::fuzz::Input;
using sorvan::fuzz::MakeTree;
using sorvan::testing::RestrictionBuilder;

HRESULT Read(const std::string& reply, LPSRestriction* restriction, LPENTRYLIST* folders) {
    sorvan::ReadOnlyMemoryStream stream(reply.data(), static_cast<std::int64_t>(reply.size()));
    sorvan::CSearchCriteriaParser parser(&stream, "A1", nullptr);
    ULONG flags = 0xDEAD;
    *restriction = nullptr;
    *folders = nullptr;
    const HRESULT hr = parser.Parse(MAPI_UNICODE, 0, nullptr, restriction, folders, &flags);
    if (FAILED(hr)) {
        Check(*restriction == nullptr && *folders == nullptr && flags == 0xDEAD);
    } else {
        Check(hr == S_OK && *folders != nullptr && (flags & ~0x4u) == 0);
    }
    return hr;
}

// Levels of a tree the reader built (its lists are whole, its pointers set).
int Depth(const SRestriction* r) {
    int deepest = 0;
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                deepest = std::max(deepest, Depth(&r->res.resAnd.lpRes[i]));
            }
            break;
        case RES_NOT:
            deepest = Depth(r->res.resNot.lpRes);
            break;
        case RES_SUBRESTRICTION:
            deepest = Depth(r->res.resSub.lpRes);
            break;
        default:
            break;
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool installed = [] {
        sorvan::InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        return true;
    }();
    (void)installed;
    if (size == 0) {
        return 0;
    }
    LPSRestriction restriction = nullptr;
    LPENTRYLIST folders = nullptr;
    if ((data[0] & 1) != 0) {
        const std::string reply =
            "* VYNGETSEARCH " + std::string(reinterpret_cast<const char*>(data + 1), size - 1);
        const HRESULT hr = Read(reply, &restriction, &folders);
        Check(hr == S_OK || hr == MAPI_E_CORRUPT_DATA || hr == MAPI_E_NETWORK_ERROR ||
              hr == MAPI_E_BAD_CHARWIDTH || hr == sorvan::SORVAN_E_FAILED_VYNGETSEARCH);
        MAPIFreeBuffer(restriction);
        MAPIFreeBuffer(folders);
        return 0;
    }

    Input in(data + 1, size - 1);
    RestrictionBuilder b;
    const SRestriction root = MakeTree(in, b, 0);
    sorvan::CommandBuffer buffer;
    buffer.Init();
    sorvan::SearchCriteriaWriter writer;
    writer.Init(&buffer);
    if (sorvan::RestrictionToSearchCriteria(&writer, &root) != S_OK) {
        return 0;
    }
    const std::string criteria(buffer.Text());
    const std::string reply = "* VYNGETSEARCH () () UTF-8 " + criteria + "\r\nA1 OK done\r\n";
    const HRESULT hr = Read(reply, &restriction, &folders);
    if (hr == MAPI_E_CORRUPT_DATA) {
        Check(criteria.find("CHANGES ") != std::string::npos);
    } else if (hr == MAPI_E_BAD_CHARWIDTH) {
        Check(criteria.find("PROP ") != std::string::npos);
    } else {
        Check(hr == S_OK && restriction != nullptr);
        sorvan::CommandBuffer again;
        again.Init();
        sorvan::SearchCriteriaWriter rewriter;
        rewriter.Init(&again);
        // A recipient key or a From/Sender pair reads back as up to three levels more than it was
        // written from, which may pass the writer's depth.
        const HRESULT rewritten = sorvan::RestrictionToSearchCriteria(&rewriter, restriction);
        Check(rewritten == S_OK || (rewritten == MAPI_E_TOO_COMPLEX &&
                                    Depth(restriction) > sorvan::SearchCriteriaWriter::kDepthLimit - 4));
    }
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);
    return 0;
}
