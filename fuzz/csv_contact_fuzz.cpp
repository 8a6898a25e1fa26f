// CSV address books: any bytes parse to 0 or -1, and every getter of every row answers a
// terminated text, or null, without reading outside the lexer's storage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/mail/csv/csv_contact_lexer.h"

using namespace sorvan;
using fuzz::Check;

namespace {

// Parses the input as an address book, then queries the lexer by field and by row, including rows
// that do not exist. Touch walks each returned text to its terminator, so a dangling or
// unterminated pointer shows up as a bad read or an overlong string, while null passes as "no
// value". The queries run even when Parse returns -1, so the getters must also cope with what a
// failed parse leaves behind.
void Touch(const char* text) {
    if (text != nullptr) {
        Check(std::strlen(text) < (1u << 20));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Declared before the lexer that is given its address, so it is destroyed after it.
    ReadOnlyMemoryStream source(data, static_cast<std::int64_t>(size));
    const std::unique_ptr<CsvContactLexer> lexer = CreateCsvContactLexer(&source);
    const int result = lexer->Parse();
    Check(result == 0 || result == -1);
    Check(lexer->RowCount() >= 0 && lexer->RowCount() <= CsvContactLexer::kMaxRows);
    for (std::int32_t field = 0; field < kCsvFieldCount; ++field) {
        Touch(lexer->GetColumnHeader(field));
    }
    // Caps the work per input, since each row goes through the whole set of getters.
    const std::int32_t rows = lexer->RowCount() < 64 ? lexer->RowCount() : 64;
    // Row -1 is out of range, and so is the last one when the book has fewer than 64 rows: with 3
    // rows the loop runs from -1 to 3.
    for (std::int32_t row = -1; row <= rows; ++row) {
        for (std::int32_t field = 0; field < kCsvFieldCount; ++field) {
            Touch(lexer->GetCell(row, field));
        }
        Touch(lexer->GetGivenName(row));
        Touch(lexer->GetNamePrefix(row));
        Touch(lexer->GetJobTitle(row));
        Touch(lexer->GetNickname(row));
        Touch(lexer->GetMobilePhone(row));
        Touch(lexer->GetHomePhone(row));
        Touch(lexer->GetWorkPhone(row));
        Touch(lexer->GetWorkFax(row));
        for (std::int32_t field : {kCsvEmail1, kCsvEmail2, kCsvEmail3}) {
            Touch(lexer->GetEmail(row, field));
        }
        Touch(lexer->GetRelated(row, kCsvSpouse, "Spouse"));
        Touch(lexer->GetRelated(row, kCsvManager, "Manager"));
        Touch(lexer->GetRelated(row, kCsvAssistant, "Assistant"));
        Touch(lexer->GetWebsite(row, "Work"));
        // Starts as nulls, so a slot that no call fills is still valid for Touch.
        const char* out[6] = {};
        lexer->GetHomeAddress(row, &out[0], &out[1], &out[2], &out[3], &out[4]);
        lexer->GetWorkAddress(row, &out[0], &out[1], &out[2], &out[3], &out[4]);
        lexer->GetMessengerIds(row, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
        for (const char* text : out) {
            Touch(text);
        }
        char buffer[32];
        const int birthday = lexer->GetBirthday(row, buffer, sizeof buffer);
        // The buffer is not initialized here, so a refusal has to write the empty string itself.
        Check(birthday == 0 || (birthday == -1 && buffer[0] == '\0'));
        if (birthday == 0) {
            Check(std::strlen(buffer) < sizeof buffer);
        }
        int year = 0;
        int month = 0;
        int day = 0;
        // Both birthday getters must accept or refuse the same rows.
        Check((lexer->GetBirthdayDate(row, &year, &month, &day) == 0) == (birthday == 0));
    }
    return 0;
}
