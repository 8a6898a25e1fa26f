// SyncProps between the real stores: a message of the local store file (named properties, a body
// of 2 MiB, HTML, compressed RTF, two attached files and an attached message) copied into a new
// message of alice's INBOX on the mailbox test server, and from there into a new local message,
// which then equals the original property by property; Python's email, fetching the stored
// message with imaplib, reads the same body text and attachments.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/codec/compressed_rtf.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/python_peer.h"
#include "lib/base/thread/object_pool.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/offline/transform/testing/unread_criteria.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::localstore::test::Ref;
using mapi::localstore::test::SetLongProp;
using mapi::localstore::test::SetTextProp;

// A property set of the test's own for the named property with a numeric name.
constexpr GUID kTestPropSet = {0x5A0C1E27, 0x3B44, 0x4D61, {0x9E, 0x02, 0x71, 0x8C, 0x3D, 0x5F, 0x60, 0xA9}};

constexpr ULONG kAttachLongFilenameW = 0x3707001F;
constexpr ULONG kAttachMimeTagW = 0x370E001F;
constexpr ULONG kDisplayNameW = 0x3001001F;

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    return testing::PeerHex(digest, size);
}

std::string ReadAll(IStream* stream) {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        ULONG read = 0;
        if (FAILED(stream->Read(chunk, sizeof chunk, &read)) || read == 0) {
            return bytes;
        }
        bytes.append(chunk, read);
    }
}

// A property's bytes read through a stream; "<absent>" when it cannot be opened.
std::string ReadStream(IMAPIProp* object, ULONG tag) {
    Ref<IStream> stream;
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(&stream)))) {
        return "<absent>";
    }
    return ReadAll(stream.get());
}

// The RTF text of a message's compressed RTF; "<absent>" without one.
std::string RtfText(IMAPIProp* object) {
    Ref<IStream> compressed;
    if (FAILED(object->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0,
                                    reinterpret_cast<LPUNKNOWN*>(&compressed)))) {
        return "<absent>";
    }
    Ref<IStream> plain;
    if (FAILED(WrapCompressedRTFStream(compressed.get(), 0, &plain))) {
        return "<unreadable>";
    }
    return ReadAll(plain.get());
}

void WriteStream(IMAPIProp* object, ULONG tag, const std::string& bytes) {
    Ref<IStream> stream;
    ASSERT_EQ(object->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(&stream)),
              S_OK);
    for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(1 << 20, bytes.size() - at));
        ULONG written = 0;
        ASSERT_EQ(stream->Write(bytes.data() + at, n, &written), S_OK);
    }
    ASSERT_EQ(stream->Commit(0), S_OK);
}

HRESULT SetBinary(IMAPIProp* object, ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin.cb = static_cast<ULONG>(bytes.size());
    value.Value.bin.lpb = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return HrSetOneProp(object, &value);
}

// The tag of a named property on the object's store, with `type` (created when new).
ULONG NamedTag(IMAPIProp* object, const GUID& set, const std::u16string& name, LONG number, ULONG type) {
    MAPINAMEID id{};
    GUID guid = set;
    id.lpguid = &guid;
    if (name.empty()) {
        id.ulKind = MNID_ID;
        id.Kind.lID = number;
    } else {
        id.ulKind = MNID_STRING;
        id.Kind.lpwstrName = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(name.c_str()));
    }
    LPMAPINAMEID names[] = {&id};
    LPSPropTagArray tags = nullptr;
    EXPECT_EQ(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    const ULONG tag = tags != nullptr ? PROP_TAG(type, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}

// The bytes of a value for comparison, its type first.
std::string Serialise(const SPropValue& value) {
    std::ostringstream out;
    out << std::hex << PROP_TYPE(value.ulPropTag) << ":";
    auto bytes = [&out](const void* data, std::size_t size) { out << testing::PeerHex(data, size); };
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_I2:
            out << value.Value.i;
            break;
        case PT_LONG:
            out << value.Value.l;
            break;
        case PT_BOOLEAN:
            out << (value.Value.b != 0);
            break;
        case PT_ERROR:
            out << static_cast<unsigned>(value.Value.err);
            break;
        case PT_DOUBLE:
            bytes(&value.Value.dbl, sizeof value.Value.dbl);
            break;
        case PT_I8:
        case PT_CURRENCY:
        case PT_SYSTIME:
            bytes(&value.Value.li, sizeof value.Value.li);
            break;
        case PT_STRING8:
            out << value.Value.lpszA;
            break;
        case PT_UNICODE:
            out << win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
            break;
        case PT_BINARY:
            bytes(value.Value.bin.lpb, value.Value.bin.cb);
            break;
        case PT_CLSID:
            bytes(value.Value.lpguid, sizeof(GUID));
            break;
        case PT_MV_UNICODE:
            for (ULONG k = 0; k < value.Value.MVszW.cValues; ++k) {
                out << win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.MVszW.lppszW[k]))
                    << "|";
            }
            break;
        case PT_MV_LONG:
            for (ULONG k = 0; k < value.Value.MVl.cValues; ++k) {
                out << value.Value.MVl.lpl[k] << "|";
            }
            break;
        case PT_MV_BINARY:
            for (ULONG k = 0; k < value.Value.MVbin.cValues; ++k) {
                bytes(value.Value.MVbin.lpbin[k].lpb, value.Value.MVbin.lpbin[k].cb);
                out << "|";
            }
            break;
        default:
            out << "?";
    }
    return out.str();
}

// An object's properties keyed by a name that does not depend on the store: "TTTTTTTT" for an
// ordinary tag, "named GUID NAME TYPE" for a named one. Values too large to read whole are read
// through a stream. Tags whose identifier `skip` answers true for are left out.
template <typename Skip>
std::map<std::string, std::string> PropsByName(IMAPIProp* object, Skip skip) {
    std::map<std::string, std::string> props;
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_TRUE(SUCCEEDED(object->GetProps(nullptr, MAPI_UNICODE, &count, &values)));
    for (ULONG k = 0; k < count; ++k) {
        const SPropValue& value = values[k];
        const ULONG tag = value.ulPropTag;
        if (skip(tag)) {
            continue;
        }
        std::string key;
        if (PROP_ID(tag) >= 0x8000) {
            SizedSPropTagArray<1> one = {1, {tag}};
            LPSPropTagArray asked = one.AsTagArray();
            ULONG found = 0;
            LPMAPINAMEID* names = nullptr;
            if (object->GetNamesFromIDs(&asked, nullptr, 0, &found, &names) == S_OK && found == 1 &&
                names[0] != nullptr) {
                key = "named " + testing::PeerHex(names[0]->lpguid, sizeof(GUID)) + " ";
                key += names[0]->ulKind == MNID_ID
                           ? std::to_string(names[0]->Kind.lID)
                           : win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(names[0]->Kind.lpwstrName));
            } else {
                key = "unnamed";
            }
            MAPIFreeBuffer(names);
        } else {
            char text[16];
            std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(PROP_ID(tag)));
            key = text;
        }
        std::string serialised;
        if (PROP_TYPE(tag) == PT_ERROR && value.Value.err == MAPI_E_NOT_ENOUGH_MEMORY) {
            // Too large for a property read: its bytes through a stream, under its real type.
            const ULONG full =
                PROP_ID(tag) == PROP_ID(PR_BODY_W) ? PR_BODY_W : PROP_TAG(PT_BINARY, PROP_ID(tag));
            serialised = "stream:" + Sha256Hex(ReadStream(object, full));
        } else {
            serialised = Serialise(value);
        }
        props[key] = serialised;
    }
    MAPIFreeBuffer(values);
    return props;
}

// Properties every store computes for its own objects: a copy cannot and should not carry them.
bool IsStoreComputed(ULONG tag) {
    static const ULONG ids[] = {
        0x0FFF,  // PR_ENTRYID
        0x0FF9,  // PR_RECORD_KEY
        0x0E09,  // PR_PARENT_ENTRYID
        0x0FFB,  // PR_STORE_ENTRYID
        0x0FFA,  // PR_STORE_RECORD_KEY
        0x0FFE,  // PR_OBJECT_TYPE
        0x0FF4,  // PR_ACCESS
        0x0FF7,  // PR_ACCESS_LEVEL
        0x0FF8,  // PR_MAPPING_SIGNATURE
        0x340D,  // PR_STORE_SUPPORT_MASK
        0x0E08,  // PR_MESSAGE_SIZE: each store counts its own storage
        0x3007,  // PR_CREATION_TIME: when this copy was made
        0x3008,  // PR_LAST_MODIFICATION_TIME: when this copy was saved
        0x0FF6,  // PR_INSTANCE_KEY
        0x0E21,  // PR_ATTACH_NUM: numbered by the message holding the attachment
        0x0E20,  // PR_ATTACH_SIZE: each store counts its own storage
        0x3708,  // PR_ATTACH_RENDERING
    };
    return std::find(std::begin(ids), std::end(ids), PROP_ID(tag)) != std::end(ids);
}

struct AttachRow {
    ULONG number = 0;
    std::string name;
};

std::vector<AttachRow> AttachRows(IMessage* message) {
    std::vector<AttachRow> rows;
    Ref<IMAPITable> table;
    EXPECT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
    if (table.get() == nullptr) {
        return rows;
    }
    SizedSPropTagArray<2> columns = {2, {PR_ATTACH_NUM, PR_DISPLAY_NAME_W}};
    LPSRowSet set = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), columns.AsTagArray(), nullptr, nullptr, 0, &set), S_OK);
    for (ULONG k = 0; set != nullptr && k < set->cRows; ++k) {
        const SPropValue* values = set->aRow[k].lpProps;
        AttachRow row;
        row.number = static_cast<ULONG>(values[0].Value.l);
        if (PROP_TYPE(values[1].ulPropTag) == PT_UNICODE) {
            row.name = win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(values[1].Value.lpszW));
        }
        rows.push_back(row);
    }
    FreeProws(set);
    std::sort(rows.begin(), rows.end(),
              [](const AttachRow& a, const AttachRow& b) { return a.name < b.name; });
    return rows;
}

class SyncPropsMailboxTest : public testing::RemoteStoreSuite<SyncPropsMailboxTest> {
protected:
    void SetUp() override {
        if (!SetUpWithStore()) {
            return;
        }
        ASSERT_EQ(OpenInbox(MAPI_MODIFY, &inbox_), S_OK);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_.Path() + "/local.db", {}, &localStore_), S_OK);
        // The local store names others first, so that the two stores number the test's names apart.
        for (const char16_t* name : {u"first", u"second", u"third"}) {
            (void)NamedTag(localStore_.get(), PS_PUBLIC_STRINGS, name, 0, PT_LONG);
        }
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(localStore_.get(), &localFolder_), S_OK);
    }

    std::vector<std::string> Peer(const std::string& request) {
        return testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SYNC_PROPS_PEER, request);
    }

    // The properties of `original` that `copy` lost or holds with another value (named ones
    // compared by name), the excluded, the store-computed and the listed ones aside. Properties
    // the copy has beyond the original are no loss: the server derives them from the message it
    // stored (sender and transport headers, message identifier, times, conversation, the
    // attachments' short names, MIME types and rendering positions).
    static std::vector<std::string> Differences(IMAPIProp* original, IMAPIProp* copy) {
        // What the server store cannot keep, and why.
        static const std::map<std::string, const char*> kNotKept = {
            {"0E07",
             "message flags: the server hands a stored message back as unmodified (and an attached "
             "message as read and unsent, as its MIME reader builds it)"},
            {"300B",
             "an attached message's search key: the mailbox test server gives nested parts no "
             "numbers, so the values stored for an attached message are not read back"},
            {"named 2903020000000000c000000000000046 inner note",
             "an attached message's named property: stored with its values, not read back (as above)"},
        };
        auto skip = [](ULONG tag) {
            return MessageSyncExcludeTags().ContainsId(tag) || IsStoreComputed(tag);
        };
        const std::map<std::string, std::string> before = PropsByName(original, skip);
        const std::map<std::string, std::string> after = PropsByName(copy, skip);
        std::vector<std::string> differences;
        for (const auto& [key, value] : before) {
            const auto found = after.find(key);
            if (kNotKept.count(key) != 0) {
                continue;
            }
            if (found == after.end()) {
                differences.push_back(key + " lost (" + value.substr(0, 80) + ")");
            } else if (found->second != value) {
                differences.push_back(key + " changed: " + value.substr(0, 80) + " -> " +
                                      found->second.substr(0, 80));
            }
        }
        for (const auto& [key, value] : after) {
            if (key == "unnamed") {  // a named identifier without a name: a value under a wrong identifier
                differences.push_back("a property without a name added (" + value.substr(0, 80) + ")");
            }
        }
        return differences;
    }

    // Compares the attachments of two messages pairwise (by display name), their data and, for an
    // attached message, that message's properties.
    static void CompareAttachments(IMessage* original, IMessage* copy) {
        const std::vector<AttachRow> before = AttachRows(original);
        const std::vector<AttachRow> after = AttachRows(copy);
        ASSERT_EQ(before.size(), after.size());
        for (std::size_t k = 0; k < before.size(); ++k) {
            SCOPED_TRACE("attachment " + before[k].name);
            EXPECT_EQ(before[k].name, after[k].name);
            Ref<IAttach> a;
            Ref<IAttach> b;
            ASSERT_EQ(original->OpenAttach(before[k].number, nullptr, 0, &a), S_OK);
            ASSERT_EQ(copy->OpenAttach(after[k].number, nullptr, 0, &b), S_OK);
            EXPECT_EQ(Differences(a.get(), b.get()), std::vector<std::string>{});
            EXPECT_TRUE(ReadStream(a.get(), PR_ATTACH_DATA_BIN) == ReadStream(b.get(), PR_ATTACH_DATA_BIN));
            Ref<IMessage> innerA;
            Ref<IMessage> innerB;
            const bool embeddedA = SUCCEEDED(a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                                             reinterpret_cast<LPUNKNOWN*>(&innerA)));
            const bool embeddedB = SUCCEEDED(b->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                                             reinterpret_cast<LPUNKNOWN*>(&innerB)));
            ASSERT_EQ(embeddedA, embeddedB);
            if (embeddedA) {
                EXPECT_EQ(Differences(innerA.get(), innerB.get()), std::vector<std::string>{});
                EXPECT_EQ(ReadStream(innerA.get(), PR_BODY_W), ReadStream(innerB.get(), PR_BODY_W));
            }
        }
    }

    win32::test::TemporaryDirectory directory_;
    Ref<IMAPIFolder> inbox_;
    Ref<IMsgStore> localStore_;
    Ref<IMAPIFolder> localFolder_;
};

// The message of the round trip, saved in the local store: its plain body (UTF-8, LF line ends)
// and the data of its two attached files in `body`, `files`.
void MakeOriginal(IMAPIFolder* folder, Ref<IMessage>& message, std::string* body,
                  std::map<std::string, std::string>* files) {
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    ASSERT_EQ(SetTextProp(message.get(), PR_SUBJECT_W, u"Round trip through the server"), S_OK);
    ASSERT_EQ(SetTextProp(message.get(), PR_MESSAGE_CLASS_W, u"IPM.Note"), S_OK);
    ASSERT_EQ(SetLongProp(message.get(), PR_IMPORTANCE, 2), S_OK);
    ASSERT_EQ(SetTextProp(message.get(),
                          NamedTag(message.get(), PS_PUBLIC_STRINGS, u"project", 0, PT_UNICODE), u"Kestrel"),
              S_OK);
    ASSERT_EQ(SetLongProp(message.get(), NamedTag(message.get(), kTestPropSet, u"", 0x8501, PT_LONG), 42),
              S_OK);

    // 2 MiB of text in numbered lines: UTF-16 in the store, CR LF line ends.
    std::u16string text;
    body->clear();
    for (int line = 0; body->size() < 2 * 1024 * 1024; ++line) {
        const std::string words =
            "Line " + std::to_string(line) + " of the long body, with an \xC3\xA9 in it.";
        *body += words + "\n";
        text += win32::Utf8ToUtf16(words) + u"\r\n";
    }
    WriteStream(message.get(), PR_BODY_W,
                std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    ASSERT_EQ(
        SetBinary(message.get(), PR_HTML, "<html><body><p>Line 0 of the <b>long</b> body</p></body></html>"),
        S_OK);
    const std::string rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Line 0 of the \\b long\\b0  body\\par}";
    char* block = nullptr;
    std::int32_t length = 0;
    ASSERT_EQ(CompressRtf(&block, &length, rtf.data(), static_cast<std::uint32_t>(rtf.size()), false), 0);
    ASSERT_EQ(
        SetBinary(message.get(), PR_RTF_COMPRESSED, std::string(block, static_cast<std::size_t>(length))),
        S_OK);
    MemFree(block);

    (*files)["notes.txt"] = "Notes of the meeting.\r\nSecond line.\r\n";
    std::string data(100 * 1024, '\0');
    std::uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    (*files)["data.bin"] = data;
    for (const auto& [name, content] : *files) {
        Ref<IAttach> attach;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
        const std::u16string wide = win32::Utf8ToUtf16(name);
        ASSERT_EQ(SetTextProp(attach.get(), kAttachLongFilenameW, wide), S_OK);
        ASSERT_EQ(SetTextProp(attach.get(), kDisplayNameW, wide), S_OK);
        ASSERT_EQ(SetTextProp(attach.get(), kAttachMimeTagW,
                              name == "notes.txt" ? u"text/plain" : u"application/octet-stream"),
                  S_OK);
        ASSERT_EQ(SetBinary(attach.get(), PR_ATTACH_DATA_BIN, content), S_OK);
        ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    {
        Ref<IAttach> attach;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        ASSERT_EQ(SetLongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG), S_OK);
        ASSERT_EQ(SetTextProp(attach.get(), kDisplayNameW, u"The attached message"), S_OK);
        Ref<IMessage> inner;
        ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                       reinterpret_cast<LPUNKNOWN*>(&inner)),
                  S_OK);
        ASSERT_EQ(SetTextProp(inner.get(), PR_SUBJECT_W, u"The attached message"), S_OK);
        ASSERT_EQ(SetTextProp(inner.get(), PR_MESSAGE_CLASS_W, u"IPM.Note"), S_OK);
        ASSERT_EQ(SetTextProp(inner.get(), PR_BODY_W, u"Inside.\r\n"), S_OK);
        ASSERT_EQ(
            SetTextProp(inner.get(), NamedTag(inner.get(), PS_PUBLIC_STRINGS, u"inner note", 0, PT_UNICODE),
                        u"named inside"),
            S_OK);
        ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
}

TEST_F(SyncPropsMailboxTest, LocalToServerAndBackKeepsEveryProperty) {
    Ref<IMessage> original;
    std::string body;
    std::map<std::string, std::string> files;
    MakeOriginal(localFolder_.get(), original, &body, &files);
    ASSERT_NE(original.get(), nullptr);

    PropertyTransformer plain;
    ULONG uid = 0;
    {
        Ref<IMessage> uploaded;
        ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, &uploaded), S_OK);
        ASSERT_EQ(SyncProps(original.get(), uploaded.get(), &plain, MessageSyncExcludeTags().Array(), nullptr,
                            true, true, false),
                  S_OK);
        ASSERT_EQ(uploaded->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        uid = static_cast<CMessage*>(uploaded.get())->EntryId().objectNumber;
    }
    ASSERT_NE(uid, 0u);

    // The server's message opened afresh, copied into a new local message.
    StoreEntryId id = store_->MakeFolderEntryId(context_.Identifier(ProfileId::kUser), uid);
    id.type = MAPI_MESSAGE;
    id.folderNumber = context_.SessionFolderId(12);
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    ASSERT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&id), nullptr,
                                MAPI_BEST_ACCESS, &type, &object),
              S_OK);
    Ref<IMessage> stored;
    *&stored = static_cast<IMessage*>(object);
    Ref<IMessage> back;
    ASSERT_EQ(localFolder_->CreateMessage(nullptr, 0, &back), S_OK);
    ASSERT_EQ(SyncProps(stored.get(), back.get(), &plain, MessageSyncExcludeTags().Array(), nullptr, true,
                        true, false),
              S_OK);
    ASSERT_EQ(back->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

    EXPECT_EQ(Differences(original.get(), back.get()), std::vector<std::string>{});
    EXPECT_TRUE(ReadStream(original.get(), PR_BODY_W) == ReadStream(back.get(), PR_BODY_W));
    EXPECT_EQ(ReadStream(original.get(), PR_HTML), ReadStream(back.get(), PR_HTML));
    EXPECT_EQ(RtfText(original.get()), RtfText(back.get()));
    CompareAttachments(original.get(), back.get());

    // Python's email reads the message the server stored.
    std::map<std::string, std::string> attached;
    std::vector<std::string> texts;
    std::vector<std::string> embedded;
    for (const std::string& line : Peer("fetch " + std::to_string(peer_->ImapPort()) +
                                        " alice alicepw INBOX " + std::to_string(uid) + "\n")) {
        std::istringstream words(line);
        std::string kind;
        std::string first;
        std::string second;
        words >> kind >> first >> second;
        if (kind == "text") {
            texts.push_back(first + " " + second);
        } else if (kind == "attach") {
            attached[testing::PeerUnhex(first)] = second;
        } else if (kind == "embedded") {
            embedded.push_back(first == "-" ? "" : testing::PeerUnhex(first));
        }
    }
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], Sha256Hex(body) + " " + std::to_string(body.size()));
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : files) {
        expected[name] = Sha256Hex(content);
    }
    EXPECT_EQ(attached, expected);
    EXPECT_EQ(embedded, std::vector<std::string>{"The attached message"});
}

// A local search folder over the whole mailbox reaches a search folder of the real server store
// without the local wrapping (owned-objects wrapper off, the client's message flags, the named
// property and the container under the server's own identifiers), and the server folder's
// criteria come back into a new local folder kept to owned objects, the flags wrapped and the
// container the local root again.
TEST_F(SyncPropsMailboxTest, SearchCriteriaUpToTheServerAndBackDown) {
    const ULONG localNamed = NamedTag(localStore_.get(), PS_PUBLIC_STRINGS, u"project", 0, PT_LONG);
    const ULONG serverNamed = NamedTag(store_, PS_PUBLIC_STRINGS, u"project", 0, PT_LONG);
    ASSERT_NE(localNamed, serverNamed);
    ProfileContext translation;
    translation.AttachStore(ProfileContext::kOfflineStore, localStore_.get());
    translation.AttachStore(ProfileContext::kStoreSideServerStore, store_);
    LPSPropValue subtreeId = nullptr;
    ASSERT_EQ(HrGetOneProp(store_, PR_IPM_SUBTREE_ENTRYID, &subtreeId), S_OK);
    const std::vector<BYTE> serverRootId(subtreeId->Value.bin.lpb,
                                         subtreeId->Value.bin.lpb + subtreeId->Value.bin.cb);
    MAPIFreeBuffer(subtreeId);
    Ref<IMAPIFolder> serverRoot;
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(serverRootId.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(serverRootId.data())), nullptr,
                                MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&serverRoot)),
              S_OK);
    const std::vector<BYTE> localRootId = mapi::localstore::test::EntryIdOf(localFolder_.get());
    ASSERT_EQ(translation.AddIdMapping(static_cast<ULONG>(localRootId.size()), localRootId.data(),
                                       static_cast<ULONG>(serverRootId.size()), serverRootId.data(), true),
              S_OK);
    auto searchFolder = [](IMAPIFolder* parent, const char16_t* name, IMAPIFolder** folder) {
        ASSERT_EQ(parent->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name)),
                                       nullptr, nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, folder),
                  S_OK);
    };
    Ref<IMAPIFolder> localSearch;
    Ref<IMAPIFolder> serverSearch;
    Ref<IMAPIFolder> again;
    searchFolder(localFolder_.get(), u"Unread projects", &localSearch);
    searchFolder(serverRoot.get(), u"Unread projects", &serverSearch);
    searchFolder(localFolder_.get(), u"Unread projects again", &again);
    if (HasFatalFailure()) {
        return;
    }

    testing::UploadUnreadWithProject(&translation, localSearch.get(), serverSearch.get(), localNamed,
                                     serverNamed, localRootId, serverRootId);
    if (HasFatalFailure()) {
        return;
    }

    ASSERT_EQ(DownloadSearchCriteria(&translation, serverSearch.get(), again.get()), S_OK);
    LPSRestriction down = nullptr;
    LPENTRYLIST downContainers = nullptr;
    ULONG state = 0;
    ASSERT_EQ(again->GetSearchCriteria(MAPI_UNICODE, &down, &downContainers, &state), S_OK);
    ASSERT_NE(down, nullptr);
    // AND(OR(NOT EXIST owned, owned == TRUE), AND(flags wrapped, the local name))
    const SRestriction* inner = nullptr;
    ASSERT_TRUE(UnwrapOwnedSearchRestriction(down, &inner));
    testing::ExpectUnreadWithProject(inner, PR_WRAPPED_MESSAGE_FLAGS, localNamed, downContainers, localRootId,
                                     state);
    MAPIFreeBuffer(down);
    MAPIFreeBuffer(downContainers);

    // Another client sets criteria a thousand levels deep on the server's folder: they are refused
    // on the way down, before anything is translated, and the local folder keeps what it had.
    ASSERT_EQ(
        Peer("setsearch " + std::to_string(peer_->ImapPort()) + " alice alicepw Unread projects 1000\n"),
        std::vector<std::string>{"set OK VYNSETSEARCH completed"});
    {
        testing::ScopedLogCapture log;
        EXPECT_EQ(DownloadSearchCriteria(&translation, serverSearch.get(), again.get()), MAPI_E_CORRUPT_DATA);
        const std::vector<testing::CapturedLine> lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const testing::CapturedLine& line) {
            return line.text.find("unable to get remote search criteria: 8004011B") != std::string::npos;
        }));
    }
    ASSERT_EQ(again->GetSearchCriteria(MAPI_UNICODE, &down, &downContainers, &state), S_OK);
    ASSERT_NE(down, nullptr);
    ASSERT_TRUE(UnwrapOwnedSearchRestriction(down, &inner));
    testing::ExpectUnreadWithProject(inner, PR_WRAPPED_MESSAGE_FLAGS, localNamed, downContainers, localRootId,
                                     state);
    MAPIFreeBuffer(down);
    MAPIFreeBuffer(downContainers);
}

}  // namespace
}  // namespace sorvan
