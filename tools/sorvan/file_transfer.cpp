/*
 * Exports one store message to a .eml, .ics or .vcf file, and imports the events, tasks and
 * journal entries of a calendar file as new messages. Export checks the file's ending against the
 * message's class, writes a temporary file beside the target and renames it into place, so a
 * failed write leaves an earlier file as it was. Import parses the file into a gatherer, maps
 * every item in memory, and then saves them one by one, deleting what it has saved if a later item
 * fails. Both return 0 on success and otherwise a nonzero code with the reason in *error.
 */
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
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/property.h"
#include "lib/calendar/str_value.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/contact/contact_exporter.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/folder_operations.h"

namespace sorvan::cli {
namespace {

// The kinds of item an ending takes.
enum class ItemKind { kOther, kEvent, kTask, kContact, kDistributionList };

// With a start position of 0, rfind compares at the first character alone and does not scan the
// rest of the text.
bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Sorts a message class into the kinds that export tells apart, ignoring case. A name matches
// itself or a class derived from it by a dot: "IPM.Contact.Custom" is a contact, while
// "IPM.Contacts" is kOther.
ItemKind KindOfClass(const std::string& messageClass) {
    std::string lower = messageClass;
    // tolower is undefined for negative values, so each byte passes through unsigned char before
    // the call.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The prefix test comes before the index, so lower[size] is in range; on an equal length it
    // would read the string's terminating zero.
    const auto is = [&lower](const char* name) {
        const std::size_t size = std::strlen(name);
        return lower == name || (StartsWith(lower, name) && lower[size] == '.');
    };
    if (is("ipm.appointment") || is("ipm.schedule.meeting")) {
        return ItemKind::kEvent;
    }
    // The task request needs its own name: after "ipm.task" the class "ipm.taskrequest" goes on
    // with 'r', not a dot, so the first test does not cover it.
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

// Reads the class as UTF-8. A failed read, a value of another type or an empty string all give
// "IPM.Note", which KindOfClass takes as kOther, so such a message can go to .eml alone.
std::string MessageClassOf(IMessage* message) {
    LPSPropValue value = nullptr;
    std::string text;
    if (SUCCEEDED(HrGetOneProp(message, PR_MESSAGE_CLASS_W, &value)) && value != nullptr &&
        PROP_TYPE(value->ulPropTag) == PT_UNICODE && value->Value.lpszW != nullptr) {
        text = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
    }
    // The text was converted into its own string above, so the property's buffer can go here on
    // both paths.
    MAPIFreeBuffer(value);
    return text.empty() ? "IPM.Note" : text;
}

// A temporary file beside `path` (the same file system, so that the rename is atomic); empty
// when none can be made.
std::string TemporaryBeside(const std::string& path) {
    // For "out/a.ics" the pattern is "out/.a.ics.XXXXXX"; a bare "a.ics" has no parent path and
    // uses ".". mkstemp creates the file and writes the chosen name into the pattern itself, which
    // is why it gets the string's own buffer. The empty file stays behind to reserve the name, and
    // whoever asked for it must rename or remove it.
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
    // Truncates the file TemporaryBeside made instead of making a new one.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose stands first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may reach the disk only here, and a full disk can show up no earlier.
    return std::fclose(file) == 0 && written;
}

// Moves the finished temporary file to its place; the temporary file goes either way.
bool Publish(const std::string& temporary, const std::string& path, std::string* error) {
    // An existing file at `path` is replaced in one step. On failure the reason is taken from
    // errno before std::remove runs, since that call could overwrite it.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Maps the message to an event or a task and writes the calendar into *text, which is left
// untouched on failure. Any kind other than kTask is exported as an event, so the caller must have
// let only those two kinds through.
HRESULT CalendarText(IMessage* message, ItemKind kind, const ExportRequest& request, std::string* text) {
    CalendarMapping::CalendarMapper mapper;
    CalendarMapping::CalendarMapper::ExportSource source;
    source.message = message;
    // The user stands as the organizer of an item that names none.
    const std::u16string name = win32::Utf8ToUtf16(request.displayName);
    // The source holds plain pointers into `name` and `address`, so both strings must live until
    // the mapper has finished.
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
    // RTLD_NOW resolves the library's symbols at load, so an unresolved one is reported here with
    // dlerror's text and not in the middle of an export. RTLD_LOCAL keeps its symbols from
    // satisfying those of libraries loaded later.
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
    // Nothing checks the signature at run time: MapiToMimeFileFunction has to agree with the
    // library's function in arguments and calling convention.
    return reinterpret_cast<MapiToMimeFileFunction*>(symbol);
}

// Used for the message about a refused ending. It must agree with the `fits` test in
// ExportMessage, or the user is told of an ending that is then refused.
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

// The last dot of the file name starts the ending, in lower case: "Plan.v2.ICS" gives ".ics". A
// name without a dot, or whose only dot comes first as in ".eml", gives an empty ending; dots in
// folder names do not count.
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

// Returns 2 when the request itself cannot be met (an ending that is unknown or does not fit the
// item), and 1 when opening, converting or writing fails. The ending is checked before the store
// is touched, and the item's kind before a temporary file is made. `message` is a plain reference
// here, so every return after the open must release it first.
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
    // The cast relies on IID_IMessage having been asked for in the open above.
    auto* message = static_cast<IMessage*>(object);
    const std::string messageClass = MessageClassOf(message);
    const ItemKind kind = KindOfClass(messageClass);
    // Every kind may go to .eml; .ics needs an event or a task, and .vcf a contact or a
    // distribution list. An "IPM.Note" asked for as .ics therefore ends with 2.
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
    // The provider library is loaded for .eml alone, so the other two endings work without it. It
    // writes the temporary file by name itself, while the other branch builds the text in memory
    // first.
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
    // The converters are done with the message at this point; what remains concerns files only.
    message->Release();
    // Every path that leaves `written` false has set *error already, so just the temporary file is
    // left to clear.
    if (!written) {
        std::remove(temporary.c_str());
        return 1;
    }
    return Publish(temporary, request.file, error) ? 0 : 1;
}

}  // namespace sorvan::cli

namespace sorvan::cli {
namespace {

using Calendar::Component;

// The most bytes of a calendar file import reads.
constexpr std::uintmax_t kMostCalendarFileBytes = 64u << 20;

// The items of a calendar as the reader hands them over: the VCALENDAR's own properties, its
// VTIMEZONEs, and the item components gathered by kind and UID, in the order of the file.
class ItemGatherer final : public Calendar::LexerCallback {
public:
    // One event, task or journal entry with all components that share its kind and UID, such as a
    // recurring event and its changed occurrences. `parts` is not empty while the parse runs,
    // since an item is made together with its first component. An empty `uid` takes no further
    // parts.
    struct Item {
        int kind = 0;
        std::string uid;
        std::vector<std::unique_ptr<Component>> parts;
    };

    // Remembers where the latest component began, so that a failed parse can be reported with a
    // line number.
    std::int32_t OnComponentBegin(Component* component) override {
        lastBegin_ = component->GetTextBegin();
        return 0;
    }

    // Takes ownership of the component handed over, whatever becomes of it: it is kept as root,
    // zone or item part, or destroyed on return. A component without a parent is the calendar
    // itself.
    std::int32_t OnComponentEnd(Component* parent, Component* component) override {
        std::unique_ptr<Component> owned(component);
        if (parent == nullptr) {
            root_ = std::move(owned);
            return 0;
        }
        const int kind = owned->GetType();
        if (kind == Calendar::kComponentVTimezone) {
            zones_.push_back(std::move(owned));
            return 0;
        }
        if (kind != Calendar::kComponentVEvent && kind != Calendar::kComponentVTodo &&
            kind != Calendar::kComponentVJournal) {
            return 0;  // free/busy and the like make no item
        }
        // Kind and UID must both match. A VEVENT "a", a VTODO "a" and another VEVENT "a" give two
        // items: an event with two parts and a task with one. Components with no UID or an empty
        // one cannot be told to belong together, so each becomes an item of its own.
        const char* uid = owned->GetPropertyText(Calendar::kPropertyUid, nullptr);
        if (uid != nullptr) {
            for (Item& item : items_) {
                if (item.kind == kind && !item.uid.empty() && item.uid == uid) {
                    item.parts.push_back(std::move(owned));
                    return 0;
                }
            }
        }
        Item item;
        item.kind = kind;
        item.uid = uid != nullptr ? uid : "";
        item.parts.push_back(std::move(owned));
        items_.push_back(std::move(item));
        return 0;
    }

    Component* Root() const { return root_.get(); }
    std::vector<Item>& Items() { return items_; }
    const std::vector<std::unique_ptr<Component>>& Zones() const { return zones_; }
    std::int32_t LastBegin() const { return lastBegin_; }

private:
    std::unique_ptr<Component> root_;
    std::vector<std::unique_ptr<Component>> zones_;
    std::vector<Item> items_;
    std::int32_t lastBegin_ = 0;
};

// The line of the file a byte position falls on (1 the first).
int LineAt(const std::string& text, std::int64_t position) {
    if (position < 0) {
        position = 0;
    }
    const auto end =
        static_cast<std::size_t>(std::min<std::int64_t>(position, static_cast<std::int64_t>(text.size())));
    return 1 +
           static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
}

// The folder an item goes to when the caller names none, looked up by FindFolder. The default case
// stands for journal entries, as the gatherer lets just three kinds become items.
const char* FolderOfKind(int kind) {
    switch (kind) {
        case Calendar::kComponentVEvent:
            return "Calendar";
        case Calendar::kComponentVTodo:
            return "Tasks";
        default:
            return "Journal";
    }
}

// The word for the item in results and error messages; the cases must follow those of
// FolderOfKind.
const char* NameOfKind(int kind) {
    switch (kind) {
        case Calendar::kComponentVEvent:
            return "appointment";
        case Calendar::kComponentVTodo:
            return "task";
        default:
            return "journal entry";
    }
}

// One item mapped and waiting to be saved.
struct MappedItem {
    // Points into the caller's list of folders, so that list must not change or go away during the
    // import.
    const FolderRow* folder = nullptr;
    PropValueList list;
    Holder<ITableData> recipients;
    ImportedItem shown;
};

// The TZIDs the properties of the component and its sub-components name.
void ZonesNamed(Component* component, std::set<std::string>* named) {
    // The two loops can share one cursor because the first has ended before the second begins.
    // Each level of the recursion has its own, so walking a child does not disturb its parent's
    // place.
    Calendar::Iterator* cursor = nullptr;
    for (Calendar::Property* property = component->FirstProperty(&cursor, 0); property != nullptr;
         property = component->NextProperty(&cursor)) {
        // A property without a TZID parameter, or with one that is no string value, yields null
        // here and adds nothing.
        if (const Calendar::StrValue* id =
                Calendar::AsStrValue(property->GetParameterValue(Calendar::kParameterTzId))) {
            named->insert(id->GetString());
        }
    }
    for (Component* child = component->FirstComponent(&cursor, 0); child != nullptr;
         child = component->NextComponent(&cursor)) {
        ZonesNamed(child, named);
    }
}

// The item's own calendar (the root's properties, the zones its times name, the item's
// components) as text, so the mapper's import reads it as it reads a part.
bool ItemCalendarText(const ItemGatherer& gatherer, ItemGatherer::Item& item, std::string* text) {
    // Uses the item up: its parts move into this local calendar and are gone when the function
    // returns, so the caller must have read what it needs from them. The gatherer's root and zones
    // are copied, not moved, because later items need them too.
    auto calendar = std::make_unique<Component>(Calendar::kComponentVCalendar);
    if (gatherer.Root() != nullptr) {
        gatherer.Root()->CopyPropertiesTo(calendar.get(), 0);
    }
    std::set<std::string> named;
    for (auto& part : item.parts) {
        ZonesNamed(part.get(), &named);
    }
    for (const auto& zone : gatherer.Zones()) {
        // A zone without a TZID, or one that no part names, is left out. If the file has zones "A"
        // and "B" and the item's times name "A" alone, its calendar carries one VTIMEZONE.
        const char* id = zone->GetPropertyText(Calendar::kPropertyTzId, nullptr);
        if (id == nullptr || named.count(id) == 0) {
            continue;
        }
        Component* copy = zone->Clone();
        if (copy == nullptr) {
            return false;
        }
        calendar->AddComponent(copy);
    }
    for (auto& part : item.parts) {
        // release() passes the component to the calendar; the null pointers this leaves in the
        // list are cleared below.
        calendar->AddComponent(part.release());
    }
    item.parts.clear();
    StringStream stream;
    if (calendar->Write(&stream, nullptr) != 0) {
        return false;
    }
    *text = std::string(stream.Text());
    return true;
}

// The store's identifier of a named property, made when the store has none yet (the item
// being made needs it).
CalendarMapping::NamedIdLookup StoreLookup(IMsgStore* store) {
    // The function returned keeps the plain `store` pointer, so the store must outlive every
    // mapper that holds it. With MAPI_CREATE a lookup can register a new name in the store while
    // items are still being mapped, and TakeBack does not undo that.
    return [store](const CalendarMapping::NamedName& name, std::uint16_t* id) {
        MAPINAMEID record = CalendarMapping::NameRecord(name);
        MAPINAMEID* pointer = &record;
        SPropTagArray* tags = nullptr;
        const HRESULT looked = store->GetIDsFromNames(1, &pointer, MAPI_CREATE, &tags);
        bool found = false;
        // The call can succeed and still mark a single name with a PT_ERROR tag, so the tag is
        // checked as well as the result. Identifiers of named properties lie from 0x8000 to
        // 0xFFFE, and one outside that range counts as not found.
        if (SUCCEEDED(looked) && tags != nullptr && tags->cValues == 1 &&
            PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR && PROP_ID(tags->aulPropTag[0]) >= 0x8000 &&
            PROP_ID(tags->aulPropTag[0]) <= 0xFFFE) {
            *id = static_cast<std::uint16_t>(PROP_ID(tags->aulPropTag[0]));
            found = true;
        }
        MAPIFreeBuffer(tags);
        return found;
    };
}

// An empty in-memory table for the mapper to put recipients in, with PR_ROWID as the column that
// tells its rows apart. The caller owns the reference returned; anything but S_OK, even a success
// code with a warning, gives null.
ITableData* NewRecipientTable() {
    ITableData* table = nullptr;
    SizedSPropTagArray<1> columns{1, {PR_ROWID}};
    if (CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                    TBLTYPE_DYNAMIC, PR_ROWID, columns.AsTagArray(), &table) != S_OK) {
        return nullptr;
    }
    return table;
}

// The mapped item into a new message of its folder, saved; its entry identifier into *made.
HRESULT SaveItem(IMsgStore* store, MappedItem& item, EntryIdBytes* made, std::string* step) {
    // *step is set before each stage and left as it is on failure, so the caller can say which
    // stage failed. The message does not exist in the store until SaveChanges, the last call whose
    // failure is returned, so a failed item leaves nothing to delete.
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    *step = "opening " + item.folder->path;
    HRESULT result = OpenById(store, item.folder->entryId, nullptr, MAPI_MODIFY, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    // From here the holders release the folder and the message on every return.
    const Holder<IMAPIFolder> folder(static_cast<IMAPIFolder*>(object));
    LPMESSAGE created = nullptr;
    *step = "making the message";
    if (FAILED(result = folder->CreateMessage(nullptr, 0, &created))) {
        return result;
    }
    const Holder<IMessage> message(created);
    SPropValue* values = nullptr;
    ULONG count = 0;
    *step = "setting its properties";
    if (FAILED(result = item.list.GetAll(&values, &count))) {
        return result;
    }
    // Slots past the entries are zero; error values (a placeholder) are left out.
    std::vector<SPropValue> kept;
    // These are shallow copies: strings and binary data still belong to the original values, so
    // those must stay until SetProps is done.
    for (ULONG i = 0; values != nullptr && i < count; ++i) {
        if (values[i].ulPropTag != 0 && PROP_TYPE(values[i].ulPropTag) != PT_ERROR) {
            kept.push_back(values[i]);
        }
    }
    if (!kept.empty()) {
        result = message->SetProps(static_cast<ULONG>(kept.size()), kept.data(), nullptr);
    }
    // Freed after SetProps, and before its result is looked at, so that the failing path frees the
    // array too.
    HeapFreeBlock(&values);
    if (FAILED(result)) {
        return result;
    }
    if (item.recipients != nullptr) {
        LPMAPITABLE view = nullptr;
        *step = "adding its recipients";
        if (FAILED(result = item.recipients->HrGetView(nullptr, nullptr, 0, &view))) {
            return result;
        }
        const Holder<IMAPITable> table(view);
        LPSRowSet rows = nullptr;
        if (FAILED(result = HrQueryAllRows(table.get(), nullptr, nullptr, nullptr, 0, &rows))) {
            return result;
        }
        // Without rows the call is left out, and the message is saved with no recipients.
        if (rows != nullptr && rows->cRows > 0) {
            // A row set and an address list share their layout.
            result = message->ModifyRecipients(MODRECIP_ADD, reinterpret_cast<LPADRLIST>(rows));
        }
        // Freed before the result is tested, so that a failed ModifyRecipients does not leak the
        // rows.
        FreeProws(rows);
        if (FAILED(result)) {
            return result;
        }
    }
    *step = "saving the message";
    // Keeping the message open for use lets its entry identifier be read just below; a store may
    // assign it no earlier than this save.
    if (FAILED(result = message->SaveChanges(KEEP_OPEN_READWRITE))) {
        return result;
    }
    LPSPropValue id = nullptr;
    // A missing identifier does not fail the save, as the message is already stored. *made then
    // stays empty, and TakeBack passes over such an entry.
    if (SUCCEEDED(HrGetOneProp(message.get(), PR_ENTRYID, &id)) && id != nullptr &&
        id->Value.bin.lpb != nullptr) {
        made->assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    }
    MAPIFreeBuffer(id);
    return S_OK;
}

// Deletes the messages an import saved before it failed.
void TakeBack(IMsgStore* store, const std::vector<std::pair<const FolderRow*, EntryIdBytes>>& saved) {
    // Results are dropped on purpose: the failure to report is the one that stopped the import,
    // and one failed deletion does not keep the others from being tried.
    for (const auto& [folderRow, id] : saved) {
        if (!id.empty()) {
            static_cast<void>(DeleteMessage(store, folderRow->entryId, id));
        }
    }
}

}  // namespace

// Imports the whole file or reports the first failure with 1. An empty `folder` sends each item to
// the folder of its kind; a named one takes them all. *made is cleared at the start and lists the
// saved items in file order on success; any failure leaves it empty.
int ImportCalendarFile(IMsgStore* store, const std::vector<FolderRow>& folders, const std::string& file,
                       const std::string& folder, std::vector<ImportedItem>* made, std::string* error) {
    made->clear();
    std::error_code failed;
    const std::uintmax_t bytes = std::filesystem::file_size(file, failed);
    // The short circuit keeps file_size's reason in `failed` for the message, as is_regular_file
    // would overwrite it. When the path merely is no regular file, there is no reason to add.
    if (failed || !std::filesystem::is_regular_file(file, failed)) {
        *error = "cannot read " + file + (failed ? ": " + failed.message() : std::string());
        return 1;
    }
    // The limit is 67108864 bytes; a file of exactly that size still passes. It also lies far
    // below what the 32-bit stream lengths used below can hold.
    if (bytes > kMostCalendarFileBytes) {
        *error = "cannot import " + file + ": " + std::to_string(bytes) + " bytes (at most " +
                 std::to_string(kMostCalendarFileBytes) + ")";
        return 1;
    }
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            *error = "cannot read " + file;
            return 1;
        }
    }
    ItemGatherer gatherer;
    {
        StringStream input;
        if (!text.empty() && input.WriteFully(text.data(), static_cast<std::int32_t>(text.size())) !=
                                 static_cast<std::int32_t>(text.size())) {
            *error = "cannot read " + file;
            return 1;
        }
        // Writing left the stream's position at the end; parsing has to begin at the first byte.
        static_cast<void>(input.Seek(0, SEEK_SET));
        Calendar::CalLexer lexer(&gatherer);
        // The tree is owned by the gatherer, so the pointer returned is just tested. The gatherer
        // is declared outside this block because its items are used long after the lexer is gone.
        if (lexer.Parse(&input, false) == nullptr || gatherer.Root() == nullptr) {
            *error = file + ":" + std::to_string(LineAt(text, gatherer.LastBegin())) +
                     ": does not read as a calendar (in the component beginning on this line)";
            return 1;
        }
    }
    // A calendar that parses but holds, say, nothing but time zones or free/busy data ends here.
    if (gatherer.Items().empty()) {
        *error = file + " holds no event, task or journal entry";
        return 1;
    }
    // Map every item before any message is made.
    std::vector<std::unique_ptr<MappedItem>> mapped;
    // Any error in this loop returns before a message has been made, so there is nothing to take
    // back.
    for (ItemGatherer::Item& item : gatherer.Items()) {
        auto one = std::make_unique<MappedItem>();
        // The first component in file order stands for the item: it gives the line and the subject
        // shown, even when it is a changed occurrence written before the main event.
        const Component* master = item.parts.front().get();
        one->shown.line = LineAt(text, master->GetTextBegin());
        one->shown.kind = NameOfKind(item.kind);
        one->shown.subject = master->GetPropertyText(Calendar::kPropertySummary, "");
        const std::string place = file + ":" + std::to_string(one->shown.line);
        const std::string path = folder.empty() ? FolderOfKind(item.kind) : folder;
        one->folder = FindFolder(folders, path);
        if (one->folder == nullptr) {
            *error = place + ": no folder " + path + " for the " + one->shown.kind;
            return 1;
        }
        one->shown.folder = one->folder->path;
        one->recipients.reset(NewRecipientTable());
        if (one->recipients == nullptr) {
            *error = place + ": out of memory";
            return 1;
        }
        std::string itemText;
        // After this call `master` must not be used: its component went into a calendar that no
        // longer exists. What later messages need was copied into one->shown above.
        if (!ItemCalendarText(gatherer, item, &itemText)) {
            *error = place + ": the item could not be copied";
            return 1;
        }
        CalendarMapping::CalendarMapper mapper;
        CalendarMapping::CalendarMapper::ImportTarget target;
        target.list = &one->list;
        target.names = StoreLookup(store);
        target.recipients = one->recipients.get();
        // The target points into `one`, which lives on the heap, so the list and the recipient
        // table keep their addresses when the pointer moves into `mapped`.
        mapper.SetImportTarget(std::move(target));
        StringStream itemStream;
        static_cast<void>(itemStream.WriteFully(itemText.data(), static_cast<std::int32_t>(itemText.size())));
        static_cast<void>(itemStream.Seek(0, SEEK_SET));
        const HRESULT result = mapper.ImportCalendar(&itemStream);
        if (FAILED(result)) {
            *error = place + ": the " + one->shown.kind + " did not import: " + FormatResult(result).Text();
            return 1;
        }
        mapped.push_back(std::move(one));
    }
    std::vector<std::pair<const FolderRow*, EntryIdBytes>> saved;
    for (auto& item : mapped) {
        EntryIdBytes id;
        std::string step;
        const HRESULT result = SaveItem(store, *item, &id, &step);
        if (FAILED(result)) {
            // `saved` holds the items before this one. With three items and a failure on the
            // third, the first two are deleted and *made is emptied, so the caller does not show
            // items that were taken back.
            TakeBack(store, saved);
            made->clear();
            *error = file + ":" + std::to_string(item->shown.line) + ": " + step + " in " +
                     item->folder->path + " failed: " + FormatResult(result).Text();
            return 1;
        }
        saved.emplace_back(item->folder, std::move(id));
        made->push_back(item->shown);
    }
    return 0;
}

}  // namespace sorvan::cli
