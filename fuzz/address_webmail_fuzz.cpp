// Address fields from the server, read by the webmail parser: any bytes (up to the first NUL, as
// the field reaches the parser) give -1 or 0 without crashing, every address is a mailbox with
// an address, and a quoted name never holds an unescaped quote or backslash. One list is reused
// for every input, as the FETCH reply parser reuses its own.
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

void CheckQuoted(const std::string& name) {
    std::string quoted = name;
    QuoteIfNeeded(quoted);
    if (quoted == name) {
        return;
    }
    Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\') {
            ++i;
            Check(i + 1 < quoted.size());
        } else {
            Check(quoted[i] != '"');
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MailAddressList list;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int result = list.ParseWebmail(text.c_str());
    Check(result == 0 || result == -1);
    for (int i = 0; i < list.Count(); ++i) {
        const Address* address = list.At(i);
        Check(!address->IsGroup() && address->GetCount() == 1);
        const NamedAddress* record = address->GetMember(0);
        Check(record != nullptr && record->GetAddress() != nullptr && record->FindAt() != nullptr);
        if (record->GetName() != nullptr) {
            CheckQuoted(record->GetName());
        }
    }
    return 0;
}
