/*
 * Checks the CSV contact lexer by parsing texts held in memory and comparing rows, header texts
 * and typed answers with what is expected. Most tests go through Parsed, which owns the text, the
 * stream over it and the lexer, and parses once on construction; the checks then ask the finished
 * lexer by row and field. Or turns null answers into text so that they compare and print like
 * other strings, and Answers collects the getters of one row into a map. FailingStream stands in
 * for a stream that breaks off midway. The last test generates random files, has Python write and
 * read them, and holds the lexer to Python's cells.
 */
#include "lib/mail/csv/csv_contact_lexer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/python_peer.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

// A lexer parsed over `text`, which it keeps alive.
struct Parsed {
    // The members are initialised in the order they are declared, so `source` takes its pointer
    // from `text` after the move, when the bytes are in their final place.
    explicit Parsed(std::string input)
        : text(std::move(input)), source(text.data(), static_cast<std::int64_t>(text.size())) {
        // The lexer reads from `source` by its address, so a Parsed has to stay where it was
        // built.
        lexer = CreateCsvContactLexer(&source);
        result = lexer->Parse();
    }
    // Keep the order text, source, lexer: each one uses the one before it, and destruction runs
    // backwards, so the lexer goes first and the text last.
    std::string text;
    ReadOnlyMemoryStream source;
    std::unique_ptr<CsvContactLexer> lexer;
    // What Parse returned: the tests expect 0 for an accepted file and -1 for a refused header or
    // a failed read.
    int result = 0;
};

// A null pointer becomes "(null)", since building a std::string from null is undefined. A cell
// that really held the text "(null)" would look the same, so no test data should use it.
std::string Or(const char* text) {
    return text != nullptr ? text : "(null)";
}

TEST(CsvContactLexerTest, FirstExample) {
    Parsed p("Name,E-mail Address,Mobile Phone\nAnn,a1,123\n");
    ASSERT_EQ(p.result, 0);
    ASSERT_EQ(p.lexer->RowCount(), 1);
    EXPECT_STREQ(p.lexer->GetGivenName(0), "Ann");
    EXPECT_STREQ(p.lexer->GetEmail(0, kCsvEmail1), "a1");
    EXPECT_STREQ(p.lexer->GetMobilePhone(0), "123");
    EXPECT_STREQ(p.lexer->GetColumnHeader(kCsvMobile), "Mobile Phone");
    // The file has no home phone column, so the field has no header text, although it is a valid
    // field.
    EXPECT_EQ(p.lexer->GetColumnHeader(kCsvHome), nullptr);
    // Row 1 is one past the single row stored. This and the next two lines check that a row or
    // field out of range is answered with null.
    EXPECT_EQ(p.lexer->GetCell(1, kCsvName), nullptr);
    EXPECT_EQ(p.lexer->GetCell(-1, kCsvName), nullptr);
    EXPECT_EQ(p.lexer->GetCell(0, kCsvFieldCount), nullptr);
}

// The dialect, row by row: each case gives the data lines after the header "Name,Email,Notes"
// and the cells of the rows stored.
TEST(CsvContactLexerTest, Dialect) {
    struct Case {
        const char* name;
        std::string data;
        std::vector<std::vector<std::string>> rows;  // "(null)" for an empty cell
    };
    const std::string n = "(null)";
    // Blanks after a separator are skipped and blanks before one are kept, so "a;  b ,c" gives "b
    // " with its blank. In the NUL case the length 6 is passed because a plain literal would end
    // at the NUL; GetCell returns a C string, so "a" is all that shows of the first cell, and "c"
    // in its own column proves that the NUL did not end the line.
    const Case cases[] = {
        {"semicolons and blanks beside separators", "a;  b ,c\n", {{"a", "b ", "c"}}},
        {"quotes, doubled quotes and separators in quotes",
         "\"Smith, John\",\"He said \"\"hi\"\"\"\n",
         {{"Smith, John", "He said \"hi\"", n}}},
        {"a line break inside quotes", "\"a\r\nb\",\"c\nd\"\r\n", {{"a\r\nb", "c\nd", n}}},
        {"CR LF and LF alike", "a\r\nb\nc\r\n", {{"a", n, n}, {"b", n, n}, {"c", n, n}}},
        {"the last line without a line break is stored", "a,b\nc,d", {{"a", "b", n}, {"c", "d", n}}},
        {"a last line of an empty cell", "a\n,", {{"a", n, n}, {n, n, n}}},
        {"empty lines add no row", "\n\na\n\n", {{"a", n, n}}},
        {"empty cells keep their column", ",,x\n;b\n", {{n, n, "x"}, {n, "b", n}}},
        {"up to 8 blanks beside a separator", "a        ,        b\n", {{"a        ", "b", n}}},
        {"a ninth blank belongs to the cell", "a,         b\n", {{"a", " b", n}}},
        {"a lone quote drops its line", "a,b\"c\nd\n", {{"d", n, n}}},
        {"a blank after a quoted cell drops its line", "\"a\" \nb\n", {{"b", n, n}}},
        {"a lone CR drops its line", "a\rb\nc\n", {{"c", n, n}}},
        {"cells beyond the header are ignored", "a,b,c,d,e\n", {{"a", "b", "c"}}},
        {"an empty quoted cell is an empty cell", "\"\",x\n", {{n, "x", n}}},
        {"single quotes and inner blanks stay", "'a b' , c\n", {{"'a b' ", "c", n}}},
        {"a quote that never closes drops its line only", "a,\"b\nc,d\ne\n", {{"c", "d", n}, {"e", n, n}}},
        {"NUL bytes are data", std::string("a\0b,c\n", 6), {{std::string("a"), "c", n}}},
    };
    // An ASSERT that fails returns from the whole test, so the cases after it do not run; the
    // trace names the case that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p("Name,Email,Notes\n" + c.data);
        ASSERT_EQ(p.result, 0);
        // Checked before the cells, as a dropped line shifts the rows after it: in "a,b\"c\nd\n"
        // the stored row 0 is the second data line.
        ASSERT_EQ(p.lexer->RowCount(), static_cast<std::int32_t>(c.rows.size()));
        // The fields in the order of the header "Name,Email,Notes". A header of plain "Email" is
        // looked up as kCsvEmail3, not as kCsvEmail1.
        const std::int32_t fields[] = {kCsvName, kCsvEmail3, kCsvNotes};
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            for (std::size_t k = 0; k < 3; ++k) {
                EXPECT_EQ(Or(p.lexer->GetCell(static_cast<std::int32_t>(r), fields[k])), c.rows[r][k])
                    << "row " << r << " cell " << k;
            }
        }
    }
}

TEST(CsvContactLexerTest, Headers) {
    struct Case {
        const char* name;
        std::string header;
        int result;
        std::int32_t field;      // a field to look up, or -1
        const char* columnText;  // its header text
    };
    // One known name is enough for a header to be accepted: "Name ,Email" passes through "Email",
    // while "Name " with its blank matches nothing and leaves kCsvName without a header. "Name"
    // and "Display Name" both stand for kCsvName, and the later one is kept. "Name,\n" passes but
    // "Name,,Email\n" does not, so an empty header cell is accepted just at the end of the row.
    const Case cases[] = {
        {"any letter case", "nAmE\n", 0, kCsvName, "nAmE"},
        {"quoted", "\"Mobile Phone\",x\n", 0, kCsvMobile, "Mobile Phone"},
        {"a missing closing quote", "\"Mobile Phone,x\n", 0, kCsvMobile, "Mobile Phone"},
        {"a missing opening quote", "Mobile Phone\",x\n", 0, kCsvMobile, "Mobile Phone"},
        {"a name must fill the cell", "Name ,Email\n", 0, kCsvName, nullptr},
        {"the later column wins", "Name,Display Name\n", 0, kCsvName, "Display Name"},
        {"the misspelt second address", "Seconday Email\n", 0, kCsvEmail2, "Seconday Email"},
        {"the alternate addresses", "Alternate Email 1,Alternate Email 2\n", 0, kCsvEmail1,
         "Alternate Email 2"},
        {"a family", "Phone 3 - Value\n", 0, kCsvPhoneValueBase + 3, "Phone 3 - Value"},
        {"user 5", "User 5\n", 0, kCsvUserBase + 5, "User 5"},
        {"only unknown names", "Foo,Bar\n", -1, -1, nullptr},
        {"N of 0 or 10, user 6", "Phone 0 - Type,Phone 10 - Type,User 6\n", -1, -1, nullptr},
        {"an empty header cell", "Name,,Email\n", -1, -1, nullptr},
        {"an empty first line", "\nName\n", -1, -1, nullptr},
        {"a lone CR", "Name\r,Email\n", -1, -1, nullptr},
        {"bytes after a quoted cell", "\"Name\"x\n", -1, -1, nullptr},
        {"an unknown cell with a trailing quote", "Name,Foo\"\n", -1, -1, nullptr},
        {"an unclosed quote on an unknown cell", "Name,\"Foo\n", -1, -1, nullptr},
        {"an unclosed quote, a name, then bytes", "\"Titleb,Name\n", -1, -1, nullptr},
        {"a trailing separator ends the row", "Name,\n", 0, kCsvName, "Name"},
        {"no line end after the header", "Name,Email", 0, kCsvName, "Name"},
        {"an unquoted header cell over 1024 bytes", "Name," + std::string(1025, 'x') + "\n", -1, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.header + "a,b,c\n");
        EXPECT_EQ(p.result, c.result);
        // A refused header leaves the lexer without rows, even though a data row follows it.
        if (c.result != 0) {
            EXPECT_EQ(p.lexer->RowCount(), 0);
        }
        // Cases with field -1 have nothing to look up. Both sides go through Or, so an expected
        // null compares by text and not by pointer.
        if (c.field >= 0) {
            EXPECT_EQ(Or(p.lexer->GetColumnHeader(c.field)), Or(c.columnText));
        }
    }
    // An input that ends inside the header row has no rows, whatever its names.
    Parsed unknown("Foo,Bar");
    // The same names followed by a line break are refused with -1 in the cases above; here the
    // input ends first, and that counts as an empty file, not as an error.
    EXPECT_EQ(unknown.result, 0);
    EXPECT_EQ(unknown.lexer->RowCount(), 0);
}

TEST(CsvContactLexerTest, Bounds) {
    // 1024 bytes in an unquoted cell; the 1025th drops the row.
    Parsed unquoted("Name\n" + std::string(1024, 'a') + "\n" + std::string(1025, 'b') + "\nc\n");
    // The row of 1025 bytes leaves no gap behind, so "c" moves up to index 1.
    ASSERT_EQ(unquoted.lexer->RowCount(), 2);
    EXPECT_EQ(std::strlen(unquoted.lexer->GetCell(0, kCsvName)), 1024U);
    EXPECT_STREQ(unquoted.lexer->GetCell(1, kCsvName), "c");

    // A quoted note of many lines up to 128 KiB is one cell; past it, its line is dropped and
    // the lines inside become rows as for a quote that never closes.
    std::string note;
    // Each line adds 38 bytes, so the loop stops after 2632 lines at 100016 bytes. That is far
    // past the 1024 bytes of an unquoted cell and still under the 128 KiB of a quoted one.
    while (note.size() < 100000) {
        note += "line of a long note, with \"\"quotes\"\"\r\n";
    }
    Parsed quoted("Name,Notes\nAnn,\"" + note + "\"\nBob\n");
    ASSERT_EQ(quoted.lexer->RowCount(), 2);
    std::string expected;
    // Undoes the doubling of quotes: one quote is copied and its twin skipped. This works because
    // quotes stand in `note` in pairs alone; each line of 38 bytes becomes 36.
    for (std::size_t k = 0; k < note.size(); ++k) {
        expected += note[k];
        if (note[k] == '"') {
            ++k;
        }
    }
    EXPECT_EQ(quoted.lexer->GetCell(0, kCsvNotes), expected);
    EXPECT_STREQ(quoted.lexer->GetCell(1, kCsvName), "Bob");

    // One byte over the bound before the line break is even reached.
    const std::string tooLong(CsvContactLexer::kMaxQuoted + 1, 'x');
    Parsed over("Name,Notes\nAnn,\"" + tooLong + "\nx\"\nBob\n");
    // The long line is dropped; "x\"" then fails on its own; Bob stands.
    ASSERT_EQ(over.lexer->RowCount(), 1);
    EXPECT_STREQ(over.lexer->GetCell(0, kCsvName), "Bob");
    // Exactly at the bound the cell is stored whole; the quotes around it do not count towards the
    // length.
    Parsed most("Name,Notes\nAnn,\"" + std::string(CsvContactLexer::kMaxQuoted, 'x') + "\"\n");
    ASSERT_EQ(most.lexer->RowCount(), 1);
    EXPECT_EQ(std::strlen(most.lexer->GetCell(0, kCsvNotes)),
              static_cast<std::size_t>(CsvContactLexer::kMaxQuoted));

    // 1024 columns; the 1025th header cell is ignored.
    std::string header = "Name";
    std::string row = "first";
    // k runs from 1 to 1024, so together with "Name" there are 1025 cells before "Email", which
    // makes it the 1026th.
    for (int k = 1; k < 1025; ++k) {
        header += ",c" + std::to_string(k);
        row += ",v" + std::to_string(k);
    }
    header += ",Email";
    row += ",mail";
    Parsed wide(header + "\n" + row + "\n");
    // Too many columns do not refuse the header: the ones within the bound still work, and "Email"
    // has no column, as the next check shows.
    ASSERT_EQ(wide.result, 0);
    EXPECT_EQ(wide.lexer->GetColumnHeader(kCsvEmail3), nullptr);
    EXPECT_STREQ(wide.lexer->GetCell(0, kCsvName), "first");

    // 32768 rows are kept, the rest ignored.
    std::string many = "Name\n";
    // Two rows more than are kept, so r32767 is the last one stored, and r32768 and r32769 are
    // ignored.
    for (int k = 0; k < 32770; ++k) {
        many += "r" + std::to_string(k) + "\n";
    }
    Parsed tall(many);
    ASSERT_EQ(tall.lexer->RowCount(), CsvContactLexer::kMaxRows);
    EXPECT_STREQ(tall.lexer->GetCell(32767, kCsvName), "r32767");
}

// A stream whose reads fail after the first: the rows read so far stand.
class FailingStream : public ReadOnlyMemoryStream {
public:
    using ReadOnlyMemoryStream::ReadOnlyMemoryStream;
    // The count goes up after the comparison, so the first call sees 0 and reads normally, and
    // each later call returns -1.
    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (reads_++ > 0) {
            return -1;
        }
        // The qualified name calls the base version directly; a plain Read would call this
        // override again.
        return ReadOnlyMemoryStream::Read(buffer, count);
    }

private:
    int reads_ = 0;
};

TEST(CsvContactLexerTest, FailingReadKeepsRows) {
    std::string text = "Name\n";
    // The text comes to 14895 bytes. It has to be longer than what the lexer asks for in its first
    // read, or all 2000 rows would arrive before the failure and the upper check below would fail.
    // Add rows if the lexer's buffer grows.
    for (int k = 0; k < 2000; ++k) {
        text += "row" + std::to_string(k) + "\n";
    }
    FailingStream source(text.data(), static_cast<std::int64_t>(text.size()));
    // Built directly, not through Parsed, because the stream has to be the failing one. `text` and
    // `source` are declared before the lexer and so outlive it.
    CsvContactLexer lexer(&source);
    // The failure is reported although rows were stored, so a caller that gets -1 may still find
    // rows to use.
    EXPECT_EQ(lexer.Parse(), -1);
    EXPECT_GT(lexer.RowCount(), 0);
    EXPECT_LT(lexer.RowCount(), 2000);
    EXPECT_STREQ(lexer.GetCell(0, kCsvName), "row0");
    EXPECT_EQ(lexer.Parse(), -1);  // one parse per lexer
}

// Every getter's answer for a row, by name; "(null)" for none, out-texts joined with "|".
std::map<std::string, std::string> Answers(CsvContactLexer& lexer, std::int32_t row) {
    std::map<std::string, std::string> answers;
    answers["given"] = Or(lexer.GetGivenName(row));
    answers["prefix"] = Or(lexer.GetNamePrefix(row));
    answers["job title"] = Or(lexer.GetJobTitle(row));
    answers["nickname"] = Or(lexer.GetNickname(row));
    answers["mobile"] = Or(lexer.GetMobilePhone(row));
    answers["home phone"] = Or(lexer.GetHomePhone(row));
    answers["work phone"] = Or(lexer.GetWorkPhone(row));
    answers["work fax"] = Or(lexer.GetWorkFax(row));
    answers["email 7"] = Or(lexer.GetEmail(row, kCsvEmail1));
    answers["email 24"] = Or(lexer.GetEmail(row, kCsvEmail3));
    answers["email 38"] = Or(lexer.GetEmail(row, kCsvEmail2));
    // One call has to serve both layouts: the field stands for the single column, and the text is
    // the type to look for in cells such as "Relation 1 - Type".
    answers["spouse"] = Or(lexer.GetRelated(row, kCsvSpouse, "Spouse"));
    answers["manager"] = Or(lexer.GetRelated(row, kCsvManager, "Manager"));
    answers["assistant"] = Or(lexer.GetRelated(row, kCsvAssistant, "Assistant"));
    answers["website work"] = Or(lexer.GetWebsite(row, "Work"));
    answers["website home"] = Or(lexer.GetWebsite(row, "Home"));
    // The three getters below share this array, so each has to write all its out-texts, null
    // included. One that it left alone would show the text of the call before: a messenger entry
    // left alone at position 0 would read as the work street.
    const char* out[6] = {};
    // Captures the array by reference, so each use reads what the latest getter wrote. The count
    // has to match the number of pointers passed to that getter.
    auto joined = [&out](int count) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            text += (k ? "|" : "") + Or(out[k]);
        }
        return text;
    };
    // The out-texts are street, city, region, postal code and country, in this order for both
    // addresses.
    lexer.GetHomeAddress(row, &out[0], &out[1], &out[2], &out[3], &out[4]);
    answers["home address"] = joined(5);
    lexer.GetWorkAddress(row, &out[0], &out[1], &out[2], &out[3], &out[4]);
    answers["work address"] = joined(5);
    // The order of the out-texts is Yahoo, Google, MSN, Skype, ICQ, AIM, as the expected strings
    // in the test below show.
    lexer.GetMessengerIds(row, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
    answers["messenger"] = joined(6);
    return answers;
}

// The getters on the single-column layout, on the numbered families (types and values paired
// by position in ":::" cells), and the "Messenger ID" and "User N" columns.
TEST(CsvContactLexerTest, GettersOnBothLayouts) {
    struct Case {
        const char* name;
        std::string csv;
        std::map<std::string, std::string> expected;  // the answers that are not "(null)"
    };
    const Case cases[] = {
        {"single columns",
         "Title,First Name,Middle Name,Last Name,Suffix,Nickname,E-mail Address,E-mail 2 Address,"
         "E-mail 3 Address,Mobile Phone,Home Phone,Business Phone,Business Fax,Home Street,Home City,"
         "Home State,Home Postal Code,Home Country,Business Street,Business City,Business State,"
         "Business Postal Code,Business Country,Web Page,Spouse,Manager's Name,Assistant's Name,Job Title,"
         "Google ID,MSN ID,ICQ ID,AIM ID,Skype ID\n"
         "Dr.,Ann,B,Cole,Jr.,annie,a@x.org,w@x.org,h@x.org,111,222,333,444,1 Home St,Hometown,HS,11111,"
         "Homeland,2 Work Rd,Worktown,WS,22222,Workland,http://x.org,Sam,Max,Amy,Chief,g1,m1,i1,a1,s1\n",
         {{"given", "Ann"},
          {"prefix", "Dr."},
          {"job title", "Chief"},
          {"nickname", "annie"},
          {"mobile", "111"},
          {"home phone", "222"},
          {"work phone", "333"},
          {"work fax", "444"},
          {"email 7", "a@x.org"},
          {"email 38", "w@x.org"},
          {"email 24", "h@x.org"},
          {"spouse", "Sam"},
          {"manager", "Max"},
          {"assistant", "Amy"},
          {"website work", "http://x.org"},
          {"website home", "http://x.org"},
          {"home address", "1 Home St|Hometown|HS|11111|Homeland"},
          {"work address", "2 Work Rd|Worktown|WS|22222|Workland"},
          {"messenger", "(null)|g1|m1|s1|i1|a1"}}},
        {"numbered families",
         "Name,Given,Family,E-mail 1 - Type,E-mail 1 - Value,E-mail 2 - Type,E-mail 2 - Value,"
         "Phone 1 - Type,Phone 1 - Value,Phone 2 - Type,Phone 2 - Value,Address 1 - Type,"
         "Address 1 - Formatted,Address 1 - Street,Address 1 - City,Address 1 - Region,"
         "Address 1 - Postal Code,Address 1 - Country,Relation 1 - Type,Relation 1 - Value,"
         "Website 1 - Type,Website 1 - Value,IM 1 - Service,IM 1 - Value,Organization 1 - Title,User 1\n"
         "Ann Cole,,Cole,* Home ::: Work,h@x.org ::: w@x.org,Other,o@x.org,"
         "Work ::: Mobile,555 ::: 666,Home ::: Work Fax,777 ::: 888,Work ::: Home,"
         "Formatted work ::: Formatted home,::: 9 Home Rd,Worktown ::: Hometown,WR ::: HR,1 ::: 2,WL ::: HL,"
         "Manager ::: Spouse,Max ::: Sam,Home ::: Work,http://h ::: http://w,"
         "Skype ::: Yahoo! ::: AOL,sk ::: ya ::: ao,Chief,annie\n",
         // "Mobile" is the second type of "Phone 1", so its value is the second, "666"; the work
         // street is empty at its position, so the formatted address stands in.
         {{"given", "Ann Cole"},
          {"job title", "Chief"},
          {"nickname", "annie"},
          {"mobile", "666"},
          {"work phone", "555"},
          {"home phone", "777"},
          {"work fax", "888"},
          {"email 7", "h@x.org"},
          {"email 24", "h@x.org"},
          {"email 38", "w@x.org"},
          {"spouse", "Sam"},
          {"manager", "Max"},
          {"website work", "http://w"},
          {"website home", "http://h"},
          {"home address", "9 Home Rd|Hometown|HR|2|HL"},
          {"work address", "Formatted work|Worktown|WR|1|WL"},
          {"messenger", "ya|(null)|(null)|sk|(null)|ao"}}},
        {"Messenger ID keeps the job title in Title",
         "Title,Name,Messenger ID,User 2\nChief,Ann,ya1,msn1\n",
         {{"given", "Ann"}, {"job title", "Chief"}, {"messenger", "ya1|(null)|msn1|(null)|(null)|(null)"}}},
        {"User 1 and User 2 stand in only without User 4",
         "Name,User 1,User 2,User 4\nAnn,nick,msn,four\n",
         {{"given", "Ann"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.csv);
        ASSERT_EQ(p.result, 0);
        // Called for the names alone, so that a getter added to Answers is expected to be null in
        // each case that does not mention it. The loop below replaces the values.
        std::map<std::string, std::string> expected = Answers(*p.lexer, -1);
        // The null texts have to match the counts given to `joined`: five for an address, six for
        // the messengers.
        for (auto& [name, value] : expected) {
            value = name == "home address" || name == "work address" ? "(null)|(null)|(null)|(null)|(null)"
                    : name == "messenger" ? "(null)|(null)|(null)|(null)|(null)|(null)"
                                          : "(null)";
        }
        for (const auto& [name, value] : c.expected) {
            // A name that Answers does not use would be added as a new entry and make the
            // comparison fail, so a misspelt name in a case does not pass unnoticed.
            expected[name] = value;
        }
        const std::map<std::string, std::string> first = Answers(*p.lexer, 0);
        EXPECT_EQ(first, expected);
        // The getters leave the cells as they were read: asking again gives the same answers.
        EXPECT_EQ(Answers(*p.lexer, 0), first);
        // Each case has one data row, so row 1 is past the end and has to answer just as row -1
        // does.
        EXPECT_EQ(Answers(*p.lexer, 1), Answers(*p.lexer, -1));
    }
    // Index 1 has to remain the case of the numbered families, whose cells hold several values
    // each.
    Parsed families(cases[1].csv);
    EXPECT_STREQ(families.lexer->GetCell(0, kCsvPhoneValueBase + 1), "555 ::: 666");
    EXPECT_STREQ(families.lexer->GetCell(0, kCsvImServiceBase + 1), "Skype ::: Yahoo! ::: AOL");
    // The answers are dropped; the call is here for what it might do to the cells. A getter that
    // cut "555 ::: 666" in place would leave "555" for the checks that follow.
    Answers(*families.lexer, 0);
    EXPECT_STREQ(families.lexer->GetCell(0, kCsvPhoneValueBase + 1), "555 ::: 666");
    EXPECT_STREQ(families.lexer->GetCell(0, kCsvImServiceBase + 1), "Skype ::: Yahoo! ::: AOL");
}

TEST(CsvContactLexerTest, BirthdayOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> cells;  // the Birthday cell of each row
        std::vector<std::string> texts;  // GetBirthday of each row, "-" for -1
    };
    // The order of day and month belongs to the file, not to the row, so a later row decides for
    // earlier ones: "25/12/1990" can only be day first, and "05/06/1990" before it then reads as 5
    // June, "06/05/1990". The texts are month/day/year with a four-digit year; 90 becomes 1990 and
    // 05 becomes 2005.
    const Case cases[] = {
        {"the first decisive row orders the file",
         {"12/25/1990", "25.12.1990"},
         {"12/25/1990", "25/12/1990"}},
        {"day first decided by a day above 12", {"05/06/1990", "25/12/1990"}, {"06/05/1990", "12/25/1990"}},
        {"year first, then day", {"1990-25-12", "1990-05-06"}, {"12/25/1990", "06/05/1990"}},
        {"year first, then month", {"1990/12/25", "1990/05/06"}, {"12/25/1990", "05/06/1990"}},
        {"two-digit years", {"12/25/90", "01/02/05"}, {"12/25/1990", "01/02/2005"}},
        {"undecided rows keep order 1", {"01/02/1990"}, {"01/02/1990"}},
        {"separators must agree", {"12/25-1990"}, {"-"}},
        {"not a date", {"soon"}, {"-"}},
        {"a negative number", {"-1/02/1990"}, {"-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "Name,Birthday\n";
        for (const std::string& cell : c.cells) {
            // The dates hold neither a comma nor a semicolon, so they need no quotes. The "x"
            // fills the Name column before them.
            text += "x," + cell + "\n";
        }
        Parsed p(text);
        ASSERT_EQ(p.lexer->RowCount(), static_cast<std::int32_t>(c.cells.size()));
        for (std::size_t r = 0; r < c.texts.size(); ++r) {
            // Filled beforehand so that a failing call is seen to empty the buffer and not merely
            // to leave it alone.
            char buffer[32] = "junk";
            const int result = p.lexer->GetBirthday(static_cast<std::int32_t>(r), buffer, sizeof buffer);
            EXPECT_EQ(result == 0 ? std::string(buffer) : "-", c.texts[r]) << "row " << r;
            if (result != 0) {
                EXPECT_STREQ(buffer, "");
            }
        }
    }
    Parsed order("Name,Birthday\nx,05/06/1990\ny,25/12/1990\n");
    int year = 0;
    int month = 0;
    int day = 0;
    ASSERT_EQ(order.lexer->GetBirthdayDate(0, &year, &month, &day), 0);
    // Packs the date into one number, as month and day take two digits each: day first,
    // "05/06/1990" gives 19900000 + 600 + 5.
    EXPECT_EQ(year * 10000 + month * 100 + day, 19900605);
    ASSERT_EQ(order.lexer->GetBirthdayDate(1, &year, &month, &day), 0);
    EXPECT_EQ(year * 10000 + month * 100 + day, 19901225);
    Parsed fallback("Name,Birthday\nx,12/25/1990\ny,25.12.1990\n");
    // The first row makes the file month first, which would give "25.12.1990" a month 25.
    // GetBirthdayDate then swaps the two and answers 25 December, while GetBirthday keeps the
    // order and writes "25/12/1990" for the same cell.
    ASSERT_EQ(fallback.lexer->GetBirthdayDate(1, &year, &month, &day), 0);
    EXPECT_EQ(year * 10000 + month * 100 + day, 19901225);
}

// Random rows written by Python's csv.writer (one separator per file, LF or CR LF, with or
// without a final line break) read back to the cells Python's csv.reader gives. Kept out of the
// cells, as the dialect differs there: the other separator unquoted, blanks beside a separator
// and cells of blanks alone, a bare CR, NUL. Empty cells read as null.
TEST(CsvContactPeerTest, CellsOfPythonsCsv) {
    // A fixed seed repeats the same files on each run. The numbers are taken with % straight from
    // the generator, whose sequence the standard fixes, unlike the results of its distributions.
    const unsigned seed = 164;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Runs parallel to `fields`: column k of a file has headers[k] and is read back through
    // fields[k]. Change both together, and the 8 that bounds the column count with them.
    const char* headers[] = {"Name",       "Email",     "Notes",     "Company",
                             "Department", "Home City", "Work City", "Spouse"};
    const std::int32_t fields[] = {kCsvName,       kCsvEmail3,   kCsvNotes,    kCsvCompany,
                                   kCsvDepartment, kCsvHomeCity, kCsvWorkCity, kCsvSpouse};
    struct File {
        char separator;
        std::string request;
        std::size_t columns;
    };
    std::vector<File> files;
    std::string requests;
    for (int f = 0; f < 60; ++f) {
        File file;
        file.separator = f % 2 == 0 ? ',' : ';';
        const char other = file.separator == ',' ? ';' : ',';
        file.columns = 1 + rng() % 8;
        // Rows are joined by "/" and cells by ".", with the header as the first row. The cells are
        // in hex, so their own separators and line breaks cannot be taken for those of the
        // request.
        std::string rows;
        for (std::size_t k = 0; k < file.columns; ++k) {
            rows += (k ? "." : "") + testing::PeerHex(std::string(headers[k]));
        }
        const int rowCount = 1 + static_cast<int>(rng() % 12);
        for (int r = 0; r < rowCount; ++r) {
            rows += "/";
            // A row may have fewer cells than the header, which tests that missing cells at its
            // end read as null.
            const std::size_t cells = 1 + rng() % file.columns;
            for (std::size_t k = 0; k < cells; ++k) {
                std::string cell;
                const unsigned kind = rng() % 10;
                // One cell in ten is long, 2000 to 61999 bytes, one in ten is empty, and the rest
                // have up to 29 bytes. Even if each byte were a quote and doubled, a long cell
                // would stay under the 128 KiB bound.
                const std::size_t length = kind == 0 ? 2000 + rng() % 60000 : kind == 1 ? 0 : rng() % 30;
                for (std::size_t i = 0; i < length; ++i) {
                    static const char alphabet[] = "abcXYZ019 .,;\"\r\n\t\x80\xff:'-";
                    // The size less one leaves out the literal's closing NUL, which must not get
                    // into a cell.
                    char c = alphabet[rng() % (sizeof alphabet - 1)];
                    if (c == other) {
                        // The lexer splits at both separators, but Python's writer quotes a cell
                        // for its own one, so the other would stand bare and split the cell here.
                        c = 'o';
                    }
                    cell += c;
                }
                // A long cell is quoted by the writer, as unquoted cells end at 1024 bytes; so is a
                // cell with a CR, which the writer leaves bare in LF files (a lone CR then ends a
                // row for Python's reader and spoils it here).
                if (length > 1024 || cell.find('\r') != std::string::npos) {
                    // A quote in the cell makes the writer put the whole cell in quotes, where a
                    // CR is data and the larger bound applies.
                    cell += '"';
                }
                // Blanks at the start of a cell, or blanks alone, read otherwise here.
                if (!cell.empty() && cell.front() == ' ') {
                    cell.front() = 'b';
                }
                rows += (k ? "." : "") + testing::PeerHex(cell);
            }
        }
        const char* eol = rng() % 2 ? "lf" : "crlf";
        const char* final = rng() % 3 ? "1" : "0";
        requests += std::string("write ") + file.separator + " " + eol + " " + final + " " + rows + "\n";
        files.push_back(file);
    }
    const auto written = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CSV_PEER, requests);
    // Answers are matched to files by position, so a missing or extra one would shift all that
    // follow.
    ASSERT_EQ(written.size(), files.size());
    std::string reads;
    for (std::size_t f = 0; f < files.size(); ++f) {
        // The written file goes back as the hex text it came in; it is decoded further down for
        // the lexer.
        reads += std::string("read ") + files[f].separator + " " + written[f] + "\n";
    }
    const auto expected = testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_CSV_PEER, reads);
    ASSERT_EQ(expected.size(), files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        Parsed p(testing::PeerUnhex(written[f]));
        ASSERT_EQ(p.result, 0);
        // Python's rows, the header first.
        std::vector<std::vector<std::string>> rows;
        std::size_t start = 0;
        const std::string& answer = expected[f];
        while (start <= answer.size()) {
            // Without a further "/", find gives npos, and the minimum turns that into the end of
            // the answer.
            const std::size_t end = std::min(answer.find('/', start), answer.size());
            std::vector<std::string> cells;
            std::size_t cellStart = start;
            // With <= an empty piece at the end still counts as a cell. For "61.62/63" the first
            // row ends at 5: the cells are 0 to 2 and 3 to 5, then cellStart is 6 and the loop
            // ends.
            while (cellStart <= end) {
                // The next "." may belong to a later row: in "61/62.63" it is at 5 while the first
                // row ends at 2, so it is cut back to the row's end.
                const std::size_t cellEnd = std::min(answer.find('.', cellStart), end);
                const std::string hex = answer.substr(cellStart, cellEnd - cellStart);
                cells.push_back(hex == "-" ? std::string() : testing::PeerUnhex(hex));
                cellStart = cellEnd + 1;
            }
            rows.push_back(std::move(cells));
            start = end + 1;
        }
        // Python counts the header as a row and the lexer does not; hence the one added here and
        // the r - 1 below.
        ASSERT_EQ(p.lexer->RowCount() + 1, static_cast<std::int32_t>(rows.size()));
        for (std::size_t r = 1; r < rows.size(); ++r) {
            for (std::size_t k = 0; k < files[f].columns; ++k) {
                // Python's reader gives a short row as it is, so cells past its end are expected
                // to be empty.
                const std::string want = k < rows[r].size() ? rows[r][k] : std::string();
                const char* got = p.lexer->GetCell(static_cast<std::int32_t>(r - 1), fields[k]);
                EXPECT_EQ(got != nullptr ? std::string(got) : std::string(), want)
                    << "row " << r << " cell " << k;
                // The comparison above treats null and an empty string alike; this one insists
                // that an empty cell is null.
                if (got != nullptr) {
                    EXPECT_FALSE(want.empty());
                }
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
