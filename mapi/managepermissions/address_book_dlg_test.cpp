// The address picker: contacts read from a folder with the exclusions (each letter case, a list,
// no body), the list filled through its 50 ms timer in delivery order, a header click sorting
// what is there while later rows are appended unsorted, a typed user refused with the warning,
// and the dialog closed and destroyed while its filler still reads (AddressSanitizer watches the
// filler's last steps).
#include "mapi/managepermissions/address_book_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// Qualifies the numeric id 0x8083 in ContactFolder's constructor. Set and id together name the
// property that holds a contact's address, so both must agree with what ReadContacts looks up.
constexpr GUID kAddressSet = {0x00062004, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct Contact {
    const char* messageClass;  // null: none
    const char16_t* name;      // null: none
    const char* body;          // null: none
    const char16_t* address;   // null: none
};

// Builds the folder that a test reads. Only the store is released at the end; folder_ is kept as a
// plain pointer, so nothing may use Folder() once this object is gone.
class ContactFolder {
public:
    ContactFolder() {
        store_ = mapi::test::MemoryStore::Create();
        folder_ = store_->AddFolder(store_->IpmSubtree(), u"Domain Contacts");
        // Without this the folder answers no named properties and ReadContacts returns false, as
        // NoAddressMappingLeavesTheListEmpty shows.
        folder_->AnswerNamesFromStore();
        GUID set = kAddressSet;
        MAPINAMEID name{&set, MNID_ID, {}};
        name.Kind.lID = 0x8083;
        LPMAPINAMEID names[] = {&name};
        LPSPropTagArray tags = nullptr;
        EXPECT_EQ(store_->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
        // GetIDsFromNames yields a tag whose type is unspecified, so only the id half is kept and
        // joined with the string type. An id of 0x8001 would give 0x8001001F.
        addressTag_ = PROP_TAG(PT_UNICODE, PROP_ID(tags->aulPropTag[0]));
        MAPIFreeBuffer(tags);
    }
    ~ContactFolder() { store_->Release(); }

    // Sets the properties one at a time through one SPropValue. Its text pointers share a union,
    // so each block must write the tag and the matching member together: class and body are 8-bit
    // texts, name and address 16-bit ones.
    void Add(const Contact& contact) {
        mapi::test::MemoryMessage* message = store_->AddMessage(folder_);
        SPropValue value{};
        if (contact.messageClass != nullptr) {
            value.ulPropTag = PR_MESSAGE_CLASS_A;
            value.Value.lpszA = const_cast<char*>(contact.messageClass);
            EXPECT_EQ(message->Props().Set(value), S_OK);
        }
        if (contact.name != nullptr) {
            value.ulPropTag = PR_DISPLAY_NAME_W;
            value.Value.lpszW = const_cast<char16_t*>(contact.name);
            EXPECT_EQ(message->Props().Set(value), S_OK);
        }
        if (contact.body != nullptr) {
            value.ulPropTag = PR_BODY_A;
            value.Value.lpszA = const_cast<char*>(contact.body);
            EXPECT_EQ(message->Props().Set(value), S_OK);
        }
        if (contact.address != nullptr) {
            value.ulPropTag = addressTag_;
            value.Value.lpszW = const_cast<char16_t*>(contact.address);
            EXPECT_EQ(message->Props().Set(value), S_OK);
        }
    }
    IMAPIFolder* Folder() const { return folder_; }

private:
    mapi::test::MemoryStore* store_ = nullptr;
    mapi::test::MemoryFolder* folder_ = nullptr;
    ULONG addressTag_ = 0;
};

std::vector<std::u16string> Names(const std::vector<AddressPair>& pairs) {
    std::vector<std::u16string> names;
    for (const AddressPair& pair : pairs) {
        names.push_back(pair.first);
    }
    return names;
}

// The last four messages lack a contact class, a name or an address and appear in no expected
// list, not even with nothing excluded. Eve has no body and Fay's body matches no exclusion, so
// both stay even when all four flags are set.
TEST(ReadContactsTest, ExclusionsAsTable) {
    // The provider's memory functions, as MAPI installs them when it loads the provider.
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    ContactFolder folder;
    // The bodies are matched as spelled here, "mailling list" included, so the spelling is part of
    // the test. Team carries the body Account but stays when accounts are excluded: only the
    // distribution list flag removes it.
    const Contact contacts[] = {
        {"IPM.Contact", u"Ann", "Account", u"ann@x"},
        {"IPM.Contact", u"Ben", "ACCOUNT", u"ben@x"},
        {"IPM.Contact", u"Cat", "mailling list", u"cat@x"},
        {"IPM.Contact", u"Dan", "Public FOLDER", u"dan@x"},
        {"IPM.Contact", u"Eve", nullptr, u"eve@x"},
        {"ipm.distlist", u"Team", "Account", u"team@x"},
        {"IPM.Contact", u"Fay", "Friend", u"fay@x"},
        {"IPM.Note", u"Note", nullptr, u"note@x"},
        {nullptr, u"NoClass", nullptr, u"nc@x"},
        {"IPM.Contact", nullptr, nullptr, u"noname@x"},
        {"IPM.Contact", u"NoAddress", nullptr, nullptr},
    };
    for (const Contact& contact : contacts) {
        folder.Add(contact);
    }
    struct Case {
        const char* what;
        ContactExclusions exclusions;
        std::vector<std::u16string> names;
    };
    // The flags stand in the order accounts, mailing lists, distribution lists, public folders.
    // With {false, false, true, true} Team and Dan fall out, leaving five of the seven names.
    const Case cases[] = {
        {"nothing excluded", {}, {u"Ann", u"Ben", u"Cat", u"Dan", u"Eve", u"Team", u"Fay"}},
        {"accounts in any case", {true, false, false, false}, {u"Cat", u"Dan", u"Eve", u"Team", u"Fay"}},
        {"mailing lists", {false, true, false, false}, {u"Ann", u"Ben", u"Dan", u"Eve", u"Team", u"Fay"}},
        {"distribution lists", {false, false, true, false}, {u"Ann", u"Ben", u"Cat", u"Dan", u"Eve", u"Fay"}},
        {"public folders", {false, false, false, true}, {u"Ann", u"Ben", u"Cat", u"Eve", u"Team", u"Fay"}},
        {"the subscription's choice", {false, false, true, true}, {u"Ann", u"Ben", u"Cat", u"Eve", u"Fay"}},
        {"all", {true, true, true, true}, {u"Eve", u"Fay"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AddressFillerState state;
        EXPECT_TRUE(ReadContacts(folder.Folder(), c.exclusions, state));
        const std::vector<AddressPair> got = state.TakeAll();
        EXPECT_EQ(Names(got), c.names);
        // back() on an empty vector is undefined, so a read that found nothing must not get there.
        // Fay closes each expected list, which makes one fixed address enough to check that name
        // and address stay paired.
        if (!got.empty()) {
            EXPECT_EQ(got.back().second, u"fay@x");
        }
    }
    AddressFillerState stopped;
    stopped.RequestStop();
    EXPECT_FALSE(ReadContacts(folder.Folder(), {}, stopped));
    EXPECT_TRUE(stopped.TakeAll().empty());
}

// Covers two ways in which the address id cannot be found: the folder does not answer, then the
// store refuses. Both reads share one state, so the single check for emptiness at the end covers
// both.
TEST(ReadContactsTest, NoAddressMappingLeavesTheListEmpty) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryFolder* folder = store->AddFolder(store->IpmSubtree(), u"Domain Contacts");
    AddressFillerState state;
    // The folder answers no named properties.
    EXPECT_FALSE(ReadContacts(folder, {}, state));
    folder->AnswerNamesFromStore();
    store->FailNamedProps(MAPI_E_NO_SUPPORT);
    EXPECT_FALSE(ReadContacts(folder, {}, state));
    EXPECT_TRUE(state.TakeAll().empty());
    store->Release();
}

// A reader the test steps: it appends what it is given, one batch a step, and reports whether
// stop was requested when it looked.
class SteppedReader {
public:
    // The last flag holds for the whole queue, not for this batch: Run ends when the queue runs
    // empty while last_ is true, and a later Give without it sets it back to false.
    void Give(std::vector<AddressPair> batch, bool last = false) {
        std::lock_guard guard(lock_);
        batches_.push_back(std::move(batch));
        last_ = last;
        wake_.notify_all();
    }
    // Runs on the filler's thread and holds lock_ except while it waits, so Give, Release and
    // SawStop block while a batch is being appended.
    void Run(AddressFillerState& state) {
        std::unique_lock guard(lock_);
        for (;;) {
            // The 20 s bound outlasts the 10 s deadlines of the tests, yet lets a filler end by
            // itself when a test gives up early. A timeout leaves sawStop_ unchanged.
            if (!wake_.wait_for(guard, 20s, [&] { return !batches_.empty() || released_; })) {
                return;
            }
            // A release ends the read only once the queue is empty; batches given earlier are
            // still delivered unless a stop comes first.
            if (released_ && batches_.empty()) {
                sawStop_ = state.StopRequested();
                return;
            }
            // A stop is seen only at the next message, as the real reader does.
            if (state.StopRequested()) {
                sawStop_ = true;
                return;
            }
            for (AddressPair& pair : batches_.front()) {
                state.Append(std::move(pair.first), std::move(pair.second));
            }
            batches_.erase(batches_.begin());
            if (last_ && batches_.empty()) {
                return;
            }
        }
    }
    void Release() {
        std::lock_guard guard(lock_);
        released_ = true;
        wake_.notify_all();
    }
    bool SawStop() {
        std::lock_guard guard(lock_);
        return sawStop_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::vector<AddressPair>> batches_;
    bool last_ = false;
    bool released_ = false;
    bool sawStop_ = false;
};

class AddressBookDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        cron_.Start(2);
        // Boxes are recorded and answered with OK instead of being shown. The lambda holds this,
        // so TearDown must put the old policy back before the fixture goes. The lock is needed
        // because the dialog runs on a thread other than the one that reads boxes_.
        previousPolicy_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(boxesLock_);
            boxes_.push_back(box);
            return IDOK;
        });
    }
    void TearDown() override {
        ui::SetMessageBoxPolicy(previousPolicy_);
        cron_.Stop();
    }

    static int Rows(HWND dialog) {
        return static_cast<int>(
            SendMessageW(GetDlgItem(dialog, CAddressBookDlg::kList), LVM_GETITEMCOUNT, 0, 0));
    }
    static std::u16string Row(HWND dialog, int index, int column) {
        char16_t text[128] = {};
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = 128;
        SendMessageW(GetDlgItem(dialog, CAddressBookDlg::kList), LVM_GETITEMTEXTW, static_cast<WPARAM>(index),
                     reinterpret_cast<LPARAM>(&item));
        return text;
    }
    static std::vector<std::u16string> Column0(HWND dialog) {
        std::vector<std::u16string> names;
        for (int i = 0; i < Rows(dialog); ++i) {
            names.push_back(Row(dialog, i, 0));
        }
        return names;
    }
    // Polls because rows arrive by the dialog's timer, not with Give. More rows than asked for
    // also count as a failure: waiting for 3 and finding 4 returns false.
    static bool WaitForRows(HWND dialog, int rows) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Rows(dialog) < rows) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return Rows(dialog) == rows;
    }

    Cron cron_{5};
    ui::MessageBoxPolicy previousPolicy_;
    std::mutex boxesLock_;
    std::vector<ui::MessageBoxRequest> boxes_;
};

TEST_F(AddressBookDlgTest, FilledInDeliveryOrderThenSortedByAClickWithLaterRowsAppended) {
    auto reader = std::make_shared<SteppedReader>();
    // Taken before the dialog exists; the equal count at the end shows that destroying it freed
    // the row blocks.
    const std::int64_t blocks = testing::PrivateHeapLiveBlocks();
    std::u16string result;
    // DoModal blocks until the dialog ends, so it runs on its own thread while the test drives the
    // window. Read result only after run.get(), which orders the write before the read.
    auto run = std::async(std::launch::async, [&] {
        CAddressBookDlg dialog(
            {}, [reader](AddressFillerState& state) { reader->Run(state); }, &cron_);
        const INT_PTR answer = dialog.DoModal();
        result = dialog.GetAddress();
        return answer;
    });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    reader->Give({{u"Cid", u"cid@x"}, {u"Abe", u"abe@x"}, {u"Bea", u"bea@x"}});
    ASSERT_TRUE(WaitForRows(dialog, 3));
    EXPECT_EQ(Column0(dialog), (std::vector<std::u16string>{u"Cid", u"Abe", u"Bea"}));
    EXPECT_EQ(Row(dialog, 1, 1), u"abe@x");

    // The first click on column 0 sorts descending; a row clicked puts its address in the field.
    ASSERT_TRUE(ui::ClickColumn(GetDlgItem(dialog, CAddressBookDlg::kList), 0));
    // The order is now Cid, Bea, Abe, so row 2 is Abe; before the sort the same click would have
    // picked Bea.
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(dialog, CAddressBookDlg::kList), 2, 0));
    reader->Give({{u"Aaron", u"aaron@x"}}, true);
    ASSERT_TRUE(WaitForRows(dialog, 4));
    EXPECT_EQ(Column0(dialog), (std::vector<std::u16string>{u"Cid", u"Bea", u"Abe", u"Aaron"}));
    // The field must keep Abe's address although another row arrived after the click.
    std::u16string field;
    ASSERT_TRUE(ui::test::ReadText(dialog, CAddressBookDlg::kAddress, &field));
    EXPECT_EQ(field, u"abe@x");

    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_EQ(result, u"abe@x");
    EXPECT_EQ(testing::PrivateHeapLiveBlocks(), blocks);
}

// No options and no checker are given: OK is accepted with an empty field, and the listed but
// unselected row does not supply an address in its place.
TEST_F(AddressBookDlgTest, OkWithAnEmptyFieldAndTheCheckOff) {
    auto run = std::async(std::launch::async, [&] {
        CAddressBookDlg dialog(
            {}, [](AddressFillerState& state) { state.Append(u"Ann", u"ann@x"); }, &cron_);
        const INT_PTR answer = dialog.DoModal();
        return std::make_pair(answer, dialog.GetAddress());
    });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(WaitForRows(dialog, 1));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    const auto [answer, address] = run.get();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(address, u"");
}

TEST_F(AddressBookDlgTest, TypedUserCheckedByTheNameBeforeTheAtSign) {
    std::vector<std::u16string> asked;
    std::mutex askedLock;
    AddressPickerOptions options;
    options.verifyTyped = true;
    auto run = std::async(std::launch::async, [&] {
        CAddressBookDlg dialog(options, nullptr, &cron_, [&](const std::u16string& user) {
            std::lock_guard guard(askedLock);
            asked.push_back(user);
            return user == u"bob";
        });
        const INT_PTR answer = dialog.DoModal();
        return std::make_pair(answer, dialog.GetAddress());
    });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    struct Step {
        const char16_t* typed;
        bool refused;
    };
    // The accepted address must come last, because it closes the dialog and the refused steps need
    // it open.
    const Step steps[] = {{u"", true}, {u"nobody@example.org", true}, {u"bob@example.org", false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.typed, step.typed + std::char_traits<char16_t>::length(step.typed)));
        ASSERT_TRUE(ui::test::TypeText(dialog, CAddressBookDlg::kAddress, step.typed));
        // Counted before the button is pressed, so that the box of the previous step is not taken
        // for this one: in the second step the count is 1 and the loop waits for a second box.
        const std::size_t before = [&] {
            std::lock_guard guard(boxesLock_);
            return boxes_.size();
        }();
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        if (step.refused) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            for (;;) {
                {
                    // Held only for the look at boxes_ and let go before the sleep, since the
                    // policy needs the same lock to record the box.
                    std::lock_guard guard(boxesLock_);
                    if (boxes_.size() > before) {
                        const ui::MessageBoxRequest& box = boxes_.back();
                        EXPECT_EQ(box.text, u"The mail server does not know the user " +
                                                std::u16string(step.typed) +
                                                u". Choose an address from the list or type another one.");
                        EXPECT_EQ(box.caption, u"Address check");
                        EXPECT_EQ(box.type, MB_ICONWARNING);
                        EXPECT_EQ(box.owner, dialog);
                        break;
                    }
                }
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_TRUE(IsWindow(dialog));
        }
    }
    const auto [answer, address] = run.get();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(address, u"bob@example.org");
    std::lock_guard guard(askedLock);
    // The empty address fails without asking the server.
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"nobody", u"bob"}));
}

TEST_F(AddressBookDlgTest, ClosedAndDestroyedWhileTheFillerReads) {
    // The filler can outlive the dialog; the copy of this pointer in its lambda keeps the reader
    // alive until both are done with it.
    auto reader = std::make_shared<SteppedReader>();
    auto run = std::async(std::launch::async, [&] {
        CAddressBookDlg dialog(
            {}, [reader](AddressFillerState& state) { reader->Run(state); }, &cron_);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    reader->Give({{u"Ann", u"ann@x"}});
    ASSERT_TRUE(WaitForRows(dialog, 1));
    // The filler waits inside its read (as on a slow server); Cancel must not wait for it.
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    // A dialog that waited for its filler would be held up by the reader's 20 s wait and miss this
    // limit.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), IDCANCEL);
    // The dialog is gone; the filler goes on to its next message, sees the stop and ends.
    reader->Give({{u"Late", u"late@x"}});
    // The filler ends on another thread, so its flag is polled. Late is never appended, because
    // Run looks for the stop before it delivers a batch.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!reader->SawStop() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(reader->SawStop());
    reader->Release();
}

// The 256-byte buffer holds 255 bytes of text and the terminator. The 254 letters leave one byte
// and the last character needs two, so it must be dropped whole and 254 letters remain.
TEST_F(AddressBookDlgTest, PickAddressesCutsTheResultAtACharacter) {
    std::u16string typed(254, u'a');
    typed += u"\u00E9";  // two bytes in UTF-8: does not fit the last byte
    ASSERT_TRUE(mapi::SetAnsiCodePage(CP_UTF8));
    char buffer[256];
    // With no zero byte in the buffer, the comparison below holds only if PickAddresses writes the
    // terminator itself.
    std::memset(buffer, 'x', sizeof buffer);
    auto run = std::async(std::launch::async,
                          [&] { return PickAddresses(buffer, sizeof buffer, {}, nullptr, &cron_); });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::test::TypeText(dialog, CAddressBookDlg::kAddress, typed));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), TRUE);
    EXPECT_EQ(std::string(buffer), std::string(254, 'a'));

    std::memset(buffer, 'x', sizeof buffer);
    // A cancelled pick must leave the buffer alone, so the test supplies the terminator; 255
    // untouched x bytes remain in front of it.
    buffer[sizeof buffer - 1] = '\0';
    auto cancelled = std::async(std::launch::async,
                                [&] { return PickAddresses(buffer, sizeof buffer, {}, nullptr, &cron_); });
    dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(cancelled.get(), FALSE);
    EXPECT_EQ(std::string(buffer), std::string(255, 'x'));
    ASSERT_TRUE(mapi::SetAnsiCodePage(1252));
}

}  // namespace
}  // namespace sorvan
