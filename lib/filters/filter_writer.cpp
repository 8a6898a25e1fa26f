// The script writer: a filter set as the server's Sieve dialect, every line ended by CR LF.
#include "lib/filters/filter_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_print.h"
#include "lib/filters/filter_set.h"

namespace sorvan::WMFilters {

namespace {

// One step of WriteEscaped adds at most two characters. It starts with at most 252 pending,
// because 253 forces a flush, so the fill never passes 254 of the 256 bytes.
constexpr std::int32_t kEscapeBuffer = 256;
constexpr std::int32_t kEscapeFlushAt = 253;

// Some directives carry their own tag, such as "envelope :memberof"; the operator follows that tag
// in WriteTest. An unknown value becomes an error word in the script and does not make the write
// fail.
const char* DirectiveText(std::int32_t directive) {
    switch (directive) {
        case kDirectiveEnvelope:
            return "envelope";
        case kDirectiveAddress:
            return "address";
        case kDirectiveHeader:
            return "header";
        case kDirectiveAttachmentName:
            return "header :attachmentFileName";
        case kDirectiveMemberOf:
            return "envelope :memberof";
        case kDirectiveDirectMemberOf:
            return "envelope :directmemberof";
        case kDirectiveObjectType:
            return "envelope :objecttype";
        default:
            return "ERROR_NO_HEADER_DIRECTIVE";
    }
}

const char* OperatorText(std::int32_t op) {
    // Indexed by the operator's value, so the entries must stay in the order of the operator
    // constants. An operator added without its text here would shift the ones behind it or leave a
    // null entry at the end.
    static constexpr const char* kTexts[kOperatorCount] = {"ERROR_NO_OPERATOR",
                                                           ":contains",
                                                           ":matches",
                                                           ":is",
                                                           ":matches",
                                                           ":matches",
                                                           ":over",
                                                           ":under",
                                                           "eq",
                                                           "ne",
                                                           "lt",
                                                           "gt",
                                                           "le",
                                                           "ge",
                                                           ":all",
                                                           ":collected",
                                                           ":personal",
                                                           ":public",
                                                           ":allowIdentityConfirmation"};
    // Anything outside the table falls back to the error word of entry 0.
    return op >= 0 && op < kOperatorCount ? kTexts[op] : kTexts[0];
}

// The header list of a header-like test on a table field.
const char* HeaderText(std::int32_t field) {
    switch (field) {
        case kFieldSubject:
            return "Subject";
        case kFieldTo:
            return "To";
        case kFieldCc:
            return "Cc";
        case kFieldContentType:
            return "Content-Type";
        case kFieldToOrCc:
            // The caller writes the outer quotes, so the inner ones close the first name and open
            // the second: ["To", "Cc"]. This text must therefore never go through WriteEscaped,
            // which would turn the inner quotes into data.
            return "To\", \"Cc";
        case kFieldFrom:
            return "From";
        default:
            return "ERROR_NO_HEADER";
    }
}

// Turns the printed length into 0 or -1, so that prints and WriteEscaped calls can be chained in
// one condition that stops at the first failure.
int Check(std::int32_t written) {
    return written < 0 ? -1 : 0;
}

// " \"", the escaped text, "\"".
int WriteQuoted(Stream& stream, const char* text) {
    // The leading space separates the text from the verb, so callers write the verb without one. A
    // null text comes out as an empty pair of quotes.
    if (Check(StreamPrintf(stream, " \"")) != 0 || WriteEscaped(text, stream, false) != 0) {
        return -1;
    }
    return Check(StreamPrintf(stream, "\""));
}

// " text:", the dot-stuffed text, and the end of the block and of its statement.
int WriteTextBlock(Stream& stream, const char* text) {
    if (Check(StreamPrintf(stream, " text:\r\n")) != 0 || WriteEscaped(text, stream, true) != 0) {
        return -1;
    }
    // The line end before the dot puts the dot on a line of its own even if the text does not end
    // with one: "Hi" becomes "Hi", ".", ";" on three lines. Callers must not add a semicolon after
    // the block.
    return Check(StreamPrintf(stream, "\r\n.\r\n;\r\n"));
}

// Case counts here, unlike in SpecialFilterRank, and a null name matches nothing.
bool IsExactly(const char* name, const char* expected) {
    return name != nullptr && std::strcmp(name, expected) == 0;
}

// Whether the filter ends without the "stop;" line.
bool WritesNoStop(const char* name) {
    return IsExactly(name, kVacationName) ||
           (name != nullptr && SpecialFilterRank(name) == 4);  // "Replace_Attachments" in any case
}

}  // namespace

// Writes the text in one of two forms. For a quoted string a backslash goes before each quote and
// backslash, so a"b becomes a\"b; for a text block only dots at the start of a line are doubled.
// Line ends pass through unchanged in both. A null text writes nothing and counts as success.
int WriteEscaped(const char* text, Stream& stream, bool dotStuffing) {
    if (text == nullptr) {
        return 0;
    }
    char buffer[kEscapeBuffer];
    std::int32_t pending = 0;
    auto flush = [&]() {
        // With nothing pending the stream is not called at all, so an empty text succeeds without
        // a write. A short write counts as failure.
        const bool complete = pending == 0 || stream.WriteFully(buffer, pending) == pending;
        pending = 0;
        return complete;
    };
    // The text of a block begins on a fresh line, so a dot as its very first character must be
    // doubled too.
    char previous = '\n';
    for (const char* at = text; *at != '\0'; ++at) {
        const char c = *at;
        if (dotStuffing) {
            // A line holding a single dot would end the block early. ".x" at the start of a line
            // becomes "..x", while "a.b" stays as it is.
            if (c == '.' && (previous == '\r' || previous == '\n')) {
                buffer[pending++] = '.';
            }
        } else if (c == '\\' || c == '"') {
            buffer[pending++] = '\\';
        }
        buffer[pending++] = c;
        previous = c;
        // Checked only after the character and its escape are both stored, which is what keeps the
        // buffer within its bounds.
        if (pending >= kEscapeFlushAt && !flush()) {
            return -1;
        }
    }
    // Sends what is left below the flush mark; without it a text shorter than 253 characters would
    // never reach the stream.
    return flush() ? 0 : -1;
}

// A single test needs no prefix, as WriteTest starts its line with a tab of its own.
int Expression::Write(Stream& stream, const char* /*prefix*/) const {
    return WriteTest(stream);
}

// Writes one test without the comma or line end, which the enclosing list adds. A subject test for
// "x" gives: header :contains  ["Subject"] ["x"]. Fields with a syntax of their own return from
// the switch; the rest share the header-like form below it.
int Expression::WriteTest(Stream& stream) const {
    const char* negation = negation_ != 0 ? "\tnot " : "\t";
    const char* op = OperatorText(operator_);
    switch (field_) {
        case kFieldBody:
            if (Check(StreamPrintf(stream, "%s%s %s %s [\"", negation, "body", ":text", op)) != 0 ||
                WriteEscaped(GetValue(), stream, false) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, "\"]"));
        case kFieldSize:
            // The value goes out bare, without quotes or escaping, because Sieve writes a size as
            // a number.
            return Check(StreamPrintf(stream, "%s%s %s %s", negation, "size", op, GetValue()));
        case kFieldDate:
            // The value escaped as every quoted text: a quote or a final backslash in it would
            // leave the script unreadable.
            if (Check(StreamPrintf(stream, "%s%s %s \"%s\" \"", negation, "vyndate", ":value", op)) != 0 ||
                WriteEscaped(GetValue(), stream, false) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, "\""));
        case kFieldSenderInAddressbook:
        case kFieldIsFeatureAvailable:
            // These tests take no value; the operator is their only argument, as in:
            // senderInAddressbook :collected.
            return Check(StreamPrintf(
                stream, "%s%s %s", negation,
                field_ == kFieldSenderInAddressbook ? "senderInAddressbook" : "isFeatureAvailable", op));
        case kFieldIsAutoGenerated:
            return Check(StreamPrintf(stream, "%s%s", negation, "isAutoGenerated"));
        default:
            break;
    }
    if (Check(StreamPrintf(stream, "%s%s %s  [\"", negation, DirectiveText(directive_), op)) != 0) {
        return -1;
    }
    // A custom header name is free text and must be escaped. The fixed names come from HeaderText,
    // whose quotes belong to the syntax and must be kept as they are.
    const int listWritten = field_ == kFieldCustomHeader
                                ? WriteEscaped(GetHeaderName(), stream, false)
                                : Check(StreamPrintf(stream, "%s", HeaderText(field_)));
    // Starts-with and ends-with are written as patterns: "abc" becomes "*abc" for ends-with, and
    // the last print gives "abc*" for starts-with. The star is added outside WriteEscaped, so the
    // stored value never contains it.
    if (listWritten != 0 ||
        Check(StreamPrintf(stream, "\"] [\"%s", operator_ == kOperatorEndsWith ? "*" : "")) != 0 ||
        WriteEscaped(GetValue(), stream, false) != 0) {
        return -1;
    }
    return Check(StreamPrintf(stream, "%s\"]", operator_ == kOperatorStartsWith ? "*" : ""));
}

// Writes a nested group. The caller has already written the prefix of the first line, so only the
// child lines and the closing one repeat it. Children get a single tab as their prefix, whatever
// this group was given.
int AllofAnyofExpression::Write(Stream& stream, const char* prefix) const {
    if (Check(StreamPrintf(stream, "%s%s (\r\n", "\t", mode_ == kModeAllOf ? "allof" : "anyof")) != 0) {
        return -1;
    }
    const std::int32_t count = children_.Count();
    for (std::int32_t i = 0; i < count; ++i) {
        if (Check(StreamPrintf(stream, "%s%s", prefix, "\t")) != 0 ||
            children_.At(i)->Write(stream, "\t") != 0 ||
            Check(StreamPrintf(stream, "%s\r\n", i + 1 < count ? "," : "")) != 0) {
            return -1;
        }
    }
    // The line is left open, because the enclosing list decides whether a comma follows.
    return Check(StreamPrintf(stream, "%s%s) ", prefix, "\t"));
}

// Writes one action as a complete statement with its semicolon and line end. Kinds ending in a
// text block leave both to WriteTextBlock.
int Action::Write(Stream& stream) const {
    const char* copy = copy_ ? " :copy" : "";
    switch (kind_) {
        case kActionFileInto:
        case kActionFileIntoCopy:
        case kActionRedirect:
        case kActionNone: {
            // The copy kind always writes ":copy"; for the other kinds the flag decides. An action
            // of kind none is written with an error word as its verb and does not fail.
            const char* verb = kind_ == kActionRedirect ? "\tredirect"
                               : kind_ == kActionNone   ? "ERROR_NO_ACTION"
                                                        : "\tfileinto";
            if (Check(StreamPrintf(stream, "%s%s %s", verb, kind_ == kActionFileIntoCopy ? " :copy" : copy,
                                   "")) != 0 ||
                WriteQuoted(stream, GetTarget()) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, ";\r\n"));
        }
        case kActionTrash:
            // The folder name is fixed, so no escaping is needed and the action's target is not
            // used.
            return Check(StreamPrintf(stream, "%s%s %s;\r\n", "\tfileinto", copy, "\"Trash\""));
        case kActionDiscard:
            // Never ":copy": the reader (and Sieve) know no discard that keeps a copy.
            return Check(StreamPrintf(stream, "%s%s %s;\r\n", "\tdiscard", "", ""));
        case kActionForward:
            if (Check(StreamPrintf(stream, "%s%s", "\tforward", attachment_ ? " :attachment" : "")) != 0 ||
                WriteQuoted(stream, GetTarget()) != 0) {
                return -1;
            }
            return WriteTextBlock(stream, GetText());
        case kActionVacation:
            // The subject is optional and its tag is left out when there is none. With all parts
            // the line reads: vacation :days 7 :subject "Away" :addresses ["a@b", "c@d"] text:
            if (GetSubject() != nullptr) {
                if (Check(StreamPrintf(stream, "%s :days %d :subject \"", "\tvacation", days_)) != 0 ||
                    WriteEscaped(GetSubject(), stream, false) != 0 ||
                    Check(StreamPrintf(stream, "\"")) != 0) {
                    return -1;
                }
            } else if (Check(StreamPrintf(stream, "%s :days %d", "\tvacation", days_)) != 0) {
                return -1;
            }
            // An empty list writes no tag at all, not an empty pair of brackets.
            if (addresses_.Count() > 0) {
                if (Check(StreamPrintf(stream, " :addresses [")) != 0) {
                    return -1;
                }
                for (std::int32_t i = 0; i < addresses_.Count(); ++i) {
                    if (Check(StreamPrintf(stream, "%s\"", i > 0 ? ", " : "")) != 0 ||
                        WriteEscaped(addresses_.At(i), stream, false) != 0 ||
                        Check(StreamPrintf(stream, "\"")) != 0) {
                        return -1;
                    }
                }
                if (Check(StreamPrintf(stream, "]")) != 0) {
                    return -1;
                }
            }
            return WriteTextBlock(stream, GetText());
        case kActionReject:
        case kActionReplace: {
            // Unlike forward and vacation, these two carry their text as a quoted string, so
            // quotes and backslashes are escaped and dots are left alone.
            const char* verb = kind_ == kActionReject ? "\treject" : "\treplace";
            if (Check(StreamPrintf(stream, "%s \"", verb)) != 0 ||
                WriteEscaped(GetText(), stream, false) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, "\";\r\n"));
        }
        case kActionTagSubject:
            if (Check(StreamPrintf(stream, "%s %s", "\ttagsubject", before_ ? ":before" : ":after")) != 0 ||
                Check(StreamPrintf(stream, " \"")) != 0 || WriteEscaped(GetSubject(), stream, false) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, "\";\r\n"));
        case kActionAddToAddressbook:
            return Check(StreamPrintf(stream, "%s;%s", "\taddToAddressbook", "\r\n"));
        case kActionRestoreMessage:
            if (Check(StreamPrintf(stream, "%s", "\trestoreMessage")) != 0 ||
                WriteQuoted(stream, GetTarget()) != 0) {
                return -1;
            }
            return Check(StreamPrintf(stream, ";\r\n"));
        case kActionMarkMessage:
            return Check(StreamPrintf(stream, "%s :%s;\r\n", "\tmarkMessage", MarkStateName()));
        case kActionIConfirmation:
            // The same optional subject as for vacation, then the message as a text block.
            if (GetSubject() != nullptr) {
                if (Check(StreamPrintf(stream, "%s :subject \"", "\tiConfirmation")) != 0 ||
                    WriteEscaped(GetSubject(), stream, false) != 0 ||
                    Check(StreamPrintf(stream, "\"")) != 0) {
                    return -1;
                }
            } else if (Check(StreamPrintf(stream, "%s", "\tiConfirmation")) != 0) {
                return -1;
            }
            return WriteTextBlock(stream, GetText());
        default:
            // Stop actions end up here and write nothing, because WriteActions writes the "stop;"
            // line for the whole filter.
            return 0;
    }
}

int Filter::WriteHeader(Stream& stream) const {
    // To Sieve the line is a comment, so the id, the name and the enabled flag travel with the
    // script without affecting how it runs.
    if (Check(StreamPrintf(stream, "##Filter id=%d name=\"", id_)) != 0 ||
        WriteEscaped(GetName(), stream, false) != 0) {
        return -1;
    }
    return Check(StreamPrintf(stream, "\" enabled=%d\r\n", enabled_ ? 1 : 0));
}

// Writes the condition and opens its block; Write must close it after the actions. The prefix is a
// tab for a filter inside "if false" and empty otherwise.
int Filter::WriteTests(Stream& stream, const char* prefix) const {
    if (Check(StreamPrintf(stream, "%sif %s (\r\n", prefix, mode_ == kModeAllOf ? "allof" : "anyof")) != 0) {
        return -1;
    }
    const std::int32_t count = tests_.Count();
    for (std::int32_t i = 0; i < count; ++i) {
        // The prefix is written here for the first line of each test and also passed down, since a
        // nested group needs it for its further lines.
        if (Check(StreamPrintf(stream, "%s", prefix)) != 0 || tests_.At(i)->Write(stream, prefix) != 0 ||
            Check(StreamPrintf(stream, "%s\r\n", i + 1 < count ? "," : "")) != 0) {
            return -1;
        }
    }
    return Check(StreamPrintf(stream, "%s) {\r\n", prefix));
}

int Filter::WriteActions(Stream& stream, const char* prefix) const {
    bool wroteStatement = false;
    for (std::int32_t i = 0; i < actions_.Count(); ++i) {
        const Action* action = actions_.At(i);
        if (Check(StreamPrintf(stream, "%s", prefix)) != 0 || action->Write(stream) != 0) {
            return -1;
        }
        // A stop action writes nothing itself, so it does not count as a statement. A vacation
        // filter with a vacation and a stop action gets no "stop;" line, while one with a stop
        // action alone does.
        wroteStatement = wroteStatement || action->GetKind() != kActionStop;
    }
    // A filter of stop actions alone writes no statement; without its "stop;" line the script
    // would hold a rule with no action, which no reader takes.
    if (!WritesNoStop(GetName()) || !wroteStatement) {
        return Check(StreamPrintf(stream, "%s\tstop;\r\n", prefix));
    }
    return 0;
}

// Writes the header line, then the rule. The order of the closing braces mirrors the opening:
// first the block of the tests, then the one around a disabled filter.
int Filter::Write(Stream& stream) const {
    // Validity is checked before the first byte, so a filter refused here leaves nothing in the
    // stream.
    if (!IsValid() || WriteHeader(stream) != 0) {
        return -1;
    }
    const char* prefix = "";
    if (!enabled_) {
        // A disabled rule is kept whole inside a block that never runs, so its tests and actions
        // are not lost from the script. Everything inside is indented by one more tab.
        if (Check(StreamPrintf(stream, "if false {\r\n")) != 0) {
            return -1;
        }
        prefix = "\t";
    }
    // A filter without tests applies to every message: its actions stand without an "if" and there
    // is no brace to close.
    const bool hasTests = tests_.Count() > 0;
    if ((hasTests && WriteTests(stream, prefix) != 0) || WriteActions(stream, prefix) != 0) {
        return -1;
    }
    if (hasTests && Check(StreamPrintf(stream, "%s}\r\n", prefix)) != 0) {
        return -1;
    }
    return enabled_ ? 0 : Check(StreamPrintf(stream, "}\r\n"));
}

// Writes the blacklist as one rule that files a matching message into Trash and stops. The tests
// are joined by "anyof", so a single hit is enough.
int FilterSet::WriteBlacklist(Stream& stream) const {
    const std::int32_t count = blacklist_.Count();
    // The block also carries the trash flag alone: without it the flag would not survive a save.
    if (count == 0 && !trash_) {
        return 0;
    }
    if (Check(StreamPrintf(stream, "##Filter id=%d name=\"", kBlacklistId)) != 0 ||
        WriteEscaped(kBlacklistName, stream, false) != 0 ||
        Check(StreamPrintf(stream, "\" enabled=%d\r\n", 1)) != 0 ||
        Check(StreamPrintf(stream, "if anyof (\r\n")) != 0) {
        return -1;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        const char* address = blacklist_.At(i);
        const char* match = std::strchr(address, '*') != nullptr ? "matches" : "is";
        // Each address is tested twice, against the envelope sender and against the From header.
        // The comma after the first test is unconditional, as the second always follows.
        if (Check(StreamPrintf(stream, "\tenvelope :%s [\"From\"] [\"", match)) != 0 ||
            WriteEscaped(address, stream, false) != 0 || Check(StreamPrintf(stream, "\"], \r\n")) != 0 ||
            Check(StreamPrintf(stream, "\taddress :%s [\"From\"] [\"", match)) != 0 ||
            WriteEscaped(address, stream, false) != 0 ||
            Check(StreamPrintf(stream, "\"]%s", i + 1 < count ? "," : "")) != 0) {
            return -1;
        }
    }
    // The loop leaves the last address without a comma, so it is added here, but only if there was
    // an address; otherwise this test stands alone in the list. It catches senders that are not
    // among the collected addresses.
    if (trash_ && Check(StreamPrintf(stream, "%s\tnot senderInAddressbook :collected",
                                     count > 0 ? ",\r\n" : "")) != 0) {
        return -1;
    }
    return Check(StreamPrintf(stream, "\r\n) {\r\n\tfileinto \"Trash\";\r\n\tstop;\r\n}\r\n"));
}

namespace {

struct RankedFilter {
    const Filter* filter;
    // The filter's place in the set before sorting, which WriteRefused compares with the positions
    // of the kept texts.
    std::int32_t index;
    std::int32_t rank;
};

}  // namespace

// Writes the kept texts up to and including the given position, unchanged. The cursor belongs to
// the caller and moves on from call to call, so each text is written once. The loop stops at the
// first later position and so needs the texts in ascending order.
int FilterSet::WriteRefused(Stream& stream, std::size_t* next, std::int64_t upTo) const {
    for (; *next < refused_.size() && refused_[*next].position <= upTo; ++*next) {
        const std::string& text = refused_[*next].text;
        if (stream.WriteFully(text.data(), static_cast<std::int32_t>(text.size())) !=
            static_cast<std::int32_t>(text.size())) {
            return -1;
        }
    }
    return 0;
}

// Writes the whole script: the require line, the account marker, the leading attachment filters,
// the blacklist, then the other filters with the kept texts between them. On failure it returns -1
// at once, and whatever was already written stays in the stream.
int FilterSet::Write(Stream* stream) const {
    if (stream == nullptr) {
        return -1;
    }
    // Sieve wants "require" before any other command. The list is fixed and does not depend on
    // what the filters use.
    if (Check(StreamPrintf(
            *stream,
            "require [\"reject\", \"replace\", \"fileinto\", \"envelope\", \"copy\", \"forward\", "
            "\"vacation\", \"tagsubject\", \"body\", \"relational\", \"vyndate\", \"addressbook\", "
            "\"restoremessage\", \"markmessage\", \"feature\", \"iConfirmation\"];\r\n")) != 0) {
        return -1;
    }
    // A set created without user and domain has no account name and gets no marker line.
    if (const char* account = GetAccountName()) {
        // The marker ends at the first line end: a line end in the name would leave the rest of
        // it to the scanner.
        const std::string line(account, std::strcspn(account, "\r\n"));
        if (Check(StreamPrintf(*stream, "##SORVAN WMFILTERS FILE FOR: %s\r\n\r\n", line.c_str())) != 0) {
            return -1;
        }
    }
    std::vector<RankedFilter> sorted;
    for (std::int32_t i = 0; i < filters_.Count(); ++i) {
        const Filter* filter = filters_.At(i);
        if (filter != nullptr) {
            sorted.push_back(RankedFilter{filter, i, SpecialFilterRank(filter->GetName())});
        }
    }
    // Higher ranks come first. The sort must be stable, because filters of equal rank run in
    // script order and have to keep the order they have in the set.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RankedFilter& a, const RankedFilter& b) { return a.rank > b.rank; });
    // Shared by both loops: the second one goes on where the first stopped, so each filter is
    // written once, either before or after the blacklist.
    std::size_t at = 0;
    for (; at < sorted.size(); ++at) {
        const char* name = sorted[at].filter->GetName();
        // The exact spelling is required. The same name in another case ends this loop, and that
        // filter is written after the blacklist.
        if (!IsExactly(name, kRejectAttachmentsName) && !IsExactly(name, kReplaceAttachmentsName)) {
            break;
        }
        if (sorted[at].filter->Write(*stream) != 0) {
            return -1;
        }
    }
    if (WriteBlacklist(*stream) != 0) {
        return -1;
    }
    // The kept texts go back among the ordinary filters, before the first that stood after them.
    std::size_t nextRefused = 0;
    for (; at < sorted.size(); ++at) {
        // Only ordinary filters mark a place for the kept texts, since special ones were moved by
        // the sort. With texts at positions 1 and 3 and ordinary filters at 0, 1 and 2, the first
        // text goes before filter 1 and the second is left for the final call.
        if (sorted[at].rank == 0 && WriteRefused(*stream, &nextRefused, sorted[at].index) != 0) {
            return -1;
        }
        if (sorted[at].filter->Write(*stream) != 0) {
            return -1;
        }
    }
    // No position is above this bound, so all remaining texts are written, even if there was no
    // ordinary filter to place them by.
    return WriteRefused(*stream, &nextRefused, INT64_MAX);
}

}  // namespace sorvan::WMFilters
