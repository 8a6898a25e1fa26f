// The account's vCard and the editor's fields: which property, TYPE flags and value each field
// is read from, and the vCard 3.0 text stored from the fields.
//
// Reading picks one value of one property per field and nothing else. The stored card is built
// from nothing: N, FN, the three phones, both addresses (ADR and LABEL), the three e-mail
// addresses, NOTE, NICKNAME, ORG, TITLE, the details, the fax and the photo, then REV; every
// property but N and ORG only when its text is not empty. Values with bytes of 0x80 or above or
// any of CR, LF , / : ; \ are stored base64-encoded (";ENCODING=B"), the photo always.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mapi/accountinfo/address_text.h"
#include "mapi/accountinfo/full_name.h"

namespace sorvan {

class VCardReader;

// Index of the personal and business details.
enum PersonalDetail : int {
    kPersonalYahoo = 0,
    kPersonalGoogle,
    kPersonalMsn,
    kPersonalIcq,
    kPersonalAol,
    kPersonalSkype,
    kPersonalSpouse,
    kPersonalEmail,
    kPersonalVoip,
    kPersonalBirthday,
    kPersonalCount,
};
enum BusinessDetail : int {
    kBusinessWebPage = 0,
    kBusinessEmail,
    kBusinessFax,
    kBusinessVoip,
    kBusinessDepartment,
    kBusinessOffice,
    kBusinessRole,
    kBusinessManager,
    kBusinessAgent,
    kBusinessCount,
};

struct AccountFields {
    NameParts name;
    std::u16string mobile, home, work;
    AddressParts homeAddress, workAddress;
    std::u16string email, nickname, company, jobTitle, note;
    std::array<std::u16string, kPersonalCount> personal;
    std::array<std::u16string, kBusinessCount> business;
    std::string photo;  // the picture's bytes
    bool hasPhoto = false;

    bool operator==(const AccountFields&) const = default;
};

// Every text field by a name of its own ("title", "home.city", "personal.9"...), in a fixed order.
std::vector<std::pair<std::string, const std::u16string*>> FieldTexts(const AccountFields& fields);

struct AccountCardRead {
    AccountFields fields;
    // Fields whose property the reader cut to the value limit: field name to property name.
    std::map<std::string, std::string> cutFields;
};

// The fields of the card `reader` parsed (all empty when it parsed none).
AccountCardRead ReadAccountFields(const VCardReader& reader);

// The vCard 3.0 text stored for `fields`, its REV `revision` ("YYYYMMDDTHHMMSSZ"; empty for the
// current time).
std::string WriteAccountCard(const AccountFields& fields, const std::string& revision = {});

// The property names of the cut fields that still hold what was read (storing them would store
// the cut text); empty when the card may be stored.
std::vector<std::string> CutFieldsUnchanged(const AccountCardRead& read, const AccountFields& now);

}  // namespace sorvan
