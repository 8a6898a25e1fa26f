/*
 * Describes the sorvan command line as data, and finds and prints from that data. Two option
 * tables and one verb table are built on first use and stay unchanged for the rest of the run. A
 * verb names its options by their text alone, so the link from verb to option is a lookup by name
 * each time help is printed. The help and Markdown builders walk the verbs in table order, which
 * makes the order of the entries the order a user reads. Nothing here parses or runs a command;
 * the argument placeholders are only split into required and optional ones.
 */
#include "tools/sorvan/verb_table.h"

#include <algorithm>

namespace sorvan::cli {
namespace {

// The help's text is wrapped at this width.
constexpr std::size_t kWidth = 78;

// `text` wrapped at kWidth, each line indented by `indent`.
std::string Wrap(std::string_view text, std::size_t indent) {
    // Greedy wrapping: words gather in `line` until the next one would pass the width, then the
    // line is moved to `out` with its padding and newline. Each line given out ends in a newline,
    // so callers append the result directly and add none of their own. Empty text gives an empty
    // string, not a blank line. Only the space character separates words; a newline inside the
    // text would be taken as part of a word and spoil the count.
    std::string out;
    std::string line;
    const std::string pad(indent, ' ');
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further space find returns npos, the largest size_t, so the min turns it into
        // the end of the text and the last word is taken like the others.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, end - at);
        // The 1 is the space that would join the word to the line. With indent 6 and 65 characters
        // gathered, a word of 6 gives 6 + 65 + 1 + 6 = 78 and still fits, while one of 7 gives 79
        // and starts a new line. The check for an empty line keeps a word longer than the whole
        // width from pushing out a blank line first; such a word is never split and simply runs
        // past the width. Sizes are bytes, which equal columns as long as the text is ASCII.
        if (!line.empty() && indent + line.size() + 1 + word.size() > kWidth) {
            out += pad + line + "\n";
            line.clear();
        }
        // The separator goes before a word, not after it, so no line gets a trailing space from an
        // ordinary break. Two spaces in a row yield an empty word: inside a line the double space
        // survives (\"a  b\" stays as it is), and at the start of a line it vanishes because the
        // line stays empty.
        line.append(line.empty() ? "" : " ").append(word);
        // Steps over the space as well. After the last word this lands one past the size: for \"ab
        // cd\", of size 5, the second word ends at 5 and `at` becomes 6. The loop must therefore
        // test with less-than, since substr with a start beyond the size would throw.
        at = end + 1;
    }
    // The loop gives a line out only when a further word overflows it, so the last line is still
    // held here and would be lost without this step.
    if (!line.empty()) {
        out += pad + line + "\n";
    }
    return out;
}

// The option as a user types it, which the synopsis and both help texts share: a switch is its
// bare name (\"--json\"), an option with a value gets its placeholder after one space (\"--home
// DIR\").
std::string OptionText(const OptionSpec& option) {
    std::string text(option.name);
    // kValue and kRepeated print alike, so this text does not show that an option may be given
    // several times. That is why the help of each kRepeated entry says so in words; a new one
    // needs the same phrase.
    if (option.kind != OptionKind::kSwitch) {
        text.append(" ").append(option.value);
    }
    return text;
}

}  // namespace

// The options that belong to no single verb. No entry of the verb table lists them, so a synopsis
// never shows them, and the general help prints this table once for all verbs. A name added here
// should not also stand in VerbOptions: FindOption searches this table first and would hide the
// other entry.
const std::vector<OptionSpec>& GlobalOptions() {
    // A function-local static is built at the first call, and the language makes that safe when
    // threads arrive together. It also means the table is ready whenever another static's
    // initialiser asks for it, which a global in another translation unit could not promise.
    static const std::vector<OptionSpec> options = {
        {"--home", OptionKind::kValue, "DIR",
         "the folder of the registry file, the logs and the embedded server's mailbox (default "
         "$XDG_STATE_HOME/sorvan, else ~/.local/state/sorvan)"},
        {"--profile", OptionKind::kValue, "NAME", "the profile to use (default demo)"},
        {"--json", OptionKind::kSwitch, "",
         "every outcome as one JSON object on standard output, failures and usage errors too"},
        {"--verbose", OptionKind::kSwitch, "", "the libraries' log lines on standard error too"},
        {"--offline", OptionKind::kSwitch, "",
         "Work Offline for this run: a cached profile logs on and works on its local store without "
         "reaching the server (logon and the mailbox's verbs; send and the add-in's refuse it); nothing is "
         "written. freebusy ADDRESS then answers from the provider library's cache of an earlier lookup"},
    };
    // The reference stays good for the rest of the run, and because the vector is const its
    // elements never move. The pointers FindOption hands out rely on this.
    return options;
}

// One entry per option name, shared by all verbs that list that name. --subject, for example,
// serves draft, send, edit, filters add and vacation, so its kind, placeholder and help text have
// to suit all of them, and a change made for one verb shows in the help of the others. Which verb
// accepts which option is not recorded here but in the option lists of Verbs.
const std::vector<OptionSpec>& VerbOptions() {
    // Each entry gives name, kind, value placeholder and help, with an empty placeholder for
    // switches, which OptionText does not print. Defaults, ranges and allowed words such as on|off
    // are only prose here, so when the code that applies one changes, its text must be changed by
    // hand. The same holds for opposites like --tls and --no-tls, which are two independent
    // switches to this table, and for options whose help ties them to the next or the previous
    // one, like --not and --keep-copy: a parser has to keep the order given.
    static const std::vector<OptionSpec> options = {
        {"--server", OptionKind::kValue, "HOST[:PORT]",
         "the IMAP server; without it the profile uses the embedded server"},
        {"--user", OptionKind::kValue, "USER", "the account's user name"},
        {"--password-file", OptionKind::kValue, "FILE", "the password is the file's first line"},
        {"--password-command", OptionKind::kValue, "COMMAND",
         "the password is the first line the command (run by /bin/sh) prints"},
        {"--password", OptionKind::kValue, "PASSWORD",
         "the password itself: visible to every user of the machine in the process list and kept in "
         "the shell's history, so only for scripts on a machine of one's own; without any of the "
         "three the password is asked for on the terminal"},
        {"--ca-file", OptionKind::kValue, "FILE", "a PEM file of the certificate authority to trust (TLS)"},
        {"--pin", OptionKind::kValue, "SHA256", "the SHA-256 of the server's certificate to trust (TLS)"},
        {"--port", OptionKind::kValue, "N", "the server's port"},
        {"--tls", OptionKind::kSwitch, "", "TLS from the start (port 993 unless given)"},
        {"--no-tls", OptionKind::kSwitch, "", "plain IMAP (port 143 unless given)"},
        {"--remember-password", OptionKind::kSwitch, "", "the service keeps the password"},
        {"--no-remember-password", OptionKind::kSwitch, "", "the password is asked for at each logon"},
        {"--auth", OptionKind::kValue, "login|digest-md5|gssapi", "how the password is proven"},
        {"--cached", OptionKind::kSwitch, "", "a local copy of the mailbox (the offline store)"},
        {"--no-cached", OptionKind::kSwitch, "", "no local copy"},
        {"--pst", OptionKind::kValue, "PATH",
         "the offline store's file (default <data>/Microsoft/Outlook/<stem>-<user>-<profile>.pst)"},
        {"--sync-interval", OptionKind::kValue, "MINUTES",
         "how often the offline store is brought up to date"},
        {"--yes", OptionKind::kSwitch, "", "the service's questions answered Yes (No without it)"},
        {"--save", OptionKind::kValue, "DIR", "the attachments written to DIR (an attached message as .eml)"},
        {"--keep-unread", OptionKind::kSwitch, "", "the message stays unread"},
        {"--html", OptionKind::kSwitch, "",
         "the HTML body (or the HTML an RTF-only body gives) in place of the text"},
        {"--permanent", OptionKind::kSwitch, "", "deleted for good rather than moved to Deleted Items"},
        {"--with-messages", OptionKind::kSwitch, "", "a folder holding messages is deleted with them"},
        {"--to", OptionKind::kRepeated, "ADDR",
         "a recipient (name@domain, or a name the address book resolves); may come more than once"},
        {"--cc", OptionKind::kRepeated, "ADDR", "a copy's recipient; may come more than once"},
        {"--bcc", OptionKind::kRepeated, "ADDR", "a blind copy's recipient; may come more than once"},
        {"--subject", OptionKind::kValue, "TEXT", "the subject"},
        {"--from", OptionKind::kValue, "TEXT", "a condition on the sender"},
        {"--to-or-cc", OptionKind::kValue, "TEXT", "a condition on the To or Cc line"},
        {"--header", OptionKind::kValue, "NAME:TEXT", "a condition on the header NAME"},
        {"--is", OptionKind::kSwitch, "", "the next text condition compares whole texts"},
        {"--matches", OptionKind::kSwitch, "", "the next text condition is a pattern with * and ?"},
        {"--starts", OptionKind::kSwitch, "", "the next text condition looks at the start"},
        {"--ends", OptionKind::kSwitch, "", "the next text condition looks at the end"},
        {"--not", OptionKind::kSwitch, "", "the next text condition is negated"},
        {"--size-over", OptionKind::kValue, "N[K|M|G]", "a condition: the message is larger"},
        {"--size-under", OptionKind::kValue, "N[K|M|G]", "a condition: the message is smaller"},
        {"--date-before", OptionKind::kValue, "DATE", "a condition: dated before DATE (\"5 Jan 2014\")"},
        {"--date-after", OptionKind::kValue, "DATE", "a condition: dated after DATE"},
        {"--date-on", OptionKind::kValue, "DATE", "a condition: dated on DATE"},
        {"--any", OptionKind::kSwitch, "", "any condition suffices (all must match without it)"},
        {"--move", OptionKind::kValue, "FOLDER", "an action: moved to FOLDER"},
        {"--copy-to", OptionKind::kValue, "FOLDER", "an action: copied to FOLDER"},
        {"--trash", OptionKind::kSwitch, "", "an action: moved to the Trash"},
        {"--discard", OptionKind::kSwitch, "", "an action: deleted"},
        {"--redirect", OptionKind::kValue, "ADDR", "an action: redirected to ADDR"},
        {"--keep-copy", OptionKind::kSwitch, "", "the redirect before it keeps a copy"},
        {"--forward", OptionKind::kValue, "ADDR", "an action: forwarded to ADDR"},
        {"--as-attachment", OptionKind::kSwitch, "", "the forward before it attaches the message"},
        {"--text", OptionKind::kValue, "TEXT", "the forward's or the vacation reply's text"},
        {"--mark", OptionKind::kValue, "STATE", "an action: marked read, unread, flagged, completed or none"},
        {"--tag-subject", OptionKind::kValue, "TEXT", "an action: the subject tagged with TEXT"},
        {"--after", OptionKind::kSwitch, "", "the tag before it goes at the end of the subject"},
        {"--disabled", OptionKind::kSwitch, "", "the new filter starts switched off"},
        {"--run-now", OptionKind::kValue, "FOLDER", "the new filter run at once over FOLDER"},
        {"--days", OptionKind::kValue, "N", "the days between two replies to one sender (1 to 70)"},
        {"--body", OptionKind::kValue, "TEXT", "the text of the message"},
        {"--attach", OptionKind::kRepeated, "FILE", "a file attached; may come more than once"},
        {"--seconds", OptionKind::kValue, "N", "ends after N seconds (1 to 86400, default 30)"},
        {"--for", OptionKind::kValue, "N", "the same as --seconds"},
        {"--drive", OptionKind::kValue, "X",
         "the drive letter the mailbox drive borrows (default the first free from Z down)"},
        {"--start", OptionKind::kValue, "DATE",
         "the range's start: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], UTC (default now)"},
        {"--end", OptionKind::kValue, "DATE", "the range's end, as --start (default 7 days after the start)"},
        {"--markdown", OptionKind::kSwitch, "", "the verb list as the README has it"},
        {"--com", OptionKind::kSwitch, "",
         "freebusy through Outlook's free/busy provider interface (the library's COM objects) instead "
         "of its Internet free/busy location"},
        {"--outlook-version", OptionKind::kValue, "V",
         "the version the host stand-in reports (default 16.0.0.0)"},
        {"--no-explorer", OptionKind::kSwitch, "", "the host stand-in opens no explorer window"},
        {"--ribbon-id", OptionKind::kValue, "ID",
         "the ribbon the host asks for (default Microsoft.Outlook.Explorer)"},
        {"--new", OptionKind::kValue, "PASSWORD", "the new password"},
        {"--calendar", OptionKind::kValue, "ANSWER",
         "the calendar conflict dialog's answer: keep-outlook, take-server or cancel (default)"},
        {"--select", OptionKind::kRepeated, "PATH",
         "a folder the user selects in the explorer; may come more than once"},
        {"--sync", OptionKind::kValue, "on|off", "the synchronisation notifications"},
        {"--connection", OptionKind::kValue, "on|off", "the connection notifications"},
        {"--quota", OptionKind::kValue, "on|off", "the quota notifications"},
        {"--off", OptionKind::kSwitch, "", "no notifications at all"},
        {"--mailbox", OptionKind::kSwitch, "",
         "the whole mailbox's permissions (the global permissions dialog)"},
        {"--mine", OptionKind::kSwitch, "", "your own rights on the folder, as My rights shows them"},
        {"--preset", OptionKind::kValue, "none|read|read-insert|modify|full", "the rights as a preset"},
        {"--allow", OptionKind::kValue, "LETTERS",
         "exactly these rights granted (of lrswikxtea, and b and n with --mailbox)"},
        {"--deny", OptionKind::kValue, "LETTERS", "these rights denied, beside --allow"},
        {"--recursive", OptionKind::kSwitch, "", "the folder's rights apply to its subfolders too"},
        {"--no-recursive", OptionKind::kSwitch, "", "the folder's rights apply to it alone"},
        {"--exclude", OptionKind::kSwitch, "", "the folder's messages kept out of the offline store"},
        {"--include", OptionKind::kSwitch, "", "the folder synchronised as the profile's default says"},
        {"--with-subfolders", OptionKind::kSwitch, "", "--exclude or --include for every subfolder too"},
        {"--clean", OptionKind::kSwitch, "", "the offline copy of an excluded folder emptied now"},
        {"--name", OptionKind::kValue, "TEXT",
         "the full name, typed into its box and split by the name dialog"},
        {"--title", OptionKind::kValue, "TEXT", "the name's title, through the name dialog"},
        {"--first", OptionKind::kValue, "TEXT", "the first name, through the name dialog"},
        {"--middle", OptionKind::kValue, "TEXT", "the middle name, through the name dialog"},
        {"--last", OptionKind::kValue, "TEXT", "the last name, through the name dialog"},
        {"--suffix", OptionKind::kValue, "TEXT", "the name's suffix, through the name dialog"},
        {"--email", OptionKind::kValue, "ADDR", "the preferred e-mail address"},
        {"--nickname", OptionKind::kValue, "TEXT", "the nickname"},
        {"--company", OptionKind::kValue, "TEXT", "the company"},
        {"--job-title", OptionKind::kValue, "TEXT", "the job title"},
        {"--note", OptionKind::kValue, "TEXT", "the note"},
        {"--photo", OptionKind::kValue, "FILE",
         "the photo: the file chosen in the photo's file dialog (a picture of at most 16 MiB)"},
        {"--no-photo", OptionKind::kSwitch, "", "removes the photo (the photo's menu)"},
        {"--photo-out", OptionKind::kValue, "FILE", "writes the stored photo's bytes to the file"},
        {"--details", OptionKind::kSwitch, "", "also the personal and business details, from their dialogs"},
        {"--mobile", OptionKind::kValue, "NUMBER",
         "the mobile number, typed into its box and confirmed in the phone number dialog "
         "(\"+1 212 555 123\" is stored \"+1(212) 555 123\")"},
        {"--home-phone", OptionKind::kValue, "NUMBER", "the home number, through the phone number dialog"},
        {"--work-phone", OptionKind::kValue, "NUMBER", "the work number, through the phone number dialog"},
        {"--fax", OptionKind::kValue, "NUMBER",
         "the business fax number, through the business details and the phone number dialog"},
        {"--home-address", OptionKind::kValue, "TEXT",
         "the home address (\\n between lines), typed into its box and confirmed in the address dialog"},
        {"--work-address", OptionKind::kValue, "TEXT", "the work address, through the address dialog"},
        {"--birthday", OptionKind::kValue, "YYYY-MM-DD|none", "the birthday in the personal details"},
        {"--im", OptionKind::kRepeated, "N=TEXT",
         "the personal details' instant messaging identifier N (0 to 5); may come more than once"},
        {"--spouse", OptionKind::kValue, "TEXT", "the spouse (personal details)"},
        {"--personal-email", OptionKind::kValue, "ADDR", "the personal e-mail address (personal details)"},
        {"--personal-voip", OptionKind::kValue, "ADDR", "the personal VoIP address (personal details)"},
        {"--web-page", OptionKind::kValue, "URL", "the business web page (business details)"},
        {"--business-email", OptionKind::kValue, "ADDR", "the business e-mail address (business details)"},
        {"--business-voip", OptionKind::kValue, "ADDR", "the business VoIP address (business details)"},
        {"--department", OptionKind::kValue, "TEXT", "the department (business details)"},
        {"--office", OptionKind::kValue, "TEXT", "the office (business details)"},
        {"--role", OptionKind::kValue, "TEXT", "the role (business details)"},
        {"--manager", OptionKind::kValue, "TEXT", "the manager (business details)"},
        {"--agent", OptionKind::kValue, "TEXT", "the agent (business details)"},
    };
    // Handed out by reference to the one table, as in GlobalOptions: the addresses of its entries
    // may be kept, and nobody has to free them.
    return options;
}

// The verbs with their arguments, summary and option names. A name may be two words joined by one
// space (\"folder create\"), and it is then the whole string that identifies the verb. The
// arguments string is both shown to the user and read by CountArguments, so its form matters:
// placeholders parted by single spaces, optional ones in square brackets, alternatives joined by |
// without spaces. Each option name has to match an entry of the option tables exactly, or the help
// cannot describe it; the compiler does not check this.
const std::vector<VerbSpec>& Verbs() {
    // The options of the profile verbs that set the server's service.
    static const std::vector<std::string_view> kPassword = {"--password-file", "--password-command",
                                                            "--password"};
    // The commas matter more than they seem to: two string literals with no comma between them are
    // joined by the compiler into one, so a forgotten comma turns two options into a single name
    // that FindOption does not know. The initialiser would still compile.
    static const std::vector<std::string_view> kService = {
        "--port",   "--tls",       "--no-tls", "--remember-password", "--no-remember-password", "--auth",
        "--cached", "--no-cached", "--pst",    "--sync-interval"};
    // Returns `first` followed by `rest`, both in their order. `first` is taken by value, so the
    // insert works on the lambda's own copy and the shared lists passed in stay as they are. Only
    // the views are copied; the characters belong to string literals, which live as long as the
    // program.
    const auto join = [](std::vector<std::string_view> first, const std::vector<std::string_view>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // Built from the lists above, so it has to stand after them: local statics are initialised in
    // the order control reaches them. The result runs --server, --user, the three password
    // options, --ca-file, --pin and then the ten of kService, 17 names in all, and the help of
    // profile create and profile edit prints them in that order.
    static const std::vector<std::string_view> kProfileOptions =
        join(join({"--server", "--user"}, kPassword), join({"--ca-file", "--pin"}, kService));
    // The fields of a new message, shared by draft and send, so both accept the same set. The list
    // does not say which of them are required; the two summaries do that in words.
    static const std::vector<std::string_view> kMessage = {"--to",      "--cc",   "--bcc",
                                                           "--subject", "--body", "--attach"};
    // Table order is display order in the general help and in the Markdown list, so related verbs
    // stand together; the lookup by name does not depend on it. Long summaries are several
    // literals that the compiler joins with nothing between them, so each piece must carry its own
    // space at the seam or two words run together. Limits, defaults and exit codes named in a
    // summary are prose that nothing here ties to the code behind the verb.
    static const std::vector<VerbSpec> verbs = {
        {"profile create", "NAME",
         "Makes a profile. Without --server it uses the embedded server; with it, plain IMAP (port 143) "
         "unless --tls (port 993), --ca-file or --pin asks for TLS. The password comes from "
         "--password-file, --password-command or --password, else it is asked for on the terminal.",
         kProfileOptions},
        {"profile edit", "NAME",
         "Changes a profile's stored settings; a value the settings dialog would refuse exits 2 naming "
         "its option.",
         kProfileOptions},
        {"profile list", "", "The profiles.", {}},
        {"profile show",
         "[NAME]",
         "A profile's settings (the password hidden) and the names its last test took from the server.",
         {}},
        {"profile test",
         "[NAME]",
         "The service's logon test against the server; its questions are answered No unless --yes.",
         {"--yes"}},
        {"profile delete", "[NAME]", "Deletes a profile.", {}},
        {"logon",
         "",
         "Starts the provider library, logs on and starts the session: the providers, the server, the "
         "user id, the folder ids; then the store's logon through MAPI (Logon, SpoolerLogon, the "
         "store's status).",
         {}},
        {"folders", "", "The folder tree with each folder's messages and unread ones.", {}},
        {"list",
         "FOLDER",
         "A folder's messages, newest first, unread ones marked with *, submitted ones waiting to be sent "
         "with (queued to send). FOLDER is a name or a path of names (Projects/Alpha).",
         {}},
        {"show",
         "FOLDER N",
         "Message N of a folder as list numbers them (1 the newest): headers, recipients, body and "
         "attachments. Marked read unless --keep-unread.",
         {"--save", "--keep-unread", "--html"}},
        {"export",
         "FOLDER N FILE",
         "Writes message N of a folder (as list numbers them) to FILE by its ending: .eml any item (as "
         "the provider library's MAPIToMIMEFile writes it), .ics an appointment, meeting item or task, .vcf "
         "a contact or distribution list. An item that cannot take the ending exits 2 naming both; the "
         "file appears whole or not at all.",
         {}},
        {"import",
         "FILE [FOLDER]",
         "A .ics file: each event, task or journal entry (a series with its changed occurrences is one) "
         "a new item of Calendar, Tasks or Journal, or of FOLDER; a file that does not read exits 1 "
         "naming the line, and nothing is made. A .eml file: its bytes stored on the server as a new "
         "message of the Inbox, as they are; with --offline it is refused before the file is read. A "
         ".vcf file is written only (exit 2).",
         {}},
        {"move", "FOLDER N DEST", "Moves message N of FOLDER (as list numbers them) into folder DEST.", {}},
        {"delete",
         "FOLDER N",
         "Moves message N of FOLDER to Deleted Items; one in Deleted Items, or with --permanent, is "
         "deleted for good.",
         {"--permanent"}},
        {"edit",
         "FOLDER N",
         "Gives message N of FOLDER (as list numbers them) the subject --subject TEXT, as a user "
         "types over it in the opened message and saves.",
         {"--subject"}},
        {"folder create",
         "PATH",
         "A new folder (its parent is the rest of the path, or the top folder).",
         {}},
        {"folder move",
         "PATH DEST",
         "Moves the folder with its messages and subfolders into folder DEST.",
         {}},
        {"folder rename", "PATH NAME", "Gives the folder the name NAME (it stays where it is).", {}},
        {"folder delete",
         "PATH",
         "Deletes an empty folder, or one holding messages with --with-messages.",
         {"--with-messages"}},
        {"folder empty", "PATH", "Deletes every message and subfolder of a folder.", {}},
        {"folder sync",
         "PATH",
         "The folder's synchronisation page through the add-in's folder properties: the last "
         "synchronisation and the offline copy's size are printed; --exclude or --include (with "
         "--with-subfolders for the subfolders too) sets its box, --clean presses its clean button, then "
         "OK. Without an offline store (a profile without --cached) there is no such page: exit 1.",
         {"--exclude", "--include", "--with-subfolders", "--clean"}},
        {"ab",
         "[list|search|show] [CONTAINER|TEXT|NAME]",
         "The address book as its window shows it: its containers with their entries' counts; with list "
         "CONTAINER, that container's entries by name with their addresses, lists marked; with search TEXT, "
         "the entries of every container its search box finds; with show, the entry a name resolves to (or "
         "an address's, as the server knows it) with its properties and details page.",
         {}},
        {"draft", "", "A new message saved into Drafts; --subject and --body are needed.", kMessage},
        {"send", "",
         "A new message made in the Outbox and submitted; the spooler runs until the server has it (at "
         "most 90 s) and Sent Items holds it. Recipients the transport could not take are printed; a "
         "refusal of the server exits 1 with its text; a connection lost where the server may have "
         "taken the message exits 3 (it stays in the Outbox). With --offline (a cached profile) it is "
         "made and submitted in the local Outbox and waits there for the next synchronisation. --to, "
         "--subject and --body are needed.",
         kMessage},
        {"watch",
         "[FOLDER]",
         "Prints the store's notifications while FOLDER (default Inbox) is open: new mail, objects "
         "created, deleted or modified, the contents table's changes; ends after --seconds or at Ctrl-C.",
         {"--seconds", "--for"}},
        {"mount",
         "DIR",
         "The profile's mailbox drive on the folder DIR: its stores, folders and messages with their bodies, "
         "properties, recipients and attachments as directories and read-only files. For the run FuseDrive "
         "names the drive's letter and the letter "
         "stands for DIR; the root is printed once DIR is mounted (at most 10 s). At Ctrl-C, SIGTERM or "
         "SIGHUP, or after --seconds, both values are put back and the logoff unmounts DIR. A DIR that is "
         "missing, no folder or already mounted exits 2.",
         {"--drive", "--seconds"}},
        {"addin run",
         "",
         "Registers the add-in, loads it into the host stand-in over the profile's store (the tray icon, "
         "the event sinks, the address-list job), selects each --select folder, runs the UI loop for "
         "--seconds (default 40), then quits; prints the version level, the shell's calls, the sinks, the "
         "UI actions run and the address lists changed. An unsupported --outlook-version (13.0) shows "
         "message 15010 and leaves the add-in passive. When the calendar options check finds the server's "
         "and Outlook's options differ, --calendar answers its dialog: keep-outlook, take-server or "
         "cancel (the default); the dialog's rows and the answer are printed, and the add-in's line ends "
         "with what the check did (the options sent, or written with the calendar's view messages cleared "
         "and the restart asked for). A home without them gets the machine's zone list "
         "(tools/time_zones/time_zones.reg, beside sorvan) and Outlook's calendar options as a fresh "
         "installation has them.",
         {"--outlook-version", "--no-explorer", "--select", "--seconds", "--calendar"}},
        {"addin ribbon",
         "",
         "Loads the add-in as addin run does and asks it for the ribbon's document as the host does "
         "(--ribbon-id, default the explorer's; an inspector's gets none), printed with its labels, then "
         "each visibility callback's answer for the profile's state: GetIsConnected, GetIsMACLEnabled, "
         "GetIsAllowedToChangePassword, GetIsFolderPropertiesEnabled. With --offline (a cached profile) "
         "Outlook works offline.",
         {"--ribbon-id"}},
        {"password",
         "",
         "The ribbon's change-password command through the add-in: its dialog answered with the "
         "profile's password and --new twice. The command's message is printed; exit 1 unless it says "
         "the password was changed (the server refused it, the account may not change it, or the profile "
         "could not keep it).",
         {"--new"}},
        {"resync",
         "",
         "The tray's resynchronise command through the add-in: its question answered OK with --yes "
         "(Cancel without it), then every folder and message of the offline copy compared with the server "
         "again at the next synchronisation (with --offline, a cached profile's copy is marked without the "
         "server). Its message is printed; exit 1 unless it says the mailbox will be synchronised again (a "
         "profile without an offline copy, a failure, or Cancel).",
         {"--yes"}},
        {"sync",
         "",
         "A cached profile's synchroniser asked to run at once (a new local store's first run is "
         "otherwise scheduled half a minute after the logon) and watched through one full pass: until a "
         "round completes (its three queues empty after more than one full round) or --seconds pass (default "
         "600). On a "
         "terminal the progress display's lines once a second; then the messages uploaded, downloaded, "
         "deleted and kept as conflict copies (one object with --json). Exit 1 naming what is pending; "
         "with --offline 2 (it needs the server).",
         {"--seconds"}},
        {"status",
         "",
         "A cached profile's synchroniser and each folder of its local store: the path, the sync type, "
         "the last synchronisation, and, from the process that synchronises the store, the local changes "
         "waiting, the queues that hold the folder and its failed step. Beside another process that "
         "synchronises the store it answers at once with its own local view, and says so.",
         {}},
        {"freebusy",
         "ADDRESS|NAME",
         "A person's free/busy as Outlook reads it from its Internet free/busy location: the provider "
         "library's loopback server, whose URL it publishes as Outlook's Read URL, asked with a GET; the "
         "busy, tentative and out-of-office periods in the range (default the next 7 days), overlapping "
         "periods of one kind (two meetings at the same time) as one. The server publishes a window from 7 "
         "days before to 90 days after the request: a range reaching outside it is cut to it (the head names "
         "the range shown), and one wholly outside it exits 1 with \"No information available\" and the "
         "window. A NAME is resolved as send --to resolves it. A person without information exits 1 with the "
         "server's text. "
         "With --com Outlook's other road: the provider's class of Outlook's FreeBusySupport setting made "
         "through the registry (sorvan registers the library once, as its installation does), the person "
         "loaded from a one-off identifier and the range's blocks read 64 at a time, printed with the free "
         "time between them (each block that starts where the one before ended starts a minute later, as "
         "Outlook counts; the same time of one status listed once), for any range, not only the published "
         "window. With --offline (a cached profile) the library answers from the file its last "
         "lookup of the person left.",
         {"--start", "--end", "--com"}},
        {"quota",
         "",
         "The tray's quota command through the add-in: the mailbox's use and limit as the quota dialog "
         "words them (--json: the storage used and its limit in KiB, the messages and their limit, the "
         "percentage, as the dialog took them). Without a connection to the server its message, exit 1.",
         {}},
        {"notifications",
         "",
         "The tray's notification settings through the add-in: --sync, --password, --connection and "
         "--quota (on|off) set their boxes, --off clears them all, then OK; without them the categories' "
         "mask is printed (1 sync, 2 password, 4 connection, 8 quota).",
         {"--sync", "--password", "--connection", "--quota", "--off"}},
        {"account show",
         "",
         "The account information the server keeps, through the add-in's editor: its fields by the "
         "dialog's names (with --details also the personal and business details as their dialogs show "
         "them, the birthday as the local date), then Cancel (nothing is stored). --photo-out writes the "
         "photo's stored bytes.",
         {"--photo-out", "--details"}},
        {"account edit",
         "",
         "The account information editor through the add-in: each given field typed into its control "
         "(--name into the full-name box, which the name dialog splits; the name's parts through the name "
         "dialog; the phone numbers through the phone number dialog, the addresses through the address "
         "dialog, the details and the birthday through the personal and business details dialogs), then OK. "
         "A read-only account exits 1 and nothing is sent; a refusal of the server "
         "exits 1 with its message.",
         {"--name",     "--title",          "--first",          "--middle",
          "--last",     "--suffix",         "--email",          "--nickname",
          "--company",  "--job-title",      "--note",           "--photo",
          "--no-photo", "--mobile",         "--home-phone",     "--work-phone",
          "--fax",      "--home-address",   "--work-address",   "--birthday",
          "--im",       "--spouse",         "--personal-email", "--personal-voip",
          "--web-page", "--business-email", "--business-voip",  "--department",
          "--office",   "--role",           "--manager",        "--agent"}},
        {"shared open",
         "USER",
         "Other users' folders through the add-in's ribbon: subscribes to every folder USER shares with "
         "you, the address picker answered with USER. A refusal (no such user, nothing shared) exits 1 "
         "with its message; the picker is not asked again.",
         {}},
        {"shared list",
         "",
         "The folders under the shared-folders root as the closing dialog lists them, then Cancel.",
         {}},
        {"shared close",
         "NAME",
         "Closes (unsubscribes) the folder of the closing dialog's row NAME, as shared list printed it, "
         "then OK; a name that is not a row exits 1.",
         {}},
        {"permissions list",
         "[PATH]",
         "The permissions page of folder PATH through the add-in's folder properties: each row "
         "(identifier, rights preset, the granted letters and any denied ones as its entry's grid shows "
         "them) and the recursive box, then Cancel; with --mine your own rights as My rights lists them. "
         "With --mailbox instead of PATH: the global permissions dialog's rows (identifier, b, n, the "
         "rights preset) and its public free/busy box.",
         {"--mailbox", "--mine"}},
        {"permissions grant",
         "[PATH] USER",
         "Adds USER on folder PATH: Add, the address picker answered with USER, the grid set to --preset "
         "or to exactly --allow (and --deny) letters, OK, then the folder properties' OK (--recursive or "
         "--no-recursive sets the recursive box first). Rights the dialog refuses (none chosen) or letters "
         "outside lrswipkxteabn exit 2; a refusal of the server exits 1 with the dialog's message. With "
         "--mailbox instead of PATH: the same through the global permissions dialog, where b and n may be "
         "given too (b is granted anyway while free/busy is public).",
         {"--mailbox", "--preset", "--allow", "--deny", "--recursive", "--no-recursive"}},
        {"permissions revoke",
         "[PATH] USER",
         "Removes USER's row of folder PATH's permissions page, then OK; with --mailbox instead of PATH, "
         "of the global permissions dialog. A row that is not there exits 1; a refusal of the server "
         "exits 1 with the dialog's message.",
         {"--mailbox", "--recursive", "--no-recursive"}},
        {"freebusy public",
         "STATE",
         "Public free/busy through the global permissions dialog: on or off sets its box, then OK (a "
         "refusal of the server exits 1 with the dialog's message); show prints it, then Cancel.",
         {}},
        {"filters list",
         "",
         "The account's filters through the add-in's filters dialog: each row as the dialog lists it "
         "(its name, on or off) with the description's sentences (links as plain text), the count of "
         "the server's own filters it does not show and the names of those it could not read (kept "
         "as they stand), then Cancel.",
         {}},
        {"filters enable",
         "NAME",
         "Ticks the check box of the dialog's row NAME (the vacation filter's row is \"Vacation reply\"), "
         "then OK, which saves the filters; a failed save exits 1 with the dialog's message.",
         {}},
        {"filters disable", "NAME", "Clears the check box of the row NAME, then OK, as filters enable.", {}},
        {"filters remove",
         "NAME",
         "Selects the row NAME and presses Delete, then OK, as filters enable.",
         {}},
        {"filters order",
         "NAME OTHER [MORE] [MORE] [MORE] [MORE] [MORE] [MORE]",
         "Moves the named rows up with Move up until they stand first in the order given (the others "
         "after them, in their order), then OK, as filters enable.",
         {}},
        {"filters run",
         "NAME FOLDER",
         "Selects the row NAME and presses Run now, the folder picker answered with FOLDER (a path "
         "below the mailbox root, \"Projects/Alpha\"): prints the run's balloon, its title and "
         "text, then Cancel; a run the server refuses exits 1 with the dialog's message.",
         {}},
        {"filters add",
         "NAME",
         "A new filter through the filters dialog's New, the wizard walked as a user would: the blank "
         "template, a kind row ticked per condition and its value set through its link's dialog, "
         "likewise per action, the name, on or off (--disabled) and --run-now on the finish page, then "
         "Finish and OK. Conditions, in order (--is, --matches, --starts, --ends or --not before a text "
         "condition choose its comparison; contains by default): --subject, --from, --to, --cc, "
         "--to-or-cc, --body TEXT, --header NAME:TEXT, --size-over or --size-under N[K|M|G], "
         "--date-before, --date-after or --date-on \"5 Jan 2014\"; all must match, any with --any. "
         "Actions: --move or --copy-to FOLDER (a path below the mailbox root), --trash, --discard, "
         "--redirect ADDR [--keep-copy], --forward ADDR [--as-attachment] [--text TEXT], --mark "
         "read|unread|flagged|completed|none, --tag-subject TEXT [--after]. A filter the wizard refuses "
         "exits 2 with its message; a failed save exits 1.",
         {"--subject",       "--from",    "--to",        "--cc",          "--to-or-cc",
          "--body",          "--header",  "--is",        "--matches",     "--starts",
          "--ends",          "--not",     "--size-over", "--size-under",  "--date-before",
          "--date-after",    "--date-on", "--any",       "--move",        "--copy-to",
          "--trash",         "--discard", "--redirect",  "--keep-copy",   "--forward",
          "--as-attachment", "--text",    "--mark",      "--tag-subject", "--after",
          "--disabled",      "--run-now"}},
        {"vacation",
         "[STATE]",
         "The vacation reply through the filters dialog. on (with --text, and --subject and --days, 7 "
         "by default): without a vacation filter the wizard's vacation template set through its link's "
         "dialog and finished; with one, its link's dialog and its box ticked, then Apply. off: its box "
         "cleared, then Apply. Without STATE: whether it is on, its subject, days and text.",
         {"--text", "--subject", "--days"}},
        {"blacklist list",
         "",
         "The account's blocked senders as the rules editor's blacklist dialog lists them (the "
         "add-in opens the editor for this program alone: no command of its own does), then Cancel.",
         {}},
        {"blacklist add",
         "ADDRESS",
         "Adds ADDRESS (a name with the address in angle brackets keeps the address) in the "
         "blacklist dialog, then OK there and in the rules list, which saves the script; an address "
         "already listed (compared whole, without regard to case) or a failed save exits 1, an "
         "invalid one 2.",
         {}},
        {"blacklist remove",
         "ADDRESS",
         "Selects the blacklist's item ADDRESS (without regard to case) and presses Remove, then "
         "saves as blacklist add; an address that is not listed exits 1.",
         {}},
        {"log",
         "",
         "The log lines of the profile: the provider library's (its last logons) and the command "
         "line's own, kept under the home.",
         {}},
        {"demo",
         "",
         "A first session in a fresh temporary home; at its end the meeting of tests/corpus/meeting.ics "
         "imported into the Calendar and exported back.",
         {}},
        {"help", "[VERB]", "The verbs, or one verb's help (the same as sorvan VERB --help).", {"--markdown"}},
    };
    // As with the option tables, the caller gets a view of the single shared table. FindVerb's
    // pointers lead into it, and they stay valid because it is never changed after it is built.
    return verbs;
}

// Looks a name up as it is typed, dashes included. The comparison is exact: case counts, no
// abbreviation is accepted, and \"--home=DIR\" is not found because the value is part of the
// string compared. Finding an option does not mean a given verb takes it; for that the caller has
// to look at the verb's own list.
const OptionSpec* FindOption(std::string_view name) {
    // Pointers to the two tables are looped over rather than the tables themselves, so neither
    // vector is copied and the address returned below is that of the lasting entry. The global
    // table comes first and would win if a name stood in both.
    for (const auto* table : {&GlobalOptions(), &VerbOptions()}) {
        // The loop variable must remain a reference. By value it would be a copy that dies with
        // the iteration, and the pointer returned would dangle.
        for (const OptionSpec& option : *table) {
            if (option.name == name) {
                return &option;
            }
        }
    }
    // The name is in neither table. This is also the answer for \"-h\" and \"--help\", which have
    // no entry and appear in the general help as fixed text, so code that handles arguments has to
    // deal with them apart from this lookup.
    return nullptr;
}

// Finds a verb by its full name. For a verb of two words the caller has to join them with one
// space first: \"folder create\" is found, \"folder\" alone is not. Where a short name is a verb
// too, as \"freebusy\" beside \"freebusy public\", the shorter one matches by itself, so a caller
// reading words from a command line should try the two-word name before the one-word name.
const VerbSpec* FindVerb(std::string_view name) {
    for (const VerbSpec& verb : Verbs()) {
        if (verb.name == name) {
            return &verb;
        }
    }
    // An unknown name is an ordinary result, not an error raised here, so the caller must test the
    // pointer before using it.
    return nullptr;
}

// Derives the argument lists from the same string the help prints, so the two cannot drift apart.
// \"FOLDER N FILE\" gives three required names and no optional one; \"[PATH] USER\" gives USER as
// required and PATH as optional. Each list keeps its own order, but the position of an optional
// name among the required ones is lost: from the result alone one cannot tell that PATH comes
// before USER.
ArgumentCounts CountArguments(const VerbSpec& verb) {
    ArgumentCounts counts;
    std::string_view rest = verb.arguments;
    while (!rest.empty()) {
        // Placeholders are parted by exactly one space. A second space would produce an empty
        // word, which the test below counts as a required argument without a name, and a space
        // inside brackets would split one optional placeholder into two required ones.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        // A pair of brackets counts only with something between them, hence the size above 2; a
        // bare \"[]\" would otherwise become an optional argument with an empty name. Checking the
        // size first also keeps front and back from being called on an empty view, which is
        // undefined.
        if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
            // Drops the two brackets: \"[NAME]\" has 6 characters, and the 4 from position 1 are
            // \"NAME\". Alternatives stay together, so \"[list|search|show]\" is one optional
            // argument. There is no sign for \"any number\": filters order repeats [MORE] six
            // times, which with its two required names makes eight at most.
            counts.optional.emplace_back(word.substr(1, word.size() - 2));
        } else {
            counts.required.emplace_back(word);
        }
        // Takes off the word and the space after it. The last word has no space, so end + 1 would
        // be one more than what is left, and remove_prefix beyond the size is undefined; the min
        // prevents that. For \"[PATH] USER\" the first step removes 7 characters and leaves
        // \"USER\", the second removes min(5, 4) = 4 and ends the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return counts;
}

// The verb on one line with each of its options spelled out, where VerbHelp writes only [OPTIONS].
// For profile test it gives \"profile test [NAME] [--yes]\", for addin ribbon \"addin ribbon
// [--ribbon-id ID]\". The program's name is not included and the line is not wrapped, so for a
// verb with many options it becomes long.
std::string Synopsis(const VerbSpec& verb) {
    std::string text(verb.name);
    if (!verb.arguments.empty()) {
        text.append(" ").append(verb.arguments);
    }
    for (const std::string_view name : verb.options) {
        const OptionSpec* option = FindOption(name);
        // A name without an entry in the option tables is still printed, just without a
        // placeholder, so a slip in a verb's list stays visible here. VerbHelp treats the same
        // case differently and leaves the option out.
        text.append(" [").append(option != nullptr ? OptionText(*option) : std::string(name)).append("]");
    }
    return text;
}

// The full help, built anew from the tables at each call: usage line, all verbs, the global
// options, then the closing notes. A new verb or global option appears in its list without a
// change here, while the usage line and the notes are fixed text that has to be kept up by hand.
std::string GeneralHelp() {
    std::string text =
        "usage: sorvan [--home DIR] [--profile NAME] [--json] [--verbose] VERB ...\n\nverbs:\n";
    for (const VerbSpec& verb : Verbs()) {
        std::string head(verb.name);
        if (!verb.arguments.empty()) {
            head.append(" ").append(verb.arguments);
        }
        // The head keeps two spaces of indent and is not wrapped, so a verb with long arguments
        // may run past the width; only the summary goes through Wrap, which also supplies the
        // newline that ends the entry.
        text += "  " + head + "\n" + Wrap(verb.summary, 6);
    }
    text += "\nevery verb takes:\n";
    for (const OptionSpec& option : GlobalOptions()) {
        // Laid out like a verb's entry, the name at column 2 and the text at column 6: \"
        // --profile NAME\" and below it \"      the profile to use (default demo)\".
        text.append("  ").append(OptionText(option)).append("\n").append(Wrap(option.help, 6));
    }
    // Written out by hand because the tables have no entry for it; its indents of 2 and 6 copy
    // those of the entries above and have to follow if those change.
    text += "  -h, --help\n      the verb's help (sorvan VERB --help)\n";
    // These notes bypass Wrap, so their line breaks are the ones in the literal. The exit statuses
    // are what scripts depend on, and several verb summaries name them too: a change of meaning
    // has to reach both places. Status 3 is kept apart from 1 because a send whose outcome is
    // unknown may have gone out, and simply repeating it could deliver the message twice.
    text +=
        "\nThe commands of one home share one embedded server, which stops 30 s after the last of them\n"
        "ends. Exit status: 0 done, 1 failed, 2 usage, 3 outcome unknown (send).\n";
    return text;
}

// The help of one verb: usage line, summary, then its own options in the order the verb lists
// them, each with the text from the shared option table. The verb is passed by reference, so a
// caller that got a pointer from FindVerb must have checked it for null first.
std::string VerbHelp(const VerbSpec& verb) {
    std::string text = "usage: sorvan ";
    text.append(verb.name);
    if (!verb.arguments.empty()) {
        text.append(" ").append(verb.arguments);
    }
    // Both cases end with an empty line, so the summary is set off the same way. A verb without
    // options, such as quota, shows no [OPTIONS] and later no options heading either.
    text += verb.options.empty() ? "\n\n" : " [OPTIONS]\n\n";
    // With indent 0 the summary has the full 78 columns, 6 more than the same text gets in the
    // general help, so its lines break at other places there.
    text += Wrap(verb.summary, 0);
    if (!verb.options.empty()) {
        text += "\noptions:\n";
        for (const std::string_view name : verb.options) {
            // A name missing from the option tables is passed over without a message. When an
            // option does not show up in a verb's help although the verb lists it, compare the
            // spelling in the two tables.
            if (const OptionSpec* option = FindOption(name); option != nullptr) {
                text.append("  ").append(OptionText(*option)).append("\n").append(Wrap(option->help, 6));
            }
        }
    }
    // A fixed line, not built from GlobalOptions, so renaming a global option means changing it
    // here as well. It points to the general help for their descriptions.
    text += "\nand every verb's --home DIR, --profile NAME, --json, --verbose (sorvan help).\n";
    return text;
}

// The same verbs in the same order as the general help, as a Markdown list with one item per verb
// and without the options. Any edit to a verb's name, arguments or summary therefore changes this
// output too, and a copy kept elsewhere has to be made again.
std::string VerbListMarkdown() {
    std::string text;
    for (const VerbSpec& verb : Verbs()) {
        std::string head(verb.name);
        if (!verb.arguments.empty()) {
            head.append(" ").append(verb.arguments);
        }
        // The item stays on one line, since Markdown flows the text by itself and Wrap's indents
        // would only get in the way. The backquotes make the brackets and bars of the arguments
        // appear literally; a backquote within a name or an argument would close that span early.
        // The summary is put in unescaped, so characters with a meaning in Markdown act as such.
        text += "- `sorvan " + head + "`: " + std::string(verb.summary) + "\n";
    }
    return text;
}

}  // namespace sorvan::cli
