// The generator's mail items (tests/corpus/mapi_items.py) made through the store on the mailbox
// test server: each created in alice's inbox with its recipients (bob among them), a file
// attachment (0 B to 20 MiB, names in many scripts, a MIME tag, a content identifier and
// location) and its attached copies of itself, saved, and opened again after a new logon; then
// sent by alice's transport as the spooler sends them, and opened from bob's Inbox after a logon
// of his, and read there by Python's email from the text imaplib fetches. What travels in the
// message's MIME text comes back: the texts, the senders, the identifiers, the date, importance
// and sensitivity, every recipient's name, address and type, every attachment's method, names,
// tag, identifiers and bytes, the attached messages level by level. Each difference is listed by
// item and property. The ones the conversion makes on purpose, allowed where they are compared:
//   - a display name's control characters are blanks in a header, a run of blanks one;
//   - recipients come back grouped by field (To, Cc, Bcc), so they are compared without order; an
//     EX row comes back as the SMTP row of the address it carried;
//   - a row kept beside the text (classes other than a note's) has no name when none was set;
//   - a signed or encrypted note carries its content as its one attachment: such an item gets no
//     file here, and without its content it reads with no body (and, from the text alone, as a
//     plain note);
//   - a sent text carries no Bcc field; one with blind copies is made for the sending, and its
//     attached messages lose their Bcc fields with it, and its sender becomes the account.
// The other kinds of items go the same two ways, each value set compared by its type and bytes
// (named ones by their names in the store that reads them): meetings of each method, series with
// changed occurrences among them (compared by what they mean), a task, a journal entry, a
// contact, a distribution list, a read receipt, a note whose body is RTF alone and one with an
// OLE object; their differences are listed in their test with what decides each. Python's email
// reads the sent texts' subjects, bodies and addressees as the store does.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "mapi/common/calendar/testing/generated_calendar_items.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/convertor/testing/mapi_items.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/remote_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/remote_store_suite.h"
#include "mapi/protocol/runtime/testing/service_values.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/transport/xp_logon.h"
#include "mapi/values/common_text.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/storage.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using testing::MailItem;

constexpr ULONG kTransportHeaders = 0x007D001F;
constexpr ULONG kInReplyTo = 0x1042001F;

std::u16string Wide(const std::string& utf8) {
    return win32::Utf8ToUtf16(utf8);
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    return testing::PeerHex(digest, size);
}

// A fixed pseudo-random sequence of `size` bytes, different for each `seed`.
std::string Bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& c : bytes) {
        state = state * 1664525U + 1013904223U;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The file attachment each item gets, by the item's number.
struct FileCase {
    std::size_t size;
    const char* name;  // UTF-8
    const char* mimeTag;
    const char* contentId;
    const char* contentLocation;
};

const FileCase kFiles[] = {
    {0, "empty.txt", "text/plain", "", ""},
    {1000, "Gr\u00fc\u00dfe an \u0395\u03bb\u03ad\u03bd\u03b7.pdf", "application/pdf",
     "<part1.k7@example.org>", ""},
    {20u * 1024 * 1024, "twenty.bin", "application/octet-stream", "", ""},
    {65539, "\u65e5\u672c\u8a9e \u30ec\u30dd\u30fc\u30c8.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "", ""},
    {3, "a \"quoted\"; name=x.dat", "application/octet-stream", "<quoted@example.org>", ""},
    {4096, "image.png", "image/png", "<image001.png@01D9E1.5A0B>", "http://example.org/image.png"},
    {1,
     "emoji \U0001F600 and a very long name that goes on and on past the length of one header line "
     "of a message, as long names do when a file is named by its whole title.txt",
     "text/plain", "", ""},
    {777, "back\\slash (comment) =?utf-8?q?x?=.bin", "application/octet-stream", "", ""},
};

// Values of a property as this test sets and compares them.
std::string Utf8(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr) {
        return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(value.Value.lpszW));
    }
    if (PROP_TYPE(value.ulPropTag) == PT_BINARY) {
        return {reinterpret_cast<const char*>(value.Value.bin.lpb), value.Value.bin.cb};
    }
    return {};
}

std::string ReadStream(IStream* stream) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ULONG read = 0;
        if (FAILED(stream->Read(buffer, sizeof buffer, &read)) || read == 0) {
            return bytes;
        }
        bytes.append(buffer, read);
    }
}

// A text or binary property read whole (through its stream when GetProps will not give it);
// "(none)" when the object has none.
std::string Read(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    const HRESULT hr = HrGetOneProp(object, tag, &value);
    if (SUCCEEDED(hr)) {
        std::string text = Utf8(*value);
        MAPIFreeBuffer(value);
        return text;
    }
    LPUNKNOWN stream = nullptr;
    if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, &stream)) || stream == nullptr) {
        return "(none)";
    }
    std::string bytes = ReadStream(static_cast<IStream*>(stream));
    stream->Release();
    if (PROP_TYPE(tag) == PT_UNICODE) {
        std::u16string wide(bytes.size() / 2, u'\0');
        std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(wide.size() * 2),
                  reinterpret_cast<char*>(wide.data()));
        while (!wide.empty() && wide.back() == u'\0') {
            wide.pop_back();
        }
        return win32::Utf16ToUtf8(wide);
    }
    return bytes;
}

long long Number(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value))) {
        return -1000;
    }
    long long number = value->Value.l;
    if (PROP_TYPE(tag) == PT_SYSTIME) {
        const ULONGLONG ticks =
            (static_cast<ULONGLONG>(value->Value.ft.dwHighDateTime) << 32) | value->Value.ft.dwLowDateTime;
        number = static_cast<long long>((ticks - 116444736000000000ULL) / 10000000ULL);
    }
    MAPIFreeBuffer(value);
    return number;
}

// A text value pointing into `text`.
SPropValue TextValue(ULONG tag, const char16_t* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
    return value;
}

SPropValue TextValue(ULONG tag, const std::u16string& text) {
    return TextValue(tag, text.c_str());
}

SPropValue LongValue(ULONG tag, LONG number) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.l = number;
    return value;
}

// The item's properties, recipients (no more than `recipientLimit`) and, when `file` is set,
// its file attachment, written into `message` (not saved) with the message flags `flags`.
void Fill(IMessage* message, const MailItem& item, std::size_t recipientLimit, const FileCase* file,
          std::uint32_t seed, ULONG flags = MSGFLAG_READ) {
    std::vector<std::u16string> texts;
    texts.reserve(16);
    std::vector<SPropValue> values;
    const auto text = [&](ULONG tag, const std::string& utf8) {
        texts.push_back(Wide(utf8));
        values.push_back(TextValue(tag, texts.back()));
    };
    for (const auto& [key, tag] : {std::pair<const char*, ULONG>{"class", PR_MESSAGE_CLASS_W},
                                   {"subject", PR_SUBJECT_W},
                                   {"body", PR_BODY_W},
                                   {"transport", kTransportHeaders},
                                   {"messageid", PR_INTERNET_MESSAGE_ID_W},
                                   {"inreplyto", kInReplyTo}}) {
        if (const auto found = item.texts.find(key); found != item.texts.end()) {
            text(tag, found->second);
        }
    }
    if (const auto html = item.texts.find("html"); html != item.texts.end()) {
        SPropValue value{};
        value.ulPropTag = PR_HTML;
        value.Value.bin.cb = static_cast<ULONG>(html->second.size());
        value.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(html->second.data()));
        values.push_back(value);
    }
    const auto mailbox = [&](const std::pair<std::string, std::string>& box, ULONG name, ULONG address,
                             ULONG type) {
        if (!box.second.empty()) {
            text(name, box.first);
            text(address, box.second);
            text(type, "SMTP");
        }
    };
    mailbox(item.representing, PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W,
            PR_SENT_REPRESENTING_ADDRTYPE_W);
    mailbox(item.sender, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, PR_SENDER_ADDRTYPE_W);
    if (const auto submit = item.numbers.find("submit"); submit != item.numbers.end()) {
        SPropValue value{};
        value.ulPropTag = PR_CLIENT_SUBMIT_TIME;
        const ULONGLONG ticks = static_cast<ULONGLONG>(submit->second) * 10000000ULL + 116444736000000000ULL;
        value.Value.ft.dwLowDateTime = static_cast<DWORD>(ticks);
        value.Value.ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        values.push_back(value);
    }
    for (const auto& [key, tag] : {std::pair<const char*, ULONG>{"importance", PR_IMPORTANCE},
                                   {"sensitivity", PR_SENSITIVITY},
                                   {"priority", PR_PRIORITY}}) {
        if (const auto found = item.numbers.find(key); found != item.numbers.end()) {
            values.push_back(LongValue(tag, static_cast<LONG>(found->second)));
        }
    }
    values.push_back(LongValue(PR_MESSAGE_FLAGS, static_cast<LONG>(flags)));
    ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);

    const std::size_t count = std::min(item.recipients.size(), recipientLimit);
    if (count > 0) {
        LPADRLIST list = nullptr;
        ASSERT_EQ(
            MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(count)), reinterpret_cast<void**>(&list)),
            S_OK);
        list->cEntries = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const testing::ItemRecipient& r = item.recipients[k];
            std::vector<std::u16string> words;
            words.reserve(4);
            std::vector<SPropValue> row{LongValue(PR_RECIPIENT_TYPE, r.type)};
            const auto add = [&](ULONG tag, std::u16string value) {
                words.push_back(std::move(value));
                row.push_back(TextValue(tag, words.back()));
            };
            if (!r.name.empty()) {
                add(PR_DISPLAY_NAME_W, Wide(r.name));
            }
            if (r.kind == "EX") {
                add(PR_ADDRTYPE_W, u"EX");
                add(PR_EMAIL_ADDRESS_W,
                    u"/o=org/ou=site/cn=recipients/cn=" + Wide(r.address.substr(0, r.address.find('@'))));
                add(PR_SMTP_ADDRESS_W, Wide(r.address));
            } else {
                add(PR_ADDRTYPE_W, u"SMTP");
                add(PR_EMAIL_ADDRESS_W, Wide(r.address));
            }
            ADRENTRY& entry = list->aEntries[list->cEntries++];
            entry.cValues = static_cast<ULONG>(row.size());
            // Each row a buffer of its own: the store's preparation of the rows replaces them.
            ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(row.size() * sizeof(SPropValue)),
                                         reinterpret_cast<void**>(&entry.rgPropVals)),
                      S_OK);
            for (std::size_t v = 0; v < row.size(); ++v) {
                ASSERT_EQ(PropCopyMore(&entry.rgPropVals[v], &row[v], MAPIAllocateMore, entry.rgPropVals),
                          S_OK);
            }
        }
        ASSERT_EQ(message->ModifyRecipients(0, list), S_OK);
        FreePadrlist(list);
    }

    if (file == nullptr) {
        return;
    }
    ULONG number = 0;
    LPATTACH attach = nullptr;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
    std::vector<std::u16string> words;
    words.reserve(4);
    std::vector<SPropValue> props{LongValue(PR_ATTACH_METHOD, ATTACH_BY_VALUE)};
    const auto add = [&](ULONG tag, const char* value) {
        if (*value != '\0') {
            words.push_back(Wide(value));
            props.push_back(TextValue(tag, words.back()));
        }
    };
    add(PR_ATTACH_LONG_FILENAME_W, file->name);
    add(PR_DISPLAY_NAME_W, file->name);
    add(PR_ATTACH_MIME_TAG_W, file->mimeTag);
    add(PR_ATTACH_CONTENT_ID_W, file->contentId);
    add(PR_ATTACH_CONTENT_LOCATION_W, file->contentLocation);
    ASSERT_EQ(attach->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr), S_OK);
    LPUNKNOWN unknown = nullptr;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                   &unknown),
              S_OK);
    auto* stream = static_cast<IStream*>(unknown);
    const std::string bytes = Bytes(file->size, seed);
    for (std::size_t at = 0; at < bytes.size(); at += 1 << 20) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
        ULONG written = 0;
        ASSERT_EQ(stream->Write(bytes.data() + at, chunk, &written), S_OK);
    }
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream->Release();
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    attach->Release();
}

// What one message (or attached message) gave back.
struct Reading {
    std::vector<std::string> differences;

    void Compare(const std::string& where, const std::string& what, const std::string& want,
                 const std::string& got) {
        if (want != got) {
            differences.push_back(where + " " + what + ": set \"" + want.substr(0, 200) + "\", read \"" +
                                  got.substr(0, 200) + "\"");
        }
    }
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A text's line ends as CR LF, trailing ones dropped: the body's text part is written with CR LF
// and a reader may add or drop the last line break.
std::string BodyText(const std::string& text) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
            continue;
        }
        out += text[k] == '\n' ? std::string("\r\n") : std::string(1, text[k]);
    }
    while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) {
        out.resize(out.size() - 2);
    }
    return out;
}

// A display name as a header field carries it: control characters (line breaks, tabs) are
// blanks there and a run of blanks reads as one. Compared so on both sides.
std::string Shown(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const bool blank = c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        if (!blank) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// The recipients' rows as "TYPE|NAME|ADDRESS", names as shown, addresses lower case.
std::vector<std::string> RecipientRows(IMessage* message) {
    std::vector<std::string> rows;
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(message->GetRecipientTable(MAPI_UNICODE, &table), S_OK);
    if (table == nullptr) {
        return rows;
    }
    SizedSPropTagArray<5> columns = {
        5, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W}};
    LPSRowSet set = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &set), S_OK);
    for (ULONG k = 0; set != nullptr && k < set->cRows; ++k) {
        const SPropValue* v = set->aRow[k].lpProps;
        const std::string type = PROP_TYPE(v[0].ulPropTag) == PT_LONG ? std::to_string(v[0].Value.l) : "?";
        const std::string smtp = Utf8(v[4]);
        const std::string address = !smtp.empty() ? smtp : Utf8(v[3]);
        // A row kept beside the text (a class other than a note's) holds no name when none was
        // set; a header's row shows the address in its place.
        const std::string name = Utf8(v[1]).empty() ? address : Utf8(v[1]);
        rows.push_back(type + "|" + Shown(name) + "|" + Lower(address));
    }
    FreeProws(set);
    table->Release();
    return rows;
}

// The rows the item's recipients (no more than `limit`) give back; `sent`: the text a recipient
// gets, without the blind copies.
std::vector<std::string> ExpectedRecipients(const MailItem& item, std::size_t limit, bool sent) {
    std::vector<std::string> rows;
    for (std::size_t k = 0; k < item.recipients.size() && k < limit; ++k) {
        const testing::ItemRecipient& r = item.recipients[k];
        if (sent && r.type == MAPI_BCC) {
            continue;
        }
        // A recipient without a name shows its address.
        rows.push_back(std::to_string(r.type) + "|" + Shown(r.name.empty() ? r.address : r.name) + "|" +
                       Lower(r.address));
    }
    return rows;
}

// The rows of `want` that `got` lacks (first) and those `got` has beyond them (second), as
// multisets: a row twice where it was once is one beyond.
std::pair<std::vector<std::string>, std::vector<std::string>> RowDifferences(std::vector<std::string> want,
                                                                             std::vector<std::string> got) {
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(out.first));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(out.second));
    return out;
}

// Each attachment of `message` opened, with its method, in the order of its table; the number of
// the table's rows.
std::size_t ForEachAttachment(IMessage* message, const std::function<void(IAttach*, long long)>& visit) {
    LPMAPITABLE table = nullptr;
    EXPECT_EQ(message->GetAttachmentTable(MAPI_UNICODE, &table), S_OK);
    if (table == nullptr) {
        return 0;
    }
    SizedSPropTagArray<2> columns = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
    table->Release();
    const std::size_t count = rows == nullptr ? 0 : rows->cRows;
    for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
        LPATTACH attach = nullptr;
        EXPECT_EQ(
            message->OpenAttach(static_cast<ULONG>(rows->aRow[k].lpProps[0].Value.l), nullptr, 0, &attach),
            S_OK);
        if (attach != nullptr) {
            visit(attach, Number(attach, PR_ATTACH_METHOD));
            attach->Release();
        }
    }
    FreeProws(rows);
    return count;
}

class MessageRoundTripRemoteTest : public testing::RemoteStoreSuite<MessageRoundTripRemoteTest> {
protected:
    ~MessageRoundTripRemoteTest() override {
        if (inbox_ != nullptr) {
            inbox_->Release();
        }
        // bob's store holds his context: logged off before the context goes.
        if (store_ != nullptr && bobs_) {
            ULONG flags = 0;
            EXPECT_EQ(store_->StoreLogoff(&flags), S_OK);
            store_->Release();
            store_ = nullptr;
        }
        if (transportSupport_ != nullptr) {
            transportSupport_->Release();
        }
    }

    void SetUp() override {
        if (!SetUpWithStore()) {
            return;
        }
        ASSERT_EQ(OpenInbox(MAPI_MODIFY, &inbox_), S_OK);
    }

    // The open store logged off and released, with the inbox held.
    void LogOff() {
        if (inbox_ != nullptr) {
            inbox_->Release();
            inbox_ = nullptr;
        }
        ULONG flags = 0;
        ASSERT_EQ(store_->StoreLogoff(&flags), S_OK);
        store_->Release();
        store_ = nullptr;
    }

    // A new logon: nothing of what was saved is left in memory. `spooler`: alice's store on the
    // spooler's side, the one that locks messages for the transport.
    void LogonAgain(bool spooler = false) {
        LogOff();
        if (!spooler) {
            OpenStore();
            ASSERT_NE(store_, nullptr);
            return;
        }
        const ConnectionSettings settings = TlsSettings(&context_, kAuthLogin, u"alice", u"alicepw");
        context_.SetConnectionSettings(settings);
        testing::ServiceValues values(u"127.0.0.1", u"alice");
        values.Values()[kUserEmailAddress].ulPropTag = PR_USER_EMAIL_ADDRESS;
        values.Values()[kUserEmailAddress].Value.lpszW =
            reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"alice@localhost"));
        IMsgStore* opened = nullptr;
        ASSERT_EQ(OpenRemoteStore(context_, settings, support_, values.Values(), true, &opened), S_OK);
        store_ = static_cast<CMsgStore*>(opened);
    }

    // bob's store opened in place of alice's: a logon of his own, with a profile of his own.
    void LogonAsBob() {
        LogOff();
        const ConnectionSettings settings = TlsSettings(&bobContext_, kAuthLogin, u"bob", u"bob secret");
        bobContext_.SetConnectionSettings(settings);
        testing::ServiceValues values(u"127.0.0.1", u"bob");
        IMsgStore* opened = nullptr;
        ASSERT_EQ(OpenRemoteStore(bobContext_, settings, support_, values.Values(), false, &opened), S_OK);
        store_ = static_cast<CMsgStore*>(opened);
        bobs_ = true;
    }

    // alice's transport logon, as the spooler makes it.
    CXPLogon* TransportLogon() {
        if (transportSupport_ == nullptr) {
            transportSupport_ = host_.NewSupport(mapi::host::SupportKind::kTransport, "demo",
                                                 kStoreProviderUid, MAPI_TRANSPORT_PROVIDER);
        }
        testing::ProfileServiceValues values;
        values.LocalAccount(peer_->ImapsPort(), true, u"alice@localhost");
        values.Text(kUserDisplayName, u"Alice Example");
        CXPLogon* logon = CXPLogon::Create(transportSupport_, values.Copy(), {}, &context_);
        if (logon != nullptr) {
            (void)logon->StatusWord().Initialize(0);
        }
        return logon;
    }

    // The saved message sent as the spooler sends it: locked, submitted, unlocked. The
    // Message-ID it went with ("" when it did not go).
    std::string Send(CXPLogon* logon, const std::string& entryId) {
        IMessage* message = OpenSaved(entryId, MAPI_MODIFY);
        if (message == nullptr) {
            return {};
        }
        EXPECT_EQ(store_->SetLockState(message, MSG_LOCKED), S_OK);
        ULONG_PTR reference = 0;
        ULONG_PTR returned = 7;
        std::string messageId;
        if (logon->SubmitMessage(0, message, &reference, &returned) == S_OK) {
            ULONG endFlags = 1;
            EXPECT_EQ(logon->EndMessage(reference, &endFlags), S_OK);
            messageId = Read(message, PR_INTERNET_MESSAGE_ID_W);
        }
        EXPECT_EQ(store_->SetLockState(message, MSG_UNLOCKED), S_OK);
        message->Release();
        return messageId;
    }

    // The entry identifiers of the open store's Inbox by their messages' Message-ID.
    std::map<std::string, std::string> InboxByMessageId(ProfileContext& context) {
        std::map<std::string, std::string> found;
        StoreEntryId inboxId =
            store_->MakeFolderEntryId(context.Identifier(ProfileId::kUser), context.SessionFolderId(12));
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&inboxId), nullptr, 0,
                                    &type, &object),
                  S_OK);
        if (object == nullptr) {
            return found;
        }
        auto* inbox = static_cast<IMAPIFolder*>(object);
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(inbox->GetContentsTable(MAPI_UNICODE, &table), S_OK);
        inbox->Release();
        if (table == nullptr) {
            return found;
        }
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_INTERNET_MESSAGE_ID_W}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows), S_OK);
        table->Release();
        for (ULONG k = 0; rows != nullptr && k < rows->cRows; ++k) {
            const SPropValue* v = rows->aRow[k].lpProps;
            if (PROP_TYPE(v[0].ulPropTag) == PT_BINARY && PROP_TYPE(v[1].ulPropTag) == PT_UNICODE) {
                found[Utf8(v[1])] = Utf8(v[0]);
            }
        }
        FreeProws(rows);
        return found;
    }

    IMessage* OpenSaved(const std::string& entryId, ULONG flags = 0) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(entryId.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), nullptr,
                                    flags, &type, &object),
                  S_OK);
        return static_cast<IMessage*>(object);
    }

    IMAPIFolder* inbox_ = nullptr;
    ProfileContext bobContext_;
    bool bobs_ = false;
    mapi::host::CSupport* transportSupport_ = nullptr;
};

// Recipients an attached copy carries.
constexpr std::size_t kEmbeddedRecipients = 8;

// The item saved with its file and `levels` attached copies of itself, each holding the next, with
// the message flags `flags`.
std::string SaveItem(IMAPIFolder* inbox, const MailItem& item, const FileCase* file, std::uint32_t seed,
                     int levels, ULONG flags = MSGFLAG_READ) {
    LPMESSAGE message = nullptr;
    EXPECT_EQ(inbox->CreateMessage(nullptr, 0, &message), S_OK);
    if (message == nullptr) {
        return {};
    }
    Fill(message, item, SIZE_MAX, file, seed, flags);
    // The attached copies, innermost saved first.
    std::vector<std::pair<LPATTACH, LPMESSAGE>> chain;
    IMessage* holder = message;
    for (int k = 0; k < levels && !::testing::Test::HasFatalFailure(); ++k) {
        ULONG number = 0;
        LPATTACH attach = nullptr;
        EXPECT_EQ(holder->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        if (attach == nullptr) {
            break;
        }
        SPropValue method = LongValue(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
        EXPECT_EQ(attach->SetProps(1, &method, nullptr), S_OK);
        LPUNKNOWN inner = nullptr;
        EXPECT_EQ(
            attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &inner),
            S_OK);
        if (inner == nullptr) {
            attach->Release();
            break;
        }
        auto* embedded = static_cast<IMessage*>(inner);
        Fill(embedded, item, kEmbeddedRecipients, k == 0 ? &kFiles[(seed + 1) % 2] : nullptr, seed + 7);
        chain.emplace_back(attach, embedded);
        holder = embedded;
    }
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        EXPECT_EQ(level->second->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(level->first->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        level->second->Release();
        level->first->Release();
    }
    EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    std::string entryId;
    LPSPropValue entry = nullptr;
    if (SUCCEEDED(HrGetOneProp(message, PR_ENTRYID, &entry))) {
        entryId.assign(reinterpret_cast<const char*>(entry->Value.bin.lpb), entry->Value.bin.cb);
        MAPIFreeBuffer(entry);
    }
    message->Release();
    return entryId;
}

// What a copy of an item sent by the transport carries in place of what was set.
struct Sent {
    // The identifier the sender's copy went with (the item's own when it has one).
    std::string messageId;
    // The item has blind copies: it went as a text made for the sending, without a Bcc field, and
    // its attached messages without theirs (an attached message is written by the rules of the
    // message that holds it).
    bool noBcc = false;
};

// The MIME-carried properties, recipients and attachments of `message` against the item's;
// `level` 0 the saved message, deeper its attached copies. `sent` set: a copy the transport
// delivered, read from the text alone.
void Check(IMessage* message, const MailItem& item, const FileCase* file, std::uint32_t seed, int level,
           int levels, const Sent* sent, Reading* reading) {
    const std::string where = item.name + (level > 0 ? "/" + std::to_string(level) : "");
    const bool delivered = sent != nullptr && level == 0;
    const auto text = [&](const char* key) {
        const auto found = item.texts.find(key);
        return found == item.texts.end() ? std::string("(none)") : found->second;
    };
    // A signed or encrypted note made without its content (this table gives it none) is written as
    // a plain note: from the text alone it reads as one.
    const bool secure = text("class").rfind("IPM.Note.SMIME", 0) == 0;
    reading->Compare(where, "class", secure && sent != nullptr ? "IPM.Note" : text("class"),
                     Read(message, PR_MESSAGE_CLASS_W));
    reading->Compare(where, "subject", text("subject"), Read(message, PR_SUBJECT_W));
    // A signed or encrypted note's text is the content of its one attachment: made without one,
    // it reads with no body.
    if (text("class").rfind("IPM.Note.SMIME", 0) != 0) {
        reading->Compare(where, "body", BodyText(text("body")), BodyText(Read(message, PR_BODY_W)));
    }
    if (item.texts.count("html") != 0) {
        reading->Compare(where, "html", text("html"), Read(message, PR_HTML));
    }
    if (delivered) {
        reading->Compare(where, "message id", sent->messageId, Read(message, PR_INTERNET_MESSAGE_ID_W));
    }
    if (!item.representing.second.empty()) {
        reading->Compare(where, "representing name", Shown(item.representing.first),
                         Shown(Read(message, PR_SENT_REPRESENTING_NAME_W)));
        reading->Compare(where, "representing address", Lower(item.representing.second),
                         Lower(Read(message, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W)));
    }
    // A text made for the sending names the account as the sender of a message sent for the
    // mailbox it names (its From): the transport's on-behalf rule.
    const auto& sender =
        delivered && sent->noBcc && !item.representing.second.empty() ? item.representing : item.sender;
    if (!sender.second.empty()) {
        reading->Compare(where, "sender name", Shown(sender.first), Shown(Read(message, PR_SENDER_NAME_W)));
        reading->Compare(where, "sender address", Lower(sender.second),
                         Lower(Read(message, PR_SENDER_EMAIL_ADDRESS_W)));
    }
    if (item.texts.count("messageid") != 0 && !delivered) {
        reading->Compare(where, "message id", text("messageid"), Read(message, PR_INTERNET_MESSAGE_ID_W));
    }
    if (item.texts.count("inreplyto") != 0) {
        reading->Compare(where, "in reply to", text("inreplyto"), Read(message, kInReplyTo));
    }
    if (const auto submit = item.numbers.find("submit"); submit != item.numbers.end()) {
        reading->Compare(where, "submit time", std::to_string(submit->second),
                         std::to_string(Number(message, PR_CLIENT_SUBMIT_TIME)));
    }
    if (const auto importance = item.numbers.find("importance"); importance != item.numbers.end()) {
        reading->Compare(where, "importance", std::to_string(importance->second),
                         std::to_string(Number(message, PR_IMPORTANCE)));
    }
    if (const auto sensitivity = item.numbers.find("sensitivity"); sensitivity != item.numbers.end()) {
        reading->Compare(where, "sensitivity", std::to_string(sensitivity->second),
                         std::to_string(Number(message, PR_SENSITIVITY)));
    }
    // The recipients as rows of their fields: the message's text groups them by field (To, then
    // Cc, then Bcc), so they are compared without their order.
    std::vector<std::string> want = ExpectedRecipients(item, level == 0 ? SIZE_MAX : kEmbeddedRecipients,
                                                       delivered || (sent != nullptr && sent->noBcc));
    const auto [missing, extra] = RowDifferences(std::move(want), RecipientRows(message));
    for (const std::string& row : missing) {
        reading->Compare(where, "recipient", row, "(missing)");
    }
    for (const std::string& row : extra) {
        reading->Compare(where, "recipient", "(none)", row);
    }

    // The attachments: the file (when this level has one) and the next attached copy.
    const std::size_t count = ForEachAttachment(message, [&](IAttach* attach, long long method) {
        if (method == ATTACH_EMBEDDED_MSG) {
            LPUNKNOWN inner = nullptr;
            EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &inner), S_OK);
            if (inner != nullptr) {
                Check(static_cast<IMessage*>(inner), item, level == 0 ? &kFiles[(seed + 1) % 2] : nullptr,
                      seed + 7, level + 1, levels, sent, reading);
                inner->Release();
            }
        } else if (file != nullptr) {
            const std::string at = where + " file";
            reading->Compare(at, "method", std::to_string(ATTACH_BY_VALUE), std::to_string(method));
            reading->Compare(at, "long name", file->name, Read(attach, PR_ATTACH_LONG_FILENAME_W));
            reading->Compare(at, "MIME tag", file->mimeTag, Read(attach, PR_ATTACH_MIME_TAG_W));
            if (*file->contentId != '\0') {
                // Stored without its angle brackets, as the part's field names it.
                std::string id = file->contentId;
                id = id.substr(1, id.size() - 2);
                const std::string read = Read(attach, PR_ATTACH_CONTENT_ID_W);
                reading->Compare(
                    at, "content id", id,
                    read.size() > 2 && read.front() == '<' ? read.substr(1, read.size() - 2) : read);
            }
            if (*file->contentLocation != '\0') {
                reading->Compare(at, "content location", file->contentLocation,
                                 Read(attach, PR_ATTACH_CONTENT_LOCATION_W));
            }
            const std::string bytes = Read(attach, PR_ATTACH_DATA_BIN);
            reading->Compare(at, "size", std::to_string(file->size), std::to_string(bytes.size()));
            reading->Compare(at, "bytes", Sha256Hex(Bytes(file->size, seed)), Sha256Hex(bytes));
        } else {
            reading->Compare(where, "attachment method", "-", std::to_string(method));
        }
    });
    const std::size_t wanted = (file != nullptr ? 1 : 0) + (level < levels ? 1 : 0);
    reading->Compare(where, "attachment count", std::to_string(wanted), std::to_string(count));
}

// The file attachment of the item numbered `k`. A signed or encrypted note's one attachment is its
// signed or encrypted MIME content, which the conversion writes as the message's body: such an
// item gets no file of its own (its body is compared as set).
const FileCase* FileOf(const MailItem& item, std::size_t k) {
    const auto found = item.texts.find("class");
    if (found != item.texts.end() && found->second.rfind("IPM.Note.SMIME", 0) == 0) {
        return nullptr;
    }
    return &kFiles[k % std::size(kFiles)];
}

// Items the generator makes, how many: SORVAN_ROUND_TRIP_ITEMS (12 by default).
int ItemCount() {
    const char* count = std::getenv("SORVAN_ROUND_TRIP_ITEMS");
    return count != nullptr ? std::max(1, std::atoi(count)) : 12;
}

// Attached copies of an item: the generator's nesting, no deeper than four levels (each level's
// recipients and file are checked like the top's; twelve levels add time and nothing else).
int Levels(const MailItem& item) {
    const auto nesting = item.numbers.find("nesting");
    return nesting == item.numbers.end() ? 0 : static_cast<int>(std::min<long long>(nesting->second, 4));
}

bool HasBcc(const MailItem& item) {
    return std::any_of(item.recipients.begin(), item.recipients.end(),
                       [](const testing::ItemRecipient& r) { return r.type == MAPI_BCC; });
}

// Python's email reading of the delivered text (save_peer.py's "parts") against the item: at each
// level the subject, the identifier, the To and Cc addresses, the text and the files.
void CheckParts(const std::vector<std::string>& lines, const MailItem& item, const FileCase* file,
                std::uint32_t seed, int levels, const std::string& messageId, bool noBcc, Reading* reading) {
    struct Level {
        std::map<std::string, std::string> texts;
        std::vector<std::string> addresses;
        std::vector<std::string> files;
    };
    std::vector<Level> read;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = testing::ItemWords(line);
        if (w[0] == "missing") {
            reading->differences.push_back(item.name + " Python: no message " + messageId);
            return;
        }
        if (w[0] == "level") {
            read.emplace_back();
        } else if (read.empty()) {
            continue;
        } else if ((w[0] == "to" || w[0] == "cc" || w[0] == "from" || w[0] == "sender") && w.size() == 2) {
            read.back().addresses.push_back(w[0] + "|" + Lower(testing::ItemUnhex(w[1])));
        } else if (w[0] == "file" && w.size() == 7) {
            read.back().files.push_back(testing::ItemUnhex(w[1]) + "|" + w[2] + "|" + w[3] + "|" + w[4] +
                                        "|" + testing::ItemUnhex(w[5]) + "|" + testing::ItemUnhex(w[6]));
        } else if (w.size() == 2) {
            read.back().texts[w[0]] = w[1] == "-" ? "(none)" : testing::ItemUnhex(w[1]);
        }
    }
    reading->Compare(item.name + " Python", "levels", std::to_string(levels + 1),
                     std::to_string(read.size()));
    for (int level = 0; level <= levels && level < static_cast<int>(read.size()); ++level) {
        const Level& got = read[static_cast<std::size_t>(level)];
        const std::string where = item.name + (level > 0 ? "/" + std::to_string(level) : "") + " Python";
        const auto text = [&](const char* key) {
            const auto found = item.texts.find(key);
            return found == item.texts.end() ? std::string("(none)") : found->second;
        };
        const auto field = [&](const char* key) {
            const auto found = got.texts.find(key);
            return found == got.texts.end() ? std::string("(absent)") : found->second;
        };
        reading->Compare(where, "subject", text("subject"), field("subject"));
        if (level == 0 || item.texts.count("messageid") != 0) {
            reading->Compare(where, "message id", level == 0 ? messageId : text("messageid"),
                             field("messageid"));
        }
        if (text("class").rfind("IPM.Note.SMIME", 0) != 0) {
            reading->Compare(where, "body", BodyText(text("body")), BodyText(field("body")));
        }
        // From and Sender, To and Cc (no Bcc field goes in a sent text), by address; a sender
        // that is the From mailbox is not written again.
        std::vector<std::string> want;
        if (!item.representing.second.empty()) {
            want.push_back("from|" + Lower(item.representing.second));
        }
        if (!item.sender.second.empty() && !(level == 0 && noBcc && !item.representing.second.empty())) {
            want.push_back((item.representing.second.empty() ? "from|" : "sender|") +
                           Lower(item.sender.second));
        }
        const std::size_t limit = level == 0 ? SIZE_MAX : kEmbeddedRecipients;
        for (std::size_t k = 0; k < item.recipients.size() && k < limit; ++k) {
            const testing::ItemRecipient& r = item.recipients[k];
            if (r.type == MAPI_TO || r.type == MAPI_CC) {
                want.push_back((r.type == MAPI_TO ? "to|" : "cc|") + Lower(r.address));
            }
        }
        const auto [missing, extra] = RowDifferences(std::move(want), got.addresses);
        for (const std::string& address : missing) {
            reading->Compare(where, "address", address, "(missing)");
        }
        for (const std::string& address : extra) {
            reading->Compare(where, "address", "(none)", address);
        }
        const FileCase* wanted = level == 0 ? file : level == 1 ? &kFiles[(seed + 1) % 2] : nullptr;
        std::vector<std::string> files;
        if (wanted != nullptr) {
            std::string id = wanted->contentId;
            id = id.empty() ? id : id.substr(1, id.size() - 2);
            files.push_back(std::string(wanted->name) + "|" + wanted->mimeTag + "|" +
                            std::to_string(wanted->size) + "|" +
                            Sha256Hex(Bytes(wanted->size, level == 0 ? seed : seed + 7)) + "|" + id + "|" +
                            wanted->contentLocation);
        }
        for (std::size_t k = 0; k < std::max(files.size(), got.files.size()); ++k) {
            reading->Compare(where, "file", k < files.size() ? files[k] : "(none)",
                             k < got.files.size() ? got.files[k] : "(none)");
        }
    }
}

// ---- Items of the other kinds -------------------------------------------------------------------
// Calendar items of the generator (each meeting method, with series and their changed
// occurrences, and a task), a journal entry, a contact, a distribution list, a read receipt, a
// note whose body is RTF alone and one with an OLE object: each value set is compared by its type
// and bytes, named ones by their names in the store that reads them.

using CalendarMapping::NamedName;

constexpr ULONG kReportTime = 0x00320040;
constexpr ULONG kGivenName = 0x3A06001F;
constexpr ULONG kSurname = 0x3A11001F;
constexpr ULONG kCompanyName = 0x3A16001F;
constexpr ULONG kBusinessPhone = 0x3A08001F;
constexpr NamedName kContactEmail1{&kPsetidAddress, 0x8083, nullptr, PT_UNICODE};
constexpr NamedName kContactEmail1Name{&kPsetidAddress, 0x8080, nullptr, PT_UNICODE};
constexpr NamedName kListName{&kPsetidAddress, 0x8053, nullptr, PT_UNICODE};
constexpr NamedName kListOneOffs{&kPsetidAddress, 0x8054, nullptr, PT_MV_BINARY};
constexpr NamedName kListMembers{&kPsetidAddress, 0x8055, nullptr, PT_MV_BINARY};

// The labels of the properties the items set, for the lists of differences.
const std::pair<const char*, const NamedName*> kNamedLabels[] = {
    {"kCommonPrivate", &CalendarMapping::kCommonPrivate},
    {"kCommonReminderSet", &CalendarMapping::kCommonReminderSet},
    {"kCommonReminderMinutesBefore", &CalendarMapping::kCommonReminderMinutesBefore},
    {"kCommonUid", &CalendarMapping::kCommonUid},
    {"kApptTimeZoneDescription", &CalendarMapping::kApptTimeZoneDescription},
    {"kApptTimeZoneData", &CalendarMapping::kApptTimeZoneData},
    {"kApptLocation", &CalendarMapping::kApptLocation},
    {"kApptSequence", &CalendarMapping::kApptSequence},
    {"kApptShowTimeAs", &CalendarMapping::kApptShowTimeAs},
    {"kApptStartDate", &CalendarMapping::kApptStartDate},
    {"kApptEndDate", &CalendarMapping::kApptEndDate},
    {"kApptProposedStartDate", &CalendarMapping::kApptProposedStartDate},
    {"kApptProposedEndDate", &CalendarMapping::kApptProposedEndDate},
    {"kApptRecurrenceData", &CalendarMapping::kApptRecurrenceData},
    {"kApptResponseStatus", &CalendarMapping::kApptResponseStatus},
    {"kMeetingGlobalObjectUid", &CalendarMapping::kMeetingGlobalObjectUid},
    {"kMeetingCleanObjectUid", &CalendarMapping::kMeetingCleanObjectUid},
    {"kTaskStartDate", &CalendarMapping::kTaskStartDate},
    {"kTaskDueDate", &CalendarMapping::kTaskDueDate},
    {"kTaskDateCompleted", &CalendarMapping::kTaskDateCompleted},
    {"kTaskPercentComplete", &CalendarMapping::kTaskPercentComplete},
    {"kTaskRecurrenceData", &CalendarMapping::kTaskRecurrenceData},
    {"kTaskHistory", &CalendarMapping::kTaskHistory},
    {"kTaskState", &CalendarMapping::kTaskState},
    {"kJournalStartDate", &CalendarMapping::kJournalStartDate},
    {"kJournalDuration", &CalendarMapping::kJournalDuration},
    {"kJournalTypeDescription", &CalendarMapping::kJournalTypeDescription},
    {"kContactEmail1", &kContactEmail1},
    {"kContactEmail1Name", &kContactEmail1Name},
    {"kListName", &kListName},
    {"kListOneOffs", &kListOneOffs},
    {"kListMembers", &kListMembers},
};

const std::pair<ULONG, const char*> kTagLabels[] = {
    {PR_MESSAGE_CLASS_W, "class"},
    {PROP_TAG(PT_STRING8, 0x001A), "class"},
    {PR_SUBJECT_W, "subject"},
    {PR_BODY_W, "body"},
    {PR_RTF_COMPRESSED, "RTF body"},
    {PR_DISPLAY_NAME_W, "display name"},
    {PR_ORIGINAL_SUBJECT_W, "original subject"},
    {PR_ORIGINAL_DISPLAY_TO_W, "original To"},
    {PR_ORIGINAL_DELIVERY_TIME, "original delivery time"},
    {kReportTime, "report time"},
    {kGivenName, "given name"},
    {kSurname, "surname"},
    {kCompanyName, "company"},
    {kBusinessPhone, "business phone"},
};

// The tag of a name on the store that keeps `object` (made when missing), of the name's type.
ULONG NamedTagOn(IMAPIProp* object, const NamedName& name) {
    MAPINAMEID record = CalendarMapping::NameRecord(name);
    MAPINAMEID* list[] = {&record};
    LPSPropTagArray tags = nullptr;
    if (FAILED(object->GetIDsFromNames(1, list, MAPI_CREATE, &tags)) || tags == nullptr) {
        return 0;
    }
    const ULONG id = PROP_ID(tags->aulPropTag[0]);
    MAPIFreeBuffer(tags);
    return id == 0 ? 0 : PROP_TAG(name.type, id);
}

std::string BinaryText(const std::string& bytes) {
    return bytes.size() <= 64 ? testing::PeerHex(bytes) : "sha256 " + Sha256Hex(bytes);
}

// A value as the comparison sees it: its bytes as text (a time in ticks, a number with every
// digit it holds).
std::string ValueText(const SPropValue& value) {
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_LONG:
            return std::to_string(value.Value.l);
        case PT_BOOLEAN:
            return value.Value.b != 0 ? "true" : "false";
        case PT_DOUBLE: {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", value.Value.dbl);
            return text;
        }
        case PT_SYSTIME:
            return std::to_string((static_cast<ULONGLONG>(value.Value.ft.dwHighDateTime) << 32) |
                                  value.Value.ft.dwLowDateTime);
        case PT_UNICODE:
            return Utf8(value);
        case PT_STRING8:
            return value.Value.lpszA != nullptr ? value.Value.lpszA : "";
        case PT_BINARY:
            return BinaryText(Utf8(value));
        case PT_MV_BINARY: {
            std::string text;
            for (ULONG k = 0; k < value.Value.MVbin.cValues; ++k) {
                const SBinary& bin = value.Value.MVbin.lpbin[k];
                text += BinaryText({reinterpret_cast<const char*>(bin.lpb), bin.cb}) + ";";
            }
            return text;
        }
        default:
            return "type " + std::to_string(PROP_TYPE(value.ulPropTag));
    }
}

// The plain RTF of a compressed RTF body.
std::string RtfText(IMAPIProp* object) {
    LPUNKNOWN unknown = nullptr;
    if (FAILED(object->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, &unknown)) || unknown == nullptr) {
        return "(none)";
    }
    LPSTREAM plain = nullptr;
    const HRESULT wrapped = WrapCompressedRTFStream(static_cast<IStream*>(unknown), 0, &plain);
    unknown->Release();
    if (FAILED(wrapped) || plain == nullptr) {
        return "(unreadable)";
    }
    std::string text = ReadStream(plain);
    plain->Release();
    return text;
}

// What an item of another kind was made with.
struct KindValue {
    std::string label;
    const NamedName* name = nullptr;  // null: `tag` is the property's own
    ULONG tag = 0;
    std::string value;
    std::string bytes;  // a binary value's own bytes
};

struct KindItem {
    std::string name;
    std::vector<KindValue> values;
    // "TYPE|NAME|ADDRESS" as RecipientRows gives them.
    std::vector<std::string> recipients;
    // "METHOD|DISPLAY NAME|CONTENT": the SHA-256 of the bytes, of an OLE object's Contents stream.
    std::vector<std::string> attachments;
};

// Makes an item of another kind on a new message of the store and keeps what it set.
class KindMaker {
public:
    KindMaker(IMessage* message, KindItem* item) : message_(message), item_(item) {}
    ~KindMaker() {
        for (LPSPropValue row : rows_) {
            MAPIFreeBuffer(row);
        }
    }
    KindMaker(const KindMaker&) = delete;
    KindMaker& operator=(const KindMaker&) = delete;

    ULONG TagOf(const NamedName& name) {
        const ULONG tag = NamedTagOn(message_, name);
        if (tag != 0) {
            names_[PROP_ID(tag)] = &name;
        }
        return tag;
    }

    void Set(const SPropValue& value) {
        EXPECT_EQ(message_->SetProps(1, const_cast<SPropValue*>(&value), nullptr), S_OK)
            << std::hex << value.ulPropTag;
        KindValue kept;
        kept.tag = value.ulPropTag;
        kept.value = ValueText(value);
        if (PROP_TYPE(value.ulPropTag) == PT_BINARY) {
            kept.bytes = Utf8(value);
        }
        if (const auto named = names_.find(PROP_ID(value.ulPropTag)); named != names_.end()) {
            kept.name = named->second;
            for (const auto& [label, name] : kNamedLabels) {
                kept.label = name == named->second ? label : kept.label;
            }
        }
        for (const auto& [tag, label] : kTagLabels) {
            kept.label = tag == value.ulPropTag ? label : kept.label;
        }
        if (kept.label.empty()) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(value.ulPropTag));
            kept.label = hex;
        }
        auto same = std::find_if(item_->values.begin(), item_->values.end(),
                                 [&](const KindValue& v) { return v.tag == kept.tag; });
        if (same != item_->values.end()) {
            *same = std::move(kept);
        } else {
            item_->values.push_back(std::move(kept));
        }
    }
    void Text(ULONG tag, const std::u16string& text) { Set(TextValue(tag, text)); }
    void Long(ULONG tag, LONG number) { Set(LongValue(tag, number)); }
    void Time(ULONG tag, ULONGLONG ticks) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.ft.dwLowDateTime = static_cast<DWORD>(ticks);
        value.Value.ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        Set(value);
    }

    // A row as a client resolves it: given its one-off entry identifier when it has none.
    void AddRecipient(const SPropValue* row, ULONG count) {
        LPSPropValue copy = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer((count + 1) * sizeof(SPropValue), reinterpret_cast<void**>(&copy)),
                  S_OK);
        bool hasEntry = false;
        std::string name;
        std::string address;
        LONG type = MAPI_TO;
        for (ULONG k = 0; k < count; ++k) {
            ASSERT_EQ(PropCopyMore(&copy[k], &row[k], MAPIAllocateMore, copy), S_OK);
            if (row[k].ulPropTag == PR_DISPLAY_NAME_W) {
                name = Utf8(row[k]);
            } else if (row[k].ulPropTag == PR_EMAIL_ADDRESS_W) {
                address = Utf8(row[k]);
            } else if (row[k].ulPropTag == PR_RECIPIENT_TYPE) {
                type = row[k].Value.l;
            }
            hasEntry = hasEntry || row[k].ulPropTag == PR_ENTRYID;
        }
        if (!hasEntry) {
            const std::u16string wideName = win32::Utf8ToUtf16(name.empty() ? address : name);
            const std::u16string wideAddress = win32::Utf8ToUtf16(address);
            ULONG size = 0;
            (void)CreateOneOffEntryId(wideName.c_str(), u"SMTP", wideAddress.c_str(), &size, nullptr);
            copy[count].ulPropTag = PR_ENTRYID;
            copy[count].Value.bin.cb = size;
            ASSERT_EQ(MAPIAllocateMore(size, copy, reinterpret_cast<void**>(&copy[count].Value.bin.lpb)),
                      S_OK);
            ASSERT_EQ(CreateOneOffEntryId(wideName.c_str(), u"SMTP", wideAddress.c_str(), &size,
                                          copy[count].Value.bin.lpb),
                      S_OK);
            ++count;
        }
        rows_.push_back(copy);
        counts_.push_back(count);
        item_->recipients.push_back(std::to_string(type) + "|" + Shown(name.empty() ? address : name) + "|" +
                                    Lower(address));
    }
    // bob, a recipient; of a calendar item, an attendee whose answer is `track` (a reply's, the
    // answer it carries).
    void AddBob(bool attendee, LONG track = 0) {
        SPropValue row[] = {TextValue(PR_DISPLAY_NAME_W, u"Bob Example"),
                            TextValue(PR_ADDRTYPE_W, u"SMTP"),
                            TextValue(PR_EMAIL_ADDRESS_W, u"bob@localhost"),
                            LongValue(PR_RECIPIENT_TYPE, MAPI_TO),
                            LongValue(CalendarMapping::kTagRecipientFlags, 1),
                            LongValue(CalendarMapping::kTagRecipientTrackStatus, track)};
        AddRecipient(row, attendee ? 6 : 4);
    }

    // An OLE object whose storage holds `contents` as its Contents stream, as a client makes one.
    void AttachOle(const std::u16string& name, const std::string& contents) {
        ULONG number = 0;
        LPATTACH attach = nullptr;
        ASSERT_EQ(message_->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        SPropValue props[] = {LongValue(PR_ATTACH_METHOD, ATTACH_OLE), TextValue(PR_DISPLAY_NAME_W, name)};
        ASSERT_EQ(attach->SetProps(2, props, nullptr), S_OK);
        LPUNKNOWN unknown = nullptr;
        ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, STGM_READWRITE,
                                       MAPI_CREATE | MAPI_MODIFY, &unknown),
                  S_OK);
        auto* storage = static_cast<IStorage*>(unknown);
        IStream* inner = nullptr;
        EXPECT_EQ(storage->CreateStream(reinterpret_cast<const OLECHAR*>(u"Contents"),
                                        STGM_CREATE | STGM_READWRITE, 0, 0, &inner),
                  S_OK);
        if (inner != nullptr) {
            ULONG written = 0;
            EXPECT_EQ(inner->Write(contents.data(), static_cast<ULONG>(contents.size()), &written), S_OK);
            inner->Release();
        }
        EXPECT_EQ(storage->Commit(0), S_OK);
        storage->Release();
        EXPECT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        attach->Release();
        item_->attachments.push_back(std::to_string(ATTACH_OLE) + "|" + win32::Utf16ToUtf8(name) + "|" +
                                     Sha256Hex(contents));
    }

    // A value the item is not given but reads with, made of what it was given.
    void Expect(const char* label, ULONG tag, const std::string& value) {
        item_->values.push_back({label, nullptr, tag, value, {}});
    }

    // The body as compressed RTF alone.
    void Rtf(const std::string& rtf) {
        LPUNKNOWN unknown = nullptr;
        ASSERT_EQ(message_->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_WRITE,
                                         MAPI_CREATE | MAPI_MODIFY, &unknown),
                  S_OK);
        LPSTREAM plain = nullptr;
        ASSERT_EQ(WrapCompressedRTFStream(static_cast<IStream*>(unknown), MAPI_MODIFY, &plain), S_OK);
        ULONG written = 0;
        EXPECT_EQ(plain->Write(rtf.data(), static_cast<ULONG>(rtf.size()), &written), S_OK);
        EXPECT_EQ(plain->Commit(0), S_OK);
        plain->Release();
        EXPECT_EQ(static_cast<IStream*>(unknown)->Commit(0), S_OK);
        unknown->Release();
        item_->values.push_back({"RTF body", nullptr, PR_RTF_COMPRESSED, rtf, {}});
    }

    // The recipients in one call, as a client gives them.
    void Finish() {
        if (rows_.empty()) {
            return;
        }
        LPADRLIST list = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(rows_.size())),
                                     reinterpret_cast<void**>(&list)),
                  S_OK);
        list->cEntries = static_cast<ULONG>(rows_.size());
        for (std::size_t k = 0; k < rows_.size(); ++k) {
            list->aEntries[k].cValues = counts_[k];
            list->aEntries[k].rgPropVals = rows_[k];
        }
        rows_.clear();
        ASSERT_EQ(message_->ModifyRecipients(0, list), S_OK);
        FreePadrlist(list);
    }

private:
    IMessage* message_;
    KindItem* item_;
    std::map<ULONG, const NamedName*> names_;
    std::vector<LPSPropValue> rows_;
    std::vector<ULONG> counts_;
};

// The Contents stream of an OLE object's storage; "(no storage)" when it has none.
std::string OleContents(IAttach* attach) {
    LPUNKNOWN unknown = nullptr;
    std::string contents = "(no storage)";
    const HRESULT opened = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, 0, &unknown);
    if (SUCCEEDED(opened) && unknown != nullptr) {
        auto* storage = static_cast<IStorage*>(unknown);
        IStream* inner = nullptr;
        if (SUCCEEDED(storage->OpenStream(reinterpret_cast<const OLECHAR*>(u"Contents"), nullptr,
                                          STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &inner)) &&
            inner != nullptr) {
            contents = ReadStream(inner);
            inner->Release();
        }
        storage->Release();
    }
    return contents;
}

// Every value the item was made with, its recipients and attachments against `message`'s: a
// line for each that is lost or changed, gained or missing.
void CheckKind(IMessage* message, const KindItem& item, const std::string& where,
               std::vector<std::string>* differences, std::string* details) {
    for (const KindValue& kept : item.values) {
        ULONG tag = kept.tag;
        if (kept.name != nullptr) {
            const ULONG named = NamedTagOn(message, *kept.name);
            tag = named == 0 ? 0 : PROP_TAG(PROP_TYPE(kept.tag), PROP_ID(named));
        }
        std::string read = "(none)";
        std::string bytes;
        LPSPropValue value = nullptr;
        if (tag == PR_RTF_COMPRESSED) {
            read = RtfText(message);
        } else if (tag != 0 && SUCCEEDED(HrGetOneProp(message, tag, &value)) &&
                   PROP_TYPE(value->ulPropTag) != PT_ERROR) {
            read = ValueText(*value);
            bytes = PROP_TYPE(tag) == PT_BINARY ? Utf8(*value) : std::string();
        } else if (tag != 0 && (PROP_TYPE(tag) == PT_BINARY || PROP_TYPE(tag) == PT_UNICODE)) {
            read = Read(message, tag);
            if (PROP_TYPE(tag) == PT_BINARY && read != "(none)") {
                bytes = read;
                read = BinaryText(read);
            }
        }
        MAPIFreeBuffer(value);
        bool same = tag == PR_BODY_W ? BodyText(read) == BodyText(kept.value) : read == kept.value;
        std::string changed = " changed";
        if (!same && read != "(none)" &&
            (kept.name == &CalendarMapping::kApptRecurrenceData ||
             kept.name == &CalendarMapping::kTaskRecurrenceData)) {
            // A series by what it means: its pattern, its deleted and changed occurrences' dates
            // and times, and what each changed one shows (its own subject and location, or the
            // series'), not which of an occurrence's fields are stored as its own.
            const auto text = [&](const char* label) {
                for (const KindValue& other : item.values) {
                    if (other.label == label) {
                        return win32::Utf8ToUtf16(other.value);
                    }
                }
                return std::u16string();
            };
            const std::pair<std::u16string, std::u16string> shown{text("subject"), text("kApptLocation")};
            const SBinary mine{static_cast<ULONG>(kept.bytes.size()),
                               reinterpret_cast<LPBYTE>(const_cast<char*>(kept.bytes.data()))};
            const SBinary theirs{static_cast<ULONG>(bytes.size()),
                                 reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()))};
            std::string values;
            const std::string fields =
                CalendarMapping::testing::BlobDifferences(mine, theirs, &values, &shown);
            same = fields.empty();
            changed = " changed: " + fields;
            read += " (" + values + ")";
        }
        if (!same) {
            differences->push_back(where + " " + kept.label + (read == "(none)" ? " lost" : changed));
            *details += where + " " + kept.label + ": set \"" + kept.value.substr(0, 120) + "\", read \"" +
                        read.substr(0, 120) + "\"\n";
        }
    }
    const auto [missing, extra] = RowDifferences(item.recipients, RecipientRows(message));
    for (const std::string& row : missing) {
        differences->push_back(where + " recipient " + row.substr(0, row.find('|')) + " lost");
        *details += where + " recipient lost: " + row + "\n";
    }
    for (const std::string& row : extra) {
        differences->push_back(where + " recipient " + row.substr(0, row.find('|')) + " gained");
        *details += where + " recipient gained: " + row + "\n";
    }

    std::vector<std::string> attachments;
    (void)ForEachAttachment(message, [&](IAttach* attach, long long method) {
        std::string content = "-";
        if (method == ATTACH_OLE) {
            content = Sha256Hex(OleContents(attach));
        } else if (method == ATTACH_BY_VALUE) {
            content = Sha256Hex(Read(attach, PR_ATTACH_DATA_BIN));
        }
        attachments.push_back(std::to_string(method) + "|" + Read(attach, PR_DISPLAY_NAME_W) + "|" + content);
    });
    const auto [lost, gained] = RowDifferences(item.attachments, std::move(attachments));
    for (const std::string& row : lost) {
        differences->push_back(where + " attachment " + row.substr(0, row.find('|')) + " lost");
        *details += where + " attachment lost: " + row + "\n";
    }
    for (const std::string& row : gained) {
        differences->push_back(where + " attachment " + row.substr(0, row.find('|')) + " gained");
        *details += where + " attachment gained: " + row + "\n";
    }
}

// The items of the generator, each addressed to bob as well, saved in alice's inbox, read back
// after a new logon, then sent by alice's transport as the spooler sends them and read from bob's
// Inbox after a logon of his: through his store, and by Python's email from the text imaplib
// fetches. Besides the differences listed at the top, a sent copy's top level has the sending
// account's sender, the transport's date and the identifier alice's copy keeps, and no blind
// copies.
TEST_F(MessageRoundTripRemoteTest, ItemsComeBackThroughTheStoreAndAfterSendInBobsInbox) {
    const unsigned seed = 20261215;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<MailItem> items = testing::ReadMailItems(
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAPI_ITEMS,
                               "items " + std::to_string(seed) + " " + std::to_string(ItemCount()) + "\n"));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(ItemCount()));
    // Each item goes to bob as well, and is alice's to send: the mailbox it is sent for (From) is
    // hers (the server takes no other); its sender (Sender), where it has one, stays as made.
    for (MailItem& item : items) {
        item.recipients.push_back({MAPI_TO, "SMTP", "Bob Example", "bob@localhost"});
        item.representing = {"Alice Example", "alice@localhost"};
    }
    std::vector<std::string> saved;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(items[k].name);
        // Unsent, as a client's message is when it is sent.
        saved.push_back(SaveItem(inbox_, items[k], FileOf(items[k], k), static_cast<std::uint32_t>(k),
                                 Levels(items[k]), MSGFLAG_READ | MSGFLAG_UNSENT));
        ASSERT_FALSE(saved.back().empty());
    }
    LogonAgain(true);
    ASSERT_NE(store_, nullptr);
    Reading reading;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(items[k].name);
        IMessage* message = OpenSaved(saved[k]);
        if (message == nullptr) {
            reading.differences.push_back(items[k].name + " did not open");
            continue;
        }
        Check(message, items[k], FileOf(items[k], k), static_cast<std::uint32_t>(k), 0, Levels(items[k]),
              nullptr, &reading);
        message->Release();
    }

    // Sent, with the store's copy as the text (the server delivers that copy).
    CXPLogon* logon = TransportLogon();
    ASSERT_NE(logon, nullptr);
    std::vector<std::string> messageIds;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(items[k].name);
        messageIds.push_back(Send(logon, saved[k]));
        EXPECT_FALSE(messageIds.back().empty()) << "not sent";
    }
    logon->Release();

    LogonAsBob();
    ASSERT_NE(store_, nullptr);
    const std::map<std::string, std::string> delivered = InboxByMessageId(bobContext_);
    std::string requests;
    for (std::size_t k = 0; k < items.size(); ++k) {
        SCOPED_TRACE(items[k].name);
        const auto found = delivered.find(messageIds[k]);
        if (found == delivered.end()) {
            reading.differences.push_back(items[k].name + " not in bob's Inbox as " + messageIds[k]);
            continue;
        }
        IMessage* message = OpenSaved(found->second);
        if (message == nullptr) {
            reading.differences.push_back(items[k].name + " did not open in bob's Inbox");
            continue;
        }
        const Sent sent{messageIds[k], HasBcc(items[k])};
        Check(message, items[k], FileOf(items[k], k), static_cast<std::uint32_t>(k), 0, Levels(items[k]),
              &sent, &reading);
        message->Release();
        requests += "parts " + std::to_string(peer_->ImapPort()) + " bob " + testing::PeerHex("bob secret") +
                    " " + testing::PeerHex(messageIds[k]) + "\n";
    }

    // Python's email on the text bob's Inbox holds, one request a message.
    const std::vector<std::string> lines = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SAVE_PEER, requests);
    std::size_t at = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (delivered.count(messageIds[k]) == 0) {
            continue;
        }
        std::vector<std::string> one;
        while (at < lines.size() && lines[at] != "end") {
            one.push_back(lines[at++]);
        }
        ++at;
        CheckParts(one, items[k], FileOf(items[k], k), static_cast<std::uint32_t>(k), Levels(items[k]),
                   messageIds[k], HasBcc(items[k]), &reading);
    }
    std::string listed;
    for (const std::string& difference : reading.differences) {
        listed += difference + "\n";
    }
    EXPECT_TRUE(reading.differences.empty()) << reading.differences.size() << " differences:\n" << listed;
}

// A sticky note keeps its recipients stored beside its text; of more than a hundred it stores its
// blind copies alone, and these, with long names, outgrow what a fetch of the message's
// properties sends. The server then names the stored rows without their value: the note still
// opens after a new logon, with every recipient its header gives (blind copies among them).
TEST_F(MessageRoundTripRemoteTest, ANoteWhoseStoredRowsTheServerLeavesOutOpens) {
    MailItem item;
    item.name = "note";
    item.texts["class"] = "IPM.StickyNote";
    item.texts["subject"] = "Many blind copies";
    item.texts["body"] = "Note\r\n";
    for (int k = 0; k < 150; ++k) {
        item.recipients.push_back({k % 3 == 0 ? 3 : 1, "SMTP",
                                   "Recipient " + std::to_string(k) + " " + std::string(300, 'n'),
                                   "r" + std::to_string(k) + "@example.org"});
    }
    const std::string saved = SaveItem(inbox_, item, &kFiles[1], 3, 0);
    ASSERT_FALSE(saved.empty());
    LogonAgain();
    IMessage* message = OpenSaved(saved);
    ASSERT_NE(message, nullptr);
    Reading reading;
    Check(message, item, &kFiles[1], 3, 0, 0, nullptr, &reading);
    message->Release();
    std::string listed;
    for (const std::string& difference : reading.differences) {
        listed += difference + "\n";
    }
    EXPECT_TRUE(reading.differences.empty()) << listed;
}

// The other kinds of items, each addressed to bob as well, saved in alice's inbox and read back
// after a new logon, then sent by alice's transport and read from bob's Inbox: every value set
// comes back, with the recipients and attachments, but for the differences listed here with what
// decides them.
TEST_F(MessageRoundTripRemoteTest, ItemsOfOtherKindsComeBackThroughTheStoreAndAfterSend) {
    using CalendarMapping::testing::GeneratedItem;
    // Meetings of each method (a series with changed occurrences among them) and a task.
    const std::vector<GeneratedItem> generated = CalendarMapping::testing::ReadGenerated(
        testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_MAPI_ITEMS, "calendar 13 8\n"));
    ASSERT_EQ(generated.size(), 8u);
    std::vector<KindItem> items;
    std::vector<std::string> saved;
    const auto make = [&](const std::string& name, const std::function<void(KindMaker&)>& fill,
                          bool calendar = false, LONG answer = 0) {
        SCOPED_TRACE(name);
        LPMESSAGE message = nullptr;
        ASSERT_EQ(inbox_->CreateMessage(nullptr, 0, &message), S_OK);
        items.emplace_back();
        items.back().name = name;
        {
            KindMaker maker(message, &items.back());
            fill(maker);
            maker.AddBob(calendar, answer);
            maker.Finish();
        }
        // alice's to send, unsent as a client's message is when it is sent.
        SPropValue own[] = {TextValue(PR_SENT_REPRESENTING_NAME_W, u"Alice Example"),
                            TextValue(PR_SENT_REPRESENTING_EMAIL_ADDRESS_W, u"alice@localhost"),
                            TextValue(PR_SENT_REPRESENTING_ADDRTYPE_W, u"SMTP"),
                            LongValue(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT)};
        ASSERT_EQ(message->SetProps(4, own, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue entry = nullptr;
        ASSERT_EQ(HrGetOneProp(message, PR_ENTRYID, &entry), S_OK);
        saved.emplace_back(reinterpret_cast<const char*>(entry->Value.bin.lpb), entry->Value.bin.cb);
        MAPIFreeBuffer(entry);
        message->Release();
    };
    const char* const kRoles[] = {"appointment",  "",        "request", "", "reply",
                                  "cancellation", "counter", "task"};
    for (std::size_t k : {0, 2, 4, 5, 6, 7}) {
        const GeneratedItem& item = generated[k];
        make(
            kRoles[k],
            [&](KindMaker& maker) {
                CalendarMapping::testing::BuildGeneratedItem(
                    [&](const NamedName& name) { return maker.TagOf(name); },
                    [&](const SPropValue& value) { maker.Set(value); },
                    [&](const SPropValue* row, ULONG count) { maker.AddRecipient(row, count); }, item);
            },
            true, static_cast<LONG>(item.numbers.count("response") != 0 ? item.numbers.at("response") : 0));
    }
    make("journal", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"IPM.Activity");
        maker.Text(PR_SUBJECT_W, u"Call Ann");
        maker.Text(PR_BODY_W, u"About the plan");
        SPropValue open = LongValue(maker.TagOf(CalendarMapping::kCommonPrivate), 0);
        open.Value.b = FALSE;
        maker.Set(open);
        maker.Time(maker.TagOf(CalendarMapping::kJournalStartDate),
                   CalendarMapping::testing::TicksOfSeconds(1715328000));
        maker.Long(maker.TagOf(CalendarMapping::kJournalDuration), 90);
        maker.Text(maker.TagOf(CalendarMapping::kJournalTypeDescription), u"Phone call");
    });
    make("contact", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"IPM.Contact");
        maker.Text(PR_SUBJECT_W, u"Ann M\u00fcller");
        maker.Text(PR_DISPLAY_NAME_W, u"Ann M\u00fcller");
        maker.Text(kGivenName, u"Ann");
        maker.Text(kSurname, u"M\u00fcller");
        maker.Text(kCompanyName, u"Example Ltd");
        maker.Text(kBusinessPhone, u"+49 30 8");
        maker.Text(maker.TagOf(kContactEmail1), u"ann@example.org");
        maker.Text(maker.TagOf(kContactEmail1Name), u"Ann M\u00fcller (ann@example.org)");
        maker.Text(PR_BODY_W, u"Met at the fair");
    });
    make("distribution list", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"IPM.DistList");
        maker.Text(PR_SUBJECT_W, u"Team");
        maker.Text(PR_DISPLAY_NAME_W, u"Team");
        maker.Text(maker.TagOf(kListName), u"Team");
        ULONG size = 0;
        const auto* name = reinterpret_cast<const WCHAR*>(u"Zo\u00eb");
        const auto* type = reinterpret_cast<const WCHAR*>(u"SMTP");
        const auto* address = reinterpret_cast<const WCHAR*>(u"zoe@example.org");
        (void)CreateOneOffEntryId(name, type, address, &size, nullptr);
        std::vector<BYTE> oneOff(size);
        ASSERT_EQ(CreateOneOffEntryId(name, type, address, &size, oneOff.data()), S_OK);
        std::vector<BYTE> member{1};
        SBinary oneOffs[] = {{static_cast<ULONG>(oneOff.size()), oneOff.data()}};
        SBinary members[] = {{1, member.data()}};
        SPropValue value{};
        value.ulPropTag = maker.TagOf(kListOneOffs);
        value.Value.MVbin = {1, oneOffs};
        maker.Set(value);
        value.ulPropTag = maker.TagOf(kListMembers);
        value.Value.MVbin = {1, members};
        maker.Set(value);
    });
    make("receipt", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"REPORT.IPM.Note.IPNRN");
        maker.Text(PR_SUBJECT_W, u"Read: Plan for the week");
        maker.Text(PR_BODY_W, u"Your message was read.");
        maker.Text(PR_ORIGINAL_SUBJECT_W, u"Plan for the week");
        maker.Text(PR_ORIGINAL_DISPLAY_TO_W, u"Bob Example");
        maker.Time(PR_ORIGINAL_DELIVERY_TIME, CalendarMapping::testing::TicksOfSeconds(1772618400));
        maker.Time(kReportTime, CalendarMapping::testing::TicksOfSeconds(1772622000));
    });
    make("RTF note", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        maker.Text(PR_SUBJECT_W, u"Formatted");
        maker.Rtf(
            "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Hello \\b bold\\b0  world.\\par}");
        // The text of the HTML the RTF is written as.
        maker.Expect("body of the RTF", PR_BODY_W, "Hello bold world.");
    });
    make("OLE note", [](KindMaker& maker) {
        maker.Text(PR_MESSAGE_CLASS_W, u"IPM.Note");
        maker.Text(PR_SUBJECT_W, u"A picture");
        maker.Text(PR_BODY_W, u"See the picture.");
        const std::string contents = Bytes(3000, 99);
        maker.AttachOle(u"Picture (Device Independent Bitmap)", contents);
    });
    if (HasFatalFailure()) {
        return;
    }

    std::vector<std::string> differences;
    std::string details;
    LogonAgain(true);
    ASSERT_NE(store_, nullptr);
    for (std::size_t k = 0; k < items.size(); ++k) {
        IMessage* message = OpenSaved(saved[k]);
        if (message == nullptr) {
            differences.push_back(items[k].name + " stored: did not open");
            continue;
        }
        CheckKind(message, items[k], items[k].name + " stored", &differences, &details);
        message->Release();
    }
    CXPLogon* logon = TransportLogon();
    ASSERT_NE(logon, nullptr);
    std::vector<std::string> messageIds;
    for (std::size_t k = 0; k < items.size(); ++k) {
        messageIds.push_back(Send(logon, saved[k]));
        EXPECT_FALSE(messageIds.back().empty()) << items[k].name << " not sent";
    }
    logon->Release();
    LogonAsBob();
    ASSERT_NE(store_, nullptr);
    const std::map<std::string, std::string> delivered = InboxByMessageId(bobContext_);
    // The store's subject and body of each delivered item, and the requests for Python's reading.
    std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> read;
    std::string requests;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto found = delivered.find(messageIds[k]);
        IMessage* message = found == delivered.end() ? nullptr : OpenSaved(found->second);
        if (message == nullptr) {
            differences.push_back(items[k].name + " sent: not in bob's Inbox");
            continue;
        }
        CheckKind(message, items[k], items[k].name + " sent", &differences, &details);
        // No body and an empty one alike (a calendar item's text has no text part; its import
        // gives it an empty body).
        const std::string body = Read(message, PR_BODY_W);
        read.emplace_back(
            k, std::make_pair(Read(message, PR_SUBJECT_W), BodyText(body == "(none)" ? "" : body)));
        message->Release();
        requests += "parts " + std::to_string(peer_->ImapPort()) + " bob " + testing::PeerHex("bob secret") +
                    " " + testing::PeerHex(messageIds[k]) + "\n";
    }
    // Python's email on the text bob's Inbox holds reads its subject, body and addressees as the
    // store does.
    const std::vector<std::string> lines =
        requests.empty() ? std::vector<std::string>()
                         : testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_SAVE_PEER, requests);
    std::size_t at = 0;
    for (const auto& [k, store] : read) {
        std::map<std::string, std::string> fields;
        bool toBob = false;
        bool top = true;
        for (; at < lines.size() && lines[at] != "end"; ++at) {
            const std::vector<std::string> w = testing::ItemWords(lines[at]);
            top = w[0] == "level" ? w.size() == 2 && w[1] == "0" : top;
            if (top && w.size() == 2 && fields.count(w[0]) == 0) {
                fields[w[0]] = w[1] == "-" ? "(none)" : testing::ItemUnhex(w[1]);
            }
            toBob = toBob ||
                    (top && w[0] == "to" && w.size() == 2 && testing::ItemUnhex(w[1]) == "bob@localhost");
        }
        ++at;
        const std::string where = items[k].name + " Python";
        if (fields["subject"] != store.first) {
            differences.push_back(where + " subject differs");
            details +=
                where + " subject: \"" + fields["subject"] + "\", the store's \"" + store.first + "\"\n";
        }
        if (BodyText(fields["body"] == "(none)" ? "" : fields["body"]) != store.second) {
            differences.push_back(where + " body differs");
            details += where + " body: \"" + fields["body"].substr(0, 120) + "\", the store's \"" +
                       store.second.substr(0, 120) + "\"\n";
        }
        if (!toBob) {
            differences.push_back(where + " not to bob");
        }
    }

    std::vector<std::string> deliberate = {
        // A note whose body is RTF alone travels with the HTML made of the RTF: its text reads
        // back as the body (checked above), the sent copy has no RTF.
        "RTF note sent RTF body lost",
        // An item in a zone without offset or daylight time is written in UTC without a zone of
        // its own: the zone's name does not travel.
        "cancellation sent kApptTimeZoneDescription lost",
        // An attendee whose name holds line breaks or tabs is read twice: from the header, its
        // control characters as blanks, and from the calendar, as written. Rows are merged by
        // their entry identifiers, made of the names, which differ: two rows.
        "cancellation sent recipient 1 gained",
        "request sent recipient 1 gained",
        "request sent recipient 2 gained",
        // A contact or distribution list travels as its card, which no reader takes back into
        // properties: the text alone reads as a note.
        "contact sent business phone lost",
        "contact sent class changed",
        "contact sent company lost",
        "contact sent display name lost",
        "contact sent given name lost",
        "contact sent kContactEmail1 lost",
        "contact sent kContactEmail1Name lost",
        "contact sent surname lost",
        "distribution list sent class changed",
        "distribution list sent display name lost",
        "distribution list sent kListMembers lost",
        "distribution list sent kListName lost",
        "distribution list sent kListOneOffs lost",
        // The account's own answer is read by no step of the calendar's import (an attendee's is
        // read for a reply, as its class).
        "counter sent kApptResponseStatus lost",
        "reply sent kApptResponseStatus lost",
        // A read receipt is written as a report with no body of its own: its text part, the
        // report's text, reads back as the body. The original's subject, To, delivery time and
        // the time of reading travel only as that text and the notification's fields, which no
        // reader takes back into properties. Its class comes back.
        "receipt sent body changed",
        "receipt sent original To lost",
        "receipt sent original delivery time lost",
        "receipt sent original subject lost",
        "receipt sent report time lost",
        "receipt stored body changed",
        // Busy states past out-of-office are written TENTATIVE and read so; the open imports the
        // calendar part over the stored values too.
        "reply sent kApptShowTimeAs changed",
        "reply stored kApptShowTimeAs changed",
        // No VTODO property carries a location; a task's state is not written (its history is).
        "task sent kApptLocation lost",
        "task sent kTaskState lost",
        // A copy of an assigned task is written with its organizer (the account) and attendee
        // exchanged and read back unexchanged: the account is a row of its own.
        "task sent recipient 1 gained",
        "task stored recipient 1 gained",
    };
    std::sort(deliberate.begin(), deliberate.end());
    std::sort(differences.begin(), differences.end());
    std::string listed;
    for (const std::string& difference : differences) {
        listed += "        \"" + difference + "\",\n";
    }
    EXPECT_EQ(differences, deliberate) << listed << details;
}

}  // namespace
}  // namespace sorvan
