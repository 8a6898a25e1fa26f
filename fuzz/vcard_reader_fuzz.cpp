// vCard text from the server or a file, read in memory and through a stream in reads of any size:
// any bytes give 0 or -1 without crashing, both forms read the same card (names, flags and
// values), and the field getters, the UTF-8 view of every value and the base64 decoding of the
// card answer without reading out of bounds. The input's end, taken as a folded line's text,
// continues each property's last value: trimmed of blanks, joined without a separator (cut at the
// value's limit), or the whole value when there was none; a refused one changes nothing; on a
// card that skips its photo only a PHOTO changes, losing its values.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/chunk_sizes.h"
#include "lib/base/core/log_hook.h"
#include "lib/mail/vcard/vcard_reader.h"

using namespace sorvan;
using fuzz::Check;

namespace {

void Touch(const char* text) {
    volatile char sink = text != nullptr ? text[0] : 0;
    (void)sink;
}

void Quiet(int, const char*, va_list) {}

std::string NameOf(VCardProperty& property) {
    const char* name = property.Type().Name();
    return name != nullptr ? name : "";
}

bool SameCards(VCard& a, VCard& b) {
    if (a.PropertyCount() != b.PropertyCount()) {
        return false;
    }
    for (std::int32_t i = 0; i < a.PropertyCount(); ++i) {
        VCardProperty& p = *a.PropertyAt(i);
        VCardProperty& q = *b.PropertyAt(i);
        if (NameOf(p) != NameOf(q) || p.TypeFlags() != q.TypeFlags() || p.Encoding() != q.Encoding() ||
            p.ValueCount() != q.ValueCount()) {
            return false;
        }
        for (std::int32_t v = 0; v < p.ValueCount(); ++v) {
            if (p.ValueAt(v).text != q.ValueAt(v).text) {
                return false;
            }
        }
    }
    return true;
}

void ReadFields(VCardReader& reader) {
    int fromLabel = 0;
    for (ContactKind kind : {kContactGeneral, kContactHome, kContactWork, kContactMobile, kContactOther}) {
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

std::vector<std::string> ValuesOf(VCardProperty& property) {
    std::vector<std::string> values;
    for (std::int32_t v = 0; v < property.ValueCount(); ++v) {
        values.push_back(property.ValueAt(v).text);
    }
    return values;
}

void CheckContinuations(VCard* card, std::string_view text) {
    if (card == nullptr || text.empty()) {
        return;
    }
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kBlanks);
    const std::string trimmed =
        first == std::string_view::npos ? "" : std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
    for (std::int32_t i = 0; i < card->PropertyCount() && i < 8; ++i) {
        VCardProperty* property = card->PropertyAt(i);
        const std::vector<std::string> before = ValuesOf(*property);
        const int result =
            property->AppendContinuation(*card, text.data(), static_cast<std::int32_t>(text.size()));
        const std::vector<std::string> after = ValuesOf(*property);
        if (card->SkipPhoto()) {
            Check(result == 0 && (property->Id() == kVCardPhoto ? after.empty() : after == before));
            continue;
        }
        if (result != 0 || trimmed.empty()) {
            Check(after == before);
            continue;
        }
        Check(!after.empty() && (after.size() == before.size() || (before.empty() && after.size() == 1)));
        Check(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(after.size() - 1), after.begin()));
        const std::string last = before.empty() ? "" : before.back();
        const std::string expected = last + trimmed;
        Check(expected.compare(0, after.back().size(), after.back()) == 0 && after.back().size() >= last.size());
        if (expected.size() <= static_cast<std::size_t>(kVCardValueLimit)) {
            Check(after.back() == expected);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Cut values and dropped photos are logged; the runs need not show them.
    SetLogHook(Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    VCardReader memory(text, static_cast<std::int32_t>(size));
    const int inMemory = memory.Parse(false);
    Check(inMemory == 0 || inMemory == -1);
    // The first byte seeds the sizes of the stream's reads, so folds and tokens fall across them
    // anywhere.
    fuzz::PieceStream stream(std::string(text, size), size > 0 ? data[0] : 0, 64);
    VCardReader streamed(&stream);
    const int fromStream = streamed.Parse(false);
    Check(fromStream == inMemory);
    if (inMemory == 0) {
        Check(memory.Card() != nullptr && streamed.Card() != nullptr);
        Check(SameCards(*memory.Card(), *streamed.Card()));
    }
    // The photo skipped: the same properties.
    VCardReader skipping(text, static_cast<std::int32_t>(size));
    Check(skipping.Parse(true) == inMemory);
    if (inMemory == 0) {
        Check(skipping.Card()->PropertyCount() == memory.Card()->PropertyCount());
    }
    ReadFields(memory);
    ReadFields(streamed);
    const std::string_view tail(text + size - std::min<std::size_t>(size, 48), std::min<std::size_t>(size, 48));
    if (inMemory == 0) {
        CheckContinuations(memory.Card(), tail);
        CheckContinuations(skipping.Card(), tail);
    }
    return 0;
}
