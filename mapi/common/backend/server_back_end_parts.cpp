// The back end's loaders of content held in a message's MIME parts: bodies and attachment data
// as streams (OpenPropertyStream), as values (LoadPropertyValue), and whole parts for the
// message object (FetchPartStream). Each rests on one part download (part_download.h) read under
// the back end's mutex.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/mail/charset_converter.h"
#include "mapi/common/backend/part_copy.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/streams/smart_stream.h"
#include "mapi/values/common_text.h"
#include "mapi/values/exception_result.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"
#include "platform/win32/temp_path.h"

namespace sorvan {

namespace {

// A temporary file made unique by the platform, gone with its last reference.
constexpr ULONG kUniqueTempFileFlags =
    SOF_UNIQUEFILENAME | STGM_DELETEONRELEASE | STGM_CREATE | STGM_READWRITE;
constexpr ULONG kNamedTempFileFlags = STGM_DELETEONRELEASE | STGM_CREATE | STGM_READWRITE;
constexpr char kSmallPartName[] = "winmail.dat";

bool HasFlag(const BodyStructurePart& part, std::uint32_t flag) {
    return (part.flags & flag) != 0;
}

// The part that holds property `tag`: a body of the message's tree, or the attachment's own part.
BodyStructurePart* PickPart(ULONG tag, BodyStructurePart* part) {
    if (part == nullptr) {
        return nullptr;
    }
    switch (tag) {
        case PR_BODY_A:
        case PR_BODY_W:
            return part->Find(
                [](const BodyStructurePart& p) { return HasFlag(p, BodyStructurePart::kPlainBody); });
        case PR_HTML:
            return part->Find(
                [](const BodyStructurePart& p) { return HasFlag(p, BodyStructurePart::kHtmlBody); });
        case PR_ATTACH_DATA_BIN:
        case PR_ATTACH_DATA_OBJ:
            return part;
        default:
            // PR_RTF_COMPRESSED among them: the message object decides what it is.
            return nullptr;
    }
}

// A stream on a new temporary file (prefix "TMP") that goes with its last reference, its path
// in `path`. E_FAIL when no name can be made; a file named but not opened is removed.
HRESULT OpenNamedTempStream(char (&path)[MAX_PATH], IStream** file) {
    if (GetLongTempFileName(path) == 0) {
        return E_FAIL;
    }
    const HRESULT result =
        OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, kNamedTempFileFlags, path, nullptr, file);
    if (FAILED(result)) {
        (void)std::remove(path);
    }
    return result;
}

// The part a stream placeholder's tag names, of a type a stream can hold, its download opened.
// `object`: an OLE object's part, whose bytes the object layer's storage reads as they are,
// asked for as the object (PR_ATTACH_DATA_OBJ) or as its bytes.
HRESULT OpenPropertyDownload(PartDownload& download, const StoreEntryId& entryId, ULONG tag,
                             BodyStructurePart* part, BodyStructurePart** source, bool object = false) {
    *source = PickPart(tag, part);
    if (*source == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    const ULONG type = PROP_TYPE(tag);
    if (type != PT_STRING8 && type != PT_BINARY && type != PT_UNICODE && !(object && type == PT_OBJECT)) {
        return MAPI_E_CORRUPT_DATA;
    }
    return download.Open(entryId, **source, true);
}

// How the part's bytes go into a value of `type`: as text of the part's charset (own or
// inherited; none named is undeclared text), or unchanged (null).
const char* TextCharsetOf(ULONG type, const BodyStructurePart& part) {
    return type == PT_UNICODE ? part.GetPartCharset().c_str() : nullptr;
}

HRESULT Rewind(IStream* stream) {
    LARGE_INTEGER start{};
    return stream->Seek(start, STREAM_SEEK_SET, nullptr);
}

// The part's content copied into `target`, the download finished (whatever the copy did), the
// target rewound; the first failure.
HRESULT CopyAndFinish(PartDownload& download, const char* charset, std::uint64_t bound, IStream* target) {
    HRESULT result = CopyPartToStream(charset, bound, PartLength::kUpperBound, download.Content(), target);
    const HRESULT finished = download.Finish();
    if (SUCCEEDED(result)) {
        result = finished;
    }
    return SUCCEEDED(result) ? Rewind(target) : result;
}

// A read of the whole content, at most `bound` bytes; more is a structure that lied about the
// part.
HRESULT ReadContent(Stream* content, std::uint64_t bound, std::string* out) {
    out->clear();
    char piece[8192];
    for (;;) {
        const std::int32_t got = content->Read(piece, sizeof piece);
        if (got < 0) {
            return MAPI_E_CORRUPT_DATA;
        }
        if (got == 0) {
            return S_OK;
        }
        if (out->size() + static_cast<std::uint64_t>(got) > bound) {
            return MAPI_E_CORRUPT_DATA;
        }
        out->append(piece, static_cast<std::size_t>(got));
    }
}

// The value of `tag` in memory chained to `parent`, made of the part's decoded bytes (a text read
// in `charset`, as CopyPartToStream reads one).
HRESULT MakeValue(ULONG tag, const std::string& bytes, const std::string& charset, void* parent, SPropValue* value) {
    const auto size = static_cast<ULONG>(bytes.size());
    switch (PROP_TYPE(tag)) {
        case PT_STRING8: {
            void* text = nullptr;
            const HRESULT result = PrivMAPIAllocate(size + 1, &text, parent);
            if (FAILED(result)) {
                return result;
            }
            std::memcpy(text, bytes.data(), size);
            static_cast<char*>(text)[size] = 0;
            value->Value.lpszA = static_cast<char*>(text);
            return S_OK;
        }
        case PT_BINARY: {
            void* data = nullptr;
            const HRESULT result = PrivMAPIAllocate(size != 0 ? size : 1, &data, parent);
            if (FAILED(result)) {
                return result;
            }
            std::memcpy(data, bytes.data(), size);
            value->Value.bin.cb = size;
            value->Value.bin.lpb = static_cast<BYTE*>(data);
            return S_OK;
        }
        case PT_UNICODE: {
            const std::u16string text = CharsetTextToUtf16(bytes, charset);
            void* block = nullptr;
            const HRESULT result = PrivMAPIAllocate((text.size() + 1) * sizeof(WCHAR), &block, parent);
            if (FAILED(result)) {
                return result;
            }
            auto* wide = static_cast<WCHAR*>(block);
            std::memcpy(wide, text.data(), text.size() * sizeof(WCHAR));
            wide[text.size()] = 0;
            value->Value.lpszW = wide;
            return S_OK;
        }
        default:
            return MAPI_E_CORRUPT_DATA;
    }
}

}  // namespace

HRESULT CServerBackEnd::OpenPropertyStream(const StoreEntryId& entryId, ULONG tag, std::uint64_t placeholder,
                                           BodyStructurePart* part, IUnknown** stream) {
    const ULONG kind = PlaceholderKind(placeholder);
    if (kind != kPlaceholderContent && kind != kPlaceholderOle) {
        return E_NOINTERFACE;
    }
    if (stream == nullptr) {
        return E_INVALIDARG;
    }
    if (kind == kPlaceholderOle) {
        // The object over the part comes from the object layer's property storages.
        if (propStorage_ == nullptr) {
            return MAPI_E_NO_SUPPORT;
        }
        return CatchAndMap("CServerBackEnd::OpenPropertyStream", [&]() -> HRESULT {
            RecursiveMutexGuard lock(&backEndMutex_);
            return OpenOleProperty(entryId, tag, part, stream);
        });
    }
    return CatchAndMap("CServerBackEnd::OpenPropertyStream", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        const ULONG type = PROP_TYPE(tag);
        PartDownload download(*stub_);
        BodyStructurePart* source = nullptr;
        HRESULT result = OpenPropertyDownload(download, entryId, tag, part, &source);
        if (FAILED(result)) {
            return result;
        }
        const std::uint64_t bound = source->size;
        Holder<IStream> target;
        bool replaced = false;
        if (bound <= kPartInMemoryLimit) {
            auto* given = static_cast<IStream*>(*stream);
            if (given == nullptr) {
                (void)download.Finish();
                return E_INVALIDARG;
            }
            given->AddRef();
            target.reset(given);
        } else {
            IStream* file = nullptr;
            result = OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, kUniqueTempFileFlags,
                                      GetTempDirectory(), nullptr, &file);
            if (FAILED(result)) {
                const DWORD error = GetLastError();
                (void)download.Finish();
                return error != 0 ? HRESULT_FROM_WIN32(error) : result;
            }
            target.reset(file);
            replaced = true;
        }
        result = CopyAndFinish(download, TextCharsetOf(type, *source), bound, target.get());
        if (FAILED(result)) {
            return result;
        }
        if (replaced) {
            (*stream)->Release();
            *stream = target.release();
        }
        return S_OK;
    });
}

HRESULT CServerBackEnd::OpenOleProperty(const StoreEntryId& entryId, ULONG tag, BodyStructurePart* part,
                                        IUnknown** object) {
    const ULONG type = PROP_TYPE(tag);
    PartDownload download(*stub_);
    BodyStructurePart* source = nullptr;
    HRESULT result = OpenPropertyDownload(download, entryId, tag, part, &source, true);
    if (FAILED(result)) {
        return result;
    }
    char path[MAX_PATH] = {};
    IStream* file = nullptr;
    result = OpenNamedTempStream(path, &file);
    if (FAILED(result)) {
        (void)download.Finish();
        return result;
    }
    Holder<IStream> content(file);
    result = CopyAndFinish(download, TextCharsetOf(type, *source), source->size, content.get());
    if (FAILED(result)) {
        return result;
    }
    IUnknown* made = nullptr;
    result = propStorage_->CreateOver(*object, content.get(), &made);
    if (FAILED(result)) {
        return result;
    }
    if (*object != nullptr) {
        (*object)->Release();
    }
    *object = made;
    return S_OK;
}

HRESULT CServerBackEnd::LoadPropertyValue(const StoreEntryId& entryId, ULONG maxSize, void* parent,
                                          BodyStructurePart* part, SPropValue* value) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    return CatchAndMap("CServerBackEnd::LoadPropertyValue", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        std::memset(&value->Value, 0, sizeof value->Value);
        const ULONG tag = value->ulPropTag;
        BodyStructurePart* source = PickPart(tag, part);
        if (source == nullptr) {
            return MAPI_E_NOT_FOUND;
        }
        const std::uint64_t bound = source->size;
        const std::uint64_t needed = tag == PR_BODY_W ? 2 * bound : bound;
        if ((maxSize != 0 && needed > maxSize) || bound > kPartValueLimit) {
            return E_OUTOFMEMORY;
        }
        PartDownload download(*stub_);
        HRESULT result = download.Open(entryId, *source, true);
        if (FAILED(result)) {
            return result;
        }
        std::string bytes;
        result = ReadContent(download.Content(), bound, &bytes);
        const HRESULT finished = download.Finish();
        if (result == MAPI_E_CORRUPT_DATA) {
            // The reply may still be in step when the part only outgrew its structure's size; the
            // download has read it to the end either way.
            return finished == MAPI_E_CORRUPT_DATA ? finished : result;
        }
        if (FAILED(finished)) {
            return finished;
        }
        return MakeValue(tag, bytes, source->GetPartCharset(), parent, value);
    });
}

HRESULT CServerBackEnd::FetchPartStream(const StoreEntryId& message, BodyStructurePart* part, char* name,
                                        IStream** stream) {
    if (part == nullptr || name == nullptr || stream == nullptr) {
        return E_INVALIDARG;
    }
    *stream = nullptr;
    name[0] = 0;
    return CatchAndMap("CServerBackEnd::FetchPartStream", [&]() -> HRESULT {
        RecursiveMutexGuard lock(&backEndMutex_);
        PartDownload download(*stub_);
        HRESULT result = download.Open(message, *part, true);
        if (FAILED(result)) {
            return result;
        }
        const std::uint64_t bound = part->size;
        Holder<IStream> target;
        char path[MAX_PATH] = {};
        if (bound <= kPartInMemoryLimit) {
            target.reset(new CSmartStream());
            std::memcpy(path, kSmallPartName, sizeof kSmallPartName);
        } else {
            IStream* file = nullptr;
            result = OpenNamedTempStream(path, &file);
            if (FAILED(result)) {
                (void)download.Finish();
                return result;
            }
            target.reset(file);
        }
        result = CopyAndFinish(download, 0, bound, target.get());
        if (FAILED(result)) {
            return result;
        }
        std::memcpy(name, path, std::strlen(path) + 1);
        *stream = target.release();
        return S_OK;
    });
}

}  // namespace sorvan
