// Test support: the mail items tests/corpus/mapi_items.py describes ("items SEED COUNT"), read
// from its lines.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sorvan::testing {

struct ItemRecipient {
    int type = 1;      // 1 To, 2 Cc, 3 Bcc
    std::string kind;  // SMTP or EX
    std::string name;
    std::string address;
};

struct MailItem {
    std::string name;
    std::map<std::string, std::string> texts;  // class, subject, body, html, transport, ...
    std::pair<std::string, std::string> representing;
    std::pair<std::string, std::string> sender;
    std::vector<ItemRecipient> recipients;
    std::vector<std::pair<std::string, std::string>> replyTo;
    std::map<std::string, long long> numbers;  // submit, importance, ...
};

// A text of the lines: lower-case hexadecimal, "-" the empty text. (No test framework here: the
// benchmarks read the items too.)
inline std::string ItemUnhex(const std::string& text) {
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string bytes;
    for (std::size_t k = 0; text != "-" && k + 1 < text.size(); k += 2) {
        const int high = digit(text[k]);
        const int low = digit(text[k + 1]);
        if (high < 0 || low < 0) {
            break;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// The line's words, split at each blank.
inline std::vector<std::string> ItemWords(const std::string& line) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return words;
}

inline std::vector<MailItem> ReadMailItems(const std::vector<std::string>& lines) {
    static const char* const kNumbers[] = {"submit",   "importance", "sensitivity",
                                           "priority", "counter",    "nesting"};
    std::vector<MailItem> items;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = ItemWords(line);
        if (w[0] == "item" && w.size() == 2) {
            items.emplace_back();
            items.back().name = w[1];
            continue;
        }
        if (items.empty() || w[0] == "end") {
            continue;
        }
        MailItem& item = items.back();
        bool number = false;
        for (const char* key : kNumbers) {
            number = number || w[0] == key;
        }
        if ((w[0] == "representing" || w[0] == "sender") && w.size() == 3) {
            // Member by member: gcc 12 at -O2 frees a stack address after a pair chosen by ?: is
            // assigned a braced pair.
            std::pair<std::string, std::string>& box = w[0] == "sender" ? item.sender : item.representing;
            box.first = ItemUnhex(w[1]);
            box.second = ItemUnhex(w[2]);
        } else if (w[0] == "recipient" && w.size() == 5) {
            item.recipients.push_back({std::atoi(w[1].c_str()), w[2], ItemUnhex(w[3]), ItemUnhex(w[4])});
        } else if (w[0] == "replyto" && w.size() == 3) {
            item.replyTo.emplace_back(ItemUnhex(w[1]), ItemUnhex(w[2]));
        } else if (number && w.size() == 2) {
            item.numbers[w[0]] = std::atoll(w[1].c_str());
        } else if (w.size() == 2) {
            item.texts[w[0]] = ItemUnhex(w[1]);
        }
    }
    return items;
}

}  // namespace sorvan::testing
