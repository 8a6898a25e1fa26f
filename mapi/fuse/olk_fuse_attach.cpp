// Recipient files and attachment directories of a message, and the stream files' refresh.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/common/streams/istream_to_stream.h"
#include "mapi/fuse/olk_fuse.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/known_properties.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

// ---- Stream files

bool OlkFuseStream::IsStale(const void*, std::int64_t, std::int64_t) {
    // An attachment's data follows its directory's listing while the file is read.
    if (auto* attach = sorvan::CastTo<OlkFuseAttach>(Parent()); attach != nullptr) {
        // Fill comes before the flag is read because it may call Rebind on this very stream, and
        // that sets reopen_; read the other way round, new data would go unnoticed until the next
        // call.
        attach->Fill();
    }
    return reopen_;
}

// Takes its own reference to the new stream before letting go of the old one, so passing the
// stream already held is harmless. The caller keeps its own reference and must still release it,
// as Fill does.
void OlkFuseStream::Rebind(Stream* stream) {
    Stream* previous = content_;
    content_ = AddStreamRef(stream);
    ReleaseStream(previous);
    reopen_ = true;
}

// ---- Recipients

OlkFuseRcpt::OlkFuseRcpt(OlkFuseMessage* message, ULONG index, std::string name)
    : OlkFuseTextFile(message, message->StoreKind(), std::move(name), 5), index_(index) {}

// Writes one entry per property: the name padded to 43 characters, a colon, then the value. It
// fails only when the engine or the parent message is not of the expected type.
bool OlkFuseRcpt::Produce(Stream& text) {
    auto* engine = sorvan::CastTo<OlkFuseEngine>(GetEngine());
    auto* message = sorvan::CastTo<OlkFuseMessage>(Parent());
    if (engine == nullptr || message == nullptr) {
        return false;
    }
    const SRow* row = message->RecipientRow(index_);
    // A recipient row that is gone or has no properties gives an empty file, not an error.
    if (row == nullptr || row->lpProps == nullptr) {
        return true;
    }
    OlkFusePropertyTextContext texts(engine->Context());
    for (ULONG i = 0; i < row->cValues; ++i) {
        const SPropValue& value = row->lpProps[i];
        // Only "not found" is dropped. A property that failed with another error is still listed,
        // so the reader can see that the read went wrong.
        if (PROP_TYPE(value.ulPropTag) == PT_ERROR && value.Value.err == MAPI_E_NOT_FOUND) {
            continue;  // the recipient has no such property
        }
        const KnownProperty known = FindKnownProperty(value.ulPropTag);
        if (known.name != nullptr) {
            StreamPrintf(text, "%-43s:", known.name);
        } else {
            char name[32];
            // Property identifiers from 0x8000 up belong to named properties, so the top bit of
            // the tag decides: 0x80010003 gives "NAMED (80010003)", 0x66700003 gives "UNKNOWN
            // (66700003)" if no name is known for it.
            std::snprintf(name, sizeof name, "%s (%08X)",
                          (value.ulPropTag & 0x80000000U) != 0 ? "NAMED" : "UNKNOWN",
                          static_cast<unsigned>(value.ulPropTag));
            StreamPrintf(text, "%-43s:", name);
        }
        if ((PROP_TYPE(value.ulPropTag) & MV_FLAG) != 0) {
            StreamPrintLine(text, "%s", "");  // the name alone, on a finished line
            continue;
        }
        // Lines up to the end or the first empty one.
        std::vector<std::string> lines = RenderPropertyLines(value, true, &texts, false);
        if (const auto empty = std::find(lines.begin(), lines.end(), std::string()); empty != lines.end()) {
            lines.erase(empty, lines.end());
        }
        // A single line stays beside the name, while two or more start below it, indented by four
        // spaces. Lines "a", "", "b" were cut to "a" above, so they count as one.
        if (lines.size() <= 1) {
            StreamPrintLine(text, " %s", lines.empty() ? "" : lines[0].c_str());
            continue;
        }
        StreamPrintLine(text, "%s", "");
        for (const std::string& line : lines) {
            StreamPrintLine(text, "    %s", line.c_str());
        }
    }
    return true;
}

// ---- Attachments

namespace {

std::string AttachName(ULONG number, const char* displayName) {
    char name[256];
    // Number 3 with "a.txt" gives "ATTACH_003_a.txt". The number keeps attachments with equal
    // display names apart; a text over 255 characters is cut.
    std::snprintf(name, sizeof name, "ATTACH_%03u_%s", static_cast<unsigned>(number), displayName);
    return name;
}

// The data file's name: the file name (one that would take the place of the directory's own
// entries gets "ATTACH_" before it), else "unknown.<extension>", else "unknown"; as an entry name.
std::string DataFileName(const MapiPropPtr& read) {
    char name[256];
    const SPropValue* values = read.Values();
    const ULONG count = read.Count();
    // The positions follow the tag array in Fill: 1 is the file name, 2 the extension. A property
    // the attachment lacks comes back with an error type in its tag, so the comparison fails and
    // the next choice is tried.
    if (count >= 2 && values[1].ulPropTag == PR_ATTACH_FILENAME_A && values[1].Value.lpszA != nullptr) {
        const char* file = values[1].Value.lpszA;
        // Case is ignored, so "Status.TXT" also gets the prefix and becomes "ATTACH_Status.TXT".
        if (strcasecmp(file, "status.txt") == 0 || strcasecmp(file, "properties") == 0) {
            std::snprintf(name, sizeof name, "ATTACH_%s", file);
        } else {
            std::snprintf(name, sizeof name, "%s", file);
        }
    } else if (count >= 3 && values[2].ulPropTag == PR_ATTACH_EXTENSION_A &&
               values[2].Value.lpszA != nullptr) {
        std::snprintf(name, sizeof name, "unknown.%s", values[2].Value.lpszA);
    } else {
        std::snprintf(name, sizeof name, "unknown");
    }
    std::string entry = name;
    Rido::MakeEntryName(entry);
    return entry;
}

}  // namespace

OlkFuseAttach::OlkFuseAttach(OlkFuseMessage* message, ULONG number, const char* displayName)
    : OlkFuseObject(message->StoreKind()), Rido::ListDirEntry(message), number_(number) {
    name_ = AttachName(number, displayName);
    Rido::MakeEntryName(name_);
}

OlkFuseAttach::~OlkFuseAttach() {
    if (attach_ != nullptr) {
        attach_->Release();
    }
}

// Gives an attachment opened recently enough, or opens it anew through the parent message. After a
// failure attach_ is null and openedAt_ unchanged, so the next call tries again.
bool OlkFuseAttach::EnsureOpen() {
    const std::int64_t now = OlkFuseNow();
    if (attach_ != nullptr && !OlkFuseFresh(openedAt_, now, 3)) {
        attach_->Release();
        attach_ = nullptr;
    }
    if (attach_ != nullptr) {
        return true;
    }
    auto* message = sorvan::CastTo<OlkFuseMessage>(Parent());
    LPMESSAGE opened = message != nullptr ? message->Message() : nullptr;
    if (opened == nullptr) {
        return false;
    }
    if (FAILED(opened->OpenAttach(number_, nullptr, 0, &attach_)) || attach_ == nullptr) {
        attach_ = nullptr;
        return false;
    }
    openedAt_ = now;
    return true;
}

// Rebuilds the directory by mark and sweep: the present children are marked, those that still
// apply are added or kept, and the rest are removed at the end. Calls that come soon after a
// refill return at once.
void OlkFuseAttach::Fill() {
    const std::int64_t now = OlkFuseNow();
    if (time_ != 0 && OlkFuseFresh(time_, now, 3)) {
        return;
    }
    time_ = now;  // set first: a data file's access refills through here
    const bool open = EnsureOpen();
    MarkChildren(true);
    // Added even when the attachment could not be opened, so that the directory still has a file
    // that says so.
    auto* status = new OlkFuseAttachStatus(this);
    if (!AddChild(status, false)) {
        delete status;
    }
    if (open) {
        auto* properties = new OlkFuseProperties(this, attach_, &propertiesResult, storeKind_);
        if (!AddChild(properties, false)) {
            delete properties;
        }
        // The order matters: the method is read as value 0 below, and DataFileName takes the file
        // name and extension as values 1 and 2.
        SizedSPropTagArray<3> tags = {3, {PR_ATTACH_METHOD, PR_ATTACH_FILENAME_A, PR_ATTACH_EXTENSION_A}};
        MapiPropPtr read;
        attachResult = read.GetProps(tags.AsTagArray(), attach_, 0, false);
        if (SUCCEEDED(attachResult) && read.Count() == 0) {
            // GetProps can succeed without giving the method. Such a read is turned into a failure
            // so that the status file's AttachObject line shows it.
            attachResult = E_FAIL;
        } else if (SUCCEEDED(attachResult) && read.Values()[0].ulPropTag != PR_ATTACH_METHOD) {
            attachResult = E_FAIL;
        } else if (SUCCEEDED(attachResult) && read.Values()[0].Value.l == ATTACH_BY_VALUE) {
            Stream* data = nullptr;
            IUnknown* opened = nullptr;
            attachResult = attach_->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &opened);
            if (SUCCEEDED(attachResult) && opened != nullptr) {
                // The cast holds because IID_IStream was the interface asked for.
                data = new CIStreamToStream(static_cast<IStream*>(opened));
                opened->Release();
            } else {
                // Without a stream the whole value is read instead, and its result replaces the
                // stream's error in attachResult.
                MapiPropPtr value;
                attachResult = value.GetOneProp(PR_ATTACH_DATA_BIN, attach_);
                if (SUCCEEDED(attachResult)) {
                    const SBinary& bin = value.Values()[0].Value.bin;
                    // The bytes are copied because the data must outlive `value`, which ends with
                    // this block. An empty value still makes a file, of zero length; a short write
                    // drops the copy and leaves no data.
                    auto* copy = new MemoryStream(static_cast<std::int64_t>(bin.cb));
                    if (bin.cb > 0 && bin.lpb != nullptr &&
                        copy->WriteFully(bin.lpb, static_cast<std::int32_t>(bin.cb)) !=
                            static_cast<std::int32_t>(bin.cb)) {
                        ReleaseStream(copy);
                        copy = nullptr;
                        attachResult = MAPI_E_NOT_ENOUGH_MEMORY;
                    } else {
                        (void)copy->Seek(0, kSeekBegin);
                    }
                    data = copy;
                }
            }
            if (data != nullptr) {
                // Looked up under the name it is listed by: an existing file takes the new data.
                const std::string name = DataFileName(read);
                auto* existing = sorvan::CastTo<OlkFuseStream>(FindChild(name.c_str()));
                if (existing != nullptr) {
                    // The entry stays the same object and only its content changes, so IsStale can
                    // tell a reader to reopen it.
                    existing->Rebind(data);
                    (void)KeepChild(name.c_str());
                } else {
                    auto* file = new OlkFuseStream(this, data, name.c_str());
                    if (!AddChild(file, true)) {
                        delete file;
                    }
                }
                // Gives up Fill's own reference; Rebind has taken a separate one for the file.
                ReleaseStream(data);
            }
        }
    }
    // What is still marked goes, such as the data file under its former name, or one whose data
    // could not be read this time.
    RemoveMarkedChildren();
}

// Reports results that Fill left behind: attachResult it sets itself, propertiesResult is handed
// by address to the properties file.
bool OlkFuseAttachStatus::Produce(Stream& text) {
    auto* attach = sorvan::CastTo<OlkFuseAttach>(Parent());
    if (attach == nullptr) {
        return false;
    }
    LPATTACH opened = attach->Attachment();
    if (opened != nullptr) {
        StreamPrintLine(text, "Sorvan Outlook Connector Attachment %p status", static_cast<void*>(opened));
    } else {
        StreamPrintLine(text, "Sorvan Outlook Connector Attachment unavailable");
    }
    StreamPrintLine(text, "%-22s: %s", "ObjectStoreType", SpoolerKindName(storeKind_));
    StreamPrintLine(text, "%-22s: %s", "AttachObject", OlkFuseErrorText(attach->attachResult).c_str());
    StreamPrintLine(text, "%-22s: %s", "Properties", OlkFuseErrorText(attach->propertiesResult).c_str());
    // Only the low four bits of the store kind are compared, so higher bits do not hide a wrapper
    // store.
    if ((storeKind_ & 0xF) == kWrapperStoreKind) {
        OlkFuseWriteWrapperSection(text, opened);
    }
    return true;
}

}  // namespace sorvan
