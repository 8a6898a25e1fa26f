// The header block of one message, as the FETCH reply parser hands it over (the bytes of the
// header literal, nothing else): dates, subject, identifiers, importance and the like become
// properties of the message's list; address headers become display texts, one-off entry ids,
// sender and receipt properties and recipient rows; Thread-Topic and Thread-Index become the
// conversation's topic and index; "X-" headers become named properties.
//
// Every text the reader builds has a bound: the value (8191 bytes; an address header's value
// 256 KiB, and one cut there loses the entry it was cut in, never reads its tail as an
// address), the display texts of an address header (8191 bytes, whole names only; several To,
// Cc or Bcc lines of one block add to one text and all give rows), the entry list of From and
// Reply-To (8192 bytes of entries), the search key (511 bytes). What does not fit is left out,
// never written past its buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mail/address/mail_address_list.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/table/table_data.h"

#ifndef SORVAN_HEADER_FIELDS_SCANNER
#undef yyFlexLexer
#define yyFlexLexer llFetchHeaderFieldsFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

namespace sorvan {

class NamedPropLookup;
class ProfileContext;

struct HeaderTargets {
    PropValueList* list = nullptr;
    ITableData* recipients = nullptr;  // receives To, Cc and Bcc rows; may be null
    NamedPropLookup* names = nullptr;   // null: "X-" headers are skipped; else they wait (below)
    ProfileContext* context = nullptr;
    bool unicode = true;  // recipient rows' strings as UTF-16 (else 8-bit)
    bool mdnSent = false;
};

class HeaderFieldsReader : public llFetchHeaderFieldsFlexLexer {
public:
    static constexpr std::size_t kValueLimit = 8191;
    // A thousand recipients with long names take some 100 KB in one folded field; the address
    // parser's work grows faster than its input, so a hostile field is not read beyond this.
    static constexpr std::size_t kAddressValueLimit = 256 * 1024;
    static constexpr std::size_t kEntryAreaLimit = 8192;
    static constexpr std::size_t kSearchKeyLimit = 512;

    enum class Kind;

    HeaderFieldsReader();
    ~HeaderFieldsReader() override;

    // Reads one header block into `targets`. S_OK, or E_OUTOFMEMORY.
    HRESULT Read(std::string_view block, const HeaderTargets& targets);
    // A new message: the recipient row counter, the sender seen and the date are reset.
    void ResetMessage();

    // "X-" headers wait to be stored: the named-property look-up may ask the server, on the very
    // connection whose reply is being read, and a command sent in the middle of a reply is
    // refused (or has its answer read as the reply's rest), which lost whole messages depending
    // on where a reply's bytes happened to lie in the buffers. Read keeps each one with its
    // list and look-up (both must outlive the wait); the owner of the reader stores them once the
    // reply has been read to its end, or drops those of a message it does not hand on.
    std::size_t WaitingNamedHeaders() const { return waitingNamed_.size(); }
    // Drops the waiting headers from the `from`-th on.
    void DropNamedHeaders(std::size_t from);
    // Looks each waiting header up (creating its name) and stores its value in its list; the
    // headers whose look-up fails are left out. None wait afterwards.
    void StoreNamedHeaders();
    bool HaveDate() const { return haveDate_; }
    FILETIME Date() const { return date_; }

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;

private:
    // Back to the start condition of a header line, with an empty buffer (in the scanner's file).
    void RestartScanner();
    void StartField();
    static bool IsAddressKind(Kind kind);
    // What the value of the current field may still take.
    std::size_t ValueRoom() const;
    void Append();
    void AppendBlank();
    void EndField();
    // The RFC 2047 decoding of a header value; a value that does not decode, read as Widen reads it.
    std::u16string Decode(const std::string& text);
    void ReadDate();
    void ReadSubject();
    void ReadPlain(ULONG tag, ULONG flags);
    void ReadAddresses(Kind kind);
    // X-Priority as PR_PRIORITY (kept as a named property as well).
    void ReadXPriority();
    void ReadNamed();
    // Thread-Index: the conversation index in base64.
    void ReadConversationIndex();
    void SetText(ULONG tag, const std::u16string& text, ULONG flags = 0);
    void SetBinary(ULONG tag, const void* bytes, std::size_t size);
    void InsertRecipient(int type, const std::u16string& name, const std::u16string& address,
                         const std::vector<BYTE>& entryId, const std::string& searchKey);

    struct WaitingNamed {
        PropValueList* list;
        NamedPropLookup* names;
        std::u16string name;
        std::u16string value;
    };

    std::vector<WaitingNamed> waitingNamed_;
    std::string_view block_;
    std::size_t position_ = 0;
    HeaderTargets targets_;
    Kind kind_{};
    std::string name_;
    std::string value_;
    bool valueCut_ = false;
    bool senderSeen_ = false;
    bool fromSeen_ = false;
    bool haveDate_ = false;
    FILETIME date_{};
    ULONG rowNumber_ = 0;
    MailAddressList addresses_;
    std::string listDisplays_[3];  // To, Cc and Bcc of this block so far
    std::vector<WCHAR> decoded_;
};

// The block up to the end of its last whole header line (a line break followed by a byte that
// starts a new line). A block the reply cut at its bound ends inside a line: the cut tail of an
// address list would be read as an address, so the caller hands on only the whole lines.
std::string_view WholeHeaderLines(std::string_view block);

// The length of an address list's value up to its last separator that lies outside quotes,
// comments and angle brackets: what is left of a value cut inside an entry once the cut entry is
// dropped. 0 when no separator is found.
std::size_t WholeAddressEntries(std::string_view value);

// The Date value rebuilt for the RFC 822 date parser ("9 Dec 26 10:30 +0100" becomes
// "Day, 9 Dec 2026 10:30:00 +0100"), at most 31 characters; false for a value of another form.
bool RebuildDate(std::string_view value, std::string* out);

}  // namespace sorvan
