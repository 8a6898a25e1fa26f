// Four convertors converting at once on their own threads, sharing the process's MLang and one
// address book: each text equals the one the same message gives on its own. ThreadSanitizer runs
// it too.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mapi/common/convertor/mail_convertor.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/directory_book.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/mapi/testing/row_values.h"

namespace sorvan {
namespace {

using mapi::test::MemoryMessage;
using mapi::test::MemoryStore;
using mapi::test::RowValues;

// Both counts feed single-character suffixes: the thread number becomes '0' + thread and the
// message number 'a' + m, so they stay one digit and one lower-case letter only up to 10 threads
// and 26 messages.
constexpr int kThreads = 4;
constexpr int kMessages = 12;

// Shared key between the two sides of the lookup: FillStore writes it into a recipient's
// PR_ENTRYID and the test registers the book entry under it. Both loops run r from 0 to 5, so each
// recipient has an entry; raising one bound means raising the other.
std::string EntryId(int k) {
    return "EX-entry-" + std::to_string(k);
}

// Messages of one store: wide and 8-bit code pages, Unicode names, EX recipients the book knows.
void FillStore(MemoryStore* store, int thread, std::vector<MemoryMessage*>* messages) {
    // Twelve messages cycle through six values, so each is used twice per store; message 7 takes
    // index 1, which is 65001.
    static constexpr LONG kCodePages[] = {1252, 65001, 1251, 932, 28591, 0};
    for (int m = 0; m < kMessages; ++m) {
        MemoryMessage* message = store->AddMessage(store->IpmSubtree());
        RowValues values;
        values.Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        values.Text(PR_SUBJECT_W, u"Тема Grüße 日本 " + std::u16string(1, static_cast<char16_t>(u'a' + m)));
        values.Text(PR_BODY_W, u"body");
        // Only this id carries the thread number: thread 2, message 3 gives <t2.d@x>. The other
        // properties repeat from store to store, so it is what tells apart the same message of two
        // threads.
        values.Text(PR_INTERNET_MESSAGE_ID_W, u"<t" + std::u16string(1, static_cast<char16_t>(u'0' + thread)) +
                                                  u"." + std::u16string(1, static_cast<char16_t>(u'a' + m)) + u"@x>");
        values.Time(PR_CLIENT_SUBMIT_TIME, 134170743670000000ULL);
        values.Long(0x3FDE0003, kCodePages[m % std::size(kCodePages)]);
        values.Text(PR_SENDER_NAME_W, u"Ελένη");
        values.Text(PR_SENDER_EMAIL_ADDRESS_W, u"eleni@example.org");
        values.Text(PR_SENDER_ADDRTYPE_W, u"SMTP");
        for (ULONG k = 0; k < values.Count(); ++k) {
            EXPECT_EQ(message->Props().Set(values.Values()[k]), S_OK);
        }
        for (int r = 0; r < 6; ++r) {
            RowValues row;
            // Gives 1, 2, 3, 1, 2, 3, which is two recipients each of To, Cc and Bcc.
            row.Long(PR_RECIPIENT_TYPE, 1 + r % 3);
            row.Text(PR_DISPLAY_NAME_W, u"Получатель " + std::u16string(1, static_cast<char16_t>(u'0' + r)));
            row.Text(PR_ADDRTYPE_W, u"EX");
            row.Text(PR_EMAIL_ADDRESS_W, u"/o=org/cn=r" + std::u16string(1, static_cast<char16_t>(u'0' + r)));
            const std::string id = EntryId(r);
            row.Binary(PR_ENTRYID, std::vector<BYTE>(id.begin(), id.end()));
            message->AddRecipient(row.Values(), row.Count());
        }
        messages->push_back(message);
    }
}

// Builds a fresh convertor for each call, so no convertor is shared between threads while the book
// is. A failed conversion comes back as ordinary text, which lets the caller compare it like any
// other result.
std::string ConvertOne(IMessage* message, LPADRBOOK book) {
    MailConvertor convertor(nullptr, reinterpret_cast<const WCHAR*>(u"User"),
                            reinterpret_cast<const WCHAR*>(u"user@example.org"), book);
    IStream* stream = nullptr;
    if (FAILED(convertor.Convert(message, &stream, kConvertCreateStream | kConvertNewMessage))) {
        return "(failed)";
    }
    return mapi::test::ContentOf(stream);
}

TEST(MailConvertorThreadsTest, FourConvertorsShareMLangAndTheBook) {
    auto* book = new mapi::test::DirectoryBook();
    std::vector<LPPROPDATA> entries;
    for (int r = 0; r < 6; ++r) {
        LPPROPDATA entry = nullptr;
        ASSERT_EQ(CreateIProp(&IID_IMAPIPropData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                              &entry),
                  S_OK);
        const std::u16string address = u"r" + std::u16string(1, static_cast<char16_t>(u'0' + r)) + u"@example.org";
        RowValues values;
        values.Text(PR_SMTP_ADDRESS_W, address);
        ASSERT_EQ(entry->SetProps(values.Count(), values.Values(), nullptr), S_OK);
        book->Add(EntryId(r), entry);
        // Keeps the pointer for the Release at the end of the test.
        entries.push_back(entry);
    }
    std::vector<MemoryStore*> stores;
    std::vector<std::vector<MemoryMessage*>> messages(kThreads);
    std::vector<std::vector<std::string>> alone(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        stores.push_back(MemoryStore::Create());
        FillStore(stores.back(), t, &messages[t]);
        for (MemoryMessage* message : messages[t]) {
            // The reference texts are made on the main thread before any worker starts, so nothing
            // else is converting at the time.
            alone[t].push_back(ConvertOne(message, book));
        }
    }
    // Sized before the threads start. Worker t appends only to together[t] and the outer vector
    // never grows, so the results need no lock.
    std::vector<std::vector<std::string>> together(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while workers run; the rest is
        // captured by reference and outlives them because they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (MemoryMessage* message : messages[t]) {
                    together[t].push_back(ConvertOne(message, book));
                }
            }
        });
    }
    // Joining comes first: the results are read, and the stores and book released, only once no
    // worker can still be using them.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(together[t].size(), 3u * kMessages);
        // Results lie round after round, 36 per thread, so k % kMessages finds the message: k = 25
        // is the third round's message 1.
        for (std::size_t k = 0; k < together[t].size(); ++k) {
            EXPECT_EQ(together[t][k], alone[t][k % kMessages]) << t << " " << k;
        }
        // Equality alone would also hold if both runs failed or skipped the lookup alike. Finding
        // the book's address in the first text shows that this message was converted and its
        // recipient resolved.
        EXPECT_NE(alone[t][0].find("<r0@example.org>"), std::string::npos) << alone[t][0];
    }
    for (MemoryStore* store : stores) {
        store->Release();
    }
    for (LPPROPDATA entry : entries) {
        entry->Release();
    }
    book->Release();
}

}  // namespace
}  // namespace sorvan
