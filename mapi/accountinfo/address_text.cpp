/*
 * Builds one text from five address parts and takes such a text apart again, working from its end.
 * ComposeAddressText only concatenates, while SplitAddressText guesses: it peels country, postal
 * code, state and city off the last line in that fixed order and leaves the remainder as street.
 * The two are therefore not exact inverses. The country test leans on the calling-code table, the
 * state test on the table below.
 */
#include "mapi/accountinfo/address_text.h"

#include <string>
#include <vector>

#include "mapi/accountinfo/country_tables.h"
#include "mapi/values/common_text.h"

namespace sorvan {

namespace {

struct UsState {
    const char16_t* name;
    const char16_t* code;
};

constexpr UsState kUsStates[] = {
    {u"Alabama", u"AL"},        {u"Alaska", u"AK"},        {u"Arizona", u"AZ"},
    {u"Arkansas", u"AR"},       {u"California", u"CA"},    {u"Colorado", u"CO"},
    {u"Connecticut", u"CT"},    {u"Delaware", u"DE"},      {u"Florida", u"FL"},
    {u"Georgia", u"GA"},        {u"Hawaii", u"HI"},        {u"Idaho", u"ID"},
    {u"Illinois", u"IL"},       {u"Indiana", u"IN"},       {u"Iowa", u"IA"},
    {u"Kansas", u"KS"},         {u"Kentucky", u"KY"},      {u"Louisiana", u"LA"},
    {u"Maine", u"ME"},          {u"Maryland", u"MD"},      {u"Massachusetts", u"MA"},
    {u"Michigan", u"MI"},       {u"Minnesota", u"MN"},     {u"Mississippi", u"MS"},
    {u"Missouri", u"MO"},       {u"Montana", u"MT"},       {u"Nebraska", u"NE"},
    {u"Nevada", u"NV"},         {u"New Hampshire", u"NH"}, {u"New Jersey", u"NJ"},
    {u"New Mexico", u"NM"},     {u"New York", u"NY"},      {u"North Carolina", u"NC"},
    {u"North Dakota", u"ND"},   {u"Ohio", u"OH"},          {u"Oklahoma", u"OK"},
    {u"Oregon", u"OR"},         {u"Pennsylvania", u"PA"},  {u"Rhode Island", u"RI"},
    {u"South Carolina", u"SC"}, {u"South Dakota", u"SD"},  {u"Tennessee", u"TN"},
    {u"Texas", u"TX"},          {u"Utah", u"UT"},          {u"Vermont", u"VT"},
    {u"Virginia", u"VA"},       {u"Washington", u"WA"},    {u"West Virginia", u"WV"},
    {u"Wisconsin", u"WI"},      {u"Wyoming", u"WY"},
};
static_assert(std::size(kUsStates) == 50);

// `separators` is a set of characters, and runs of them yield no empty pieces, so a text of
// separators alone gives an empty vector.
std::vector<std::u16string> Split(const std::u16string& text, const char16_t* separators) {
    std::vector<std::u16string> pieces;
    (void)SplitString(text.c_str(), separators, &pieces);
    return pieces;
}

// Removes all occurrences, not just the last one. The empty check matters: an empty part is found
// at once, erases nothing and would loop forever.
void EraseAll(std::u16string& line, const std::u16string& part) {
    if (part.empty()) {
        return;
    }
    for (std::size_t at = line.find(part); at != std::u16string::npos; at = line.find(part, at)) {
        line.erase(at, part.size());
    }
}

}  // namespace

const char16_t* UsStateName(std::size_t index) {
    return index < std::size(kUsStates) ? kUsStates[index].name : nullptr;
}

// The length picks the column to compare: "ny" is tried against codes, "NYC" against names.
// Nothing is trimmed, so "Ohio " fails.
bool IsUsState(std::u16string_view text) {
    for (const UsState& state : kUsStates) {
        if (EqualIgnoringCase(text, text.size() == 2 ? state.code : state.name)) {
            return true;
        }
    }
    return false;
}

std::u16string ComposeAddressText(const AddressParts& parts) {
    std::u16string text = parts.street;
    if (!parts.street.empty()) {
        text += u"\r\n";
    }
    text += parts.city;
    if (!parts.city.empty()) {
        text += u",";
    }
    text += parts.state;
    if (!parts.state.empty()) {
        text += u",";
    }
    text += parts.postalCode;
    if (parts.postalCode.size() > 2) {
        text += u"\r\n";
    }
    text += parts.country;
    return text;
}

AddressParts SplitAddressText(std::u16string_view text) {
    AddressParts parts;
    std::vector<std::u16string> lines = Split(std::u16string(text), u"\r\n");
    if (lines.empty()) {
        return parts;
    }
    // Taken before a country line is dropped, so "Road 1\r\nChad" still counts as two lines and
    // "Road" may become the city.
    const bool oneLine = lines.size() == 1;
    // The whole line is tried first, which is how a country name of several words is recognised.
    if (const std::u16string last = TrimSeparators(lines.back().c_str()); CallingCodeForCountry(last) != -1) {
        parts.country = last;
        lines.pop_back();
    }
    if (!lines.empty()) {
        std::vector<std::u16string> tokens = Split(lines.back(), u" ,;");
        if (parts.country.empty() && !tokens.empty() && CallingCodeForCountry(tokens.back()) != -1) {
            parts.country = tokens.back();
            tokens.pop_back();
        }
        if (!tokens.empty() && IsAllDigits(tokens.back().c_str()) != 0) {
            parts.postalCode = tokens.back();
            tokens.pop_back();
        }
        // A token is a single word, so "North Carolina" cannot match here, but "NC" can.
        if (!tokens.empty() && IsUsState(tokens.back())) {
            parts.state = tokens.back();
            tokens.pop_back();
        }
        // On a single line without a postal code the last word may belong to a street, so
        // "Springfield IL" keeps "Springfield " as street.
        if ((!oneLine || !parts.postalCode.empty()) && !tokens.empty()) {
            parts.city = tokens.back();
            tokens.pop_back();
        }
        // When words remain, the found parts are cut out of the raw line and its separators stay:
        // "New York,NY,10001" becomes "New ,,".
        if (tokens.empty()) {
            lines.pop_back();
        } else {
            std::u16string& line = lines.back();
            EraseAll(line, parts.postalCode);
            EraseAll(line, parts.state);
            EraseAll(line, parts.city);
            EraseAll(line, parts.country);
        }
    }
    for (const std::u16string& line : lines) {
        if (!parts.street.empty()) {
            parts.street += u"\r\n";
        }
        parts.street += line;
    }
    return parts;
}

}  // namespace sorvan
