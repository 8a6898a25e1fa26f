// An address book exported as comma-separated values: the header row and the data rows kept as
// texts, and per-row answers (the mobile phone of row 3, its home address) with fallbacks across
// the column layouts address books write: single named columns ("Mobile Phone"), numbered
// families ("Phone 1 - Type" beside "Phone 1 - Value") and cells holding several values joined
// by " ::: ", paired by position across a family's Type and Value cells.
//
// Dialect: ',' and ';' both separate, with up to 8 blanks beside a separator dropped; lines end
// at LF or CR LF; an unquoted cell is 1 to 1024 bytes of anything but CR, LF, '"', ',' and ';';
// a quoted cell holds up to 128 KiB (doubled quotes, separators and line breaks included). A data
// line that breaks these rules is dropped up to its line end; a header row that breaks them, or
// names no known field, fails the parse. At most 1024 columns and 32768 data rows are kept.
//
// Texts handed out point into the lexer's storage and stay valid until the lexer is deleted.
// One thread uses a lexer; the source stream is borrowed and must outlive it.
#pragma once

// The generated scanner includes its class itself; everyone else includes it here.
#ifndef SORVAN_CSV_CONTACT_SCANNER
#undef yyFlexLexer
#define yyFlexLexer csvcontactFlexLexer
#include <FlexLexer.h>
#undef yyFlexLexer
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace sorvan {

class Stream;

// Fields of the header names. The numbered families add N (1-9) to their base.
enum CsvField : std::int32_t {
    kCsvTitle = 0,
    kCsvName = 1,
    kCsvFirst = 2,
    kCsvMiddle = 3,
    kCsvLast = 4,
    kCsvSuffix = 5,
    kCsvNickname = 6,
    kCsvEmail1 = 7,
    kCsvMobile = 8,
    kCsvHome = 9,
    kCsvHomeAddress = 10,
    kCsvHomeStreet = 11,
    kCsvHomeCity = 12,
    kCsvHomeState = 13,
    kCsvHomePostalCode = 14,
    kCsvHomeCountry = 15,
    kCsvMessengerId = 16,
    kCsvGoogleId = 17,
    kCsvMsnId = 18,
    kCsvIcqId = 19,
    kCsvAimId = 20,
    kCsvSkypeId = 21,
    kCsvBirthday = 22,
    kCsvSpouse = 23,
    kCsvEmail3 = 24,
    kCsvCompany = 26,
    kCsvDepartment = 27,
    kCsvJobTitle = 28,
    kCsvWorkPhone = 29,
    kCsvWorkFax = 30,
    kCsvWorkAddress = 31,
    kCsvWorkStreet = 32,
    kCsvWorkCity = 33,
    kCsvWorkState = 34,
    kCsvWorkPostalCode = 35,
    kCsvWorkCountry = 36,
    kCsvWebPage = 37,
    kCsvEmail2 = 38,
    kCsvOffice = 40,
    kCsvProfession = 41,
    kCsvManager = 42,
    kCsvAssistant = 43,
    kCsvNotes = 44,
    kCsvUserBase = 44,
    kCsvCustomBase = 49,
    kCsvEmailTypeBase = 54,
    kCsvEmailValueBase = 71,
    kCsvImServiceBase = 88,
    kCsvImValueBase = 97,
    kCsvPhoneTypeBase = 106,
    kCsvPhoneValueBase = 115,
    kCsvAddressTypeBase = 124,
    kCsvAddressFormattedBase = 133,
    kCsvAddressStreetBase = 142,
    kCsvAddressRegionBase = 151,
    kCsvAddressCityBase = 160,
    kCsvAddressPostalCodeBase = 169,
    kCsvAddressCountryBase = 178,
    kCsvRelationTypeBase = 187,
    kCsvRelationValueBase = 204,
    kCsvWebsiteTypeBase = 221,
    kCsvWebsiteValueBase = 230,
    kCsvFieldCount = 240,
};

// The field a header cell names (the whole cell, any letter case), or -1.
std::int32_t CsvFieldOfHeader(const char* text, std::size_t length);

class CsvContactLexer : public csvcontactFlexLexer {
public:
    static constexpr std::int32_t kMaxColumns = 1024;
    static constexpr std::int32_t kMaxRows = 32768;
    static constexpr std::int32_t kMaxUnquoted = 1024;
    static constexpr std::int32_t kMaxQuoted = 128 * 1024;

    explicit CsvContactLexer(Stream* source);
    ~CsvContactLexer() override;

    // Reads the whole source: 0 when it was read to its end; -1 when the header row is unusable
    // (no known field, an empty cell, a lone CR or quote, bytes after a cell), with no rows kept;
    // -1 also for a failing read or an internal scanner fault, keeping the rows read so far.
    // A lexer parses once.
    [[nodiscard]] int Parse();

    std::int32_t RowCount() const { return static_cast<std::int32_t>(rows_.size()); }
    // Null for a field without a column, a row out of range or an empty cell.
    const char* GetCell(std::int32_t row, std::int32_t field);
    const char* GetColumnHeader(std::int32_t field) const;

    const char* GetGivenName(std::int32_t row);
    const char* GetNamePrefix(std::int32_t row);
    const char* GetJobTitle(std::int32_t row);
    const char* GetNickname(std::int32_t row);
    const char* GetMobilePhone(std::int32_t row);
    const char* GetHomePhone(std::int32_t row);
    const char* GetWorkPhone(std::int32_t row);
    const char* GetWorkFax(std::int32_t row);
    const char* GetEmail(std::int32_t row, std::int32_t field);
    const char* GetRelated(std::int32_t row, std::int32_t field, const char* word);
    const char* GetWebsite(std::int32_t row, const char* word);
    void GetHomeAddress(std::int32_t row, const char** street, const char** city, const char** region,
                        const char** postalCode, const char** country);
    void GetWorkAddress(std::int32_t row, const char** street, const char** city, const char** region,
                        const char** postalCode, const char** country);
    void GetMessengerIds(std::int32_t row, const char** yahoo, const char** google, const char** msn,
                         const char** skype, const char** icq, const char** aim);
    // The birthday as "MM/DD/YYYY" in the order the file's first decisive row shows; a row that
    // does not fit that order is written day first. 0, or -1 with an empty buffer.
    int GetBirthday(std::int32_t row, char* buffer, std::size_t size);
    // The same date in calendar order (month and day as GetBirthday places them): 0 or -1.
    int GetBirthdayDate(std::int32_t row, int* year, int* month, int* day);

    int yylex() override;

protected:
    int LexerInput(char* buffer, int size) override;
    void LexerError(const char* message) override;
    void LexerOutput(const char*, int) override {}

private:
    using Row = std::vector<std::unique_ptr<char[]>>;
    // Matches a family's Type cell against a word: the first (N, position) that matches decides.
    using TypeTest = bool (*)(const std::string& type, const char* word);

    // Scanner actions; those returning int give -1 for a header row that fails the parse.
    int HeaderCell(const char* text, std::size_t length, bool quoted);
    int EndHeader();
    void DataCell(const char* text, std::size_t length);
    void EmptyCell();
    void EndRow();
    void DiscardRow();
    void OpenQuote(int returnState);
    // Appends scanned bytes of a quoted cell: false once the cell passes its bound.
    bool QuotedBytes(const char* raw, std::size_t rawLength, const char* text, std::size_t length);
    // The start condition to resume in after a quoted cell failed (never closed or too long), or
    // -1 when the header row fails; queues the bytes to read again.
    int QuoteFailed(int stateHeader, int stateAfterHeader, int stateCell, int stateSkipLine);
    void Replay(std::string bytes);
    bool Replaying() const { return !replays_.empty(); }
    void EndReplay() { replays_.pop_back(); }

    Row* RowAt(std::int32_t row);
    std::int32_t ColumnOf(std::int32_t field) const;
    bool HasColumn(std::int32_t field) const { return ColumnOf(field) >= 0; }
    bool HeaderIsMessengerId() const;
    // Value `index` of a cell split at ":::" (a cell without ":::" is its own value 0); null when
    // the cell is empty or has fewer values. The cell itself is never changed.
    const char* CellValue(std::int32_t row, std::int32_t field, std::size_t index);
    std::vector<std::string> CellValues(std::int32_t row, std::int32_t field);
    // The value beside the first Type value of the family (N from 1 to `last`) that passes the
    // test; null when none does.
    const char* FamilyValue(std::int32_t row, std::int32_t typeBase, std::int32_t valueBase,
                            std::int32_t last, TypeTest test, const char* word);
    bool FindInFamily(std::int32_t row, std::int32_t typeBase, std::int32_t last, TypeTest test,
                      const char* word, std::int32_t* n, std::size_t* index);
    void GetAddress(std::int32_t row, std::int32_t firstCell, TypeTest test, const char* word,
                    const char** out[5]);
    void DecideDateOrder();
    // The row's birthday as written by GetBirthday (first, second, year), and whether the first
    // number is the month.
    bool RowBirthday(std::int32_t row, int numbers[3], bool* monthFirst);

    Stream* source_;
    std::vector<std::unique_ptr<Row>> rows_;
    std::int32_t currentColumn_ = 0;
    std::int32_t columnCount_ = 0;
    std::int32_t knownColumns_ = 0;
    std::vector<std::unique_ptr<char[]>> header_;
    std::int32_t fieldMap_[kCsvFieldCount];
    std::unique_ptr<Row> currentRow_;
    std::int32_t dateOrder_ = 0;
    bool parsed_ = false;

    // The quoted cell being read: its text and the bytes it was read from (for the recovery).
    std::string quoted_;
    std::string raw_;
    int quoteReturnState_ = 0;
    // Bytes read again ahead of the source after a quoted cell failed, innermost last.
    struct ReplayBytes {
        std::string bytes;
        std::size_t offset = 0;
    };
    std::vector<ReplayBytes> replays_;
    // Values cut out of ":::" cells, kept for the lexer's life: (row, column, position).
    std::map<std::tuple<std::int32_t, std::int32_t, std::size_t>, std::string> values_;
};

// A new lexer over `source`, which the caller deletes.
std::unique_ptr<CsvContactLexer> CreateCsvContactLexer(Stream* source);

}  // namespace sorvan
