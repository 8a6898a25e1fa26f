// sorvan's readers of what the user types: the argument reader with the message request and the
// profile edits read from it, the server texts (SplitServer, SplitServerText), the folder paths
// (FindFolder) and the file names an attachment is saved under (SafeFileName).
//
// Input: the first byte picks the reader (modulo 4); the rest is
// - 0: the arguments, separated by NUL bytes ("profile\0create\0p\0--user\0u");
// - 1: a server text;
// - 2: an attachment's name (a first byte of 6 modulo 8: an attached message's);
// - 3: folder paths, one a line, the last line the path looked for.
//
// Checked beyond "no crash":
// - the arguments: an accepted line read again from the verb, options and words it gave reads
//   the same; every word is an argument that is no option (unless after "--"), in order; the
//   message request holds
//   exactly the --to, --cc, --bcc, --attach, --subject and --body given, and is there exactly when
//   the last two are; the profile edits take --server apart as SplitServerText does, --port over
//   its port, and refuse exactly a server text it refuses or a switch given both ways;
// - a server text: SplitServer accepts exactly HOST:PORT with a port of decimal digits from 1 to
//   65535 and a host that is not empty (brackets taken off), and gives back those parts;
// - a file name (of a saved file, or of an attached message ending in ".eml"): never empty, at
//   most 200 bytes, no separator, no control byte, no C1 or bidirectional control, no leading
//   dot, so that no name leaves the directory or turns round on a terminal; the input's bytes (or
//   '_' in place of a byte or of a hidden code point's sequence) up to a cut at a whole UTF-8
//   sequence, then the extension whole (the name's own when it has it); and a name it gave stays
//   as it is;
// - a folder path: the first folder whose path is the one looked for, ASCII letters of either
//   case alike, or none when no path is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/text/text_checks.h"
#include "tools/sorvan/cli.h"
#include "tools/sorvan/mailbox_view.h"
#include "tools/sorvan/profile_edit.h"
#include "tools/sorvan/profile_settings.h"
#include "tools/sorvan/show_message.h"

namespace {

using namespace sorvan::cli;
using sorvan::fuzz::Check;

// Whether the command line's parser takes the word for an option: "-" or "--" and a character an
// option's name may begin with (not '-', '!', a blank or a line end). "- x" or "-!" is an argument,
// and so is "-" and a digit ("-2", a negative number): no option's name is a digit.
bool IsOptionShaped(const std::string& word) {
    const auto nameMayBeginWith = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
    if (word.size() > 1 && word[0] == '-' && nameMayBeginWith(word[1])) {
        return word[1] < '0' || word[1] > '9';
    }
    return word.size() > 2 && word[0] == '-' && word[1] == '-' && nameMayBeginWith(word[2]);
}

bool IsSwitch(const std::string& name) {
    for (const EditSwitch& each : kEditSwitches) {
        if (name == each.name) {
            return true;
        }
    }
    return false;
}

CommandLineReading Read(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    static char program[] = "sorvan";
    argv.push_back(program);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return ReadCommandLine(static_cast<int>(arguments.size() + 1), argv.data());
}

bool SameReading(const CommandLineReading& a, const CommandLineReading& b) {
    return a.usage == b.usage && a.home == b.home && a.profile == b.profile && a.json == b.json &&
           a.yes == b.yes && a.keepUnread == b.keepUnread && a.withMessages == b.withMessages &&
           a.permanent == b.permanent && a.help == b.help && a.verb == b.verb && a.words == b.words &&
           a.flags == b.flags && a.lists == b.lists && a.message == b.message &&
           a.request.to == b.request.to && a.request.cc == b.request.cc && a.request.bcc == b.request.bcc &&
           a.request.attachments == b.request.attachments && a.request.subject == b.request.subject &&
           a.request.body == b.request.body;
}

std::vector<std::string> ListOf(const CommandLineReading& reading, const char* name) {
    const auto found = reading.lists.find(name);
    return found == reading.lists.end() ? std::vector<std::string>() : found->second;
}

void CheckProfileEdits(const CommandLineReading& reading) {
    ProfileEdits edits;
    std::string problem;
    const bool read = ReadProfileEdits(reading.flags, &edits, &problem);
    const auto flag = [&](const char* name) -> std::optional<std::string> {
        const auto found = reading.flags.find(name);
        return found == reading.flags.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    std::string host;
    std::optional<std::string> port;
    const std::optional<std::string> server = flag("--server");
    const bool serverRead = !server.has_value() || SplitServerText(*server, &host, &port);
    bool contradiction = false;
    for (const EditSwitch& each : kEditSwitches) {
        for (const EditSwitch& other : kEditSwitches) {
            contradiction = contradiction ||
                            (each.field == other.field && each.value != other.value &&
                             reading.flags.count(each.name) != 0 && reading.flags.count(other.name) != 0);
        }
    }
    Check(read == (serverRead && !contradiction));
    if (!read) {
        Check(!problem.empty());
        return;
    }
    if (server.has_value()) {
        Check(edits.host == host && !host.empty());
    } else {
        Check(!edits.host.has_value());
    }
    Check(edits.port == (flag("--port").has_value() ? flag("--port") : port));
    Check(edits.user == flag("--user") && edits.password == flag("--password") &&
          edits.auth == flag("--auth") && edits.pst == flag("--pst") &&
          edits.interval == flag("--sync-interval"));
    for (const EditSwitch& each : kEditSwitches) {
        if (reading.flags.count(each.name) != 0) {
            Check(edits.*each.field == each.value);
        }
    }
}

void CheckArguments(std::string_view input) {
    std::vector<std::string> arguments;
    while (!input.empty() && arguments.size() < 64) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        arguments.emplace_back(input.substr(0, end));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    const CommandLineReading reading = Read(arguments);
    if (reading.usage) {
        Check(!reading.problem.empty());
        return;
    }
    if (reading.help) {
        return;
    }
    // Every word is an argument, in order, and no option unless "--" came before it.
    const bool endOfOptions = std::find(arguments.begin(), arguments.end(), "--") != arguments.end();
    std::size_t next = 0;
    for (const std::string& word : reading.words) {
        Check(endOfOptions || !IsOptionShaped(word));
        while (next < arguments.size() && arguments[next] != word) {
            ++next;
        }
        Check(next < arguments.size());
        ++next;
    }
    // The message request is what the options say.
    const auto subject = reading.flags.find("--subject");
    const auto body = reading.flags.find("--body");
    Check(reading.message == (subject != reading.flags.end() && body != reading.flags.end()));
    Check(reading.request.to == ListOf(reading, "--to") && reading.request.cc == ListOf(reading, "--cc") &&
          reading.request.bcc == ListOf(reading, "--bcc") &&
          reading.request.attachments == ListOf(reading, "--attach"));
    if (reading.message) {
        Check(reading.request.subject == subject->second && reading.request.body == body->second);
    }
    // Read again from what it gave (the verb's words, the options, "--", the verb's arguments):
    // the same reading.
    const std::size_t verbWords =
        reading.verb.empty()
            ? 0
            : 1 + static_cast<std::size_t>(std::count(reading.verb.begin(), reading.verb.end(), ' '));
    Check(verbWords <= reading.words.size());
    std::vector<std::string> again(reading.words.begin(),
                                   reading.words.begin() + static_cast<std::ptrdiff_t>(verbWords));
    const auto add = [&again](const std::string& name, const std::string& value) {
        again.push_back(name);
        again.push_back(value);
    };
    if (!reading.home.empty()) {
        add("--home", reading.home);
    }
    add("--profile", reading.profile);
    for (const auto& [on, name] :
         {std::pair{reading.json, "--json"}, std::pair{reading.yes, "--yes"},
          std::pair{reading.keepUnread, "--keep-unread"}, std::pair{reading.withMessages, "--with-messages"},
          std::pair{reading.permanent, "--permanent"}}) {
        if (on) {
            again.push_back(name);
        }
    }
    for (const auto& [name, value] : reading.flags) {
        if (IsSwitch(name)) {
            Check(value.empty());
            again.push_back(name);
        } else {
            add(name, value);
        }
    }
    for (const auto& [name, values] : reading.lists) {
        for (const std::string& value : values) {
            add(name, value);
        }
    }
    again.push_back("--");
    again.insert(again.end(), reading.words.begin() + static_cast<std::ptrdiff_t>(verbWords),
                 reading.words.end());
    Check(SameReading(Read(again), reading));
    CheckProfileEdits(reading);
}

void CheckServerText(const std::string& text) {
    std::string host = "old";
    unsigned port = 7;
    const bool split = SplitServer(text, &host, &port);
    const std::size_t colon = text.rfind(':');
    const std::string digits = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool valid = colon != std::string::npos && colon > 0 && !digits.empty() &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
    unsigned long value = 0;
    for (const char c : digits) {
        value = std::min<unsigned long>(value * 10 + static_cast<unsigned long>(c - '0'), 100000);
    }
    valid = valid && value >= 1 && value <= 65535;
    Check(split == valid);
    if (!split) {
        Check(host == "old" && port == 7);
        return;
    }
    std::string expectedHost = text.substr(0, colon);
    if (expectedHost.size() > 2 && expectedHost.front() == '[' && expectedHost.back() == ']') {
        expectedHost = expectedHost.substr(1, expectedHost.size() - 2);
    }
    Check(host == expectedHost && port == value);
}

// The length of the UTF-8 sequence at `text[at]` when it is whole and spells a code point a
// terminal acts on unseen (a C1 control, a bidirectional embedding, override or isolate); 0
// otherwise.
std::size_t HiddenSequence(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t left = text.size() - at;
    if (left >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
        return 2;
    }
    if (left >= 3 && byte(0) == 0xE2 &&
        ((byte(1) == 0x80 && byte(2) >= 0xAA && byte(2) <= 0xAE) ||
         (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9))) {
        return 3;
    }
    return 0;
}

bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view ending) {
    if (text.size() < ending.size()) {
        return false;
    }
    for (std::size_t k = 0; k < ending.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(text[text.size() - ending.size() + k]) != lower(ending[k])) {
            return false;
        }
    }
    return true;
}

// `extension` empty: a saved file's name; ".eml": an attached message's.
void CheckFileName(const std::string& name, std::string_view extension) {
    const std::string safe = SafeFileName(name, extension);
    Check(!safe.empty() && safe.size() <= 200 && safe[0] != '.');
    for (std::size_t k = 0; k < safe.size(); ++k) {
        const auto byte = static_cast<unsigned char>(safe[k]);
        Check(byte >= 0x20 && byte != 0x7F && safe[k] != '/' && safe[k] != '\\');
        Check(HiddenSequence(safe, k) == 0);
    }
    // Inside the directory, whatever the name.
    const std::filesystem::path inside = (std::filesystem::path("dir") / safe).lexically_normal();
    Check(inside.parent_path() == "dir" && inside.filename() == safe);
    // The extension ends the name, whole: the name's own (in its letter case) or one added.
    Check(EndsWithIgnoringAsciiCase(safe, extension));
    const bool own = EndsWithIgnoringAsciiCase(name, extension) && name.size() > extension.size();
    const std::string stem = safe.substr(0, safe.size() - extension.size());
    // What stands before it: the input's bytes, each kept or replaced by '_' (a hidden code
    // point's whole sequence by one '_'), up to a cut that leaves UTF-8 whole; or the fixed name
    // for an input with nothing to keep.
    if (stem != "attachment") {
        std::size_t at = 0;
        for (const char c : stem) {
            Check(at < name.size());
            if (c == name[at]) {
                ++at;
                continue;
            }
            Check(c == '_');
            at += std::max<std::size_t>(HiddenSequence(name, at), 1);
        }
        if (name.find('\0') == std::string::npos && sorvan::IsValidUtf8(name.c_str())) {
            Check(sorvan::IsValidUtf8(safe.c_str()));
        }
        if (own) {
            Check(safe.substr(stem.size()) == name.substr(name.size() - extension.size()));
        }
    }
    Check(SafeFileName(safe, extension) == safe);
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[k]) != lower(b[k])) {
            return false;
        }
    }
    return true;
}

void CheckFolderPaths(std::string_view input) {
    std::vector<FolderRow> rows;
    while (input.find('\n') != std::string_view::npos && rows.size() < 64) {
        const std::size_t end = input.find('\n');
        FolderRow row;
        row.path = std::string(input.substr(0, end));
        row.name = row.path.substr(row.path.rfind('/') == std::string::npos ? 0 : row.path.rfind('/') + 1);
        const auto number = static_cast<std::uint32_t>(rows.size() + 1);
        row.entryId.assign(reinterpret_cast<const BYTE*>(&number),
                           reinterpret_cast<const BYTE*>(&number + 1));
        rows.push_back(row);
        input.remove_prefix(end + 1);
    }
    const std::string path(input);
    const FolderRow* found = FindFolder(rows, path);
    const FolderRow* expected = nullptr;
    for (const FolderRow& row : rows) {
        if (SameIgnoringAsciiCase(row.path, path)) {
            expected = &row;
            break;
        }
    }
    Check(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 16384) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            CheckArguments(rest);
            break;
        case 1:
            CheckServerText(rest);
            break;
        case 2:
            CheckFileName(rest, (data[0] / 4) % 2 == 0 ? std::string_view() : std::string_view(".eml"));
            break;
        default:
            CheckFolderPaths(rest);
            break;
    }
    return 0;
}
