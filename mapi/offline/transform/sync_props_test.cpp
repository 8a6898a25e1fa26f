// SyncProps between messages of two stores that give one name different identifiers, each test
// over two pairs: two real local store files, and two in-memory stores (copying through the host's
// generic copy, which works through the objects' interfaces only). The edge cases as one table,
// every standard list once, the failure of each step in turn through the fault decorators
// (counting the calls of a copy), and random property sets.
#include "mapi/offline/transform/sync_props.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/host/object_copy.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using mapi::localstore::test::Ref;
using mapi::localstore::test::SetLongProp;
using mapi::localstore::test::SetTextProp;

// A tag holds the property identifier in its high 16 bits and the type in its low 16: 0x3004001F
// is identifier 0x3004 with type 0x001F, PT_UNICODE. The two display-name tags share identifier
// 0x3001 and differ in type alone, 0x001E for 8-bit text and 0x001F for Unicode, which the cases
// on exclusion by identifier depend on.
constexpr ULONG kCommentTag = 0x3004001F;
constexpr ULONG kImportanceTag = 0x00170003;
constexpr ULONG kDisplayNameA = 0x3001001E;
constexpr ULONG kDisplayNameW = 0x3001001F;

// The tag of a named property (public strings) on the object's store, with `type`.
ULONG NamedTag(IMAPIProp* object, const std::u16string& name, ULONG type) {
    MAPINAMEID id{};
    // MAPINAMEID takes non-const pointers, so the GUID is copied to a local and the name's
    // constness is cast away. Both need to live just until GetIDsFromNames returns.
    GUID guid = PS_PUBLIC_STRINGS;
    id.lpguid = &guid;
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = const_cast<LPWSTR>(name.c_str());
    LPMAPINAMEID names[] = {&id};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE registers a name the store has not seen. A check that calls this therefore gets
    // a valid tag even when the copy never created the name, so the value read under the tag is
    // the proof, not the tag itself.
    EXPECT_EQ(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    // The lookup is asked for identifiers, so the caller's type is combined with the identifier
    // part of the answer. A failed lookup gives 0, which no test uses as a real tag.
    const ULONG tag = tags != nullptr ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

// The value points straight into the caller's string rather than at a copy, so `bytes` has to stay
// alive for the call. Its length goes in `cb`, so zero bytes inside the data are kept.
HRESULT SetBinary(IMAPIProp* object, ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return HrSetOneProp(object, &value);
}

// A property's bytes read through a stream (any size); empty with `found` false when absent.
std::string ReadStream(IMAPIProp* object, ULONG tag, bool* found = nullptr) {
    Ref<IStream> stream;
    // A stream is asked for because a property read refuses values past the stores' size line,
    // while a stream reads small and large values alike.
    const HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&stream));
    if (found != nullptr) {
        *found = SUCCEEDED(hr);
    }
    std::string bytes;
    if (FAILED(hr)) {
        return bytes;
    }
    char chunk[65536];
    for (;;) {
        ULONG read = 0;
        // A read of zero bytes marks the end of the stream. A failing read ends the loop too and
        // leaves the string short, which a comparison with the expected bytes then shows.
        if (FAILED(stream->Read(chunk, sizeof chunk, &read)) || read == 0) {
            break;
        }
        bytes.append(chunk, read);
    }
    return bytes;
}

// Writes a property of any size through a stream and commits it.
void WriteStream(IMAPIProp* object, ULONG tag, const std::string& bytes) {
    Ref<IStream> stream;
    // MAPI_CREATE makes the property if the object lacks it, and MAPI_MODIFY opens the stream for
    // writing. ASSERT_EQ returns from the enclosing function, which is why this helper is void.
    ASSERT_EQ(object->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(&stream)),
              S_OK);
    // Writes go in pieces of at most 1 MiB: a text of 2 MiB + 18 bytes takes three writes, of 1
    // MiB, 1 MiB and 18 bytes. Empty input skips the loop and goes straight to the commit.
    for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(1 << 20, bytes.size() - at));
        ULONG written = 0;
        ASSERT_EQ(stream->Write(bytes.data() + at, n, &written), S_OK);
    }
    ASSERT_EQ(stream->Commit(0), S_OK);
}

// MAPI_E_NOT_ENOUGH_MEMORY counts as present, because it is the answer for a property that exists
// but is too large to return by value.
bool Has(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(object, tag, &value);
    MAPIFreeBuffer(value);
    return hr == S_OK || hr == MAPI_E_NOT_ENOUGH_MEMORY;
}

// An absent or unreadable property gives -1, so the tests store other numbers and a missing value
// cannot pass for an expected one.
LONG Long(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    LONG result = -1;
    if (HrGetOneProp(object, tag, &value) == S_OK) {
        result = value->Value.l;
    }
    MAPIFreeBuffer(value);
    return result;
}

std::u16string Text(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::u16string result;
    // The type is changed to Unicode whatever the caller passes, so an 8-bit tag of the same
    // property can be used as well. An absent property and an empty text both come back as an
    // empty string.
    if (HrGetOneProp(object, CHANGE_PROP_TYPE(tag, PT_UNICODE), &value) == S_OK) {
        result = value->Value.lpszW;
    }
    MAPIFreeBuffer(value);
    return result;
}

int AttachmentCount(IMessage* message) {
    Ref<IMAPITable> table;
    // A table that cannot be opened gives -1, which keeps it apart from 0, a message whose table
    // opens without rows. The failed-attachments case relies on that difference.
    if (message->GetAttachmentTable(0, &table) != S_OK) {
        return -1;
    }
    ULONG rows = 0;
    EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
    return static_cast<int>(rows);
}

void AddAttachment(IMessage* message, const std::string& data) {
    Ref<IAttach> attach;
    ULONG number = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
    ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    ASSERT_EQ(SetBinary(attach.get(), PR_ATTACH_DATA_BIN, data), S_OK);
    // An attachment becomes part of its message when its own changes are saved, so this has to
    // come after its properties are set. The message itself stays open and unsaved, and SyncProps
    // reads it in that state.
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
}

// Matches a part of a line, so callers can name the few words that identify a path through
// SyncProps without repeating the values logged around them.
bool Logged(const testing::ScopedLogCapture& capture, const std::string& words) {
    for (const testing::CapturedLine& line : capture.Lines()) {
        if (line.text.find(words) != std::string::npos) {
            return true;
        }
    }
    return false;
}

enum class StoreKind { kLocalFiles, kMemory };

// Past this size a value is read as a stream: the local store's line, which the in-memory stores
// are given too.
constexpr std::size_t kStreamLine = 1024 * 1024;

// Each TEST_P body runs once for each StoreKind, copying from the local store to the server store.
// Besides its own checks, every test is held to one rule: after all objects are released, the
// number of live MAPI blocks is what it was before the stores were opened.
class SyncPropsTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        // The count is taken before the stores open. Taken later, it would include blocks the
        // in-memory stores hold, and the comparison in TearDown could not come out equal.
        liveBlocks_ = mapi::test::LiveBlockCount();
        OpenStores();
    }
    void TearDown() override {
        // The stores have to go first, since the in-memory ones keep their values as MAPI blocks
        // until they are released.
        CloseStores();
        EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "MAPI memory was left behind";
    }

    // Called by SetUp and again by ExpectNoBlockLeft between the cases of a table, so everything a
    // case needs from the stores has to be set up here and not in SetUp.
    void OpenStores() {
        if (GetParam() == StoreKind::kLocalFiles) {
            ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &localStore_),
                      S_OK);
            ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/server.db", {}, &serverStore_),
                      S_OK);
        } else {
            for (IMsgStore** store : {&localStore_, &serverStore_}) {
                mapi::test::MemoryStore* memory = mapi::test::MemoryStore::Create();
                // Both in-memory stores get the same settings. With the host's copy functions
                // installed, the bulk copy runs through the interfaces of the source and
                // destination, so the second pair exercises a different copy path from the local
                // store's own.
                memory->UseGenericCopy({&mapi::host::CopyObject, &mapi::host::CopyObjectProps});
                memory->ObjectsAnswerNames(true);
                memory->SetLargeValueLimit(kStreamLine);
                *store = memory;
            }
        }
        // The local store names three others first: one name, two identifiers.
        for (const char16_t* name : {u"first", u"second", u"third"}) {
            (void)NamedTag(localStore_.get(), name, PT_LONG);
        }
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(localStore_.get(), &localFolder_), S_OK);
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(serverStore_.get(), &serverFolder_), S_OK);
        // CallsOfOneCopy works on this ready-made pair. The other tests create their own messages
        // in the two folders, because they need a new pair for each case or round.
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &source_), S_OK);
        ASSERT_EQ(serverFolder_->CreateMessage(nullptr, 0, &destination_), S_OK);
    }
    void CloseStores() {
        // Messages are released before their folders, and folders before their stores, so no
        // object outlives the one it was opened from.
        source_.Reset();
        destination_.Reset();
        localFolder_.Reset();
        serverFolder_.Reset();
        localStore_.Reset();
        serverStore_.Reset();
    }

    // After one case of a table, taken with `beforeCopy` the count just before its SyncProps: no
    // MAPI block left behind. The local store keeps its values in its file, so the count must be
    // back to `beforeCopy`. The in-memory stores keep every value as a MAPI block and their
    // messages until they go, so the case's messages and both stores are released, the count
    // must be the one from before any store was opened, and new stores are opened for the next
    // case.
    void ExpectNoBlockLeft(std::int64_t beforeCopy, Ref<IMessage>& source, Ref<IMessage>& destination) {
        // The references are taken by reference so that the caller's own handles are let go here.
        // A caller that wrapped the messages in decorators has to release those first, or the
        // messages would stay alive and the count would be off.
        source.Reset();
        destination.Reset();
        if (GetParam() == StoreKind::kLocalFiles) {
            EXPECT_EQ(mapi::test::LiveBlockCount(), beforeCopy) << "SyncProps left MAPI memory behind";
            return;
        }
        // Closing also drops the folders, so after this call the next case gets new folder objects
        // through the members. A folder pointer saved before the call must not be used again.
        CloseStores();
        EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "the case left MAPI memory behind";
        OpenStores();
    }

    // Members are destroyed in reverse order of declaration, so placing the directory before the
    // stores keeps the files' directory in existence until the store references are gone.
    win32::test::TemporaryDirectory directory_;
    Ref<IMsgStore> localStore_;
    Ref<IMsgStore> serverStore_;
    Ref<IMAPIFolder> localFolder_;
    Ref<IMAPIFolder> serverFolder_;
    Ref<IMessage> source_;
    Ref<IMessage> destination_;
    // The number of live MAPI blocks before any store was opened. It is set once for each test and
    // stays the baseline even when the stores are closed and reopened between cases.
    std::int64_t liveBlocks_ = 0;
};

// One row of the table: `prepare` fills two new messages, the middle fields become the arguments
// of one SyncProps call that must return S_OK, and `check` looks at the result and at what was
// logged.
struct EdgeCase {
    const char* name;
    std::function<void(IMessage* source, IMessage* destination)> prepare;
    // Passed on as it is. Null means no exclude list at all.
    const SPropTagArray* exclude;
    std::vector<ULONG> only;  // empty: none
    // The rows give these as three bare values in this order, the order of the last parameters of
    // SyncProps: `false, true, false` forces the attachments and nothing else.
    bool forceBody, forceAttach, ignoreSetErrors;
    std::function<void(IMessage* source, IMessage* destination, const testing::ScopedLogCapture& log)> check;
};

TEST_P(SyncPropsTest, EdgeCasesOverTwoStores) {
    static const SizedSPropTagArray<1> excludeNarrowName = {1, {kDisplayNameA}};
    // This is 2,097,170 bytes, or 1,048,585 UTF-16 units that each read 0x6262. It is well past
    // the 1 MiB line, so the plain body cannot be fetched by a property read.
    const std::string bigBody(2 * 1024 * 1024 + 18, 'b');  // UTF-16 text, even
    // Five bytes past the line, 1,048,581 in all. RTF is binary, so an odd length is allowed here,
    // unlike in the body.
    const std::string bigRtf(1024 * 1024 + 5, 'r');
    const EdgeCase cases[] = {
        {"a destination property the source lacks is deleted unless excluded (any type)",
         [](IMessage* s, IMessage* d) {
             ASSERT_EQ(SetTextProp(s, PR_SUBJECT_W, u"from source"), S_OK);
             ASSERT_EQ(SetTextProp(d, kCommentTag, u"stale"), S_OK);
             // The exclude list names the 8-bit tag 0x3001001E while the destination holds the
             // Unicode one, 0x3001001F. The text survives only if exclusion goes by identifier and
             // not by the whole tag.
             ASSERT_EQ(SetTextProp(d, kDisplayNameW, u"kept"), S_OK);
         },
         reinterpret_cast<const SPropTagArray*>(&excludeNarrowName),
         {},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_EQ(Text(d, PR_SUBJECT_W), u"from source");
             EXPECT_FALSE(Has(d, kCommentTag));
             EXPECT_EQ(Text(d, kDisplayNameW), u"kept");
         }},
        {"with only, only the listed properties the source lacks are deleted",
         [](IMessage* s, IMessage* d) {
             ASSERT_EQ(SetTextProp(s, PR_SUBJECT_W, u"listed"), S_OK);
             ASSERT_EQ(SetTextProp(d, kCommentTag, u"listed, gone from the source"), S_OK);
             // The source lacks the importance too, but `only` does not list it, so it must still
             // be 2 afterwards. The comment is also missing from the source, but it is listed and
             // has to go.
             ASSERT_EQ(SetLongProp(d, kImportanceTag, 2), S_OK);
         },
         nullptr,
         {PR_SUBJECT_W, kCommentTag},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_EQ(Text(d, PR_SUBJECT_W), u"listed");
             EXPECT_FALSE(Has(d, kCommentTag));
             EXPECT_EQ(Long(d, kImportanceTag), 2);
         }},
        {"a named property is written under the destination's identifier for its name",
         [](IMessage* s, IMessage* d) {
             ASSERT_EQ(SetLongProp(s, NamedTag(s, u"colour", PT_LONG), 7), S_OK);
             // The destination starts with 1 so that a 7 afterwards shows the value was
             // overwritten, not merely that the name was known there.
             ASSERT_EQ(SetLongProp(d, NamedTag(d, u"colour", PT_LONG), 1), S_OK);
         },
         nullptr,
         {},
         false,
         false,
         false,
         [](IMessage* s, IMessage* d, const testing::ScopedLogCapture&) {
             // Confirms the premise of the case: with equal identifiers in both stores, a copy
             // that ignored names would pass as well. The three names registered first in
             // OpenStores keep the two apart.
             EXPECT_NE(PROP_ID(NamedTag(s, u"colour", PT_LONG)), PROP_ID(NamedTag(d, u"colour", PT_LONG)));
             EXPECT_EQ(Long(d, NamedTag(d, u"colour", PT_LONG)), 7);
         }},
        {"a named property new to the destination's store gets a name there",
         [](IMessage* s, IMessage*) { ASSERT_EQ(SetLongProp(s, NamedTag(s, u"fresh", PT_LONG), 3), S_OK); },
         nullptr,
         {},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             // NamedTag would create the name here if the copy had not, and the new tag would then
             // read as -1. Reading 3 shows that the copy registered the name and wrote the value
             // under it.
             EXPECT_EQ(Long(d, NamedTag(d, u"fresh", PT_LONG)), 3);
         }},
        {"only the body: nothing but the body is copied",
         [](IMessage* s, IMessage*) {
             ASSERT_EQ(SetTextProp(s, PR_BODY_W, u"plain text"), S_OK);
             ASSERT_EQ(SetTextProp(s, PR_SUBJECT_W, u"not asked for"), S_OK);
             // Asking for the plain body brings the HTML form along, as the check requires; the
             // subject is the property that has to stay behind.
             ASSERT_EQ(SetBinary(s, PR_HTML, "<p>html</p>"), S_OK);
         },
         nullptr,
         {PR_BODY_W},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_EQ(Text(d, PR_BODY_W), u"plain text");
             EXPECT_EQ(ReadStream(d, PR_HTML), "<p>html</p>");
             EXPECT_FALSE(Has(d, PR_SUBJECT_W));
         }},
        {"only the attachment table: the bulk copy carries it",
         [](IMessage* s, IMessage*) {
             AddAttachment(s, "one");
             AddAttachment(s, "two");
         },
         nullptr,
         {PR_MESSAGE_ATTACHMENTS},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) { EXPECT_EQ(AttachmentCount(d), 2); }},
        {"an attached message's named property reaches the other store under its name",
         [](IMessage* s, IMessage*) {
             Ref<IAttach> attach;
             ULONG number = 0;
             ASSERT_EQ(s->CreateAttach(nullptr, 0, &number, &attach), S_OK);
             ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG), S_OK);
             Ref<IMessage> inner;
             // MAPI_CREATE with MAPI_MODIFY makes the embedded message inside an attachment whose
             // method was set to ATTACH_EMBEDDED_MSG just before.
             ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                            reinterpret_cast<LPUNKNOWN*>(&inner)),
                       S_OK);
             ASSERT_EQ(SetLongProp(inner.get(), NamedTag(inner.get(), u"inner colour", PT_LONG), 5), S_OK);
             // Saved from the inside out: the inner message first, then the attachment that holds
             // it. In the other order the attachment would be saved without the inner message's
             // property.
             ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
             ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
         },
         nullptr,
         {PR_MESSAGE_ATTACHMENTS},
         false,
         false,
         false,
         [](IMessage* s, IMessage* d, const testing::ScopedLogCapture&) {
             ASSERT_EQ(AttachmentCount(d), 1);
             Ref<IAttach> attach;
             // The destination started without attachments and one was copied, so it carries
             // number 0.
             ASSERT_EQ(d->OpenAttach(0, nullptr, 0, &attach), S_OK);
             Ref<IMessage> inner;
             ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                            reinterpret_cast<LPUNKNOWN*>(&inner)),
                       S_OK);
             // The names are looked up on the outer messages, because identifiers belong to a
             // store and hold for the messages nested in it too.
             const ULONG sourceTag = NamedTag(s, u"inner colour", PT_LONG);
             const ULONG tag = NamedTag(d, u"inner colour", PT_LONG);  // the same store's names
             ASSERT_NE(PROP_ID(tag), PROP_ID(sourceTag));
             EXPECT_EQ(Long(inner.get(), tag), 5);
             // A copy that carried the identifier over unchanged would leave the 5 under the
             // source's tag, where the destination's store has another meaning for it or none.
             // Both the right place and the absence from the wrong one are checked.
             EXPECT_FALSE(Has(inner.get(), sourceTag));
         }},
        {"forceAttach with a copy list empty after the body step still copies the attachments",
         [](IMessage* s, IMessage*) {
             ASSERT_EQ(SetTextProp(s, PR_BODY_W, u"with attachments"), S_OK);
             // `only` lists just the plain body, so once the body step has dealt with it nothing
             // remains for the bulk copy. The attachment must still arrive, because forceAttach
             // asks for it separately.
             AddAttachment(s, "asked for");
         },
         nullptr,
         {PR_BODY_W},
         false,
         true,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_EQ(Text(d, PR_BODY_W), u"with attachments");
             EXPECT_EQ(AttachmentCount(d), 1);
         }},
        {"a body too large for a property read goes through streams",
         [&bigBody](IMessage* s, IMessage*) { WriteStream(s, PR_BODY_W, bigBody); },
         MessageSyncExcludeTags().Array(),
         {},
         true,
         false,
         false,
         [&bigBody](IMessage*, IMessage* d, const testing::ScopedLogCapture& log) {
             // The comparison is made inside EXPECT_TRUE so that a mismatch does not print two
             // megabytes of text, as EXPECT_EQ would.
             EXPECT_TRUE(ReadStream(d, PR_BODY_W) == bigBody);
             // The copied bytes would be the same by either route, so the log line is what shows
             // that the stream path was taken.
             EXPECT_TRUE(Logged(log, "body stream synchronized"));
         }},
        {"a body that fits is written as a property",
         [](IMessage* s, IMessage*) { ASSERT_EQ(SetTextProp(s, PR_BODY_W, u"small"), S_OK); },
         MessageSyncExcludeTags().Array(),
         {},
         true,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture& log) {
             EXPECT_EQ(Text(d, PR_BODY_W), u"small");
             // The counterpart of the stream case: a five-character body has to take the property
             // path, and the log words tell the two apart.
             EXPECT_TRUE(Logged(log, "body property synchronized"));
         }},
        {"an RTF only readable as a stream is streamed and marked not in sync",
         [&bigRtf](IMessage* s, IMessage* d) {
             WriteStream(s, PR_RTF_COMPRESSED, bigRtf);
             SPropValue inSync{};
             inSync.ulPropTag = PR_RTF_IN_SYNC;
             // The destination starts out marked in sync, so the 0 expected afterwards must have
             // been written by the copy and cannot be a mark left over from before.
             inSync.Value.b = TRUE;
             ASSERT_EQ(HrSetOneProp(d, &inSync), S_OK);
         },
         MessageSyncExcludeTags().Array(),
         {},
         true,
         false,
         false,
         [&bigRtf](IMessage*, IMessage* d, const testing::ScopedLogCapture& log) {
             EXPECT_TRUE(ReadStream(d, PR_RTF_COMPRESSED) == bigRtf);
             EXPECT_EQ(Long(d, PR_RTF_IN_SYNC), 0);
             EXPECT_TRUE(Logged(log, "source rtf property not found; use rtf stream"));
         }},
        {"with only, a changed RTF asks for the body although the list excludes it",
         [](IMessage* s, IMessage*) {
             ASSERT_EQ(SetTextProp(s, PR_BODY_W, u"text of the rtf"), S_OK);
             // The modified-message list excludes PR_RTF_COMPRESSED itself, and `only` names
             // nothing else. Both the RTF and the plain body must arrive all the same, so here
             // `only` outweighs the exclude list and draws the body in.
             ASSERT_EQ(SetBinary(s, PR_RTF_COMPRESSED, "rtf bytes"), S_OK);
         },
         MessageModifiedExcludeTags().Array(),
         {PR_RTF_COMPRESSED},
         false,
         false,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_EQ(Text(d, PR_BODY_W), u"text of the rtf");
             EXPECT_EQ(ReadStream(d, PR_RTF_COMPRESSED), "rtf bytes");
         }},
        {"private synchronisation properties are neither copied nor deleted",
         [](IMessage* s, IMessage* d) {
             ASSERT_EQ(SetBinary(s, PR_REMOTE_OBJECT_ENTRYID, "source's"), S_OK);
             // Each side holds a private property the other lacks. The source's must not appear in
             // the destination, and the destination's must not be deleted as something missing
             // from the source, even with body and attachments forced.
             ASSERT_EQ(SetLongProp(d, PR_OFFLINE_ACTIONS, 5), S_OK);
         },
         MessageSyncExcludeTags().Array(),
         {},
         true,
         true,
         false,
         [](IMessage*, IMessage* d, const testing::ScopedLogCapture&) {
             EXPECT_FALSE(Has(d, PR_REMOTE_OBJECT_ENTRYID));
             EXPECT_EQ(Long(d, PR_OFFLINE_ACTIONS), 5);
         }},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IMessage> source;
        Ref<IMessage> destination;
        // New messages for each case, since a property left by an earlier one would be deleted,
        // kept or copied by the next and blur its result.
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &source), S_OK);
        ASSERT_EQ(serverFolder_->CreateMessage(nullptr, 0, &destination), S_OK);
        c.prepare(source.get(), destination.get());
        // Taken after `prepare`, so for the local store the comparison covers SyncProps and the
        // check, not the blocks the setup used.
        const std::int64_t before = mapi::test::LiveBlockCount();
        // The capture starts after `prepare`, so the lines a check looks for come from this
        // SyncProps call.
        testing::ScopedLogCapture log;
        // Lays out an SPropTagArray in plain ULONGs: the count first, then the tags. The braces
        // matter, as they make one element holding the count, where parentheses would make that
        // many zeros. For two tags the result is {2, PR_SUBJECT_W, kCommentTag}.
        std::vector<ULONG> only{static_cast<ULONG>(c.only.size())};
        only.insert(only.end(), c.only.begin(), c.only.end());
        PropertyTransformer plain;
        // An empty `only` is passed as null and not as an array of zero tags, so the two ways of
        // saying "nothing listed" are not mixed up.
        EXPECT_EQ(SyncProps(source.get(), destination.get(), &plain, c.exclude,
                            c.only.empty() ? nullptr : reinterpret_cast<const SPropTagArray*>(only.data()),
                            c.forceBody, c.forceAttach, c.ignoreSetErrors),
                  S_OK);
        c.check(source.get(), destination.get(), log);
        ExpectNoBlockLeft(before, source, destination);
    }
}

// The message every failure case starts from: a subject, a named property both stores know, a
// small plain body, HTML and RTF, one attachment; the destination holds a named property of its
// own and a comment the source lacks.
void PrepareFailureCase(IMessage* source, IMessage* destination) {
    ASSERT_EQ(SetTextProp(source, PR_SUBJECT_W, u"subject"), S_OK);
    // The same name gets 7 here and 1 in the destination, so a check can tell a written value from
    // an untouched one.
    ASSERT_EQ(SetLongProp(source, NamedTag(source, u"colour", PT_LONG), 7), S_OK);
    ASSERT_EQ(SetTextProp(source, PR_BODY_W, u"plain"), S_OK);
    ASSERT_EQ(SetBinary(source, PR_HTML, "<p>html</p>"), S_OK);
    ASSERT_EQ(SetBinary(source, PR_RTF_COMPRESSED, "rtf"), S_OK);
    AddAttachment(source, "attached");
    ASSERT_EQ(SetLongProp(destination, NamedTag(destination, u"colour", PT_LONG), 1), S_OK);
    // The source has no property of this name. A 9 that is still there after a failed call shows
    // that SyncProps left the destination's named properties alone when it could not compare the
    // names.
    ASSERT_EQ(SetLongProp(destination, NamedTag(destination, u"own", PT_LONG), 9), S_OK);
    // Missing from the source, so a complete copy deletes it. Whether it is still there tells the
    // checks if the delete step took effect.
    ASSERT_EQ(SetTextProp(destination, kCommentTag, u"stale"), S_OK);
}

// One row makes a single call fail, on one side, and states both what SyncProps must return and
// what must have reached the destination regardless. `check` gets the undecorated message.
struct FailureCase {
    const char* name;
    bool onSource;  // else the destination's call fails
    const char* method;
    // Counted from 1 over the calls of this method on the decorated object. On the source,
    // GetProps call 1 reads the entry identifier for the log, 2 the named values and 3 the plain
    // body, so a new or reordered read in SyncProps means these numbers have to change.
    int nth;
    bool ignoreSetErrors;
    HRESULT expected;
    std::function<void(IMessage* destination)> check;
};

TEST_P(SyncPropsTest, EachStepFailingInTurn) {
    // Every injected failure uses this one code, so a returned error equal to it is the injected
    // one carried through, not another error met on the way.
    constexpr HRESULT kFault = MAPI_E_DISK_ERROR;
    auto ownKept = [](IMessage* d) { EXPECT_EQ(Long(d, NamedTag(d, u"own", PT_LONG)), 9); };
    // Shared by most of the later rows: the subject stands for the ordinary properties and the
    // count for the attachments. Together they show that one failed step did not stop the steps
    // after it.
    auto copied = [](IMessage* d) {
        EXPECT_EQ(Text(d, PR_SUBJECT_W), u"subject");
        EXPECT_EQ(AttachmentCount(d), 1);
    };
    const FailureCase cases[] = {
        {"the source's property list", true, "IMessage::GetPropList", 1, false, kFault,
         [](IMessage* d) { EXPECT_FALSE(Has(d, PR_SUBJECT_W)); }},
        {"the destination's property list", false, "IMessage::GetPropList", 1, false, kFault,
         [](IMessage* d) { EXPECT_TRUE(Has(d, kCommentTag)); }},
        {"the source's names: the destination's named properties stay", true, "IMessage::GetNamesFromIDs", 1,
         false, kFault,
         [&](IMessage* d) {
             ownKept(d);
             copied(d);
             // Without the source's names just the named properties are in doubt. The comment is
             // an ordinary property that is known to be missing from the source, so it is still
             // deleted.
             EXPECT_FALSE(Has(d, kCommentTag));
         }},
        {"the destination's identifiers: its named properties stay", false, "IMessage::GetIDsFromNames", 1,
         false, kFault,
         [&](IMessage* d) {
             ownKept(d);
             copied(d);
         }},
        {"the named values: the destination's named properties stay", true, "IMessage::GetProps", 2, false,
         kFault,
         [&](IMessage* d) {
             ownKept(d);
             copied(d);
         }},
        {"writing the named values", false, "IMessage::SetProps", 1, false, kFault,
         [&](IMessage* d) {
             // The old 1 remains because the write was refused, while the ordinary properties and
             // the attachment still arrive. The error is returned after the rest of the work is
             // done.
             EXPECT_EQ(Long(d, NamedTag(d, u"colour", PT_LONG)), 1);
             copied(d);
         }},
        {"writing the named values, ignored", false, "IMessage::SetProps", 1, true, S_OK, copied},
        {"deleting what the source lacks", false, "IMessage::DeleteProps", 1, false, kFault,
         [&](IMessage* d) {
             // The refused delete leaves the stale comment in place, but the copying goes on and
             // the call reports the fault.
             EXPECT_TRUE(Has(d, kCommentTag));
             copied(d);
         }},
        {"deleting, ignored", false, "IMessage::DeleteProps", 1, true, S_OK, copied},
        {"reading the plain body", true, "IMessage::GetProps", 3, false, kFault,
         [&](IMessage* d) {
             // The body must be absent, not half written, while the HTML, which is read
             // separately, still gets across.
             EXPECT_FALSE(Has(d, PR_BODY_W));
             EXPECT_EQ(ReadStream(d, PR_HTML), "<p>html</p>");
             copied(d);
         }},
        {"the RTF stream: the lost formatted body fails the call", true, "IMessage::OpenProperty", 1, false,
         kFault,
         [&](IMessage* d) {
             // The source's first OpenProperty call is for RTF and the second for HTML. Losing the
             // RTF must leave the plain and HTML forms intact, although the call as a whole
             // reports the failure.
             EXPECT_EQ(Text(d, PR_BODY_W), u"plain");
             EXPECT_EQ(ReadStream(d, PR_HTML), "<p>html</p>");
             copied(d);
         }},
        {"the HTML stream", true, "IMessage::OpenProperty", 2, false, kFault,
         [&](IMessage* d) {
             // The mirror of the RTF case: with the second stream refused, the RTF that was
             // already opened is still written.
             EXPECT_EQ(ReadStream(d, PR_RTF_COMPRESSED), "rtf");
             copied(d);
         }},
        {"the bulk copy: one by one, then the attachments", true, "IMessage::CopyProps", 1, false, S_OK,
         copied},
        {"the attachments", true, "IMessage::CopyProps", 2, false, kFault,
         [](IMessage* d) {
             // The first CopyProps is the bulk copy and succeeds, so the subject is there. The
             // second carries the attachment table, so its failure leaves a table that opens with
             // no rows.
             EXPECT_EQ(Text(d, PR_SUBJECT_W), u"subject");
             EXPECT_EQ(AttachmentCount(d), 0);
         }},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IMessage> source;
        Ref<IMessage> destination;
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &source), S_OK);
        ASSERT_EQ(serverFolder_->CreateMessage(nullptr, 0, &destination), S_OK);
        PrepareFailureCase(source.get(), destination.get());
        // New plans for each case, so the counting of calls starts again. Both messages are
        // decorated even though just one plan is told to fail, which keeps the two sides alike.
        auto sourcePlan = std::make_shared<testing::FaultPlan>();
        auto destinationPlan = std::make_shared<testing::FaultPlan>();
        (c.onSource ? sourcePlan : destinationPlan)->FailCall(c.method, c.nth, kFault);
        // The extra reference is for the decorator, which lets it go when it is reset below.
        // `source` and `destination` keep their own, so the real messages remain usable for the
        // check.
        source->AddRef();
        destination->AddRef();
        Ref<IMessage> faultySource(testing::DecorateMessage(source.get(), sourcePlan));
        Ref<IMessage> faultyDestination(testing::DecorateMessage(destination.get(), destinationPlan));
        const std::int64_t before = mapi::test::LiveBlockCount();
        PropertyTransformer plain;
        EXPECT_EQ(SyncProps(faultySource.get(), faultyDestination.get(), &plain,
                            MessageSyncExcludeTags().Array(), nullptr, true, true, c.ignoreSetErrors),
                  c.expected);
        // The decorators go before the check and the block count: the check then reads the real
        // destination, where no planned failure can hit it, and no hidden reference keeps the
        // messages alive.
        faultySource.Reset();
        faultyDestination.Reset();
        c.check(destination.get());
        ExpectNoBlockLeft(before, source, destination);
    }
}

// A whole-message copy in a handful of calls: one SetProps of the named values, one DeleteProps,
// one CopyProps for everything else and one for the attachment table.
TEST_P(SyncPropsTest, CallsOfOneCopy) {
    PrepareFailureCase(source_.get(), destination_.get());
    // No failure is planned here; the plans serve purely as call counters for the two sides.
    auto sourcePlan = std::make_shared<testing::FaultPlan>();
    auto destinationPlan = std::make_shared<testing::FaultPlan>();
    source_->AddRef();
    destination_->AddRef();
    Ref<IMessage> faultySource(testing::DecorateMessage(source_.get(), sourcePlan));
    Ref<IMessage> faultyDestination(testing::DecorateMessage(destination_.get(), destinationPlan));
    PropertyTransformer plain;
    // A fatal assertion, because the call counts below describe a complete copy and mean nothing
    // for one that stopped early.
    ASSERT_EQ(SyncProps(faultySource.get(), faultyDestination.get(), &plain, MessageSyncExcludeTags().Array(),
                        nullptr, true, true, false),
              S_OK);
    // Pairs one side's plan with a method and its expected number of calls. The plans are held by
    // reference, so they have to outlive the table, as the two shared pointers above do.
    struct Count {
        const testing::FaultPlan& plan;
        const char* method;
        int calls;
    };
    const Count counts[] = {
        {*sourcePlan, "IMessage::GetPropList", 1},
        {*sourcePlan, "IMessage::GetNamesFromIDs", 1},
        // PR_ENTRYID for the log, the named values, the plain body, HTML and RTF together.
        {*sourcePlan, "IMessage::GetProps", 4},
        {*sourcePlan, "IMessage::OpenProperty", 2},  // the RTF and HTML streams
        // Everything else, then the attachment table (the local store does not list it).
        {*sourcePlan, "IMessage::CopyProps", 2},
        {*destinationPlan, "IMessage::GetPropList", 1},
        {*destinationPlan, "IMessage::GetIDsFromNames", 1},
        {*destinationPlan, "IMessage::DeleteProps", 2},  // what the source lacks, the old body
        {*destinationPlan, "IMessage::OpenProperty", 2},
    };
    for (const Count& c : counts) {
        // The counts are exact, so an extra round trip fails the test just as a missing one does.
        // A deliberate change to the number of calls in SyncProps has to be matched in the table.
        EXPECT_EQ(c.plan.Calls(c.method), c.calls) << c.method;
    }
    EXPECT_EQ(Long(destination_.get(), NamedTag(destination_.get(), u"colour", PT_LONG)), 7);
    EXPECT_EQ(AttachmentCount(destination_.get()), 1);
}

// Random property sets (every storable type, named identifiers, sizes around the one-mebibyte
// line past which a value must be read as a stream) carried from one store to the other equal the
// source on every tag.
TEST_P(SyncPropsTest, RandomPropertySets) {
    // The seed is fixed, so a failing set comes back on the next run, and both kinds of store are
    // given the same sequence of draws.
    std::mt19937 random(20261215);
    const ULONG types[] = {PT_I2,      PT_LONG,    PT_BOOLEAN, PT_DOUBLE, PT_I8,      PT_SYSTIME,
                           PT_STRING8, PT_UNICODE, PT_BINARY,  PT_CLSID,  PT_MV_LONG, PT_MV_UNICODE};
    // The last two sizes lie on either side of the line: 1,048,575 bytes can still be read as a
    // property, while 1,048,577 has to go through a stream.
    const std::size_t sizes[] = {0, 1, 100, 1024 * 1024 - 1, 1024 * 1024 + 1};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Ref<IMessage> source;
        Ref<IMessage> destination;
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &source), S_OK);
        ASSERT_EQ(serverFolder_->CreateMessage(nullptr, 0, &destination), S_OK);
        // Records what was set on the source, so that the comparison can find the same property in
        // the destination: by tag if it has no name, by name otherwise.
        struct Made {
            ULONG sourceTag;
            std::u16string name;  // empty: not named
        };
        std::vector<Made> made;
        std::vector<std::string> keep;  // storage of texts and bytes
        std::vector<std::u16string> wide;
        // The values hold pointers into these strings, and a short string keeps its characters
        // inside the string object, so a growing vector would leave the pointers dangling. Sixteen
        // properties add at most 16 entries here and 32 to `wide`, two for each multi-valued text,
        // so 64 rules out any growth.
        keep.reserve(64);
        wide.reserve(64);
        for (int k = 0; k < 16; ++k) {
            const ULONG type = types[random() % std::size(types)];
            const bool named = random() % 2 == 0;
            std::u16string name;
            // Each round has its own block of 0x20 identifiers and uses 16 of them, so no two
            // properties collide: round 2 with k 15 gives 0x6600 + 0x40 + 0x0F = 0x664F.
            ULONG tag = PROP_TAG(type, 0x6600 + round * 0x20 + k);
            if (named) {
                // Round and index become two letters, so round 1 with k 2 gives "random bc". A
                // name used twice would let a later property take the place of an earlier one,
                // perhaps with another type.
                name = u"random " + std::u16string(1, static_cast<char16_t>(u'a' + round)) +
                       std::u16string(1, static_cast<char16_t>(u'a' + k));
                tag = NamedTag(source.get(), name, type);
            }
            SPropValue value{};
            value.ulPropTag = tag;
            // Declared outside the switch, like `texts`, because a multi-valued property only
            // points at its elements and they are needed until HrSetOneProp below. The -1 and 0
            // put a negative and a zero among the values.
            LONG longs[3] = {static_cast<LONG>(random()), -1, 0};
            LPWSTR texts[2] = {nullptr, nullptr};
            switch (type) {
                case PT_I2:
                    value.Value.i = static_cast<short>(random());
                    break;
                case PT_LONG:
                    value.Value.l = static_cast<LONG>(random());
                    break;
                case PT_BOOLEAN:
                    value.Value.b = random() % 2;
                    break;
                case PT_DOUBLE:
                    value.Value.dbl = static_cast<double>(random()) / 7.0;
                    break;
                case PT_I8:
                    // Shifting a 32-bit draw left by 20 gives numbers of up to 52 bits, so a copy
                    // that kept just the low 32 bits would be caught.
                    value.Value.li.QuadPart = static_cast<LONGLONG>(random()) << 20;
                    break;
                case PT_SYSTIME:
                    value.Value.ft.dwLowDateTime = random();
                    // The limit keeps the high half far below the sign bit, so the time stays
                    // positive when taken as a signed 64-bit number.
                    value.Value.ft.dwHighDateTime = random() % 0x01E00000;
                    break;
                case PT_STRING8:
                    // From 1 to 200 copies of one lowercase letter, so the text is never empty and
                    // contains no zero that would end it early.
                    keep.emplace_back(1 + random() % 200, static_cast<char>('a' + random() % 26));
                    value.Value.lpszA = keep.back().data();
                    break;
                case PT_UNICODE:
                    // The letters run from U+00E0 to U+00F9, outside ASCII, so a text narrowed to
                    // 7 bits on the way would not compare equal.
                    wide.emplace_back(1 + random() % 200, static_cast<char16_t>(u'\u00e0' + random() % 26));
                    value.Value.lpszW = wide.back().data();
                    break;
                case PT_BINARY: {
                    keep.emplace_back(sizes[random() % std::size(sizes)], '\0');
                    // The bytes are fully random and can include zeros, so a copy that treated the
                    // value as a terminated string would be found out. With size 0 the loop does
                    // nothing and an empty value is set.
                    for (char& c : keep.back()) {
                        c = static_cast<char>(random());
                    }
                    value.Value.bin.cb = static_cast<ULONG>(keep.back().size());
                    value.Value.bin.lpb = reinterpret_cast<BYTE*>(keep.back().data());
                    break;
                }
                case PT_CLSID: {
                    keep.emplace_back(sizeof(GUID), static_cast<char>(random()));
                    value.Value.lpguid = reinterpret_cast<LPGUID>(keep.back().data());
                    break;
                }
                case PT_MV_LONG:
                    value.Value.MVl = {3, longs};
                    break;
                case PT_MV_UNICODE: {
                    // The first pointer is taken before the second string is added, and stays
                    // valid just because `wide` has its room reserved.
                    wide.emplace_back(u"first");
                    texts[0] = wide.back().data();
                    wide.emplace_back(u"second");
                    texts[1] = wide.back().data();
                    value.Value.MVszW = {2, texts};
                    break;
                }
                default:
                    break;
            }
            // Of the sizes above, just 1,048,577 passes this test and is written through a stream.
            // The others, the empty one included, are set as plain values.
            if (type == PT_BINARY && value.Value.bin.cb > 1024 * 1024) {
                WriteStream(source.get(), tag, keep.back());
            } else {
                ASSERT_EQ(HrSetOneProp(source.get(), &value), S_OK) << std::hex << tag;
            }
            made.push_back({tag, name});
        }
        PropertyTransformer plain;
        ASSERT_EQ(SyncProps(source.get(), destination.get(), &plain, MessageSyncExcludeTags().Array(),
                            nullptr, true, true, false),
                  S_OK);
        for (const Made& m : made) {
            // A property without a name keeps its tag in both stores. A named one is looked up
            // again by name in the destination, with the source's type, since its identifier there
            // may differ.
            const ULONG target =
                m.name.empty() ? m.sourceTag : NamedTag(destination.get(), m.name, PROP_TYPE(m.sourceTag));
            SCOPED_TRACE(::testing::Message() << std::hex << m.sourceTag << " -> " << target);
            LPSPropValue from = nullptr;
            LPSPropValue to = nullptr;
            const HRESULT read = HrGetOneProp(source.get(), m.sourceTag, &from);
            // The two reads must end alike: a value too large to return on one side has to be too
            // large on the other, and one the copy missed shows up as a different result code.
            ASSERT_EQ(HrGetOneProp(destination.get(), target, &to), read);
            if (read == MAPI_E_NOT_ENOUGH_MEMORY) {
                // Neither side returns the value itself here, so the full contents are compared
                // through streams.
                EXPECT_TRUE(ReadStream(source.get(), m.sourceTag) == ReadStream(destination.get(), target));
            } else {
                ASSERT_EQ(read, S_OK);
                // The identifiers may rightly differ between the stores, so just the type is
                // compared before the values.
                EXPECT_EQ(PROP_TYPE(to->ulPropTag), PROP_TYPE(from->ulPropTag));
                SPropValue a = *from;
                SPropValue b = *to;
                a.ulPropTag = b.ulPropTag = 0;
                switch (PROP_TYPE(from->ulPropTag)) {
                    case PT_STRING8:
                        EXPECT_STREQ(from->Value.lpszA, to->Value.lpszA);
                        break;
                    case PT_UNICODE:
                        EXPECT_EQ(std::u16string(from->Value.lpszW), std::u16string(to->Value.lpszW));
                        break;
                    case PT_BINARY:
                        EXPECT_TRUE(
                            std::string(reinterpret_cast<char*>(from->Value.bin.lpb), from->Value.bin.cb) ==
                            std::string(reinterpret_cast<char*>(to->Value.bin.lpb), to->Value.bin.cb));
                        break;
                    case PT_CLSID:
                        EXPECT_EQ(std::memcmp(from->Value.lpguid, to->Value.lpguid, sizeof(GUID)), 0);
                        break;
                    case PT_MV_LONG:
                        ASSERT_EQ(from->Value.MVl.cValues, to->Value.MVl.cValues);
                        for (ULONG i = 0; i < from->Value.MVl.cValues; ++i) {
                            EXPECT_EQ(from->Value.MVl.lpl[i], to->Value.MVl.lpl[i]);
                        }
                        break;
                    case PT_MV_UNICODE:
                        ASSERT_EQ(from->Value.MVszW.cValues, to->Value.MVszW.cValues);
                        for (ULONG i = 0; i < from->Value.MVszW.cValues; ++i) {
                            EXPECT_EQ(std::u16string(from->Value.MVszW.lppszW[i]),
                                      std::u16string(to->Value.MVszW.lppszW[i]));
                        }
                        break;
                    default:
                        // What remains are the types whose value lies inside the union itself: the
                        // integers, the boolean, the double and the time. The types above hold
                        // pointers, which differ between two reads even when the contents are
                        // equal, so each needs its own comparison.
                        EXPECT_EQ(std::memcmp(&a.Value, &b.Value, sizeof a.Value), 0);
                        break;
                }
            }
            MAPIFreeBuffer(from);
            MAPIFreeBuffer(to);
        }
    }
}

// Each list the synchroniser passes, once through SyncProps: no private property crosses (the
// source's stay behind, the destination's own stay), and a property the list does not name is
// copied while one it names is left as it was.
TEST_P(SyncPropsTest, EachPassedListOnce) {
    const std::pair<const char*, const SPropTagArray*> lists[] = {
        {"private", SyncPrivateTags().Array()},
        {"modified message", MessageModifiedExcludeTags().Array()},
        {"whole message", MessageSyncExcludeTags().Array()},
        {"without attachments", MessageSyncExcludeAttachTags().Array()},
        {"without body", MessageSyncExcludeBodyTags().Array()},
        {"properties only", MessageSyncExcludeBodyAttachTags().Array()},
        {"folder", FolderSyncExcludeTags().Array()},
        {"folder copy", FolderCopyExcludeTags().Array()},
        {"folder copy without the name", FolderCopyExcludeTags().ArrayWithoutDisplayName()},
        {"store", StoreSyncExcludeTags().Array()},
    };
    // The private properties of one type each, as the two sides hold them; and our own, of their
    // own types.
    std::vector<ULONG> privateLongs;
    // Just the PT_LONG members are taken, so both sides can be filled through one helper: 1 in the
    // source and 2 in the destination.
    for (const ULONG tag : kSyncPrivateGroup) {
        if (PROP_TYPE(tag) == PT_LONG) {
            privateLongs.push_back(tag);
        }
    }
    // With no such member the loops over this vector would check nothing and the test would pass
    // without meaning.
    ASSERT_FALSE(privateLongs.empty());
    auto setOwn = [](IMessage* message, const std::u16string& text) {
        for (const ULONG tag : kOwnPrivateGroup) {
            if (PROP_TYPE(tag) == PT_UNICODE) {
                ASSERT_EQ(SetTextProp(message, tag, text), S_OK);
            } else if (PROP_TYPE(tag) == PT_SYSTIME) {  // the in-doubt mark: a time told by the text
                SPropValue time{};
                time.ulPropTag = tag;
                // The length of the text stands in for the time: "the source's own" gives 16 and
                // "the destination's own" gives 21. The two texts must differ in length, or a
                // copied time could not be told from a kept one.
                time.Value.ft.dwLowDateTime = static_cast<DWORD>(text.size());
                ASSERT_EQ(message->SetProps(1, &time, nullptr), S_OK);
            } else {
                // Binary is the last type handled, so a member of another type added to the group
                // fails here until both helpers learn to set and compare it.
                ASSERT_EQ(PROP_TYPE(tag), static_cast<ULONG>(PT_BINARY));
                // Narrows each UTF-16 unit to one byte, which loses nothing as long as the texts
                // passed in are ASCII.
                const std::string bytes(text.begin(), text.end());
                ASSERT_EQ(SetBinary(message, tag, bytes), S_OK);
            }
        }
    };
    auto ownIs = [](IMessage* message, const std::u16string& text) {
        for (const ULONG tag : kOwnPrivateGroup) {
            if (PROP_TYPE(tag) == PT_UNICODE) {
                EXPECT_EQ(Text(message, tag), text) << std::hex << tag;
            } else if (PROP_TYPE(tag) == PT_SYSTIME) {
                LPSPropValue time = nullptr;
                ASSERT_EQ(HrGetOneProp(message, tag, &time), S_OK) << std::hex << tag;
                EXPECT_EQ(time->Value.ft.dwLowDateTime, static_cast<DWORD>(text.size())) << std::hex << tag;
                MAPIFreeBuffer(time);
            } else {
                EXPECT_TRUE(ReadStream(message, tag) == std::string(text.begin(), text.end()))
                    << std::hex << tag;
            }
        }
    };
    for (const auto& [name, list] : lists) {
        SCOPED_TRACE(name);
        Ref<IMessage> source;
        Ref<IMessage> destination;
        ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &source), S_OK);
        ASSERT_EQ(serverFolder_->CreateMessage(nullptr, 0, &destination), S_OK);
        for (const ULONG tag : privateLongs) {
            ASSERT_EQ(SetLongProp(source.get(), tag, 1), S_OK);
            ASSERT_EQ(SetLongProp(destination.get(), tag, 2), S_OK);
        }
        setOwn(source.get(), u"the source's own");
        setOwn(destination.get(), u"the destination's own");
        const ULONG named[] = {kCommentTag, kDisplayNameW};  // the second named by the folder lists
        for (const ULONG tag : named) {
            // Both sides hold both properties with different texts, so the text found afterwards
            // tells whether the property was copied or left alone.
            ASSERT_EQ(SetTextProp(source.get(), tag, u"from the source"), S_OK);
            ASSERT_EQ(SetTextProp(destination.get(), tag, u"the destination's"), S_OK);
        }
        PropertyTransformer plain;
        // No `only` list and nothing forced, so the outcome depends on the exclude list alone.
        ASSERT_EQ(SyncProps(source.get(), destination.get(), &plain, list, nullptr, false, false, false),
                  S_OK);
        for (const ULONG tag : privateLongs) {
            EXPECT_EQ(Long(destination.get(), tag), 2) << std::hex << tag;
        }
        ownIs(destination.get(), u"the destination's own");
        for (const ULONG tag : named) {
            // The expectation is worked out from the list itself, by identifier, so the test
            // follows when a list changes. A list naming the 8-bit display name 0x3001001E counts
            // as excluding the Unicode one, 0x3001001F.
            bool excluded = false;
            for (ULONG k = 0; k < list->cValues; ++k) {
                excluded = excluded || PROP_ID(list->aulPropTag[k]) == PROP_ID(tag);
            }
            EXPECT_EQ(Text(destination.get(), tag), excluded ? u"the destination's" : u"from the source")
                << std::hex << tag;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, SyncPropsTest, ::testing::Values(StoreKind::kLocalFiles, StoreKind::kMemory),
                         [](const ::testing::TestParamInfo<StoreKind>& info) {
                             // Gives the runs readable names such as
                             // Stores/SyncPropsTest.CallsOfOneCopy/Memory. The framework accepts
                             // letters, digits and underscores here.
                             return info.param == StoreKind::kLocalFiles ? "LocalFiles" : "Memory";
                         });

// Every list is built from the groups once; the whole-message lists grow from the private one.
TEST(SyncTagListsTest, ListsAreTheGroupsUnited) {
    // `count` is the full length expected of the list, and `alsoHas` names a few tags it must hold
    // beyond the private groups, not all of them.
    struct ListCase {
        const char* name;
        const SyncTagList& list;
        ULONG count;
        std::vector<ULONG> alsoHas;
    };
    // The inherited counts, each with our own three private properties.
    constexpr ULONG own = kOwnPrivateGroup.size();
    const ListCase lists[] = {
        {"private", SyncPrivateTags(), 38 + own, {}},
        {"modified message", MessageModifiedExcludeTags(), 48 + own, {PR_RTF_COMPRESSED}},
        {"whole message", MessageSyncExcludeTags(), 49 + own, {PR_HTML}},
        {"without attachments", MessageSyncExcludeAttachTags(), 50 + own, {PR_HTML, PR_MESSAGE_ATTACHMENTS}},
        {"without body", MessageSyncExcludeBodyTags(), 50 + own, {PR_HTML, PR_BODY_W}},
        {"properties only",
         MessageSyncExcludeBodyAttachTags(),
         51 + own,
         {PR_HTML, PR_BODY_W, PR_MESSAGE_ATTACHMENTS}},
        {"folder", FolderSyncExcludeTags(), 71 + own, {PR_ENTRYID, kDisplayNameW}},
        {"folder copy", FolderCopyExcludeTags(), 57 + own, {PR_ENTRYID, kDisplayNameA}},
        {"store", StoreSyncExcludeTags(), 79 + own, {PR_ENTRYID, PR_RTF_COMPRESSED}},
    };
    for (const ListCase& c : lists) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.list.Count(), c.count);
        // The count is kept in two places, the list object and the array header handed to MAPI,
        // and the two have to agree.
        EXPECT_EQ(c.list.Array()->cValues, c.count);
        for (const ULONG tag : kSyncPrivateGroup) {
            EXPECT_TRUE(c.list.ContainsId(tag)) << std::hex << tag;
        }
        for (const ULONG tag : kOwnPrivateGroup) {
            EXPECT_TRUE(c.list.ContainsId(tag)) << std::hex << tag;
        }
        for (const ULONG tag : c.alsoHas) {
            EXPECT_TRUE(c.list.ContainsId(tag)) << std::hex << tag;
        }
    }
    // 48 within 49: the modified-message list is the whole-message list less PR_HTML.
    for (ULONG k = 0; k < MessageModifiedExcludeTags().Count(); ++k) {
        EXPECT_TRUE(MessageSyncExcludeTags().ContainsId(MessageModifiedExcludeTags().Array()->aulPropTag[k]));
    }
    EXPECT_FALSE(MessageModifiedExcludeTags().ContainsId(PR_HTML));
    // The display-name pair ends the folder lists and drops by the count alone.
    EXPECT_EQ(FolderCopyExcludeTags().ArrayWithoutDisplayName()->cValues, 55u + own);
    EXPECT_EQ(FolderSyncExcludeTags().ArrayWithoutDisplayName()->cValues, 69u + own);
    EXPECT_EQ(StoreSyncExcludeTags().ArrayWithoutDisplayName()->cValues, 79u + own);
    // The only lists of a partial download.
    const std::pair<const SyncTagList&, std::vector<ULONG>> onlyLists[] = {
        {MessageBodyOnlyTags(), {PR_BODY_W}},
        {MessageBodyAttachOnlyTags(), {PR_BODY_W, PR_MESSAGE_ATTACHMENTS}},
        {MessageAttachOnlyTags(), {PR_MESSAGE_ATTACHMENTS}},
    };
    for (const auto& [list, tags] : onlyLists) {
        // The array is turned into a vector using the list's own count, so a wrong length or a
        // wrong order fails the comparison, as well as a wrong tag.
        EXPECT_EQ(std::vector<ULONG>(list.Array()->aulPropTag, list.Array()->aulPropTag + list.Count()),
                  tags);
    }
    // Our own sit beside the inherited ones, never on a tag of theirs.
    for (const ULONG tag : kOwnPrivateGroup) {
        // Identifiers are compared, not whole tags, because two tags that differ just in type name
        // the same property and would overwrite each other.
        EXPECT_TRUE(std::none_of(kSyncPrivateGroup.begin(), kSyncPrivateGroup.end(),
                                 [tag](ULONG inherited) { return PROP_ID(inherited) == PROP_ID(tag); }))
            << std::hex << tag;
    }
}

}  // namespace
}  // namespace sorvan
