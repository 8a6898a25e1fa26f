/*
 * Turns an exported address book into rows of cells and answers questions about one row at a time.
 * Parse runs the scanner once: the header actions fill fieldMap_, which links a known field to its
 * column, and the data actions then fill currentRow_ and move it into rows_. A quoted cell that
 * fails is recovered by reading its bytes again through a stack of replays that LexerInput serves
 * before the source. After the parse, the getters go from field to column to cell and, where that
 * gives null, search the numbered families by their Type cells. Null means "nothing here, try the
 * next place" throughout. Split values and the date order are worked out on first use and then
 * kept.
 */
#include "lib/mail/csv/csv_contact_lexer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/base/scan/scanner_error.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

namespace {

// The read size of one request to the source and the size of the scanner's buffers.
constexpr int kReadSize = 8192;
constexpr int kBufferSize = 16384;

// Folds only the ASCII letters, so the result does not depend on the locale, and bytes of 128 and
// above must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        const unsigned char x = static_cast<unsigned char>(a[k]);
        const unsigned char y = static_cast<unsigned char>(b[k]);
        const unsigned char lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
        const unsigned char ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
        if (lx != ly) {
            return false;
        }
    }
    return true;
}

// Several names may share one field; the field number is the index into fieldMap_.
struct HeaderName {
    const char* name;
    std::int32_t field;
};

// These whole names are tried before the numbered families. The order within the table does not
// matter as long as no name is listed twice.
constexpr HeaderName kHeaderNames[] = {
    {"Title", kCsvTitle},
    {"Name", kCsvName},
    {"Display Name", kCsvName},
    {"First", kCsvFirst},
    {"First Name", kCsvFirst},
    {"Given", kCsvFirst},
    {"Middle", kCsvMiddle},
    {"Middle Name", kCsvMiddle},
    {"Additional", kCsvMiddle},
    {"Additional Name", kCsvMiddle},
    {"Last", kCsvLast},
    {"Last Name", kCsvLast},
    {"Family", kCsvLast},
    {"Family Name", kCsvLast},
    {"Suffix", kCsvSuffix},
    {"Nickname", kCsvNickname},
    {"E-mail Address", kCsvEmail1},
    {"Primary Email", kCsvEmail1},
    {"Alternate Email 2", kCsvEmail1},
    {"Mobile", kCsvMobile},
    {"Mobile Phone", kCsvMobile},
    {"Mobile Number", kCsvMobile},
    {"Home", kCsvHome},
    {"Home Phone", kCsvHome},
    {"Home Address", kCsvHomeAddress},
    {"Home Street", kCsvHomeStreet},
    {"Home City", kCsvHomeCity},
    {"Home State", kCsvHomeState},
    {"Home Postal Code", kCsvHomePostalCode},
    {"Home ZIP", kCsvHomePostalCode},
    {"Home ZIPCode", kCsvHomePostalCode},
    {"Home Country", kCsvHomeCountry},
    {"Home Country/Region", kCsvHomeCountry},
    {"Messenger ID", kCsvMessengerId},
    {"Google ID", kCsvGoogleId},
    {"MSN ID", kCsvMsnId},
    {"ICQ ID", kCsvIcqId},
    {"AIM ID", kCsvAimId},
    {"Skype ID", kCsvSkypeId},
    {"Birthday", kCsvBirthday},
    {"Spouse", kCsvSpouse},
    {"Email", kCsvEmail3},
    {"E-mail 3 Address", kCsvEmail3},
    {"Company", kCsvCompany},
    {"Organization 1 - Name", kCsvCompany},
    {"Department", kCsvDepartment},
    {"Organization 1 - Department", kCsvDepartment},
    {"Job Title", kCsvJobTitle},
    {"Organization 1 - Title", kCsvJobTitle},
    {"Business Phone", kCsvWorkPhone},
    {"Work", kCsvWorkPhone},
    {"Work Phone", kCsvWorkPhone},
    {"Business Fax", kCsvWorkFax},
    {"Fax", kCsvWorkFax},
    {"Fax Number", kCsvWorkFax},
    {"Business Address", kCsvWorkAddress},
    {"Work Address", kCsvWorkAddress},
    {"Business Street", kCsvWorkStreet},
    {"Work Street", kCsvWorkStreet},
    {"Business City", kCsvWorkCity},
    {"Work City", kCsvWorkCity},
    {"Business State", kCsvWorkState},
    {"Work State", kCsvWorkState},
    {"Business Postal Code", kCsvWorkPostalCode},
    {"Business ZIP", kCsvWorkPostalCode},
    {"Business ZIPCode", kCsvWorkPostalCode},
    {"Work Postal Code", kCsvWorkPostalCode},
    {"Work ZIP", kCsvWorkPostalCode},
    {"Work ZIPCode", kCsvWorkPostalCode},
    {"Business Country", kCsvWorkCountry},
    {"Business Country/Region", kCsvWorkCountry},
    {"Work Country", kCsvWorkCountry},
    {"Work Country/Region", kCsvWorkCountry},
    {"Web Page", kCsvWebPage},
    {"Business Website", kCsvWebPage},
    {"E-mail 2 Address", kCsvEmail2},
    {"Alternate Email 1", kCsvEmail2},
    // The misspelling is what the address books that write this column put in their header.
    {"Seconday Email", kCsvEmail2},
    {"Office Location", kCsvOffice},
    {"Organization 1 - Location", kCsvOffice},
    {"Profession", kCsvProfession},
    {"Organization 1 - Job Description", kCsvProfession},
    {"Manager's Name", kCsvManager},
    {"Assistant's Name", kCsvAssistant},
    {"Notes", kCsvNotes},
    {"Comments", kCsvNotes},
};

// Numbered families: prefix, N, suffix. N is one digit 1-9, at most `last`.
struct FamilyName {
    // Prefix and suffix carry their own blanks, so exactly one character, the digit, lies between
    // them.
    const char* prefix;
    const char* suffix;
    // N is added to the base, so the base number itself is not part of the family: kCsvUserBase is
    // 44, the same number as kCsvNotes, and "User 1" becomes 45.
    std::int32_t base;
    // Keeps a family out of its neighbour's numbers: "Custom 5" is 54, and the e-mail types start
    // at 55.
    int last;
};

// The Type and Value entries of a family use the same N, which is what lets FamilyValue step from
// one to the other by adding N to another base.
constexpr FamilyName kFamilyNames[] = {
    {"User ", "", kCsvUserBase, 5},
    {"Custom ", "", kCsvCustomBase, 5},
    {"E-mail ", " - Type", kCsvEmailTypeBase, 9},
    {"E-mail ", " - Value", kCsvEmailValueBase, 9},
    {"IM ", " - Service", kCsvImServiceBase, 9},
    {"IM ", " - Value", kCsvImValueBase, 9},
    {"Phone ", " - Type", kCsvPhoneTypeBase, 9},
    {"Phone ", " - Value", kCsvPhoneValueBase, 9},
    {"Address ", " - Type", kCsvAddressTypeBase, 9},
    {"Address ", " - Formatted", kCsvAddressFormattedBase, 9},
    {"Address ", " - Street", kCsvAddressStreetBase, 9},
    {"Address ", " - Region", kCsvAddressRegionBase, 9},
    {"Address ", " - City", kCsvAddressCityBase, 9},
    {"Address ", " - Postal Code", kCsvAddressPostalCodeBase, 9},
    {"Address ", " - Country", kCsvAddressCountryBase, 9},
    {"Relation ", " - Type", kCsvRelationTypeBase, 9},
    {"Relation ", " - Value", kCsvRelationValueBase, 9},
    {"Website ", " - Type", kCsvWebsiteTypeBase, 9},
    {"Website ", " - Value", kCsvWebsiteValueBase, 9},
};

// The families' "E-mail N" and "Relation N" have room for N up to 17 in the field map.
constexpr std::int32_t kLongFamilyLast = 17;

// A substring match that respects letter case: "Home" is found in "* Home" but not in "home". The
// word must not be null.
bool ContainsWord(const std::string& type, const char* word) {
    return type.find(word) != std::string::npos;
}

// Has the TypeTest signature so that FindInFamily can call it; the word is ignored, and callers
// pass null. "Work" passes, "Work Fax" does not.
bool IsWorkNotFax(const std::string& type, const char*) {
    return ContainsWord(type, "Work") && !ContainsWord(type, "Fax");
}

bool IsWorkOrBusiness(const std::string& type, const char*) {
    return ContainsWord(type, "Work") || ContainsWord(type, "Business");
}

// A cell's values at ":::": leading blanks of each value skipped, blanks before each ":::"
// dropped. A cell without ":::" is its own single value, as it stands.
std::vector<std::string> SplitValues(const char* cell) {
    std::vector<std::string> values;
    // A null cell has no values at all, so loops over the result simply do not run.
    if (cell == nullptr) {
        return values;
    }
    const std::string_view text(cell);
    if (text.find(":::") == std::string_view::npos) {
        values.emplace_back(text);
        return values;
    }
    std::size_t start = 0;
    // For "555 ::: 666" the first cut is at 4 and the end moves back to 3, giving "555"; the next
    // start is 7, the blank moves it to 8, and "666" runs to the end. Empty values between or
    // after separators are kept, because positions must still line up with the family's other
    // cell.
    for (;;) {
        while (start < text.size() && text[start] == ' ') {
            ++start;
        }
        const std::size_t cut = text.find(":::", start);
        std::size_t end = cut == std::string_view::npos ? text.size() : cut;
        // Only blanks before a separator are dropped; blanks at the very end of the cell stay in
        // the last value.
        if (cut != std::string_view::npos) {
            while (end > start && text[end - 1] == ' ') {
                --end;
            }
        }
        values.emplace_back(text.substr(start, end - start));
        if (cut == std::string_view::npos) {
            return values;
        }
        start = cut + 3;
    }
}

}  // namespace

// Looks for a whole name first, then for a numbered one. The text needs no terminating zero, since
// only the given length is read.
std::int32_t CsvFieldOfHeader(const char* text, std::size_t length) {
    if (text == nullptr) {
        return -1;
    }
    const std::string_view name(text, length);
    for (const HeaderName& entry : kHeaderNames) {
        if (EqualsNoCase(name, entry.name)) {
            return entry.field;
        }
    }
    for (const FamilyName& family : kFamilyNames) {
        const std::size_t prefix = std::strlen(family.prefix);
        const std::size_t suffix = std::strlen(family.suffix);
        // The length is compared first, so the substrings and the digit's position below are
        // inside the name. "Phone 2 - Type" has 6 + 1 + 7 = 14 characters and yields
        // kCsvPhoneTypeBase + 2, which is 108.
        if (name.size() != prefix + 1 + suffix || !EqualsNoCase(name.substr(0, prefix), family.prefix) ||
            !EqualsNoCase(name.substr(prefix + 1), family.suffix)) {
            continue;
        }
        const char digit = name[prefix];
        // "User 0" and "User 6" fail here, and the search goes on to the remaining families.
        if (digit >= '1' && digit <= '0' + family.last) {
            return family.base + (digit - '0');
        }
    }
    return -1;
}

CsvContactLexer::CsvContactLexer(Stream* source) : source_(source) {
    // Zero is a real column, so a field without one has to be marked with -1.
    std::fill(std::begin(fieldMap_), std::end(fieldMap_), -1);
}

CsvContactLexer::~CsvContactLexer() = default;

std::unique_ptr<CsvContactLexer> CreateCsvContactLexer(Stream* source) {
    return std::make_unique<CsvContactLexer>(source);
}

int CsvContactLexer::Parse() {
    if (source_ == nullptr || parsed_) {
        return -1;
    }
    // Set before scanning, so a parse that fails cannot be started again on a half-read source.
    parsed_ = true;
    int result = -1;
    try {
        result = yylex();
        // A result other than 0 means the header row failed, as opposed to the exceptions below,
        // which keep the rows.
        if (result != 0) {
            rows_.clear();
        }
    } catch (const ScannerError&) {
        // A failing read or a scanner fault: the rows stored so far stand.
        result = -1;
    } catch (const std::bad_alloc&) {
        result = -1;
    }
    // The scanner's destructor frees only the buffer on top: a scan that stopped while reading
    // bytes again would leave the buffers under it.
    while (Replaying()) {
        // Replay adds one entry and one scanner buffer at a time, so one of each is taken off per
        // round until the buffer of the source is on top again.
        EndReplay();
        yypop_buffer_state();
    }
    return result;
}

// The scanner calls this to refill its buffer. A replay that is used up returns 0, which ends that
// buffer alone; the source is not read until the replay has been popped.
int CsvContactLexer::LexerInput(char* buffer, int size) {
    if (!replays_.empty()) {
        ReplayBytes& top = replays_.back();
        // A negative size is raised to 0 before the cast, which would otherwise turn it into a
        // huge count.
        const std::size_t count =
            std::min(static_cast<std::size_t>(std::max(size, 0)), top.bytes.size() - top.offset);
        std::memcpy(buffer, top.bytes.data() + top.offset, count);
        top.offset += count;
        return static_cast<int>(count);
    }
    const std::int32_t result = source_->Read(buffer, std::min(size, kReadSize));
    // A negative result makes the scanner report a fatal error through LexerError, which ends the
    // scan in Parse's handler.
    return result < 0 ? -1 : result;
}

// Flex's default version prints the message and exits the process; throwing instead lets Parse
// return -1 to its caller.
void CsvContactLexer::LexerError(const char* message) {
    ThrowScannerError(message);
}

// Puts bytes in front of everything not yet scanned. What the scanner had already buffered stays
// in the buffer below and is continued after the pop. Replays can nest, since a quoted cell may
// fail again inside replayed bytes.
void CsvContactLexer::Replay(std::string bytes) {
    replays_.push_back(ReplayBytes{std::move(bytes), 0});
    yypush_buffer_state(yy_create_buffer(yyin, kBufferSize));
}

int CsvContactLexer::HeaderCell(const char* text, std::size_t length, bool quoted) {
    // A header cell longer than an unquoted text may be fails like the byte after its bound.
    if (!quoted && length > static_cast<std::size_t>(kMaxUnquoted)) {
        return -1;
    }
    // Further columns are ignored without failing the row. They are not looked up either, so
    // fieldMap_ never points past the kept columns.
    if (columnCount_ >= kMaxColumns) {
        return 0;
    }
    const std::int32_t field = CsvFieldOfHeader(text, length);
    // Unknown names still take a column below, so that data cells stay aligned: in
    // "Name,Foo,Email" the e-mail is column 2. When two cells name the same field, the later
    // column replaces the earlier one.
    if (field >= 0) {
        fieldMap_[field] = columnCount_;
        ++knownColumns_;
    }
    // The scanner reuses its text buffer, so the name is copied, with a terminating zero for
    // GetColumnHeader.
    auto copy = std::make_unique<char[]>(length + 1);
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
    header_.push_back(std::move(copy));
    ++columnCount_;
    return 0;
}

// Must run after the last header cell and before any data cell: it fixes the row width and creates
// the row that DataCell and DiscardRow dereference.
int CsvContactLexer::EndHeader() {
    if (knownColumns_ == 0) {
        return -1;
    }
    currentColumn_ = 0;
    currentRow_ = std::make_unique<Row>(static_cast<std::size_t>(columnCount_));
    return 0;
}

void CsvContactLexer::DataCell(const char* text, std::size_t length) {
    // Cells beyond the header's width are dropped. Once the row limit is reached nothing is stored
    // and the column stays put.
    if (rows_.size() >= static_cast<std::size_t>(kMaxRows) || currentColumn_ >= columnCount_) {
        return;
    }
    // A cell of length 0 keeps its null slot, so it reads like an empty one and the getters can
    // fall back.
    if (length > 0) {
        auto copy = std::make_unique<char[]>(length + 1);
        std::memcpy(copy.get(), text, length);
        copy[length] = '\0';
        (*currentRow_)[static_cast<std::size_t>(currentColumn_)] = std::move(copy);
    }
    ++currentColumn_;
}

// Only moves on; the slot is already null because each row starts with null cells.
void CsvContactLexer::EmptyCell() {
    if (currentColumn_ < columnCount_) {
        ++currentColumn_;
    }
}

void CsvContactLexer::EndRow() {
    // No cell was counted, so a blank line adds no row.
    if (currentColumn_ == 0) {
        return;
    }
    currentColumn_ = 0;
    // A line shorter than the header is stored with null cells at its end. The move leaves
    // currentRow_ null, so a fresh row has to follow at once.
    if (rows_.size() < static_cast<std::size_t>(kMaxRows)) {
        rows_.push_back(std::move(currentRow_));
        currentRow_ = std::make_unique<Row>(static_cast<std::size_t>(columnCount_));
    }
}

// Empties the cells but keeps the row and its width for the next line. Without the reset, a cell
// of the dropped line would show up in the next row wherever that row has an empty or missing
// cell.
void CsvContactLexer::DiscardRow() {
    for (auto& cell : *currentRow_) {
        cell.reset();
    }
    currentColumn_ = 0;
}

// The state is kept because QuoteFailed recovers differently for a header cell and a data cell.
void CsvContactLexer::OpenQuote(int returnState) {
    quoteReturnState_ = returnState;
    quoted_.clear();
    raw_.clear();
}

// The raw bytes and the cell's text are kept apart because they can differ, as with a doubled
// quote that stands for one. The bound applies to the text, and is tested after appending, so the
// last piece may carry the text past it.
bool CsvContactLexer::QuotedBytes(const char* raw, std::size_t rawLength, const char* text,
                                  std::size_t length) {
    raw_.append(raw, rawLength);
    quoted_.append(text, length);
    return quoted_.size() <= static_cast<std::size_t>(kMaxQuoted);
}

// Undoes the reading of a quoted cell and picks where scanning goes on. The raw bytes are moved
// out first, leaving raw_ and quoted_ empty for the next quote.
int CsvContactLexer::QuoteFailed(int stateHeader, int stateAfterHeader, int stateCell, int stateSkipLine) {
    std::string raw = std::move(raw_);
    raw_.clear();
    quoted_.clear();
    if (quoteReturnState_ == stateHeader) {
        // A known name after the open quote still names its column ("\"Email,..." with no
        // closing quote); anything else fails the header row.
        const std::size_t longest = std::min<std::size_t>(raw.size(), 64);
        // The longest name is tried first, so "Home Phone" is not taken for "Home". With
        // "Email,Name" the lengths 10 down to 6 match nothing, 5 names kCsvEmail3, and ",Name" is
        // read again. The limit of 64 is ample, as the longest known name has 32 characters.
        for (std::size_t length = longest; length > 0; --length) {
            if (CsvFieldOfHeader(raw.data(), length) >= 0) {
                if (HeaderCell(raw.data(), length, false) != 0) {
                    return -1;
                }
                Replay(raw.substr(length));
                return stateAfterHeader;
            }
        }
        return -1;
    }
    // The line of the open quote is dropped; the lines after it are read again as rows.
    DiscardRow();
    // With the raw bytes "abc\nx,y" the line end is at 3 and "x,y" is read again as a new row.
    // Without a line end, the rest of the bad line is still ahead in the input and has to be
    // skipped by the scanner.
    const std::size_t lineEnd = raw.find('\n');
    if (lineEnd == std::string::npos) {
        return stateSkipLine;
    }
    Replay(raw.substr(lineEnd + 1));
    return stateCell;
}

CsvContactLexer::Row* CsvContactLexer::RowAt(std::int32_t row) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) {
        return nullptr;
    }
    return rows_[static_cast<std::size_t>(row)].get();
}

std::int32_t CsvContactLexer::ColumnOf(std::int32_t field) const {
    // Guards the array access, so callers may compute a field as base + N without checking it.
    if (field < 0 || field >= kCsvFieldCount) {
        return -1;
    }
    return fieldMap_[field];
}

// A missing column and an empty cell give the same null, and the fallbacks in the getters rest on
// that.
const char* CsvContactLexer::GetCell(std::int32_t row, std::int32_t field) {
    const std::int32_t column = ColumnOf(field);
    Row* cells = RowAt(row);
    if (column < 0 || cells == nullptr || static_cast<std::size_t>(column) >= cells->size()) {
        return nullptr;
    }
    return (*cells)[static_cast<std::size_t>(column)].get();
}

// Returns the header as the file spells it, not the name in the table.
const char* CsvContactLexer::GetColumnHeader(std::int32_t field) const {
    const std::int32_t column = ColumnOf(field);
    if (column < 0 || static_cast<std::size_t>(column) >= header_.size()) {
        return nullptr;
    }
    return header_[static_cast<std::size_t>(column)].get();
}

std::vector<std::string> CsvContactLexer::CellValues(std::int32_t row, std::int32_t field) {
    return SplitValues(GetCell(row, field));
}

const char* CsvContactLexer::CellValue(std::int32_t row, std::int32_t field, std::size_t index) {
    const char* cell = GetCell(row, field);
    if (cell == nullptr) {
        return nullptr;
    }
    // The common case needs no copy: the cell's own storage is handed out, with its blanks.
    if (index == 0 && std::strstr(cell, ":::") == nullptr) {
        return cell;
    }
    std::vector<std::string> values = SplitValues(cell);
    // An empty value counts as missing, like an empty cell.
    if (index >= values.size() || values[index].empty()) {
        return nullptr;
    }
    // The split values are temporary, so the chosen one moves into values_. Map entries stay where
    // they are when others are added, so the returned pointer stays valid, and asking again
    // returns the same one.
    const auto key = std::make_tuple(row, ColumnOf(field), index);
    auto found = values_.find(key);
    if (found == values_.end()) {
        found = values_.emplace(key, std::move(values[index])).first;
    }
    return found->second.c_str();
}

// Goes through N first and positions second. If "Phone 1 - Type" is "Home" and "Phone 2 - Type" is
// "Work ::: Mobile", the word "Mobile" gives N 2 and position 1. The outputs are written only on
// success.
bool CsvContactLexer::FindInFamily(std::int32_t row, std::int32_t typeBase, std::int32_t last, TypeTest test,
                                   const char* word, std::int32_t* n, std::size_t* index) {
    for (std::int32_t k = 1; k <= last; ++k) {
        const std::vector<std::string> types = CellValues(row, typeBase + k);
        for (std::size_t position = 0; position < types.size(); ++position) {
            if (test(types[position], word)) {
                *n = k;
                *index = position;
                return true;
            }
        }
    }
    return false;
}

const char* CsvContactLexer::FamilyValue(std::int32_t row, std::int32_t typeBase, std::int32_t valueBase,
                                         std::int32_t last, TypeTest test, const char* word) {
    std::int32_t n = 0;
    std::size_t index = 0;
    if (!FindInFamily(row, typeBase, last, test, word, &n, &index)) {
        return nullptr;
    }
    // The first matching type decides: if its value is missing the answer is null, and later
    // matches are not tried.
    return CellValue(row, valueBase + n, index);
}

// Only "Messenger ID" maps to this field in the name table, so this holds exactly when the file
// has that column.
bool CsvContactLexer::HeaderIsMessengerId() const {
    const char* header = GetColumnHeader(kCsvMessengerId);
    return header != nullptr && EqualsNoCase(header, "Messenger ID");
}

// Falls back to the full name when the row has no first name.
const char* CsvContactLexer::GetGivenName(std::int32_t row) {
    const char* first = GetCell(row, kCsvFirst);
    return first != nullptr ? first : GetCell(row, kCsvName);
}

// Files with a "Messenger ID" column put the job title in their "Title" column, not the prefix.
const char* CsvContactLexer::GetNamePrefix(std::int32_t row) {
    return HeaderIsMessengerId() ? nullptr : GetCell(row, kCsvTitle);
}

const char* CsvContactLexer::GetJobTitle(std::int32_t row) {
    // With a "Messenger ID" column, the "Job Title" column is not consulted, even if "Title" is
    // empty.
    return HeaderIsMessengerId() ? GetCell(row, kCsvTitle) : GetCell(row, kCsvJobTitle);
}

const char* CsvContactLexer::GetNickname(std::int32_t row) {
    const char* nickname = GetCell(row, kCsvNickname);
    if (nickname != nullptr) {
        return nickname;
    }
    // "User 1" is read as the nickname only if the file has no "User 4" column. The test concerns
    // the file's columns, not whether this row's cells are filled.
    if (HasColumn(kCsvUserBase + 1) && !HasColumn(kCsvUserBase + 4)) {
        return GetCell(row, kCsvUserBase + 1);
    }
    return nullptr;
}

// A filled cell of the single column wins and is returned whole, even if it contains ":::"; the
// phone family is searched only after that. The other phone getters work the same way.
const char* CsvContactLexer::GetMobilePhone(std::int32_t row) {
    const char* cell = GetCell(row, kCsvMobile);
    return cell != nullptr
               ? cell
               : FamilyValue(row, kCsvPhoneTypeBase, kCsvPhoneValueBase, 9, ContainsWord, "Mobile");
}

const char* CsvContactLexer::GetHomePhone(std::int32_t row) {
    const char* cell = GetCell(row, kCsvHome);
    return cell != nullptr ? cell
                           : FamilyValue(row, kCsvPhoneTypeBase, kCsvPhoneValueBase, 9, ContainsWord, "Home");
}

// The test leaves out fax types, so "Work Fax" listed ahead of "Work" does not end up as the phone
// number.
const char* CsvContactLexer::GetWorkPhone(std::int32_t row) {
    const char* cell = GetCell(row, kCsvWorkPhone);
    return cell != nullptr
               ? cell
               : FamilyValue(row, kCsvPhoneTypeBase, kCsvPhoneValueBase, 9, IsWorkNotFax, nullptr);
}

const char* CsvContactLexer::GetWorkFax(std::int32_t row) {
    const char* cell = GetCell(row, kCsvWorkFax);
    return cell != nullptr
               ? cell
               : FamilyValue(row, kCsvPhoneTypeBase, kCsvPhoneValueBase, 9, ContainsWord, "Work Fax");
}

// The field selects the type to look for: "Home" for kCsvEmail3, work or business for kCsvEmail2,
// and a "*" for any other field. A type such as "* Home" therefore serves both kCsvEmail1 and
// kCsvEmail3.
const char* CsvContactLexer::GetEmail(std::int32_t row, std::int32_t field) {
    const char* cell = GetCell(row, field);
    if (cell != nullptr) {
        return cell;
    }
    if (field == kCsvEmail3) {
        return FamilyValue(row, kCsvEmailTypeBase, kCsvEmailValueBase, kLongFamilyLast, ContainsWord, "Home");
    }
    if (field == kCsvEmail2) {
        return FamilyValue(row, kCsvEmailTypeBase, kCsvEmailValueBase, kLongFamilyLast, IsWorkOrBusiness,
                           nullptr);
    }
    return FamilyValue(row, kCsvEmailTypeBase, kCsvEmailValueBase, kLongFamilyLast, ContainsWord, "*");
}

// A null word limits the answer to the single column given by the field.
const char* CsvContactLexer::GetRelated(std::int32_t row, std::int32_t field, const char* word) {
    const char* cell = GetCell(row, field);
    if (cell != nullptr || word == nullptr) {
        return cell;
    }
    return FamilyValue(row, kCsvRelationTypeBase, kCsvRelationValueBase, kLongFamilyLast, ContainsWord, word);
}

const char* CsvContactLexer::GetWebsite(std::int32_t row, const char* word) {
    const char* cell = GetCell(row, kCsvWebPage);
    if (cell != nullptr || word == nullptr) {
        return cell;
    }
    return FamilyValue(row, kCsvWebsiteTypeBase, kCsvWebsiteValueBase, 9, ContainsWord, word);
}

// Needs the five single fields to be numbered in a row from firstCell as street, city, state,
// postal code and country, which holds for 11 to 15 and 32 to 36. Renumbering those enum values
// would mix up the parts.
void CsvContactLexer::GetAddress(std::int32_t row, std::int32_t firstCell, TypeTest test, const char* word,
                                 const char** out[5]) {
    // Each requested output is set here, so it is never left unset when no address type matches.
    for (std::int32_t k = 0; k < 5; ++k) {
        if (out[k] != nullptr) {
            *out[k] = GetCell(row, firstCell + k);
        }
    }
    std::int32_t n = 0;
    std::size_t index = 0;
    if (!FindInFamily(row, kCsvAddressTypeBase, 9, test, word, &n, &index)) {
        return;
    }
    // In the order of the out-texts: street, city, region, postal code, country.
    const std::int32_t bases[5] = {kCsvAddressStreetBase, kCsvAddressCityBase, kCsvAddressRegionBase,
                                   kCsvAddressPostalCodeBase, kCsvAddressCountryBase};
    // Only gaps are filled, so one address may combine single columns with family cells. All five
    // parts use the same N and position.
    for (std::int32_t k = 0; k < 5; ++k) {
        if (out[k] == nullptr || *out[k] != nullptr) {
            continue;
        }
        const char* value = CellValue(row, bases[k] + n, index);
        // A family without a street cell may still have the whole address in one text, which then
        // stands in for the street.
        if (k == 0 && value == nullptr) {
            value = CellValue(row, kCsvAddressFormattedBase + n, index);
        }
        *out[k] = value;
    }
}

void CsvContactLexer::GetHomeAddress(std::int32_t row, const char** street, const char** city,
                                     const char** region, const char** postalCode, const char** country) {
    const char** out[5] = {street, city, region, postalCode, country};
    GetAddress(row, kCsvHomeStreet, ContainsWord, "Home", out);
}

void CsvContactLexer::GetWorkAddress(std::int32_t row, const char** street, const char** city,
                                     const char** region, const char** postalCode, const char** country) {
    const char** out[5] = {street, city, region, postalCode, country};
    GetAddress(row, kCsvWorkStreet, IsWorkOrBusiness, nullptr, out);
}

void CsvContactLexer::GetMessengerIds(std::int32_t row, const char** yahoo, const char** google,
                                      const char** msn, const char** skype, const char** icq,
                                      const char** aim) {
    // The arrays below share this order, so index k means the same service in each of them.
    const char** out[6] = {yahoo, google, msn, skype, icq, aim};
    const std::int32_t cells[6] = {kCsvMessengerId, kCsvGoogleId, kCsvMsnId,
                                   kCsvSkypeId,     kCsvIcqId,    kCsvAimId};
    const char* services[6] = {"Yahoo!", "Google Talk", "MSN", "Skype", "ICQ", "AOL"};
    const char* ids[6] = {};
    for (std::int32_t k = 0; k < 6; ++k) {
        ids[k] = GetCell(row, cells[k]);
    }
    // Index 2 is MSN: "User 2" serves as its source under the same "no User 4" condition that
    // GetNickname applies to "User 1".
    if (ids[2] == nullptr && HasColumn(kCsvUserBase + 2) && !HasColumn(kCsvUserBase + 4)) {
        ids[2] = GetCell(row, kCsvUserBase + 2);
    }
    for (std::int32_t n = 1; n <= 9; ++n) {
        if (GetCell(row, kCsvImServiceBase + n) == nullptr || GetCell(row, kCsvImValueBase + n) == nullptr) {
            continue;
        }
        const std::vector<std::string> names = CellValues(row, kCsvImServiceBase + n);
        for (std::size_t position = 0; position < names.size(); ++position) {
            for (std::int32_t k = 0; k < 6; ++k) {
                // An ID that is already set is not replaced, so the single columns come before the
                // IM family and a lower N before a higher one. The service name must match as a
                // whole, apart from letter case.
                if (ids[k] == nullptr && EqualsNoCase(names[position], services[k])) {
                    ids[k] = CellValue(row, kCsvImValueBase + n, position);
                }
            }
        }
    }
    for (std::int32_t k = 0; k < 6; ++k) {
        if (out[k] != nullptr) {
            *out[k] = ids[k];
        }
    }
}

namespace {

// Three numbers of up to four digits, each followed by one separator character but the last;
// a negative number is no date.
bool ReadDateNumbers(const char* text, int* x, int* y, int* z, bool sameSeparators) {
    if (text == nullptr) {
        return false;
    }
    char s1 = 0;
    char s2 = 0;
    // "1990-05-12" gives 1990, 5 and 12. "19900512" fails, because the first separator swallows a
    // digit and the input ends after the second number. Text after the third number is ignored.
    if (std::sscanf(text, "%4d%c%4d%c%4d", x, &s1, y, &s2, z) != 5) {
        return false;
    }
    if (*x < 0 || *y < 0 || *z < 0) {
        return false;
    }
    return !sameSeparators || s1 == s2;
}

// The date of a row as three numbers: `monthFirst` tells whether the first is the month (the
// file's order fits the row) or the day (the row is read against the order).
struct BirthdayNumbers {
    int first;
    int second;
    int year;
    bool monthFirst;
};

bool ReadBirthday(const char* cell, int order, BirthdayNumbers* out);

}  // namespace

// Finds one order for the whole file: 1 is month, day, year; 2 is day, month, year; 3 is year,
// day, month; 4 is year, month, day. A row with a number too large for a month settles it; the
// others only leave a provisional order that later rows may change.
void CsvContactLexer::DecideDateOrder() {
    // Any value but 0 marks the order as decided, so RowBirthday does not scan the file again.
    dateOrder_ = 1;
    for (std::int32_t row = 0; row < RowCount(); ++row) {
        int x = 0;
        int y = 0;
        int z = 0;
        if (!ReadDateNumbers(GetCell(row, kCsvBirthday), &x, &y, &z, false)) {
            continue;
        }
        // Over 31 can only be a year. In the two numbers after it, the one above 12 must be the
        // day; with "1990-05-13" that is the third, so the order is 4.
        if (x > 31) {
            if (y > 12) {
                dateOrder_ = 3;
                return;
            }
            if (z > 12) {
                dateOrder_ = 4;
                return;
            }
            dateOrder_ = 3;
        } else if (z <= 31) {
            dateOrder_ = 1;
        } else {
            // The year is last here. "13/05/1990" must start with the day and settles order 2,
            // while "05/13/1990" settles order 1; "05/06/1990" leaves 1 as a guess and the scan
            // goes on.
            if (x > 12) {
                dateOrder_ = 2;
                return;
            }
            dateOrder_ = 1;
            if (y > 12) {
                return;
            }
        }
    }
}

namespace {

bool ReadBirthday(const char* cell, int order, BirthdayNumbers* out) {
    int x = 0;
    int y = 0;
    int z = 0;
    if (!ReadDateNumbers(cell, &x, &y, &z, true)) {
        return false;
    }
    int month = x;
    int day = y;
    int year = z;
    switch (order) {
        case 2:
            month = y, day = x, year = z;
            break;
        case 3:
            month = z, day = y, year = x;
            break;
        case 4:
            month = y, day = z, year = x;
            break;
        default:
            break;
    }
    // The file's order is accepted if month and day fit their upper limits. Short years are
    // completed: 9 becomes 2009 and 85 becomes 1985.
    if (month <= 12 && day <= 31) {
        if (year < 10) {
            year += 2000;
        } else if (year < 100) {
            year += 1900;
        }
        *out = BirthdayNumbers{month, day, year, true};
        return true;
    }
    int first = 0;
    int second = 0;
    // The row contradicts the file's order, so its own numbers show where the day is. Under order
    // 3, "1990-05-13" would give month 13; instead 13 goes first as the day and 5 second.
    if (x > 31) {
        year = x;
        first = z > 12 ? z : y;
        second = z > 12 ? y : z;
    } else {
        year = z;
        // Under order 2, "5/13/1990" does not fit; as 5 can be a month, the two are swapped to 13
        // and 5, again with the day first.
        const bool swap = z > 31 && x <= 12;
        first = swap ? y : x;
        second = swap ? x : y;
    }
    if (year <= 10) {
        year += 2000;
    } else if (year < 100) {
        year += 1900;
    }
    *out = BirthdayNumbers{first, second, year, false};
    return true;
}

}  // namespace

bool CsvContactLexer::RowBirthday(std::int32_t row, int numbers[3], bool* monthFirst) {
    const char* cell = GetCell(row, kCsvBirthday);
    int x = 0;
    int y = 0;
    int z = 0;
    if (!ReadDateNumbers(cell, &x, &y, &z, true)) {
        return false;
    }
    // Decided on the first readable birthday, when the rows are complete, since the scan looks at
    // the whole file.
    if (dateOrder_ == 0) {
        DecideDateOrder();
    }
    BirthdayNumbers read{};
    if (!ReadBirthday(cell, dateOrder_, &read)) {
        return false;
    }
    numbers[0] = read.first;
    numbers[1] = read.second;
    numbers[2] = read.year;
    *monthFirst = read.monthFirst;
    return true;
}

int CsvContactLexer::GetBirthday(std::int32_t row, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    // Cleared before anything can fail, so a return of -1 leaves an empty text.
    buffer[0] = '\0';
    int numbers[3] = {};
    bool monthFirst = false;
    if (!RowBirthday(row, numbers, &monthFirst)) {
        return -1;
    }
    // The full text with a four-digit year needs 11 bytes including its end; a smaller buffer gets
    // a shortened, still terminated text, and the result is 0 all the same.
    std::snprintf(buffer, size, "%02d/%02d/%d", numbers[0], numbers[1], numbers[2]);
    return 0;
}

// Uses monthFirst to undo the day-first form: 13, 5, 1990 with false gives month 5 and day 13. The
// outputs are written only on success.
int CsvContactLexer::GetBirthdayDate(std::int32_t row, int* year, int* month, int* day) {
    int numbers[3] = {};
    bool monthFirst = false;
    if (year == nullptr || month == nullptr || day == nullptr || !RowBirthday(row, numbers, &monthFirst)) {
        return -1;
    }
    *year = numbers[2];
    *month = monthFirst ? numbers[0] : numbers[1];
    *day = monthFirst ? numbers[1] : numbers[0];
    return 0;
}

}  // namespace sorvan
