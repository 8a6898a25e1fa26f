// The local store through its MAPI objects: the folder tree of a new file, every property type
// after reopening (and as Python's reader of the file sees it), transacted saves of what changed,
// unsaved messages, recipients, attachments and embedded messages, streams, read flags, named
// properties, foreign files, and processes sharing one file.
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mapi/host/mapi_functions.h"
#include "platform/mapi/localstore/value_codec.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/table_oracle.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

using win32::test::TemporaryDirectory;

using test::Bytes;
using test::ContentOf;
using test::EntryIdOf;
using test::ExistOf;
using test::JoinedBy;
using test::NotOf;
using test::PropertyOf;
using test::Ref;
using test::SetLongProp;
using test::SetTextProp;
using test::WideValue;

// A property read as a long, or the error code.
LONG ReadLong(IMAPIProp* object, ULONG tag, HRESULT* result = nullptr) {
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(object, tag, &value);
    if (result != nullptr) {
        *result = hr;
    }
    const LONG v = value != nullptr ? value->Value.l : 0;
    MAPIFreeBuffer(value);
    return v;
}

std::u16string ReadText(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, CHANGE_PROP_TYPE(tag, PT_UNICODE), &value))) {
        return u"<missing>";
    }
    std::u16string text(value->Value.lpszW);
    MAPIFreeBuffer(value);
    return text;
}

std::string HexOf(const BYTE* data, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string Utf8(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) {
        std::uint32_t c = *text;
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[1]) - 0xDC00);
            ++text;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The canonical form the Python reader prints (tests/peers/localstore.py).
nlohmann::json Canonical(const SPropValue& v) {
    const ULONG type = PROP_TYPE(v.ulPropTag);
    auto one = [](ULONG base, const void* p) -> nlohmann::json {
        switch (base) {
            case PT_I2: return *static_cast<const short*>(p);
            case PT_LONG: return *static_cast<const LONG*>(p);
            case PT_R4: return static_cast<double>(*static_cast<const float*>(p));
            case PT_DOUBLE:
            case PT_APPTIME: return *static_cast<const double*>(p);
            case PT_CURRENCY:
            case PT_I8: return *static_cast<const std::int64_t*>(p);
            case PT_BOOLEAN: return *static_cast<const unsigned short*>(p) != 0;
            case PT_SYSTIME: {
                const auto* ft = static_cast<const FILETIME*>(p);
                return (static_cast<std::uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
            }
            case PT_CLSID: return HexOf(static_cast<const BYTE*>(p), 16);
            case PT_STRING8: return std::string(*static_cast<const char* const*>(p));
            case PT_UNICODE: return Utf8(*static_cast<const WCHAR* const*>(p));
            case PT_BINARY: {
                const auto* bin = static_cast<const SBinary*>(p);
                return HexOf(bin->lpb, bin->cb);
            }
            default: return nullptr;
        }
    };
    if ((type & MV_FLAG) == 0) {
        if (type == PT_CLSID) {
            return one(type, v.Value.lpguid);
        }
        return one(type, &v.Value);
    }
    const ULONG base = type & ~MV_FLAG;
    nlohmann::json list = nlohmann::json::array();
    const std::size_t size = MultiValueElementSize(type) != 0 ? MultiValueElementSize(type)
                             : base == PT_BINARY           ? sizeof(SBinary)
                                                           : sizeof(void*);
    const auto* array = reinterpret_cast<const BYTE*>(v.Value.MVi.lpi);
    for (ULONG i = 0; i < v.Value.MVi.cValues; ++i) {
        list.push_back(one(base, array + i * size));
    }
    return list;
}

// The values of every type the store keeps.
struct TypedValues {
    GUID guid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    GUID guids[2] = {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, {0xFFFFFFFF, 0, 0xFFFF, {0, 0, 0, 0, 0, 0, 0, 1}}};
    BYTE bin[5] = {0, 1, 0xFE, 0xFF, 0x80};
    SBinary bins[3] = {{5, bin}, {0, nullptr}, {2, bin + 2}};
    short shorts[3] = {-32768, 0, 32767};
    LONG longs[2] = {-1, 0x7FFFFFFF};
    float floats[2] = {1.5f, -0.1f};
    double doubles[2] = {3.141592653589793, -1e300};
    CURRENCY currencies[1] = {};
    LARGE_INTEGER bigs[2] = {};
    FILETIME times[2] = {{0x12345678, 0x01D00000}, {0, 0}};
    char text8[16] = "plain text";
    LPSTR texts8[3] = {text8, const_cast<LPSTR>(""), const_cast<LPSTR>("third")};
    std::u16string wide = u"Gr\u00FC\u00DFe \U0001F600 \u65E5\u672C";
    std::u16string wide2 = u"";
    LPWSTR texts[2] = {wide.data(), wide2.data()};
    std::vector<SPropValue> values;

    TypedValues() {
        currencies[0].int64 = -123456789012345LL;
        bigs[0].QuadPart = 0x7FFFFFFFFFFFFFFFLL;
        bigs[1].QuadPart = -2;
        auto add = [&](ULONG type, ULONG id, auto set) {
            SPropValue v{};
            v.ulPropTag = PROP_TAG(type, id);
            set(v.Value);
            values.push_back(v);
        };
        ULONG id = 0x6800;
        add(PT_I2, id++, [](PV& v) { v.i = -12345; });
        add(PT_LONG, id++, [](PV& v) { v.l = -2000000000; });
        add(PT_R4, id++, [](PV& v) { v.flt = 0.25f; });
        add(PT_DOUBLE, id++, [](PV& v) { v.dbl = -2.5e-300; });
        add(PT_CURRENCY, id++, [](PV& v) { v.cur.int64 = 9223372036854775807LL; });
        add(PT_APPTIME, id++, [](PV& v) { v.at = 45000.75; });
        add(PT_BOOLEAN, id++, [](PV& v) { v.b = 1; });
        add(PT_BOOLEAN, id++, [](PV& v) { v.b = 0; });
        add(PT_I8, id++, [](PV& v) { v.li.QuadPart = -9223372036854775807LL - 1; });
        add(PT_STRING8, id++, [&](PV& v) { v.lpszA = text8; });
        add(PT_STRING8, id++, [&](PV& v) { v.lpszA = const_cast<LPSTR>(""); });
        add(PT_UNICODE, id++, [&](PV& v) { v.lpszW = wide.data(); });
        add(PT_SYSTIME, id++, [&](PV& v) { v.ft = times[0]; });
        add(PT_CLSID, id++, [&](PV& v) { v.lpguid = &guid; });
        add(PT_BINARY, id++, [&](PV& v) { v.bin = SBinary{5, bin}; });
        add(PT_BINARY, id++, [&](PV& v) { v.bin = SBinary{0, nullptr}; });
        add(PT_MV_I2, id++, [&](PV& v) { v.MVi = {3, shorts}; });
        add(PT_MV_LONG, id++, [&](PV& v) { v.MVl = {2, longs}; });
        add(PT_MV_LONG, id++, [&](PV& v) { v.MVl = {0, nullptr}; });
        add(PT_MV_R4, id++, [&](PV& v) { v.MVflt = {2, floats}; });
        add(PT_MV_DOUBLE, id++, [&](PV& v) { v.MVdbl = {2, doubles}; });
        add(PT_MV_CURRENCY, id++, [&](PV& v) { v.MVcur = {1, currencies}; });
        add(PT_MV_APPTIME, id++, [&](PV& v) { v.MVat = {2, doubles}; });
        add(PT_MV_I8, id++, [&](PV& v) { v.MVli = {2, bigs}; });
        add(PT_MV_STRING8, id++, [&](PV& v) { v.MVszA = {3, texts8}; });
        add(PT_MV_UNICODE, id++, [&](PV& v) { v.MVszW = {2, texts}; });
        add(PT_MV_SYSTIME, id++, [&](PV& v) { v.MVft = {2, times}; });
        add(PT_MV_CLSID, id++, [&](PV& v) { v.MVguid = {2, guids}; });
        add(PT_MV_BINARY, id++, [&](PV& v) { v.MVbin = {3, bins}; });
        // The private tags the wrappers keep are stored like any other.
        add(PT_LONG, 0x32D8, [](PV& v) { v.l = 7; });
        add(PT_BINARY, 0x32FF, [&](PV& v) { v.bin = SBinary{2, bin}; });
    }
};

std::string Tag(ULONG tag) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", tag);
    return text;
}

class LocalStoreTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = mapi::test::LiveBlockCount(); }
    void TearDown() override { EXPECT_EQ(mapi::test::LiveBlockCount(), before_) << "live MAPI blocks left"; }

    HRESULT Open(Ref<IMsgStore>& store, const LocalStoreOptions& options = {}) {
        return OpenLocalStore(path_, options, &store);
    }

    // A folder of the store by the store property holding its entry ID, opened to write.
    void Folder(IMsgStore* store, ULONG tag, Ref<IMAPIFolder>& folder) {
        LPSPropValue id = nullptr;
        EXPECT_EQ(HrGetOneProp(store, tag, &id), S_OK);
        ULONG type = 0;
        EXPECT_EQ(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                                   MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        MAPIFreeBuffer(id);
    }

    HRESULT OpenMessage(IMsgStore* store, const std::vector<BYTE>& id, ULONG flags, Ref<IMessage>& message) {
        ULONG type = 0;
        const HRESULT hr = store->OpenEntry(static_cast<ULONG>(id.size()),
                                            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                            &type, reinterpret_cast<LPUNKNOWN*>(&message));
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(type, MAPI_MESSAGE);
        }
        return hr;
    }

    ULONG ContentCount(IMAPIFolder* folder, ULONG flags = 0) {
        Ref<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(flags, &table), S_OK);
        ULONG count = 0;
        EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
        return count;
    }

    nlohmann::json PythonDump() {
        const std::string command = "/usr/bin/python3 " + SORVAN_LOCALSTORE_PEER + " dump " + path_;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        while (pipe != nullptr) {
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
            if (n == 0) {
                break;
            }
            out.append(buffer, n);
        }
        EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0) << out;
        return nlohmann::json::parse(out, nullptr, false);
    }

    TemporaryDirectory directory_;
    std::string path_ = directory_ / "local.db";
    std::int64_t before_ = 0;
};

TEST_F(LocalStoreTest, ANewStoreHoldsTheIpmSubtreeAndItsSpecialFolders) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    for (ULONG tag : {PR_IPM_SUBTREE_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_OUTBOX_ENTRYID,
                      PR_IPM_SENTMAIL_ENTRYID, PR_VIEWS_ENTRYID, PR_COMMON_VIEWS_ENTRYID, PR_FINDER_ENTRYID}) {
        SCOPED_TRACE(Tag(tag));
        Ref<IMAPIFolder> folder;
        Folder(store.get(), tag, folder);
        ASSERT_TRUE(folder);
        EXPECT_EQ(ReadLong(folder.get(), PR_OBJECT_TYPE), static_cast<LONG>(MAPI_FOLDER));
    }
    // The root: a null entry ID opens it, and it is its own parent.
    ULONG type = 0;
    Ref<IMAPIFolder> root;
    ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&root)), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    EXPECT_EQ(EntryIdOf(root.get()), [&] {
        LPSPropValue parent = nullptr;
        EXPECT_EQ(HrGetOneProp(root.get(), PR_PARENT_ENTRYID, &parent), S_OK);
        auto bytes = Bytes(parent->Value.bin);
        MAPIFreeBuffer(parent);
        return bytes;
    }());
    EXPECT_EQ(ReadLong(root.get(), PR_FOLDER_TYPE), static_cast<LONG>(FOLDER_ROOT));
    Ref<IMAPITable> hierarchy;
    ASSERT_EQ(root->GetHierarchyTable(CONVENIENT_DEPTH, &hierarchy), S_OK);
    ULONG rows = 0;
    ASSERT_EQ(hierarchy->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 7u);
    // Entry IDs: 24 bytes, flag bytes 0, the store's UID, the node.
    const std::vector<BYTE> id = EntryIdOf(root.get());
    ASSERT_EQ(id.size(), kEntryIdSize);
    EXPECT_EQ(std::vector<BYTE>(id.begin(), id.begin() + 4), std::vector<BYTE>(4, 0));
    EXPECT_EQ(id[20], 1);
    MAPIUID uid{};
    ASSERT_TRUE(LocalStoreUid(store.get(), &uid));
    EXPECT_EQ(std::memcmp(id.data() + 4, uid.ab, 16), 0);
}

TEST_F(LocalStoreTest, EveryTypeSurvivesReopenAndReadsAlikeInPython) {
    TypedValues typed;
    std::vector<BYTE> id;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> folder;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
        Ref<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        LPSPropProblemArray problems = nullptr;
        ASSERT_EQ(message->SetProps(static_cast<ULONG>(typed.values.size()), typed.values.data(), &problems), S_OK);
        EXPECT_EQ(problems, nullptr);
        MAPIFreeBuffer(problems);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        id = EntryIdOf(message.get());
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMessage> message;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, message), S_OK);
    std::vector<ULONG> tags;
    for (const SPropValue& v : typed.values) {
        tags.push_back(v.ulPropTag);
    }
    DynamicTagArray asked(tags);
    ULONG count = 0;
    LPSPropValue read = nullptr;
    ASSERT_EQ(message->GetProps(asked.Array(), 0, &count, &read), S_OK);
    const nlohmann::json python = PythonDump();
    ASSERT_FALSE(python.is_discarded());
    const std::uint32_t node = id[20] | (id[21] << 8) | (id[22] << 16) | (static_cast<std::uint32_t>(id[23]) << 24);
    const nlohmann::json& props = python["nodes"][std::to_string(node)]["props"];
    for (std::size_t i = 0; i < typed.values.size(); ++i) {
        SCOPED_TRACE(Tag(typed.values[i].ulPropTag));
        ASSERT_EQ(read[i].ulPropTag, typed.values[i].ulPropTag);
        EXPECT_EQ(Canonical(read[i]), Canonical(typed.values[i]));
        EXPECT_EQ(props[Tag(typed.values[i].ulPropTag)], Canonical(typed.values[i]));
    }
    MAPIFreeBuffer(read);
}

TEST_F(LocalStoreTest, TwoInstancesChangingDifferentPropertiesKeepBoth) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> made;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &made), S_OK);
    ASSERT_EQ(SetTextProp(made.get(), PR_SUBJECT_W, u"first"), S_OK);
    ASSERT_EQ(SetLongProp(made.get(), PR_IMPORTANCE, 1), S_OK);
    ASSERT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::vector<BYTE> id = EntryIdOf(made.get());

    Ref<IMessage> a;
    Ref<IMessage> b;
    ASSERT_EQ(OpenMessage(store.get(), id, MAPI_MODIFY, a), S_OK);
    ASSERT_EQ(OpenMessage(store.get(), id, MAPI_MODIFY, b), S_OK);
    ASSERT_EQ(SetTextProp(a.get(), PR_SUBJECT_W, u"from a"), S_OK);
    ASSERT_EQ(SetLongProp(b.get(), PR_PRIORITY, 2), S_OK);
    SizedSPropTagArray<1> importance{1, {PR_IMPORTANCE}};
    ASSERT_EQ(b->DeleteProps(importance.AsTagArray(), nullptr), S_OK);
    ASSERT_EQ(a->SaveChanges(0), S_OK);
    ASSERT_EQ(b->SaveChanges(0), S_OK);  // never MAPI_E_OBJECT_CHANGED
    // Saving the old instance again writes nothing of a's: it changed nothing since.
    ASSERT_EQ(made->SaveChanges(0), S_OK);

    Ref<IMessage> after;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, after), S_OK);
    EXPECT_EQ(ReadText(after.get(), PR_SUBJECT_W), u"from a");
    EXPECT_EQ(ReadLong(after.get(), PR_PRIORITY), 2);
    HRESULT hr = S_OK;
    ReadLong(after.get(), PR_IMPORTANCE, &hr);
    EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
}

TEST_F(LocalStoreTest, AnUnsavedMessageIsInvisibleAndLeavesNoTrace) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    std::vector<BYTE> id;
    {
        Ref<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        id = EntryIdOf(message.get());  // at once, before any save
        ASSERT_EQ(id.size(), kEntryIdSize);
        ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"never saved"), S_OK);
        EXPECT_EQ(ContentCount(folder.get()), 0u);
        EXPECT_EQ(ReadLong(folder.get(), PR_CONTENT_COUNT), 0);
        Ref<IMessage> other;
        EXPECT_EQ(OpenMessage(store.get(), id, 0, other), MAPI_E_NOT_FOUND);
    }
    EXPECT_EQ(ContentCount(folder.get()), 0u);
    Ref<IMessage> other;
    EXPECT_EQ(OpenMessage(store.get(), id, 0, other), MAPI_E_NOT_FOUND);
    // The node number is not handed out again.
    Ref<IMessage> next;
    ASSERT_EQ(folder->CreateMessage(nullptr, MAPI_ASSOCIATED, &next), S_OK);
    EXPECT_NE(EntryIdOf(next.get()), id);
    ASSERT_EQ(next->SaveChanges(0), S_OK);
    EXPECT_EQ(ContentCount(folder.get()), 0u);
    EXPECT_EQ(ContentCount(folder.get(), MAPI_ASSOCIATED), 1u);
    EXPECT_EQ(ReadLong(folder.get(), PR_ASSOC_CONTENT_COUNT), 1);
}

TEST_F(LocalStoreTest, IdsAndNamesAreStableAcrossReopen) {
    GUID set{0xAABBCCDD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    std::u16string text = u"Keywords";
    MAPINAMEID byId{&set, MNID_ID, {}};
    byId.Kind.lID = 0x8501;
    MAPINAMEID byName{&set, MNID_STRING, {}};
    byName.Kind.lpwstrName = text.data();
    LPMAPINAMEID names[2] = {&byId, &byName};
    std::vector<ULONG> first;
    std::vector<BYTE> folderId;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        LPSPropTagArray tags = nullptr;
        EXPECT_EQ(store->GetIDsFromNames(2, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
        EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(PT_ERROR, 0));
        MAPIFreeBuffer(tags);
        ASSERT_EQ(store->GetIDsFromNames(2, names, MAPI_CREATE, &tags), S_OK);
        first.assign(tags->aulPropTag, tags->aulPropTag + 2);
        MAPIFreeBuffer(tags);
        EXPECT_GE(PROP_ID(first[0]), 0x8000u);
        EXPECT_NE(PROP_ID(first[0]), PROP_ID(first[1]));
        Ref<IMAPIFolder> folder;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
        Ref<IMAPIFolder> made;
        ASSERT_EQ(folder->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Projects"), nullptr, nullptr, 0, &made), S_OK);
        folderId = EntryIdOf(made.get());
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    LPSPropTagArray tags = nullptr;
    ASSERT_EQ(store->GetIDsFromNames(2, names, 0, &tags), S_OK);
    EXPECT_EQ(std::vector<ULONG>(tags->aulPropTag, tags->aulPropTag + 2), first);
    ULONG count = 0;
    LPMAPINAMEID* back = nullptr;
    ASSERT_EQ(store->GetNamesFromIDs(&tags, nullptr, 0, &count, &back), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(back[0]->ulKind, MNID_ID);
    EXPECT_EQ(back[0]->Kind.lID, 0x8501);
    EXPECT_TRUE(*back[1]->lpguid == set);
    EXPECT_EQ(std::u16string(back[1]->Kind.lpwstrName), text);
    MAPIFreeBuffer(back);
    MAPIFreeBuffer(tags);
    const nlohmann::json pythonNames = PythonDump()["names"];
    char key[8];
    std::snprintf(key, sizeof key, "%04X", PROP_ID(first[0]));
    EXPECT_EQ(pythonNames[key],
              nlohmann::json::parse(R"({"guid": "DDCCBBAA01000200030405060708090A", "kind": 0, "lid": 34049, "name": null})"));
    std::snprintf(key, sizeof key, "%04X", PROP_ID(first[1]));
    EXPECT_EQ(pythonNames[key]["name"], "Keywords");
    ULONG type = 0;
    Ref<IMAPIFolder> again;
    ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(folderId.size()), reinterpret_cast<LPENTRYID>(folderId.data()),
                               nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&again)),
              S_OK);
    EXPECT_EQ(ReadText(again.get(), PR_DISPLAY_NAME_W), u"Projects");
}

TEST_F(LocalStoreTest, FolderCreationCollidesOrOpensTheExistingOne) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    std::u16string wide = u"\u00C9t\u00E9";
    struct Case {
        const char* what;
        LPSTR name;
        ULONG flags;
        HRESULT expected;
    } cases[] = {
        {"new", const_cast<LPSTR>("Inbox"), 0, S_OK},
        {"same name", const_cast<LPSTR>("Inbox"), 0, MAPI_E_COLLISION},
        {"other case", const_cast<LPSTR>("INBOX"), 0, MAPI_E_COLLISION},
        {"open if exists", const_cast<LPSTR>("inbox"), OPEN_IF_EXISTS, S_OK},
        {"unicode", reinterpret_cast<LPSTR>(wide.data()), MAPI_UNICODE, S_OK},
        {"unicode again", reinterpret_cast<LPSTR>(wide.data()), MAPI_UNICODE, MAPI_E_COLLISION},
        {"unknown flag", const_cast<LPSTR>("X"), 0x100, MAPI_E_UNKNOWN_FLAGS},
    };
    std::vector<BYTE> inbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IMAPIFolder> made;
        EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, c.name, nullptr, nullptr, c.flags, &made), c.expected);
        if (std::string(c.what) == "open if exists") {
            EXPECT_EQ(EntryIdOf(made.get()), inbox);
        }
        if (std::string(c.what) == "new") {
            inbox = EntryIdOf(made.get());
        }
    }
    EXPECT_EQ(ReadLong(top.get(), PR_SUBFOLDERS), 1);
    // Folders are not transacted: a property set is there for every other instance at once.
    auto openInbox = [&](ULONG flags, Ref<IMAPIFolder>& folder) {
        ULONG type = 0;
        ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(inbox.size()), reinterpret_cast<LPENTRYID>(inbox.data()), nullptr,
                                   flags, &type, reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
    };
    Ref<IMAPIFolder> writer;
    openInbox(MAPI_MODIFY, writer);
    ASSERT_EQ(SetTextProp(writer.get(), PR_COMMENT_W, u"stamped, never saved"), S_OK);
    Ref<IMAPIFolder> reader;
    openInbox(0, reader);
    EXPECT_EQ(ReadText(reader.get(), PR_COMMENT_W), u"stamped, never saved");
    EXPECT_EQ(SetTextProp(reader.get(), PR_COMMENT_W, u"refused"), MAPI_E_NO_ACCESS);
    Ref<IMAPITable> hierarchy;
    ASSERT_EQ(top->GetHierarchyTable(0, &hierarchy), S_OK);
    ULONG rows = 0;
    ASSERT_EQ(hierarchy->GetRowCount(0, &rows), S_OK);
    EXPECT_EQ(rows, 5u);  // Deleted Items, Outbox, Sent Items, Inbox, Été
}

// Folder operations: copying and moving messages, read flags, message status, emptying,
// deleting and moving folders.
TEST_F(LocalStoreTest, FolderOperationsWorkOnTheFile) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    Ref<IMAPIFolder> a;
    Ref<IMAPIFolder> b;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A"), nullptr, nullptr, 0, &a), S_OK);
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("B"), nullptr, nullptr, 0, &b), S_OK);
    std::vector<std::vector<BYTE>> ids;
    for (int i = 0; i < 3; ++i) {
        Ref<IMessage> message;
        ASSERT_EQ(a->CreateMessage(nullptr, i == 2 ? MAPI_ASSOCIATED : 0, &message), S_OK);
        ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"m" + std::u16string(1, static_cast<char16_t>(u'0' + i))),
                  S_OK);
        ASSERT_EQ(SetLongProp(message.get(), PR_MESSAGE_FLAGS, 0), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        ids.push_back(EntryIdOf(message.get()));
    }
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_COUNT), 2);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_UNREAD), 2);
    EXPECT_EQ(ReadLong(a.get(), PR_ASSOC_CONTENT_COUNT), 1);

    // Read flags of a list, then of the whole folder.
    SBinary first{static_cast<ULONG>(ids[0].size()), ids[0].data()};
    SBinaryArray one{1, &first};
    ASSERT_EQ(a->SetReadFlags(&one, 0, nullptr, 0), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_UNREAD), 1);
    ASSERT_EQ(a->SetReadFlags(nullptr, 0, nullptr, 0x4 /* CLEAR_READ_FLAG */), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_UNREAD), 2);

    // Message status, kept at once.
    ULONG old = 0;
    ASSERT_EQ(a->SetMessageStatus(first.cb, reinterpret_cast<LPENTRYID>(first.lpb), 0x1100, 0x1000, &old), S_OK);
    EXPECT_EQ(old, 0u);
    ULONG status = 0;
    ASSERT_EQ(a->GetMessageStatus(first.cb, reinterpret_cast<LPENTRYID>(first.lpb), 0, &status), S_OK);
    EXPECT_EQ(status, 0x1000u);

    // Copy keeps the source; move takes it away.
    ASSERT_EQ(a->CopyMessages(&one, nullptr, b.get(), 0, nullptr, 0), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_COUNT), 2);
    EXPECT_EQ(ReadLong(b.get(), PR_CONTENT_COUNT), 1);
    SBinary second{static_cast<ULONG>(ids[1].size()), ids[1].data()};
    SBinaryArray other{1, &second};
    ASSERT_EQ(a->CopyMessages(&other, nullptr, b.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_COUNT), 1);
    EXPECT_EQ(ReadLong(b.get(), PR_CONTENT_COUNT), 2);
    Ref<IMessage> gone;
    EXPECT_EQ(OpenMessage(store.get(), ids[1], 0, gone), MAPI_E_NOT_FOUND);

    // Emptying leaves the associated messages unless asked.
    ASSERT_EQ(a->EmptyFolder(0, nullptr, 0), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_CONTENT_COUNT), 0);
    EXPECT_EQ(ReadLong(a.get(), PR_ASSOC_CONTENT_COUNT), 1);
    ASSERT_EQ(a->EmptyFolder(0, nullptr, DEL_ASSOCIATED), S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_ASSOC_CONTENT_COUNT), 0);

    // A folder does not move below itself; B under A is fine.
    const std::vector<BYTE> aId = EntryIdOf(a.get());
    std::vector<BYTE> bId = EntryIdOf(b.get());
    EXPECT_EQ(top->CopyFolder(static_cast<ULONG>(aId.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(aId.data())),
                              nullptr, a.get(), nullptr, 0, nullptr, FOLDER_MOVE),
              MAPI_E_FOLDER_CYCLE);
    ASSERT_EQ(top->CopyFolder(static_cast<ULONG>(bId.size()), reinterpret_cast<LPENTRYID>(bId.data()), nullptr, a.get(),
                              nullptr, 0, nullptr, FOLDER_MOVE),
              S_OK);
    EXPECT_EQ(ReadLong(a.get(), PR_SUBFOLDERS), 1);

    // Deleting: refused while it holds folders or messages, unless asked.
    struct Case {
        ULONG flags;
        HRESULT expected;
    } cases[] = {{0, MAPI_E_HAS_FOLDERS}, {DEL_FOLDERS, MAPI_E_HAS_MESSAGES}, {DEL_FOLDERS | DEL_MESSAGES, S_OK}};
    b.Reset();
    {
        // A has B (with its two messages) below it now: give A a message too.
        Ref<IMessage> message;
        ASSERT_EQ(a->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(top->DeleteFolder(static_cast<ULONG>(aId.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(aId.data())),
                                    0, nullptr, c.flags),
                  c.expected);
    }
    ULONG type = 0;
    Ref<IMAPIFolder> deleted;
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(bId.size()), reinterpret_cast<LPENTRYID>(bId.data()), nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(&deleted)),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(ReadLong(top.get(), PR_SUBFOLDERS), 1);  // Deleted Items, Outbox, Sent Items remain
}

TEST_F(LocalStoreTest, ReadOnlyObjectsRefuseWrites) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    std::vector<BYTE> id;
    {
        Ref<IMAPIFolder> folder;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
        Ref<IMessage> made;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &made), S_OK);
        ASSERT_EQ(made->SaveChanges(0), S_OK);
        id = EntryIdOf(made.get());
    }
    struct Case {
        ULONG flags;
        HRESULT expected;
    } cases[] = {{0, MAPI_E_NO_ACCESS}, {MAPI_MODIFY, S_OK}, {MAPI_BEST_ACCESS, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Ref<IMessage> message;
        ASSERT_EQ(OpenMessage(store.get(), id, c.flags, message), S_OK);
        EXPECT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, 2), c.expected);
        EXPECT_EQ(message->SaveChanges(0), c.expected);
        EXPECT_EQ(ReadLong(message.get(), PR_ACCESS_LEVEL), c.expected == S_OK ? 1 : 0);
    }
}

TEST_F(LocalStoreTest, MessageFlagsAreSettableUntilTheFirstSaveAndReadFlagsCommitAtOnce) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> made;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &made), S_OK);
    ASSERT_EQ(SetLongProp(made.get(), PR_MESSAGE_FLAGS, 0), S_OK);  // unread, sent
    ASSERT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(ReadLong(folder.get(), PR_CONTENT_UNREAD), 1);
    LPSPropProblemArray problems = nullptr;
    SPropValue flags{};
    flags.ulPropTag = PR_MESSAGE_FLAGS;
    flags.Value.l = MSGFLAG_READ;
    ASSERT_EQ(made->SetProps(1, &flags, &problems), S_OK);
    ASSERT_NE(problems, nullptr);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    MAPIFreeBuffer(problems);

    // SetReadFlag commits now; the subject set beside it waits for SaveChanges.
    ASSERT_EQ(SetTextProp(made.get(), PR_SUBJECT_W, u"unsaved"), S_OK);
    ASSERT_EQ(made->SetReadFlag(0), S_OK);
    EXPECT_EQ(ReadLong(folder.get(), PR_CONTENT_UNREAD), 0);
    Ref<IMessage> other;
    ASSERT_EQ(OpenMessage(store.get(), EntryIdOf(made.get()), 0, other), S_OK);
    EXPECT_EQ(ReadLong(other.get(), PR_MESSAGE_FLAGS) & MSGFLAG_READ, static_cast<LONG>(MSGFLAG_READ));
    EXPECT_EQ(ReadText(other.get(), PR_SUBJECT_W), u"<missing>");
    ASSERT_EQ(made->SetReadFlag(0x4 /* CLEAR_READ_FLAG */), S_OK);
    EXPECT_EQ(ReadLong(folder.get(), PR_CONTENT_UNREAD), 1);
    EXPECT_EQ(made->SetReadFlag(0x1000), MAPI_E_UNKNOWN_FLAGS);

    // The switch keeps it writable.
    Ref<IMsgStore> writable;
    LocalStoreOptions options;
    options.messageFlagsWritable = true;
    ASSERT_EQ(Open(writable, options), S_OK);
    Ref<IMessage> again;
    ASSERT_EQ(OpenMessage(writable.get(), EntryIdOf(made.get()), MAPI_MODIFY, again), S_OK);
    ASSERT_EQ(SetLongProp(again.get(), PR_MESSAGE_FLAGS, MSGFLAG_READ), S_OK);
    ASSERT_EQ(again->SaveChanges(0), S_OK);
    EXPECT_EQ(ReadLong(folder.get(), PR_CONTENT_UNREAD), 0);
}

// ModifyRecipients(0) replaces every row, also with none.
TEST_F(LocalStoreTest, RecipientsAreReplacedAndGetRowIds) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    auto setRecipients = [&](std::vector<std::u16string> namesList, ULONG flags) {
        std::vector<std::vector<SPropValue>> rows;
        for (auto& name : namesList) {
            SPropValue n{};
            n.ulPropTag = PR_DISPLAY_NAME_W;
            n.Value.lpszW = name.data();
            SPropValue t{};
            t.ulPropTag = PR_RECIPIENT_TYPE;
            t.Value.l = MAPI_TO;
            rows.push_back({n, t});
        }
        std::vector<BYTE> block(CbNewADRLIST(static_cast<ULONG>(rows.size())));
        auto* list = reinterpret_cast<LPADRLIST>(block.data());
        list->cEntries = static_cast<ULONG>(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            list->aEntries[i].cValues = 2;
            list->aEntries[i].rgPropVals = rows[i].data();
        }
        return message->ModifyRecipients(flags, list);
    };
    auto rowsNow = [&](const std::vector<BYTE>& id) {
        Ref<IMessage> reopened;
        EXPECT_EQ(OpenMessage(store.get(), id, 0, reopened), S_OK);
        Ref<IMAPITable> table;
        EXPECT_EQ(reopened->GetRecipientTable(0, &table), S_OK);
        LPSRowSet rows = nullptr;
        SizedSPropTagArray<2> columns{2, {PR_ROWID, PR_DISPLAY_NAME_W}};
        EXPECT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, nullptr, 0, &rows),
                  S_OK);
        std::vector<std::pair<LONG, std::u16string>> out;
        for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
            out.emplace_back(rows->aRow[i].lpProps[0].Value.l, rows->aRow[i].lpProps[1].Value.lpszW);
        }
        FreeProws(rows);
        return out;
    };
    ASSERT_EQ(setRecipients({u"Ann", u"Bob"}, 0), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const auto id = EntryIdOf(message.get());
    EXPECT_EQ(rowsNow(id), (std::vector<std::pair<LONG, std::u16string>>{{0, u"Ann"}, {1, u"Bob"}}));
    {
        // As Python's reader of the file sees them.
        const nlohmann::json python = PythonDump();
        const std::uint32_t node = id[20] | (id[21] << 8) | (id[22] << 16) | (static_cast<std::uint32_t>(id[23]) << 24);
        const nlohmann::json expected = nlohmann::json::parse(
            R"([{"30000003": 0, "3001001F": "Ann", "0C150003": 1}, {"30000003": 1, "3001001F": "Bob", "0C150003": 1}])");
        EXPECT_EQ(python["nodes"][std::to_string(node)]["recipients"], expected);
    }
    ASSERT_EQ(setRecipients({u"Cy"}, MODRECIP_ADD), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(rowsNow(id).size(), 3u);
    EXPECT_EQ(rowsNow(id).back(), (std::pair<LONG, std::u16string>{2, u"Cy"}));
    ASSERT_EQ(setRecipients({}, 0), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_TRUE(rowsNow(id).empty());
}

TEST_F(LocalStoreTest, AttachmentsAndEmbeddedMessagesSaveThroughTheirMessage) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    const std::vector<BYTE> id = EntryIdOf(message.get());
    ULONG num = 0;
    {
        Ref<IAttach> attach;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, &attach), S_OK);
        ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG), S_OK);
        Ref<IMessage> inner;
        ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                       reinterpret_cast<LPUNKNOWN*>(&inner)),
                  S_OK);
        ASSERT_EQ(SetTextProp(inner.get(), PR_SUBJECT_W, u"inner"), S_OK);
        ASSERT_EQ(inner->SaveChanges(0), S_OK);
        // Not yet in the file: the attachment and its message wait for the outer save.
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
    {
        Ref<IMessage> other;
        EXPECT_EQ(OpenMessage(store.get(), id, 0, other), MAPI_E_NOT_FOUND);
    }
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    Ref<IMessage> reopened;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, reopened), S_OK);
    EXPECT_EQ(ReadLong(reopened.get(), PR_HASATTACH), 1);
    Ref<IAttach> attach;
    ASSERT_EQ(reopened->OpenAttach(num, nullptr, 0, &attach), S_OK);
    EXPECT_EQ(ReadLong(attach.get(), PR_ATTACH_METHOD), static_cast<LONG>(ATTACH_EMBEDDED_MSG));
    Ref<IMessage> inner;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(&inner)),
              S_OK);
    EXPECT_EQ(ReadText(inner.get(), PR_SUBJECT_W), u"inner");
    EXPECT_EQ(ReadLong(inner.get(), PR_OBJECT_TYPE), static_cast<LONG>(MAPI_MESSAGE));
    LPSPropValue parent = nullptr;
    ASSERT_EQ(HrGetOneProp(inner.get(), PR_PARENT_ENTRYID, &parent), S_OK);
    EXPECT_EQ(Bytes(parent->Value.bin), id);
    MAPIFreeBuffer(parent);
    // The embedded message is no entry of the store.
    EXPECT_EQ(ContentCount(folder.get()), 1u);

    // Deleting the attachment takes effect with the next save.
    Ref<IMessage> writer;
    ASSERT_EQ(OpenMessage(store.get(), id, MAPI_MODIFY, writer), S_OK);
    ASSERT_EQ(writer->DeleteAttach(num, 0, nullptr, 0), S_OK);
    ASSERT_EQ(writer->SaveChanges(0), S_OK);
    Ref<IMessage> last;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, last), S_OK);
    EXPECT_EQ(ReadLong(last.get(), PR_HASATTACH), 0);
}

TEST_F(LocalStoreTest, CopyToCarriesRecipientsAndAttachmentsUnlessExcluded) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> source;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &source), S_OK);
    ASSERT_EQ(SetTextProp(source.get(), PR_SUBJECT_W, u"copied"), S_OK);
    std::u16string name = u"Ann";
    SPropValue recipient[2] = {};
    recipient[0].ulPropTag = PR_DISPLAY_NAME_W;
    recipient[0].Value.lpszW = name.data();
    recipient[1].ulPropTag = PR_RECIPIENT_TYPE;
    recipient[1].Value.l = MAPI_TO;
    std::vector<BYTE> block(CbNewADRLIST(1));
    auto* list = reinterpret_cast<LPADRLIST>(block.data());
    list->cEntries = 1;
    list->aEntries[0].cValues = 2;
    list->aEntries[0].rgPropVals = recipient;
    ASSERT_EQ(source->ModifyRecipients(0, list), S_OK);
    {
        ULONG num = 0;
        Ref<IAttach> attach;
        ASSERT_EQ(source->CreateAttach(nullptr, 0, &num, &attach), S_OK);
        ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
        ASSERT_EQ(attach->SaveChanges(0), S_OK);
    }
    ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    struct Case {
        const char* what;
        std::vector<ULONG> excluded;
        LONG recipients;
        LONG hasAttach;
    } cases[] = {
        {"everything", {}, 1, 1},
        {"no recipients", {PR_MESSAGE_RECIPIENTS}, 0, 1},
        {"no attachments", {PR_MESSAGE_ATTACHMENTS}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IMessage> dest;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &dest), S_OK);
        DynamicTagArray excluded(c.excluded);
        LPSPropProblemArray problems = nullptr;
        ASSERT_EQ(source->CopyTo(0, nullptr, excluded.Array(), 0, nullptr, &IID_IMessage, dest.get(), 0, &problems),
                  S_OK);
        MAPIFreeBuffer(problems);
        ASSERT_EQ(dest->SaveChanges(0), S_OK);
        Ref<IMessage> reopened;
        ASSERT_EQ(OpenMessage(store.get(), EntryIdOf(dest.get()), 0, reopened), S_OK);
        EXPECT_EQ(ReadText(reopened.get(), PR_SUBJECT_W), u"copied");
        Ref<IMAPITable> table;
        ASSERT_EQ(reopened->GetRecipientTable(0, &table), S_OK);
        ULONG rows = 0;
        ASSERT_EQ(table->GetRowCount(0, &rows), S_OK);
        EXPECT_EQ(static_cast<LONG>(rows), c.recipients);
        EXPECT_EQ(ReadLong(reopened.get(), PR_HASATTACH), c.hasAttach);
    }
}

TEST_F(LocalStoreTest, StreamsWriteOnCommitOrReleaseAndReadBack) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    const std::string body = "Hello through a stream";
    {
        Ref<IStream> stream;
        ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(&stream)),
                  S_OK);
        ULONG written = 0;
        ASSERT_EQ(stream->Write(body.data(), static_cast<ULONG>(body.size() + 1), &written), S_OK);  // with its NUL
        STATSTG stat{};
        ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(stat.cbSize.QuadPart, body.size() + 1);
        // No Commit: the release hands the value to the message.
    }
    {
        Ref<IStream> stream;
        ASSERT_EQ(message->OpenProperty(PR_HTML, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                        reinterpret_cast<LPUNKNOWN*>(&stream)),
                  S_OK);
        ASSERT_EQ(stream->Write("<p>x</p>", 8, nullptr), S_OK);
        ASSERT_EQ(stream->Commit(0), S_OK);
        ULARGE_INTEGER size{};
        size.QuadPart = 3;
        ASSERT_EQ(stream->SetSize(size), S_OK);
        ASSERT_EQ(stream->Commit(0), S_OK);
        Ref<IStream> clone;
        ASSERT_EQ(stream->Clone(&clone), S_OK);
        LARGE_INTEGER start{};
        ASSERT_EQ(clone->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
        char read[8] = {};
        ULONG got = 0;
        ASSERT_EQ(clone->Read(read, sizeof read, &got), S_OK);
        EXPECT_EQ(std::string(read, got), "<p>");
    }
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    Ref<IMessage> reopened;
    ASSERT_EQ(OpenMessage(store.get(), EntryIdOf(message.get()), 0, reopened), S_OK);
    LPSPropValue value = nullptr;
    ASSERT_EQ(HrGetOneProp(reopened.get(), PR_BODY_A, &value), S_OK);
    EXPECT_EQ(std::string(value->Value.lpszA), body);
    MAPIFreeBuffer(value);
    ASSERT_EQ(HrGetOneProp(reopened.get(), PR_HTML, &value), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value->Value.bin.lpb), value->Value.bin.cb), "<p>");
    MAPIFreeBuffer(value);
    // The wide form of the 8-bit body, converted.
    EXPECT_EQ(ReadText(reopened.get(), PR_BODY_W), u"Hello through a stream");
    Ref<IStream> readOnly;
    ASSERT_EQ(reopened->OpenProperty(PR_HTML, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&readOnly)), S_OK);
    EXPECT_EQ(readOnly->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
    // CopyTo into a stream of another object's property.
    Ref<IMessage> other;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &other), S_OK);
    {
        Ref<IStream> target;
        ASSERT_EQ(other->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                      reinterpret_cast<LPUNKNOWN*>(&target)),
                  S_OK);
        ULARGE_INTEGER all{};
        all.QuadPart = ~0ULL;
        ULARGE_INTEGER read{};
        ULARGE_INTEGER written{};
        ASSERT_EQ(readOnly->CopyTo(target.get(), all, &read, &written), S_OK);
        EXPECT_EQ(read.QuadPart, 3u);
        EXPECT_EQ(written.QuadPart, 3u);
    }
    LPSPropValue copied = nullptr;
    ASSERT_EQ(HrGetOneProp(other.get(), PR_RTF_COMPRESSED, &copied), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copied->Value.bin.lpb), copied->Value.bin.cb), "<p>");
    MAPIFreeBuffer(copied);
}

// Files that are not stores of ours are refused and left as they were.
TEST_F(LocalStoreTest, ForeignFilesAreCorruptStoresAndUntouched) {
    auto writeFile = [&](const std::string& bytes) {
        std::ofstream(path_, std::ios::binary) << bytes;
    };
    auto readFile = [&] {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto sqlite = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a personal folders file", [&] { writeFile(std::string("!BDN\x8e\x1c\x0bSM\x17\x00\x13\x00", 14) + std::string(600, '\x01')); }},
        {"text", [&] { writeFile("just some text that is long enough to have a header\n"); }},
        {"another SQLite file", [&] { sqlite("CREATE TABLE mail(x); INSERT INTO mail VALUES(1);"); }},
        {"a newer version", [&] {
             { Ref<IMsgStore> store; ASSERT_EQ(Open(store), S_OK); }
             sqlite("PRAGMA user_version=3");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path_.c_str());
        std::remove((path_ + "-wal").c_str());
        std::remove((path_ + "-shm").c_str());
        c.make();
        const std::string before = readFile();
        Ref<IMsgStore> store;
        EXPECT_EQ(Open(store), MAPI_E_CORRUPT_STORE);
        EXPECT_FALSE(store);
        EXPECT_EQ(ProbeLocalStore(path_), MAPI_E_CORRUPT_STORE);
        EXPECT_EQ(readFile(), before);
    }
}

// A value whose bytes do not decode reads as MAPI_E_CORRUPT_DATA; the rest reads.
TEST_F(LocalStoreTest, AValueThatDoesNotDecodeIsCorruptDataAlone) {
    std::vector<BYTE> id;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> folder;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
        Ref<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"fine"), S_OK);
        ASSERT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, 1), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        id = EntryIdOf(message.get());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE props SET value = x'010203' WHERE pid = 23", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMessage> message;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, message), S_OK);
    HRESULT hr = S_OK;
    ReadLong(message.get(), PR_IMPORTANCE, &hr);
    EXPECT_EQ(hr, MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(ReadText(message.get(), PR_SUBJECT_W), u"fine");
}

// A lock another process holds past the busy time fails the save with MAPI_E_BUSY, and the
// instance keeps what it changed: the next SaveChanges writes it.
TEST_F(LocalStoreTest, ABusyFileFailsTheSaveWithoutDroppingIt) {
    LocalStoreOptions options;
    options.busyMilliseconds = 100;
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store, options), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"kept"), S_OK);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_BUSY);
    EXPECT_EQ(message->SetReadFlag(0), MAPI_E_BUSY);
    Ref<IMAPIFolder> made;
    EXPECT_EQ(folder->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Busy"), nullptr, nullptr, 0, &made), MAPI_E_BUSY);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    Ref<IMessage> reopened;
    ASSERT_EQ(OpenMessage(store.get(), EntryIdOf(message.get()), 0, reopened), S_OK);
    EXPECT_EQ(ReadText(reopened.get(), PR_SUBJECT_W), u"kept");
}

TEST_F(LocalStoreTest, TheModificationTimeMovesAtEachSave) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> folder;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
    Ref<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    auto stamp = [&](IMAPIProp* object) {
        LPSPropValue value = nullptr;
        EXPECT_EQ(HrGetOneProp(object, PR_LAST_MODIFICATION_TIME, &value), S_OK);
        const std::uint64_t time = value == nullptr ? 0
                                   : (static_cast<std::uint64_t>(value->Value.ft.dwHighDateTime) << 32) |
                                         value->Value.ft.dwLowDateTime;
        MAPIFreeBuffer(value);
        return time;
    };
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    const std::uint64_t first = stamp(message.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);  // nothing else changed
    const std::uint64_t second = stamp(message.get());
    EXPECT_GT(second, first);
    // A time this instance sets is the one kept.
    SPropValue set{};
    set.ulPropTag = PR_LAST_MODIFICATION_TIME;
    set.Value.ft = {0x11111111, 0x01D00000};
    ASSERT_EQ(HrSetOneProp(message.get(), &set), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    Ref<IMessage> reopened;
    ASSERT_EQ(OpenMessage(store.get(), EntryIdOf(message.get()), 0, reopened), S_OK);
    EXPECT_EQ(stamp(reopened.get()), (std::uint64_t{0x01D00000} << 32) | 0x11111111);
}

int SavesPerProcess() {
    const char* value = std::getenv("LOCALSTORE_SAVES");
    return value != nullptr ? std::max(1, std::atoi(value)) : 1000;
}

// Two processes save their own properties of one message, each many times: both sets remain.
TEST_F(LocalStoreTest, TwoProcessesSavingOneMessageKeepBothSets) {
    test::MemoryFolder folderOfFile;
    path_ = folderOfFile / "shared.db";
    std::vector<BYTE> id;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> folder;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, folder);
        Ref<IMessage> message;
        ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        id = EntryIdOf(message.get());
    }
    const int saves = SavesPerProcess();
    std::vector<pid_t> children;
    for (ULONG base : {0x6810u, 0x6820u}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            LPMDB store = nullptr;
            LocalStoreOptions options;
            options.busyMilliseconds = 20000;
            if (FAILED(OpenLocalStore(path_, options, &store))) {
                ::_exit(10);
            }
            for (int i = 0; i < saves && status == 0; ++i) {
                ULONG type = 0;
                LPMESSAGE message = nullptr;
                if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                            nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)))) {
                    status = 11;
                    break;
                }
                for (ULONG k = 0; k < 4; ++k) {
                    if (FAILED(SetLongProp(message, PROP_TAG(PT_LONG, base + k), i))) {
                        status = 12;
                    }
                }
                if (FAILED(message->SaveChanges(0))) {
                    status = 13;
                }
                message->Release();
            }
            store->Release();
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMessage> message;
    ASSERT_EQ(OpenMessage(store.get(), id, 0, message), S_OK);
    for (ULONG base : {0x6810u, 0x6820u}) {
        for (ULONG k = 0; k < 4; ++k) {
            EXPECT_EQ(ReadLong(message.get(), PROP_TAG(PT_LONG, base + k)), saves - 1);
        }
    }
}


// ---- Tables, copies and moves, receive folders

// A table's rows read whole with the given columns (restriction and sort when given).
struct Rows {
    LPSRowSet set = nullptr;
    ~Rows() { FreeProws(set); }
    ULONG Count() const { return set != nullptr ? set->cRows : 0; }
    const SPropValue& At(ULONG row, ULONG column) const { return set->aRow[row].lpProps[column]; }
};

std::u16string RowText(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_UNICODE ? std::u16string(value.Value.lpszW) : u"<error>";
}

// A folder's message, saved, with a subject and a number.
std::vector<BYTE> SaveMessage(IMAPIFolder* folder, const std::u16string& subject, LONG number, ULONG flags = 0) {
    Ref<IMessage> message;
    EXPECT_EQ(folder->CreateMessage(nullptr, flags, &message), S_OK);
    EXPECT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, subject), S_OK);
    EXPECT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, number), S_OK);
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return EntryIdOf(message.get());
}

TEST_F(LocalStoreTest, ContentsTablesAnswerTheAskedColumnsRestrictionsAndSortsAndShowEachSave) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    SaveMessage(top.get(), u"Alpha report", 2);
    SaveMessage(top.get(), u"beta", 1);
    const std::vector<BYTE> gammaId = SaveMessage(top.get(), u"Gamma REPORT", 3);
    SaveMessage(top.get(), u"hidden", 9, MAPI_ASSOCIATED);

    SizedSPropTagArray<4> columns{4, {PR_SUBJECT_W, PR_IMPORTANCE, PR_BODY_W, PR_INSTANCE_KEY}};
    SPropValue needle = WideValue(PR_SUBJECT_W, u"report");
    SRestriction substring = ContentOf(PR_SUBJECT_W, &needle, FL_SUBSTRING | FL_IGNORECASE);
    SizedSSortOrderSet<1> descending{1, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_DESCEND}}};
    struct Case {
        const char* name;
        ULONG flags;
        LPSRestriction restriction;
        LPSSortOrderSet sort;
        std::vector<std::u16string> subjects;
    } cases[] = {
        {"all, sorted by number", 0, nullptr, descending.AsSortOrderSet(), {u"Gamma REPORT", u"Alpha report", u"beta"}},
        {"substring, any case", 0, &substring, descending.AsSortOrderSet(), {u"Gamma REPORT", u"Alpha report"}},
        {"associated only", MAPI_ASSOCIATED, nullptr, nullptr, {u"hidden"}},
    };
    std::vector<BYTE> firstKey;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IMAPITable> table;
        ASSERT_EQ(top->GetContentsTable(c.flags, &table), S_OK);
        Rows rows;
        ASSERT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), c.restriction, c.sort, 0, &rows.set), S_OK);
        ASSERT_EQ(rows.Count(), c.subjects.size());
        for (ULONG i = 0; i < rows.Count(); ++i) {
            // Exactly the asked columns, in order; the missing body as an error value.
            ASSERT_EQ(rows.set->aRow[i].cValues, 4u);
            EXPECT_EQ(RowText(rows.At(i, 0)), c.subjects[i]);
            EXPECT_EQ(rows.At(i, 1).ulPropTag, PR_IMPORTANCE);
            EXPECT_EQ(rows.At(i, 2).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_W)));
            EXPECT_EQ(rows.At(i, 2).Value.err, MAPI_E_NOT_FOUND);
            EXPECT_EQ(rows.At(i, 3).ulPropTag, PR_INSTANCE_KEY);
        }
        if (firstKey.empty() && c.restriction == nullptr && c.flags == 0) {
            firstKey = Bytes(rows.At(0, 3).Value.bin);
        }
    }

    // A save shows in the next table; the row keeps its instance key; a whole 4,095-character
    // value comes out of the row.
    Ref<IMessage> gamma;
    ASSERT_EQ(OpenMessage(store.get(), gammaId, MAPI_MODIFY, gamma), S_OK);
    const std::u16string list(4095, u'x');
    ASSERT_EQ(SetTextProp(gamma.get(), PR_SUBJECT_W, list), S_OK);
    ASSERT_EQ(gamma->SaveChanges(0), S_OK);
    Ref<IMAPITable> table;
    ASSERT_EQ(top->GetContentsTable(0, &table), S_OK);
    Rows rows;
    ASSERT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, descending.AsSortOrderSet(), 0, &rows.set), S_OK);
    ASSERT_EQ(rows.Count(), 3u);
    EXPECT_EQ(RowText(rows.At(0, 0)), list);
    EXPECT_EQ(Bytes(rows.At(0, 3).Value.bin), firstKey);
}

// ---- Bodies in contents tables

SPropValue BinaryValue(ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()));
    return value;
}

// A message saved with a subject and the given values.
std::vector<BYTE> SaveWith(IMAPIFolder* folder, const std::u16string& subject,
                           std::vector<SPropValue> values) {
    Ref<IMessage> message;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    EXPECT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, subject), S_OK);
    if (!values.empty()) {
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    }
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    return EntryIdOf(message.get());
}

// The subjects of a view's rows from its beginning, its columns set to the subject and the body.
std::vector<std::u16string> SubjectsOf(IMAPITable* view) {
    SizedSPropTagArray<2> columns{2, {PR_SUBJECT_W, PR_BODY_W}};
    std::vector<std::u16string> out;
    Rows rows;
    EXPECT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
    EXPECT_EQ(view->QueryRows(1000, 0, &rows.set), S_OK);
    for (ULONG i = 0; i < rows.Count(); ++i) {
        out.push_back(RowText(rows.At(i, 0)));
    }
    return out;
}

// The subject of the row at the view's cursor, or "<none>".
std::u16string SubjectAtCursor(IMAPITable* view) {
    Rows rows;
    EXPECT_EQ(view->QueryRows(1, TBL_NOADVANCE, &rows.set), S_OK);
    return rows.Count() == 1 ? RowText(rows.At(0, 0)) : u"<none>";
}

// The rows hold no bodies: every clause on a body (text, HTML; short, past 64 KiB, non-ASCII) is
// compared with the message's body read from the file, by the table engine's rules, through
// Restrict, FindRow and a search folder's criteria alike; text found only in a subject or in the
// attachment names list is no body text.
TEST_F(LocalStoreTest, BodyClausesCompareEachMessagesBodyFromTheFile) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    Ref<IMAPIFolder> folder;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Bodies"), nullptr, nullptr, 0, &folder),
              S_OK);
    Ref<IMAPIFolder> search;
    ASSERT_EQ(top->CreateFolder(FOLDER_SEARCH, const_cast<LPSTR>("Finder"), nullptr, nullptr, 0, &search),
              S_OK);

    constexpr ULONG kAttachmentNames = PROP_TAG(PT_UNICODE, 0x32D7);
    const std::u16string shortBody = u"meet the zebra at noon";
    const std::u16string longBody =
        std::u16string(70 * 1024, u'x') + u"Zebra" + std::u16string(30 * 1024, u'y');
    const std::u16string greek = u"Gr\u00fc\u00dfe aus \u0396\u0386\u039a\u03a5\u039d\u0398\u039f\u03a3";
    const std::u16string plain = u"nothing here";
    const std::string html = "<p>zebra</p>";
    const std::u16string names = u"zebra.pdf";
    SaveWith(folder.get(), u"short", {WideValue(PR_BODY_W, shortBody)});
    SaveWith(folder.get(), u"long", {WideValue(PR_BODY_W, longBody)});
    SaveWith(folder.get(), u"unicode", {WideValue(PR_BODY_W, greek)});
    SaveWith(folder.get(), u"html", {BinaryValue(PR_HTML, html)});
    SaveWith(folder.get(), u"zebra subject", {WideValue(PR_BODY_W, plain)});
    SaveWith(folder.get(), u"bare", {WideValue(kAttachmentNames, names)});

    const std::u16string zebra = u"zebra";
    const std::u16string greekNeedle = u"\u03b6\u03ac\u03ba\u03c5\u03bd\u03b8\u03bf\u03c3";
    SPropValue wideNeedle = WideValue(PR_BODY_W, zebra);
    SPropValue narrowNeedle{};
    narrowNeedle.ulPropTag = PR_BODY_A;
    narrowNeedle.Value.lpszA = const_cast<LPSTR>("ZEBRA");
    SPropValue greekValue = WideValue(PR_BODY_W, greekNeedle);
    const std::string zebraBytes = "zebra";
    SPropValue htmlNeedle = BinaryValue(PR_HTML, zebraBytes);
    SPropValue listNeedle = WideValue(kAttachmentNames, zebra);
    SPropValue plainValue = WideValue(PR_BODY_W, plain);
    SRestriction body = ContentOf(PR_BODY_W, &wideNeedle, FL_SUBSTRING | FL_IGNORECASE);
    SRestriction narrow = ContentOf(PR_BODY_A, &narrowNeedle, FL_SUBSTRING | FL_IGNORECASE);
    SRestriction folded = ContentOf(PR_BODY_W, &greekValue, FL_SUBSTRING | FL_IGNORECASE);
    SRestriction htmlBytes = ContentOf(PR_HTML, &htmlNeedle, FL_SUBSTRING);
    // The wrappers' form: the body's clause ORed with the same clause on the attachment names.
    SRestriction either[2] = {body, ContentOf(kAttachmentNames, &listNeedle, FL_SUBSTRING | FL_IGNORECASE)};
    SRestriction wrapped = JoinedBy(RES_OR, either);
    SRestriction exists = ExistOf(PR_BODY_W);
    SRestriction none = NotOf(&exists);
    SRestriction big{};
    big.rt = RES_SIZE;
    big.res.resSize = {RELOP_GT, PR_BODY_W, 64 * 1024};
    SRestriction whole = PropertyOf(RELOP_EQ, PR_BODY_W, &plainValue);
    struct Case {
        const char* name;
        LPSRestriction restriction;
        std::vector<std::u16string> subjects;
    } cases[] = {
        {"a substring of the body in any case", &body, {u"short", u"long"}},
        {"the narrow tag against wide bodies", &narrow, {u"short", u"long"}},
        {"a non-ASCII body, case folded", &folded, {u"unicode"}},
        {"the bytes of an HTML body", &htmlBytes, {u"html"}},
        {"the body or the attachment names", &wrapped, {u"short", u"long", u"bare"}},
        {"a body exists", &exists, {u"short", u"long", u"unicode", u"zebra subject"}},
        {"no body", &none, {u"html", u"bare"}},
        {"a body over 64 KiB", &big, {u"long"}},
        {"the whole body", &whole, {u"zebra subject"}},
    };
    Ref<IMAPITable> restricted;
    ASSERT_EQ(folder->GetContentsTable(0, &restricted), S_OK);
    Ref<IMAPITable> finder;
    ASSERT_EQ(folder->GetContentsTable(0, &finder), S_OK);
    SizedSPropTagArray<1> subjectColumn{1, {PR_SUBJECT_W}};
    ASSERT_EQ(finder->SetColumns(subjectColumn.AsTagArray(), 0), S_OK);
    const std::vector<BYTE> folderId = EntryIdOf(folder.get());
    SBinary scopeId{static_cast<ULONG>(folderId.size()), const_cast<LPBYTE>(folderId.data())};
    ENTRYLIST scope{1, &scopeId};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(restricted->Restrict(c.restriction, 0), S_OK);
        EXPECT_EQ(SubjectsOf(restricted.get()), c.subjects);

        ASSERT_EQ(finder->FindRow(c.restriction, BOOKMARK_BEGINNING, 0), S_OK);
        EXPECT_EQ(SubjectAtCursor(finder.get()), c.subjects.front());
        ASSERT_EQ(finder->FindRow(c.restriction, BOOKMARK_END, DIR_BACKWARD), S_OK);
        EXPECT_EQ(SubjectAtCursor(finder.get()), c.subjects.back());

        ASSERT_EQ(search->SetSearchCriteria(c.restriction, &scope, 0), S_OK);
        Ref<IMAPITable> found;
        ASSERT_EQ(search->GetContentsTable(0, &found), S_OK);
        std::vector<std::u16string> subjects = SubjectsOf(found.get());
        std::vector<std::u16string> expected = c.subjects;
        std::sort(subjects.begin(), subjects.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(subjects, expected);
    }

    // A row asked for a body carries the file's value up to 64 KiB, a bigger one as
    // MAPI_E_NOT_ENOUGH_MEMORY, and a body the message lacks as MAPI_E_NOT_FOUND.
    ASSERT_EQ(restricted->Restrict(nullptr, 0), S_OK);
    SizedSPropTagArray<3> columns{3, {PR_SUBJECT_W, PR_BODY_W, PR_HTML}};
    Rows rows;
    ASSERT_EQ(HrQueryAllRows(restricted.get(), columns.AsTagArray(), nullptr, nullptr, 0, &rows.set), S_OK);
    ASSERT_EQ(rows.Count(), 6u);
    EXPECT_EQ(RowText(rows.At(0, 1)), shortBody);
    EXPECT_EQ(rows.At(1, 1).ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_BODY_W)));
    EXPECT_EQ(rows.At(1, 1).Value.err, MAPI_E_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RowText(rows.At(2, 1)), greek);
    EXPECT_EQ(rows.At(3, 1).Value.err, MAPI_E_NOT_FOUND);
    ASSERT_EQ(rows.At(3, 2).ulPropTag, PR_HTML);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(rows.At(3, 2).Value.bin.lpb), rows.At(3, 2).Value.bin.cb),
        html);
    EXPECT_EQ(rows.At(5, 1).Value.err, MAPI_E_NOT_FOUND);
}

// A restricted live view gains, keeps and loses a row as saves change its body; the notification's
// row carries the body read from the file.
TEST_F(LocalStoreTest, ALiveViewWithABodyRestrictionFollowsSavesOfBodies) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    std::vector<BYTE> one = SaveWith(top.get(), u"one", {WideValue(PR_BODY_W, u"a horse")});
    std::vector<BYTE> two = SaveWith(top.get(), u"two", {WideValue(PR_BODY_W, u"a zebra")});
    Ref<IMAPITable> view;
    ASSERT_EQ(top->GetContentsTable(0, &view), S_OK);
    const std::u16string zebra = u"zebra";
    SPropValue needle = WideValue(PR_BODY_W, zebra);
    SRestriction body = ContentOf(PR_BODY_W, &needle, FL_SUBSTRING);
    ASSERT_EQ(view->Restrict(&body, 0), S_OK);
    ASSERT_EQ(SubjectsOf(view.get()), std::vector<std::u16string>{u"two"});
    mapi::test::RecordingSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);

    const std::u16string past64k = std::u16string(80 * 1024, u'.') + u"zebra";
    struct Step {
        const char* name;
        std::vector<BYTE>* id;
        std::u16string body;
        ULONG event;
        std::vector<std::u16string> subjects;
    } steps[] = {
        {"one's body now has it", &one, u"a zebra too", TABLE_ROW_ADDED, {u"one", u"two"}},
        {"two's body no longer has it", &two, u"a horse", TABLE_ROW_DELETED, {u"one"}},
        {"one's body still has it", &one, u"zebras all round", TABLE_ROW_MODIFIED, {u"one"}},
        {"two's body has it past 64 KiB", &two, past64k, TABLE_ROW_ADDED, {u"one", u"two"}},
    };
    std::size_t told = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Ref<IMessage> message;
        ASSERT_EQ(OpenMessage(store.get(), *step.id, MAPI_MODIFY, message), S_OK);
        ASSERT_EQ(SetTextProp(message.get(), PR_BODY_W, step.body), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        std::vector<mapi::test::TableEvent> events;
        for (int wait = 0; wait < 1000 && (events = sink.Events()).size() <= told; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(events.size(), told + 1);
        told = events.size();
        EXPECT_EQ(events.back().event, step.event);
        if (step.event == TABLE_ROW_MODIFIED) {
            // The view's columns are the subject and the body: the body comes from the file.
            EXPECT_NE(events.back().row.find(mapi::test::Canon(WideValue(PR_BODY_W, step.body))),
                      std::string::npos)
                << events.back().row;
        }
        EXPECT_EQ(SubjectsOf(view.get()), step.subjects);
    }
    ASSERT_EQ(view->Unadvise(connection), S_OK);
}

TEST_F(LocalStoreTest, HierarchyTablesGoOneLevelOrEveryLevelWithDepths) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    Ref<IMAPIFolder> a;
    Ref<IMAPIFolder> b;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A"), nullptr, nullptr, 0, &a), S_OK);
    ASSERT_EQ(a->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A1"), nullptr, nullptr, 0, &b), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_DISPLAY_NAME_W, PR_DEPTH}};
    SizedSSortOrderSet<1> byName{1, 0, 0, {{PR_DISPLAY_NAME_W, TABLE_SORT_ASCEND}}};
    struct Case {
        ULONG flags;
        std::vector<std::pair<std::u16string, LONG>> rows;
    } cases[] = {
        {0, {{u"A", 1}, {u"Deleted Items", 1}, {u"Outbox", 1}, {u"Sent Items", 1}}},
        {CONVENIENT_DEPTH, {{u"A", 1}, {u"A1", 2}, {u"Deleted Items", 1}, {u"Outbox", 1}, {u"Sent Items", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Ref<IMAPITable> table;
        ASSERT_EQ(top->GetHierarchyTable(c.flags, &table), S_OK);
        Rows rows;
        ASSERT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, byName.AsSortOrderSet(), 0, &rows.set), S_OK);
        ASSERT_EQ(rows.Count(), c.rows.size());
        for (ULONG i = 0; i < rows.Count(); ++i) {
            EXPECT_EQ(RowText(rows.At(i, 0)), c.rows[i].first);
            EXPECT_EQ(rows.At(i, 1).Value.l, c.rows[i].second);
        }
    }
}

// A file whose parent links another program edited into a loop (A -> A1 -> A2 -> A): the deep
// hierarchy table lists each folder once, a copy of the loop copies each folder once, and a
// folder copied below the loop is refused instead of climbing it for ever.
TEST_F(LocalStoreTest, FolderLoopsEditedIntoTheFileEndEveryWalk) {
    std::vector<BYTE> aId;
    std::vector<BYTE> a1Id;
    std::vector<BYTE> a2Id;
    std::vector<BYTE> bId;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> top;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
        Ref<IMAPIFolder> a;
        Ref<IMAPIFolder> a1;
        Ref<IMAPIFolder> a2;
        Ref<IMAPIFolder> b;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A"), nullptr, nullptr, 0, &a), S_OK);
        ASSERT_EQ(a->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A1"), nullptr, nullptr, 0, &a1), S_OK);
        ASSERT_EQ(a1->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("A2"), nullptr, nullptr, 0, &a2), S_OK);
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("B"), nullptr, nullptr, 0, &b), S_OK);
        aId = EntryIdOf(a.get());
        a1Id = EntryIdOf(a1.get());
        a2Id = EntryIdOf(a2.get());
        bId = EntryIdOf(b.get());
    }
    auto node = [](const std::vector<BYTE>& id) {
        std::uint32_t n = 0;
        std::memcpy(&n, id.data() + id.size() - 4, 4);
        return n;
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    const std::string loop =
        "UPDATE nodes SET parent = " + std::to_string(node(a2Id)) + " WHERE node = " + std::to_string(node(aId));
    ASSERT_EQ(sqlite3_exec(db, loop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    auto open = [&](const std::vector<BYTE>& id, Ref<IMAPIFolder>& folder) {
        ULONG type = 0;
        ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, MAPI_MODIFY,
                                   &type, reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
    };
    auto deepNames = [&](IMAPIFolder* folder) {
        Ref<IMAPITable> table;
        EXPECT_EQ(folder->GetHierarchyTable(CONVENIENT_DEPTH, &table), S_OK);
        SizedSPropTagArray<1> columns{1, {PR_DISPLAY_NAME_W}};
        SizedSSortOrderSet<1> byName{1, 0, 0, {{PR_DISPLAY_NAME_W, TABLE_SORT_ASCEND}}};
        Rows rows;
        EXPECT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, byName.AsSortOrderSet(), 0, &rows.set),
                  S_OK);
        std::vector<std::u16string> names;
        for (ULONG i = 0; i < rows.Count(); ++i) {
            names.push_back(RowText(rows.At(i, 0)));
        }
        return names;
    };
    Ref<IMAPIFolder> a;
    Ref<IMAPIFolder> a1;
    Ref<IMAPIFolder> a2;
    Ref<IMAPIFolder> b;
    open(aId, a);
    open(a1Id, a1);
    open(a2Id, a2);
    open(bId, b);
    EXPECT_EQ(deepNames(a.get()), (std::vector<std::u16string>{u"A1", u"A2"}));
    EXPECT_EQ(deepNames(a1.get()), (std::vector<std::u16string>{u"A", u"A2"}));

    // B below A1: climbing from A1 never reaches the root.
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    EXPECT_EQ(top->CopyFolder(static_cast<ULONG>(bId.size()), reinterpret_cast<LPENTRYID>(bId.data()), nullptr,
                              a1.get(), nullptr, 0, nullptr, 0),
              MAPI_E_FOLDER_CYCLE);
    // The loop copied below B (from A2, A's parent now): each of its folders once.
    EXPECT_EQ(a2->CopyFolder(static_cast<ULONG>(aId.size()), reinterpret_cast<LPENTRYID>(aId.data()), nullptr, b.get(),
                             nullptr, 0, nullptr, COPY_SUBFOLDERS),
              S_OK);
    EXPECT_EQ(deepNames(b.get()), (std::vector<std::u16string>{u"A", u"A1", u"A2"}));
}

// Contents tables carry PR_MESSAGE_SIZE, the size the message itself reports.
TEST_F(LocalStoreTest, ContentsRowsCarryTheMessageSize) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    const std::u16string bodies[] = {u"", u"short", std::u16string(70000, u'x')};
    std::map<std::vector<BYTE>, LONG> sizes;
    for (const std::u16string& body : bodies) {
        Ref<IMessage> message;
        ASSERT_EQ(top->CreateMessage(nullptr, 0, &message), S_OK);
        ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"size"), S_OK);
        if (!body.empty()) {
            ASSERT_EQ(SetTextProp(message.get(), PR_BODY_W, body), S_OK);
        }
        ASSERT_EQ(message->SaveChanges(0), S_OK);
        LPSPropValue size = nullptr;
        ASSERT_EQ(HrGetOneProp(message.get(), PR_MESSAGE_SIZE, &size), S_OK);
        EXPECT_GE(size->Value.l, static_cast<LONG>(body.size() * 2));
        sizes[EntryIdOf(message.get())] = size->Value.l;
        MAPIFreeBuffer(size);
    }
    Ref<IMAPITable> table;
    ASSERT_EQ(top->GetContentsTable(0, &table), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_MESSAGE_SIZE}};
    Rows rows;
    ASSERT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, nullptr, 0, &rows.set), S_OK);
    ASSERT_EQ(rows.Count(), sizes.size());
    for (ULONG i = 0; i < rows.Count(); ++i) {
        ASSERT_EQ(rows.At(i, 1).ulPropTag, PR_MESSAGE_SIZE);
        EXPECT_EQ(rows.At(i, 1).Value.l, sizes[Bytes(rows.At(i, 0).Value.bin)]);
    }
}

TEST_F(LocalStoreTest, CopiedAndMovedMessagesCarryEveryPropertyUnderNewEntryIds) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    Ref<IMAPIFolder> from;
    Ref<IMAPIFolder> to;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("From"), nullptr, nullptr, 0, &from), S_OK);
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("To"), nullptr, nullptr, 0, &to), S_OK);
    constexpr ULONG kPrivate = PROP_TAG(PT_LONG, 0x6803);
    auto makeSource = [&](const std::u16string& subject) {
        Ref<IMessage> message;
        EXPECT_EQ(from->CreateMessage(nullptr, 0, &message), S_OK);
        EXPECT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, subject), S_OK);
        EXPECT_EQ(SetLongProp(message.get(), kPrivate, 77), S_OK);
        SPropValue name{};
        name.ulPropTag = PR_DISPLAY_NAME_W;
        name.Value.lpszW = const_cast<LPWSTR>(u"Ann");
        ADRENTRY entry{0, 1, &name};
        ADRLIST list{1, {entry}};
        EXPECT_EQ(message->ModifyRecipients(0, &list), S_OK);
        Ref<IAttach> attach;
        ULONG num = 0;
        EXPECT_EQ(message->CreateAttach(nullptr, 0, &num, &attach), S_OK);
        EXPECT_EQ(SetTextProp(attach.get(), PR_ATTACH_LONG_FILENAME_W, u"a.txt"), S_OK);
        EXPECT_EQ(attach->SaveChanges(0), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    };
    auto onlyRowOf = [&](IMAPIFolder* folder, std::vector<BYTE>* id) {
        Ref<IMAPITable> table;
        EXPECT_EQ(folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        Rows rows;
        EXPECT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, nullptr, 0, &rows.set), S_OK);
        if (rows.Count() == 1) {
            *id = Bytes(rows.At(0, 0).Value.bin);
        }
        return rows.Count();
    };
    struct Case {
        const char* name;
        ULONG flags;
        bool sourceStays;
    } cases[] = {{"copy", 0, true}, {"move", MESSAGE_MOVE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(from->EmptyFolder(0, nullptr, 0), S_OK);
        ASSERT_EQ(to->EmptyFolder(0, nullptr, 0), S_OK);
        std::vector<BYTE> source = makeSource(std::u16string(c.name, c.name + std::strlen(c.name)));
        std::vector<BYTE> elsewhere = source;
        elsewhere[20] ^= 0x7F;  // no such node
        SBinary ids[] = {{static_cast<ULONG>(source.size()), source.data()},
                         {static_cast<ULONG>(elsewhere.size()), elsewhere.data()}};
        SBinaryArray list{2, ids};
        ASSERT_EQ(from->CopyMessages(&list, nullptr, to.get(), 0, nullptr, c.flags), MAPI_W_PARTIAL_COMPLETION);
        std::vector<BYTE> copyId;
        ASSERT_EQ(onlyRowOf(to.get(), &copyId), 1u);
        EXPECT_NE(copyId, source);
        std::vector<BYTE> stays;
        EXPECT_EQ(onlyRowOf(from.get(), &stays), c.sourceStays ? 1u : 0u);
        Ref<IMessage> copy;
        ASSERT_EQ(OpenMessage(store.get(), copyId, 0, copy), S_OK);
        EXPECT_EQ(ReadText(copy.get(), PR_SUBJECT_W), std::u16string(c.name, c.name + std::strlen(c.name)));
        EXPECT_EQ(ReadLong(copy.get(), kPrivate), 77);
        EXPECT_EQ(ReadLong(copy.get(), PR_MESSAGE_FLAGS) & MSGFLAG_HASATTACH, static_cast<LONG>(MSGFLAG_HASATTACH));
        Ref<IMAPITable> recipients;
        ASSERT_EQ(copy->GetRecipientTable(0, &recipients), S_OK);
        ULONG count = 0;
        ASSERT_EQ(recipients->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, 1u);
        Ref<IAttach> attach;
        ASSERT_EQ(copy->OpenAttach(0, nullptr, 0, &attach), S_OK);
        EXPECT_EQ(ReadText(attach.get(), PR_ATTACH_LONG_FILENAME_W), u"a.txt");
    }
}

TEST_F(LocalStoreTest, FolderCopiesAndMovesWithinTheStore) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    struct Case {
        const char* name;
        ULONG flags;
        const char* newName;
        HRESULT expected;
        std::u16string copyName;  // the name under the destination
        bool keepsId;
        bool withSubfolder;
    } cases[] = {
        {"copy", 0, nullptr, S_OK, u"Src", false, false},
        {"copy with subfolders, renamed", COPY_SUBFOLDERS, "Renamed", S_OK, u"Renamed", false, true},
        {"move", FOLDER_MOVE, nullptr, S_OK, u"Src", true, true},
        {"move, renamed", FOLDER_MOVE, "Other", S_OK, u"Other", true, true},
        {"name taken", 0, "Taken", MAPI_E_COLLISION, u"", false, false},
        {"name taken, any case", FOLDER_MOVE, "TAKEN", MAPI_E_COLLISION, u"", false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(round++);
        Ref<IMAPIFolder> base;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(("Base" + tag).c_str()), nullptr, nullptr, 0, &base), S_OK);
        Ref<IMAPIFolder> src;
        Ref<IMAPIFolder> sub;
        Ref<IMAPIFolder> dest;
        Ref<IMAPIFolder> taken;
        ASSERT_EQ(base->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Src"), nullptr, nullptr, 0, &src), S_OK);
        ASSERT_EQ(src->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Sub"), nullptr, nullptr, 0, &sub), S_OK);
        ASSERT_EQ(base->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Dest"), nullptr, nullptr, 0, &dest), S_OK);
        ASSERT_EQ(dest->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Taken"), nullptr, nullptr, 0, &taken), S_OK);
        const std::vector<BYTE> messageId = SaveMessage(src.get(), u"inside", 1);
        SaveMessage(sub.get(), u"deeper", 2);
        std::vector<BYTE> srcId = EntryIdOf(src.get());
        const HRESULT hr = base->CopyFolder(static_cast<ULONG>(srcId.size()), reinterpret_cast<LPENTRYID>(srcId.data()), nullptr,
                                            dest.get(), const_cast<LPSTR>(c.newName), 0, nullptr, c.flags);
        ASSERT_EQ(hr, c.expected);
        // The destination's folders by name: Taken and the copy.
        Ref<IMAPITable> table;
        ASSERT_EQ(dest->GetHierarchyTable(0, &table), S_OK);
        SizedSPropTagArray<3> columns{3, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_SUBFOLDERS}};
        SPropValue takenName = WideValue(PR_DISPLAY_NAME_W, u"Taken");
        SRestriction isTaken = PropertyOf(RELOP_NE, PR_DISPLAY_NAME_W, &takenName);
        Rows rows;
        ASSERT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), &isTaken, nullptr, 0, &rows.set), S_OK);
        ULONG srcCount = 0;
        ASSERT_EQ(base->GetHierarchyTable(0, &table), S_OK);
        ASSERT_EQ(table->GetRowCount(0, &srcCount), S_OK);
        if (FAILED(c.expected)) {
            EXPECT_EQ(rows.Count(), 0u);
            EXPECT_EQ(srcCount, 2u);  // nothing moved
            continue;
        }
        ASSERT_EQ(rows.Count(), 1u);
        EXPECT_EQ(RowText(rows.At(0, 0)), c.copyName);
        EXPECT_EQ(Bytes(rows.At(0, 1).Value.bin) == srcId, c.keepsId);
        EXPECT_EQ(rows.At(0, 2).Value.b != 0, c.withSubfolder);
        EXPECT_EQ(srcCount, (c.flags & FOLDER_MOVE) != 0 ? 1u : 2u);
        // The message inside: a copy has its own entry ID, a move keeps it.
        std::vector<BYTE> folderId = Bytes(rows.At(0, 1).Value.bin);
        ULONG type = 0;
        Ref<IMAPIFolder> copy;
        ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(folderId.size()), reinterpret_cast<LPENTRYID>(folderId.data()), nullptr,
                                   0, &type, reinterpret_cast<LPUNKNOWN*>(&copy)),
                  S_OK);
        Ref<IMAPITable> contents;
        ASSERT_EQ(copy->GetContentsTable(0, &contents), S_OK);
        SizedSPropTagArray<2> messageColumns{2, {PR_ENTRYID, PR_SUBJECT_W}};
        Rows messages;
        ASSERT_EQ(HrQueryAllRows(contents.get(), messageColumns.AsTagArray(), nullptr, nullptr, 0, &messages.set), S_OK);
        ASSERT_EQ(messages.Count(), 1u);
        EXPECT_EQ(RowText(messages.At(0, 1)), u"inside");
        EXPECT_EQ(Bytes(messages.At(0, 0).Value.bin) == messageId, c.keepsId);
    }
    // A folder neither moves nor copies below itself.
    Ref<IMAPIFolder> outer;
    Ref<IMAPIFolder> inner;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Outer"), nullptr, nullptr, 0, &outer), S_OK);
    ASSERT_EQ(outer->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inner"), nullptr, nullptr, 0, &inner), S_OK);
    std::vector<BYTE> outerId = EntryIdOf(outer.get());
    for (ULONG flags : {ULONG{0}, ULONG{COPY_SUBFOLDERS}, ULONG{FOLDER_MOVE}}) {
        EXPECT_EQ(top->CopyFolder(static_cast<ULONG>(outerId.size()), reinterpret_cast<LPENTRYID>(outerId.data()), nullptr,
                                  inner.get(), nullptr, 0, nullptr, flags),
                  MAPI_E_FOLDER_CYCLE);
    }
}

TEST_F(LocalStoreTest, ReceiveFoldersAnswerTheLongestClassPrefixAndPersist) {
    std::map<std::string, std::vector<BYTE>> folders;
    {
        Ref<IMsgStore> store;
        ASSERT_EQ(Open(store), S_OK);
        Ref<IMAPIFolder> top;
        Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
        for (const char* name : {"Inbox", "Notes", "Reports"}) {
            Ref<IMAPIFolder> folder;
            ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name), nullptr, nullptr, 0, &folder), S_OK);
            folders[name] = EntryIdOf(folder.get());
        }
        const std::pair<const char*, const char*> set[] = {{"", "Inbox"}, {"IPM.Note", "Notes"}, {"IPM.Note.Report", "Reports"}};
        for (const auto& [cls, name] : set) {
            std::vector<BYTE>& id = folders[name];
            ASSERT_EQ(store->SetReceiveFolder(const_cast<LPSTR>(cls), 0, static_cast<ULONG>(id.size()),
                                              reinterpret_cast<LPENTRYID>(id.data())),
                      S_OK);
        }
    }
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    struct Case {
        const char* cls;
        const char* folder;
        const char* explicitClass;
    } cases[] = {
        {nullptr, "Inbox", ""},
        {"IPM", "Inbox", ""},
        {"IPM.Note", "Notes", "IPM.Note"},
        {"ipm.note.SMIME", "Notes", "IPM.Note"},
        {"IPM.Notes", "Inbox", ""},
        {"IPM.Note.Report.Delivered", "Reports", "IPM.Note.Report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls != nullptr ? c.cls : "(none)");
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        LPSTR explicitClass = nullptr;
        ASSERT_EQ(store->GetReceiveFolder(const_cast<LPSTR>(c.cls), 0, &cb, &id, &explicitClass), S_OK);
        EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + cb), folders[c.folder]);
        EXPECT_STREQ(explicitClass, c.explicitClass);
        MAPIFreeBuffer(id);
        MAPIFreeBuffer(explicitClass);
    }
    // The table lists each class once; clearing one leaves the shorter prefix.
    Ref<IMAPITable> table;
    ASSERT_EQ(store->GetReceiveFolderTable(0, &table), S_OK);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(store->SetReceiveFolder(const_cast<LPSTR>("ipm.note.report"), 0, 0, nullptr), S_OK);
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(store->GetReceiveFolder(const_cast<LPSTR>("IPM.Note.Report"), 0, &cb, &id, nullptr), S_OK);
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + cb), folders["Notes"]);
    MAPIFreeBuffer(id);
    EXPECT_EQ(store->SetReceiveFolder(const_cast<LPSTR>("IPM Note"), 0, 0, nullptr), MAPI_E_INVALID_PARAMETER);
}


// While no receive folder is set, every class goes to the IPM subtree's Inbox, with an empty
// explicit class; a store without one has no receive folder to answer.
TEST_F(LocalStoreTest, WithoutReceiveFoldersTheInboxReceives) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    ULONG cb = 0;
    LPENTRYID entry = nullptr;
    EXPECT_EQ(store->GetReceiveFolder(nullptr, 0, &cb, &entry, nullptr), MAPI_E_NOT_FOUND);
    EXPECT_EQ(entry, nullptr);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    Ref<IMAPIFolder> inbox;
    ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Inbox"), nullptr, nullptr, 0, &inbox), S_OK);
    const std::vector<BYTE> inboxId = EntryIdOf(inbox.get());
    for (const char* cls : {static_cast<const char*>(nullptr), "IPM", "IPM.Note.Custom"}) {
        SCOPED_TRACE(cls == nullptr ? "null" : cls);
        LPSTR explicitClass = nullptr;
        ASSERT_EQ(store->GetReceiveFolder(const_cast<LPSTR>(cls), 0, &cb, &entry, &explicitClass), S_OK);
        EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<BYTE*>(entry), reinterpret_cast<BYTE*>(entry) + cb), inboxId);
        EXPECT_STREQ(explicitClass, "");
        MAPIFreeBuffer(entry);
        MAPIFreeBuffer(explicitClass);
        entry = nullptr;
    }
}

TEST_F(LocalStoreTest, TheIpmSubtreeCheckCompletesTheTreeAndLeavesAValidOneAlone) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    auto recorded = [&](ULONG tag) {
        LPSPropValue value = nullptr;
        std::vector<BYTE> id;
        if (SUCCEEDED(HrGetOneProp(store.get(), tag, &value))) {
            id = Bytes(value->Value.bin);
        }
        MAPIFreeBuffer(value);
        return id;
    };
    auto inbox = [&] {
        ULONG cb = 0;
        LPENTRYID id = nullptr;
        std::vector<BYTE> out;
        if (SUCCEEDED(store->GetReceiveFolder(const_cast<LPSTR>("IPM.Note"), 0, &cb, &id, nullptr))) {
            out.assign(reinterpret_cast<BYTE*>(id), reinterpret_cast<BYTE*>(id) + cb);
        }
        MAPIFreeBuffer(id);
        return out;
    };
    const std::vector<BYTE> subtree = recorded(PR_IPM_SUBTREE_ENTRYID);
    const std::vector<BYTE> outbox = recorded(PR_IPM_OUTBOX_ENTRYID);
    const LONG newStoreMask = ReadLong(store.get(), PR_VALID_FOLDER_MASK);
    EXPECT_EQ(newStoreMask & FOLDER_IPM_INBOX_VALID, 0);
    struct Case {
        const char* name;
        ULONG flags;
        ULONG valuesSet;  // 0: left alone
        bool outboxDeletedBefore;
        bool outboxMadeAgain;
    } cases[] = {
        {"the minimum set is there", 0, 0, false, false},
        {"the full tree lacks its Inbox", MAPI_FULL_IPM_TREE, 1, false, false},
        {"the full tree is there", MAPI_FULL_IPM_TREE, 0, false, false},
        {"a recorded folder that is gone is trusted", MAPI_FULL_IPM_TREE, 0, true, false},
        {"forced: the gone folder is made again", MAPI_FULL_IPM_TREE | MAPI_FORCE_CREATE, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.outboxDeletedBefore) {
            Ref<IMAPIFolder> top;
            Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
            std::vector<BYTE> id = recorded(PR_IPM_OUTBOX_ENTRYID);
            ASSERT_EQ(top->DeleteFolder(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), 0, nullptr, 0), S_OK);
        }
        ULONG count = 99;
        LPSPropValue values = nullptr;
        LPMAPIERROR error = nullptr;
        ASSERT_EQ(HrValidateIPMSubtree(store.get(), c.flags, &count, &values, &error), S_OK);
        EXPECT_EQ(error, nullptr);
        // The entry identifiers set, and the mask.
        EXPECT_EQ(count, c.valuesSet);
        MAPIFreeBuffer(values);
        EXPECT_EQ(recorded(PR_IPM_SUBTREE_ENTRYID), subtree);
        if (c.outboxMadeAgain) {
            EXPECT_NE(recorded(PR_IPM_OUTBOX_ENTRYID), outbox);
            Ref<IMAPIFolder> made;
            Folder(store.get(), PR_IPM_OUTBOX_ENTRYID, made);
            EXPECT_EQ(ReadText(made.get(), PR_DISPLAY_NAME_W), u"Outbox");
        } else {
            EXPECT_EQ(recorded(PR_IPM_OUTBOX_ENTRYID), outbox);
        }
        if ((c.flags & MAPI_FULL_IPM_TREE) != 0) {
            // The Inbox, below the subtree, receives every class.
            const std::vector<BYTE> id = inbox();
            ASSERT_FALSE(id.empty());
            ULONG type = 0;
            Ref<IMAPIFolder> folder;
            ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                       nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(&folder)),
                      S_OK);
            EXPECT_EQ(ReadText(folder.get(), PR_DISPLAY_NAME_W), u"Inbox");
            LPSPropValue parent = nullptr;
            ASSERT_EQ(HrGetOneProp(folder.get(), PR_PARENT_ENTRYID, &parent), S_OK);
            EXPECT_EQ(Bytes(parent->Value.bin), subtree);
            MAPIFreeBuffer(parent);
            EXPECT_EQ(ReadLong(store.get(), PR_VALID_FOLDER_MASK), 0xFF);
        } else {
            EXPECT_EQ(ReadLong(store.get(), PR_VALID_FOLDER_MASK), newStoreMask);
        }
    }
}

// Turns the property identifier `from` into `to` in every clause of a restriction and its values.
void RenameProperty(SRestriction* r, ULONG from, ULONG to) {
    const auto rename = [&](ULONG& tag) {
        if (PROP_ID(tag) == from) {
            tag = PROP_TAG(PROP_TYPE(tag), to);
        }
    };
    switch (r->rt) {
        case RES_AND:
        case RES_OR:
            for (ULONG i = 0; i < r->res.resAnd.cRes; ++i) {
                RenameProperty(&r->res.resAnd.lpRes[i], from, to);
            }
            break;
        case RES_NOT:
            RenameProperty(r->res.resNot.lpRes, from, to);
            break;
        case RES_COMMENT:
            RenameProperty(r->res.resComment.lpRes, from, to);
            break;
        case RES_CONTENT:
            rename(r->res.resContent.ulPropTag);
            rename(r->res.resContent.lpProp->ulPropTag);
            break;
        case RES_PROPERTY:
            rename(r->res.resProperty.ulPropTag);
            rename(r->res.resProperty.lpProp->ulPropTag);
            break;
        case RES_COMPAREPROPS:
            rename(r->res.resCompareProps.ulPropTag1);
            rename(r->res.resCompareProps.ulPropTag2);
            break;
        case RES_BITMASK:
            rename(r->res.resBitMask.ulPropTag);
            break;
        case RES_SIZE:
            rename(r->res.resSize.ulPropTag);
            break;
        case RES_EXIST:
            rename(r->res.resExist.ulPropTag);
            break;
        default:
            break;
    }
}

// Each message also carries its text column as its body, which the table leaves in the file: the
// restriction asked once more with the body in place of the text column gives the same rows.
TEST_F(LocalStoreTest, ContentsTableRestrictionsAndSortsAgreeWithSqlOnRandomMessages) {
    Ref<IMsgStore> store;
    ASSERT_EQ(Open(store), S_OK);
    Ref<IMAPIFolder> top;
    Folder(store.get(), PR_IPM_SUBTREE_ENTRYID, top);
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        mapi::test::oracle::Generator g(seed);
        Ref<IMAPIFolder> folder;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(("Random " + std::to_string(seed)).c_str()), nullptr,
                                    nullptr, 0, &folder),
                  S_OK);
        // Messages saved in order: the contents table lists them in that order.
        mapi::test::oracle::Database db;
        const int count = 1 + g.Below(60);
        for (LONG id = 0; id < count; ++id) {
            const mapi::test::oracle::Model m = g.Row(id);
            mapi::test::RowValues values = mapi::test::oracle::ToRow(m);
            SRow row = values.AsRow();
            std::vector<SPropValue> props(row.lpProps, row.lpProps + row.cValues);
            for (const SPropValue& value : std::vector<SPropValue>(props)) {
                if (value.ulPropTag == mapi::test::oracle::kText) {
                    props.push_back(value);
                    props.back().ulPropTag = PR_BODY_W;
                }
            }
            Ref<IMessage> message;
            ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
            LPSPropProblemArray problems = nullptr;
            ASSERT_EQ(message->SetProps(static_cast<ULONG>(props.size()), props.data(), &problems), S_OK);
            EXPECT_EQ(problems, nullptr);
            MAPIFreeBuffer(problems);
            ASSERT_EQ(message->SaveChanges(0), S_OK);
            db.Insert(m, static_cast<int>(id));
        }
        Ref<IMAPITable> view;
        ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
        SizedSPropTagArray<1> idColumn{1, {PR_ROWID}};
        ASSERT_EQ(view->SetColumns(idColumn.AsTagArray(), 0), S_OK);
        ASSERT_EQ(mapi::test::ReadFirstLongs(view.get()), db.Ids("SELECT rid FROM t ORDER BY pos", {}));
        for (int trial = 0; trial < 25; ++trial) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial);
            void* parent = nullptr;
            ASSERT_EQ(MAPIAllocateBuffer(sizeof(SRestriction), &parent), S_OK);
            std::memset(parent, 0, sizeof(SRestriction));
            auto* restriction = static_cast<SRestriction*>(parent);
            mapi::test::oracle::RestrictionWriter writer(g, parent);
            std::string where;
            std::vector<mapi::test::oracle::Param> params;
            writer.Write(restriction, 0, &where, &params);
            SizedSSortOrderSet<3> order{};
            order.cSorts = static_cast<ULONG>(g.Below(4));
            std::string orderBy;
            for (ULONG k = 0; k < order.cSorts; ++k) {
                const mapi::test::oracle::Column& column = mapi::test::oracle::kColumns[g.Below(9)];
                const bool descend = g.Chance(50);
                order.aSort[k] = {column.tag, descend ? TABLE_SORT_DESCEND : TABLE_SORT_ASCEND};
                orderBy += std::string(column.sql) + (descend ? " DESC, " : " ASC, ");
            }
            ASSERT_EQ(view->SortTable(order.AsSortOrderSet(), 0), S_OK);
            ASSERT_EQ(view->Restrict(restriction, 0), S_OK);
            const std::string select = "SELECT rid FROM t WHERE " + where + " ORDER BY " + orderBy + "pos";
            const std::vector<LONG> expected = db.Ids(select, params);
            EXPECT_EQ(mapi::test::ReadFirstLongs(view.get()), expected) << select;
            RenameProperty(restriction, PROP_ID(mapi::test::oracle::kText), PROP_ID(PR_BODY_W));
            ASSERT_EQ(view->Restrict(restriction, 0), S_OK);
            EXPECT_EQ(mapi::test::ReadFirstLongs(view.get()), expected) << "on the body: " << select;
            MAPIFreeBuffer(parent);
        }
    }
}

}  // namespace
}  // namespace mapi::localstore
