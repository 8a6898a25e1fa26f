// vCard text from the server or a file, read in memory and through a stream: any bytes give 0 or
// -1 without crashing, both forms read the same card, and the field getters, the UTF-8 view of
// every value and the base64 decoding of the card answer without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/vcard/vcard_reader.h"

using namespace sorvan;
using fuzz::Check;

namespace {

void Touch(const char* text) {
    volatile char sink = text != nullptr ? text[0] : 0;
    (void)sink;
}

void ReadFields(VCardReader& reader) {
    int fromLabel = 0;
    for (int kind : {0, 2, 3, 4, 5}) {
        Touch(reader.AddressStreet(kind, &fromLabel));
        Touch(reader.AddressCountry(kind));
        Touch(reader.Label(kind));
        Touch(reader.Email(kind));
        Touch(reader.Phone(kind));
        Touch(reader.Fax(kind));
    }
    Touch(reader.GivenName(false));
    Touch(reader.FamilyName(true));
    Touch(reader.NamePrefix());
    Touch(reader.Note());
    Touch(reader.Href());
    Touch(reader.Uid());
    reader.PreferredPhoneKind();
    const std::int32_t members = reader.GroupMemberCount();
    Touch(reader.GroupName());
    Touch(reader.GroupAddress());
    for (std::int32_t i = 0; i < members && i < 64; ++i) {
        Touch(reader.GroupMember(i));
        Touch(reader.GroupMemberAddress(i));
        Touch(reader.GroupListMemberAddress(i));
    }
    VCard* card = reader.Card();
    if (card == nullptr) {
        return;
    }
    for (std::int32_t i = 0; i < card->PropertyCount(); ++i) {
        VCardProperty* property = card->PropertyAt(i);
        Check(property->ValueCount() <= VCardProperty::kMaxValues);
        for (std::int32_t v = 0; v < property->ValueCount(); ++v) {
            Check(property->ValueAt(v).Length() <= kVCardPhotoLimit * 2);
            Touch(property->ValueAsUtf8(v));
            Touch(property->ValueAsUtf8(v, true));
        }
    }
    Check(reader.DecodeValues() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    VCardReader memory(text, static_cast<std::int32_t>(size));
    const int inMemory = memory.Parse(false);
    Check(inMemory == 0 || inMemory == -1);
    ReadOnlyMemoryStream stream(data, static_cast<std::int64_t>(size));
    VCardReader streamed(&stream);
    const int fromStream = streamed.Parse(size > 0 && (data[0] & 1) != 0);
    Check(fromStream == inMemory);
    if (inMemory == 0) {
        Check(memory.Card() != nullptr && streamed.Card() != nullptr);
        Check(memory.Card()->PropertyCount() == streamed.Card()->PropertyCount());
    }
    ReadFields(memory);
    ReadFields(streamed);
    return 0;
}
