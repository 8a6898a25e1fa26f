// Appointments and tasks of hostile property values exported by the calendar mapper: times of any
// 64 bits, zone structures, reminders, percentages of any double, global identifiers and task
// UIDs of any bytes, recurrence blobs, message classes and recipient rows. Nothing fails unsafely;
// an export that succeeds writes text that the calendar reader reads back with a component of the
// item's kind and a UID in each of them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/kinds.h"
#include "mapi/common/calendar/calendar_attendees.h"
#include "mapi/common/calendar/calendar_mapper.h"
#include "mapi/common/convertor/testing/calendar_named_message.h"
#include "mapi/common/calendar/calendar_names.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/row_values.h"

namespace {

using namespace sorvan;
using namespace sorvan::CalendarMapping;
using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;
using sorvan::fuzz::Check;
using sorvan::fuzz::Input;

// The index comes from three bits of the mode byte, so the list must keep eight entries to match
// the modulo 8. The class is drawn apart from the item kind: mode 0x0A has bit 0 clear and index
// 5, which exports an item of class IPM.Task as an event.
constexpr const char* kClasses[] = {
    "IPM.Appointment",
    "IPM.Schedule.Meeting.Request",
    "IPM.Schedule.Meeting.Canceled",
    "IPM.Schedule.Meeting.Resp.Pos",
    "IPM.Schedule.Meeting.Resp.Tent",
    "IPM.Task",
    "IPM.TaskRequest",
    "IPM.TaskRequest.Accept",
};

// Joins two words into 64 bits with nothing filtered out. The result serves both as a time and as
// the raw bits of a double.
std::uint64_t Ticks(Input& in) {
    return std::uint64_t{in.Word()} | (std::uint64_t{in.Word()} << 32);
}

// Values are written to the inner message, while the mapper reads through the wrapper that is
// built on the store and that message. Copying is deleted because two copies would each release
// the same store and wrapper.
class Item {
public:
    Item() : store_(MemoryStore::Create()) {
        inner_ = store_->AddMessage(store_->IpmSubtree());
        message_ = new testing::NamedMessage(store_, inner_);
    }
    ~Item() {
        // The wrapper goes before the store it was built on. The inner message came from the store
        // and is not released here.
        message_->Release();
        store_->Release();
    }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // Stores the first value of the row only, and ignores the result, so a value that is not taken
    // does not end the run.
    void Set(RowValues values) { (void)inner_->Props().Set(values.Values()[0]); }
    // Callers pass tag 0 as a placeholder; it is overwritten with the identifier the store gives
    // the name. Type 0 keeps the type of the name, and another type replaces it.
    void SetNamed(const NamedName& name, RowValues values, ULONG type = 0) {
        const ULONG tag = testing::NamedTag(store_, name);
        values.Values()[0].ulPropTag = PROP_TAG(type != 0 ? type : PROP_TYPE(tag), PROP_ID(tag));
        Set(std::move(values));
    }
    void SetBinary(const NamedName& name, const std::vector<std::uint8_t>& bytes) {
        SetNamed(name, std::move(RowValues().Binary(0, std::vector<BYTE>(bytes.begin(), bytes.end()))));
    }
    MemoryMessage* Inner() const { return inner_; }
    IMessage* Message() const { return message_; }

private:
    MemoryStore* store_;
    MemoryMessage* inner_ = nullptr;
    IMessage* message_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sorvan::fuzz::QuietWarningsAndErrors();
    if (size < 3) {
        return 0;
    }
    Input in(data, size);
    const std::uint8_t mode = in.Byte();
    const std::uint8_t present = in.Byte();
    const std::uint8_t more = in.Byte();
    const bool task = (mode & 1) != 0;
    Item item;
    item.Set(std::move(RowValues().Narrow(PROP_TAG(PT_STRING8, 0x001A), kClasses[(mode >> 1) % 8])));
    if ((present & 0x01) != 0) {
        const std::vector<std::uint8_t> zone = in.Take(kZoneStructureSize);
        item.SetBinary(kApptTimeZoneData, zone);
        // The description is stored as narrow text in place of the type its name carries.
        item.SetNamed(kApptTimeZoneDescription, std::move(RowValues().Narrow(0, "Fuzz Zone")), PT_STRING8);
    }
    const NamedName& start = task ? kTaskStartDate : kApptStartDate;
    const NamedName& end = task ? kTaskDueDate : kApptEndDate;
    // Mostly times near today's, sometimes any 64 bits.
    const auto time = [&](bool wild) {
        const std::uint64_t ticks = Ticks(in);
        // Tame times wrap into a window of 2e16 ticks of 100 ns from the base, about June 2022 to
        // November 2085. Ticks of 20000000000000005 give the base plus 5. The words are read
        // before the choice, so both cases use the same amount of input.
        return wild ? ticks : 133000000000000000ULL + ticks % 20000000000000000ULL;
    };
    // Start and end are present and drawn independently, so either may be missing and the end may
    // come before the start.
    if ((present & 0x02) != 0) {
        item.SetNamed(start, std::move(RowValues().Time(0, time((more & 0x01) != 0))));
    }
    if ((present & 0x04) != 0) {
        item.SetNamed(end, std::move(RowValues().Time(0, time((more & 0x02) != 0))));
    }
    if ((present & 0x08) != 0) {
        item.SetNamed(task ? kTaskDateCompleted : kApptProposedStartDate,
                      std::move(RowValues().Time(0, time((more & 0x04) != 0))));
        if (task) {
            const std::uint64_t bits = Ticks(in);
            double percent = 0;
            // Copying the bits reaches NaN, infinities and negative values, which converting the
            // unsigned integer to a double could not produce.
            std::memcpy(&percent, &bits, sizeof percent);
            item.SetNamed(kTaskPercentComplete, std::move(RowValues().Double(0, percent)));
        } else {
            item.SetNamed(kApptProposedEndDate, std::move(RowValues().Time(0, time((more & 0x08) != 0))));
        }
    }
    if ((present & 0x10) != 0) {
        item.SetNamed(kCommonReminderSet, std::move(RowValues().Bool(0, true)));
        // The cast lets the minutes go negative: 0xFFFFFFFF becomes -1.
        item.SetNamed(kCommonReminderMinutesBefore,
                      std::move(RowValues().Long(0, static_cast<LONG>(in.Word()))));
        item.SetNamed(kCommonReminderDate, std::move(RowValues().Time(0, time((more & 0x10) != 0))));
        item.Set(std::move(RowValues().Bool(kTagHasEmailReminders, true)));
        item.Set(std::move(RowValues().Long(kTagEmailReminderMinutes, static_cast<LONG>(in.Word()))));
    }
    if ((present & 0x20) != 0) {
        item.SetNamed(task ? kTaskState : kApptShowTimeAs,
                      std::move(RowValues().Long(0, static_cast<LONG>(in.Word()))));
        item.SetNamed(task ? kTaskHistory : kApptResponseStatus,
                      std::move(RowValues().Long(0, static_cast<LONG>(in.Word()))));
    }
    // The top three bits give 0 to 7 rows and the low five are the wild-time flags, so they do not
    // overlap: 0x62 means three rows and a wild end time.
    const int rows = more >> 5;
    for (int n = 0; n < rows; ++n) {
        // One byte fills three columns: 0xB6 gives recipient flags 2, type 1 and track status 11.
        // Names and addresses repeat across rows, so rows 0 and 6 share both.
        const std::uint8_t flags = in.Byte();
        RowValues row;
        row.Text(PR_DISPLAY_NAME_W, n % 2 == 0 ? u"Person" : u"")
            .Text(PR_EMAIL_ADDRESS_W, n % 3 == 0 ? u"person@example.org" : u"other@example.org")
            .Long(kTagRecipientFlags, flags & 3)
            .Long(PR_RECIPIENT_TYPE, flags >> 2 & 3)
            .Long(kTagRecipientTrackStatus, flags >> 4);
        item.Inner()->AddRecipient(row.Values(), row.Count());
    }
    if ((present & 0x40) != 0) {
        // Two bytes of 255 ask for the longest identifier, 4335 bytes.
        const std::size_t length = in.Byte() * 16u + in.Byte();
        const std::vector<std::uint8_t> first = in.Take(length);
        if (task) {
            item.SetBinary(kCommonUid, first);
        } else {
            // Mode bit 0x10 swaps which identifier is read first, so either one can be the one
            // left short when the input runs low.
            item.SetBinary((mode & 0x10) != 0 ? kMeetingCleanObjectUid : kMeetingGlobalObjectUid, first);
            const std::size_t second = in.Byte() * 16u + in.Byte();
            item.SetBinary((mode & 0x10) != 0 ? kMeetingGlobalObjectUid : kMeetingCleanObjectUid,
                           in.Take(second));
        }
    }
    if ((present & 0x80) != 0) {
        // Asks for the size of the whole input, more than can remain after the three control
        // bytes, so the blob takes the rest and has to be read last.
        item.SetBinary(task ? kTaskRecurrenceData : kApptRecurrenceData, in.Take(size));
    }

    CalendarMapping::CalendarMapper mapper;
    CalendarMapping::CalendarMapper::ExportSource source;
    source.message = item.Message();
    source.displayName = u"Organizer";
    source.address = u"organizer@example.org";
    mapper.SetExportSource(source);
    // The kind follows mode bit 0, not the message class. Refusing an item is allowed, but a
    // failed export must leave no component tree behind.
    if (mapper.Export(task ? kExportTask : kExportEvent) != S_OK) {
        Check(mapper.Root() == nullptr);
        return 0;
    }
    StringStream out;
    Check(mapper.WriteTo(&out) == S_OK);
    const std::string text(out.Text());
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    Calendar::CalLexer lexer;
    std::unique_ptr<Calendar::Component> root(lexer.Parse(&stream, false));
    Check(root != nullptr);
    const int kind = task ? Calendar::kComponentVTodo : Calendar::kComponentVEvent;
    // Several components of the kind are allowed, and the loop below checks each one.
    Check(root->CountComponents(kind) >= 1);
    Calendar::Iterator* cursor = nullptr;
    for (Calendar::Component* component = root->FirstComponent(&cursor, kind); component != nullptr;
         component = root->NextComponent(&cursor)) {
        Check(component->GetProperty(Calendar::kPropertyUid) != nullptr);
        // A task may lack a start. An event item built without one must be refused by the export
        // or still be written with a DTSTART.
        Check(task || component->GetProperty(Calendar::kPropertyDtStart) != nullptr);
    }
    return 0;
}
