// The wrapper store's operations in cached mode over the real local store: the values it fixes up,
// the properties it refuses to open, the tags it records for the synchroniser, the folders removed
// offline, the server's own object, the calls it passes on as they are, and the restrictions it
// sends to the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/testing/memory_objects.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// Adds two helpers to the fixture that supplies wrapper_, local_ and context_: one reads a binary
// property into a plain vector, the other replaces the service values the context holds. The tests
// mostly work by doing something through wrapper_ and then reading the result from local_, or by
// comparing the two.
class StoreOperationsTest : public test::CachedWrapperFixture {
protected:
    // Gives an empty vector when the read fails or the value comes back under another tag, so a
    // comparison with expected bytes fails normally instead of reading the wrong member of the
    // value union.
    std::vector<BYTE> Binary(IMAPIProp* object, ULONG tag) {
        LPSPropValue value = nullptr;
        std::vector<BYTE> bytes;
        if (SUCCEEDED(HrGetOneProp(object, tag, &value)) && value != nullptr && value->ulPropTag == tag) {
            bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        }
        // MAPIFreeBuffer accepts null, so a failed read needs no branch of its own. The bytes were
        // copied out above and outlive the buffer.
        MAPIFreeBuffer(value);
        return bytes;
    }
    // The profile's service values with these display and account names (null: an error value).
    void SetNames(const char16_t* display, const char16_t* account) {
        LPSPropValue values = nullptr;
        // A failed ASSERT returns from this helper only; the calling test carries on after it.
        ASSERT_EQ(
            MAPIAllocateBuffer(sizeof(SPropValue) * kServicePropCount, reinterpret_cast<void**>(&values)),
            S_OK);
        std::memset(values, 0, sizeof(SPropValue) * kServicePropCount);
        // Every slot starts in the MAPI form of a missing value: the property's own id with type
        // PT_ERROR and an error code as the value. Slots not set below stay that way.
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(kServicePropTags[i]));
            values[i].Value.err = MAPI_E_NOT_FOUND;
        }
        // Null leaves the error value in place, while an empty string is stored as a real string
        // value. The display name test depends on that difference. Only the pointer is stored, so
        // the text must live until the array is copied.
        const auto set = [&](int index, const char16_t* text) {
            if (text == nullptr) {
                return;
            }
            values[index].ulPropTag = kServicePropTags[index];
            values[index].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
        };
        set(kUserDisplayName, display);
        set(kUserAccountName, account);
        set(kUserPassword, u"secret");
        // The context keeps a deep copy of what it is given.
        LPSPropValue copy = nullptr;
        ASSERT_EQ(CopyPropArray(values, kServicePropCount, &copy, nullptr), S_OK);
        // The source array is no longer needed once the copy exists. The texts it points to are
        // the callers' strings and are not freed with it. The copy is handed to the context and
        // not freed here.
        MAPIFreeBuffer(values);
        context_.SetRemoteServiceProps(copy);
    }
};

// The store's identity values are the wrapper's; the local store's cannot be opened.
TEST_F(StoreOperationsTest, IdentityValuesAreTheWrappers) {
    // A MAPIUID is 16 bytes. The same 16 are expected below for the provider, the store record key
    // and the record key.
    const std::vector<BYTE> provider(kStoreProviderUid.ab, kStoreProviderUid.ab + 16);
    struct Case {
        ULONG tag;
        std::vector<BYTE> expected;
    };
    const Case cases[] = {
        {PR_STORE_ENTRYID, wrapper_->StoreEntryId()},
        {PR_ENTRYID, wrapper_->StoreEntryId()},
        {PR_MDB_PROVIDER, provider},
        {PR_STORE_RECORD_KEY, provider},
        {PR_RECORD_KEY, provider},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag));
        EXPECT_EQ(Binary(wrapper_, c.tag), c.expected);
        // A property the local store lacks reads as an empty vector, which also counts as
        // different here.
        EXPECT_NE(Binary(local_, c.tag), c.expected) << "the local store's own value differs";
    }
    for (const ULONG tag : {PR_MDB_PROVIDER, PR_STORE_ENTRYID}) {
        LPUNKNOWN opened = nullptr;
        // The refusal has two parts: the error code, and an output pointer that is still null, so
        // a caller has nothing to release.
        EXPECT_EQ(wrapper_->OpenProperty(tag, &IID_IStream, 0, 0, &opened), MAPI_E_NO_SUPPORT);
        EXPECT_EQ(opened, nullptr);
    }
}

// The store's display name: the product and the user's name; a name held as an error value counts
// as absent, and with no name at all the local store's own value stays.
TEST_F(StoreOperationsTest, TheDisplayNameTakesTheUsersName) {
    // The local store's name is read first because it is both the expected text of the last case
    // and the value that tells that case apart in the loop.
    LPSPropValue own = nullptr;
    ASSERT_EQ(HrGetOneProp(local_, PR_DISPLAY_NAME_A, &own), S_OK);
    const std::string localName = own->Value.lpszA;
    MAPIFreeBuffer(own);
    struct Case {
        const char16_t* display;
        const char16_t* account;
        std::string contains;
    };
    // In order: the display name wins over the account name, an empty display name is passed over,
    // a missing one is passed over too, and with neither the local name is expected.
    const Case cases[] = {
        {u"Ann Example", u"ann", "Ann Example"},
        {u"", u"ann", "ann"},
        {nullptr, u"ann", "ann"},
        {nullptr, nullptr, localName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contains);
        // The names change under one and the same wrapper, so each read has to reflect the latest
        // values. The search below is case-sensitive: a leftover "Ann Example" would not satisfy
        // the cases that look for "ann".
        SetNames(c.display, c.account);
        LPSPropValue name = nullptr;
        ASSERT_EQ(HrGetOneProp(wrapper_, PR_DISPLAY_NAME_A, &name), S_OK);
        const std::string shown = name->Value.lpszA;
        MAPIFreeBuffer(name);
        EXPECT_NE(shown.find(c.contains), std::string::npos) << shown;
        // With a user's name the text must contain it but not equal it, so "ann" by itself fails.
        // The fallback case is left out because there the shown name may be exactly the local one.
        if (c.contains != localName) {
            EXPECT_NE(shown, c.contains) << "the product name comes first";
        }
    }
}

// Tags set or deleted on the store are recorded and written with the next save, before the store
// itself is saved.
TEST_F(StoreOperationsTest, ChangedTagsAreSavedForTheSynchroniser) {
    SPropValue values[2] = {Long(PROP_TAG(PT_LONG, 0x6720), 1), Long(PROP_TAG(PT_LONG, 0x6721), 2)};
    ASSERT_EQ(wrapper_->SetProps(2, values, nullptr), S_OK);
    // 0x6721 is both set and deleted, and PR_COMMENT_A is deleted without having been set in this
    // test. The four changes should therefore leave three recorded tags, with 0x6721 listed once.
    SizedSPropTagArray<2> deleted{2, {PROP_TAG(PT_LONG, 0x6721), PR_COMMENT_A}};
    ASSERT_EQ(wrapper_->DeleteProps(deleted.AsTagArray(), nullptr), S_OK);
    ASSERT_EQ(wrapper_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue recorded = nullptr;
    ASSERT_EQ(HrGetOneProp(local_, PR_OFFLINE_MODIFIED_PROPERTIES, &recorded), S_OK);
    // The property is a multi-valued long, so the tags are stored as signed values and converted
    // back to ULONG here.
    std::vector<ULONG> tags(recorded->Value.MVl.lpl, recorded->Value.MVl.lpl + recorded->Value.MVl.cValues);
    MAPIFreeBuffer(recorded);
    // The order of the recorded tags is not checked, so both lists are sorted. A duplicate would
    // still show, as the vectors would differ in length.
    std::sort(tags.begin(), tags.end());
    std::vector<ULONG> expected = {PROP_TAG(PT_LONG, 0x6720), PROP_TAG(PT_LONG, 0x6721), PR_COMMENT_A};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tags, expected);
}

// The folders removed offline are kept on the local store at each change.
TEST_F(StoreOperationsTest, RemovedFoldersAreKeptOnTheLocalStore) {
    // Value initialisation zeroes whatever the assignments below do not set, so the raw bytes
    // passed as the entry ID are fully defined.
    StoreEntryId folder{};
    folder.providerUid = kStoreProviderUid;
    folder.version = kStoreEntryIdVersion;
    folder.type = static_cast<BYTE>(MAPI_FOLDER);
    folder.objectNumber = 12;
    const auto* bytes = reinterpret_cast<const BYTE*>(&folder);
    EXPECT_FALSE(wrapper_->IsRemovedFolder(kStoreEntryIdSize, bytes));
    ASSERT_EQ(wrapper_->AddRemovedFolder(kStoreEntryIdSize, bytes), S_OK);
    EXPECT_TRUE(wrapper_->IsRemovedFolder(kStoreEntryIdSize, bytes));
    LPSPropValue stored = nullptr;
    // Read straight from the local store with no SaveChanges in between: the add itself must have
    // written the list.
    ASSERT_EQ(HrGetOneProp(local_, PR_OFFLINE_REMOVED_ENTRYIDS, &stored), S_OK);
    EXPECT_EQ(stored->Value.MVbin.cValues, 1u);
    MAPIFreeBuffer(stored);
    ASSERT_EQ(wrapper_->RemoveRemovedFolder(kStoreEntryIdSize, bytes), S_OK);
    EXPECT_FALSE(wrapper_->IsRemovedFolder(kStoreEntryIdSize, bytes));
    // Removing a folder that is no longer listed is reported as not found, not treated as a
    // success.
    EXPECT_EQ(wrapper_->RemoveRemovedFolder(kStoreEntryIdSize, bytes), MAPI_E_NOT_FOUND);
}

// PR_MSGSTORE_OBJECT asked alone is the server store's answer; a side without one asks the local
// store like any other tag.
TEST_F(StoreOperationsTest, TheServerStoresOwnObject) {
    SizedSPropTagArray<1> tags{1, {PR_MSGSTORE_OBJECT}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // GetProps answers with the warning MAPI_W_ERRORS_RETURNED when a value is an error, which is
    // a success code but not S_OK. The second call below, where the value exists, can ask for S_OK
    // exactly.
    ASSERT_TRUE(SUCCEEDED(wrapper_->GetProps(tags.AsTagArray(), 0, &count, &values)));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(PROP_TYPE(values[0].ulPropTag), static_cast<ULONG>(PT_ERROR)) << "the local store has none";
    MAPIFreeBuffer(values);

    mapi::test::MemoryStore* server = mapi::test::MemoryStore::Create();
    SPropValue marker{};
    marker.ulPropTag = PR_MSGSTORE_OBJECT;
    marker.Value.li.QuadPart = 0x1234;
    ASSERT_EQ(HrSetOneProp(server, &marker), S_OK);
    context_.AttachStore(ProfileContext::kStoreSideServerStore, server);
    // The test gives up its reference as soon as the store is attached, yet the GetProps below
    // still needs the store, so the context has to keep it alive.
    server->Release();
    values = nullptr;
    ASSERT_EQ(wrapper_->GetProps(tags.AsTagArray(), 0, &count, &values), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(values[0].ulPropTag, PR_MSGSTORE_OBJECT);
    EXPECT_EQ(values[0].Value.li.QuadPart, 0x1234);
    MAPIFreeBuffer(values);
    // The source is set on a successful call as well; here it shows which side answered.
    EXPECT_EQ(wrapper_->LastErrorFrom(), ErrorSource::kServer);
}

// The calls the wrapper passes on in cached mode are the local store's answers (result and what
// it gave); the submission calls need the server store, which this profile does not hold.
TEST_F(StoreOperationsTest, PassedSlotsAreTheLocalStoresAnswer) {
    LPSPropValue folderId = nullptr;
    ASSERT_EQ(HrGetOneProp(inbox_, PR_ENTRYID, &folderId), S_OK);
    // The entry ID is copied so that it outlives the MAPI buffer. inboxId points into this vector,
    // which must therefore stay unchanged while the cases run.
    std::vector<BYTE> inbox(folderId->Value.bin.lpb, folderId->Value.bin.lpb + folderId->Value.bin.cb);
    MAPIFreeBuffer(folderId);
    const auto inboxId = reinterpret_cast<LPENTRYID>(inbox.data());
    const ULONG inboxSize = static_cast<ULONG>(inbox.size());
    MAPINAMEID name{};
    name.lpguid = const_cast<LPGUID>(&PS_PUBLIC_STRINGS);
    name.ulKind = MNID_STRING;
    name.Kind.lpwstrName = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"wrapper-slot"));
    LPMAPINAMEID names[1] = {&name};
    // Turns an entry ID into text so that it can be compared as part of a string: the byte 0x3A
    // gives "3A".
    const auto hex = [](const BYTE* bytes, ULONG size) {
        std::string out;
        for (ULONG i = 0; i < size; ++i) {
            out += "0123456789ABCDEF"[bytes[i] >> 4];
            out += "0123456789ABCDEF"[bytes[i] & 15];
        }
        return out;
    };
    // Each call takes the store to run on and writes what it saw as text. The same lambda can then
    // run on the local store and on the wrapper, and the two texts be compared.
    struct Case {
        const char* slot;
        std::function<HRESULT(IMsgStore*, std::string*)> call;
    };
    const Case cases[] = {
        {"GetPropList",
         [](IMsgStore* store, std::string* seen) {
             LPSPropTagArray tags = nullptr;
             const HRESULT hr = store->GetPropList(0, &tags);
             *seen = tags != nullptr ? std::to_string(tags->cValues) : "null";
             MAPIFreeBuffer(tags);
             return hr;
         }},
        {"GetIDsFromNames and GetNamesFromIDs",
         [&](IMsgStore* store, std::string* seen) {
             LPSPropTagArray tags = nullptr;
             // MAPI_CREATE lets the first run, on the local store, create the mapping. The run
             // through the wrapper must then find the same property ID, as the tag is part of the
             // compared text.
             HRESULT hr = store->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
             if (FAILED(hr)) {
                 return hr;
             }
             *seen = std::to_string(tags->aulPropTag[0]);
             ULONG count = 0;
             LPMAPINAMEID* found = nullptr;
             hr = store->GetNamesFromIDs(&tags, nullptr, 0, &count, &found);
             *seen += ":" + std::to_string(count);
             MAPIFreeBuffer(found);
             MAPIFreeBuffer(tags);
             return hr;
         }},
        {"SetReceiveFolder and GetReceiveFolder",
         [&](IMsgStore* store, std::string* seen) {
             // The flags are 0, without MAPI_UNICODE, so the message class is passed as 8-bit
             // text. Setting comes first so that the lookup has an explicit entry to find.
             HRESULT hr =
                 store->SetReceiveFolder(const_cast<LPTSTR>("IPM.Note.Offline"), 0, inboxSize, inboxId);
             if (FAILED(hr)) {
                 return hr;
             }
             ULONG size = 0;
             LPENTRYID found = nullptr;
             LPTSTR explicitClass = nullptr;
             hr = store->GetReceiveFolder(const_cast<LPTSTR>("IPM.Note.Offline"), 0, &size, &found,
                                          &explicitClass);
             *seen = found != nullptr ? hex(reinterpret_cast<BYTE*>(found), size) : "null";
             *seen += explicitClass != nullptr
                          ? std::string(" ") + reinterpret_cast<const char*>(explicitClass)
                          : "";
             MAPIFreeBuffer(found);
             MAPIFreeBuffer(explicitClass);
             return hr;
         }},
        {"CompareEntryIDs",
         [&](IMsgStore* store, std::string* seen) {
             // 0xFF is neither TRUE nor FALSE, so an output left unwritten shows as 255 in the
             // text.
             ULONG same = 0xFF;
             const HRESULT hr = store->CompareEntryIDs(inboxSize, inboxId, inboxSize, inboxId, 0, &same);
             *seen = std::to_string(same);
             return hr;
         }},
        {"OpenEntry",
         [&](IMsgStore* store, std::string* seen) {
             ULONG type = 0;
             LPUNKNOWN folder = nullptr;
             // The folder is identified by its object type and display name, since the interface
             // pointers of two separate opens need not be equal.
             const HRESULT hr =
                 store->OpenEntry(inboxSize, inboxId, &IID_IMAPIFolder, MAPI_MODIFY, &type, &folder);
             *seen = std::to_string(type);
             if (folder != nullptr) {
                 LPSPropValue shown = nullptr;
                 if (SUCCEEDED(HrGetOneProp(static_cast<LPMAPIFOLDER>(folder), PR_DISPLAY_NAME_A, &shown))) {
                     *seen += std::string(" ") + shown->Value.lpszA;
                 }
                 MAPIFreeBuffer(shown);
                 folder->Release();
             }
             return hr;
         }},
        {"Unadvise of no connection", [](IMsgStore* store, std::string*) { return store->Unadvise(0x5A5A); }},
        {"NotifyNewMail", [](IMsgStore* store, std::string*) { return store->NotifyNewMail(nullptr); }},
    };
    // The local store runs first and its result becomes the expectation, so no result code is
    // written into the table and a failing call counts as passed on when both sides fail alike.
    // The error source is checked after each wrapped call, before the next one can change it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        std::string direct;
        const HRESULT directResult = c.call(local_, &direct);
        std::string wrapped;
        EXPECT_EQ(c.call(wrapper_, &wrapped), directResult);
        EXPECT_EQ(wrapped, direct);
        EXPECT_EQ(wrapper_->LastErrorFrom(), ErrorSource::kOffline);
    }
    EXPECT_EQ(wrapper_->AbortSubmit(inboxSize, inboxId, 0), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(wrapper_->SetLockState(nullptr, MSG_LOCKED), MAPI_E_NETWORK_ERROR);
    EXPECT_EQ(wrapper_->FinishedMsg(0, inboxSize, inboxId), MAPI_E_NETWORK_ERROR);
}

// The node only points at the value, so the value must outlive every restriction built from it.
SRestriction Content(ULONG tag, SPropValue* value) {
    SRestriction r{};
    r.rt = RES_CONTENT;
    r.res.resContent.ulFuzzyLevel = FL_SUBSTRING;
    r.res.resContent.ulPropTag = tag;
    r.res.resContent.lpProp = value;
    return r;
}

// RES_AND and RES_OR nodes share one layout, a count and a pointer, so filling resOr serves both.
// The children are not copied: the vector must outlive the node and must not grow once the node is
// built.
SRestriction Node(ULONG type, std::vector<SRestriction>& children) {
    SRestriction r{};
    r.rt = type;
    r.res.resOr.cRes = static_cast<ULONG>(children.size());
    r.res.resOr.lpRes = children.data();
    return r;
}

// Body searches found through nested ORs go to the server alone (one, or an OR of them in order);
// anything else, an AND among them, and a tree with 256 or more of them, is sent whole.
TEST_F(StoreOperationsTest, RestrictionsForTheServerKeepTheBodySearches) {
    SPropValue body = Text(PR_BODY_A, "budget");
    SPropValue subject = Text(PR_SUBJECT_A, "budget");
    std::vector<SRestriction> subjectOrBody = {Content(PR_SUBJECT_A, &subject), Content(PR_BODY_A, &body)};
    std::vector<SRestriction> bodyAndSubject = {Content(PR_BODY_A, &body), Content(PR_SUBJECT_A, &subject)};
    std::vector<SRestriction> inner = {Content(PR_BODY_A, &body), Content(PR_SUBJECT_A, &subject)};
    std::vector<SRestriction> nested = {Node(RES_OR, inner), Content(PR_BODY_A, &body)};
    std::vector<SRestriction> many(255, Content(PR_BODY_A, &body));
    std::vector<SRestriction> tooMany(256, Content(PR_BODY_A, &body));
    // Added before Node takes the vector's data pointer, which a later push_back could invalidate.
    // The list now has 256 children, of which 255 are body searches.
    many.push_back(Content(PR_SUBJECT_A, &subject));
    struct Case {
        const char* name;
        SRestriction restriction;
        ULONG sentType;
        ULONG sentChildren;  // for an OR or AND
    };
    // OR(subject, body) holds one body search, so it is sent bare, without an OR around it. The
    // nested case is OR(OR(body, subject), body): two body searches, sent as one flat OR of 2.
    // With 255 body searches and a subject the subject is dropped and 255 are sent; with 256 the
    // tree goes whole.
    const Case cases[] = {
        {"OR(subject, body)", Node(RES_OR, subjectOrBody), RES_CONTENT, 0},
        {"AND(body, subject)", Node(RES_AND, bodyAndSubject), RES_AND, 2},
        {"subject alone", Content(PR_SUBJECT_A, &subject), RES_CONTENT, 0},
        {"nested ORs", Node(RES_OR, nested), RES_OR, 2},
        {"255 body searches", Node(RES_OR, many), RES_OR, 255},
        {"256 body searches", Node(RES_OR, tooMany), RES_OR, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LPSRestriction sent = nullptr;
        ASSERT_EQ(wrapper_->RestrictionToServer(&c.restriction, &sent, nullptr), S_OK);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->rt, c.sentType);
        if (c.sentType == RES_CONTENT) {
            // A lone content restriction keeps its own tag, so the subject search stays one. An OR
            // reduced to a single content node must have kept the body search.
            EXPECT_EQ(sent->res.resContent.ulPropTag,
                      c.restriction.rt == RES_CONTENT ? c.restriction.res.resContent.ulPropTag : PR_BODY_A);
        } else {
            // The count is read through resOr for the AND case too, as both node types have the
            // same layout.
            EXPECT_EQ(sent->res.resOr.cRes, c.sentChildren);
        }
        MAPIFreeBuffer(sent);
    }
    // Starts as a non-null pointer, so the check below passes only if the call writes null itself.
    // It is never dereferenced.
    LPSRestriction none = reinterpret_cast<LPSRestriction>(&body);
    EXPECT_EQ(wrapper_->RestrictionToServer(nullptr, &none, nullptr), S_OK);
    EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// The dump's text with what differs from run to run (addresses, the local store's identity)
// replaced by a marker.
std::string NormalisedDump(CMsgStoreWrapper* wrapper) {
    StringStream stream;
    wrapper->Dump(stream);
    std::string text(stream.Text());
    static const char* const kVarying[] = {
        "OfflineMsgStore", "OfflineMAPIUID",     "OfflineMAPIStoreEID", "WrappedMAPIUID",
        "PurgatoryFolder", "OfflineModPropsObj", "OfflineRmEntriesObj", "LogonObject",
        "SupportObject",   "RemoteMsgStore",     "MsgStoreSynchronizer"};
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without a line ending runs to the end of the text; start then moves past the
        // end and the loop stops.
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        for (const char* key : kVarying) {
            // A value is replaced only on a line that starts with the key and has a real value.
            // "OfflineMsgStore       : null" is kept as it is, so the golden file still tells a
            // missing object from a present one, while a present one becomes "OfflineMsgStore
            // : <varies>".
            if (line.rfind(key, 0) == 0 && line.find(": ") != std::string::npos &&
                line.find("not set") == std::string::npos && line.find("null") == std::string::npos) {
                line = line.substr(0, line.find(": ") + 2) + "<varies>";
            }
        }
        // Lines are joined with a bare newline, so the golden files hold no carriage returns from
        // the dump.
        out += line + "\n";
        start = end + 2;
    }
    return out;
}

// Compares with the golden file (SORVAN_UPDATE_GOLDEN=1 rewrites it).
void ExpectGolden(const std::string& text, const std::string& name) {
    const std::string path = std::string(SORVAN_STORE_DUMP_GOLDEN) + "/" + name;
    // Only the variable's presence counts: any value, even 0, rewrites the file. The comparison
    // below then runs against the text just written.
    if (std::getenv("SORVAN_UPDATE_GOLDEN") != nullptr) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the file is read back. Binary mode on both sides keeps Windows from translating
        // the newlines.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file.good()) << path;
    const std::string golden((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, golden) << path;
}

// Gives the dump tests a suite name of their own while keeping SetNames and the cached wrapper.
class StoreDumpTest : public StoreOperationsTest {};

// The dump of a cached and of a non-cached wrapper over the same profile; the password is held
// (the connection's and the profile's) but never written.
TEST_F(StoreDumpTest, CachedAndNonCachedDumpsAsGolden) {
    SetNames(u"Ann Example", u"ann");
    ConnectionSettings settings = settings_;
    context_.SetConnectionSettings(settings);
    context_.SetProfileName("demo");
    const std::string cached = NormalisedDump(wrapper_);
    ExpectGolden(cached, "cached.txt");
    CMsgStoreWrapper* online = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings_, true);
    ASSERT_NE(online, nullptr);
    // The dump is taken as text before the wrapper is released, so the checks below do not need
    // the object.
    const std::string nonCached = NormalisedDump(online);
    online->Release();
    ExpectGolden(nonCached, "non_cached.txt");
    // The two checks belong together: the password's text must be absent while its line says it is
    // set, which rules out a dump that lacks the text merely because no password was held.
    for (const std::string* text : {&cached, &nonCached}) {
        EXPECT_EQ(text->find("secret"), std::string::npos);
        EXPECT_NE(text->find("ConnectionAccountPass : set"), std::string::npos);
    }
    // These can be matched literally because the normalising step leaves "null" and "not set"
    // lines untouched.
    EXPECT_NE(nonCached.find("OfflineMsgStore       : null"), std::string::npos);
    EXPECT_NE(nonCached.find("OfflineMAPIUID        : not set"), std::string::npos);
}

}  // namespace
}  // namespace sorvan
