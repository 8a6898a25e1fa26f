// Sendmail address lists from hostile input with a limit, an optional default domain and the
// empty address allowed or not (the first two bytes choose them): the result is -1 or the number
// of mailboxes in the list, never above the limit, and a bare local part never stays bare when a
// default domain is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/mail/address/mail_address_list.h"

namespace {

using namespace sorvan;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const int limit = data[0] % 5;
    const bool withDomain = (data[1] & 1) != 0;
    const bool allowEmpty = (data[1] & 2) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    MailAddressList list;
    const int result =
        list.ParseSendmail(text.c_str(), limit, withDomain ? "default.example" : nullptr, allowEmpty);
    Check(result >= -1);
    int mailboxes = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        for (int k = 0; k < address->GetCount(); ++k) {
            const NamedAddress* record = address->GetMember(k);
            Check(record != nullptr && record->GetAddress() != nullptr);
            const std::string mailbox = record->GetAddress();
            Check(allowEmpty || mailbox != "<>");
            Check(!withDomain || mailbox == "<>" || record->FindAt() != nullptr);
            ++mailboxes;
        }
    }
    if (result >= 0) {
        Check(result == mailboxes);
        Check(limit == 0 || result <= limit);
    }
    return 0;
}
