// The engine of a profile's drive, its root directory and status, and the stream files.
#include <cstdio>

#include "lib/base/stream/stream_print.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/time/clock.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/fuse/olk_fuse_describe.h"
#include "mapi/fuse/olk_fuse_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// Presents a mail profile as a directory tree: the engine creates one root, and the root fills
// itself with a directory for each store it finds and a few status entries. A refresh runs through
// Fill, which uses the time of its last pass to decide between doing nothing, swapping changed
// stores and replacing them all. Text files follow the same pattern, calling Produce again once
// their window has passed. Store references are held for one scope at a time, and an entry the
// tree refuses is deleted by the code that made it.
std::int64_t OlkFuseNow() {
    return CurrentTimeMicros() / 1000000;
}

// A clock set back counts as stale, not as fresh for a long time. With last 100 and window 3, 102
// is fresh, while 103 and 99 are not.
bool OlkFuseFresh(std::int64_t last, std::int64_t now, std::int64_t window) {
    return now >= last && now - last < window;
}

std::string OlkFuseErrorText(HRESULT code) {
    char text[160];
    std::snprintf(text, sizeof text, "%08X (%s)", static_cast<unsigned>(code), GetErrorName(code));
    return text;
}

// ---- Engine

OlkFuseEngine::OlkFuseEngine(ProfileContext& context) : context_(context) {
    OlkFuseDescriberAttach();
}

OlkFuseEngine::~OlkFuseEngine() {
    // The tree goes while this object is still whole: its entries reach the context through it.
    Stop();
    if (Root() != nullptr) {
        RemoveRoot();
    }
    // Matches the attach in the constructor and comes after the entries have gone.
    OlkFuseDescriberDetach();
}

bool OlkFuseEngine::CreateRoot() {
    auto* root = new OlkFuseRoot(this, context_);
    // A refused root still belongs to this method, so it is deleted here; an accepted one belongs
    // to the engine.
    if (!SetRoot(root)) {
        delete root;
        return false;
    }
    return true;
}

std::unique_ptr<Rido::Engine> MakeOlkFuseEngine(ProfileContext& context) {
    return std::make_unique<OlkFuseEngine>(context);
}

// ---- Root

namespace {

// One reference to a store (none: null), released at the end of the scope.
using HeldStore = Holder<IMsgStore>;

}  // namespace

void OlkFuseRoot::AddStore(const char* name, IMsgStore* store, std::uint32_t kind, bool replace) {
    auto* directory = new OlkFuseMsgStore(this, store, name, kind);
    // The tree owns the directory once AddChild accepts it; on refusal it is still ours to delete.
    if (!AddChild(directory, replace)) {
        delete directory;
    }
}

void OlkFuseRoot::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 3)) {
        return;
    }
    // Measured from the last pass, not from the last full one, because each pass that gets to the
    // end moves time_. With time_ 1000, a call at 1002 returns above, one at 1030 swaps changed
    // stores, and one at 1060 replaces all three followed directories. A clock that went back also
    // forces a full pass.
    const bool full = now < time_ || now - time_ >= 60;
    HeldStore wrapperSpooler(context_.GetLogonObject(true));
    HeldStore serverSpooler(context_.GetRemoteBackEnd(true));
    HeldStore serverStore(context_.GetRemoteBackEnd(false));
    if (time_ == 0) {
        HeldStore wrapper(context_.GetLogonObject(false));
        // Returning here leaves time_ at 0, so the next call tries the whole first fill again.
        if (wrapper.get() == nullptr) {
            return;  // an empty root until the wrapper store exists
        }
        HeldStore offline(context_.GetOfflineMsgStore());
        auto* status = new OlkFuseRootStatus(this);
        if (!AddChild(status, false)) {
            delete status;
        }
        auto* known = new OlkFusePropertiesDescription(this);
        if (!AddChild(known, false)) {
            delete known;
        }
        AddStore("WrapperMsgStore", wrapper.get(), kWrapperStoreKind, true);
        if (offline.get() != nullptr) {
            AddStore("OfflineMsgStore", offline.get(), kOfflineStoreKind, true);
        }
        if (serverStore.get() != nullptr) {
            AddStore("SorvanMsgStore", serverStore.get(), kServerStoreKind, true);
        }
        if (wrapperSpooler.get() != nullptr) {
            AddStore("WrapperSpooler", wrapperSpooler.get(), kWrapperStoreKind | kSpoolerSideKind, true);
        }
        if (serverSpooler.get() != nullptr) {
            AddStore("SorvanSpooler", serverSpooler.get(), kServerStoreKind | kSpoolerSideKind, true);
        }
        auto* sync = new OlkFuseStoreSync(this);
        if (!AddChild(sync, true)) {
            delete sync;
        }
    } else {
        // The raw pointers stay valid through the loop because the holders above keep their
        // references until the method ends.
        const struct {
            const char* name;
            IMsgStore* store;
            std::uint32_t kind;
        } kFollowed[] = {{"SorvanMsgStore", serverStore.get(), kServerStoreKind},
                         {"WrapperSpooler", wrapperSpooler.get(), kWrapperStoreKind | kSpoolerSideKind},
                         {"SorvanSpooler", serverSpooler.get(), kServerStoreKind | kSpoolerSideKind}};
        for (const auto& followed : kFollowed) {
            // Between full passes a directory stays if it still shows the same store object. An
            // absent directory, or one with another store, is replaced.
            if (!full) {
                Rido::Entry* existing = FindChild(followed.name);
                auto* directory = sorvan::CastTo<OlkFuseMsgStore>(existing);
                if (directory != nullptr && directory->Store() == followed.store) {
                    continue;
                }
            }
            AddStore(followed.name, followed.store, followed.kind, true);
        }
    }
    time_ = now;
}

// ---- Text files

OlkFuseTextFile::OlkFuseTextFile(Rido::Entry* parent, std::uint32_t storeKind, std::string name,
                                 std::int64_t window)
    : OlkFuseObject(storeKind), Rido::StreamFileEntry(parent), text_(new StringStream()), window_(window) {
    name_ = std::move(name);
    Rido::MakeEntryName(name_);
}

OlkFuseTextFile::~OlkFuseTextFile() {
    ReleaseStream(text_);
}

Stream* OlkFuseTextFile::CreateStream() {
    const std::int64_t now = OlkFuseNow();
    // Within the window the text made earlier is handed out again without calling Produce.
    if (time_ != 0 && OlkFuseFresh(time_, now, window_)) {
        return AddStreamRef(text_);
    }
    (void)text_->Truncate(0);
    // time_ moves only after success, so a failed attempt does not make its partial text count as
    // fresh.
    if (!Produce(*text_)) {
        return nullptr;
    }
    time_ = now;
    return AddStreamRef(text_);
}

bool OlkFuseRootStatus::Produce(Stream& text) {
    auto* root = sorvan::CastTo<OlkFuseRoot>(Root());
    if (root == nullptr) {
        return false;
    }
    ProfileContext& context = root->Context();
    HeldStore offline(context.GetOfflineMsgStore());
    HeldStore wrapper(context.GetLogonObject(false));
    HeldStore wrapperSpooler(context.GetLogonObject(true));
    HeldStore server(context.GetRemoteBackEnd(false));
    HeldStore serverSpooler(context.GetRemoteBackEnd(true));
    const char* mode = "Online non-cached";
    // The order of the tests matters: a wrapper side without its server counterpart means Offline
    // even when an offline store exists. The offline store decides between cached and non-cached
    // only after both sides pass.
    if ((wrapper.get() != nullptr && server.get() == nullptr) ||
        (wrapperSpooler.get() != nullptr && serverSpooler.get() == nullptr)) {
        mode = "Offline";
    } else if (offline.get() != nullptr) {
        mode = "Online cached";
    }
    StreamPrintLine(text, "Sorvan Outlook Connector status");
    StreamPrintLine(text, "%-20s: %s", "Working mode", mode);
    StreamPrintLine(text, "%-20s: %p", "WrapperMsgStoreObj", static_cast<void*>(wrapper.get()));
    StreamPrintLine(text, "%-20s: %p", "VynMsgStoreObj", static_cast<void*>(server.get()));
    StreamPrintLine(text, "%-20s: %p", "OfflineMsgStoreObj", static_cast<void*>(offline.get()));
    StreamPrintLine(text, "%-20s: %p", "WrapperSpoolerObj", static_cast<void*>(wrapperSpooler.get()));
    StreamPrintLine(text, "%-20s: %p", "VynSpoolerObj", static_cast<void*>(serverSpooler.get()));
    return true;
}

// ---- Stream files

OlkFuseIStream::OlkFuseIStream(Rido::Entry* parent, IStream* stream, const char* name)
    : OlkFuseStream(parent, stream != nullptr ? new CIStreamToStream(stream) : nullptr, name, true) {}

// With adopt the caller's reference is taken over, otherwise one is added; either way the
// destructor has exactly one to release.
OlkFuseStream::OlkFuseStream(Rido::Entry* parent, Stream* stream, const char* name, bool adopt)
    : Rido::StreamFileEntry(parent), name_(name), content_(adopt ? stream : AddStreamRef(stream)) {
    Rido::MakeEntryName(name_);
}

OlkFuseStream::~OlkFuseStream() {
    ReleaseStream(content_);
}

Stream* OlkFuseStream::CreateStream() {
    reopen_ = false;
    return AddStreamRef(content_);
}

}  // namespace sorvan
