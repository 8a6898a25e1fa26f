// sorvan's verbs and options in one table: the argument reader builds its commands from it, and
// the help (`sorvan help`, `sorvan VERB --help`, both as JSON with --json), the README's verb
// list (`sorvan help --markdown`) and the tests read it. An option is spelled once, in
// kOptionTable, and every verb that takes it names it there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvan::cli {

enum class OptionKind {
    kSwitch,    // --tls
    kValue,     // --server HOST[:PORT], the last one given counts
    kRepeated,  // --to ADDR, each one given counts
};

struct OptionSpec {
    std::string_view name;   // "--server"
    OptionKind kind;
    std::string_view value;  // the value's name in the help ("HOST[:PORT]"); empty for a switch
    std::string_view help;   // one sentence
};

struct VerbSpec {
    std::string_view name;       // "list", "profile create"
    std::string_view arguments;  // the words after the verb: "FOLDER N", "[FOLDER]"
    std::string_view summary;    // what it does, as sentences
    std::vector<std::string_view> options;  // the names of the options it takes besides the global ones
};

// The options every verb takes (--home, --profile, --json, --verbose), then the others.
const std::vector<OptionSpec>& GlobalOptions();
const std::vector<OptionSpec>& VerbOptions();
// The verbs, in the order the help lists them.
const std::vector<VerbSpec>& Verbs();

const OptionSpec* FindOption(std::string_view name);
const VerbSpec* FindVerb(std::string_view name);

// The words of a verb's arguments ("FOLDER", "N"): the required ones, then the optional ones
// (written in brackets).
struct ArgumentCounts {
    std::vector<std::string> required;
    std::vector<std::string> optional;
};
ArgumentCounts CountArguments(const VerbSpec& verb);

// "list FOLDER [--save DIR] ..." as the help's first line gives it (without "sorvan ").
std::string Synopsis(const VerbSpec& verb);
// The whole help: the verbs with their synopses and summaries, the global options, the exit
// statuses.
std::string GeneralHelp();
// One verb's help: its synopsis, summary and options.
std::string VerbHelp(const VerbSpec& verb);
// The verb list of the README: one Markdown list item a verb.
std::string VerbListMarkdown();

}  // namespace sorvan::cli
