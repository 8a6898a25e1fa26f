// The account vCard: any card the reader accepts goes through the editor's read, the stored text
// and a second read, which must give the same fields; the address texts and the name that the
// fields make go through the address split and the name split.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/mail/vcard/vcard_reader.h"
#include "mapi/accountinfo/account_vcard.h"
#include "mapi/accountinfo/address_text.h"
#include "mapi/accountinfo/full_name.h"

using namespace sorvan;
using fuzz::Check;

namespace {

bool Read(const std::string& text, AccountCardRead* read) {
    VCardReader reader(text.data(), static_cast<std::int32_t>(text.size()));
    if (reader.Parse(false) != 0) {
        return false;
    }
    *read = ReadAccountFields(reader);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    AccountCardRead first;
    if (!Read(text, &first)) {
        return 0;
    }
    const std::string stored = WriteAccountCard(first.fields, "20260101T000000Z");
    AccountCardRead second;
    Check(Read(stored, &second));
    Check(second.fields == first.fields);
    Check(WriteAccountCard(second.fields, "20260101T000000Z") == stored);
    for (const AddressParts* parts : {&first.fields.homeAddress, &first.fields.workAddress}) {
        (void)SplitAddressText(ComposeAddressText(*parts));
        (void)SplitAddressText(parts->street);
    }
    const NameSplit split = SplitFullName(JoinNameParts(first.fields.name));
    Check(split.titleItem >= -1 && split.titleItem < 6 && split.suffixItem >= -1 && split.suffixItem < 5);
    return 0;
}
