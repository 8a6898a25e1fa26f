#include "tools/sorvan/file_transfer.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lib/base/stream/string_stream.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/runtime/error_names.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

// The kinds of item an ending takes.
enum class ItemKind { kOther, kEvent, kTask, kContact, kDistributionList };

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

ItemKind KindOfClass(const std::string& messageClass) {
    std::string lower = messageClass;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto is = [&lower](const char* name) {
        const std::size_t size = std::strlen(name);
        return lower == name || (StartsWith(lower, name) && lower[size] == '.');
    };
    if (is("ipm.appointment") || is("ipm.schedule.meeting")) {
        return ItemKind::kEvent;
    }
    if (is("ipm.task") || is("ipm.taskrequest")) {
        return ItemKind::kTask;
    }
    if (is("ipm.contact")) {
        return ItemKind::kContact;
    }
    if (is("ipm.distlist")) {
        return ItemKind::kDistributionList;
    }
    return ItemKind::kOther;
}

std::string MessageClassOf(IMessage* message) {
    LPSPropValue value = nullptr;
    std::string text;
    if (SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_CLASS_W, &value)) && value != nullptr &&
        PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr) {
        text = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
    }
    MAPIFreeBuffer(value);
    return text.empty() ? "IPM.Note" : text;
}

// A temporary file beside `path` (the same file system, so that the rename is atomic); empty
// when none can be made.
std::string TemporaryBeside(const std::string& path) {
    std::filesystem::path target(path);
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    return pattern;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

// Moves the finished temporary file to its place; the temporary file goes either way.
bool Publish(const std::string& temporary, const std::string& path, std::string* error) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

HRESULT CalendarText(IMessage* message, ItemKind kind, const ExportRequest& request, std::string* text) {
    CalendarMapping::CalendarMapper mapper;
    CalendarMapping::CalendarMapper::ExportSource source;
    source.message = message;
    // The user stands as the organizer of an item that names none.
    const std::u16string name = win32::Utf8ToUtf16(request.displayName);
    const std::u16string address = win32::Utf8ToUtf16(request.address);
    source.displayName = reinterpret_cast<const WCHAR*>(name.c_str());
    source.address = reinterpret_cast<const WCHAR*>(address.c_str());
    mapper.SetExportSource(source);
    HRESULT result =
        mapper.Export(kind == ItemKind::kTask ? CalendarMapping::kExportTask : CalendarMapping::kExportEvent);
    if (FAILED(result)) {
        return result;
    }
    StringStream stream;
    result = mapper.WriteTo(&stream);
    if (SUCCEEDED(result)) {
        *text = std::string(stream.Text());
    }
    return result;
}

using MapiToMimeFileFunction = HRESULT(LPMESSAGE, LPCSTR, LPCSTR, LPCSTR, LPADRBOOK);

// MAPIToMIMEFile of the provider library, found as any program finds it: null with *error set
// when the library or the function is missing. The handle stays open for the process.
MapiToMimeFileFunction* FindMapiToMimeFile(const std::string& library, std::string* error) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        *error = "cannot load " + library + (why != nullptr ? std::string(": ") + why : std::string());
        return nullptr;
    }
    void* symbol = ::dlsym(handle, "MAPIToMIMEFile");
    if (symbol == nullptr) {
        *error = library + " has no MAPIToMIMEFile";
        return nullptr;
    }
    return reinterpret_cast<MapiToMimeFileFunction*>(symbol);
}

const char* EndingFor(ItemKind kind) {
    switch (kind) {
        case ItemKind::kEvent:
        case ItemKind::kTask:
            return ".ics or .eml";
        case ItemKind::kContact:
        case ItemKind::kDistributionList:
            return ".vcf or .eml";
        default:
            return ".eml";
    }
}

}  // namespace

std::string FileEnding(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    std::string ending = name.substr(dot);
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ending;
}

int ExportMessage(IMsgStore* store, const EntryIdBytes& id, const ExportRequest& request,
                  std::string* error) {
    const std::string ending = FileEnding(request.file);
    if (ending != ".eml" && ending != ".ics" && ending != ".vcf") {
        *error = "export writes .eml, .ics or .vcf files, not " + (ending.empty() ? request.file : ending);
        return 2;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(OpenById(store, id, &IID_IMessage, MAPI_BEST_ACCESS, &type, &object)) || object == nullptr) {
        *error = "the message did not open";
        return 1;
    }
    auto* message = static_cast<IMessage*>(object);
    const std::string messageClass = MessageClassOf(message);
    const ItemKind kind = KindOfClass(messageClass);
    const bool fits =
        ending == ".eml" || (ending == ".ics" && (kind == ItemKind::kEvent || kind == ItemKind::kTask)) ||
        (ending == ".vcf" && (kind == ItemKind::kContact || kind == ItemKind::kDistributionList));
    if (!fits) {
        message->Release();
        *error = "a " + messageClass + " item cannot be exported as " + ending + " (it takes " +
                 EndingFor(kind) + ")";
        return 2;
    }
    const std::string temporary = TemporaryBeside(request.file);
    if (temporary.empty()) {
        message->Release();
        *error = "cannot write " + request.file + ": " + std::strerror(errno);
        return 1;
    }
    HRESULT result = S_OK;
    std::string text;
    bool written = false;
    if (ending == ".eml") {
        MapiToMimeFileFunction* toFile = FindMapiToMimeFile(request.library, error);
        if (toFile != nullptr) {
            result = toFile(message, request.displayName.c_str(), request.address.c_str(), temporary.c_str(),
                            nullptr);
            written = SUCCEEDED(result);
            if (!written) {
                *error = "MAPIToMIMEFile failed: " + std::string(FormatResult(result).Text());
            }
        }
    } else {
        result = ending == ".ics" ? CalendarText(message, kind, request, &text)
                                  : ExportContactCard(message, kind == ItemKind::kDistributionList, &text);
        if (FAILED(result)) {
            *error = "the item's " + ending + " text could not be made: " + FormatResult(result).Text();
        } else if (!WriteWhole(temporary, text)) {
            *error = "cannot write " + request.file + ": " + std::strerror(errno);
        } else {
            written = true;
        }
    }
    message->Release();
    if (!written) {
        std::remove(temporary.c_str());
        return 1;
    }
    return Publish(temporary, request.file, error) ? 0 : 1;
}

}  // namespace sorvan::cli
