// The contact export: an Outlook contact ("IPM.Contact") or distribution list ("IPM.DistList")
// as a vCard of the mail formats library, written as vCard 2.1 text for the MIME convertor's
// text/x-vcard part.
//
// Values: wide texts become UTF-8 in full, whatever their length (the card cuts only text it reads);
// 8-bit texts are read in the ANSI code page; PT_SYSTIME values (the birthday) are the machine
// zone's local time of the UTC value, written "YYYY-MM-DDTHH:MM:SS.000Z" (the account editor
// and the server read that form). A value that is absent, PT_ERROR, or empty adds nothing.
//
// Distribution-list members are one-off entry identifiers read from server-supplied values: every
// read stays inside the element, and a member that is malformed is skipped (logged).
//
// Results: 0 or -1 for the library-style calls; HRESULTs for the MAPI-facing ones. An exporter
// serves one item on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/mail/vcard/vcard.h"
#include "lib/mail/vcard/vcard_writer.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/mapi_types.h"

namespace sorvan {

class Stream;

// The properties the convertor fetches for a contact or a list, in one GetProps call.
const SPropTagArray* ContactFetchTags();

// One member of a distribution list's one-off list (PidLidDistributionListOneOffMembers): texts
// in UTF-8.
struct OneOffMember {
    std::string name;
    std::string addressType;
    std::string address;
};
// False when the element is no one-off entry identifier or a text runs past its end.
bool ReadOneOffMember(const BYTE* entry, std::size_t size, OneOffMember* member);
// The "owner_folder_message" address of a nested list's wrapped server entry identifier
// (PidLidDistributionListMembers); false when the element is too short to hold the numbers.
bool ReadNestedListAddress(const BYTE* entry, std::size_t size, std::string* address);

class ContactExporter {
public:
    ContactExporter() = default;
    ContactExporter(const ContactExporter&) = delete;
    ContactExporter& operator=(const ContactExporter&) = delete;

    // A new card from `values` (the ContactFetchTags values; not owned, held for the call): 0, or
    // -1 without values.
    int ExportContactFrom(const SPropValue* values, ULONG count);
    // The same for a list; its name and members are read from `message` (not owned).
    int ExportDistributionListFrom(IMessage* message, const SPropValue* values, ULONG count);
    // A contact's e-mail, instant-messaging and phonetic-name properties, read by name from
    // `message`; a name that cannot be resolved or read adds nothing.
    void AddNamedContactFields(IMessage* message);

    // The card as vCard 2.1 (version 2) or 3.0 (3): 0 or -1.
    int WriteCard(Stream* stream, int version);
    VCard* Card() const { return card_.get(); }

private:
    // The value's text, or empty.
    std::string ValueText(ULONG tag, ULONG index = 0) const;
    bool AddField(const char* type, std::uint32_t mask, ULONG tag);
    void AddFields(const char* type, std::uint32_t mask, const ULONG* tags, int count, int leadingEmpty = 0);
    void SetText(const char* type, std::uint32_t mask, const std::string& text);
    int ExportContact();
    int ExportDistributionList();

    std::unique_ptr<VCard> card_;
    std::unique_ptr<VCardWriter> writer_;
    const SPropValue* values_ = nullptr;
    ULONG count_ = 0;
    IMessage* message_ = nullptr;
};

// The vCard 2.1 text of a contact (`distributionList` false) or a list: S_OK; the GetProps
// failure when the item's properties cannot be read; E_FAIL when no card can be written. A note
// GetProps reports too large is read from its stream, and that read's failure is returned.
[[nodiscard]] HRESULT ExportContactCard(IMessage* message, bool distributionList, std::string* text);

}  // namespace sorvan
