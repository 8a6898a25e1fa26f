/*
 * Answers for a charset name with the other name it goes by, from one table of literal pairs. The
 * first call to either public function turns the rows into an ordered map whose keys ignore ASCII
 * case, with each row entered in both directions; later calls only read that map. Because a key
 * keeps the first value it was given, the order of the rows decides which alias a charset maps
 * back to. Keys and values alike point into the string literals, so nothing is copied and no
 * result needs freeing.
 */
#include "lib/mail/charset_alias.h"

#include <map>
#include <string_view>

#include "lib/base/text/ascii_case.h"

namespace sorvan {

namespace {

// One pair of names. The map built from the rows keeps views and pointers to these characters and
// not copies, so both must be strings that live as long as the program, as literals do.
struct AliasRow {
    // Should be unique among all rows, ignoring case: a second row with the same alias would be
    // dropped silently when the map is built, and its charset would not be reached by that alias.
    const char* alias;
    // Spelled the same way throughout a group, save for case. A different spelling would become a
    // key of its own and split the group in two.
    const char* charset;
};

// Grouped by charset; within a group the first alias is the one the charset maps back to.
constexpr AliasRow kAliasRows[] = {
    {"5601", "EUC-KR"},
    {"csksc56011987", "EUC-KR"},
    {"csueckr", "EUC-KR"},
    {"iso-ir-149", "EUC-KR"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"646", "us-ascii"},
    {"ansi_x3.4-1968", "us-ascii"},
    {"ascii", "us-ascii"},
    {"850", "IBM850"},
    {"cp850", "IBM850"},
    {"csIBM850", "IBM850"},
    {"852", "IBM852"},
    {"cp852", "IBM852"},
    {"csIBM852", "IBM852"},
    {"855", "IBM855"},
    {"cp855", "IBM855"},
    {"csIBM855", "IBM855"},
    {"857", "IBM857"},
    {"cp857", "IBM857"},
    {"csIBM857", "IBM857"},
    {"862", "IBM862"},
    {"cp862", "IBM862"},
    {"csIBM862", "IBM862"},
    {"864", "IBM864"},
    {"cp864", "IBM864"},
    {"csIBM864", "IBM864"},
    {"864i", "IBM864i"},
    {"cp864i", "IBM864i"},
    {"csibm864i", "IBM864i"},
    {"866", "IBM866"},
    {"cp-866", "IBM866"},
    {"cp866", "IBM866"},
    {"csIBM866", "IBM866"},
    {"cp1250", "windows-1250"},
    {"x-cp1250", "windows-1250"},
    {"ansi-1251", "windows-1251"},
    {"cp1251", "windows-1251"},
    {"x-cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"x-cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"x-cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"x-cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"x-cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"x-cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"x-cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"x-cp1258", "windows-1258"},
    {"ibm874", "windows-874"},
    {"cp819", "ISO-8859-1"},
    {"csisolatin1", "ISO-8859-1"},
    {"ibm819", "ISO-8859-1"},
    {"iso-ir-100", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"csisolatin2", "ISO-8859-2"},
    {"iso-ir-101", "ISO-8859-2"},
    {"l2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"iso-ir-109", "ISO-8859-3"},
    {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"iso-ir-110", "ISO-8859-4"},
    {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"cyrillic", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"},
    {"asmo-708", "ISO-8859-6"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"ecma-114", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"},
    {"csiso88596e", "ISO-8859-6-E"},
    {"csiso88596i", "ISO-8859-6-I"},
    {"csisolatingreek", "ISO-8859-7"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"greek", "ISO-8859-7"},
    {"iso-ir-126", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"hebrew", "ISO-8859-8"},
    {"iso-ir-138", "ISO-8859-8"},
    {"visual", "ISO-8859-8"},
    {"csiso88598e", "ISO-8859-8-E"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin5", "ISO-8859-9"},
    {"iso-ir-148", "ISO-8859-9"},
    {"l5", "ISO-8859-9"},
    {"latin5", "ISO-8859-9"},
    {"csisolatin6", "ISO-8859-10"},
    {"iso-ir-157", "ISO-8859-10"},
    {"l6", "ISO-8859-10"},
    {"latin6", "ISO-8859-10"},
    {"csiso111ecmacyrillic", "ISO-IR-111"},
    {"ecma-cyrillic", "ISO-IR-111"},
    {"csiso103t618bit", "T.61-8bit"},
    {"iso-ir-103", "T.61-8bit"},
    {"t.61", "T.61-8bit"},
    {"chinese", "GB2312"},
    {"csgb2312", "GB2312"},
    {"csiso58gb231280", "GB2312"},
    {"gb_2312-80", "GB2312"},
    {"iso-ir-58", "GB2312"},
    {"zh_cn.euc", "GB2312"},
    {"gbk", "x-gbk"},
    {"csbig5", "Big5"},
    {"x-x-big5", "Big5"},
    {"zh_tw-big5", "Big5"},
    {"cns11643", "x-euc-tw"},
    {"zh_tw-euc", "x-euc-tw"},
    {"cseucjpkdfmtjapanese", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"csshiftjis", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"csiso2022jp2", "ISO-2022-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"iso-2022-jp-2", "ISO-2022-JP"},
    {"csiso2022kr", "ISO-2022-KR"},
    {"iso-2022-cn-ext", "ISO-2022-CN"},
    {"ks_c_5601-1987", "x-windows-949"},
    {"csMacintosh", "x-mac-roman"},
    {"macintosh", "x-mac-roman"},
    {"mac", "x-mac-roman"},
    {"csunicode11", "UTF-16BE"},
    {"csunicodeascii", "UTF-16BE"},
    {"csunicodelatin1", "UTF-16BE"},
    {"csunicode", "UTF-16BE"},
    {"iso-10646-j-1", "UTF-16BE"},
    {"iso-10646-ucs-2", "UTF-16BE"},
    {"iso-10646-ucs-basic", "UTF-16BE"},
    {"iso-10646-unicode-latin1", "UTF-16BE"},
    {"iso-10646", "UTF-16BE"},
    {"x-iso-10646-ucs-2-be", "UTF-16BE"},
    {"x-iso-10646-ucs-2-le", "UTF-16LE"},
    {"iso-10646-ucs-4", "UTF-32BE"},
    {"x-iso-10646-ucs-4-be", "UTF-32BE"},
    {"x-iso-10646-ucs-4-le", "UTF-32LE"},
    {"csunicode11utf7", "UTF-7"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"unicode-2-0-utf-7", "UTF-7"},
    {"x-unicode-2-0-utf-7", "UTF-7"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"csviqr", "VIQR"},
    {"csviscii", "VISCII"},
};

using AliasMap = std::map<std::string_view, const char*, AsciiLessIgnoreCase>;

// Built on first use (a thread-safe static) and released at exit.
const AliasMap& Aliases() {
    // The lambda fills a local map and hands it over whole, so the static can be const from the
    // start. Nothing changes it afterwards, which is why concurrent lookups need no lock.
    static const AliasMap map = [] {
        AliasMap built;
        // Rows are taken from top to bottom, and this order is part of the result: moving a row to
        // the head of its group changes what the charset itself maps to.
        for (const AliasRow& row : kAliasRows) {
            // emplace keeps the first value of a key already present.
            built.emplace(row.alias, row.charset);
            // The way back. The row "5601" enters "EUC-KR" with the value "5601"; the next row,
            // "csksc56011987", offers "EUC-KR" again and is ignored, so the charset still answers
            // "5601".
            built.emplace(row.charset, row.alias);
        }
        return built;
    }();
    // The reference stays valid until the static is destroyed at exit, so callers may hold on to
    // it during a lookup without copying the map.
    return map;
}

}  // namespace

// Takes a single step through the map and does not follow the answer further. Two steps need not
// lead back to the start: "ksc5601" gives "EUC-KR", and "EUC-KR" gives "5601".
const char* CharsetAliasLookup(const char* name) {
    // Must come before the string_view is made, since building one from a null pointer is
    // undefined.
    if (name == nullptr) {
        return nullptr;
    }
    const AliasMap& map = Aliases();
    // The view ends at the terminating NUL and is compared whole, so "latin" does not find
    // "latin1". An empty name is an ordinary key that no row holds, and so it is simply not found.
    const auto found = map.find(std::string_view(name));
    // The result is a NUL-terminated literal that can be passed straight to a C interface.
    return found == map.end() ? nullptr : found->second;
}

// Counts map keys and not rows: a charset with eight aliases adds nine keys. A repeated name is
// counted once, which makes the figure useful for noticing a duplicate row.
std::size_t CharsetAliasKeyCount() {
    return Aliases().size();
}

}  // namespace sorvan
