/*
 * Turns one command line into the run of one verb and its exit status. Parse reads the words with
 * CLI11 into an Options; RunVerb checks names and files, opens the home, starts the log and hands
 * the Options to the verb's function. Verbs that need a store do their work in a callback inside
 * WithStore, WithSession or WithAddin, whose locals keep the server for the length of the logon.
 * Failures leave through Fail and Usage, whose return value is the exit status. The home must be
 * open before a profile is read, for it names the registry file, and Work Offline must be set
 * before a logon.
 */
#include "tools/sorvan/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/format.h"
#include "mapi/accountinfo/detail_dialogs.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/calendar/back_end_services.h"
#include "mapi/common/profile/service_paths.h"
#include "mapi/protocol/runtime/connection_registry_values.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/language_library.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/common_text.h"
#include "mapi/values/store_entry_id.h"
#include "platform/gdiplus/raster.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/object_holder.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/message_box.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "platform/win32/resource.h"
#include "platform/win32/utf.h"
#include "tools/sorvan/addin_host.h"
#include "tools/sorvan/address_book_view.h"
#include "tools/sorvan/blacklist_command.h"
#include "tools/sorvan/command_log.h"
#include "tools/sorvan/draft_message.h"
#include "tools/sorvan/drive_mount.h"
#include "tools/sorvan/embedded_server.h"
#include "tools/sorvan/file_transfer.h"
#include "tools/sorvan/filters_command.h"
#include "tools/sorvan/folder_operations.h"
#include "tools/sorvan/folder_properties_command.h"
#include "tools/sorvan/folder_watch.h"
#include "tools/sorvan/freebusy_lookup.h"
#include "tools/sorvan/json_output.h"
#include "tools/sorvan/mailbox_view.h"
#include "tools/sorvan/password_source.h"
#include "tools/sorvan/permissions_command.h"
#include "tools/sorvan/profile_edit.h"
#include "tools/sorvan/profile_service.h"
#include "tools/sorvan/profile_settings.h"
#include "tools/sorvan/provider_check.h"
#include "tools/sorvan/send_message.h"
#include "tools/sorvan/shared_command.h"
#include "tools/sorvan/show_message.h"
#include "tools/sorvan/sync_command.h"
#include "tools/sorvan/verb_table.h"

namespace sorvan::cli {
namespace {

// The one profile LoadProfile makes by itself; any other name without settings is an error there.
// The demo runs on it too, in a home of its own.
constexpr char kDefaultProfile[] = "demo";
// The embedded server's sample account.
constexpr char kDemoUser[] = "alice";
constexpr char kDemoPassword[] = "alicepw";

// What one command line asked for, once the reader is done with it. The words of the verb stand
// first in `words`: `profile create work` gives verb "profile create" and words {profile, create,
// work}. The verbs index `words` on that basis, so a verb's own argument is words[1] after a
// one-word verb and words[2] after a two-word one.
struct Options {
    // Empty unless --home was given; RunVerb then takes DefaultHome.
    std::string home;
    std::string profile = kDefaultProfile;
    bool json = false;
    bool yes = false;                // --yes: questions answered Yes
    bool keepUnread = false;         // --keep-unread: show leaves the message unread
    bool withMessages = false;       // --with-messages: folder delete takes the messages along
    bool permanent = false;          // --permanent: delete deletes rather than moving to Deleted Items
    bool verbose = false;            // --verbose: the libraries' log lines on standard error too
    bool markdown = false;           // help --markdown
    bool offline = false;            // --offline: Work Offline for this run
    std::string verb;                // "list", "profile create"
    bool help = false;               // -h or --help: the verb's help (the whole help without a verb)
    // Filled in just before ProfileVerb is called, by RunVerb and by the demo. The other verbs are
    // passed the home as an argument, but ProfileVerb is not, and TestVerb below it needs the path
    // for the embedded server.
    std::string homeDirectory;       // the home in use (the embedded server's directory is in it)
    std::vector<std::string> words;  // the verb's words and its positional arguments
    std::map<std::string, std::string> flags;  // --server, --user, --password, --ca-file, --pin, --save
    std::map<std::string, std::vector<std::string>> lists;  // --to, --cc, --bcc, --attach, each repeatable
    std::vector<std::string> raw;  // the words as given, for a verb whose options' order counts
};

// The switches that set a member of Options; any other switch is kept in Options::flags.
struct SwitchMember {
    std::string_view name;
    bool Options::*member;
};
// A switch listed here becomes a bool of Options. One that is not listed, such as --html or
// --mailbox, ends up in Options::flags with an empty text, and the verbs ask for it with count or
// find. A name moved from one way to the other has to change in the verbs too.
constexpr SwitchMember kSwitches[] = {
    {"--json", &Options::json},
    {"--verbose", &Options::verbose},
    {"--yes", &Options::yes},
    {"--keep-unread", &Options::keepUnread},
    {"--with-messages", &Options::withMessages},
    {"--permanent", &Options::permanent},
    {"--markdown", &Options::markdown},
    {"--offline", &Options::offline},
};

// Whether the outcome goes to standard output as JSON: set from the command line before anything
// is read, so that a usage error is JSON too.
bool jsonOutput = false;

// Where the JSON objects go instead of standard output while a verb made of others runs (demo),
// which prints them as one.
std::vector<nlohmann::ordered_json>* jsonSteps = nullptr;

// While jsonSteps is set the object is copied into that vector and nothing is printed. DemoVerb
// points it at a local vector, so it has to be null again before that vector goes out of scope,
// and before the demo prints its own object, which would otherwise land among the steps.
void PrintJson(const nlohmann::ordered_json& value) {
    if (jsonSteps != nullptr) {
        jsonSteps->push_back(value);
        return;
    }
    std::printf("%s\n", JsonLine(value).c_str());
}

// Reads the file-wide jsonOutput and not an Options, since Parse may have failed and left none.
// The status it returns is meant to be returned straight from the verb.
int Usage(const std::string& problem) {
    if (jsonOutput) {
        PrintJson({{"ok", false}, {"error", problem}, {"exit", kExitUsage}});
    } else {
        std::fprintf(stderr, "sorvan: %s\n(sorvan help lists the verbs; sorvan VERB --help tells one)\n",
                     problem.c_str());
    }
    return kExitUsage;
}

// Tells a failure once and gives back `exit`, so callers can write `return Fail(...)`. A given
// `result` is appended to the reason and, in JSON, also stands in the fields result and name, the
// name being empty when GetErrorName has none. `exit` differs from kExitFailed where a script
// should tell the case apart, as in a send whose outcome is unknown.
int Fail(const Options& options, const std::string& reason, std::optional<HRESULT> result = std::nullopt,
         int exit = kExitFailed) {
    std::string named = reason;
    if (result.has_value()) {
        named += ": " + std::string(FormatResult(*result).Text());
    }
    if (options.json || jsonOutput) {
        nlohmann::ordered_json out = {{"ok", false}, {"error", named}};
        if (result.has_value()) {
            const char* name = GetErrorName(*result);
            out["result"] = std::string(FormatResult(*result).Text());
            out["name"] = name != nullptr ? name : "";
        }
        out["exit"] = exit;
        PrintJson(out);
    } else {
        // A reason may quote the server (a refusal's text): shown by the rule for printed texts.
        std::fprintf(stderr, "sorvan: %s\n", Printable(named).c_str());
    }
    return exit;
}

// What the options of one command (the whole line, a group such as `profile`, or a verb) were
// given, read back from the argument reader after it ran.
struct CommandOptions {
    // CLI11's command, owned by the reader's App tree; this struct only points at it.
    CLI::App* app = nullptr;
    std::vector<std::pair<const OptionSpec*, CLI::Option*>> options;
    std::vector<std::string> words;  // the verb's positional arguments (verbs only)
};

// Adds `spec` to `app`, as CLI11 reads it.
CLI::Option* AddOption(CLI::App* app, const OptionSpec& spec) {
    // A switch becomes a CLI11 flag. The other two kinds take a value and differ in what a repeat
    // does: with TakeLast `--server a --server b` gives b, with TakeAll `--to a --to b` gives both
    // in that order.
    const std::string name(spec.name);
    if (spec.kind == OptionKind::kSwitch) {
        return app->add_flag(name)->description(std::string(spec.help));
    }
    CLI::Option* option = app->add_option(name)->description(std::string(spec.help));
    option->type_name(std::string(spec.value));
    if (spec.kind == OptionKind::kValue) {
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    // One value each time the option is written, so the word behind it stays free to be the verb's
    // argument: in `--to a b` the b is not a second recipient.
    option->expected(1);
    return option;
}

// The global options are added to each command anew, so `sorvan --json list Inbox` and `sorvan
// list Inbox --json` are both understood. Parse later joins what the commands of one line were
// given.
void AddOptions(CommandOptions* command, const std::vector<std::string_view>& names) {
    for (const OptionSpec& spec : GlobalOptions()) {
        // The spec's address is kept for Parse to read later, so the tables behind GlobalOptions
        // and FindOption have to outlive the reader.
        command->options.emplace_back(&spec, AddOption(command->app, spec));
    }
    for (const std::string_view name : names) {
        const OptionSpec* spec = FindOption(name);
        command->options.emplace_back(spec, AddOption(command->app, *spec));
    }
}

// The option `name` (the first word of a left-over argument such as "--x=1").
std::string OptionName(const std::string& argument) {
    // Without an "=" find gives npos, and substr then returns the whole argument.
    return argument.substr(0, argument.find('='));
}

// CLI11 takes a verb's argument in brackets for a list ("[a,b]" as a and b, "[Work]" as Work). A
// word that begins with a bracket reaches it behind a mark byte, which comes off after the read; a
// word that begins with the mark gets one too, so that no word of the user's is taken for marked.
constexpr char kMark = '\x1f';

// "[Work]" becomes the mark followed by "[Work]", and a word that already starts with the mark
// gets a second one. Unmarked takes off exactly one, so both come back as typed; other words pass
// through unchanged.
std::string Marked(std::string word) {
    if (!word.empty() && (word.front() == '[' || word.front() == kMark)) {
        word.insert(word.begin(), kMark);
    }
    return word;
}

std::string Unmarked(std::string word) {
    if (!word.empty() && word.front() == kMark) {
        word.erase(word.begin());
    }
    return word;
}

std::vector<std::string> Unmarked(std::vector<std::string> words) {
    for (std::string& word : words) {
        word = Unmarked(std::move(word));
    }
    return words;
}

// A message of CLI11's that may quote marked words.
std::string UnmarkedMessage(const std::string& text) {
    // Drops a mark where Marked can have put one, that is, in front of a bracket or of another
    // mark. The loop then copies the next character in the same turn, so a doubled mark leaves one
    // behind and is not eaten whole. A mark elsewhere in the text is kept.
    std::string plain;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (text[k] == kMark && k + 1 < text.size() && (text[k + 1] == '[' || text[k + 1] == kMark)) {
            ++k;
        }
        plain += text[k];
    }
    return plain;
}

// The argument reader: one CLI11 command for the whole line, one a group (`profile`, `folder`) and
// one a verb, built once from the verb table and cleared before each line.
struct Reader {
    // Declared before `commands`, whose entries point at this App and at the subcommands it owns.
    CLI::App app{"sorvan", "sorvan"};
    // Index 0 is the whole line's own command. CLI11 holds references into the elements, so
    // nothing may be added once the space reserved in the constructor is used up.
    std::vector<CommandOptions> commands;
    // Leads from a CLI11 command back to its index in `commands`; Parse gets the commands given as
    // App pointers and needs their options and words.
    std::map<const CLI::App*, std::size_t> commandOf;

    Reader() {
        app.set_help_flag("-h,--help");
        // What no command understands is kept and not thrown out by CLI11. Parse then picks the
        // message that fits: an unknown verb, an option written before its verb, or an option this
        // verb does not take.
        app.allow_extras();
        // One verb a line: a word after the verb is its argument even when it is a verb's name
        // too (`move Inbox 1 list`), for CLI11 looks for subcommands up the chain until one is
        // given. Each command keeps its own options (nothing falls through to the one around it).
        app.require_subcommand(0, 1);
        // Stable addresses: the verbs' argument lists are bound to their commands. The program's
        // own command, one a verb and at most one a group of verbs: never more than this.
        commands.reserve(2 * Verbs().size() + 1);
        commands.push_back(CommandOptions{&app, {}, {}});
        AddOptions(&commands.back(), {});
        commandOf[&app] = 0;
        std::map<std::string, CLI::App*> groups;
        // A one-word verb may also head a group (`freebusy ADDRESS` beside `freebusy public`): the
        // group is that verb's command, whose words are its arguments unless they name a verb of
        // the group. The one-word verb stands first in the table.
        std::map<std::string, CLI::App*> singles;
        // A name with a blank, such as "profile create", is split at the blank into group and
        // verb. The group's command is made when its first verb turns up and found in `groups` for
        // the later ones.
        for (const VerbSpec& verb : Verbs()) {
            CLI::App* parent = &app;
            std::string_view name = verb.name;
            if (const std::size_t space = name.find(' '); space != std::string_view::npos) {
                const std::string group(name.substr(0, space));
                if (groups.count(group) == 0 && singles.count(group) != 0) {
                    // At most one verb of the group may follow the single verb, and none is
                    // needed, so `freebusy ADDRESS` stays a whole command beside `freebusy
                    // public`.
                    singles[group]->require_subcommand(0, 1);
                    groups[group] = singles[group];
                }
                // A group's command gets options but no argument list. A word behind it that is no
                // verb of the group is therefore left over, and Parse can name it as unknown.
                if (groups.count(group) == 0) {
                    CLI::App* made = app.add_subcommand(group);
                    made->set_help_flag("-h,--help");
                    made->allow_extras();
                    made->require_subcommand(0, 1);
                    groups[group] = made;
                    commands.push_back(CommandOptions{made, {}, {}});
                    AddOptions(&commands.back(), {});
                    commandOf[made] = commands.size() - 1;
                }
                parent = groups[group];
                name.remove_prefix(space + 1);
            }
            CLI::App* sub = parent->add_subcommand(std::string(name));
            sub->set_help_flag("-h,--help");
            sub->allow_extras();
            commands.push_back(CommandOptions{sub, {}, {}});
            AddOptions(&commands.back(), verb.options);
            // CLI11 keeps a reference to this `words` vector and writes the arguments into it at
            // each parse. That is why the elements of `commands` must not move and why Parse
            // empties the vectors itself.
            sub->add_option("arguments", commands.back().words);
            commandOf[sub] = commands.size() - 1;
            // Remembered so that a later two-word verb with the same first word can hang below
            // this command.
            if (parent == &app) {
                singles[std::string(name)] = sub;
            }
        }
    }
};

// Lets CLI11 read the marked words, then takes the result back from the chain of commands it was
// given: first the verb, then the options, then what was left over, and last the count of
// arguments. The first thing wrong ends it with nullopt and a sentence in *problem. An Options
// comes back for help and for a line without a verb as well, and RunCommandLine tells those apart.
std::optional<Options> Parse(int argc, char** argv, std::string* problem) {
    static Reader reader;
    // The reader is static and serves later calls too. clear drops what CLI11 remembers of the
    // last line; the word vectors belong to this code and are emptied below.
    reader.app.clear();
    for (CommandOptions& command : reader.commands) {
        command.words.clear();
    }
    CLI::App& app = reader.app;
    const std::vector<CommandOptions>& commands = reader.commands;
    const std::map<const CLI::App*, std::size_t>& commandOf = reader.commandOf;

    Options options;
    // The words behind the program's name. With an argc of 0 std::min keeps the start from passing
    // the end.
    options.raw.assign(argv + std::min(argc, 1), argv + argc);
    bool help = false;
    std::string failure;
    std::vector<std::string> marked;
    for (int k = 1; k < argc; ++k) {
        marked.push_back(Marked(argv[k]));
    }
    static char program[] = "sorvan";
    // CLI11 takes the first entry for the program's name, so one has to be there even when argv is
    // empty.
    std::vector<char*> markedArgv = {argc > 0 && argv[0] != nullptr ? argv[0] : program};
    // The pointers are taken only now that `marked` is complete: a further push_back could move
    // the strings they point into.
    for (std::string& word : marked) {
        markedArgv.push_back(word.data());
    }
    // argv ends in a null pointer by C's convention. It is not part of the count, hence the minus
    // one in the call below.
    markedArgv.push_back(nullptr);
    try {
        app.parse(static_cast<int>(markedArgv.size()) - 1, markedArgv.data());
    } catch (const CLI::CallForHelp&) {
        help = true;
    } catch (const CLI::ParseError& error) {
        // The marks put in above come out again, or the user would see a control byte in front of
        // a quoted bracket.
        failure = UnmarkedMessage(error.what());
        // When CLI11's text starts with the option's name, what stands before the colon is kept:
        // "--user: ..." is told as "--user needs a value".
        if (error.get_name() == "ArgumentMismatch" && failure.rfind("--", 0) == 0) {
            failure = failure.substr(0, failure.find(':')) + " needs a value";
        }
    }
    // The commands given, from the whole line down to the verb.
    std::vector<CLI::App*> chain = {&app};
    // One subcommand at most is given at each level, so front() is the one. The walk ends at the
    // verb, at a group that lacks its verb, or at the program itself when the line has none.
    for (CLI::App* at = &app;;) {
        const std::vector<CLI::App*> given = at->get_subcommands();
        if (given.empty()) {
            break;
        }
        at = given.front();
        chain.push_back(at);
    }
    // Index 0 is the program and adds nothing. For `profile create work` the two rounds give the
    // verb "profile create" and the first two words; the argument is appended at the very end,
    // after the counts were checked.
    for (std::size_t k = 1; k < chain.size(); ++k) {
        options.verb += (k == 1 ? "" : " ") + chain[k]->get_name();
        options.words.push_back(chain[k]->get_name());
    }
    if (!failure.empty()) {
        *problem = failure;
        return std::nullopt;
    }
    // The help flag reaches this code as an exception, not as an option with a count, so it is
    // carried over by hand.
    options.help = help;
    // The options given, the outer commands' first (an inner one given again wins).
    for (CLI::App* command : chain) {
        const CommandOptions& read = commands[commandOf.at(command)];
        for (const auto& [spec, option] : read.options) {
            // An option this command was not given must not touch what an outer command of the
            // chain has set already.
            if (option->count() == 0) {
                continue;
            }
            const std::string name(spec->name);
            if (spec->kind == OptionKind::kSwitch) {
                const auto known = std::find_if(std::begin(kSwitches), std::end(kSwitches),
                                                [&](const SwitchMember& each) { return each.name == name; });
                if (known != std::end(kSwitches)) {
                    options.*(known->member) = true;
                } else {
                    options.flags[name] = "";
                }
                continue;
            }
            // Values went in marked like all other words, so the marks come off here.
            const std::vector<std::string> values = Unmarked(option->as<std::vector<std::string>>());
            if (spec->kind == OptionKind::kRepeated) {
                auto& list = options.lists[name];
                list.insert(list.end(), values.begin(), values.end());
            } else if (name == "--home") {
                options.home = values.back();
            } else if (name == "--profile") {
                options.profile = values.back();
            } else {
                // TakeLast has left one value, the last one written, and back() reads it.
                options.flags[name] = values.back();
            }
        }
    }
    // Asked for help, the line may lack arguments or hold a word too many; the checks below would
    // answer with an error where the user wants the explanation.
    if (help) {
        return options;
    }
    // What no command took: an option none of them knows, or a word where no verb is.
    for (std::size_t k = 0; k < chain.size(); ++k) {
        // Each command of the chain keeps its own left-overs, and their place tells what went
        // wrong. The first one found is reported.
        for (const std::string& left : Unmarked(chain[k]->remaining())) {
            // A bare "--" ends the options and is no word of the user's.
            if (left == "--") {
                continue;
            }
            // A lone "-" counts as a word and not as an option.
            if (left.size() > 1 && left[0] == '-') {
                const std::string name = OptionName(left);
                // An option the table knows came too early when a command before the last one left
                // it over, as in `sorvan --to x draft`, or when there is no verb at all. Left over
                // by the verb itself, it is one this verb has no use for.
                if (FindOption(name) != nullptr && (options.verb.empty() || k + 1 < chain.size())) {
                    *problem = name + " comes after its verb";
                } else if (FindOption(name) != nullptr) {
                    *problem = options.verb + " takes no " + name;
                } else {
                    *problem = "unknown option " + name;
                }
            } else if (k == 0) {
                *problem = "unknown verb " + left;
            } else {
                *problem = "unknown " + options.verb + " verb " + left;
            }
            return std::nullopt;
        }
    }
    // No verb and nothing wrong either. RunCommandLine sees the empty words and answers with the
    // general help.
    if (chain.size() == 1) {
        return options;
    }
    const VerbSpec* verb = FindVerb(options.verb);
    if (verb == nullptr) {
        // A group without its verb ("profile").
        std::string names;
        for (const VerbSpec& each : Verbs()) {
            // The blank is part of the prefix, so "folder" finds "folder create" but not
            // "folders".
            if (each.name.rfind(options.verb + " ", 0) == 0) {
                names += (names.empty() ? "" : ", ") + std::string(each.name.substr(options.verb.size() + 1));
            }
        }
        *problem = options.verb + " needs one of " + names;
        return std::nullopt;
    }
    // The arguments sit with the innermost command, the verb's.
    const std::vector<std::string> arguments = Unmarked(commands[commandOf.at(chain.back())].words);
    const ArgumentCounts counts = CountArguments(*verb);
    if (arguments.size() < counts.required.size()) {
        std::string missing;
        // Names the required arguments from the first one not given: with one of three there, the
        // second and third are listed, joined by "and".
        for (std::size_t k = arguments.size(); k < counts.required.size(); ++k) {
            missing += (missing.empty() ? "" : " and ") + counts.required[k];
        }
        *problem = options.verb + " needs " + missing + " (sorvan " + Synopsis(*verb) + ")";
        return std::nullopt;
    }
    // help's VERB may be two words ("help profile create").
    const std::size_t most = options.verb == "help" ? 2 : counts.required.size() + counts.optional.size();
    if (arguments.size() > most) {
        std::string extra;
        // Everything past the allowed count is quoted back, so the user sees which word was taken
        // for an argument too many, often the rest of a name written without quotes.
        for (std::size_t k = most; k < arguments.size(); ++k) {
            extra += (extra.empty() ? "" : " ") + arguments[k];
        }
        *problem =
            options.verb +
            (verb->arguments.empty() ? " takes no arguments" : " takes " + std::string(verb->arguments)) +
            ", not also " + extra;
        return std::nullopt;
    }
    // Behind the verb's own words, which are in place already, so the indexes described at Options
    // hold.
    options.words.insert(options.words.end(), arguments.begin(), arguments.end());
    return options;
}

// The help of `verb` ("" for the whole help) as JSON.
nlohmann::ordered_json HelpJson(const std::string& verb) {
    // A switch has no "value" in the object, and "repeated" appears only for an option that may be
    // given again.
    const auto optionJson = [](const OptionSpec& option) {
        nlohmann::ordered_json out = {{"name", option.name}, {"help", option.help}};
        if (option.kind != OptionKind::kSwitch) {
            out["value"] = option.value;
        }
        if (option.kind == OptionKind::kRepeated) {
            out["repeated"] = true;
        }
        return out;
    };
    const auto verbJson = [&](const VerbSpec& each) {
        nlohmann::ordered_json options = nlohmann::ordered_json::array();
        for (const std::string_view name : each.options) {
            options.push_back(optionJson(*FindOption(name)));
        }
        return nlohmann::ordered_json{{"verb", each.name},
                                      {"arguments", each.arguments},
                                      {"usage", "sorvan " + Synopsis(each)},
                                      {"summary", each.summary},
                                      {"options", options}};
    };
    nlohmann::ordered_json out = {{"ok", true}};
    // A full verb gives one object under "help". A group or no verb gives the list under "verbs"
    // together with the global options, and for a group the list holds that group's verbs.
    if (const VerbSpec* one = FindVerb(verb); one != nullptr) {
        out["help"] = verbJson(*one);
        return out;
    }
    nlohmann::ordered_json verbs = nlohmann::ordered_json::array();
    for (const VerbSpec& each : Verbs()) {
        if (verb.empty() || each.name.rfind(verb + " ", 0) == 0) {
            verbs.push_back(verbJson(each));
        }
    }
    nlohmann::ordered_json global = nlohmann::ordered_json::array();
    for (const OptionSpec& option : GlobalOptions()) {
        global.push_back(optionJson(option));
    }
    out["verbs"] = verbs;
    out["options"] = global;
    out["exit"] = {{"0", "done"}, {"1", "failed"}, {"2", "usage"}, {"3", "outcome unknown (send)"}};
    return out;
}

// The help asked for: sorvan help [VERB], sorvan [VERB] --help.
int Help(const Options& options) {
    // For `help profile create` the verb is "help" and the topic is joined from the words behind
    // it. For `profile create --help` the verb itself is the topic, and `help --help` explains
    // help.
    std::string verb = options.verb;
    if (verb == "help" && !options.help) {
        verb.clear();
        for (std::size_t k = 1; k < options.words.size(); ++k) {
            verb += (verb.empty() ? "" : " ") + options.words[k];
        }
        // A group such as profile is not itself in the table. It is told from a mistyped word by
        // having a create or a move verb; a new group with neither, and no single verb of its
        // name, would have to be added here.
        if (!verb.empty() && FindVerb(verb) == nullptr && FindVerb(verb + " create") == nullptr &&
            FindVerb(verb + " move") == nullptr) {
            return Usage("unknown verb " + verb);
        }
    }
    if (options.markdown) {
        std::printf("%s", VerbListMarkdown().c_str());
        return kExitDone;
    }
    if (options.json) {
        PrintJson(HelpJson(verb));
        return kExitDone;
    }
    if (const VerbSpec* one = FindVerb(verb); one != nullptr) {
        std::printf("%s", VerbHelp(*one).c_str());
        return kExitDone;
    }
    if (!verb.empty()) {
        // A group: its verbs.
        for (const VerbSpec& each : Verbs()) {
            if (each.name.rfind(verb + " ", 0) == 0) {
                std::printf("sorvan %s\n", Synopsis(each).c_str());
            }
        }
        return kExitDone;
    }
    std::printf("%s", GeneralHelp().c_str());
    return kExitDone;
}

// A verb's outcome naming one thing: {"ok":true,KEY:NAME} with --json, else `text`.
int Outcome(const Options& options, const std::pair<const char*, std::string>& named,
            const std::string& text) {
    // In JSON the key says what was done ("deleted", "edited") and the value names the profile;
    // the sentence in `text` goes to the terminal alone.
    if (options.json) {
        PrintJson({{"ok", true}, {named.first, named.second}});
    } else {
        std::printf("%s\n", text.c_str());
    }
    return kExitDone;
}

constexpr char kProfileNameRule[] =
    "a profile name is 1 to 64 characters, without / or \\ or control characters, and not . or ..";

// The name becomes part of file names such as "<home>/tmp/<name>.syncLogs", so separators and the
// two dot names are refused. The cast keeps the bytes of a UTF-8 name, which may be negative as
// char, from passing for control characters. kProfileNameRule tells the user this same rule and
// has to change with it.
bool ValidProfileName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// The file flags checked before anything is done: each --attach a regular file that can be read,
// --ca-file the same, --save a folder (or a path where one can be made). "" when all hold,
// else what is wrong, naming the flag and the path.
std::string CheckFileFlags(const Options& options) {
    // The checks go from the general to the particular so that the message fits: no such path, a
    // folder, something else that is no file (a pipe, a device), and last a file this user may not
    // read. status follows symbolic links, so a link is judged by what it points to.
    const auto readableFile = [](const std::string& flag, const std::string& path) -> std::string {
        std::error_code failed;
        const std::filesystem::file_status status = std::filesystem::status(path, failed);
        if (failed || !std::filesystem::exists(status)) {
            return flag + " " + path + ": no such file";
        }
        if (std::filesystem::is_directory(status)) {
            return flag + " " + path + ": is a folder, not a file";
        }
        if (!std::filesystem::is_regular_file(status)) {
            return flag + " " + path + ": not a regular file";
        }
        if (::access(path.c_str(), R_OK) != 0) {
            return flag + " " + path + ": cannot be read";
        }
        return "";
    };
    if (const auto attached = options.lists.find("--attach"); attached != options.lists.end()) {
        for (const std::string& path : attached->second) {
            if (std::string problem = readableFile("--attach", path); !problem.empty()) {
                return problem;
            }
        }
    }
    // An empty --ca-file is let through: with `profile edit` it takes the stored CA file out, and
    // there is no path to look at.
    if (const auto ca = options.flags.find("--ca-file"); ca != options.flags.end() && !ca->second.empty()) {
        if (std::string problem = readableFile("--ca-file", ca->second); !problem.empty()) {
            return problem;
        }
    }
    if (const auto save = options.flags.find("--save"); save != options.flags.end()) {
        std::error_code failed;
        // The error code catches a path that is not there, which is allowed because the folder can
        // still be made.
        const std::filesystem::file_status status = std::filesystem::status(save->second, failed);
        if (save->second.empty()) {
            return "--save needs a folder";
        }
        if (!failed && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
            return "--save " + save->second + ": is a file, not a folder";
        }
    }
    return "";
}

// An empty variable counts as unset. Without either variable the path in /tmp carries the user's
// number, so two users do not meet in one folder.
std::string DefaultHome() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
        return std::string(state) + "/sorvan";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/state/sorvan";
    }
    return "/tmp/sorvan-" + std::to_string(::getuid());
}

// Makes the home (and its tmp/) when missing and points the registry, the logs and the temporary
// files into it. False with the path and the system's reason when it cannot be made or written.
bool OpenHome(const std::string& given, std::string* error) {
    // The variables set below are read as absolute paths (a relative XDG_DATA_HOME is ignored, and
    // the local store would go to the user's shared data folder): a relative home is made absolute.
    std::error_code unresolved;
    const std::filesystem::path absolute = std::filesystem::absolute(given, unresolved);
    // When the current folder cannot be found out the path is used as it was given.
    const std::string home = unresolved ? given : absolute.lexically_normal().string();
    // Makes one folder with its parents and checks that it can be used. An existing folder is no
    // error to create_directories, so the two checks behind it matter for a home from an earlier
    // run.
    const auto folder = [&](const std::string& path) {
        std::error_code failed;
        std::filesystem::create_directories(path, failed);
        if (failed) {
            *error = "the home " + path + " cannot be made: " + failed.message();
            return false;
        }
        if (!std::filesystem::is_directory(path, failed)) {
            *error = "the home " + path + " is not a folder";
            return false;
        }
        // Making a file in a folder needs both the right to write and the right to pass through
        // it.
        if (::access(path.c_str(), W_OK | X_OK) != 0) {
            *error = "the home " + path + " cannot be written: " + std::strerror(errno);
            return false;
        }
        return true;
    };
    if (!folder(home)) {
        return false;
    }
    ::chmod(home.c_str(), 0700);
    // Named ahead of the first profile call: the settings, the service's values and the providers'
    // entries are read from the registry of this home.
    win32::SetRegistryFile(home + "/registry.reg");
    // The temporary folder is the home's: the provider library opens each profile's log folder
    // there ("<home>/tmp/<profile>.syncLogs"), so that the logs of two homes never mix and `log`
    // finds them whatever TMPDIR the shell has.
    if (!folder(home + "/tmp")) {
        return false;
    }
    ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
    // Local application data is the home's too: a cached profile's default local store lies
    // there, beside the registry that names it.
    if (!folder(home + "/appdata")) {
        return false;
    }
    ::setenv("XDG_DATA_HOME", (home + "/appdata").c_str(), 1);
    // The provider library keeps its own copy of the registry, which finds the file by this.
    ::setenv("SORVAN_REGISTRY_FILE", (home + "/registry.reg").c_str(), 1);
    // /proc/self/exe leads to the running program itself, whatever name or link it was started by,
    // and its folder is offered as the installation path. An unreadable link gives an empty text.
    std::error_code failed;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    EnsureInstallPath(failed ? std::string() : self.parent_path().string());
    return true;
}

// The profile's settings; the default profile is made on first use, bound to the embedded
// server's sample account.
bool LoadProfile(const Options& options, ProfileSettings* settings, std::string* error) {
    if (ReadProfileSettings(options.profile, settings, error)) {
        return true;
    }
    // The reason ReadProfileSettings wrote into *error stays there for the caller to tell.
    if (options.profile != kDefaultProfile) {
        return false;
    }
    // Asked before anything is written, so that an existing MAPI profile is not overwritten by the
    // demo settings.
    if (mapi::host::ProfileExists(options.profile) == S_OK) {
        // A MAPI profile of that name without our settings: made by something else, or left half
        // made by a run that was stopped. It is not ours to fill in.
        *error = "the profile " + options.profile +
                 " has no settings of sorvan's (left half made?); remove it with: profile delete " +
                 options.profile;
        return false;
    }
    ProfileSettings demo;
    demo.user = kDemoUser;
    demo.password = kDemoPassword;
    if (!CreateProfileSettings(options.profile, demo, error)) {
        return false;
    }
    // With --json this line is left out: it would stand in front of the object on standard output
    // and spoil it for a reader.
    if (!options.json) {
        std::printf("made profile %s for the embedded server (user %s)\n", options.profile.c_str(),
                    kDemoUser);
    }
    *settings = demo;
    return true;
}

// Where the profile's server is: the embedded one (started in `directory`) or the profile's.
bool ResolveServer(const std::string& directory, const ProfileSettings& settings, EmbeddedServer* server,
                   TestTarget* target, std::string* error) {
    // The embedded server is started first, since its port and its certificate are known only
    // then. It is reached over TLS on the loopback address with its own certificate as the CA
    // file, and the profile's server, CA file and pin are not looked at.
    if (settings.Embedded()) {
        if (!server->Start(directory, error)) {
            return false;
        }
        target->host = "127.0.0.1";
        target->port = server->ImapsPort();
        target->tls = true;
        target->trust.caFile = server->Certificate();
        return true;
    }
    if (!SplitServer(settings.server, &target->host, &target->port)) {
        *error = "the profile's server is not HOST:PORT: " + settings.server;
        return false;
    }
    target->tls = settings.Tls();
    target->trust.caFile = settings.caFile;
    target->trust.pinnedSha256 = settings.pin;
    return true;
}

// The service's logon test: against the embedded server (started for it) or the profile's.
int TestVerb(const Options& options, const std::string& name) {
    // Read with ReadProfileSettings and not LoadProfile, so testing the default profile before it
    // was ever used is an error and does not make it.
    ProfileSettings settings;
    std::string error;
    if (!ReadProfileSettings(name, &settings, &error)) {
        return Fail(options, error);
    }
    EmbeddedServer server;
    TestTarget target;
    if (!ResolveServer(options.homeDirectory + "/server", settings, &server, &target, &error)) {
        return Fail(options, error);
    }
    const HRESULT hr = TestMessageService(name, target, options.yes, &error);
    if (FAILED(hr)) {
        // The text the test gave is preferred; without one the formatted result stands in the
        // message.
        return Fail(options, "the logon test failed: " + (error.empty() ? FormatResult(hr).Text() : error));
    }
    Outcome(options, {"tested", name}, "logon test of " + name + " passed");
    return kExitDone;
}

// "HOST:PORT", the host in brackets when it holds a colon.
std::string ServerText(const std::string& host, const std::string& port) {
    // "::1" and "993" give "[::1]:993"; without the brackets the port could not be told from the
    // last group of the address. A name or an IPv4 address gets none.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Branding text 142, the stem of default offline-store names, from the branding library of the
// installation folder.
std::u16string OfflineFileStem() {
    // Every way out gives a usable stem: "sorvan" when the library does not load or holds no such
    // texts. The text is copied into `stem` before the texts and then the library are freed, since
    // the table must not be read after that.
    const std::string install = GetInstallPath();
    // Without an installation path the bare library name is left for the loader to find.
    const std::string path =
        install.empty() ? std::string(kBrandingLibrary) : install + "/lang/" + kBrandingLibrary;
    const std::u16string wide = win32::Utf8ToUtf16(path);
    HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (library == nullptr) {
        return u"sorvan";
    }
    std::u16string stem = u"sorvan";
    if (LoadBrandingTexts(library)) {
        stem = BrandingTextWide(BrandingText::kOfflineFileStem);
        FreeBrandingTexts();
    }
    FreeLibrary(library);
    return stem;
}

// The edits checked as the settings dialog's OK would and stored through the service entry; the
// command line's own settings follow (server, account, TLS).
int EditService(const Options& options, const std::string& name, ProfileSettings settings,
                const ProfileEdits& edits) {
    // Starts from the values the service holds now and lays the edits over them, so a flag that
    // was not given leaves its value alone. Three steps follow in order: check all, write the
    // service, write the command line's own settings.
    std::string error;
    ServiceSettings stored;
    if (!ReadStoredServiceSettings(name, &stored, &error)) {
        return Fail(options, error);
    }
    // An embedded profile's server and port are the embedded server's, set at each logon: until
    // the first one the dialog's checks meet a port the server could have.
    if (settings.Embedded() && (stored.serverPorts.value_or(0) & 0xFFFF) == 0) {
        stored.serverPorts = settings.Tls() ? 993 : 143;
        if (stored.serverName.value_or(u"").empty()) {
            stored.serverName = u"127.0.0.1";
        }
    }
    const PstFolders folders = UserPstFolders(OfflineFileStem());
    const std::u16string profile = SanitiseProfileName(win32::Utf8ToUtf16(name));
    const EditOutcome outcome = ApplyProfileEdits(stored, edits, profile, folders);
    // A refused flag ends the edit here, before either of the two stores is written.
    if (!outcome.refusedFlag.empty()) {
        return Usage(outcome.refusedFlag + " is refused: the settings dialog would not accept its value");
    }
    // Written before the command line's own settings, so that a failure of the service entry
    // leaves those as they were.
    const HRESULT hr = ConfigureMessageService(name, outcome.values, &error);
    if (FAILED(hr)) {
        return Fail(options,
                    "the service entry failed: " + (error.empty() ? FormatResult(hr).Text() : error));
    }
    const ServiceSettings& v = outcome.values;
    // Taken back from the outcome and not from the flags: the outcome holds the values as the
    // dialog's check left them, including the ones nobody edited.
    settings.user = win32::Utf16ToUtf8(v.accountName.value_or(u""));
    settings.password = win32::Utf16ToUtf8(v.password.value_or(u""));
    settings.tls = (v.sslConnection.value_or(0) & 0xFFFF) != 0;
    // An embedded profile's server text is left alone unless --server named a host. Otherwise a
    // change of, say, --cached would tie the profile to the loopback address and it would no
    // longer count as embedded.
    if (!settings.Embedded() || edits.host.has_value()) {
        settings.server = ServerText(win32::Utf16ToUtf8(v.serverName.value_or(u"")),
                                     std::to_string(v.serverPorts.value_or(0) & 0xFFFF));
    }
    if (!UpdateProfileSettings(name, settings, &error)) {
        return Fail(options, error);
    }
    return kExitDone;
}

// The service's stored values as `profile show` prints them.
struct ServiceView {
    // The low 16 bits of the service's port value; 0 when none is stored yet.
    unsigned port = 0;
    std::string auth;
    bool remember = false;
    bool cached = false;
    unsigned interval = 0;
    std::string pst;
    // Says whether the file is there now. A path may be stored well before the store is first
    // made.
    bool pstExists = false;
};
// A value the service does not hold reads as 0, false or empty. When both logon kinds are set,
// GSSAPI is named, being asked first; with neither the view says "login".
ServiceView ViewOf(const ServiceSettings& stored) {
    ServiceView view;
    view.port = stored.serverPorts.value_or(0) & 0xFFFF;
    view.auth = stored.useGssapi.value_or(false)    ? "gssapi"
                : stored.secureAuth.value_or(false) ? "digest-md5"
                                                    : "login";
    view.remember = stored.rememberPassword.value_or(false);
    view.cached = stored.useCachedStore.value_or(false);
    view.interval = stored.cacheSyncInterval.value_or(0);
    view.pst = win32::Utf16ToUtf8(stored.pstFilePath.value_or(u""));
    std::error_code failed;
    view.pstExists = !view.pst.empty() && std::filesystem::exists(view.pst, failed);
    return view;
}

// The profile verbs' flags with the password, from whichever source gave it, as --password (the
// other sources taken out); kExitDone, or the exit status of the refusal already reported. `ask`:
// a terminal is asked when no source is given (profile create), else none is needed.
int PasswordFlags(const Options& options, bool ask, std::map<std::string, std::string>* flags) {
    *flags = options.flags;
    // All three sources are taken out of the copy and the password found goes back in as
    // --password, so ReadProfileEdits has one form to deal with whichever way it came.
    flags->erase("--password-file");
    flags->erase("--password-command");
    flags->erase("--password");
    const auto user = options.flags.find("--user");
    std::string password;
    std::string problem;
    switch (ReadPassword(options.flags, user != options.flags.end() ? user->second : std::string(), ask,
                         &password, &problem)) {
        case PasswordOutcome::kGiven:
            (*flags)["--password"] = password;
            // The local copy is overwritten once it has been handed on. The one in *flags stays,
            // for the caller needs it.
            std::fill(password.begin(), password.end(), '\0');
            return kExitDone;
        case PasswordOutcome::kNone:
            // For edit no source means the stored password is kept; the flags then hold no
            // --password at all.
            if (!ask) {
                return kExitDone;
            }
            return Usage(options.verb +
                         " needs a password: --password-file FILE, --password-command COMMAND, or a terminal "
                         "to ask on (--password PASSWORD shows it to every user of the machine)");
        case PasswordOutcome::kUsage:
            return Usage(problem);
        // Leaves the switch for the Fail below: a source that was named but could not be read is a
        // failure, not a misuse of the command line.
        case PasswordOutcome::kFailed:
            break;
    }
    return Fail(options, problem);
}

// Handles the profile group and returns the exit status. NAME may be left out for show, test and
// delete, which then take --profile or the default; create and edit insist on it.
int ProfileVerb(const Options& options) {
    if (options.words.size() < 2) {
        return Usage("profile needs create, edit, list, show, test or delete");
    }
    const std::string& what = options.words[1];
    const std::string name = options.words.size() > 2 ? options.words[2] : options.profile;
    std::string error;
    if (what == "create") {
        if (options.words.size() < 3) {
            return Usage("profile create needs a NAME");
        }
        // What can be judged from the flags alone is refused before anything is made. Then come
        // the profile's settings, its message service and, if asked for, the service's fields;
        // when one of the later steps fails, the settings made here are deleted again, so that a
        // failed create can simply be repeated.
        ProfileSettings settings;
        auto flag = [&](const char* name) {
            const auto found = options.flags.find(name);
            return found == options.flags.end() ? std::string() : found->second;
        };
        settings.user = flag("--user");
        settings.caFile = flag("--ca-file");
        settings.pin = flag("--pin");
        if (settings.user.empty()) {
            return Usage("profile create needs --user");
        }
        std::map<std::string, std::string> flags;
        if (const int read = PasswordFlags(options, true, &flags); read != kExitDone) {
            return read;
        }
        settings.password = flags["--password"];
        ProfileEdits edits;
        std::string problem;
        if (!ReadProfileEdits(flags, &edits, &problem)) {
            return Usage(problem);
        }
        settings.tls = edits.tls.value_or(false);
        if (edits.host.has_value()) {
            // --server without a port gets the usual one: 993 with TLS, 143 without.
            const std::string port = edits.port.value_or(settings.Tls() ? "993" : "143");
            if (!ParsePort(win32::Utf8ToUtf16(port)).has_value()) {
                // The port can come from --port or from the end of --server, and the message names
                // the one the user wrote.
                return Usage(std::string(options.flags.count("--port") != 0 ? "--port" : "--server") +
                             " needs a port of 1 to 65535");
            }
            settings.server = ServerText(*edits.host, port);
        }
        if (!settings.caFile.empty() && !settings.pin.empty()) {
            return Usage("--ca-file or --pin, not both");
        }
        if (settings.server.empty() && (!settings.caFile.empty() || !settings.pin.empty())) {
            return Usage(
                "--ca-file and --pin go with --server (the embedded server is trusted by its own "
                "certificate)");
        }
        if (settings.server.empty() && edits.HasServiceFields()) {
            return Usage("the service flags go with --server (the embedded server's settings are its own)");
        }
        if (!CreateProfileSettings(name, settings, &error)) {
            return Fail(options, error);
        }
        if (!AddMessageService(name, settings, &error)) {
            // The deletion's own error is dropped: the user should read why the profile could not
            // be made.
            std::string ignored;
            static_cast<void>(DeleteProfileSettings(name, &ignored));
            return Fail(options, error);
        }
        // EditService has told its failure already, so its status is passed on as it is and not
        // told a second time.
        if (edits.HasServiceFields()) {
            const int edited = EditService(options, name, settings, edits);
            if (edited != kExitDone) {
                std::string ignored;
                static_cast<void>(DeleteProfileSettings(name, &ignored));
                return edited;
            }
        }
        Outcome(options, {"profile", name}, "made profile " + name);
        return kExitDone;
    }
    if (what == "edit") {
        if (options.words.size() < 3) {
            return Usage("profile edit needs a NAME");
        }
        std::map<std::string, std::string> flags;
        if (const int read = PasswordFlags(options, false, &flags); read != kExitDone) {
            return read;
        }
        ProfileEdits edits;
        std::string problem;
        if (!ReadProfileEdits(flags, &edits, &problem)) {
            return Usage(problem);
        }
        // The default profile is made on first use here too (an unknown other name is refused),
        // with its service, whose settings the edit starts from.
        Options named = options;
        named.profile = name;
        ProfileSettings settings;
        // LoadProfile writes settings only for a profile it makes itself; EnsureMessageService
        // then sees to the service, without which EditService would have nothing stored to start
        // from.
        if (!LoadProfile(named, &settings, &error) || !EnsureMessageService(name, settings, &error)) {
            return Fail(options, error);
        }
        // The embedded server's settings are its own; the local store's settings are the profile's.
        const bool localStoreOnly = !edits.port && !edits.user && !edits.password && !edits.tls &&
                                    !edits.remember && !edits.auth && options.flags.count("--ca-file") == 0 &&
                                    options.flags.count("--pin") == 0;
        // Giving --server turns an embedded profile into an ordinary one, and then the account
        // flags make sense; without it only the local store's flags are let through.
        if (settings.Embedded() && !edits.host.has_value() && !localStoreOnly) {
            return Usage(
                "a profile of the embedded server is edited with --server (its settings are its own; the "
                "local "
                "store's --cached, --no-cached, --pst and --sync-interval need none)");
        }
        const auto caFile = options.flags.find("--ca-file");
        const auto pin = options.flags.find("--pin");
        if (caFile != options.flags.end() && pin != options.flags.end()) {
            return Usage("--ca-file or --pin, not both");
        }
        // One trust replaces the other.
        if (caFile != options.flags.end()) {
            // An empty value is taken as well, so `--ca-file ""` removes both the CA file and the
            // pin.
            settings.caFile = caFile->second;
            settings.pin.clear();
        }
        if (pin != options.flags.end()) {
            settings.pin = pin->second;
            settings.caFile.clear();
        }
        const int edited = EditService(options, name, settings, edits);
        if (edited != kExitDone) {
            return edited;
        }
        Outcome(options, {"edited", name}, "changed profile " + name);
        return kExitDone;
    }
    if (what == "list") {
        std::vector<std::string> names;
        if (!ListProfileNames(&names, &error)) {
            return Fail(options, error);
        }
        if (options.json) {
            PrintJson({{"ok", true}, {"profiles", names}});
        } else {
            for (const std::string& each : names) {
                std::printf("%s\n", each.c_str());
            }
        }
        return kExitDone;
    }
    if (what == "show") {
        ProfileSettings settings;
        if (!ReadProfileSettings(name, &settings, &error)) {
            return Fail(options, error);
        }
        const std::string server = settings.Embedded() ? "embedded" : settings.server;
        // One trust is named, the profile's explicit choice first. With neither a CA file nor a
        // pin it is the embedded server's certificate, then the system's authorities if TLS is on,
        // and otherwise none.
        const std::string trust = !settings.caFile.empty() ? "CA file " + settings.caFile
                                  : !settings.pin.empty()  ? "pin " + settings.pin
                                  : settings.Embedded()    ? "the embedded server's certificate"
                                  : settings.tls           ? "the system's certificate authorities"
                                                           : "none (plain IMAP)";
        ServiceIdentity identity;
        // These two reads may fail without failing the verb: the profile's own settings are shown
        // in any case.
        static_cast<void>(ReadServiceIdentity(name, &identity));
        ServiceSettings stored;
        std::string ignored;
        static_cast<void>(ReadStoredServiceSettings(name, &stored, &ignored));
        const ServiceView view = ViewOf(stored);
        if (options.json) {
            PrintJson({{"ok", true},
                       {"profile", name},
                       {"server", server},
                       {"user", settings.user},
                       {"tls", settings.Tls()},
                       {"ca_file", settings.caFile},
                       {"pin", settings.pin},
                       {"display_name", identity.displayName},
                       {"address", identity.address},
                       {"aliases", identity.aliases},
                       {"service_name", identity.serviceName},
                       {"port", view.port},
                       {"auth", view.auth},
                       {"remember_password", view.remember},
                       {"cached", view.cached},
                       {"sync_interval", view.interval},
                       {"pst", view.pst},
                       {"pst_exists", view.pstExists}});
        } else {
            // The password itself is kept out of both forms of the answer.
            std::printf("profile: %s\nserver: %s\nuser: %s\npassword: (set)\ntrust: %s\n", name.c_str(),
                        server.c_str(), settings.user.c_str(), trust.c_str());
            std::printf("port: %u\ntls: %s\nauthentication: %s\nremember password: %s\n", view.port,
                        settings.Tls() ? "yes" : "no", view.auth.c_str(), view.remember ? "yes" : "no");
            std::printf("cached: %s\nsync interval: %u minutes\noffline store: %s%s\n",
                        view.cached ? "yes" : "no", view.interval, view.pst.c_str(),
                        view.pst.empty() || view.pstExists ? "" : " (not made yet)");
            // The names the logon test took from the server.
            std::printf("display name: %s\naddress: %s\naliases: %s\nservice: %s\n",
                        Printable(identity.displayName).c_str(), Printable(identity.address).c_str(),
                        Printable(identity.aliases).c_str(), Printable(identity.serviceName).c_str());
        }
        return kExitDone;
    }
    if (what == "test") {
        return TestVerb(options, name);
    }
    if (what == "delete") {
        // The name may come from --profile or the default here, so `profile delete` without a NAME
        // deletes the profile in use.
        if (!DeleteProfileSettings(name, &error)) {
            return Fail(options, error);
        }
        Outcome(options, {"deleted", name}, "deleted profile " + name);
        return kExitDone;
    }
    return Usage("unknown profile verb " + what);
}

// The connection to the profile's server (the embedded one started for it), set in `context`.
bool PrepareConnection(const Options& options, const std::string& home, const ProfileSettings& settings,
                       EmbeddedServer* server, ProfileContext* context, ConnectionSettings* connection,
                       std::string* host, unsigned* port, std::string* error) {
    // The context is held by address, so the caller has to keep it alive as long as a back end
    // made from this connection.
    connection->context = context;
    TestTarget target;
    if (!ResolveServer(home + "/server", settings, server, &target, error)) {
        return false;
    }
    *host = target.host;
    *port = target.port;
    connection->host = win32::Utf8ToUtf16(target.host);
    connection->port = static_cast<std::uint16_t>(target.port);
    connection->tls = target.tls ? 1 : 0;
    connection->trust = target.trust;
    connection->user = win32::Utf8ToUtf16(settings.user);
    connection->password = win32::Utf8ToUtf16(settings.password);
    context->SetProfileName(options.profile);
    // Comes last, once the settings are complete, as the context is handed them in this call.
    context->SetConnectionSettings(*connection);
    return true;
}

// Which of MAPI's logons failed, with the provider's low-level code and reason.
std::string LogonFailure(const StoreLogonReport& store) {
    // A report without a step is told as a failed "logon".
    std::string reason =
        "the store's " + (store.step.empty() ? std::string("logon") : store.step) + " failed";
    // The low-level code is added when there is one and it says more than the result, which Fail
    // appends by itself; the same code twice would only confuse.
    if (store.lowLevelError != 0 && static_cast<HRESULT>(store.lowLevelError) != store.result) {
        reason += " (low-level " +
                  std::string(FormatResult(static_cast<HRESULT>(store.lowLevelError)).Text()) + ")";
    }
    if (!store.error.empty()) {
        reason += " - " + store.error;
    }
    return reason;
}

// logon --offline: the store's logon through MAPI with Work Offline set, from the cached
// profile's local store; no server is started or reached. A profile without a local store has
// nothing to work offline from.
int OfflineLogonVerb(const Options& options) {
    ProfileSettings settings;
    std::string error;
    if (!LoadProfile(options, &settings, &error)) {
        return Fail(options, error);
    }
    ServiceSettings stored;
    // Asked before the providers are started. `read` is tested first in the condition below, so a
    // service that could not be read is told as a profile without a local store.
    const bool read = ReadStoredServiceSettings(options.profile, &stored, &error);
    const std::string pst = win32::Utf16ToUtf8(stored.pstFilePath.value_or(u""));
    if (!read || !stored.useCachedStore.value_or(false) || pst.empty()) {
        return Fail(options,
                    "--offline: the profile " + options.profile +
                        " is not cached: it has no local store to work "
                        "offline from (profile edit " +
                        options.profile + " --cached)",
                    MAPI_E_NETWORK_ERROR);
    }
    const ProviderCheck providers = CheckProviders(ReadInstallPath());
    const std::string providerText = DescribeProviderCheck(providers);
    if (!providers.ok) {
        return Fail(options, "the providers did not start: " + providerText);
    }
    const StoreLogonReport store = LogonOffline(options.profile, ReadInstallPath());
    // The exception explained in LogonVerb holds here too: MAPI_E_NO_SUPPORT from the transport's
    // step does not fail the verb.
    const bool transportBuilt = !(store.step == "TransportLogon" && store.result == MAPI_E_NO_SUPPORT);
    if (transportBuilt && FAILED(store.result)) {
        return Fail(options, LogonFailure(store), store.result);
    }
    std::error_code failed;
    // Asked after the logon, so the answer tells what the logon left on the disk.
    const bool made = std::filesystem::exists(pst, failed);
    if (options.json) {
        PrintJson({{"ok", true},
                   {"providers", providerText},
                   {"profile", options.profile},
                   {"offline", true},
                   {"local_store", pst},
                   {"local_store_exists", made},
                   {"store_logon", true},
                   {"status", store.status}});
    } else {
        std::printf(
            "providers: %s\nprofile: %s (offline)\nlocal store: %s%s\nstore logon: Logon, SpoolerLogon ok; "
            "status %s\n",
            providerText.c_str(), options.profile.c_str(), pst.c_str(), made ? "" : " (not made)",
            store.status.c_str());
    }
    return kExitDone;
}

// Starts the provider library's providers and releases them (the store's logon through them
// comes later), then logs on with the back end: connects, logs on, starts the session, logs out.
int ImportCalendarVerb(const Options& options, const std::string& home);

// import FILE: a .eml file's bytes stored on the server as a new message of the Inbox, as they
// are (nothing converts MIME into MAPI properties on this side: the store reads the message as
// any other the server holds). .vcf files are written only (export).
int ImportVerb(const Options& options, const std::string& home) {
    // The file's ending picks the way: .ics is handed to the calendar import, which works through
    // the store, and .eml goes as it is to the server through the back end, without MAPI.
    if (options.words.size() < 2 || options.words.size() > 3) {
        return Usage("import needs a FILE (and may name a FOLDER)");
    }
    const std::string& file = options.words[1];
    const std::string ending = FileEnding(file);
    if (ending == ".vcf") {
        return Usage(
            "import takes .ics and .eml files; a .vcf file is written only (export), never read into an "
            "item");
    }
    if (ending == ".ics") {
        return ImportCalendarVerb(options, home);
    }
    if (ending != ".eml") {
        return Usage("import takes .ics and .eml files, not " + (ending.empty() ? file : ending));
    }
    // A FOLDER for an .eml may only repeat the place it goes to anyway.
    if (options.words.size() == 3 && options.words[2] != "Inbox" && options.words[2] != "INBOX") {
        return Usage("import stores .eml files into the Inbox");
    }
    std::error_code failed;
    const std::uintmax_t bytes = std::filesystem::file_size(file, failed);
    if (failed || !std::filesystem::is_regular_file(file, failed)) {
        return Fail(options, "cannot read " + file + (failed ? ": " + failed.message() : std::string()));
    }
    // Sizes travel as 32-bit ULONG values, so a file of 4294967295 bytes or more is refused, as is
    // an empty one.
    if (bytes == 0 || bytes >= 0xFFFFFFFFu) {
        return Fail(options, "cannot import " + file + ": " + std::to_string(bytes) + " bytes");
    }
    ProfileSettings settings;
    std::string error;
    if (!LoadProfile(options, &settings, &error)) {
        return Fail(options, error);
    }
    EmbeddedServer server;
    ProfileContext context;
    ConnectionSettings connection;
    std::string host;
    unsigned port = 0;
    if (!PrepareConnection(options, home, settings, &server, &context, &connection, &host, &port, &error)) {
        return Fail(options, error);
    }
    const std::string where = host + ":" + std::to_string(port);
    IStream* stream = nullptr;
    // Opened before the logon, so a file that cannot be read costs no connection.
    HRESULT hr =
        OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ, file.c_str(), nullptr, &stream);
    if (FAILED(hr) || stream == nullptr) {
        return Fail(options, "cannot read " + file, hr);
    }
    BYTE entryBytes[4] = {0, 0, 0, 0};
    const SBinary entryId{sizeof entryBytes, entryBytes};
    IUnknown* unknown = nullptr;
    hr = CreateServerBackEnd(connection, kStoreProviderUid, entryId, &unknown);
    if (FAILED(hr)) {
        // The stream is released by hand: here when there is no back end, and otherwise right
        // after the save.
        stream->Release();
        return Fail(options, "logon to " + where + " failed", hr);
    }
    // CreateServerBackEnd hands out an IUnknown; the cast gives the class whose SaveMessage and
    // Logout are needed. It is the same reference, released once below.
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);
    constexpr int kInboxFolderRow = 12;
    // The user's and the folder's identifiers are read from the context after the back end's
    // logon, in the order LogonVerb keeps too, so this entry ID cannot be built any earlier.
    const StoreEntryId inbox =
        MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, context.Identifier(ProfileId::kUser),
                         context.SessionFolderId(kInboxFolderRow), 0);
    ULONG uid = 0;
    ULONG size = 0;
    hr = backEnd->SaveMessage(inbox, &uid, stream, &size, 0, nullptr);
    stream->Release();
    // Logged out and released before the result is looked at, so a refused message does not leave
    // the session open.
    static_cast<void>(backEnd->Logout());
    backEnd->Release();
    if (FAILED(hr)) {
        return Fail(options, "the server at " + where + " did not store " + file, hr);
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"file", file}, {"folder", "Inbox"}, {"uid", uid}, {"bytes", size}});
    } else {
        std::printf("stored %s in Inbox (%u bytes)\n", file.c_str(), static_cast<unsigned>(size));
    }
    return kExitDone;
}

// Tries three things in turn: that the installed providers start, that the store logs on through
// MAPI, and that the back end logs on by itself. The first failure ends the verb and its text
// names which of them it was.
int LogonVerb(const Options& options, const std::string& home) {
    ProfileSettings settings;
    std::string error;
    if (!LoadProfile(options, &settings, &error)) {
        return Fail(options, error);
    }
    const ProviderCheck providers = CheckProviders(ReadInstallPath());
    const std::string providerText = DescribeProviderCheck(providers);
    if (!providers.ok) {
        return Fail(options, "the providers did not start: " + providerText);
    }
    // Printed at once, so it is on the screen even when the logon behind it fails. The JSON answer
    // carries it as a field of its one object.
    if (!options.json) {
        std::printf("providers: %s\n", providerText.c_str());
    }
    EmbeddedServer server;
    ProfileContext context;
    ConnectionSettings connection;
    std::string host;
    unsigned port = 0;
    if (!PrepareConnection(options, home, settings, &server, &context, &connection, &host, &port, &error)) {
        return Fail(options, error);
    }

    const std::string where = host + ":" + std::to_string(port);
    // The store's logon as MAPI makes it, through the provider library; then the session's
    // identifiers, read through the back end itself.
    TestTarget target;
    // Put together from what PrepareConnection found, so that MAPI's logon and the back end's own
    // go to the same server with the same trust.
    target.host = host;
    target.port = port;
    target.tls = connection.tls != 0;
    target.trust = connection.trust;
    const StoreLogonReport store = LogonThroughMapi(options.profile, settings, target, ReadInstallPath());
    // The transport's logon answers MAPI_E_NO_SUPPORT until the transport is built; any other
    // failure, the store's included, fails the verb.
    const bool transportBuilt = !(store.step == "TransportLogon" && store.result == MAPI_E_NO_SUPPORT);
    if (transportBuilt && FAILED(store.result)) {
        return Fail(options, LogonFailure(store), store.result);
    }

    BYTE entryBytes[4] = {0, 0, 0, 0};
    const SBinary entryId{sizeof entryBytes, entryBytes};
    IUnknown* unknown = nullptr;
    const HRESULT hr = CreateServerBackEnd(connection, kStoreProviderUid, entryId, &unknown);
    if (FAILED(hr)) {
        return Fail(options, "logon to " + where + " failed", hr);
    }
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);
    InstallCompletionServices(*backEnd);
    std::string folders;
    nlohmann::ordered_json folderIds = nlohmann::ordered_json::array();
    // Gathered twice in one loop: as text separated by blanks and as a JSON array.
    for (int k = 0; k < ProfileContext::kSessionFolderCount; ++k) {
        folders += (k == 0 ? "" : " ") + std::to_string(context.SessionFolderId(k));
        folderIds.push_back(context.SessionFolderId(k));
    }
    const std::uint32_t user = context.Identifier(ProfileId::kUser);
    // The user and folder identifiers have been copied by now, so the back end can go.
    static_cast<void>(backEnd->Logout());
    backEnd->Release();

    const std::string storeText = "Logon, SpoolerLogon ok; status " + store.status;
    // Told in words, so that a store logon that worked is not mistaken for a whole one.
    const std::string transportText = transportBuilt ? "ok" : "not built yet (it comes with the transport)";
    if (options.json) {
        PrintJson({{"ok", true},
                   {"providers", providerText},
                   {"server", where},
                   {"tls", connection.tls != 0},
                   {"embedded", settings.Embedded()},
                   {"profile", options.profile},
                   {"user_id", user},
                   {"folders", folderIds},
                   {"store_logon", true},
                   {"status", store.status},
                   {"transport_logon",
                    transportBuilt ? nlohmann::ordered_json(true) : nlohmann::ordered_json("not_built")}});
    } else {
        std::printf(
            "server: %s (%s%s)\nprofile: %s\nuser id: %u\nfolder ids: %s\nstore logon: %s\n"
            "transport logon: %s\n",
            where.c_str(), connection.tls != 0 ? "TLS" : "plain IMAP",
            settings.Embedded() ? ", embedded" : "", options.profile.c_str(), user, folders.c_str(),
            storeText.c_str(), transportText.c_str());
    }
    return kExitDone;
}

// The log lines of the profile: every file of the provider library's log folder
// ("<home>/tmp/<profile>.syncLogs", where a non-cached logon opens it), oldest first, then the
// command line's own ("<home>/tmp/<profile>.sorvan.log").
int LogVerb(const Options& options, const std::string& home) {
    const std::filesystem::path folder =
        std::filesystem::path(home) / "tmp" / (options.profile + ".syncLogs");
    std::error_code failed;
    std::vector<std::filesystem::path> files;
    // The forms with an error code are used, so a folder that does not exist ends the walk at once
    // and throws nothing. Subfolders are walked too, and only .txt files are taken.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, failed);
         !failed && it != std::filesystem::recursive_directory_iterator(); it.increment(failed)) {
        if (it->is_regular_file(failed) && it->path().extension() == ".txt") {
            files.push_back(it->path());
        }
    }
    const std::string own = CommandLogPath(home, options.profile);
    // The command line's own log is opened (so made) by this very command: an empty one holds
    // nothing yet.
    const std::uintmax_t ownSize = std::filesystem::file_size(own, failed);
    // `failed` is the result of asking for the size of the command line's own log: with no library
    // log, an own log that is absent or empty means there is nothing to show.
    if (files.empty() && (failed || ownSize == 0)) {
        return Fail(options,
                    "no log of profile " + options.profile + " in " + folder.string() + " (log on first)");
    }
    std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        std::error_code ignored;
        const auto at = std::filesystem::last_write_time(a, ignored);
        const auto bt = std::filesystem::last_write_time(b, ignored);
        // Files with the same time are put in order by path, so that the output does not change
        // from run to run.
        return at != bt ? at < bt : a < b;
    });
    std::string lines;
    for (const std::filesystem::path& file : files) {
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (in == nullptr) {
            // A file that went away or cannot be opened since the walk is passed over; the others
            // are still worth showing.
            continue;
        }
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
            lines.append(buffer, got);
        }
        std::fclose(in);
    }
    // Behind the library's files whatever its time, since the sort covered only those.
    if (std::FILE* in = std::fopen(own.c_str(), "rb"); in != nullptr) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
            lines.append(buffer, got);
        }
        std::fclose(in);
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"folder", folder.string()}, {"log", lines}});
    } else {
        // Written by length and not as a text, so a null byte in a log does not cut the output
        // short.
        std::fwrite(lines.data(), 1, lines.size(), stdout);
    }
    return kExitDone;
}

// Whether the profile keeps a local store (cached mode, `profile edit --cached`).
bool CachedProfile(const std::string& profile) {
    ServiceSettings stored;
    std::string ignored;
    // All three have to hold: the settings can be read, cached mode is on and a path for the local
    // store is set. A profile that cannot be read counts as not cached.
    return ReadStoredServiceSettings(profile, &stored, &ignored) && stored.useCachedStore.value_or(false) &&
           !stored.pstFilePath.value_or(u"").empty();
}

// The verbs that work on the profile's store: offline they work on a cached profile's local store.
bool MailboxVerb(const std::string& verb) {
    // Compared with the first word alone, so "folder" stands for the whole group, from folder
    // create to folder sync.
    for (const char* mailbox :
         {"folders", "list", "show", "export", "watch", "draft", "move", "delete", "edit", "folder"}) {
        if (verb == mailbox) {
            return true;
        }
    }
    return false;
}

// The profile's settings and, unless `offline`, its server (the embedded one started into
// `server`, which the caller keeps for the logon's time): kExitDone, or the failure told and its
// exit status.
int LoadProfileAndServer(const Options& options, const std::string& home, bool offline,
                         ProfileSettings* settings, EmbeddedServer* server, TestTarget* target) {
    std::string error;
    if (!LoadProfile(options, settings, &error)) {
        return Fail(options, error);
    }
    // Offline the target stays as the caller made it and no server is started.
    if (!offline && !ResolveServer(home + "/server", *settings, server, target, &error)) {
        return Fail(options, error);
    }
    return kExitDone;
}

// The store MAPI hands the client for the profile, logged on as the client logs on (the store
// side of MAPI's logon of the provider library), with `body` run on it. Online the service is
// pointed at the profile's server (the embedded one started for it); with --offline it is not
// pointed anywhere and no server is started: a cached profile's store answers from its local
// store. A failed logon names the server (or the step of the offline logon).
template <typename Body>
int WithStore(const Options& options, const std::string& home, Body body) {
    // These three live in this function, and the callback runs inside the logon, so the server and
    // the target last as long as the store that uses them.
    ProfileSettings settings;
    EmbeddedServer server;
    TestTarget target;
    if (const int ready = LoadProfileAndServer(options, home, options.offline, &settings, &server, &target);
        ready != kExitDone) {
        return ready;
    }
    // The callback returns nothing, so the verb's status is carried out through this variable. A
    // failed logon takes precedence over it below.
    int exit = kExitDone;
    const StoreLogonReport logon =
        WithMapiStore(options.profile, settings, options.offline ? nullptr : &target, ReadInstallPath(),
                      [&](IMsgStore* store) {
                          // A store that needs the server for everything says so once, not as the
                          // first of the verb's reads that failed.
                          EntryIdBytes top;
                          // The store's top folder serves as the probe. Only MAPI_E_NETWORK_ERROR
                          // means a store without local data; any other failure is left for the
                          // verb to meet and to name.
                          if (options.offline && ReadTopFolderId(store, &top) == MAPI_E_NETWORK_ERROR) {
                              exit = Fail(options,
                                          "--offline: the store of profile " + options.profile +
                                              " answers only from its server: " + options.words[0] +
                                              " works online only with it",
                                          MAPI_E_NETWORK_ERROR);
                              return;
                          }
                          exit = body(store);
                      });
    if (FAILED(logon.result)) {
        // The provider library keeps its own log, which a logon that failed early never opened:
        // the reason it gave goes to the command line's.
        LogHookPrint(kLogError, "the store's logon through MAPI failed: %s (%s)", LogonFailure(logon).c_str(),
                     FormatResult(logon.result).Text());
        if (options.offline) {
            return Fail(options, LogonFailure(logon), logon.result);
        }
        // Online the address is the useful part, for a wrong server or port is the likely cause;
        // the step that failed is in the log written just above.
        return Fail(options, "logon to " + target.host + ":" + std::to_string(target.port) + " failed",
                    logon.result);
    }
    return exit;
}

// A folder that is none: named, with the nearest names there are.
int NoFolder(const Options& options, const std::vector<FolderRow>& folders, const std::string& path) {
    // The path comes from the user and the nearest names from the server, so both are made
    // printable for the terminal.
    std::string text = "no folder " + Printable(path);
    const std::vector<std::string> near = NearestFolders(folders, path);
    for (std::size_t k = 0; k < near.size(); ++k) {
        text += (k == 0 ? "; the nearest: " : ", ") + Printable(near[k]);
    }
    if (near.empty()) {
        text += " (sorvan folders lists them)";
    }
    return Fail(options, text);
}

int FoldersVerb(const Options& options, const std::string& home) {
    return WithStore(options, home, [&](IMsgStore* store) {
        std::vector<FolderRow> rows;
        const HRESULT result = ReadFolderTree(store, &rows);
        if (FAILED(result)) {
            return Fail(options, "the folders could not be read", result);
        }
        if (options.json) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const FolderRow& row : rows) {
                nlohmann::ordered_json folder = {
                    {"name", row.name}, {"path", row.path}, {"depth", row.depth}};
                // A folder that was not counted has no count and unread in the object, rather than
                // a 0 that would look like an empty folder.
                if (row.counted) {
                    folder["count"] = row.count;
                    folder["unread"] = row.unread;
                }
                list.push_back(folder);
            }
            PrintJson({{"ok", true}, {"folders", list}});
            return kExitDone;
        }
        for (const FolderRow& row : rows) {
            // The first level has depth 1 and stands at the margin; depth 3 is set in by 4 blanks.
            const std::string indent(static_cast<std::size_t>(2 * (row.depth - 1)), ' ');
            if (row.counted) {
                std::printf("%s%s  (%u, %u unread)\n", indent.c_str(), Printable(row.name).c_str(), row.count,
                            row.unread);
            } else {
                std::printf("%s%s\n", indent.c_str(), Printable(row.name).c_str());
            }
        }
        return kExitDone;
    });
}

// A message's position as list numbers them (1 the newest); 0 when the word is none.
unsigned PositionOf(const std::string& word) {
    // Nine digits at most, so the largest value, 999999999, fits an unsigned and stoul cannot run
    // over. The word "0" gives 0 as well, and callers refuse both alike.
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<unsigned>(std::stoul(word));
}

// The messages of the folder at `path` as list numbers them, and (unless null) the folder's path
// as the tree names it; otherwise the failure told and its exit code.
int ReadFolderMessages(const Options& options, IMsgStore* store, const std::string& path,
                       std::string* folderPath, std::vector<MessageRow>* messages) {
    // The tree is read anew for each call, since the folder row found in it is what ReadMessages
    // works from.
    std::vector<FolderRow> folders;
    HRESULT result = ReadFolderTree(store, &folders);
    if (FAILED(result)) {
        return Fail(options, "the folders could not be read", result);
    }
    const FolderRow* folder = FindFolder(folders, path);
    if (folder == nullptr) {
        return NoFolder(options, folders, path);
    }
    result = ReadMessages(store, *folder, messages);
    if (FAILED(result)) {
        return Fail(options, "the messages of " + folder->path + " could not be read", result);
    }
    // The tree's spelling may differ from the user's, and the answer should name the folder as the
    // tree does.
    if (folderPath != nullptr) {
        *folderPath = folder->path;
    }
    return kExitDone;
}

// Numbers the messages from 1 in the order ReadMessages gives them. show, move, delete, edit and
// export read the folder the same way and take that number, so the order here and there has to
// stay the same.
int ListVerb(const Options& options, const std::string& home, const std::string& path) {
    return WithStore(options, home, [&](IMsgStore* store) {
        std::string folder;
        std::vector<MessageRow> messages;
        if (const int read = ReadFolderMessages(options, store, path, &folder, &messages);
            read != kExitDone) {
            return read;
        }
        if (options.json) {
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (std::size_t k = 0; k < messages.size(); ++k) {
                const MessageRow& m = messages[k];
                list.push_back({{"n", k + 1},
                                {"subject", m.subject},
                                {"from", m.from},
                                {"date", FormatDelivery(m.delivered)},
                                {"unread", m.unread}});
                // The key is there for a queued message alone; a reader has to take its absence
                // for no.
                if (m.submitted) {
                    list.back()["queued"] = true;
                }
            }
            PrintJson({{"ok", true}, {"folder", folder}, {"messages", list}});
            return kExitDone;
        }
        std::printf("%s: %zu messages\n", Printable(folder).c_str(), messages.size());
        for (std::size_t k = 0; k < messages.size(); ++k) {
            const MessageRow& m = messages[k];
            // A star in the first column marks an unread message. Sender and subject come from
            // outside and go through Printable before they reach a terminal.
            std::printf("%c %4zu  %-16s  %-24s  %s%s\n", m.unread ? '*' : ' ', k + 1,
                        FormatDelivery(m.delivered).c_str(), Printable(m.from).c_str(),
                        Printable(m.subject).c_str(), m.submitted ? "  (queued to send)" : "");
        }
        return kExitDone;
    });
}

// Checks the words before any logon, then finds message N and leaves the printing to ShowMessage,
// which also gets the switches in the request.
int ShowVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 3) {
        return Usage("show needs a FOLDER and N");
    }
    ShowRequest request;
    request.folder = options.words[1];
    request.position = PositionOf(options.words[2]);
    if (request.position == 0) {
        return Usage("show's N is a message's position, 1 the newest");
    }
    request.json = options.json;
    request.keepUnread = options.keepUnread;
    // --html is not among kSwitches, so it is found in the flags, where its being there is the
    // answer.
    request.html = options.flags.count("--html") != 0;
    if (const auto save = options.flags.find("--save"); save != options.flags.end()) {
        request.saveDirectory = save->second;
    }
    return WithStore(options, home, [&](IMsgStore* store) {
        // N as list numbers the messages.
        std::vector<MessageRow> messages;
        if (const int read = ReadFolderMessages(options, store, request.folder, nullptr, &messages);
            read != kExitDone) {
            return read;
        }
        // The position is at least 1, as checked above, so the subtraction below cannot wrap, and
        // this test keeps it inside the list.
        if (request.position > messages.size()) {
            return Fail(options, "no message " + std::to_string(request.position) + " in " + request.folder);
        }
        std::string error;
        if (ShowMessage(store, messages[request.position - 1].entryId, request, &error) != 0) {
            return Fail(options, error);
        }
        return kExitDone;
    });
}

// import FILE.ics [FOLDER]: each item of the calendar a new message of Calendar, Tasks or
// Journal by its component (or of FOLDER), as the calendar mapper imports it.
int ImportCalendarVerb(const Options& options, const std::string& home) {
    // Works in the order tree, folder, file: the folders are needed to place the items, and the
    // file is read once it is clear where they go.
    const std::string& file = options.words[1];
    const std::string folder = options.words.size() == 3 ? options.words[2] : std::string();
    return WithStore(options, home, [&](IMsgStore* store) {
        std::vector<FolderRow> folders;
        HRESULT result = ReadFolderTree(store, &folders);
        if (FAILED(result)) {
            return Fail(options, "the folders could not be read", result);
        }
        // Looked up before the file is read, so a mistyped FOLDER makes no items at all. An empty
        // name leaves the choice of folder to the import.
        if (!folder.empty() && FindFolder(folders, folder) == nullptr) {
            return NoFolder(options, folders, folder);
        }
        std::vector<ImportedItem> made;
        std::string error;
        if (ImportCalendarFile(store, folders, file, folder, &made, &error) != 0) {
            return Fail(options, error);
        }
        if (options.json) {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            // One entry for each item made, with the line that ImportCalendarFile gives for it, so
            // a large calendar can be compared with what arrived.
            for (const ImportedItem& item : made) {
                items.push_back({{"folder", item.folder},
                                 {"kind", item.kind},
                                 {"subject", item.subject},
                                 {"line", item.line}});
            }
            PrintJson({{"ok", true}, {"file", file}, {"items", items}});
        } else {
            for (const ImportedItem& item : made) {
                std::printf("made %s \"%s\" in %s (line %d)\n", item.kind.c_str(),
                            Printable(item.subject).c_str(), item.folder.c_str(), item.line);
            }
        }
        return kExitDone;
    });
}

// export FOLDER N FILE: message N written to FILE by its ending.
int ExportVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 4) {
        return Usage("export needs a FOLDER, N and FILE");
    }
    const std::string& position = options.words[2];
    // Widened to size_t for the comparison with the list; 0 still means the word was no position.
    const std::size_t index = PositionOf(position);
    if (index == 0) {
        return Usage("export's N is a message's position, 1 the newest");
    }
    ExportRequest request;
    request.file = options.words[3];
    const std::string ending = FileEnding(request.file);
    // Checked before the logon, so an ending that cannot be written is told at once.
    if (ending != ".eml" && ending != ".ics" && ending != ".vcf") {
        return Usage("export writes .eml, .ics or .vcf files, not " +
                     (ending.empty() ? request.file : ending));
    }
    request.library = ReadInstallPath() + "/libtarnid.so";
    ServiceIdentity identity;
    static_cast<void>(ReadServiceIdentity(options.profile, &identity));
    // Without an address from an earlier logon one is made from the profile's name: profile demo
    // gives demo@localhost. The display name in turn falls back to the address, so neither is ever
    // empty.
    request.address = identity.address.empty() ? options.profile + "@localhost" : identity.address;
    request.displayName = identity.displayName.empty() ? request.address : identity.displayName;
    const std::string& path = options.words[1];
    return WithStore(options, home, [&](IMsgStore* store) {
        std::vector<MessageRow> messages;
        if (const int read = ReadFolderMessages(options, store, path, nullptr, &messages);
            read != kExitDone) {
            return read;
        }
        if (index > messages.size()) {
            return Fail(options, "no message " + position + " in " + path);
        }
        std::string error;
        const int exported = ExportMessage(store, messages[index - 1].entryId, request, &error);
        // ExportMessage tells a wrong request from a failure by its status, and each is reported
        // with the exit status that belongs to it.
        if (exported == kExitUsage) {
            return Usage(error);
        }
        if (exported != kExitDone) {
            return Fail(options, error);
        }
        if (options.json) {
            PrintJson({{"ok", true}, {"file", request.file}, {"subject", messages[index - 1].subject}});
        } else {
            std::printf("wrote %s (%s)\n", request.file.c_str(),
                        Printable(messages[index - 1].subject).c_str());
        }
        return kExitDone;
    });
}

// What the message verbs and the folder verbs find before they act: the folder tree, and the
// store's top folder (the parent of the first level).
struct Tree {
    // Pointers to rows of this vector are handed around by FindFolder and ParentOf; they hold as
    // long as the vector is not read again.
    std::vector<FolderRow> folders;
    EntryIdBytes top;
};

HRESULT ReadTree(IMsgStore* store, Tree* tree) {
    // The top folder comes first, and when it cannot be read the tree is not tried.
    const HRESULT result = ReadTopFolderId(store, &tree->top);
    return FAILED(result) ? result : ReadFolderTree(store, &tree->folders);
}

// The parent of `path`: the folder of everything before its last "/", or the top folder.
const EntryIdBytes* ParentOf(const Tree& tree, const std::string& path) {
    // "Inbox/Work/2024" has the parent "Inbox/Work", while "Work" has the top folder. nullptr
    // means the path has a parent part that names no folder. The result points into `tree` and
    // must not outlive it.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return &tree.top;
    }
    const FolderRow* parent = FindFolder(tree.folders, path.substr(0, slash));
    return parent != nullptr ? &parent->entryId : nullptr;
}

// The answer of a verb that has nothing to report but success; in JSON the words are left out.
int Done(const Options& options, const std::string& what) {
    if (options.json) {
        PrintJson({{"ok", true}});
    } else {
        std::printf("%s\n", what.c_str());
    }
    return kExitDone;
}

// The entry ID of message `position` of `folder` (1 the newest, as list numbers them); false with
// *exit the verb's answer when its messages cannot be read or it holds fewer.
bool MessageAt(const Options& options, IMsgStore* store, const FolderRow& folder, unsigned position,
               EntryIdBytes* message, int* exit) {
    // Read again in this run, so N counts the messages as they stand now. A message that arrived
    // since the user's last `list` shifts the numbers.
    std::vector<MessageRow> messages;
    if (const HRESULT result = ReadMessages(store, folder, &messages); FAILED(result)) {
        *exit = Fail(options, "the messages of " + folder.path + " could not be read", result);
        return false;
    }
    if (position > messages.size()) {
        *exit = Fail(options, "no message " + std::to_string(position) + " in " + folder.path);
        return false;
    }
    *message = messages[position - 1].entryId;
    return true;
}

// The store's folder tree into *tree and its folder `name`; nullptr with *exit the verb's answer
// when the tree cannot be read or holds no such folder.
const FolderRow* TreeFolder(const Options& options, IMsgStore* store, const std::string& name, Tree* tree,
                            int* exit) {
    // The row returned lies in tree->folders, so *tree has to stay unchanged while it is used.
    if (const HRESULT result = ReadTree(store, tree); FAILED(result)) {
        *exit = Fail(options, "the folders could not be read", result);
        return nullptr;
    }
    const FolderRow* folder = FindFolder(tree->folders, name);
    if (folder == nullptr) {
        *exit = NoFolder(options, tree->folders, name);
    }
    return folder;
}

// move FOLDER N DEST, delete FOLDER N.
int MessageVerb(const Options& options, const std::string& home) {
    // Both verbs find one message and act on it; they differ in the fourth word and in what is
    // done at the end. Positions and words are checked before the logon.
    const bool move = options.words[0] == "move";
    if (options.words.size() != (move ? 4u : 3u)) {
        return Usage(move ? "move needs a FOLDER, N and DEST" : "delete needs a FOLDER and N");
    }
    const unsigned position = PositionOf(options.words[2]);
    if (position == 0) {
        return Usage(options.words[0] + "'s N is a message's position, 1 the newest");
    }
    return WithStore(options, home, [&](IMsgStore* store) {
        Tree tree;
        int exit = 0;
        const FolderRow* folder = TreeFolder(options, store, options.words[1], &tree, &exit);
        if (folder == nullptr) {
            return exit;
        }
        HRESULT result = S_OK;
        // Looked up before the message is, so that a mistyped DEST is told with nothing moved.
        const FolderRow* destination = move ? FindFolder(tree.folders, options.words[3]) : nullptr;
        if (move && destination == nullptr) {
            return NoFolder(options, tree.folders, options.words[3]);
        }
        EntryIdBytes message;
        if (!MessageAt(options, store, *folder, position, &message, &exit)) {
            return exit;
        }
        if (!move && !options.permanent) {
            // Deleted as the mail program deletes: into Deleted Items, and for good from there.
            EntryIdBytes bin;
            // Without the folder's identifier nothing is deleted: falling through to the deletion
            // below would destroy a message the user expects to find in Deleted Items.
            if (FAILED(ReadSpecialFolderId(store, PR_IPM_WASTEBASKET_ENTRYID, &bin))) {
                return Fail(options,
                            "the server named no Deleted Items folder: nothing was deleted "
                            "(--permanent deletes for good)");
            }
            // Entry IDs are compared by the store and not byte by byte, because two different ones
            // can mean the same folder. A message that lies in Deleted Items already goes on to
            // the deletion below.
            if (!SameEntry(store, folder->entryId, bin)) {
                result = MoveMessage(store, folder->entryId, message, bin);
                // Anything but S_OK is a failure here. MAPI_W_PARTIAL_COMPLETION is a success code
                // to FAILED, yet for a single message it means that it was not moved.
                if (result != S_OK) {
                    return Fail(options, "the message could not be moved to Deleted Items", result);
                }
                return Done(options, "moved to Deleted Items");
            }
        }
        // Reached by move, by --permanent and by a delete inside Deleted Items; for the last two
        // the message is gone for good.
        result = move ? MoveMessage(store, folder->entryId, message, destination->entryId)
                      : DeleteMessage(store, folder->entryId, message);
        if (result != S_OK) {
            return Fail(options, "the message could not be " + std::string(move ? "moved" : "deleted"),
                        result);
        }
        return Done(options, move ? "moved" : "deleted for good");
    });
}

// edit FOLDER N --subject TEXT: the user retitles a message, as in the mail program's opened
// message window (the subject typed over, then Save).
int EditVerb(const Options& options, const std::string& home) {
    // The flag's presence is tested and not its text, so an empty --subject is a valid new title.
    const auto subject = options.flags.find("--subject");
    if (options.words.size() != 3 || subject == options.flags.end()) {
        return Usage("edit needs a FOLDER, N and --subject TEXT");
    }
    const unsigned position = PositionOf(options.words[2]);
    if (position == 0) {
        return Usage("edit's N is a message's position, 1 the newest");
    }
    return WithStore(options, home, [&](IMsgStore* store) {
        Tree tree;
        int exit = 0;
        const FolderRow* folder = TreeFolder(options, store, options.words[1], &tree, &exit);
        if (folder == nullptr) {
            return exit;
        }
        EntryIdBytes message;
        if (!MessageAt(options, store, *folder, position, &message, &exit)) {
            return exit;
        }
        // The lambda uses the flag found outside it; that is fine because WithStore runs it before
        // it returns.
        const HRESULT result = RetitleMessage(store, message, subject->second);
        if (result != S_OK) {
            return Fail(options, "the message could not be saved", result);
        }
        return Done(options, "saved");
    });
}

// Whether a recipient text is a name for the address book rather than an address.
bool IsRecipientName(const std::string& text) {
    return text.find('@') == std::string::npos;
}

std::string CandidateLine(const ABCandidate& entry) {
    // An entry without an address is shown by its name alone, without empty angle brackets.
    return entry.address.empty() ? entry.name : entry.name + " <" + entry.address + ">";
}

// `text` resolved as a typed name is resolved: exactly one entry with an address gives it in
// *one; several or none end the verb with exit 2 (naming the candidates or the text, then
// `consequence` on a line of its own when given) and *exit says so.
bool ResolveOneName(const Options& options, IMsgStore* store, const std::string& text,
                    const std::string& consequence, ABCandidate* one, int* exit) {
    std::vector<ABCandidate> candidates;
    const HRESULT hr = ResolveAddressBookName(store, text, &candidates);
    if (FAILED(hr)) {
        *exit = Fail(options, "the address book could not resolve \"" + text + "\"", hr);
        return false;
    }
    // A single match is not enough: a list, or an entry that has no address, cannot be given to
    // the transport and is told as a problem of its own.
    if (candidates.size() == 1 && !candidates[0].list && !candidates[0].address.empty()) {
        *one = candidates[0];
        return true;
    }
    std::string problem;
    if (candidates.empty()) {
        problem = "no address book entry matches \"" + Printable(text) + "\"";
    } else if (candidates.size() == 1) {
        problem = "\"" + Printable(text) + "\" names " + Printable(CandidateLine(candidates[0])) +
                  ", which has no address";
    } else {
        // Each candidate gets a line of its own with its address, so the user can repeat the
        // command with the right one.
        problem = "\"" + Printable(text) + "\" is ambiguous:";
        for (const ABCandidate& entry : candidates) {
            problem += "\n  " + Printable(CandidateLine(entry));
        }
    }
    *exit = Usage(consequence.empty() ? problem : problem + "\n" + consequence);
    return false;
}

// Resolves each recipient of `request` given as a name, as a typed name is resolved (see
// ResolveOneName). True when every name was resolved.
bool ResolveRecipientNames(const Options& options, IMsgStore* store, DraftRequest* request, int* exit) {
    // Runs over to, cc and bcc alike. request->resolved is keyed by the text as typed, so a name
    // that stands in both --to and --cc is looked up once, and the code that makes the message can
    // find it by that same text.
    for (const std::vector<std::string>* texts : {&request->to, &request->cc, &request->bcc}) {
        for (const std::string& text : *texts) {
            if (!IsRecipientName(text) || request->resolved.count(text) != 0) {
                continue;
            }
            ABCandidate one;
            // The first name that does not resolve ends the loop. Nothing has been made at that
            // point, which is what the added sentence tells the user.
            if (!ResolveOneName(options, store, text, "nothing was sent or saved", &one, exit)) {
                return false;
            }
            request->resolved[text] = {one.name, one.address, one.entryId, one.searchKey};
        }
    }
    return true;
}

// ab show: the entry `text` names (a name resolved as a typed one, or an address as a one-off).
int ShowAddressBookEntry(const Options& options, IMsgStore* store, const std::string& text) {
    std::vector<BYTE> id;
    // Ends with an entry ID either way, from the address book for a name or built on the spot for
    // an address, so the reading and printing below are the same for both.
    if (IsRecipientName(text)) {
        std::vector<ABCandidate> candidates;
        const HRESULT hr = ResolveAddressBookName(store, text, &candidates);
        if (FAILED(hr)) {
            return Fail(options, "the address book could not be read", hr);
        }
        // A list or an entry without an address is accepted here, unlike in ResolveOneName: it can
        // be shown even though nothing can be sent to it.
        if (candidates.size() != 1) {
            std::string problem = candidates.empty()
                                      ? "no address book entry matches \"" + Printable(text) + "\""
                                      : "\"" + Printable(text) + "\" is ambiguous:";
            for (const ABCandidate& entry : candidates) {
                problem += "\n  " + Printable(CandidateLine(entry));
            }
            return Usage(problem);
        }
        id = candidates[0].entryId;
    } else {
        const std::u16string address = win32::Utf8ToUtf16(text);
        ULONG size = 0;
        const auto* wide = reinterpret_cast<const WCHAR*>(address.c_str());
        // The first call has no buffer and only asks for the size, so its result is not looked at.
        // The second fills the buffer, and its result decides whether the text is an address.
        static_cast<void>(
            CreateOneOffEntryId(wide, reinterpret_cast<const WCHAR*>(u"SMTP"), wide, &size, nullptr));
        id.resize(size);
        if (FAILED(
                CreateOneOffEntryId(wide, reinterpret_cast<const WCHAR*>(u"SMTP"), wide, &size, id.data()))) {
            return Usage("\"" + Printable(text) + "\" is no address");
        }
    }
    ABEntryDetails details;
    const HRESULT hr = ReadAddressBookEntry(store, id, &details);
    if (FAILED(hr)) {
        return Fail(options, "the address book entry could not be opened", hr);
    }
    if (options.json) {
        nlohmann::ordered_json properties = nlohmann::ordered_json::object();
        for (const ABProperty& property : details.properties) {
            properties[property.name] = property.value;
        }
        nlohmann::ordered_json out = {{"ok", true},
                                      {"type", details.entry.list ? "list" : "user"},
                                      {"name", details.entry.name},
                                      {"address", details.entry.address}};
        // For a list the JSON answer ends after the name and the address; properties, controls and
        // the contact's identifier belong to a user.
        if (!details.entry.list) {
            out["properties"] = properties;
            out["controls"] = details.controls;
            if (!details.originalEntryId.empty()) {
                std::string hex;
                char pair[3];
                for (const BYTE b : details.originalEntryId) {
                    // Two hexadecimal digits and the terminating null fill `pair` exactly.
                    std::snprintf(pair, sizeof pair, "%02X", b);
                    hex += pair;
                }
                out["original_entryid"] = hex;
            }
        }
        PrintJson(out);
        return kExitDone;
    }
    if (details.entry.list) {
        std::printf("%s  [list]\n", Printable(text).c_str());
        return kExitDone;
    }
    std::printf("%s  <%s>\n", Printable(details.entry.name).c_str(),
                Printable(details.entry.address).c_str());
    for (const ABProperty& property : details.properties) {
        std::printf("  %s: %s\n", property.name.c_str(), Printable(property.value).c_str());
    }
    if (!details.originalEntryId.empty()) {
        std::printf("  in a container: yes (PR_ORIGINAL_ENTRYID, %zu bytes)\n",
                    details.originalEntryId.size());
    }
    std::printf("details page:\n");
    for (const std::string& control : details.controls) {
        std::printf("  %s\n", control.c_str());
    }
    return kExitDone;
}

// folder create|move|delete|empty PATH [DEST].
// The address book as its window shows it: the root's containers with their entry counts, or
// (ab list CONTAINER) a container's entries by name, lists marked.
int AddressBookVerb(const Options& options, const std::string& home) {
    // Three words make list, search or show and one word alone is the whole book; any other count
    // or second word is refused. The lambda then takes the cases in the order show, search, whole
    // book, list.
    const bool list = options.words.size() == 3 && options.words[1] == "list";
    const bool search = options.words.size() == 3 && options.words[1] == "search";
    const bool show = options.words.size() == 3 && options.words[1] == "show";
    if (!list && !search && !show && options.words.size() != 1) {
        return Usage(
            "ab takes no argument, or list CONTAINER, search TEXT or show NAME|ADDRESS (sorvan ab [list "
            "CONTAINER])");
    }
    return WithStore(options, home, [&](IMsgStore* store) {
        if (show) {
            return ShowAddressBookEntry(options, store, options.words[2]);
        }
        if (search) {
            std::vector<ABCandidate> found;
            const HRESULT read = SearchAddressBook(store, options.words[2], &found);
            if (FAILED(read)) {
                return Fail(options, "the address book could not be searched", read);
            }
            if (options.json) {
                nlohmann::ordered_json entries = nlohmann::ordered_json::array();
                for (const ABCandidate& entry : found) {
                    entries.push_back({{"container", entry.container},
                                       {"name", entry.name},
                                       {"address", entry.address},
                                       {"type", entry.list ? "list" : "user"}});
                }
                PrintJson({{"ok", true}, {"entries", entries}});
                return kExitDone;
            }
            for (const ABCandidate& entry : found) {
                std::printf("%s%s  (%s)\n", Printable(CandidateLine(entry)).c_str(),
                            entry.list ? "  [list]" : "", Printable(entry.container).c_str());
            }
            return kExitDone;
        }
        // With show and search dealt with, no `list` means the bare verb: the containers and their
        // counts.
        if (!list) {
            AddressBookView view;
            const HRESULT read = ReadAddressBook(store, &view);
            if (FAILED(read)) {
                return Fail(options, "the address book could not be read", read);
            }
            if (options.json) {
                nlohmann::ordered_json containers = nlohmann::ordered_json::array();
                for (const ABContainerRow& row : view.containers) {
                    containers.push_back({{"name", row.name}, {"entries", row.entries}});
                }
                PrintJson({{"ok", true}, {"name", view.name}, {"containers", containers}});
                return kExitDone;
            }
            std::printf("%s\n", Printable(view.name).c_str());
            for (const ABContainerRow& row : view.containers) {
                std::printf("  %s  (%u %s)\n", Printable(row.name).c_str(), row.entries,
                            row.entries == 1 ? "entry" : "entries");
            }
            return kExitDone;
        }
        std::vector<ABEntryRow> rows;
        const HRESULT read = ReadAddressBookEntries(store, options.words[2], &rows);
        // Told apart from other failures, because the user can mend a wrong name by looking at
        // what `sorvan ab` lists.
        if (read == MAPI_E_NOT_FOUND) {
            return Fail(options, "no address book container " + options.words[2] + " (sorvan ab lists them)",
                        read);
        }
        if (FAILED(read)) {
            return Fail(options, "the address book container could not be read", read);
        }
        if (options.json) {
            nlohmann::ordered_json entries = nlohmann::ordered_json::array();
            for (const ABEntryRow& row : rows) {
                entries.push_back(
                    {{"name", row.name}, {"address", row.address}, {"type", row.list ? "list" : "user"}});
            }
            PrintJson({{"ok", true}, {"container", options.words[2]}, {"entries", entries}});
            return kExitDone;
        }
        for (const ABEntryRow& row : rows) {
            if (row.list) {
                std::printf("%s  [list]\n", Printable(row.name).c_str());
            } else if (row.address.empty()) {
                std::printf("%s\n", Printable(row.name).c_str());
            } else {
                std::printf("%s  <%s>\n", Printable(row.name).c_str(), Printable(row.address).c_str());
            }
        }
        return kExitDone;
    });
}

int FolderVerb(const Options& options, const std::string& home) {
    // One function for the five actions. The number of words depends on the action: move and
    // rename take a second name, the others do not.
    const std::string what = options.words.size() > 1 ? options.words[1] : "";
    const bool move = what == "move";
    const bool rename = what == "rename";
    if ((what != "create" && what != "move" && what != "rename" && what != "delete" && what != "empty") ||
        options.words.size() != (move || rename ? 4u : 3u)) {
        return Usage("folder needs create PATH, move PATH DEST, rename PATH NAME, delete PATH or empty PATH");
    }
    const std::string& path = options.words[2];
    return WithStore(options, home, [&](IMsgStore* store) {
        Tree tree;
        const HRESULT read = ReadTree(store, &tree);
        if (FAILED(read)) {
            return Fail(options, "the folders could not be read", read);
        }
        // Looked up for all five actions although rename and empty do not use it: a path whose
        // parent does not exist is then told by naming the parent, the first part that is wrong.
        const EntryIdBytes* parent = ParentOf(tree, path);
        if (parent == nullptr) {
            // nullptr comes back only for a path with a "/", so rfind finds one here.
            return NoFolder(options, tree.folders, path.substr(0, path.rfind('/')));
        }
        if (what == "create") {
            // Only the last part is the new folder's name: "Inbox/Work" makes "Work" below Inbox.
            // Parents are not made along the way, for ParentOf has to find them first.
            const std::string name =
                path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
            const HRESULT made = CreateFolderBelow(store, *parent, name);
            return made == S_OK ? Done(options, "created " + path) : Fail(options, "no folder created", made);
        }
        // After create has returned: the folder it makes is not in the tree, while the other
        // actions need one that is.
        const FolderRow* folder = FindFolder(tree.folders, path);
        if (folder == nullptr) {
            return NoFolder(options, tree.folders, path);
        }
        HRESULT result = S_OK;
        if (move) {
            const FolderRow* destination = FindFolder(tree.folders, options.words[3]);
            if (destination == nullptr) {
                return NoFolder(options, tree.folders, options.words[3]);
            }
            // The store moves a folder out of one parent into another, so it needs all three
            // identifiers.
            result = MoveFolderInto(store, *parent, folder->entryId, destination->entryId);
        } else if (rename) {
            result = RenameFolderAt(store, folder->entryId, options.words[3]);
        } else if (what == "delete") {
            result = DeleteFolderBelow(store, *parent, folder->entryId, options.withMessages);
        } else {
            result = EmptyFolderAt(store, folder->entryId);
        }
        // As with messages, a success code other than S_OK counts as not done.
        if (result != S_OK) {
            return Fail(options,
                        "the folder could not be " + std::string(move               ? "moved"
                                                                 : rename           ? "renamed"
                                                                 : what == "delete" ? "deleted"
                                                                                    : "emptied"),
                        result);
        }
        return Done(options, (move               ? "moved "
                              : rename           ? "renamed "
                              : what == "delete" ? "deleted "
                                                 : "emptied ") +
                                 path);
    });
}

// The message the options describe: --to, --cc, --bcc, --attach (each repeatable), --subject and
// --body; false when --subject or --body is missing.
bool ReadMessageRequest(const Options& options, DraftRequest* request) {
    // An option that was not given gives an empty list. The lists are filled in before the test
    // for the subject and the body, so they are there even when false comes back, and
    // ReadCommandLine passes them on.
    const auto list = [&](const char* name) {
        const auto found = options.lists.find(name);
        return found == options.lists.end() ? std::vector<std::string>() : found->second;
    };
    request->to = list("--to");
    request->cc = list("--cc");
    request->bcc = list("--bcc");
    request->attachments = list("--attach");
    const auto subject = options.flags.find("--subject");
    const auto body = options.flags.find("--body");
    if (subject == options.flags.end() || body == options.flags.end()) {
        return false;
    }
    request->subject = subject->second;
    request->body = body->second;
    return true;
}

int DraftVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 1) {
        return Usage("draft takes no words, only options");
    }
    DraftRequest request;
    // A draft may lack recipients, unlike a message to send.
    if (!ReadMessageRequest(options, &request)) {
        return Usage("draft needs --subject and --body");
    }
    return WithStore(options, home, [&](IMsgStore* store) {
        int exit = kExitDone;
        // Names are resolved before anything is stored, so an unknown one leaves no half-made
        // draft behind.
        if (!ResolveRecipientNames(options, store, &request, &exit)) {
            return exit;
        }
        EntryIdBytes drafts;
        std::string error;
        if (const HRESULT named = ReadSpecialFolderId(store, PR_IPM_DRAFTS_ENTRYID, &drafts); FAILED(named)) {
            return Fail(options, "the store names no Drafts folder", named);
        }
        unsigned uid = 0;
        // uid stays 0 when the draft went to a local store, and the answer below tells the two
        // cases apart by it.
        if (SaveDraft(store, drafts, request, &uid, &error) != 0) {
            return Fail(options, error);
        }
        // A cached profile's local store gives no server UID: the draft waits there for the
        // synchroniser.
        if (options.json) {
            PrintJson(uid != 0 ? nlohmann::ordered_json{{"ok", true}, {"uid", uid}}
                               : nlohmann::ordered_json{{"ok", true}, {"local", true}});
        } else if (uid != 0) {
            std::printf("saved the draft (UID %u)\n", uid);
        } else {
            std::printf("saved the draft in the local store\n");
        }
        return kExitDone;
    });
}

// An address as a recipient of send: one "@" between a non-empty local part and domain, and no
// blank, control character, quote, bracket or comma (a display name or a list is no address).
bool PlainAddress(const std::string& address) {
    // "a@b" passes; "@b", "a@" and "a@b@c" do not. The whole text is then looked through for
    // characters that would make it a display name or a list. The unsigned byte lets UTF-8
    // characters above 0x7F pass.
    const std::size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
        address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F ||
            std::string_view("\"<>(),;:[]\\").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// How long send waits for the message to reach Sent Items.
constexpr unsigned kSendSeconds = 90;

// Both sides of MAPI's logon of the profile, the message made, saved and submitted in the Outbox,
// the spooler run until Sent Items holds it.
// `body` (giving the exit status) on a session of the profile logged on on both sides, as MAPI
// logs a client and its spooler on, against the profile's server (the embedded one started for
// it); a failed logon, or a session without a store, is told and its exit status returned.
template <typename Body>
int WithSession(const Options& options, const std::string& home, Body body) {
    // As in WithStore, the server lives here for as long as the session in the callback. `false`
    // is passed for offline whatever the options say: a session on both sides needs the server,
    // and callers send --offline to WithStore.
    ProfileSettings settings;
    EmbeddedServer server;
    TestTarget target;
    if (const int ready = LoadProfileAndServer(options, home, false, &settings, &server, &target);
        ready != kExitDone) {
        return ready;
    }
    int exit = kExitDone;
    const StoreLogonReport logon = WithMapiSession(
        options.profile, settings, target, ReadInstallPath(),
        [&](mapi::host::MapiHost&, mapi::host::MapiSession& session) {
            exit = session.Store() == nullptr ? Fail(options, "the session opened no store", MAPI_E_NOT_FOUND)
                                              : body(session);
        });
    // The body's status comes first. The body has told its failure already, and telling the
    // logon's result as well would print a second error.
    if (exit != kExitDone) {
        return exit;
    }
    if (FAILED(logon.result)) {
        return Fail(options, LogonFailure(logon), logon.result);
    }
    return kExitDone;
}

int SendVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 1) {
        return Usage("send takes no words, only options");
    }
    DraftRequest request;
    // --to is required here, and --cc or --bcc alone do not do.
    if (!ReadMessageRequest(options, &request) || request.to.empty()) {
        return Usage("send needs --to, --subject and --body");
    }
    // A recipient the transport cannot carry is named before anything is made or sent.
    for (const auto& [flag, addresses] :
         {std::pair{"--to", &request.to}, std::pair{"--cc", &request.cc}, std::pair{"--bcc", &request.bcc}}) {
        for (const std::string& address : *addresses) {
            // A name is resolved through the address book once the store is open.
            if (!IsRecipientName(address) && !PlainAddress(address)) {
                return Usage(std::string(flag) + " \"" + Printable(address) +
                             "\" is not an e-mail address (name@domain): nothing was sent or saved");
            }
        }
    }
    if (options.offline) {
        // Work Offline: a cached profile's message waits in its local Outbox, submitted there, for
        // the synchroniser to send at its next run with the server.
        return WithStore(options, home, [&](IMsgStore* store) {
            // The name lookup's own status is kept apart from the queueing, so that a name that
            // does not resolve ends with the usage status it was told with.
            int exit = kExitDone;
            if (!ResolveRecipientNames(options, store, &request, &exit)) {
                return exit;
            }
            const SendOutcome queued = QueueInOutbox(store, request);
            if (!queued.queued) {
                return Fail(options, "not queued: " + queued.error, queued.result);
            }
            if (options.json) {
                PrintJson({{"ok", true}, {"sent", false}, {"queued", true}});
            } else {
                std::printf(
                    "queued: the message waits in the Outbox until the next synchronisation sends it\n");
            }
            return kExitDone;
        });
    }
    SendOutcome outcome;
    // Stands as the reason should the callback end without having set an outcome.
    outcome.error = "the message was not made";
    const int exit = WithSession(options, home, [&](mapi::host::MapiSession& session) {
        int unresolved = kExitDone;
        if (ResolveRecipientNames(options, session.Store(), &request, &unresolved)) {
            outcome = SendThroughSession(session, request, kSendSeconds, LastMessageBox);
        }
        return unresolved;
    });
    // Covers the logon and the names, both told already. Only after this does the outcome speak of
    // the message itself.
    if (exit != kExitDone) {
        return exit;
    }
    // Asked before `sent`: calling an unknown outcome "not sent" would invite the user to send a
    // second copy. It has an exit status of its own so that a script does not simply try again.
    if (outcome.verdict == SendOutcome::Verdict::kUnknown) {
        const std::string words = outcome.error +
                                  ": the server may have the message; it stays in the Outbox and is checked "
                                  "before any resend (sorvan list Outbox)";
        return Fail(options, words, outcome.result, kExitUnknown);
    }
    if (!outcome.sent) {
        return Fail(options,
                    "not sent: " + outcome.error + "; the message stays in the Outbox (sorvan list Outbox)",
                    outcome.result);
    }
    if (options.json) {
        PrintJson({{"ok", true},
                   {"sent", true},
                   {"filed", outcome.filed},
                   {"undeliverable", outcome.undeliverable}});
        return kExitDone;
    }
    for (const std::string& name : outcome.undeliverable) {
        std::printf("undeliverable: %s\n", Printable(name).c_str());
    }
    // A message that is sent but not yet moved to Sent Items is still a success; outcome.error
    // then holds the remark to show, not a failure.
    if (outcome.filed) {
        std::printf("sent; the message is in Sent Items\n");
    } else {
        std::printf("sent; %s (it stays in the Outbox until it is moved)\n", outcome.error.c_str());
    }
    return kExitDone;
}

// A --seconds value: decimal digits only, from `least` to a day; false (nothing written) for any
// other text.
bool ParseSeconds(const std::string& text, unsigned least, unsigned* seconds) {
    // 86400 has five digits, so longer texts are refused unread and stoul cannot overflow. The
    // digit test also keeps out signs and blanks, which stoul would accept.
    constexpr unsigned long kDay = 86400;
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(text);
    if (value < least || value > kDay) {
        return false;
    }
    *seconds = static_cast<unsigned>(value);
    return true;
}

// The add-in's verbs: MAPI's logon of the profile, the add-in loaded into the host stand-in from
// the installed provider library, `body` on the UI thread while it is connected.
int WithAddin(const Options& options, const std::string& home, const AddinRunRequest& request,
              const std::function<void()>& body, AddinRunReport* report) {
    // Much like WithSession, but the callback loads the add-in into the host and runs `body` or
    // the request's own function there. The report is set inside the callback and is worth reading
    // only when kExitDone comes back.
    ProfileSettings settings;
    std::string error;
    if (!LoadProfile(options, &settings, &error)) {
        return Fail(options, error);
    }
    EmbeddedServer server;
    TestTarget target;
    if (!ResolveServer(home + "/server", settings, &server, &target, &error)) {
        return Fail(options, error);
    }
    const std::string install = ReadInstallPath();
    const StoreLogonReport logon =
        WithMapiSession(options.profile, settings, target, install,
                        [&](mapi::host::MapiHost&, mapi::host::MapiSession& session) {
                            *report = RunAddinInHost(session, install + "/libtarnid.so", request, body);
                        });
    if (FAILED(logon.result)) {
        return Fail(options, LogonFailure(logon), logon.result);
    }
    // Asked after the logon succeeded, so the message can lay the blame on the library and name
    // the place it was taken from.
    if (!report->registered || report->loaded != 1) {
        return Fail(options, "the add-in could not be registered and loaded from " + install);
    }
    return kExitDone;
}

// One command run in the host while the add-in is connected, nothing else: WithAddin's exit.
int WithAddinCommand(const Options& options, const std::string& home,
                     const std::function<void(outlook::StandIn&)>& command) {
    // For commands that need the host object. The command usually writes into a local of the
    // caller, which is fine because this returns after the run has ended.
    AddinRunRequest request;
    request.seconds = 0;
    request.withHost = command;
    AddinRunReport report;
    return WithAddin(options, home, request, {}, &report);
}

// The language text `id` as the add-in shows it: its one "%s" the product name.
std::string AddinBoxText(std::uint32_t id) {
    // Comparing a box with the text of a known number is how the callers tell which box the add-in
    // showed, so this has to give exactly what the add-in shows, the product name included.
    const char* text = LoadLanguageString(id);
    if (text == nullptr) {
        return {};
    }
    // The text comes from a library and is used as a format, so its directives are checked first.
    // One that does not take a single string is returned as it stands.
    if (!format_check::Matches<const char*>(text)) {
        return text;
    }
    return FormatToString(RuntimeFormat(text), ProductString().c_str());
}

int AddinRibbonVerb(const Options& options, const std::string& home) {
    // The main window's ribbon unless --ribbon-id names another.
    std::u16string ribbonId = u"Microsoft.Outlook.Explorer";
    if (const auto given = options.flags.find("--ribbon-id"); given != options.flags.end()) {
        ribbonId = win32::Utf8ToUtf16(given->second);
    }
    RibbonOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home, [&](outlook::StandIn& host) { outcome = RunRibbonQuery(host, ribbonId); });
        exit != kExitDone) {
        return exit;
    }
    if (options.json) {
        nlohmann::ordered_json visible = nlohmann::ordered_json::object();
        for (const auto& [name, shown] : outcome.visible) {
            visible[name] = shown;
        }
        PrintJson({{"ok", true},
                   {"result", static_cast<unsigned>(outcome.result)},
                   {"xml", outcome.given ? nlohmann::ordered_json(outcome.xml) : nlohmann::ordered_json()},
                   {"visible", visible}});
        return kExitDone;
    }
    if (outcome.given) {
        std::printf("%s", outcome.xml.c_str());
        // Ends the document with a line break, so the visibility lines below start on a line of
        // their own.
        if (!outcome.xml.empty() && outcome.xml.back() != '\n') {
            std::printf("\n");
        }
    } else {
        std::printf("no document for %s\n", win32::Utf16ToUtf8(ribbonId).c_str());
    }
    for (const auto& [name, shown] : outcome.visible) {
        std::printf("%s: %s\n", name.c_str(), shown ? "visible" : "hidden");
    }
    return kExitDone;
}

// Changes the password through the add-in's own dialog and then in the profile. The old one is
// taken from the profile's settings, so the user gives only the new one.
int PasswordVerb(const Options& options, const std::string& home) {
    const auto given = options.flags.find("--new");
    if (options.words.size() != 1 || given == options.flags.end()) {
        return Usage("password takes --new PASSWORD");
    }
    ProfileSettings settings;
    std::string error;
    if (!LoadProfile(options, &settings, &error)) {
        return Fail(options, error);
    }
    AddinRunRequest request;
    request.seconds = 0;
    PasswordChange outcome;
    request.withHost = [&](outlook::StandIn& host) {
        outcome = RunPasswordCommand(host, settings.password, given->second);
    };
    AddinRunReport report;
    const int exit = WithAddin(options, home, request, {}, &report);
    if (exit != kExitDone) {
        return exit;
    }
    // Success is judged by the box: it has to be the add-in's text 15028. Any other box is told as
    // the failure's reason, and with none there is a sentence saying so.
    const bool changed = !outcome.box.empty() && outcome.box == AddinBoxText(15028);
    if (!changed) {
        return Fail(options, outcome.box.empty() ? std::string("the password was not changed (no message)")
                                                 : outcome.box);
    }
    // The profile's own settings, from which each run writes the MAPI profile, take it too.
    settings.password = given->second;
    // By now the server has the new password, so a failure here gets a message of its own: until
    // the profile is changed too its logons would use the old one.
    if (!UpdateProfileSettings(options.profile, settings, &error)) {
        return Fail(
            options,
            "the server and the add-in took the new password, but sorvan's profile did not: " + error);
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"text", outcome.box}});
    } else {
        std::printf("%s\n", Printable(outcome.box).c_str());
    }
    return kExitDone;
}

int ResyncVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 1) {
        return Usage("resync takes no words");
    }
    AddinRunRequest request;
    request.seconds = 0;
    ResyncOutcome outcome;
    AddinRunReport report;
    const int exit = WithAddin(
        options, home, request, [&] { outcome = RunResyncCommand(options.yes); }, &report);
    if (exit != kExitDone) {
        return exit;
    }
    // The question's box, then the outcome's (none after Cancel).
    const std::string question = AddinBoxText(32989);
    std::string last;
    for (const std::string& box : outcome.boxes) {
        // The question is skipped and the last of the other boxes wins. An empty `last` therefore
        // means that nothing followed the question.
        if (box != question) {
            last = box;
        }
    }
    // Told first, for without the menu's command there was no question either, and "cancelled"
    // would be the wrong answer.
    if (!outcome.offered) {
        return Fail(options, "the tray's menu did not offer the resynchronise command");
    }
    if (last.empty()) {
        return Fail(options, "cancelled: the mailbox is not synchronised again (--yes answers the question)");
    }
    // Text 32991 is the one that counts as success; any other box is passed on as the reason of
    // the failure.
    if (last != AddinBoxText(32991)) {
        return Fail(options, last);
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"text", last}});
    } else {
        std::printf("%s\n", Printable(last).c_str());
    }
    return kExitDone;
}

// `addin ribbon` goes to its own function; the rest reads the options of `addin run` into the
// request and checks them before the profile is loaded.
int AddinVerb(const Options& options, const std::string& home) {
    if (options.words.size() == 2 && options.words[1] == "ribbon") {
        return AddinRibbonVerb(options, home);
    }
    if (options.words.size() != 2 || options.words[1] != "run") {
        return Usage("addin takes the word run or ribbon");
    }
    AddinRunRequest request;
    if (const auto version = options.flags.find("--outlook-version"); version != options.flags.end()) {
        request.version = win32::Utf8ToUtf16(version->second);
    }
    // The window is there unless --no-explorer takes it away.
    request.explorer = options.flags.find("--no-explorer") == options.flags.end();
    if (const auto selected = options.lists.find("--select"); selected != options.lists.end()) {
        request.select = selected->second;
    }
    if (const auto given = options.flags.find("--seconds"); given != options.flags.end()) {
        // 0 is allowed here, while sync, watch and mount ask for at least 1 second.
        if (!ParseSeconds(given->second, 0, &request.seconds)) {
            return Usage("--seconds takes whole seconds from 0 to 86400");
        }
    }
    if (const auto calendar = options.flags.find("--calendar"); calendar != options.flags.end()) {
        if (calendar->second != "keep-outlook" && calendar->second != "take-server" &&
            calendar->second != "cancel") {
            return Usage("--calendar takes keep-outlook, take-server or cancel");
        }
        request.calendar = calendar->second;
    }
    // Holds what was seen during the run and is printed whole below. The two sink counts stand
    // side by side so that a sink left connected after quitting shows.
    AddinRunReport report;
    const int exit = WithAddin(options, home, request, {}, &report);
    if (exit != kExitDone) {
        return exit;
    }
    if (options.json) {
        PrintJson({{"ok", true},
                   {"connection", report.connection},
                   {"addin", report.addin},
                   {"sinks", report.sinks},
                   {"sinks_left", report.sinksLeft},
                   {"shell", report.shellCalls},
                   {"address_lists", report.addressLists},
                   {"unknown_folders", report.unknownFolders},
                   {"calendar_rows", report.calendarRows},
                   {"calendar_answer", report.calendarAnswer},
                   {"quit", report.quit}});
        return kExitDone;
    }
    std::printf("add-in: %s\n", report.addin.c_str());
    std::printf("connection: %08X; sinks connected: %zu (after quitting: %zu)\n",
                static_cast<unsigned>(report.connection), report.sinks, report.sinksLeft);
    for (const std::string& call : report.shellCalls) {
        std::printf("shell: %s\n", Printable(call).c_str());
    }
    for (const std::string& change : report.addressLists) {
        std::printf("address list: %s\n", change.c_str());
    }
    for (const std::string& path : report.unknownFolders) {
        std::printf("no such folder: %s\n", Printable(path).c_str());
    }
    for (const auto& row : report.calendarRows) {
        std::printf("calendar conflict: %s | %s | %s\n", Printable(row[0]).c_str(), Printable(row[1]).c_str(),
                    Printable(row[2]).c_str());
    }
    if (!report.calendarAnswer.empty()) {
        std::printf("calendar answer: %s\n", report.calendarAnswer.c_str());
    }
    std::printf("quit: %s\n", report.quit ? "yes" : "no");
    return kExitDone;
}

int QuotaVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 1) {
        return Usage("quota takes no words");
    }
    AddinRunRequest request;
    request.seconds = 0;
    QuotaOutcome outcome;
    AddinRunReport report;
    const int exit = WithAddin(
        options, home, request, [&] { outcome = RunQuotaCommand(); }, &report);
    if (exit != kExitDone) {
        return exit;
    }
    // No dialog means the add-in answered with a box instead, and its text is the better reason
    // when there is one.
    if (!outcome.dialog) {
        return Fail(options,
                    outcome.box.empty() ? std::string("the quota dialog did not show") : outcome.box);
    }
    if (options.json) {
        PrintJson({{"ok", true},
                   {"storage_used", outcome.storageUsed},
                   {"storage_limit", outcome.storageLimit},
                   {"messages_used", outcome.messagesUsed},
                   {"message_limit", outcome.messageLimit},
                   {"percent", outcome.percent},
                   {"text", outcome.text}});
    } else {
        std::printf("%s\n", Printable(outcome.text).c_str());
    }
    return kExitDone;
}

// Why a file given for the photo cannot be one (empty when it can): it must be a picture the
// editor decodes, not empty and at most 16 MiB.
std::string CheckPhotoFile(const std::string& path) {
    // 16 << 20 is 16777216 bytes. A file of exactly that size passes, and one byte more is refused
    // before any of it is read into memory.
    constexpr std::uintmax_t kMaxPhotoFile = std::uintmax_t{16} << 20;
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return error.message();
    }
    if (size == 0) {
        return "the file is empty";
    }
    if (size > kMaxPhotoFile) {
        return "the file is larger than 16 MiB";
    }
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    gdiplus::Raster raster;
    // A count that differs from the size asked for above means that the read stopped short or the
    // file changed meanwhile; such bytes are not given to the decoder.
    if (bytes.size() != size ||
        gdiplus::DecodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                             &raster) != gdiplus::DecodeStatus::kOk) {
        return "not a picture the editor reads";
    }
    return {};
}

// The instant 0 gives 1970-01-01T00:00:00Z. A value gmtime_r cannot turn into a date leaves the
// "?" in place. The 20 characters of a four-digit year fit the buffer well.
std::string UtcText(std::int64_t seconds) {
    std::tm fields = {};
    const auto time = static_cast<std::time_t>(seconds);
    char text[32] = "?";
    if (::gmtime_r(&time, &fields) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    }
    return text;
}

// freebusy's answer: a row a period or block, as JSON (the list and each row's value named by
// `names`) or as text lines after a head that counts them.
struct FreeBusyRow {
    // Seconds since 1970 in UTC, as UtcText takes them; `end` likewise.
    std::int64_t start;
    std::int64_t end;
    std::string value;  // JSON
    std::string word;   // text
};
// The first two are JSON keys, the list's and the one each row's value goes under; the other two
// are the nouns for the count in the text form: 1 gives `one`, any other number `many`.
struct FreeBusyNames {
    const char* list;
    const char* value;
    const char* one;
    const char* many;
};
// Shared by both ways of looking up free/busy, which differ in their words and keys but not in
// their layout.
int PrintFreeBusy(const Options& options, const std::string& address, std::int64_t start, std::int64_t end,
                  const FreeBusyNames& names, const std::vector<FreeBusyRow>& rows) {
    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const FreeBusyRow& row : rows) {
            list.push_back({{"start", UtcText(row.start)}, {"end", UtcText(row.end)}, {names.value, row.value}});
        }
        PrintJson({{"ok", true},
                   {"address", address},
                   {"start", UtcText(start)},
                   {"end", UtcText(end)},
                   {names.list, list}});
        return kExitDone;
    }
    std::printf("%s from %s to %s: %zu %s\n", Printable(address).c_str(), UtcText(start).c_str(),
                UtcText(end).c_str(), rows.size(), rows.size() == 1 ? names.one : names.many);
    for (const FreeBusyRow& row : rows) {
        std::printf("  %s  %s  %s\n", UtcText(row.start).c_str(), UtcText(row.end).c_str(), row.word.c_str());
    }
    return kExitDone;
}

// freebusy --com: the person's blocks through the provider's COM objects, free gaps included.
int ProviderFreeBusy(const Options& options, const std::string& address, std::int64_t start,
                     std::int64_t end) {
    std::string error;
    // The COM objects can be made only once the library is registered, so this comes before the
    // lookup.
    if (!EnsureFreeBusyRegistered(ReadInstallPath() + "/libtarnid.so", &error)) {
        return Fail(options, error);
    }
    std::vector<FreeBusyBlockSpan> blocks;
    long result = S_OK;
    if (!ReadProviderBlocks(address, start, end, &blocks, &error, &result)) {
        return Fail(options, error, static_cast<HRESULT>(result));
    }
    static const char* const kWords[] = {"free", "tentative", "busy", "out of office"};
    std::vector<FreeBusyRow> rows;
    for (const FreeBusyBlockSpan& block : blocks) {
        // The status is an index into the words: 2 gives "busy". A number outside 0 to 3 is shown
        // as "free" and never used as an index.
        const char* word = block.status >= 0 && block.status <= 3 ? kWords[block.status] : "free";
        rows.push_back({block.start, block.end, word, word});
    }
    return PrintFreeBusy(options, address, start, end, {"blocks", "status", "block", "blocks"}, rows);
}

int FreeBusyVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 2) {
        return Usage("freebusy takes one address or name (sorvan freebusy ADDRESS|NAME)");
    }
    const std::string& given = options.words[1];
    // "public" is the publication's word, never a person.
    if (given == "public" || given.empty()) {
        return Usage("freebusy: " + given + " is not an e-mail address or a name");
    }
    const bool provider = options.flags.find("--com") != options.flags.end();
    // The range starts now unless --start says otherwise.
    std::int64_t start = static_cast<std::int64_t>(std::time(nullptr));
    if (const auto given = options.flags.find("--start"); given != options.flags.end()) {
        if (!ParseLookupDate(given->second, &start)) {
            return Usage("--start " + given->second + ": YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] expected");
        }
    }
    // A week, 604800 seconds, from the start, so --start alone moves the whole range along.
    std::int64_t end = start + 7 * 86400;
    if (const auto given = options.flags.find("--end"); given != options.flags.end()) {
        if (!ParseLookupDate(given->second, &end)) {
            return Usage("--end " + given->second + ": YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] expected");
        }
    }
    if (end <= start) {
        return Usage("freebusy: the range ends before it starts");
    }
    EnsureOutlookKey();
    // Read before WithStore logs on and handed to WaitForReadUrl inside it as the value from
    // before. Read any later, it could already be the one this logon published.
    const std::string before = CurrentReadUrl();
    return WithStore(options, home, [&](IMsgStore* store) {
        // A name is resolved as send --to resolves it.
        std::string address = given;
        if (IsRecipientName(given)) {
            ABCandidate one;
            int exit = kExitDone;
            if (!ResolveOneName(options, store, given, "", &one, &exit)) {
                return exit;
            }
            address = one.address;
        }
        // The COM way needs none of the URL steps below, so it leaves before the wait.
        if (provider) {
            return ProviderFreeBusy(options, address, start, end);
        }
        // The provider library binds and publishes on its server's thread: up to ten attempts a
        // second apart.
        const std::string url = WaitForReadUrl(before, 11000);
        if (url.empty()) {
            return Fail(options, "the provider library published no free/busy URL");
        }
        HttpAnswer answer;
        std::string error;
        if (!HttpGet(FillReadUrl(url, address), &answer, &error)) {
            return Fail(options, error);
        }
        if (answer.status != 200) {
            std::string text = answer.body;
            // The body becomes part of a one-line message, so its closing line breaks go.
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                text.pop_back();
            }
            return Fail(options, text.empty() ? "HTTP status " + std::to_string(answer.status) : text);
        }
        std::vector<FreeBusyPeriod> periods;
        FreeBusyWindow window;
        if (!ReadFreeBusyPeriods(answer.body, start, end, &periods, &window)) {
            return Fail(options, "the answer is no free/busy calendar");
        }
        // The answer speaks for its own window around now: the range shown is cut to it, and a
        // range wholly outside it has no information (rather than no busy time).
        const std::int64_t shownStart = std::max(start, window.start);
        const std::int64_t shownEnd = std::min(end, window.end);
        // Asked for 100 to 700 with a window of 0 to 400, the range becomes 100 to 400. With a
        // window of 800 to 900 the start would be 800 and the end 700, and nothing is left to
        // show.
        if (shownStart >= shownEnd) {
            return Fail(options, "No information available from " + UtcText(start) + " to " + UtcText(end) +
                                     ": the published free/busy covers " + UtcText(window.start) + " to " +
                                     UtcText(window.end));
        }
        static const std::map<std::string, std::string> kWords = {
            {"BUSY", "busy"}, {"BUSY-TENTATIVE", "tentative"}, {"BUSY-UNAVAILABLE", "out of office"}};
        std::vector<FreeBusyRow> rows;
        for (const FreeBusyPeriod& period : periods) {
            const auto word = kWords.find(period.type);
            // A type outside the table is shown by its own name in both forms, so a new one is not
            // lost.
            rows.push_back({period.start, period.end, period.type,
                            word != kWords.end() ? word->second : period.type});
        }
        return PrintFreeBusy(options, address, shownStart, shownEnd, {"periods", "type", "period", "periods"},
                             rows);
    });
}

// Reads the fields to change into an AccountEdit, has the add-in's editor opened and worked, and
// prints what it held. Everything that can be checked without the editor is checked before the
// logon.
int AccountVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 2 || (options.words[1] != "show" && options.words[1] != "edit")) {
        return Usage("account takes the word show or edit");
    }
    // Its fields are optionals, which keeps a flag that was not given apart from one given with an
    // empty text.
    AccountEdit edit;
    const std::pair<const char*, std::optional<std::string>*> given[] = {
        {"--name", &edit.name},
        {"--title", &edit.title},
        {"--first", &edit.first},
        {"--middle", &edit.middle},
        {"--last", &edit.last},
        {"--suffix", &edit.suffix},
        {"--email", &edit.email},
        {"--nickname", &edit.nickname},
        {"--company", &edit.company},
        {"--job-title", &edit.jobTitle},
        {"--note", &edit.note},
        {"--mobile", &edit.mobile},
        {"--home-phone", &edit.homePhone},
        {"--work-phone", &edit.workPhone},
        {"--photo", &edit.photo},
        {"--fax", &edit.fax},
        {"--home-address", &edit.homeAddress},
        {"--work-address", &edit.workAddress}};
    // The table pairs each flag with the address of its field; a flag that is absent leaves the
    // field unset.
    for (const auto& [name, field] : given) {
        if (const auto found = options.flags.find(name); found != options.flags.end()) {
            *field = found->second;
        }
    }
    const std::pair<const char*, int> personalFlags[] = {{"--spouse", kPersonalSpouse},
                                                         {"--personal-email", kPersonalEmail},
                                                         {"--personal-voip", kPersonalVoip}};
    for (const auto& [name, index] : personalFlags) {
        if (const auto found = options.flags.find(name); found != options.flags.end()) {
            // Several flags share one array here, so the table holds the index instead of an
            // address.
            edit.personal[index] = found->second;
        }
    }
    const std::pair<const char*, int> businessFlags[] = {
        {"--web-page", kBusinessWebPage},   {"--business-email", kBusinessEmail},
        {"--business-voip", kBusinessVoip}, {"--department", kBusinessDepartment},
        {"--office", kBusinessOffice},      {"--role", kBusinessRole},
        {"--manager", kBusinessManager},    {"--agent", kBusinessAgent}};
    for (const auto& [name, index] : businessFlags) {
        if (const auto found = options.flags.find(name); found != options.flags.end()) {
            edit.business[index] = found->second;
        }
    }
    if (const auto ims = options.lists.find("--im"); ims != options.lists.end()) {
        for (const std::string& im : ims->second) {
            // N=TEXT, N one digit from 0 to 5.
            if (im.size() < 2 || im[0] < '0' || im[0] > '5' || im[1] != '=') {
                return Usage("--im takes N=TEXT with N from 0 to 5, not " + im);
            }
            // The digit is the index itself: "2=abc" puts "abc" into personal[2]. The test above
            // limits it to 0 to 5, and everything behind the first "=" belongs to the text,
            // further signs included.
            edit.personal[im[0] - '0'] = im.substr(2);
        }
    }
    if (const auto found = options.flags.find("--birthday"); found != options.flags.end()) {
        const std::string& given = found->second;
        if (given == "none") {
            edit.noBirthday = true;
        } else {
            // YYYY-MM-DD, a day that exists.
            const std::optional<SYSTEMTIME> date = given.size() == 10 && given[4] == '-' && given[7] == '-'
                                                       ? BirthdayForDisplay(win32::Utf8ToUtf16(given))
                                                       : std::nullopt;
            if (!date) {
                return Usage("--birthday takes YYYY-MM-DD or none, not " + given);
            }
            edit.birthday = date;
        }
    }
    edit.noPhoto = options.flags.count("--no-photo") != 0;
    if (edit.photo && edit.noPhoto) {
        return Usage("--photo or --no-photo, not both");
    }
    if (edit.photo) {
        // Decoded here once for the check, so a file that is no picture is refused before the
        // editor opens.
        const std::string problem = CheckPhotoFile(*edit.photo);
        if (!problem.empty()) {
            return Usage("--photo " + *edit.photo + ": " + problem);
        }
    }
    const auto photoOut = options.flags.find("--photo-out");
    const bool editing = options.words[1] == "edit";
    if (editing && !edit.Any()) {
        return Usage("account edit needs at least one field to change");
    }
    AddinRunRequest request;
    request.seconds = 0;
    AccountOutcome outcome;
    request.withHost = [&](outlook::StandIn& host) {
        // For `show` the pointer is null whatever field flags were given, so the command is not
        // handed any changes.
        outcome = RunAccountCommand(host, editing ? &edit : nullptr, options.flags.count("--details") != 0);
    };
    AddinRunReport report;
    const int exit = WithAddin(options, home, request, {}, &report);
    if (exit != kExitDone) {
        return exit;
    }
    // The failures are asked for in the order in which they can happen: no editor, an editor that
    // allows no change, a change that was not stored.
    if (!outcome.dialog) {
        return Fail(options, outcome.box.empty() ? std::string("the account information editor did not open")
                                                 : outcome.box);
    }
    if (editing && outcome.readOnly) {
        return Fail(options, "the account's information is read-only: nothing was changed");
    }
    if (editing && !outcome.stored) {
        return Fail(options, outcome.box.empty() ? std::string("the account information was not stored")
                                                 : outcome.box);
    }
    if (options.json) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        for (const auto& [name, value] : outcome.fields) {
            fields[name] = value;
        }
        PrintJson(
            {{"ok", true}, {"read_only", outcome.readOnly}, {"stored", outcome.stored}, {"fields", fields}});
        return kExitDone;
    }
    if (editing) {
        std::printf("stored\n");
        return kExitDone;
    }
    if (photoOut != options.flags.end()) {
        if (!outcome.photo) {
            return Fail(options, "the account has no photo");
        }
        std::FILE* file = std::fopen(photoOut->second.c_str(), "wb");
        const bool written = file != nullptr && std::fwrite(outcome.photo->data(), 1, outcome.photo->size(),
                                                            file) == outcome.photo->size();
        // fclose belongs to the check, for bytes still in the buffer may fail to reach the disk
        // only then. The order of the tests closes an open file even when the write fell short.
        if (file == nullptr || std::fclose(file) != 0 || !written) {
            return Fail(options, "the photo could not be written to " + photoOut->second);
        }
    }
    for (const auto& [name, value] : outcome.fields) {
        std::printf("%s: %s\n", name.c_str(), Printable(value).c_str());
    }
    if (outcome.readOnly) {
        std::printf("(read-only)\n");
    }
    return kExitDone;
}

int SharedVerb(const Options& options, const std::string& home) {
    const std::size_t words = options.words.size();
    const std::string word = words >= 2 ? options.words[1] : std::string();
    // The count of words goes with the word: open and close need a name, list must have none.
    if (!((word == "open" && words == 3) || (word == "list" && words == 2) ||
          (word == "close" && words == 3))) {
        return Usage("shared takes open USER, list or close NAME");
    }
    const std::string argument = words == 3 ? options.words[2] : std::string();
    SharedOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home, [&](outlook::StandIn& host) { outcome = RunSharedCommand(host, word, argument); });
        exit != kExitDone) {
        return exit;
    }
    // The three failures are told from the outside in: the dialog did not open, it showed a box,
    // or the name was not in its list.
    if (!outcome.dialog) {
        return Fail(options, word == "open" ? "the address picker did not open (no connection to the server?)"
                                            : "the list of other users' folders did not open");
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    if (word == "close" && !outcome.found) {
        return Fail(options, "no folder " + argument + " in the list of other users' folders");
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"folders", outcome.names}, {"done", outcome.done}});
        return kExitDone;
    }
    if (word == "list") {
        for (const std::string& name : outcome.names) {
            std::printf("%s\n", Printable(name).c_str());
        }
    } else {
        std::printf(word == "open" ? "opened\n" : "closed\n");
    }
    return kExitDone;
}

// What `permissions grant` puts into the grid: --preset NAME, or --allow L [--deny L]. An empty
// text back means the choice is good; else it is the usage problem.
std::string ReadGridChoice(const Options& options, bool mailboxMode, GridChoice* choice) {
    // A preset stands alone; otherwise --allow is needed and --deny may go with it. The checks run
    // before the logon, so a wrong letter costs nothing.
    const auto preset = options.flags.find("--preset");
    const auto allow = options.flags.find("--allow");
    const auto deny = options.flags.find("--deny");
    if (preset != options.flags.end()) {
        if (allow != options.flags.end() || deny != options.flags.end()) {
            return "--preset or --allow/--deny, not both";
        }
        static const char* const kPresets[] = {"none", "read", "read-insert", "modify", "full"};
        if (std::find(std::begin(kPresets), std::end(kPresets), preset->second) == std::end(kPresets)) {
            return "--preset takes none, read, read-insert, modify or full, not " + preset->second;
        }
        choice->preset = preset->second;
        return {};
    }
    if (allow == options.flags.end()) {
        return "permissions grant needs --preset NAME or --allow LETTERS";
    }
    choice->allow = allow->second;
    choice->deny = deny != options.flags.end() ? deny->second : std::string();
    // Both texts go through the same check. mailboxMode is passed on because the folder's grid and
    // the mailbox's are checked differently.
    for (const std::string* letters : {&choice->allow, &choice->deny}) {
        if (const std::string problem = CheckGridLetters(*letters, mailboxMode); !problem.empty()) {
            return problem;
        }
    }
    // `--allow ab --deny b` is refused for the b: one right cannot be set both ways in the grid.
    for (const char letter : choice->allow) {
        if (choice->deny.find(letter) != std::string::npos) {
            return std::string("'") + letter + "' is both allowed and denied";
        }
    }
    return {};
}

// The folder properties dialog of PATH (the third word) run through the add-in with `request`;
// kExitDone with its outcome once the dialog opened, else the exit status, the failure printed.
int RunFolderProperties(const Options& options, const std::string& home,
                        const FolderPropertiesRequest& request, FolderPropertiesOutcome* outcome) {
    const std::string path = options.words[2];
    AddinRunRequest run;
    run.seconds = 0;
    // The host looks the folder up by this path and passes it to the function below as a
    // hexadecimal text.
    run.folder = path;
    run.withFolder = [&](outlook::StandIn& host, const std::u16string& hex) {
        *outcome = RunFolderPropertiesCommand(host, hex, request);
    };
    AddinRunReport report;
    if (const int exit = WithAddin(options, home, run, {}, &report); exit != kExitDone) {
        return exit;
    }
    // Told apart from a dialog that did not open: here the path is wrong, there the folder exists
    // but is not one the dialog handles.
    if (!outcome->folder) {
        return Fail(options, "no folder " + path);
    }
    if (!outcome->dialog) {
        return Fail(options, "the folder properties dialog did not open (not a folder of this account?)");
    }
    return kExitDone;
}

// A folder's permissions page: `permissions list|grant|revoke PATH ...`.
int FolderPermissionsVerb(const Options& options, const std::string& home) {
    // Fills one request for list, grant and revoke, then reads the outcome step by step. The grid
    // is the folder's here (false for mailboxMode); GlobalPermissionsVerb passes true.
    const std::size_t words = options.words.size();
    const std::string word = words >= 2 ? options.words[1] : std::string();
    FolderPropertiesRequest request;
    request.action = word;
    request.mine = options.flags.count("--mine") != 0;
    const bool recursive = options.flags.count("--recursive") != 0;
    const bool notRecursive = options.flags.count("--no-recursive") != 0;
    if (recursive && notRecursive) {
        return Usage("--recursive or --no-recursive, not both");
    }
    // Left unset when neither switch is given, which is something else than --no-recursive: the
    // request then says nothing about it.
    if (recursive || notRecursive) {
        request.recursive = recursive;
    }
    if (word == "list" && words == 3) {
        if (request.recursive.has_value()) {
            return Usage("permissions list takes no --recursive");
        }
    } else if ((word == "grant" || word == "revoke") && words == 4) {
        request.user = options.words[3];
        if (word == "grant") {
            if (const std::string problem = ReadGridChoice(options, false, &request.grid); !problem.empty()) {
                return Usage(problem);
            }
        }
    } else {
        return Usage("permissions takes list PATH, grant PATH USER or revoke PATH USER (or --mailbox)");
    }
    if (request.mine && word != "list") {
        return Usage("--mine goes with permissions list");
    }
    FolderPropertiesOutcome outcome;
    if (const int exit = RunFolderProperties(options, home, request, &outcome); exit != kExitDone) {
        return exit;
    }
    if (!outcome.permissionsPage) {
        return Fail(options, "the folder properties show no permissions (no connection to the server?)");
    }
    // The refused choice of rights came from the command line, so the exit status is the usage one
    // although the dialog was what refused it. Asked before the plain box below, because the box
    // is filled in this case as well.
    if (outcome.refusedByGrid) {
        return Fail(options, outcome.box, std::nullopt, kExitUsage);
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    // `found` is about USER's row, so it is asked once the page was there and no box came up.
    if (!outcome.found) {
        return Fail(options, "no row " + request.user + " in the permissions of " + options.words[2]);
    }
    if (!outcome.done) {
        return Fail(options, "the folder properties dialog did not close");
    }
    if (options.json) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const FolderPermissionRow& row : outcome.rows) {
            rows.push_back({{"identifier", row.identifier}, {"preset", row.preset}, {"rights", row.rights}});
        }
        PrintJson({{"ok", true},
                   {"rows", rows},
                   {"recursive", outcome.recursive},
                   {"held", outcome.held},
                   {"notHeld", outcome.notHeld}});
        return kExitDone;
    }
    // For grant and revoke the rows matter only in JSON; the text form just says that it was done.
    if (word != "list") {
        std::printf(word == "grant" ? "granted\n" : "revoked\n");
        return kExitDone;
    }
    if (request.mine) {
        for (const std::string& name : outcome.held) {
            std::printf("[x] %s\n", name.c_str());
        }
        for (const std::string& name : outcome.notHeld) {
            std::printf("[ ] %s\n", name.c_str());
        }
        return kExitDone;
    }
    for (const FolderPermissionRow& row : outcome.rows) {
        std::printf("%s\t%s\t%s\n", Printable(row.identifier).c_str(), row.preset.c_str(),
                    row.rights.c_str());
    }
    std::printf("recursive: %s\n", outcome.recursive ? "on" : "off");
    return kExitDone;
}

// A folder's synchronisation page: `folder sync PATH [--exclude|--include] [--with-subfolders]
// [--clean]`.
int FolderSyncVerb(const Options& options, const std::string& home) {
    // Uses the same dialog as the permissions verbs through RunFolderProperties, with the action
    // "sync" picking the other page.
    if (options.words.size() != 3) {
        return Usage("folder sync needs PATH");
    }
    FolderPropertiesRequest request;
    request.action = "sync";
    const bool exclude = options.flags.count("--exclude") != 0;
    const bool include = options.flags.count("--include") != 0;
    if (exclude && include) {
        return Usage("--exclude or --include, not both");
    }
    // Unset without either switch, so a plain `folder sync PATH` only reads the page.
    if (exclude || include) {
        request.exclude = exclude;
    }
    request.withSubfolders = options.flags.count("--with-subfolders") != 0;
    request.clean = options.flags.count("--clean") != 0;
    FolderPropertiesOutcome outcome;
    if (const int exit = RunFolderProperties(options, home, request, &outcome); exit != kExitDone) {
        return exit;
    }
    if (!outcome.syncPage) {
        return Fail(options,
                    "the folder has no synchronisation page: the profile keeps no offline store (--cached)");
    }
    // Asked before the box: a button that could not be pressed is the clearer reason.
    if (request.clean && !outcome.cleaned) {
        return Fail(options, "the clean button is only for a folder kept out of the offline store");
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    if (!outcome.done) {
        return Fail(options, "the folder properties dialog did not close");
    }
    // When the state was changed, the new one is printed, not the one the page showed. `--exclude`
    // on a folder that was synchronised so far prints yes.
    const bool excluded = request.exclude.value_or(outcome.excluded);
    if (options.json) {
        PrintJson({{"ok", true},
                   {"date", outcome.date},
                   {"size", outcome.size},
                   {"excluded", excluded},
                   {"cleaned", outcome.cleaned}});
        return kExitDone;
    }
    std::printf("last synchronised: %s\nsize: %s\nexcluded: %s\n", outcome.date.c_str(), outcome.size.c_str(),
                excluded ? "yes" : "no");
    if (outcome.cleaned) {
        std::printf("cleaned\n");
    }
    return kExitDone;
}

// ---- Cached mode's synchroniser: sync and status (sync_command.h) ----

// `body` on the store of a session logged on on both sides, as MAPI logs a client and its spooler
// on: the connection checker starts a cached profile's synchroniser once the spooler side is
// there. With --offline, the store side alone (nothing is synchronised).
template <typename Body>
int WithBothSides(const Options& options, const std::string& home, Body body) {
    if (options.offline) {
        return WithStore(options, home, body);
    }
    // Gives both ways the same kind of body, one that takes a store; the session's store is
    // unwrapped here.
    return WithSession(options, home,
                       [&](mapi::host::MapiSession& session) { return body(session.Store()); });
}

int SyncVerb(const Options& options, const std::string& home) {
    // Ten minutes unless --seconds says otherwise.
    unsigned seconds = 600;
    if (const auto given = options.flags.find("--seconds");
        given != options.flags.end() && !ParseSeconds(given->second, 1, &seconds)) {
        return Usage("--seconds takes whole seconds from 1 to 86400");
    }
    if (!CachedProfile(options.profile)) {
        return Fail(options, "the profile " + options.profile +
                                 " keeps no local store to synchronise (profile edit " + options.profile +
                                 " --cached)");
    }
    // Progress is for someone watching. In a pipe or a file the lines would only pile up, and with
    // --json they would spoil the object.
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO) != 0;
    // Online, the messages the pass submitted on the server (sent offline) go out through the
    // session's transport once the pass is over; the local Outbox follows at the next pass.
    mapi::host::MapiSession* session = nullptr;
    const auto pass = [&](IMsgStore* store) {
        const SyncProgressPrinter print = [](const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                std::printf("%s\n", line.c_str());
            }
            // Flushed at once, so that the progress is seen while the pass goes on.
            std::fflush(stdout);
        };
        SyncPassOutcome outcome =
            RunSyncPass(store, static_cast<int>(seconds), terminal ? print : SyncProgressPrinter());
        // After an incomplete pass the Outbox is left alone, for what lies in it may not have been
        // carried to the server yet.
        if (outcome.complete && session != nullptr) {
            FlushOutbox(*session, &outcome);
        }
        if (options.json) {
            PrintJson(SyncPassJson(outcome));
        } else {
            std::printf("%s%s", outcome.complete ? "complete\n" : "", SyncCountsText(outcome.counts).c_str());
            if (outcome.sent != 0 || outcome.notSent != 0) {
                std::printf("outbox: %u sent, %u left in the Outbox\n", outcome.sent, outcome.notSent);
            }
        }
        if (!outcome.complete) {
            // The JSON object has been printed and says that the pass did not complete; Fail would
            // add a second one.
            if (options.json) {
                return kExitFailed;
            }
            return Fail(options, "the pass did not complete: " + PendingText(outcome));
        }
        return kExitDone;
    };
    if (options.offline) {
        return WithStore(options, home, pass);
    }
    return WithSession(options, home, [&](mapi::host::MapiSession& opened) {
        // Set here, where the session exists; the pointer is good for the length of this callback,
        // and `pass` runs inside it.
        session = &opened;
        return pass(opened.Store());
    });
}

int StatusVerb(const Options& options, const std::string& home) {
    if (!CachedProfile(options.profile)) {
        return Fail(options, "the profile " + options.profile + " keeps no local store (profile edit " +
                                 options.profile + " --cached)");
    }
    // Online both sides are logged on, since the state asked for belongs to a synchroniser that
    // runs only then. Offline the local store is asked alone.
    return WithBothSides(options, home, [&](IMsgStore* store) {
        SyncStatusReport report;
        if (const HRESULT read = ReadSyncStatus(store, &report); FAILED(read)) {
            return Fail(options, "the synchroniser's state could not be read", read);
        }
        if (options.json) {
            PrintJson(SyncStatusJson(report));
        } else {
            std::printf("%s", SyncStatusText(report).c_str());
        }
        return kExitDone;
    });
}

// The global permissions dialog: `permissions list|revoke --mailbox` and `freebusy public`.
int GlobalPermissionsVerb(const Options& options, const std::string& home) {
    // Two verbs come together in one dialog. Both are first translated into one action word (show,
    // on, off, grant or revoke), and from there on the code is shared.
    const std::size_t words = options.words.size();
    const std::string first = options.words[0];
    const std::string word = words >= 2 ? options.words[1] : std::string();
    std::string action;
    std::string user;
    if (first == "freebusy") {
        const std::string state = words == 3 ? options.words[2] : std::string();
        if (word != "public" || (state != "on" && state != "off" && state != "show")) {
            return Usage("freebusy public takes on, off or show");
        }
        // The user's word is the action itself; "show" is also what `permissions list --mailbox`
        // turns into below.
        action = state;
    } else {
        if (options.flags.count("--mailbox") == 0) {
            return Usage("permissions " + word + " needs --mailbox");
        }
        if (word == "list" && words == 2) {
            action = "show";
        } else if ((word == "revoke" || word == "grant") && words == 3) {
            action = word;
            user = options.words[2];
        } else {
            return Usage("permissions takes list --mailbox, grant --mailbox USER or revoke --mailbox USER");
        }
        // These switches belong to a folder's permissions; refusing them is better than leaving
        // the user to think that they had an effect.
        if (options.flags.count("--mine") != 0 || options.flags.count("--recursive") != 0 ||
            options.flags.count("--no-recursive") != 0) {
            return Usage("the whole mailbox's permissions take no --mine or --recursive");
        }
    }
    GridChoice grid;
    if (action == "grant") {
        // true asks for the whole mailbox's grid and not a folder's.
        if (const std::string problem = ReadGridChoice(options, true, &grid); !problem.empty()) {
            return Usage(problem);
        }
    }
    AddinRunRequest request;
    request.seconds = 0;
    GlobalPermissionsOutcome outcome;
    request.withHost = [&](outlook::StandIn& host) {
        outcome = RunGlobalPermissionsCommand(host, action, user, grid);
    };
    AddinRunReport report;
    const int exit = WithAddin(options, home, request, {}, &report);
    if (exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the global permissions dialog did not open (no connection to the server?)");
    }
    if (outcome.refusedByGrid) {
        return Fail(options, outcome.box, std::nullopt, kExitUsage);
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    if (!outcome.found) {
        return Fail(options, "no row " + user + " in the global permissions");
    }
    if (options.json) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const GlobalPermissionsRow& row : outcome.rows) {
            rows.push_back(
                {{"identifier", row.identifier}, {"b", row.b}, {"n", row.n}, {"rights", row.rights}});
        }
        PrintJson({{"ok", true},
                   {"rows", rows},
                   {"publicFreeBusy", outcome.publicFreeBusy},
                   {"done", outcome.done}});
        return kExitDone;
    }
    if (first == "freebusy") {
        // on and off are echoed as they were asked for; show prints the state that was read.
        std::printf("%s\n", action == "show" ? (outcome.publicFreeBusy ? "on" : "off") : action.c_str());
        return kExitDone;
    }
    if (action == "show") {
        for (const GlobalPermissionsRow& row : outcome.rows) {
            std::printf("%s\tb: %s\tn: %s\t%s\n", Printable(row.identifier).c_str(), row.b.c_str(),
                        row.n.c_str(), row.rights.c_str());
        }
        std::printf("public free/busy: %s\n", outcome.publicFreeBusy ? "on" : "off");
        return kExitDone;
    }
    std::printf(action == "grant" ? "granted\n" : "revoked\n");
    return kExitDone;
}

// The words after "filters add" as given (the options' order counts).
std::vector<std::string> WordsAfter(const Options& options, const std::string& first,
                                    const std::string& second) {
    // Looks for the two words side by side and returns everything behind them. Options in front of
    // the pair, as in `--profile work filters add ...`, are skipped. Options::flags could not
    // serve here: a map loses the order in which conditions and actions were written.
    for (std::size_t at = 0; at + 1 < options.raw.size(); ++at) {
        if (options.raw[at] == first && options.raw[at + 1] == second) {
            return {options.raw.begin() + static_cast<std::ptrdiff_t>(at + 2), options.raw.end()};
        }
    }
    return {};
}

int FiltersAddVerb(const Options& options, const std::string& home) {
    // The filter is read from the raw words by its own reader, not from the parsed options, and in
    // full before the logon.
    NewFilter filter;
    std::string problem;
    if (!ReadNewFilter(WordsAfter(options, "filters", "add"), &filter, &problem)) {
        return Usage(problem);
    }
    FilterAddOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home, [&](outlook::StandIn& host) { outcome = RunFilterAddCommand(host, filter); });
        exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the filters dialog did not open (no connection to the server?)");
    }
    // A filter the dialog would not take is a mistake in the command line, so the exit status is
    // the usage one.
    if (outcome.refused) {
        return Fail(options, outcome.box, std::nullopt, kExitUsage);
    }
    // Without a box to quote, the wizard's page where it stopped is named.
    if (!outcome.saved) {
        return Fail(options,
                    !outcome.box.empty() ? outcome.box : "the filter wizard stopped at " + outcome.stuck);
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"name", filter.name}, {"box", outcome.box}});
    } else {
        std::printf("saved\n");
        // A box together with a saved filter is a remark to pass on, not a failure.
        if (!outcome.box.empty()) {
            std::printf("%s\n", Printable(outcome.box).c_str());
        }
    }
    return kExitDone;
}

int VacationVerb(const Options& options, const std::string& home) {
    VacationRequest vacation;
    // An empty state means that the reply is to be shown and nothing changed.
    vacation.state = options.words.size() >= 2 ? options.words[1] : std::string();
    if (!vacation.state.empty() && vacation.state != "on" && vacation.state != "off") {
        return Usage("vacation takes on or off, not " + vacation.state);
    }
    const auto flag = [&](const char* name) {
        const auto found = options.flags.find(name);
        return found != options.flags.end() ? std::optional<std::string>(found->second) : std::nullopt;
    };
    // Refused for off and for a bare `vacation`, where they would be dropped without a word.
    if (vacation.state != "on" && (flag("--text") || flag("--subject") || flag("--days"))) {
        return Usage("--text, --subject and --days go with vacation on");
    }
    if (vacation.state == "on") {
        if (!flag("--text")) {
            return Usage("vacation on needs --text");
        }
        vacation.text = *flag("--text");
        vacation.subject = flag("--subject");
        const std::string days = flag("--days").value_or("7");
        // Two digits at most, so stoi cannot overflow, and only digits, so "-5" or "7d" is
        // refused. The value then has to lie between 1 and 70.
        if (days.empty() || days.size() > 2 || days.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(days) < 1 || std::stoi(days) > 70) {
            return Usage("--days needs a number from 1 to 70, not " + days);
        }
        vacation.days = std::stoi(days);
    }
    VacationOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home, [&](outlook::StandIn& host) { outcome = RunVacationCommand(host, vacation); });
        exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the filters dialog did not open (no connection to the server?)");
    }
    // `stuck` ends the reading form too, while `saved` counts only when a change was asked for.
    if (!outcome.stuck.empty() || (!vacation.state.empty() && !outcome.saved)) {
        return Fail(options, !outcome.box.empty()
                                 ? outcome.box
                                 : "the vacation reply could not be set at " + outcome.stuck);
    }
    if (!vacation.state.empty()) {
        if (options.json) {
            PrintJson({{"ok", true}, {"state", vacation.state}});
        } else {
            std::printf("%s\n", vacation.state.c_str());
        }
        return kExitDone;
    }
    if (options.json) {
        PrintJson({{"ok", true},
                   {"present", outcome.present},
                   {"on", outcome.present && outcome.enabled},
                   {"subject", outcome.subject},
                   {"days", outcome.days},
                   {"text", outcome.text}});
        return kExitDone;
    }
    if (!outcome.present) {
        std::printf("off (no vacation reply)\n");
        return kExitDone;
    }
    std::printf("%s\nsubject: %s\ndays: %d\ntext: %s\n", outcome.enabled ? "on" : "off",
                Printable(outcome.subject).c_str(), outcome.days, Printable(outcome.text).c_str());
    return kExitDone;
}

int BlacklistVerb(const Options& options, const std::string& home) {
    // The address stays empty for `list`. The words' number was checked by Parse from the verb
    // table.
    const std::string word = options.words.size() >= 2 ? options.words[1] : std::string();
    const std::string address = options.words.size() >= 3 ? options.words[2] : std::string();
    BlacklistOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home,
            [&](outlook::StandIn& host) { outcome = RunBlacklistCommand(host, word, address); });
        exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the rules list did not open (no connection to the server?)");
    }
    if (outcome.missing) {
        return Fail(options, "no address " + address + " in the blacklist");
    }
    // Stands before the plain box, for a refused address fills the box as well but is a mistake in
    // the command line and ends with the usage status.
    if (outcome.refused) {
        return Usage(outcome.box);
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    if (word != "list") {
        if (!outcome.saved) {
            return Fail(options, "the rules list did not close");
        }
        if (options.json) {
            PrintJson({{"ok", true}, {"saved", true}});
        } else {
            std::printf("saved\n");
        }
        return kExitDone;
    }
    if (options.json) {
        PrintJson({{"ok", true}, {"addresses", outcome.addresses}});
        return kExitDone;
    }
    for (const std::string& entry : outcome.addresses) {
        std::printf("%s\n", Printable(entry).c_str());
    }
    return kExitDone;
}

int FiltersVerb(const Options& options, const std::string& home) {
    const std::size_t words = options.words.size();
    if (words >= 2 && options.words[1] == "add") {
        return FiltersAddVerb(options, home);
    }
    const std::string word = words >= 2 ? options.words[1] : std::string();
    // The names are the words from the third on. With `filters` alone std::min gives 1 and the
    // range is empty, where a fixed 2 would point past the end.
    const std::vector<std::string> names(options.words.begin() + std::min<std::size_t>(words, 2),
                                         options.words.end());
    FiltersOutcome outcome;
    if (const int exit = WithAddinCommand(
            options, home, [&](outlook::StandIn& host) { outcome = RunFiltersCommand(host, word, names); });
        exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the filters dialog did not open (no connection to the server?)");
    }
    if (!outcome.missing.empty()) {
        return Fail(options, "no filter " + outcome.missing + " in the filters dialog");
    }
    if (!outcome.box.empty()) {
        return Fail(options, outcome.box);
    }
    if (word == "run") {
        // The run's result is seen in the balloon alone, so without one there is nothing to
        // report, even if the filters did run.
        if (!outcome.balloon) {
            return Fail(options, "the run showed no balloon (connection notifications off?)");
        }
        if (options.json) {
            PrintJson({{"ok", true}, {"title", outcome.balloonTitle}, {"text", outcome.balloonText}});
        } else {
            std::printf("%s\n%s\n", Printable(outcome.balloonTitle).c_str(),
                        Printable(outcome.balloonText).c_str());
        }
        return kExitDone;
    }
    // `list` changes nothing and needs no save; for every other word the closing of the dialog is
    // the proof that it was stored.
    if (word != "list" && !outcome.saved) {
        return Fail(options, "the filters dialog did not close");
    }
    if (options.json) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const FilterRowText& row : outcome.rows) {
            rows.push_back({{"name", row.name}, {"enabled", row.enabled}, {"sentences", row.sentences}});
        }
        PrintJson({{"ok", true},
                   {"filters", rows},
                   {"hidden", outcome.hidden},
                   {"keptAsText", outcome.keptAsText},
                   {"saved", outcome.saved}});
        return kExitDone;
    }
    if (word != "list") {
        std::printf("saved\n");
        return kExitDone;
    }
    for (const FilterRowText& row : outcome.rows) {
        std::printf("[%s] %s\n", row.enabled ? "x" : " ", Printable(row.name).c_str());
        for (const std::string& sentence : row.sentences) {
            std::printf("    %s\n", Printable(sentence).c_str());
        }
    }
    std::printf("(%d hidden)\n", outcome.hidden);
    for (const std::string& name : outcome.keptAsText) {
        std::printf("kept as text: %s\n", Printable(name).c_str());
    }
    return kExitDone;
}

int NotificationsVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 1) {
        return Usage("notifications takes no words");
    }
    // Its members are optionals: a box that no flag names stays as the user had it.
    NotificationSettings settings;
    const std::pair<const char*, std::optional<bool>*> boxes[] = {{"--sync", &settings.sync},
                                                                  {"--password", &settings.password},
                                                                  {"--connection", &settings.connection},
                                                                  {"--quota", &settings.quota}};
    for (const auto& [name, box] : boxes) {
        const auto given = options.flags.find(name);
        if (given == options.flags.end()) {
            continue;
        }
        if (given->second != "on" && given->second != "off") {
            return Usage(std::string(name) + " takes on or off");
        }
        *box = given->second == "on";
    }
    settings.off = options.flags.find("--off") != options.flags.end();
    AddinRunRequest request;
    request.seconds = 0;
    NotificationsOutcome outcome;
    AddinRunReport report;
    const int exit = WithAddin(
        options, home, request, [&] { outcome = RunNotificationsCommand(settings); }, &report);
    if (exit != kExitDone) {
        return exit;
    }
    if (!outcome.dialog) {
        return Fail(options, "the notification settings did not show");
    }
    if (options.json) {
        // `mask` is what the dialog ended with, and `saved` says whether this command asked for a
        // change at all.
        PrintJson({{"ok", true}, {"mask", outcome.mask}, {"saved", settings.Any()}});
    } else {
        std::printf("%u\n", outcome.mask);
    }
    return kExitDone;
}

int WatchVerb(const Options& options, const std::string& home) {
    if (options.words.size() > 2) {
        return Usage("watch takes one FOLDER at most");
    }
    WatchRequest request;
    request.json = options.json;
    // Two names for the same limit. --for is read second, so it wins when both are given.
    for (const char* name : {"--seconds", "--for"}) {
        const auto given = options.flags.find(name);
        if (given == options.flags.end()) {
            continue;
        }
        if (!ParseSeconds(given->second, 1, &request.seconds)) {
            return Usage(std::string(name) + " takes whole seconds from 1 to 86400");
        }
    }
    const std::string path = options.words.size() == 2 ? options.words[1] : "Inbox";
    // The pause of the store's folder watcher before it connects again (5 s) is the provider
    // library's: tests shorten it through its variable (kWatcherRetryVariable).
    return WithStore(options, home, [&](IMsgStore* store) {
        std::vector<FolderRow> folders;
        // The tree's top stays open until the watched folder is: the store's watch of that folder,
        // begun when the tree listed it, never lapses in between (a change in the gap would be
        // missed).
        LPUNKNOWN top = nullptr;
        const HRESULT read = ReadFolderTree(store, &folders, &top);
        // Takes over the reference, so the early returns below release it as well. WatchFolder's
        // callback drops it sooner, at the moment the comment above speaks of.
        Holder<IUnknown> heldTop(top);
        if (FAILED(read)) {
            return Fail(options, "the folders could not be read", read);
        }
        const FolderRow* folder = FindFolder(folders, path);
        if (folder == nullptr) {
            return NoFolder(options, folders, path);
        }
        std::string error;
        const HRESULT watched = WatchFolder(store, *folder, request, &error, [&] { heldTop.reset(); });
        if (FAILED(watched)) {
            return Fail(options, error, watched);
        }
        return kExitDone;
    });
}

// `mount DIR`: the profile's mailbox drive on DIR for the run, as the administrator and Outlook
// would have it: the drive's value and the letter's folder set, the logon through MAPI (whose
// connection checker mounts the drive), the root printed; at a stop signal or after --seconds the
// values are put back and the logoff unmounts the drive.
int MountVerb(const Options& options, const std::string& home) {
    if (options.words.size() != 2) {
        return Usage("mount takes one DIR");
    }
    // 0 stands for no limit: the drive stays until a stop signal.
    unsigned seconds = 0;
    if (const auto given = options.flags.find("--seconds");
        given != options.flags.end() && !ParseSeconds(given->second, 1, &seconds)) {
        return Usage("--seconds takes whole seconds from 1 to 86400");
    }
    char letter = '\0';
    if (const auto given = options.flags.find("--drive"); given != options.flags.end()) {
        letter = ParseDriveLetter(given->second);
        if (letter == '\0') {
            return Usage("--drive takes one letter A to Z");
        }
    }
    std::error_code failed;
    const std::filesystem::path given = options.words[1];
    std::string folder = std::filesystem::absolute(given, failed).lexically_normal().string();
    // Gives the folder one spelling for the checks and the answer below: "/mnt/box/" becomes
    // "/mnt/box". The root keeps its only slash.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // A drive whose process was killed, left dead because the unmount helper gave up, answers
    // nothing, not even whether it is a folder: it is taken over, as a drive letter's is.
    if (!folder.empty()) {
        win32::DetachDeadDrive(folder);
    }
    // Comes after the dead drive is detached, since before that even a folder that exists would
    // not answer.
    if (!std::filesystem::is_directory(given, failed)) {
        return Fail(options, "no folder " + Printable(given.string()), std::nullopt, kExitUsage);
    }
    // Asked before the drive is set up: otherwise the wait below would take the mount that is
    // there already for its own.
    if (win32::IsMountPoint(folder)) {
        return Fail(options, Printable(folder) + " is already mounted", std::nullopt, kExitUsage);
    }
    if (letter == '\0') {
        // Picked only now, after the folder has passed its checks, and only when --drive did not
        // name one.
        letter = FreeDriveLetter();
        if (letter == '\0') {
            return Fail(options, "no free drive letter");
        }
    }
    // Made before the drive's values are changed, so that a signal from then on is noticed by the
    // waits below and the values can be put back.
    StopSignals stop;
    // Changes two values for the run. The drive's value is put back while the store is still open,
    // the folder's at the very end.
    BorrowedDrive drive;
    if (std::string error; !drive.Set(letter, folder, &error)) {
        return Fail(options, error);
    }
    const auto mounted = [&](IMsgStore*) {
        constexpr long kMountWaitMs = 10000;
        if (!StopSignals::WaitFor([&] { return win32::IsMountPoint(folder); }, kMountWaitMs)) {
            drive.RestoreDriveValue();
            // The wait also ends at a signal. The user stopped the command then, which is no
            // failure of the drive.
            if (StopSignals::Received() != 0) {
                return kExitDone;
            }
            return Fail(options, "the mailbox drive did not come up on " + Printable(folder));
        }
        const std::string root = ListFolder(folder);
        if (options.json) {
            // The braces make a string of two characters, a letter and a colon, such as "M:".
            PrintJson(
                {{"ok", true}, {"folder", folder}, {"drive", std::string{letter, ':'}}, {"root", root}});
        } else {
            std::printf("%s mounted as %c:\n%s", folder.c_str(), letter, root.c_str());
        }
        // The command now stays in the foreground, so a script that reads the output through a
        // pipe must get it here.
        std::fflush(stdout);
        (void)StopSignals::WaitFor([] { return false; },
                                   seconds == 0 ? -1 : static_cast<long>(seconds) * 1000);
        // The connection checker reads the value back at its next drive step (every 5 s) and
        // stops the drive: it lets go of the stores before the logoff does.
        drive.RestoreDriveValue();
        // Longer than one 5 s step of the checker, so that the step that stops the drive falls
        // into the wait.
        constexpr long kUnmountWaitMs = 7000;
        (void)StopSignals::WaitFor([&] { return !win32::IsMountPoint(folder); }, kUnmountWaitMs, false);
        return kExitDone;
    };
    // A cached profile is logged on on both sides, as the client and its spooler are, so that its
    // synchroniser runs while the drive shows it.
    const int exit = CachedProfile(options.profile) ? WithBothSides(options, home, mounted)
                                                    : WithStore(options, home, mounted);
    // After the logon has ended, unlike the drive's value, which had to change earlier to make the
    // checker let go of the drive.
    drive.RestoreFolderValue();
    return exit;
}

// The demo's cached pass: the profile made cached, one pass of the synchroniser, the Inbox from
// the local store, a draft written offline, a second pass carrying it up, the synchroniser's
// state. Most of its time is the synchroniser's own waiting: the Inbox's invitation and signed
// message come down one retry round (half a minute) after the round that found them.
int DemoCachedPass(const Options& options, const std::string& home) {
    // Each step is a copy of the demo's options with the words and flags a user would have typed,
    // and the verb's own function runs it. Every step but the first waits for the one before it to
    // succeed.
    Options edit = options;
    edit.words = {"profile", "edit", kDefaultProfile};
    edit.flags = {{"--cached", ""}};
    edit.homeDirectory = home;
    std::printf("\nprofile edit %s --cached:\n", kDefaultProfile);
    int result = ProfileVerb(edit);
    Options sync = options;
    sync.words = {"sync"};
    sync.flags = {{"--seconds", "300"}};
    if (result == kExitDone) {
        std::printf("\nsync:\n");
        result = SyncVerb(sync, home);
    }
    // Work Offline for the next two steps, as --offline sets it.
    Options offline = options;
    // The flag steers this code and the variable steers the provider library, so both are needed.
    // The variable is taken away again even when a step failed, since the second sync has to reach
    // the server.
    offline.offline = true;
    ::setenv(kWorkOfflineVariable, "1", 1);
    if (result == kExitDone) {
        std::printf("\nlist Inbox --offline:\n");
        result = ListVerb(offline, home, "Inbox");
    }
    if (result == kExitDone) {
        Options draft = offline;
        draft.words = {"draft"};
        // Set in this copy, so the recipient does not turn up in the steps that follow.
        draft.lists["--to"] = {"bob@localhost"};
        draft.flags = {{"--subject", "Written offline"},
                       {"--body", "Saved in the local store by sorvan's demo."}};
        std::printf("\ndraft --offline:\n");
        result = DraftVerb(draft, home);
    }
    ::unsetenv(kWorkOfflineVariable);
    if (result == kExitDone) {
        std::printf("\nsync (the draft goes up):\n");
        result = SyncVerb(sync, home);
    }
    if (result == kExitDone) {
        Options status = options;
        status.words = {"status"};
        std::printf("\nstatus:\n");
        result = StatusVerb(status, home);
    }
    return result;
}

// Runs the verbs one after another on a throwaway home with the default profile, and stops at the
// first failure. The options are taken by value because they are changed here.
int DemoVerb(Options options) {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is read and copied now, for OpenHome sets it to a folder inside the new home.
    std::string templateText =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sorvan-demo-XXXXXX";
    // mkdtemp writes the folder's final name into its argument, so it needs a buffer it may
    // change, with the closing null.
    std::vector<char> writable(templateText.begin(), templateText.end());
    writable.push_back('\0');
    if (::mkdtemp(writable.data()) == nullptr) {
        return Fail(options, "no temporary directory for the demo");
    }
    const std::string home = writable.data();
    if (std::string error; !OpenHome(home, &error)) {
        return Fail(options, error);
    }
    options.profile = kDefaultProfile;
    if (!options.json) {
        std::printf("demo home: %s\n", home.c_str());
    }
    // With --json the steps' objects are gathered into the demo's one.
    std::vector<nlohmann::ordered_json> steps;
    if (options.json) {
        // From here until it is set back to null, each verb's object goes into `steps` and none is
        // printed.
        jsonSteps = &steps;
    }
    int result = LogonVerb(options, home);
    if (result == kExitDone) {
        result = FoldersVerb(options, home);
    }
    if (result == kExitDone) {
        result = ListVerb(options, home, "INBOX");
    }
    // The longer steps are for someone reading along: their text would not fit into the one JSON
    // object, so they are left out with --json.
    if (result == kExitDone && !options.json) {
        // The inbox's newest message.
        Options show = options;
        show.words = {"show", "INBOX", "1"};
        std::printf("\nshow INBOX 1:\n");
        result = ShowVerb(show, home);
    }
    if (result == kExitDone && !options.json) {
        // A message to the embedded server's other account, then the sender's Sent Items.
        Options send = options;
        send.words = {"send"};
        send.lists["--to"] = {"bob@localhost"};
        send.flags["--subject"] = "Hello from the demo";
        send.flags["--body"] = "Sent by sorvan's demo through the spooler.";
        std::printf("\nsend --to bob@localhost:\n");
        result = SendVerb(send, home);
        if (result == kExitDone) {
            // Shows where the message went: Sent Items, which the send before it has waited for.
            result = ListVerb(options, home, "Sent");
        }
    }
    if (result == kExitDone && !options.json) {
        // The corpus's meeting (the build links tests/corpus beside sorvan) into the Calendar,
        // then written back as iCalendar.
        std::error_code missing;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", missing);
        Options import = options;
        import.words = {"import", (self.parent_path() / "corpus" / "meeting.ics").string()};
        std::printf("\nimport %s:\n", import.words[1].c_str());
        result = ImportVerb(import, home);
        // The item is written out again right away, so the two forms of the meeting can be
        // compared.
        if (result == kExitDone) {
            Options exported = options;
            exported.words = {"export", "Calendar", "1", home + "/meeting.ics"};
            std::printf("\nexport Calendar 1:\n");
            result = ExportVerb(exported, home);
        }
        if (result == kExitDone) {
            std::ifstream written(home + "/meeting.ics", std::ios::binary);
            std::cout << written.rdbuf() << std::flush;
        }
    }
    if (result == kExitDone && !options.json) {
        result = DemoCachedPass(options, home);
    }
    // Stopped before the folder is removed, because the server's files lie in it. Both happen
    // after a failure as well.
    EmbeddedServer::StopServer(home + "/server");
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (options.json) {
        // Back to null before PrintJson below, which would otherwise put the demo's object among
        // the steps.
        jsonSteps = nullptr;
        nlohmann::ordered_json out = {{"ok", result == kExitDone}};
        // The last object gathered is the failed step's. It moves up to become the demo's own,
        // with its error and exit status, and is taken out of the list so that it is not given
        // twice.
        if (result != kExitDone && !steps.empty()) {
            // The failed step's object says why.
            out = steps.back();
            steps.pop_back();
        }
        out["steps"] = steps;
        PrintJson(out);
    }
    return result;
}

// Defined below RunCommandLine, which calls it.
int RunVerb(Options& options);

}  // namespace

// Reads the line, sets how message boxes are answered, and runs the verb. Help and an empty line
// are answered before RunVerb, so they make no home and start no log.
int RunCommandLine(int argc, char** argv) {
    // --json anywhere before "--" asks for JSON, even of a line the reader refuses.
    jsonOutput = false;
    for (int k = 1; k < argc && std::string_view(argv[k]) != "--"; ++k) {
        jsonOutput = jsonOutput || std::string_view(argv[k]) == "--json";
    }
    std::string problem;
    std::optional<Options> parsed = Parse(argc, argv, &problem);
    if (!parsed.has_value()) {
        return Usage(problem);
    }
    Options& options = *parsed;
    // Boxes take their default button: nobody is asked anything. Their text goes to the log (and
    // to standard error with --verbose); a failure names the last one.
    const bool verbose = options.verbose;
    // `verbose` is copied into the lambda, because the policy stays set after this function has
    // returned.
    ui::SetMessageBoxPolicy([verbose](const ui::MessageBoxRequest& box) {
        const std::string caption = win32::Utf16ToUtf8(box.caption);
        const std::string text = win32::Utf16ToUtf8(box.text);
        NoteMessageBox(caption, text);
        if (verbose) {
            std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
        }
        return ui::DefaultButton(box.type);
    });
    if (options.help || options.verb == "help") {
        return Help(options);
    }
    if (options.words.empty()) {
        // Someone who reads JSON gets one object with the error; the long help would be no use
        // there.
        if (options.json) {
            return Usage("a verb is needed");
        }
        std::fprintf(stderr, "%s", GeneralHelp().c_str());
        return kExitUsage;
    }
    // The last stop for an exception, so that even an unexpected one ends with a message in the
    // form that was asked for.
    try {
        return RunVerb(options);
    } catch (const std::exception& failure) {
        return Fail(options, std::string("stopped by an unexpected error: ") + failure.what());
    }
}

namespace {

// Goes from the checks that touch nothing to those that do: names, files, then the home, the log,
// Work Offline and the verb. options.words is not empty here, as RunCommandLine has seen to.
int RunVerb(Options& options) {
    // Names the settings dialog refuses: they would name files and registry keys outside the
    // profile's own.
    if (!ValidProfileName(options.profile)) {
        return Usage("--profile " + options.profile + ": " + kProfileNameRule);
    }
    // A profile verb's NAME is a word and not --profile, so it is checked by the same rule on its
    // own.
    if (options.words[0] == "profile" && options.words.size() > 2 && !ValidProfileName(options.words[2])) {
        return Usage("profile name " + options.words[2] + ": " + kProfileNameRule);
    }
    if (const std::string problem = CheckFileFlags(options); !problem.empty()) {
        return Fail(options, problem);
    }
    // The first word alone: for `folder create` this is "folder", while options.verb holds both
    // words.
    const std::string verb = options.words[0];
    // Before the home is opened: the demo makes its own, and the user's stays untouched.
    if (verb == "demo") {
        return DemoVerb(options);
    }
    const std::string home = options.home.empty() ? DefaultHome() : options.home;
    if (std::string error; !OpenHome(home, &error)) {
        return Fail(options, error);
    }
    // Needs the home's tmp folder, which OpenHome has made.
    StartCommandLog(CommandLogPath(home, options.profile), options.verbose);
    if (verb == "profile") {
        options.homeDirectory = home;
        return ProfileVerb(options);
    }
    if (options.offline) {
        // Work Offline for this run, as the provider library reads it; nothing is written.
        ::setenv(kWorkOfflineVariable, "1", 1);
        // Has its own check for a local store, with the reading of the settings it needs anyway,
        // so it leaves before the tests below.
        if (verb == "logon") {
            return OfflineLogonVerb(options);
        }
        // A person's free/busy offline is the provider library's cache file of an earlier lookup.
        const bool freeBusyLookup =
            verb == "freebusy" && !(options.words.size() >= 2 && options.words[1] == "public");
        // The ribbon's visibility offline is what addin ribbon --offline shows.
        // The ribbon's answers offline, and the offline copy's resynchronisation (which needs no
        // server: the next synchronisation compares everything).
        const bool ribbon = verb == "addin" && options.words.size() == 2 && options.words[1] == "ribbon";
        // Refused with a reason of its own ahead of the general list, since sync does belong to a
        // cached profile and the user may wonder why.
        if (verb == "sync") {
            return Fail(options,
                        "--offline: sync carries the local store's changes to the server and back: it needs "
                        "the server",
                        MAPI_E_NETWORK_ERROR, kExitUsage);
        }
        // What remains after this test can work without the server. A new verb is taken for one
        // that needs it until it is added here or to MailboxVerb.
        if (!MailboxVerb(verb) && verb != "status" && !freeBusyLookup && !ribbon && verb != "resync" &&
            verb != "send") {
            return Fail(
                options,
                "--offline: " + verb +
                    " reaches the server, and works online only: logon, profile, freebusy ADDRESS, "
                    "send (queued in the Outbox) and the mailbox's verbs of a cached profile run offline",
                MAPI_E_NETWORK_ERROR);
        }
        // The verbs let through above all need the local store's profile, so this one check serves
        // them all.
        if (!CachedProfile(options.profile)) {
            return Fail(options,
                        "--offline: the profile " + options.profile +
                            " is not cached: it has no local store to work offline from (profile edit " +
                            options.profile + " --cached)",
                        MAPI_E_NETWORK_ERROR);
        }
    }
    if (verb == "logon") {
        return LogonVerb(options, home);
    }
    if (verb == "log") {
        return LogVerb(options, home);
    }
    if (verb == "folders") {
        return FoldersVerb(options, home);
    }
    if (verb == "list") {
        return ListVerb(options, home, options.words[1]);
    }
    if (verb == "show") {
        return ShowVerb(options, home);
    }
    if (verb == "import") {
        return ImportVerb(options, home);
    }
    if (verb == "export") {
        return ExportVerb(options, home);
    }
    if (verb == "draft") {
        return DraftVerb(options, home);
    }
    if (verb == "move" || verb == "delete") {
        return MessageVerb(options, home);
    }
    if (verb == "edit") {
        return EditVerb(options, home);
    }
    // Has to come before the next test: FolderVerb takes the other words of the group and would
    // refuse "sync".
    if (verb == "folder" && options.words.size() >= 2 && options.words[1] == "sync") {
        return FolderSyncVerb(options, home);
    }
    if (verb == "folder") {
        return FolderVerb(options, home);
    }
    if (verb == "ab") {
        return AddressBookVerb(options, home);
    }
    if (verb == "watch") {
        return WatchVerb(options, home);
    }
    if (verb == "mount") {
        return MountVerb(options, home);
    }
    if (verb == "send") {
        return SendVerb(options, home);
    }
    if (verb == "addin") {
        return AddinVerb(options, home);
    }
    if (verb == "quota") {
        return QuotaVerb(options, home);
    }
    if (verb == "password") {
        return PasswordVerb(options, home);
    }
    if (verb == "resync") {
        return ResyncVerb(options, home);
    }
    if (verb == "sync") {
        return SyncVerb(options, home);
    }
    if (verb == "status") {
        return StatusVerb(options, home);
    }
    // Compares the whole verb and not its first word, so `freebusy public` passes by and reaches
    // GlobalPermissionsVerb below.
    if (options.verb == "freebusy") {
        return FreeBusyVerb(options, home);
    }
    if (verb == "notifications") {
        return NotificationsVerb(options, home);
    }
    if (verb == "account") {
        return AccountVerb(options, home);
    }
    if (verb == "shared") {
        return SharedVerb(options, home);
    }
    // Without --mailbox the verb is about one folder. With it the next test catches it, together
    // with `freebusy public`, because both use the global dialog.
    if (verb == "permissions" && options.flags.count("--mailbox") == 0) {
        return FolderPermissionsVerb(options, home);
    }
    if (verb == "permissions" ||
        (verb == "freebusy" && options.words.size() >= 2 && options.words[1] == "public")) {
        return GlobalPermissionsVerb(options, home);
    }
    if (verb == "filters") {
        return FiltersVerb(options, home);
    }
    if (verb == "vacation") {
        return VacationVerb(options, home);
    }
    if (verb == "blacklist") {
        return BlacklistVerb(options, home);
    }
    return Usage("unknown verb " + verb);
}

}  // namespace

// Reads a line just as RunCommandLine does but runs nothing, so a caller can look at what the
// words were taken for.
CommandLineReading ReadCommandLine(int argc, char** argv) {
    CommandLineReading reading;
    const std::optional<Options> parsed = Parse(argc, argv, &reading.problem);
    // `problem` holds the sentence; the other fields keep their first values.
    if (!parsed.has_value()) {
        reading.usage = true;
        return reading;
    }
    reading.home = parsed->home;
    reading.profile = parsed->profile;
    reading.json = parsed->json;
    reading.yes = parsed->yes;
    reading.keepUnread = parsed->keepUnread;
    reading.withMessages = parsed->withMessages;
    reading.permanent = parsed->permanent;
    reading.help = parsed->help;
    reading.verb = parsed->verb;
    reading.words = parsed->words;
    reading.flags = parsed->flags;
    reading.lists = parsed->lists;
    // False says that the line describes no message, having no subject or no body. For most verbs
    // that is normal and no error.
    reading.message = ReadMessageRequest(*parsed, &reading.request);
    return reading;
}

}  // namespace sorvan::cli
