// Crash rounds over one store file: a child saves messages (properties, recipients, an
// attachment written through a stream, some big enough to go through the spill file) and
// announces each save that returned; it is killed at a seeded time or at a named point (in the
// transaction, after COMMIT, half-way through copying a big value). After each round the file
// passes Debian's sqlite3 PRAGMA integrity_check, every announced message is whole, and no
// message is there that no save wrote (at most the round's last, saved before its announcement).
// A second set of rounds works on whole folders (copies, moves, deletions, emptying, search
// criteria): after each kill every folder holds all of its messages or none, the search
// criteria are one that was set and the receive folder is the one set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

using win32::test::Announcer;
using win32::test::CrashRound;
using win32::test::CrashRoundOptions;

// Indexes run from 0 to 4, well under the 1000 that separates the rounds in `round * 1000 +
// index`, so two messages never share a seed or a number.
constexpr int kMessagesPerRound = 5;
// One tag for each of three value types: `SaveMessage` puts the message's number, seven times that
// number and the first 16 bytes of the attachment under them, in this order.
constexpr ULONG kExtraTags[] = {PROP_TAG(PT_LONG, 0x6840), PROP_TAG(PT_I8, 0x6841), PROP_TAG(PT_BINARY, 0x6842)};

// Two digits per byte, high half first, so 0x3A gives "3A". The text holds no space, which lets an
// announcement be split at its first space, and it serves as the key of the maps that follow
// messages over the rounds.
std::string Hex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (BYTE b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// What message `index` of round `round` holds.
struct Expected {
    // Carries the round and the index in plain text; `Whole` parses them back and needs nothing
    // else to rebuild the other fields.
    std::string subject;
    std::string body;
    std::vector<BYTE> attachment;
    LONG number = 0;
};

// The content depends on the two numbers alone: round 3, message 2 seeds the generator with 3002
// each time. The child that saves and the parent that checks therefore compute the same bytes
// separately, and no content has to pass between the processes. A change here changes both sides
// together.
Expected ExpectedMessage(int round, int index) {
    Expected e;
    e.subject = "round " + std::to_string(round) + " message " + std::to_string(index);
    std::mt19937 random(static_cast<std::uint32_t>(round * 1000 + index));
    // From 2048 up to 51199 bytes, as the remainder is at most 49151.
    const std::size_t bodySize = 2048 + random() % (48 * 1024);
    e.body.resize(bodySize);
    // Only the letters a to z, so no zero byte can end the body early when it is handled as a C
    // string.
    for (char& c : e.body) {
        c = static_cast<char>('a' + random() % 26);
    }
    // Messages 0, 2 and 4 of a round get 102400 bytes, messages 1 and 3 get 1024, so both sizes
    // occur in a round that runs to its end.
    const std::size_t attachSize = index % 2 == 0 ? 100 * 1024 : 1024;
    e.attachment.resize(attachSize);
    for (BYTE& b : e.attachment) {
        b = static_cast<BYTE>(random());
    }
    e.number = static_cast<LONG>(round * 1000 + index);
    return e;
}

// Builds the message from the inside out: properties, recipients, the attachment's stream, the
// attachment, then the message itself. After the first failure the remaining steps are skipped,
// the objects already opened are still released, and `id` is left untouched. `id` is filled only
// when the final save and the reading of the entry ID both succeeded.
HRESULT SaveMessage(IMAPIFolder* folder, int round, int index, std::vector<BYTE>* id) {
    // The property values below point into this object's strings and bytes, so it has to outlive
    // the `SetProps` call.
    const Expected e = ExpectedMessage(round, index);
    LPMESSAGE message = nullptr;
    if (HRESULT hr = folder->CreateMessage(nullptr, 0, &message); FAILED(hr)) {
        return hr;
    }
    SPropValue values[5] = {};
    values[0].ulPropTag = PR_SUBJECT_A;
    values[0].Value.lpszA = const_cast<LPSTR>(e.subject.c_str());
    values[1].ulPropTag = PR_BODY_A;
    values[1].Value.lpszA = const_cast<LPSTR>(e.body.c_str());
    values[2].ulPropTag = kExtraTags[0];
    values[2].Value.l = e.number;
    values[3].ulPropTag = kExtraTags[1];
    // The `LL` makes the product 64 bits wide: number 3002 is stored as 21014, and `Whole` repeats
    // the same sum.
    values[3].Value.li.QuadPart = e.number * 7LL;
    values[4].ulPropTag = kExtraTags[2];
    // The first 16 bytes of the attachment; the smaller attachment size is 1024, so they are there
    // for each message.
    values[4].Value.bin = {16, const_cast<BYTE*>(e.attachment.data())};
    HRESULT hr = message->SetProps(5, values, nullptr);
    // The address list only points at these rows, so they must stay in scope until
    // `ModifyRecipients` has returned.
    SPropValue recipients[2][2] = {};
    const char* names[2] = {"Ann", "Bob"};
    // An ADRLIST is a header followed by a variable number of entries, so room for two is taken as
    // raw bytes. The vector owns that room and the rows live on the stack, so neither may be
    // handed to the MAPI free functions.
    std::vector<BYTE> block(CbNewADRLIST(2));
    auto* list = reinterpret_cast<LPADRLIST>(block.data());
    list->cEntries = 2;
    for (int r = 0; r < 2; ++r) {
        recipients[r][0].ulPropTag = PR_DISPLAY_NAME_A;
        recipients[r][0].Value.lpszA = const_cast<LPSTR>(names[r]);
        recipients[r][1].ulPropTag = PR_RECIPIENT_TYPE;
        recipients[r][1].Value.l = MAPI_TO;
        list->aEntries[r].cValues = 2;
        list->aEntries[r].rgPropVals = recipients[r];
    }
    if (SUCCEEDED(hr)) {
        // With flags of 0 the list given becomes the message's whole recipient list, so exactly
        // two rows are expected when it is read back.
        hr = message->ModifyRecipients(0, list);
    }
    if (SUCCEEDED(hr)) {
        LPATTACH attach = nullptr;
        ULONG num = 0;
        hr = message->CreateAttach(nullptr, 0, &num, &attach);
        if (SUCCEEDED(hr)) {
            LPSTREAM stream = nullptr;
            // The attachment is new and has no data property yet, hence `MAPI_CREATE` besides
            // write access.
            hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                      reinterpret_cast<LPUNKNOWN*>(&stream));
            if (SUCCEEDED(hr)) {
                hr = stream->Write(e.attachment.data(), static_cast<ULONG>(e.attachment.size()), nullptr);
                if (SUCCEEDED(hr)) {
                    // The data is committed level by level: the stream here, then the attachment,
                    // then the message. Each level hands its changes to the one above, so leaving
                    // out or swapping a step would save a message without its attachment data.
                    hr = stream->Commit(0);
                }
                stream->Release();
            }
            if (SUCCEEDED(hr)) {
                hr = attach->SaveChanges(0);
            }
            attach->Release();
        }
    }
    if (SUCCEEDED(hr)) {
        // The save that counts: the attachment and the properties become part of the store with
        // the message, and a kill before this point should leave no trace of it.
        hr = message->SaveChanges(0);
    }
    if (SUCCEEDED(hr)) {
        LPSPropValue entry = nullptr;
        // Asked for after the save, since a MAPI provider need not have an entry ID for a message
        // that was never saved.
        hr = HrGetOneProp(message, PR_ENTRYID, &entry);
        if (SUCCEEDED(hr)) {
            // Copied out, because the buffer that holds the bytes is freed just below.
            id->assign(entry->Value.bin.lpb, entry->Value.bin.lpb + entry->Value.bin.cb);
        }
        MAPIFreeBuffer(entry);
    }
    message->Release();
    return hr;
}

// Whether the message is whole: every value, both recipients, the attachment's bytes. Gives its
// round and index through the subject.
::testing::AssertionResult Whole(IMsgStore* store, const std::vector<BYTE>& id, int* round, int* index) {
    // `round` and `index` are written only once the subject has been read, so a caller that wants
    // to recognise a failure sets them to something impossible first, as the test does with -1.
    ULONG type = 0;
    LPMESSAGE message = nullptr;
    if (HRESULT hr = store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                      nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&message));
        FAILED(hr)) {
        return ::testing::AssertionFailure() << "cannot open " << Hex(id) << ": " << std::hex << hr;
    }
    auto result = ::testing::AssertionSuccess();
    LPSPropValue subject = nullptr;
    // A failed read ends the condition before `subject` is used. Both numbers have to parse:
    // "round 3 message 2" yields 2 conversions, and a subject cut off after "round 3" yields 1 and
    // is refused.
    if (FAILED(HrGetOneProp(message, PR_SUBJECT_A, &subject)) ||
        std::sscanf(subject->Value.lpszA, "round %d message %d", round, index) != 2) {
        result = ::testing::AssertionFailure() << Hex(id) << " has no subject";
    }
    MAPIFreeBuffer(subject);
    // Without the round and index there is nothing to compare with, so the other checks run only
    // after a good subject. Each later failure replaces the one before it, so the last one found
    // is the one reported.
    if (result) {
        const Expected e = ExpectedMessage(*round, *index);
        LPSPropValue value = nullptr;
        // Compares up to the terminating zero, so a body that was cut short differs as well as one
        // with wrong letters.
        if (FAILED(HrGetOneProp(message, PR_BODY_A, &value)) || e.body != value->Value.lpszA) {
            result = ::testing::AssertionFailure() << e.subject << ": body";
        }
        MAPIFreeBuffer(value);
        // The old buffer is gone; clearing the pointer keeps the next free from meeting it again
        // should the next read fail without setting it.
        value = nullptr;
        if (FAILED(HrGetOneProp(message, kExtraTags[1], &value)) || value->Value.li.QuadPart != e.number * 7LL) {
            result = ::testing::AssertionFailure() << e.subject << ": number";
        }
        MAPIFreeBuffer(value);
        LPMAPITABLE table = nullptr;
        ULONG rows = 0;
        // `rows` stays 0 when the table cannot be opened or counted, and the failure text then
        // says 0 recipients.
        if (FAILED(message->GetRecipientTable(0, &table)) || FAILED(table->GetRowCount(0, &rows)) || rows != 2) {
            result = ::testing::AssertionFailure() << e.subject << ": " << rows << " recipients";
        }
        if (table != nullptr) {
            table->Release();
        }
        LPATTACH attach = nullptr;
        LPSTREAM stream = nullptr;
        // Sixteen bytes more than expected, so an attachment that is too long shows up too: with
        // 1024 expected and 1030 stored, the read returns 1030 and the sizes differ.
        std::vector<BYTE> read(e.attachment.size() + 16);
        ULONG got = 0;
        // The order matters: each step uses what the step before it opened, and the bytes are
        // compared only after the count is known to match.
        if (FAILED(message->OpenAttach(0, nullptr, 0, &attach)) ||
            FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&stream))) ||
            FAILED(stream->Read(read.data(), static_cast<ULONG>(read.size()), &got)) || got != e.attachment.size() ||
            !std::equal(e.attachment.begin(), e.attachment.end(), read.begin())) {
            result = ::testing::AssertionFailure() << e.subject << ": attachment (" << got << " bytes)";
        }
        if (stream != nullptr) {
            stream->Release();
        }
        if (attach != nullptr) {
            attach->Release();
        }
    }
    message->Release();
    return result;
}

// Runs the system's sqlite3 as a separate process, so the verdict does not depend on the store's
// own code. A sound file gives exactly "ok\n"; the error output is merged in, so a complaint
// appears in the text the test prints.
std::string IntegrityCheck(const std::string& path) {
    std::FILE* pipe = ::popen(("/usr/bin/sqlite3 '" + path + "' 'PRAGMA integrity_check' 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return "sqlite3 did not start";
    }
    std::string out;
    char buffer[512];
    // A line longer than the buffer arrives in pieces, which are simply joined again.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    const int status = ::pclose(pipe);
    // The prefix guarantees that a failed run never equals "ok\n", whatever the tool printed
    // before it failed.
    return status == 0 ? out : "sqlite3 failed: " + out;
}

// The same file is carried through all rounds, and so are the records of what was announced and
// what was verified. A crash in a late round that harms a message from an early one is therefore
// noticed as well. Each round picks a way to die, runs the child, checks the file from outside,
// then opens the store and compares its rows with the records.
TEST(LocalStoreCrashTest, KilledSavesLeaveWholeMessagesOnly) {
    test::MemoryFolder directory;
    const std::string path = directory / "crash.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261214);
    const int rounds = win32::test::CrashRounds(24);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::mt19937 random(seed);
    const char* points[] = {"localstore.save.written", "localstore.commit.before", "localstore.commit.after",
                            "localstore.stream.half"};
    std::map<std::string, std::pair<int, int>> announced;  // entry ID hex -> round, index
    int killedRounds = 0;
    std::map<std::string, int> verified;  // entry ID hex -> round: found whole after an earlier round
    for (int round = 0; round < rounds; ++round) {
        CrashRoundOptions options;
        // Values 0 to 3 pick one of the four named points, and 4 picks a kill by time, so about
        // one round in five is timed.
        const unsigned mode = random() % 5;
        if (mode < 4) {
            // Gives for example "localstore.commit.before:3", with a number from 1 to 8. A point
            // that is not reached lets the child finish normally, which the checks below accept.
            options.crashPoint = std::string(points[mode]) + ":" + std::to_string(1 + random() % 8);
        } else {
            // Between 5 and 154 milliseconds.
            options.killAfterMilliseconds = 5 + static_cast<int>(random() % 150);
        }
        SCOPED_TRACE("round " + std::to_string(round) + ": " +
                     (options.crashPoint.empty() ? "killed after " + std::to_string(options.killAfterMilliseconds) + " ms"
                                                 : options.crashPoint));
        // Every object of the last check was released, so the file is closed: a child forked
        // while this process still held it would open it in a copy of this process's account of
        // the file's locks, holding none of them itself.
        ASSERT_EQ(test::DescriptorsOf(path), std::vector<std::string>{});
        // The lambda runs in the child, on a copy of this process's memory: it can read `path` and
        // `round`, but whatever it changes is lost to the parent, and only announcements come
        // back. It leaves through `_exit` on an error, which skips the exit handlers and static
        // destructors inherited from the test program. The codes 20, 21 and 22 tell which step
        // failed.
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) {
                LocalStoreOptions storeOptions;
                storeOptions.busyMilliseconds = 20000;
                LPMDB store = nullptr;
                if (FAILED(OpenLocalStore(path, storeOptions, &store))) {
                    ::_exit(20);
                }
                LPMAPIFOLDER folder = nullptr;
                if (FAILED(test::OpenSubtree(store, &folder))) {
                    ::_exit(21);
                }
                for (int index = 0; index < kMessagesPerRound; ++index) {
                    std::vector<BYTE> id;
                    if (FAILED(SaveMessage(folder, round, index, &id))) {
                        ::_exit(22);
                    }
                    // Comes after the save has returned, so an announced message must be in the
                    // file. A kill between the two leaves one saved message that was never
                    // announced.
                    announcer.Announce(Hex(id) + " " + std::to_string(index));
                }
                folder->Release();
                store->Release();
            },
            options);
        ASSERT_FALSE(result.timedOut);
        // Being killed and finishing all the saves are both fine; an exit code other than 0 means
        // a store call failed in the child and is an error of its own.
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        for (const std::string& line : result.announced) {
            const auto space = line.find(' ');
            // A line such as "0A1B 3" is cut at the space into the entry ID and index 3.
            announced[line.substr(0, space)] = {round, std::stoi(line.substr(space + 1))};
        }
        // Done before this process opens the store, so that the store's own opening has not yet
        // touched what the killed child left.
        ASSERT_EQ(IntegrityCheck(path), "ok\n");

        LPMDB store = nullptr;
        ASSERT_EQ(OpenLocalStore(path, LocalStoreOptions{}, &store), S_OK);
        LPMAPIFOLDER folder = nullptr;
        ASSERT_EQ(test::OpenSubtree(store, &folder), S_OK);
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(folder->GetContentsTable(0, &table), S_OK);
        LPSRowSet rows = nullptr;
        // One column is requested, so the entry ID is property 0 of each row below.
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        std::set<std::string> present;
        std::map<int, int> unannounced;  // round -> messages saved but not announced
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SBinary& bin = rows->aRow[i].lpProps[0].Value.bin;
            // Copied out of the row set, which is freed before the later checks.
            const std::vector<BYTE> id(bin.lpb, bin.lpb + bin.cb);
            int messageRound = -1;
            int index = -1;
            // Rows of earlier rounds are never written again: checked whole once, then for presence.
            if (const auto known = verified.find(Hex(id)); known != verified.end()) {
                messageRound = known->second;
            } else {
                // An expectation rather than an assertion, so that all damaged messages of the
                // round are listed.
                EXPECT_TRUE(Whole(store, id, &messageRound, &index));
                // Recorded even if the check failed. That does no harm, as a failure ends the
                // rounds before this entry could stand in for a real check.
                verified[Hex(id)] = messageRound;
            }
            present.insert(Hex(id));
            // Counted under the round named in the message's own subject, not the current one, so
            // the leftovers of earlier rounds are judged again each time.
            if (announced.count(Hex(id)) == 0) {
                ++unannounced[messageRound];
            }
        }
        FreeProws(rows);
        table->Release();
        folder->Release();
        store->Release();
        // Goes through the announcements of all rounds so far, not just this one.
        for (const auto& [id, where] : announced) {
            EXPECT_EQ(present.count(id), 1u) << "announced save of round " << where.first << " message " << where.second
                                             << " is gone";
        }
        for (const auto& [at, count] : unannounced) {
            // The child saves one message at a time and announces it before starting the next. If
            // it dies after the third save but before the third announcement, two are announced
            // and one is not; two unannounced messages from one round cannot come about that way.
            EXPECT_LE(count, 1) << "round " << at << " left messages no announced save wrote";
        }
        // Later rounds build on the same file, so going on would only repeat the same failure.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The rounds must have crashed somewhere, or they test nothing.
    EXPECT_GT(killedRounds, rounds / 2);
}

// ---- Folder operations

// Messages in the folder the rounds copy (SORVAN_CRASH_FOLDER_MESSAGES for another count).
int FolderMessages() {
    // Text that is not a number makes `atoi` return 0, so it falls back to 1000 just as zero and
    // negative counts do.
    const char* value = std::getenv("SORVAN_CRASH_FOLDER_MESSAGES");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 1000;
}

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII names these tests give
// their folders. A value of another type, such as an error in place of a missing name, gives an
// empty string instead of a read through the wrong union member.
std::string Narrow(const SPropValue& value) {
    std::string out;
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE) {
        for (const char16_t* c = value.Value.lpszW; *c != 0; ++c) {
            out += static_cast<char>(*c);
        }
    }
    return out;
}

// Opened for modification because the operations change the folders they open. On success the
// caller owns the reference and has to release it.
HRESULT OpenFolderById(IMsgStore* store, const std::vector<BYTE>& id, IMAPIFolder** folder) {
    ULONG type = 0;
    return store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                            nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(folder));
}

// Owns copies of its strings and IDs, so it stays valid after the row set and the table are gone.
struct FolderRow {
    std::string name;
    std::vector<BYTE> id;
    std::vector<BYTE> parent;
    LONG count = 0;
    LONG type = 0;
};

// Every folder below the IPM subtree.
std::vector<FolderRow> AllFolders(IMAPIFolder* top) {
    // An empty list also stands for a failure; the parent notices it when it looks for "Source"
    // and finds nothing.
    std::vector<FolderRow> out;
    LPMAPITABLE table = nullptr;
    // The depth flag lists folders at every level, so copies that were moved into "Archive" are
    // found as well.
    if (FAILED(top->GetHierarchyTable(CONVENIENT_DEPTH, &table))) {
        return out;
    }
    // The order of the tags fixes the indexes `v[0]` to `v[4]` used below, so the two have to
    // change together.
    SizedSPropTagArray<5> columns{5, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_PARENT_ENTRYID, PR_CONTENT_COUNT, PR_FOLDER_TYPE}};
    LPSRowSet rows = nullptr;
    if (SUCCEEDED(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows))) {
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const LPSPropValue v = rows->aRow[i].lpProps;
            FolderRow row;
            row.name = Narrow(v[0]);
            row.id.assign(v[1].Value.bin.lpb, v[1].Value.bin.lpb + v[1].Value.bin.cb);
            row.parent.assign(v[2].Value.bin.lpb, v[2].Value.bin.lpb + v[2].Value.bin.cb);
            row.count = v[3].Value.l;
            row.type = v[4].Value.l;
            out.push_back(row);
        }
        FreeProws(rows);
    }
    table->Release();
    return out;
}

// The result points into `folders` and is valid only as long as that vector lives unchanged; null
// means there is no such name.
const FolderRow* Named(const std::vector<FolderRow>& folders, const std::string& name) {
    for (const FolderRow& row : folders) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// The search folder's restriction: importance equal to the value; -1 without criteria.
LONG SearchValue(IMAPIFolder* search, HRESULT* result) {
    // No criteria is a normal state before the first search round, so that one error is turned
    // into success with the value -1; other errors are passed on through `result`.
    LPSRestriction restriction = nullptr;
    *result = search->GetSearchCriteria(0, &restriction, nullptr, nullptr);
    if (*result == MAPI_E_NOT_INITIALIZED) {
        *result = S_OK;
        return -1;
    }
    // Stays -2 when criteria exist but do not have the form the rounds set. The accepted values
    // are -1 and round numbers, so -2 fails the test.
    LONG value = -2;
    if (SUCCEEDED(*result) && restriction != nullptr && restriction->rt == RES_PROPERTY &&
        restriction->res.resProperty.ulPropTag == PR_IMPORTANCE) {
        value = restriction->res.resProperty.lpProp->Value.l;
    }
    MAPIFreeBuffer(restriction);
    return value;
}

// The folder of N messages ("Source"), made by copying its messages into itself, doubling.
void MakeSource(IMAPIFolder* top, int messages, std::vector<BYTE>* id) {
    // For 1000 messages one is created and ten copies follow: 1, 2, 4 and so on to 512, then 488
    // more. This function returns nothing because the ASSERT macros need a void function; a
    // failure ends only this function, so the caller has to ask for it.
    LPMAPIFOLDER source = nullptr;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Source"), nullptr, nullptr, 0, &source), S_OK);
    *id = test::EntryIdOf(source);
    for (int made = 0; made < messages;) {
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(source->GetContentsTable(0, &table), S_OK);
        LPSRowSet rows = nullptr;
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        ASSERT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        table->Release();
        if (rows->cRows == 0) {
            LPMESSAGE message = nullptr;
            ASSERT_EQ(source->CreateMessage(nullptr, 0, &message), S_OK);
            ASSERT_EQ(test::SetTextProp(message, PR_SUBJECT_W, u"a message of the source"), S_OK);
            ASSERT_EQ(test::SetLongProp(message, PROP_TAG(PT_LONG, 0x32E8), 1), S_OK);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
            message->Release();
            made = 1;
        } else {
            std::vector<SBinary> ids;
            // Stops at the number still missing, so the last pass does not overshoot.
            for (ULONG i = 0; i < rows->cRows && made + static_cast<int>(ids.size()) < messages; ++i) {
                // Only the pointer and the length are taken over, so the rows may not be freed
                // until `CopyMessages` has used the list.
                ids.push_back(rows->aRow[i].lpProps[0].Value.bin);
            }
            ENTRYLIST list{static_cast<ULONG>(ids.size()), ids.data()};
            ASSERT_EQ(source->CopyMessages(&list, nullptr, source, 0, nullptr, 0), S_OK);
            made += static_cast<int>(ids.size());
        }
        FreeProws(rows);
    }
    source->Release();
}

// The folders are set up once without a crash; then each round lets a child do one operation and
// compares the file with what that operation may have left. An operation that was announced must
// be visible, and one that was cut off may have happened fully or not at all.
TEST(LocalStoreCrashTest, KilledFolderOperationsAreAllOrNothing) {
    test::MemoryFolder directory;
    const std::string path = directory / "folders.db";
    const std::uint32_t seed = win32::test::CrashSeed(20261215);
    const int rounds = win32::test::CrashRounds(6);
    const int messages = FolderMessages();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (SORVAN_CRASH_SEED)");
    std::mt19937 random(seed);
    std::vector<BYTE> sourceId;
    std::vector<BYTE> archiveId;
    std::vector<BYTE> searchId;
    std::vector<BYTE> receiveId;
    {
        // The block closes the store before the first child is forked, which the descriptor check
        // at the start of each round insists on.
        LPMDB store = nullptr;
        ASSERT_EQ(OpenLocalStore(path, LocalStoreOptions{}, &store), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(test::OpenSubtree(store, &top), S_OK);
        MakeSource(top, messages, &sourceId);
        // An assertion that failed inside `MakeSource` does not stop this test by itself.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        for (auto [name, type, id] : {std::tuple{"Archive", FOLDER_GENERIC, &archiveId},
                                      std::tuple{"Finder", FOLDER_SEARCH, &searchId},
                                      std::tuple{"Inbox", FOLDER_GENERIC, &receiveId}}) {
            LPMAPIFOLDER made = nullptr;
            ASSERT_EQ(top->CreateFolder(type, const_cast<LPSTR>(name), nullptr, nullptr, 0, &made), S_OK);
            *id = test::EntryIdOf(made);
            made->Release();
        }
        ASSERT_EQ(store->SetReceiveFolder(const_cast<LPSTR>("IPM.Note"), 0, static_cast<ULONG>(receiveId.size()),
                                          reinterpret_cast<LPENTRYID>(receiveId.data())),
                  S_OK);
        top->Release();
        store->Release();
    }
    // The order matches `opNames`, and the five values match the `random() % 5` that picks one.
    enum Op { kCopy, kMove, kDelete, kEmpty, kSearch };
    const char* opNames[] = {"copy", "move", "delete", "empty", "search"};
    std::set<LONG> criteriaSet{-1};  // every value a round may have left (-1: none yet)
    // The criteria found in the file at the end of the previous round.
    LONG lastDone = -1;
    int killedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        // The first round is a copy killed before its commit, so the rounds crash at least once
        // however fast the others run (an optimised build may end before a kill by time, and a
        // point may lie on a path the round's operation does not take).
        const Op op = round == 0 ? kCopy : static_cast<Op>(random() % 5);
        CrashRoundOptions options;
        if (round == 0) {
            options.crashPoint = "localstore.commit.before:1";
        } else if (random() % 2 == 0) {
            options.crashPoint = std::string(random() % 2 ? "localstore.commit.before" : "localstore.commit.after") + ":" +
                                 std::to_string(1 + random() % 2);
        } else {
            // Between 5 and 304 milliseconds.
            options.killAfterMilliseconds = 5 + static_cast<int>(random() % 300);
        }
        SCOPED_TRACE("round " + std::to_string(round) + " " + opNames[op] + ": " +
                     (options.crashPoint.empty() ? "killed after " + std::to_string(options.killAfterMilliseconds) + " ms"
                                                 : options.crashPoint));
        // The round number makes the name unique, so a lookup by this name cannot hit a copy from
        // another round.
        const std::string copyName = "Copy " + std::to_string(round);
        // Entered before the child runs, because a kill after the commit but before the
        // announcement still leaves the new criteria in the file.
        if (op == kSearch) {
            criteriaSet.insert(round);
        }
        ASSERT_EQ(test::DescriptorsOf(path), std::vector<std::string>{});  // as in the rounds of saves
        const CrashRound result = win32::test::RunCrashRound(
            [&](Announcer& announcer) {
                LocalStoreOptions storeOptions;
                storeOptions.busyMilliseconds = 20000;
                LPMDB store = nullptr;
                LPMAPIFOLDER top = nullptr;
                if (FAILED(OpenLocalStore(path, storeOptions, &store)) || FAILED(test::OpenSubtree(store, &top))) {
                    ::_exit(20);
                }
                // The child reads the folders from the file itself, since earlier rounds may or
                // may not have completed their operation.
                const std::vector<FolderRow> folders = AllFolders(top);
                // The newest copy still there (a round's own, or the source when there is none).
                const FolderRow* latest = nullptr;
                for (const FolderRow& row : folders) {
                    // True only when the name starts with "Copy ", so "Source", "Archive" and
                    // "Inbox" are never moved, deleted or emptied.
                    if (row.name.rfind("Copy ", 0) == 0) {
                        latest = &row;
                    }
                }
                HRESULT hr = S_OK;
                LPMAPIFOLDER parent = nullptr;
                LPMAPIFOLDER target = nullptr;
                switch (op) {
                    case kCopy:
                        hr = top->CopyFolder(static_cast<ULONG>(sourceId.size()),
                                             reinterpret_cast<LPENTRYID>(sourceId.data()), nullptr, top,
                                             const_cast<LPSTR>(copyName.c_str()), 0, nullptr, COPY_SUBFOLDERS);
                        break;
                    case kMove:
                    case kDelete:
                    case kEmpty:
                        // With no copy left there is nothing to do: `hr` is still S_OK and the
                        // child announces "done" without having changed anything.
                        if (latest == nullptr) {
                            break;
                        }
                        // Moving and deleting are calls on the folder that contains the copy, and
                        // that may be the subtree or "Archive" depending on earlier moves.
                        if (FAILED(hr = OpenFolderById(store, latest->parent, &parent))) {
                            break;
                        }
                        if (op == kMove) {
                            LPMAPIFOLDER archive = nullptr;
                            // A copy in "Archive" goes back to the top and any other goes into
                            // "Archive", so a repeated move always has a different destination.
                            const bool inArchive = latest->parent == archiveId;
                            hr = OpenFolderById(store, inArchive ? test::EntryIdOf(top) : archiveId, &archive);
                            if (SUCCEEDED(hr)) {
                                hr = parent->CopyFolder(static_cast<ULONG>(latest->id.size()),
                                                        reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(latest->id.data())),
                                                        nullptr, archive, nullptr, 0, nullptr, FOLDER_MOVE);
                                archive->Release();
                            }
                        } else if (op == kDelete) {
                            // Without the two flags MAPI refuses to delete a folder that still
                            // holds messages or subfolders.
                            hr = parent->DeleteFolder(static_cast<ULONG>(latest->id.size()),
                                                      reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(latest->id.data())),
                                                      0, nullptr, DEL_MESSAGES | DEL_FOLDERS);
                        } else if (SUCCEEDED(hr = OpenFolderById(store, latest->id, &target))) {
                            // The folder itself stays, with no messages; this is why a count of 0
                            // is accepted below.
                            hr = target->EmptyFolder(0, nullptr, 0);
                        }
                        break;
                    case kSearch: {
                        if (FAILED(hr = OpenFolderById(store, searchId, &target))) {
                            break;
                        }
                        SPropValue value{};
                        value.ulPropTag = PR_IMPORTANCE;
                        // The round number serves as the value searched for, so the criteria read
                        // back tell which round set them.
                        value.Value.l = round;
                        SRestriction restriction{};
                        restriction.rt = RES_PROPERTY;
                        restriction.res.resProperty.relop = RELOP_EQ;
                        restriction.res.resProperty.ulPropTag = PR_IMPORTANCE;
                        restriction.res.resProperty.lpProp = &value;
                        SBinary bin{static_cast<ULONG>(sourceId.size()), sourceId.data()};
                        // The search covers one folder, "Source". The list, the restriction and
                        // the value are locals that point to one another and must all live until
                        // `SetSearchCriteria` returns.
                        ENTRYLIST scope{1, &bin};
                        hr = target->SetSearchCriteria(&restriction, &scope, 0);
                        break;
                    }
                }
                if (FAILED(hr)) {
                    ::_exit(23);
                }
                announcer.Announce("done");
                // Each operation opens only the folders it needs, so these two may still be null.
                if (target != nullptr) {
                    target->Release();
                }
                if (parent != nullptr) {
                    parent->Release();
                }
                top->Release();
                store->Release();
            },
            options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.killed || result.exitCode == 0) << "exit " << result.exitCode;
        killedRounds += result.killed ? 1 : 0;
        // The child announces one thing, after its operation returned, so any announcement at all
        // means the operation had finished.
        const bool done = !result.announced.empty();
        ASSERT_EQ(IntegrityCheck(path), "ok\n");

        LPMDB store = nullptr;
        ASSERT_EQ(OpenLocalStore(path, LocalStoreOptions{}, &store), S_OK);
        LPMAPIFOLDER top = nullptr;
        ASSERT_EQ(test::OpenSubtree(store, &top), S_OK);
        const std::vector<FolderRow> folders = AllFolders(top);
        for (const FolderRow& row : folders) {
            // With 1000 messages, a copy that holds 400 is a half-done operation and fails. Search
            // folders are left out, since their count depends on what matches the criteria.
            if (row.type != FOLDER_SEARCH) {
                EXPECT_TRUE(row.count == 0 || row.count == messages) << row.name << " holds " << row.count;
            }
        }
        const FolderRow* source = Named(folders, "Source");
        ASSERT_NE(source, nullptr);
        // No operation takes messages out of the source, so it has to be full after each round.
        EXPECT_EQ(source->count, messages);
        // Only an announced copy has to exist. One that was killed earlier may be missing, and if
        // it is there the loop above has already checked its count.
        if (op == kCopy && done) {
            const FolderRow* copy = Named(folders, copyName);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->count, messages);
        }
        LPMAPIFOLDER search = nullptr;
        ASSERT_EQ(OpenFolderById(store, searchId, &search), S_OK);
        HRESULT hr = S_OK;
        const LONG criteria = SearchValue(search, &hr);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(criteriaSet.count(criteria), 1u) << "criteria " << criteria;
        if (op == kSearch && done) {
            EXPECT_EQ(criteria, round);
        }
        // With 2 as the last value, a search round 5 may leave 2 or 5, while a move or a copy may
        // leave only 2.
        EXPECT_TRUE(criteria == lastDone || criteria == (op == kSearch ? round : lastDone))
            << "criteria " << criteria << ", last set " << lastDone;
        // Taken from the file and not from the announcement, because a search round killed after
        // its commit has changed the criteria without saying so.
        lastDone = criteria;
        search->Release();
        ULONG cb = 0;
        LPENTRYID entry = nullptr;
        // Nothing was set for this subclass, so the lookup falls back to the longest matching
        // prefix, "IPM.Note", and must give the folder set for it at the start.
        ASSERT_EQ(store->GetReceiveFolder(const_cast<LPSTR>("IPM.Note.Sub"), 0, &cb, &entry, nullptr), S_OK);
        EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(entry), reinterpret_cast<BYTE*>(entry) + cb), receiveId);
        MAPIFreeBuffer(entry);
        top->Release();
        store->Release();
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // A weaker demand than in the rounds of saves: the copy in round 0 is the one that is meant to
    // crash for certain.
    EXPECT_GT(killedRounds, 0);
}

}  // namespace
}  // namespace mapi::localstore
