// Generated filter sets of standard parts against Pigeonhole (tests/peers/pigeonhole.py): every
// script the writer makes of them compiles with sievec once its require line names the standard
// capabilities it uses, and sieve-test runs messages through such sets with the actions that the
// filters mean, as the small reading of the model below works them out (first the filters the
// script puts first, each matching filter's actions, the stop after each but the two that have
// none, the implicit keep, and the runs Sieve refuses: a reject beside an action that delivers or
// answers, a second vacation, more than four redirects). A table of single tests, each on a
// message that tells its operators apart, pins that reading and the writer's text of every
// standard test against Pigeonhole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/testing/python_peer.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"

namespace sorvan::WMFilters {
namespace {

using sorvan::testing::PeerHex;
using sorvan::testing::PeerUnhex;
using sorvan::testing::RunPythonPeer;
using WMFilters::testing::GenerateFilterSet;
using WMFilters::testing::GeneratorOptions;
using WMFilters::testing::ScriptOf;
using WMFilters::testing::WithRequireLine;

// The standard capabilities, in the order the rewritten require line names them.
const char* const kCapabilities[] = {"fileinto", "envelope", "copy", "vacation", "body", "reject"};

// Recurses through allof/anyof groups down to the single tests and adds what each one needs to
// `used`; the set drops repeats. A test that is not an Expression must be an AllofAnyofExpression,
// since the second cast is used without a check. Operator, negation and the other fields add
// nothing.
void CapabilitiesOfTest(const ExpressionBase* test, std::set<std::string>* used) {
    if (const auto* single = dynamic_cast<const Expression*>(test)) {
        if (single->GetField() == kFieldBody) {
            used->insert("body");
        }
        if (single->GetDirective() == kDirectiveEnvelope) {
            used->insert("envelope");
        }
        return;
    }
    const auto* group = dynamic_cast<const AllofAnyofExpression*>(test);
    for (std::int32_t i = 0; i < group->ChildCount(); ++i) {
        CapabilitiesOfTest(group->Child(i), used);
    }
}

// The require line's list of what the set's script uses ("\"fileinto\", \"copy\"").
std::string UsedCapabilities(const FilterSet& set) {
    std::set<std::string> used;
    // The blacklist is kept apart from the filters, so the loop below would not see it. Its block
    // compares the envelope sender and files into the trash folder, hence both names.
    if (set.BlacklistCount() > 0) {
        used.insert({"envelope", "fileinto"});
    }
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        // A disabled filter counts too: nothing here asks IsEnabled, so the line may name a
        // capability that no active filter uses.
        const Filter* filter = set.FilterAt(i);
        for (std::int32_t k = 0; k < filter->TestCount(); ++k) {
            CapabilitiesOfTest(filter->Test(k), &used);
        }
        for (std::int32_t k = 0; k < filter->ActionCount(); ++k) {
            const Action* action = filter->ActionAt(k);
            switch (action->GetKind()) {
                case kActionFileInto:
                case kActionFileIntoCopy:
                case kActionTrash:
                    used.insert("fileinto");
                    break;
                case kActionVacation:
                    used.insert("vacation");
                    break;
                case kActionReject:
                    used.insert("reject");
                    break;
                // Redirect, discard and stop belong to base Sieve and need no capability of their
                // own.
                default:
                    break;
            }
            // Separate from the switch because a redirect can carry the copy flag as well. A
            // kActionFileIntoCopy action adds both "fileinto" and "copy", whatever its flag says.
            if (action->GetCopy() || action->GetKind() == kActionFileIntoCopy) {
                used.insert("copy");
            }
        }
    }
    std::string list;
    // Walking kCapabilities rather than `used` gives the fixed order instead of the set's
    // alphabetical one. A name inserted above but absent from that table would be dropped
    // silently, so a new capability has to be added in both places. An empty `used` gives an empty
    // list.
    for (const char* capability : kCapabilities) {
        if (used.count(capability) != 0) {
            list += (list.empty() ? "\"" : ", \"") + std::string(capability) + "\"";
        }
    }
    return list;
}

// The sets: the generator's standard parts in several shapes (many filters, deep groups, long
// texts, a full blacklist, no special filters).
std::vector<GeneratorOptions> StandardSets() {
    std::vector<GeneratorOptions> sets;
    // Each option follows the seed with a different modulus, so that the shapes mix. Seed 21, for
    // example, gives 8 + 1 * 6 = 14 filters, 63 blacklisted addresses, groups up to depth 6 and up
    // to 8 actions, without a long text.
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        GeneratorOptions options;
        options.seed = seed;
        options.standardOnly = true;
        options.filters = 8 + static_cast<std::int32_t>(seed % 5) * 6;
        options.blacklist = static_cast<std::int32_t>(seed % 4 == 0 ? 0 : seed * 3);
        options.specialFilters = seed % 6 != 5;
        options.mostGroupDepth = seed % 3 == 0 ? 6 : 3;
        options.mostActions = seed % 7 == 0 ? 8 : 4;
        // Seeds 2, 10 and 18 get the long texts.
        options.longTextLength = seed % 8 == 2 ? 5000 : 0;
        sets.push_back(options);
    }
    // The extreme case comes last: the blacklist is filled to its limit, while group depth, action
    // count and special filters keep the generator's defaults.
    GeneratorOptions full;
    full.seed = 1024;
    full.standardOnly = true;
    full.filters = 40;
    full.blacklist = kMostBlacklistAddresses;
    full.longTextLength = 5000;  // under the 1 MiB a stock Pigeonhole takes
    sets.push_back(full);
    return sets;
}

// The peer writes an empty text as "-", which is not hex and so must be caught before decoding.
std::string Unhexed(const std::string& field) {
    return field == "-" ? std::string() : PeerUnhex(field);
}

// Sends two scripts a set in one request text: the one with the rewritten require line, which must
// compile, and the writer's own, which must be refused. The answers come back in request order, so
// set i has answers 2 * i and 2 * i + 1.
TEST(FilterSetPigeonhole, GeneratedStandardSetsCompile) {
    std::string requests;
    std::vector<std::string> scripts;
    for (const GeneratorOptions& options : StandardSets()) {
        auto set = GenerateFilterSet(options);
        const std::string written = ScriptOf(*set);
        ASSERT_FALSE(written.empty()) << "seed " << options.seed;
        scripts.push_back(WithRequireLine(written, UsedCapabilities(*set).c_str()));
        requests += "compile " + PeerHex(scripts.back()) + "\n";
        // The dialect's own require line is what a stock compiler refuses.
        requests += "compile " + PeerHex(written) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_PIGEONHOLE_PEER, requests);
    // Has to stop the test on a mismatch, because the loop indexes the answers without further
    // checks.
    ASSERT_EQ(answers.size(), scripts.size() * 2);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        const std::string& answer = answers[2 * i];
        // "refused " is eight characters long; what follows is the compiler's message in hex. Any
        // other answer is shown as it came, and the script is cut at 4000 bytes to keep the report
        // readable.
        EXPECT_EQ(answer, "ok") << "sievec refused set " << i << ":\n"
                                << (answer.rfind("refused ", 0) == 0 ? Unhexed(answer.substr(8)) : answer)
                                << "\n"
                                << scripts[i].substr(0, 4000);
        const std::string& own = answers[2 * i + 1];
        ASSERT_EQ(own.rfind("refused ", 0), 0u) << own;
        // Checks the reason as well as the refusal: a script turned down for some other error must
        // not pass as the expected case.
        EXPECT_NE(Unhexed(own.substr(8)).find("unknown Sieve capability `replace'"), std::string::npos);
    }
}

// A message as the tests make it: the envelope, the header fields a filter can look at and the
// text body.
struct Message {
    // The envelope sender and the From field are separate members because envelope tests read one
    // and address tests the other. The blacklist looks at both.
    std::string sender = "carol@example.net";
    std::string recipient = "bob@example.org";
    std::string from = "carol@example.net";
    std::string to = "bob@example.org";
    // Empty means that the message has no Cc field at all; Candidates then offers no Cc address
    // either.
    std::string cc;
    std::string subject = "Minutes of the meeting";
    std::vector<std::pair<std::string, std::string>> headers;  // custom header fields
    std::string body = "See you on Monday.\r\n";
    std::size_t padTo = 0;  // the body grows with lines of x until the message is this long

    // Shared by Bytes, which writes it, and by the model, which compares it, so the two cannot
    // drift apart.
    static constexpr char kContentType[] = "text/plain; charset=utf-8";

    std::string Bytes() const {
        // From and To carry a display name, yet the model compares the bare address, as Sieve's
        // address test does.
        std::string head = "From: Carol <" + from + ">\r\nTo: Bob <" + to + ">\r\n";
        if (!cc.empty()) {
            head += "Cc: " + cc + "\r\n";
        }
        head += Field("Subject", Encoded(subject)) +
                "Date: Mon, 14 Dec 2026 09:30:00 +0100\r\nMessage-ID: <4711@example.net>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: " +
                std::string(kContentType) + "\r\nContent-Transfer-Encoding: 8bit\r\n";
        // Two entries of the same name become two header fields; the model lets a test hold when
        // one of them matches.
        for (const auto& [name, value] : headers) {
            head += Field(name, Encoded(value));
        }
        std::string text = head + "\r\n" + body;
        // Every round adds up to 76 x and a line end, so the result reaches padTo and passes it by
        // two bytes at most. With 100 bytes wanting, the rounds add 78 and 24. Code that needs the
        // exact size must take it from Bytes().
        while (text.size() < padTo) {
            text += std::string(std::min<std::size_t>(76, padTo - text.size()), 'x') + "\r\n";
        }
        return text;
    }

    // The body as the message carries it, padding included.
    std::string Body() const {
        const std::string bytes = Bytes();
        // The first empty line ends the header. A folded field cannot be mistaken for it, since
        // its line break is followed by a blank.
        return bytes.substr(bytes.find("\r\n\r\n") + 4);
    }

    // "name: value" folded before a blank once a line passes 76 characters.
    static std::string Field(const std::string& name, const std::string& value) {
        std::string text = name + ":";
        std::size_t lineStart = 0;
        // Splits at single blanks and puts one blank before each word, so runs of blanks survive
        // and unfolding gives back the value. The `<=` lets an empty value pass once, which yields
        // "name: ".
        for (std::size_t at = 0; at <= value.size();) {
            const std::size_t end = std::min(value.find(' ', at), value.size());
            const std::string word = value.substr(at, end - at);
            // The 1 is the blank before the word: on a line of 70 characters a word of 5 still
            // fits (76), while one of 6 goes to the next line. The first word stays beside the
            // name however long it is, and a word that is too long by itself is not cut.
            if (at > 0 && text.size() - lineStart + 1 + word.size() > 76) {
                text += "\r\n";
                lineStart = text.size();
            }
            text += " " + word;
            at = end + 1;
        }
        return text + "\r\n";
    }

    // A header field's value as the message carries it: UTF-8 beyond ASCII in encoded words of at
    // most 45 bytes each, never cutting a character.
    static std::string Encoded(const std::string& value) {
        // Plain ASCII goes out as it is, quotes and backslashes included.
        if (std::none_of(value.begin(), value.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return value;
        }
        std::string text;
        for (std::size_t at = 0; at < value.size();) {
            // 45 bytes become 60 characters of base64; with the 12 characters of framing the
            // encoded word has 72, within the 75 that MIME allows.
            std::size_t end = std::min(value.size(), at + 45);
            // Steps back while the next word would begin with a UTF-8 continuation byte. If a
            // two-byte character lies at offsets 44 and 45, the byte at 45 is one, so the cut
            // moves to 44 and the whole character goes into the next word. This relies on the
            // value being valid UTF-8.
            while (end < value.size() && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) {
                --end;
            }
            char encoded[128];
            // Goes in as the room in the buffer and is read afterwards as the number of characters
            // written. The buffer is ample for the 60 that a full piece takes.
            std::int32_t length = sizeof encoded;
            EXPECT_EQ(
                Base64Encode(value.data() + at, static_cast<std::int32_t>(end - at), encoded, &length, false),
                0);
            // A decoder drops the blank between two neighbouring encoded words, so the pieces join
            // without a gap, and the blank gives Field a place to fold.
            text +=
                (text.empty() ? "" : " ") + std::string("=?UTF-8?B?") + std::string(encoded, length) + "?=";
            at = end;
        }
        return text;
    }
};

std::string Lower(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which the bytes of UTF-8 text can be where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // ASCII letters only
    }
    return text;
}

// A ":matches" pattern over the text ("*" any run, "?" one byte), ASCII letters folded.
bool Glob(const std::string& pattern, const std::string& text) {
    const std::string p = Lower(pattern);
    const std::string t = Lower(text);
    std::size_t pi = 0;
    std::size_t ti = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    // Greedy scan that remembers the last star. For "*ab" over "aab" the star first takes nothing
    // and "a" matches, but "b" fails against the second "a"; the scan then goes back, lets the
    // star take one byte, and matches "ab" at offset 1.
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ti;
        } else if (star != std::string::npos) {
            // Only the latest star is retried. Earlier ones took the shortest run that works,
            // which leaves the most text for the rest of the pattern.
            pi = star + 1;
            ti = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing. Without this, "Minutes*" would fail on the text "Minutes",
    // and with it a "starts with" test on a text equal to its value.
    while (pi < p.size() && p[pi] == '*') {
        ++pi;
    }
    // Pattern left over means no match: "*meeting?" fails on a text that ends with "meeting", as
    // the question mark needs one more byte.
    return pi == p.size();
}

bool Compare(std::int32_t op, const std::string& value, const std::string& text) {
    switch (op) {
        case kOperatorContains:
            return Lower(text).find(Lower(value)) != std::string::npos;
        case kOperatorIs:
            return Lower(text) == Lower(value);
        case kOperatorMatches:
            return Glob(value, text);
        case kOperatorStartsWith:
            // The value becomes part of a pattern, so a "*" or "?" in it works as a wildcard here
            // and in "ends with", unlike in "contains" and "is".
            return Glob(value + "*", text);
        case kOperatorEndsWith:
            return Glob("*" + value, text);
        default:
            // Size operators are handled before a comparison gets this far. One that arrives here
            // marks the test as failed instead of passing for a mismatch.
            ADD_FAILURE() << "operator " << op << " in a header test";
            return false;
    }
}

// What the filters of a set mean for one message.
class Meaning {
public:
    // Keeps a reference to the message, which must outlive the object, and copies of its body and
    // size, so that the message is built for them once and not for every test.
    explicit Meaning(const Message& message)
        : message_(message), body_(message.Body()), size_(message.Bytes().size()) {}

    // The actions in the order a run takes them, the implicit keep last; {"failed"} for a run that
    // Sieve refuses.
    std::vector<std::string> Of(const FilterSet& set) {
        // Orders the filters as the script does, runs them with the blacklist in its place until
        // one stops, then judges the run as a whole. The results gather in members that nothing
        // resets, so an object serves for one call; the callers make a new one for each message.
        std::vector<const Filter*> order;
        for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
            if (set.FilterAt(i) != nullptr) {
                order.push_back(set.FilterAt(i));
            }
        }
        // The sort must be stable: filters of equal rank keep the set's order, which decides who
        // acts first. Two ordinary filters followed by ASYNC_WM_VACATION become the vacation, then
        // the two in their old order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Filter* a, const Filter* b) { return Rank(a) > Rank(b); });
        // The two attachment filters (exact names) come before the blacklist, the rest after it.
        std::size_t early = 0;
        // Rank ignores case but strcmp does not. A name that differs from the constant in case
        // alone still sorts to the front, yet ends this count, so the blacklist comes before it
        // and before everything after it.
        while (early < order.size() && (std::strcmp(Name(order[early]), kRejectAttachmentsName) == 0 ||
                                        std::strcmp(Name(order[early]), kReplaceAttachmentsName) == 0)) {
            ++early;
        }
        bool stopped = false;
        for (std::size_t i = 0; i < order.size() && !stopped; ++i) {
            if (i == early) {
                stopped = Blacklisted(set);
            }
            // When the blacklist has just taken the message, the short circuit keeps filter i from
            // running.
            stopped = stopped || Run(*order[i]);
        }
        // The loop never gets to `early` when the set has no filters or the attachment filters are
        // all it has; the blacklist still has its turn then. Nothing follows, so its result does
        // not matter.
        if (!stopped && early == order.size()) {
            Blacklisted(set);
        }
        // Judged after the run, and a refusal replaces all that was collected. Discard is not
        // counted as a delivery, so a reject beside a discard passes. Vacations and rejects count
        // even when Do drops them as repeats; redirects count only when taken.
        if (rejects_ > 1 || vacations_ > 1 || redirects_ > 4 ||
            (rejects_ > 0 && (delivers_ || vacations_ > 0))) {
            return {"failed"};
        }
        std::vector<std::string> actions = actions_;
        // Still set when no action cancelled it: a vacation alone gives the vacation and then
        // "keep INBOX", a discard alone gives just "discard".
        if (keep_) {
            actions.push_back("keep INBOX");
        }
        return actions;
    }

    static std::int32_t Rank(const Filter* filter) {
        // A higher rank comes earlier in the script, and a name not listed gets 0. The four
        // WM_AntiSpam names share a rank, so they stay in the set's order among themselves.
        static const std::pair<const char*, std::int32_t> kRanks[] = {
            {"Reject_Attachments", 5},
            {"Replace_Attachments", 4},
            {"blacklist", 3},
            {"WM_AntiSpam_Not_Whitelist_Threshold_Spam", 2},
            {"WM_AntiSpam_Not_Whitelist_Threshold_Delete", 2},
            {"WM_AntiSpam_Not_Whitelist_IC_Spam", 2},
            {"WM_AntiSpam_Not_Whitelist_IC_Add", 2},
            {"ASYNC_WM_VACATION", 1}};
        for (const auto& [name, rank] : kRanks) {
            if (Lower(name) == Lower(Name(filter))) {
                return rank;
            }
        }
        return 0;
    }

    // Turns a missing name into an empty one, because strcmp and Lower both need a real string.
    static const char* Name(const Filter* filter) {
        return filter->GetName() != nullptr ? filter->GetName() : "";
    }

private:
    // The blacklist's filter: true when it took the message (to the trash, then stop).
    bool Blacklisted(const FilterSet& set) {
        for (std::int32_t i = 0; i < set.BlacklistCount(); ++i) {
            const std::string address = set.BlacklistAddress(i);
            // Only a "*" makes the address a pattern; one with just a "?" is compared as plain
            // text.
            const std::int32_t op = address.find('*') != std::string::npos ? kOperatorMatches : kOperatorIs;
            if (Compare(op, address, message_.sender) || Compare(op, address, message_.from)) {
                // Do has to stand on the left: with the operands swapped, a delivery made earlier
                // would short-circuit it and the filing would be lost from the actions.
                delivers_ = Do("fileinto Trash", false) || delivers_;
                return true;
            }
        }
        return false;
    }

    // One filter; true when the script stops after it.
    bool Run(const Filter& filter) {
        if (!filter.IsEnabled()) {
            return false;
        }
        // A filter without tests takes every message. The count is checked first because Holds
        // answers false for an any-of filter with nothing in it.
        if (filter.TestCount() > 0 && !Holds(filter.GetMode(), filter)) {
            return false;
        }
        bool statement = false;
        // A stop among the actions does not end this loop; later actions of the same filter still
        // run. `statement` records whether there was an action other than stop.
        for (std::int32_t k = 0; k < filter.ActionCount(); ++k) {
            Act(*filter.ActionAt(k));
            statement = statement || filter.ActionAt(k)->GetKind() != kActionStop;
        }
        // Two filters go on to the next; one of stop actions alone stops all the same.
        const std::string name = Name(&filter);
        // Ordinary filters give true here, and so does a filter without actions. The vacation name
        // must match exactly, while the name of the replace filter is taken in either case.
        return (name != kVacationName && Lower(name) != Lower(kReplaceAttachmentsName)) || !statement;
    }

    // Serves a filter and a nested group alike; the CountOf and ChildOf overloads hide the
    // difference. It returns at the first test that settles the answer, and a mode other than
    // kModeAllOf is read as any-of.
    template <class Owner>
    bool Holds(std::int32_t mode, const Owner& owner) {
        const std::int32_t count = CountOf(owner);
        for (std::int32_t k = 0; k < count; ++k) {
            const bool holds = Holds(ChildOf(owner, k));
            if (mode == kModeAllOf && !holds) {
                return false;
            }
            if (mode != kModeAllOf && holds) {
                return true;
            }
        }
        // Reached when no test settled it: all of them held for all-of, none for any-of. An empty
        // group is therefore true for all-of and false for any-of.
        return mode == kModeAllOf;
    }

    static std::int32_t CountOf(const Filter& filter) { return filter.TestCount(); }
    static std::int32_t CountOf(const AllofAnyofExpression& group) { return group.ChildCount(); }
    static const ExpressionBase* ChildOf(const Filter& filter, std::int32_t k) { return filter.Test(k); }
    static const ExpressionBase* ChildOf(const AllofAnyofExpression& group, std::int32_t k) {
        return group.Child(k);
    }

    bool Holds(const ExpressionBase* test) {
        if (const auto* group = dynamic_cast<const AllofAnyofExpression*>(test)) {
            return Holds(group->Mode(), *group);
        }
        const auto& single = dynamic_cast<const Expression&>(*test);
        // The inequality flips the result when the test is negated. For "not contains" on a header
        // that is absent, the plain test is false, so the negated one holds. Groups carry no
        // negation here.
        return Holds(single) != (single.GetNegation() != 0);
    }

    bool Holds(const Expression& test) {
        const std::string value = test.GetValue() != nullptr ? test.GetValue() : "";
        const std::int32_t op = test.GetOperator();
        // The operator of a body test is ignored: it is read as "contains".
        if (test.GetField() == kFieldBody) {
            return Compare(kOperatorContains, value, body_);
        }
        if (test.GetField() == kFieldSize) {
            // stoull stops at the first character that is no digit, so "1K" reads as 1 and the
            // switch shifts it to 1024. The value must begin with a number, or stoull throws.
            std::uint64_t limit = std::stoull(value);
            switch (value.back()) {
                case 'K':
                    limit <<= 10;
                    break;
                case 'M':
                    limit <<= 20;
                    break;
                case 'G':
                    limit <<= 30;
                    break;
                default:
                    break;
            }
            // Both comparisons are strict: a message of exactly the limit is neither over nor
            // under it. An operator other than kOperatorOver is taken as under.
            return op == kOperatorOver ? size_ > limit : size_ < limit;
        }
        // One matching text is enough. Without candidates the test is false before its negation is
        // applied.
        for (const std::string& text : Candidates(test)) {
            if (Compare(op, value, text)) {
                return true;
            }
        }
        return false;
    }

    // The texts a header-like test compares: header values, or addresses.
    std::vector<std::string> Candidates(const Expression& test) const {
        const std::int32_t field = test.GetField();
        // Looked at before the address directive because the same field means another text here:
        // From is the envelope sender, not the header's address.
        if (test.GetDirective() == kDirectiveEnvelope) {
            EXPECT_TRUE(field == kFieldFrom || field == kFieldTo) << "envelope field " << field;
            return {field == kFieldFrom ? message_.sender : message_.recipient};
        }
        if (test.GetDirective() == kDirectiveAddress) {
            std::vector<std::string> addresses;
            if (field == kFieldFrom) {
                addresses.push_back(message_.from);
            }
            if (field == kFieldTo || field == kFieldToOrCc) {
                addresses.push_back(message_.to);
            }
            // An absent Cc adds no candidate. An empty string in its place would wrongly satisfy a
            // pattern such as "*".
            if ((field == kFieldCc || field == kFieldToOrCc) && !message_.cc.empty()) {
                addresses.push_back(message_.cc);
            }
            return addresses;
        }
        EXPECT_EQ(test.GetDirective(), kDirectiveHeader) << "field " << field;
        switch (field) {
            case kFieldSubject:
                return {message_.subject};
            case kFieldContentType:
                return {Message::kContentType};
            case kFieldCustomHeader: {
                std::vector<std::string> values;
                for (const auto& [name, value] : message_.headers) {
                    // Header names are compared without regard to case, and every field of that
                    // name counts, in message order.
                    if (Lower(name) == Lower(test.GetHeaderName())) {
                        values.push_back(value);
                    }
                }
                return values;
            }
            default:
                ADD_FAILURE() << "header test of field " << field;
                return {};
        }
    }

    // Turns an action into the text that ActionsOf builds from the peer's answer, so the wording
    // of the two must stay in step.
    void Act(const Action& action) {
        switch (action.GetKind()) {
            case kActionFileInto:
            case kActionFileIntoCopy:
            case kActionTrash: {
                // A trash action and a plain filing into "Trash" give the same text, so the second
                // of them is dropped as a repeat.
                const std::string folder = action.GetKind() == kActionTrash ? "Trash" : action.GetTarget();
                if (Do("fileinto " + folder, action.GetCopy() || action.GetKind() == kActionFileIntoCopy)) {
                    delivers_ = true;
                }
                return;
            }
            case kActionRedirect:
                // The domain is lowered before Do looks for repeats, so two targets that differ
                // only in the case of the domain are one redirect and count once.
                if (Do("redirect " + WithLowerDomain(action.GetTarget()), action.GetCopy())) {
                    delivers_ = true;
                    ++redirects_;
                }
                return;
            case kActionDiscard:
                Do("discard", false);
                return;
            case kActionVacation: {
                // Counted before Do, so that a second vacation with the same text still makes the
                // run fail.
                ++vacations_;
                // The text block's value ends with the line end before its closing dot.
                const char* subject = action.GetSubject();
                Do("vacation " + std::to_string(action.GetDays() * 86400) + " " +
                       (subject != nullptr && *subject != '\0' ? subject : "(no subject)") + " " +
                       action.GetText() + "\r\n",
                   true);
                return;
            }
            case kActionReject:
                ++rejects_;
                Do(std::string("reject ") + (action.GetText() != nullptr ? action.GetText() : ""), false);
                return;
            case kActionStop:
                return;  // written as nothing between other actions
            default:
                ADD_FAILURE() << "action kind " << action.GetKind() << " in a standard set";
                return;
        }
    }

    // Sieve reports an address with its domain in lower case.
    static std::string WithLowerDomain(const std::string& address) {
        const std::size_t at = address.rfind('@');
        return at == std::string::npos ? address : address.substr(0, at) + Lower(address.substr(at));
    }

    // Takes the action unless the run already holds the same one (a second one is dropped whole,
    // its cancelling of the implicit keep too); false when it was dropped.
    bool Do(const std::string& action, bool keeps) {
        // The text alone decides what is a repeat, and it does not show the copy flag. A filing
        // into "A" with copy followed by one without leaves a single action and the implicit keep
        // in force.
        if (std::find(actions_.begin(), actions_.end(), action) != actions_.end()) {
            return false;
        }
        actions_.push_back(action);
        // Once cancelled, the implicit keep does not come back, whatever later actions allow.
        keep_ = keep_ && keeps;
        return true;
    }

    const Message& message_;
    const std::string body_;
    const std::uint64_t size_;
    std::vector<std::string> actions_;
    bool keep_ = true;
    // Set by filings, redirects and the blacklist, which are the actions that clash with a reject.
    bool delivers_ = false;
    std::int32_t rejects_ = 0;
    std::int32_t vacations_ = 0;
    std::int32_t redirects_ = 0;
};

// The peer's answer to a run as the same texts; {"failed"} when Sieve refused the run.
std::vector<std::string> ActionsOf(const std::string& answer, std::string* errors) {
    std::vector<std::string> words;
    // Even an empty answer yields one empty word, so words[0] below exists.
    for (std::size_t at = 0; at <= answer.size();) {
        const std::size_t end = std::min(answer.find(' ', at), answer.size());
        words.push_back(answer.substr(at, end - at));
        at = end + 1;
    }
    // A script that did not compile gives {"refused"}, which the model never produces, so it
    // cannot pass for a run that Sieve turned down.
    if (words[0] == "failed" || words[0] == "refused") {
        *errors = words.size() > 1 ? Unhexed(words[1]) : "";
        return {words[0]};
    }
    std::vector<std::string> actions;
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::vector<std::string> parts;
        // The texts within a word are in hex, so a colon can only be a separator.
        for (std::size_t at = 0; at <= words[i].size();) {
            const std::size_t end = std::min(words[i].find(':', at), words[i].size());
            parts.push_back(words[i].substr(at, end - at));
            at = end + 1;
        }
        // The peer sends message, seconds, subject; the text is put together as seconds, subject,
        // message to match Act.
        if (parts[0] == "vacation" && parts.size() == 4) {
            const std::string subject = Unhexed(parts[3]);
            actions.push_back("vacation " + parts[2] + " " + (subject.empty() ? "(no subject)" : subject) +
                              " " + Unhexed(parts[1]));
        } else if (parts.size() == 2) {
            actions.push_back(parts[0] + " " + Unhexed(parts[1]));
        } else {
            actions.push_back(parts[0]);
        }
    }
    return actions;
}

// Lists the single tests depth first and forgets modes, so a caller cannot tell which of them must
// hold together. The pointers belong to the filter and are good only while it lives.
void CollectTests(const ExpressionBase* test, std::vector<const Expression*>* tests) {
    if (const auto* single = dynamic_cast<const Expression*>(test)) {
        tests->push_back(single);
        return;
    }
    const auto* group = dynamic_cast<const AllofAnyofExpression*>(test);
    for (std::int32_t i = 0; i < group->ChildCount(); ++i) {
        CollectTests(group->Child(i), tests);
    }
}

std::vector<const Expression*> TestsOf(const Filter& filter) {
    std::vector<const Expression*> tests;
    for (std::int32_t k = 0; k < filter.TestCount(); ++k) {
        CollectTests(filter.Test(k), &tests);
    }
    return tests;
}

// A header value that the test's operator takes and the neighbouring operators do not: words
// around the value for "contains", after it for "starts with", before it for "ends with"; the
// value's ASCII letters in the other case, which every comparison here ignores.
std::string Holding(const Expression& test, std::string value) {
    // Flips the case first, so the words added below stay as written: "Offer" with "contains"
    // becomes "before oFFER after". The check against 0x80 leaves the bytes of UTF-8 characters
    // whole.
    for (char& c : value) {
        if (std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                              : std::tolower(c));
        }
    }
    switch (test.GetOperator()) {
        case kOperatorContains:
            return "before " + value + " after";
        case kOperatorStartsWith:
            return value + " after";
        case kOperatorEndsWith:
            return "before " + value;
        default:
            return value;
    }
}

// Puts what `tests` look for into the message: a subject (the first subject test's alone with
// `oneSubject`, else every value in a row), custom header fields, body lines, a size past an
// "over" limit.
void Satisfy(const std::vector<const Expression*>& tests, bool oneSubject, Message* message) {
    // Works on a best effort: negated tests are fed like the others, and address, envelope and
    // content type tests are passed over. That does no harm, as the expected actions come from
    // Meaning and not from an assumed match.
    for (const Expression* test : tests) {
        const std::string value = test->GetValue() != nullptr ? test->GetValue() : "";
        switch (test->GetField()) {
            case kFieldSubject:
                // An empty subject stands for "none chosen yet", so the caller must clear the
                // default one first; otherwise `oneSubject` would leave it in place.
                if (!oneSubject) {
                    message->subject = message->subject.empty() ? value : message->subject + " " + value;
                } else if (message->subject.empty()) {
                    message->subject = Holding(*test, value);
                }
                break;
            case kFieldCustomHeader:
                // Adds a field for every test, so several tests of one header name each find a
                // value of their own.
                message->headers.emplace_back(test->GetHeaderName(), Holding(*test, value));
                break;
            case kFieldBody:
                message->body += value + "\r\n";
                break;
            case kFieldSize:
                // Takes plain numbers below 200000 only, which keeps the message small. The 100 on
                // top gets past the strict comparison (5000 asks for 5100 bytes), and the maximum
                // serves the largest of several limits.
                if (test->GetOperator() == kOperatorOver && value.back() >= '0' && value.back() <= '9' &&
                    std::stoull(value) < 200000) {
                    message->padTo = std::max<std::size_t>(message->padTo, std::stoull(value) + 100);
                }
                break;
            default:
                break;
        }
    }
}

// Three messages for a set: one that looks for nothing, one made for one of its filters, and one
// that carries what all its filters look for (from a blacklisted sender for odd seeds).
std::vector<Message> MessagesFor(const FilterSet& set, std::uint32_t seed) {
    // The first message keeps the defaults throughout.
    std::vector<Message> messages(3);
    std::vector<const Filter*> candidates;
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        // Disabled filters and those without tests are left out, since a message aimed at one
        // would show nothing about matching.
        if (set.FilterAt(i)->IsEnabled() && set.FilterAt(i)->TestCount() > 0) {
            candidates.push_back(set.FilterAt(i));
        }
    }
    Message& aimed = messages[1];
    aimed.subject.clear();
    aimed.cc = "dora@example.net";
    aimed.body.clear();
    if (!candidates.empty()) {
        Satisfy(TestsOf(*candidates[seed % candidates.size()]), true, &aimed);
    }
    if (aimed.subject.empty()) {
        aimed.subject = "Nothing in particular";
    }
    Message& all = messages[2];
    all.subject.clear();
    all.body.clear();
    // At least 20000 bytes, so that "over" limits below that hold, those with a K suffix that
    // Satisfy skips included.
    all.padTo = 20000;
    for (std::int32_t i = 0; i < set.FilterCount(); ++i) {
        Satisfy(TestsOf(*set.FilterAt(i)), false, &all);
    }
    if (all.subject.empty()) {
        all.subject = "Everything";
    }
    if (seed % 2 == 1 && set.BlacklistCount() > 0) {
        // The remainder keeps the index within the list, whatever the seed.
        std::string address = set.BlacklistAddress(
            static_cast<std::int32_t>(seed % static_cast<std::uint32_t>(set.BlacklistCount())));
        const std::size_t star = address.find('*');
        if (star != std::string::npos) {
            address.replace(star, 1, address.find('@') != std::string::npos ? "x" : "x@example.org");
        }
        all.sender = all.from = address;
    }
    return messages;
}

constexpr std::uint32_t kRunSets = 48;

TEST(FilterSetPigeonhole, MessagesThroughGeneratedStandardSetsTakeTheFiltersActions) {
    // What is needed to judge and report a run once the answers are in; the set and its messages
    // are gone by then.
    struct Run {
        std::uint32_t seed;
        int message;
        std::string script;
        std::vector<std::string> expected;
    };
    std::vector<Run> runs;
    std::string requests;
    // Mostly small sets, so that the messages reach more than the first filter or two (a filter
    // without tests takes every message), and every fourth with the special filters.
    for (std::uint32_t seed = 1; seed <= kRunSets; ++seed) {
        GeneratorOptions options;
        options.seed = seed;
        options.standardOnly = true;
        // Two to six filters, and twelve more for every eighth seed: seed 8 gets 2 + 3 + 12 = 17.
        options.filters = 2 + static_cast<std::int32_t>(seed % 5) + (seed % 8 == 0 ? 12 : 0);
        options.blacklist = static_cast<std::int32_t>(seed % 3 == 0 ? 0 : 2 + seed % 7);
        options.specialFilters = seed % 4 == 0;
        auto set = GenerateFilterSet(options);
        const std::string script = WithRequireLine(ScriptOf(*set), UsedCapabilities(*set).c_str());
        const std::vector<Message> messages = MessagesFor(*set, seed);
        for (int m = 0; m < 3; ++m) {
            const Message& message = messages[static_cast<std::size_t>(m)];
            runs.push_back(Run{seed, m, script, Meaning(message).Of(*set)});
            requests += "run " + PeerHex(script) + " " + PeerHex(message.Bytes()) + " " +
                        PeerHex(message.sender) + " " + PeerHex(message.recipient) + "\n";
        }
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_PIGEONHOLE_PEER, requests);
    ASSERT_EQ(answers.size(), runs.size());
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::string errors;
        const std::vector<std::string> actions = ActionsOf(answers[i], &errors);
        // Compares the lists as they stand, so the order of the actions must agree too.
        EXPECT_EQ(actions, runs[i].expected)
            << "seed " << runs[i].seed << ", message " << runs[i].message << "\n"
            << errors << "\n"
            << runs[i].script.substr(0, 6000);
        // Counts the expected actions by their first word; "failed" has no blank and is counted
        // whole.
        for (const std::string& action : runs[i].expected) {
            ++seen[action.substr(0, action.find(' '))];
        }
    }
    // The runs reach every kind of outcome, and the three messages of a set often part ways, so
    // that the above holds for more than the first filter of each set.
    for (const char* kind : {"fileinto", "discard", "redirect", "reject", "vacation", "keep", "failed"}) {
        EXPECT_GT(seen[kind], 0) << kind;
    }
    std::uint32_t varied = 0;
    // Relies on the three runs of a set lying side by side, as the loop above pushed them.
    for (std::size_t i = 0; i + 2 < runs.size(); i += 3) {
        varied +=
            runs[i].expected != runs[i + 1].expected || runs[i].expected != runs[i + 2].expected ? 1 : 0;
    }
    // At least 12 of the 48 sets must give differing results.
    EXPECT_GE(varied, kRunSets / 4);
}

// Each kind of test alone, on messages that tell its operators apart: the writer's text of the test
// holds for Pigeonhole where the table says, and so does the reading above.
TEST(FilterSetPigeonhole, EachStandardTestMeansWhatSieveMeans) {
    Message plain;
    // Quotes and backslashes must be escaped in a script string, so this field shows whether the
    // writer's quoting comes through intact.
    plain.headers.emplace_back("X-Priority-Tag", "Urgent \"really\" a\\b");
    Message copied = plain;
    copied.cc = "dora@example.net";
    // Taken from the finished message for the cases at the exact limit; changing `plain` after
    // this would put them off.
    const std::size_t size = plain.Bytes().size();
    // The "under 1K" case depends on this.
    ASSERT_LT(size, 1024u);
    struct Case {
        const char* what;
        std::int32_t field;
        std::int32_t directive;
        std::int32_t negation;
        std::int32_t op;
        std::string value;
        // The expected result after negation.
        bool holds;
        const Message* message;
        const char* header = nullptr;  // of a custom-header test
    };
    const std::int32_t header = kDirectiveHeader;
    const std::int32_t address = kDirectiveAddress;
    const std::int32_t envelope = kDirectiveEnvelope;
    const std::vector<Case> cases = {
        {"subject contains", kFieldSubject, header, 0, kOperatorContains, "of the", true, &plain},
        {"contains ignores case", kFieldSubject, header, 0, kOperatorContains, "OF THE", true, &plain},
        {"subject lacks", kFieldSubject, header, 0, kOperatorContains, "offer", false, &plain},
        {"not contains", kFieldSubject, header, 1, kOperatorContains, "offer", true, &plain},
        {"subject is", kFieldSubject, header, 0, kOperatorIs, "minutes of the meeting", true, &plain},
        {"is is whole", kFieldSubject, header, 0, kOperatorIs, "Minutes", false, &plain},
        {"not is", kFieldSubject, header, 1, kOperatorIs, "Minutes of the meeting", false, &plain},
        {"matches", kFieldSubject, header, 0, kOperatorMatches, "Min*meet?ng", true, &plain},
        {"matches whole", kFieldSubject, header, 0, kOperatorMatches, "*meeting?", false, &plain},
        {"starts with", kFieldSubject, header, 0, kOperatorStartsWith, "Minutes", true, &plain},
        {"starts with, not ends", kFieldSubject, header, 0, kOperatorStartsWith, "meeting", false, &plain},
        {"ends with", kFieldSubject, header, 0, kOperatorEndsWith, "Meeting", true, &plain},
        {"ends with, not starts", kFieldSubject, header, 0, kOperatorEndsWith, "Minutes", false, &plain},
        {"quote and backslash", kFieldCustomHeader, header, 0, kOperatorContains, "\"really\" a\\b", true,
         &plain, "X-Priority-Tag"},
        {"custom is", kFieldCustomHeader, header, 0, kOperatorIs, "urgent \"really\" a\\b", true, &plain,
         "x-priority-tag"},
        {"custom header missing", kFieldCustomHeader, header, 0, kOperatorContains, "x", false, &plain,
         "X-Absent"},
        {"not of a missing header", kFieldCustomHeader, header, 1, kOperatorContains, "x", true, &plain,
         "X-Absent"},
        {"From address", kFieldFrom, address, 0, kOperatorIs, "carol@example.net", true, &plain},
        {"address ignores case", kFieldFrom, address, 0, kOperatorMatches, "*@EXAMPLE.NET", true, &plain},
        {"To address", kFieldTo, address, 0, kOperatorContains, "bob@", true, &plain},
        {"Cc address", kFieldCc, address, 0, kOperatorIs, "dora@example.net", true, &copied},
        {"To or Cc, from Cc", kFieldToOrCc, address, 0, kOperatorEndsWith, "@example.net", true, &copied},
        {"To or Cc without Cc", kFieldToOrCc, address, 0, kOperatorEndsWith, "@example.net", false, &plain},
        {"envelope To", kFieldTo, envelope, 0, kOperatorIs, "bob@example.org", true, &plain},
        {"envelope From", kFieldFrom, envelope, 0, kOperatorStartsWith, "carol@", true, &plain},
        {"envelope From, another", kFieldFrom, envelope, 0, kOperatorIs, "someone@example.net", false,
         &plain},
        {"Content-Type matches", kFieldContentType, header, 0, kOperatorMatches, "text/*", true, &plain},
        {"Content-Type starts with", kFieldContentType, header, 0, kOperatorStartsWith, "text/html", false,
         &plain},
        {"body", kFieldBody, kDirectiveNone, 0, kOperatorContains, "monday", true, &plain},
        {"not body", kFieldBody, kDirectiveNone, 1, kOperatorContains, "tuesday", true, &plain},
        {"over one less", kFieldSize, kDirectiveNone, 0, kOperatorOver, std::to_string(size - 1), true,
         &plain},
        {"over its size", kFieldSize, kDirectiveNone, 0, kOperatorOver, std::to_string(size), false, &plain},
        {"under its size", kFieldSize, kDirectiveNone, 0, kOperatorUnder, std::to_string(size), false,
         &plain},
        {"under one more", kFieldSize, kDirectiveNone, 0, kOperatorUnder, std::to_string(size + 1), true,
         &plain},
        {"under 1K", kFieldSize, kDirectiveNone, 0, kOperatorUnder, "1K", true, &plain},
        {"not over 1M", kFieldSize, kDirectiveNone, 1, kOperatorOver, "1M", true, &plain},
    };
    std::string requests;
    std::vector<std::string> scripts;
    for (const Case& c : cases) {
        auto filter = std::make_unique<Filter>(0);
        filter->SetName("F");
        filter->SetMode(kModeAnyOf);
        const std::int64_t notAndOperator = NotAndOperator(c.negation, c.op);
        // With a header name the condition is built from that name, and the case's field and
        // directive are not passed on.
        ASSERT_EQ(c.header != nullptr
                      ? filter->AddHeaderCondition(c.header, notAndOperator, c.value.c_str())
                      : filter->AddCondition(c.field, c.directive, notAndOperator, c.value.c_str()),
                  0)
            << c.what;
        // A folder other than INBOX, so that a match cannot be confused with the implicit keep.
        ASSERT_EQ(filter->AddAction(kActionFileInto, "INBOX/yes", false), 0);
        auto set = FilterSet::Create();
        // Success empties `filter`; from here on the set owns it.
        ASSERT_EQ(set->AddFilter(filter, false), 0);
        const std::vector<std::string> expected =
            c.holds ? std::vector<std::string>{"fileinto INBOX/yes"} : std::vector<std::string>{"keep INBOX"};
        // Checks the model against the table before the peer is asked, so a failure here points to
        // Meaning and one below to the written script or the table.
        EXPECT_EQ(Meaning(*c.message).Of(*set), expected) << c.what;
        scripts.push_back(WithRequireLine(ScriptOf(*set), UsedCapabilities(*set).c_str()));
        requests += "run " + PeerHex(scripts.back()) + " " + PeerHex(c.message->Bytes()) + " " +
                    PeerHex(c.message->sender) + " " + PeerHex(c.message->recipient) + "\n";
    }
    const std::vector<std::string> answers = RunPythonPeer(SORVAN_PYTHON3, SORVAN_PIGEONHOLE_PEER, requests);
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string errors;
        const std::vector<std::string> expected = cases[i].holds
                                                      ? std::vector<std::string>{"fileinto INBOX/yes"}
                                                      : std::vector<std::string>{"keep INBOX"};
        EXPECT_EQ(ActionsOf(answers[i], &errors), expected) << cases[i].what << "\n"
                                                            << errors << "\n"
                                                            << scripts[i];
    }
}

}  // namespace
}  // namespace sorvan::WMFilters
