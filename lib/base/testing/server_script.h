// Test support: the scripts of the scripted loopback server (tests/server/scripted_server.py),
// written as the exchange reads instead of as hand-escaped JSON:
//
//     Script().Cmd("CAPABILITY")
//             .Line("* CAPABILITY IMAP4rev1")
//             .Line("${tag} OK done")
//             .ExpectClose()
//
// Each call adds the step of the same name in the server's script format (tests/server/README.md):
// the client's side Cmd, CmdRe, Expect, ExpectRe, ExpectBytes, ExpectClose; the server's side Line,
// Push, Send, Pause, Close, Reset, StartTls. Drip and WithTag change the step just added.
// NextConnection starts the steps of the next accepted connection; Then appends another script's
// steps (and connections), so that common exchanges are written once.
//
// Texts are bytes, and any byte is allowed where the server can take it:
// - in the lines the client must send (Cmd, Expect and their regular expressions), a byte that is
//   not part of well-formed UTF-8 is written as the server decodes it (U+DC00 + the byte, Python's
//   "surrogateescape"), so it matches that very byte;
// - in what the server sends (Line, Push, Send), such bytes go as raw parts ({"b64": ...}) between
//   the text parts; `${name}` is replaced in the text parts only;
// - a Literal whose bytes are not UTF-8 goes as {"literal_b64": ...}, without replacement;
// - ExpectBytes compares UTF-8 text only: other bytes fail the calling test.
// The JSON is plain ASCII, written as Python's json.dumps writes it, so the interpreter's locale
// never matters.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/text/text_checks.h"

namespace sorvan::testing {

namespace script_detail {

// The length of the well-formed UTF-8 sequence at `text[at]` (Unicode's table 3-7: no overlong
// form, no surrogate, nothing above U+10FFFF), with its code point in *point; 0 when there is none.
inline std::size_t WellFormedSequence(std::string_view text, std::size_t at, std::uint32_t* point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t left = text.size() - at;
    const unsigned char first = byte(0);
    if (first < 0x80) {
        *point = first;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (left < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    std::uint32_t value = first & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) {
            return 0;
        }
        value = value << 6 | (byte(k) & 0x3F);
    }
    *point = value;
    return length;
}

inline bool IsUtf8(std::string_view text) {
    std::uint32_t point;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = WellFormedSequence(text, at, &point);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

inline void AppendEscape(std::string* out, std::uint32_t unit) {
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        *out += kLowerHexDigits[(unit >> shift) & 15];
    }
}

inline void AppendCodePoint(std::string* out, std::uint32_t point) {
    switch (point) {
        case '"':
            *out += "\\\"";
            return;
        case '\\':
            *out += "\\\\";
            return;
        case '\n':
            *out += "\\n";
            return;
        case '\r':
            *out += "\\r";
            return;
        case '\t':
            *out += "\\t";
            return;
        case '\b':
            *out += "\\b";
            return;
        case '\f':
            *out += "\\f";
            return;
        default:
            break;
    }
    if (point >= 0x20 && point < 0x7F) {
        *out += static_cast<char>(point);
    } else if (point < 0x10000) {
        AppendEscape(out, point);
    } else {
        AppendEscape(out, 0xD800 + ((point - 0x10000) >> 10));
        AppendEscape(out, 0xDC00 + ((point - 0x10000) & 0x3FF));
    }
}

}  // namespace script_detail

// `bytes` as a JSON string that the scripted server reads back as the text it decodes those bytes
// to (UTF-8, a byte of no well-formed sequence as U+DC00 + the byte): what json.dumps writes for
// bytes.decode("utf-8", "surrogateescape").
inline std::string JsonText(std::string_view bytes) {
    std::string out = "\"";
    std::uint32_t point = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = script_detail::WellFormedSequence(bytes, at, &point);
        if (length == 0) {
            point = 0xDC00 + static_cast<unsigned char>(bytes[at]);
            length = 1;
        }
        script_detail::AppendCodePoint(&out, point);
        at += length;
    }
    return out + "\"";
}

// Bytes in base64 (RFC 4648, padded), as the server's b64 parts hold them.
inline std::string ScriptBase64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16 |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += kAlphabet[(group >> shift) & 63];
        }
    }
    if (at < bytes.size()) {
        std::uint32_t group = static_cast<unsigned char>(bytes[at]) << 16;
        if (at + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[at + 1]) << 8;
        }
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += at + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// One part of what the server sends: text (with `${name}` replaced), or an IMAP literal
// ("{n}" CR LF and the bytes).
class ScriptPart {
public:
    ScriptPart(std::string text) : bytes_(std::move(text)) {}  // NOLINT: a text reads as a part
    ScriptPart(const char* text) : bytes_(text) {}             // NOLINT
    ScriptPart(std::string_view text) : bytes_(text) {}        // NOLINT

    static ScriptPart Literal(std::string bytes) {
        ScriptPart part(std::move(bytes));
        part.literal_ = true;
        return part;
    }

    // Appends the JSON items of this part to `out`.
    void AppendTo(std::vector<std::string>* out) const {
        if (literal_) {
            out->push_back(script_detail::IsUtf8(bytes_)
                               ? "{\"literal\": " + JsonText(bytes_) + "}"
                               : "{\"literal_b64\": \"" + ScriptBase64(bytes_) + "\"}");
            return;
        }
        // Runs of UTF-8 text, and the bytes between them raw.
        std::uint32_t point;
        std::size_t at = 0;
        while (at < bytes_.size()) {
            std::size_t end = at;
            while (end < bytes_.size()) {
                const std::size_t length = script_detail::WellFormedSequence(bytes_, end, &point);
                if (length == 0) {
                    break;
                }
                end += length;
            }
            if (end > at) {
                out->push_back(JsonText(std::string_view(bytes_).substr(at, end - at)));
                at = end;
            }
            while (end < bytes_.size() && script_detail::WellFormedSequence(bytes_, end, &point) == 0) {
                ++end;
            }
            if (end > at) {
                out->push_back("{\"b64\": \"" + ScriptBase64(std::string_view(bytes_).substr(at, end - at)) +
                               "\"}");
                at = end;
            }
        }
    }

private:
    std::string bytes_;
    bool literal_ = false;
};

// An IMAP literal in a Line, Push or Send: Line({"* 1 FETCH (BODY[] ", Literal("hello"), ")"}).
inline ScriptPart Literal(std::string bytes) {
    return ScriptPart::Literal(std::move(bytes));
}

class Script {
public:
    Script() : connections_(1) {}

    // The regular expression command tags must match (the server's default: [A-Za-z0-9]+), for the
    // whole script; ConnectionTag for the current connection only.
    Script& Tag(const std::string& pattern) {
        tag_ = JsonText(pattern);
        return *this;
    }
    Script& ConnectionTag(const std::string& pattern) {
        connections_.back().tag = JsonText(pattern);
        return *this;
    }
    // The server's idle time-out and overall limit, in seconds (its command line wins over them).
    Script& IdleTimeout(double seconds) {
        idleTimeout_ = Number(seconds);
        return *this;
    }
    Script& MaxTime(double seconds) {
        maxTime_ = Number(seconds);
        return *this;
    }

    // The client's side. A tagged command "<tag> TEXT", the tag captured as ${tag}.
    Script& Cmd(std::string_view text) { return Add("cmd", JsonText(text)); }
    // The same, with a regular expression for the part after the tag.
    Script& CmdRe(std::string_view pattern) { return Add("cmd_re", JsonText(pattern)); }
    // A line equal to TEXT ("" for the CR LF after a literal).
    Script& Expect(std::string_view text) { return Add("expect", JsonText(text)); }
    // A line that the regular expression matches whole.
    Script& ExpectRe(std::string_view pattern) { return Add("expect_re", JsonText(pattern)); }
    // Exactly these bytes, without line framing (the body of a client's literal).
    Script& ExpectBytes(std::string_view text) {
        if (!script_detail::IsUtf8(text)) {
            ADD_FAILURE() << "the scripted server compares only UTF-8 text as bytes: " << JsonText(text);
        }
        return Add("expect_bytes", JsonText(text));
    }
    // The client closes the connection and sends nothing more.
    Script& ExpectClose() { return Add("expect_close", "true"); }
    // (TLS only) The client ends TLS with its close notify and sends nothing more.
    Script& ExpectCloseNotify() { return Add("expect_close_notify", "true"); }
    // The tag pattern of the command step just added, instead of the script's.
    Script& WithTag(const std::string& pattern) { return Modify("tag", JsonText(pattern), "a command"); }

    // The server's side. BODY followed by CR LF.
    Script& Line(const ScriptPart& body) { return Add("line", Body({body})); }
    Script& Line(std::initializer_list<ScriptPart> body) { return Add("line", Body(body)); }
    // The same, for an unsolicited untagged line.
    Script& Push(const ScriptPart& body) { return Add("push", Body({body})); }
    Script& Push(std::initializer_list<ScriptPart> body) { return Add("push", Body(body)); }
    // BODY as it is: partial lines, several lines, bytes after a completion.
    Script& Send(const ScriptPart& body) { return Add("send", Body({body})); }
    Script& Send(std::initializer_list<ScriptPart> body) { return Add("send", Body(body)); }
    // The step just added (Line, Push or Send) goes a byte at a time, this many seconds apart, or
    // `bytes` at a time.
    Script& Drip(double seconds, int bytes = 1) {
        Modify("drip", Number(seconds), "a Line, Push or Send");
        return bytes == 1 ? *this : Modify("drip_bytes", std::to_string(bytes), "a Line, Push or Send");
    }
    Script& Pause(double seconds) { return Add("pause", Number(seconds)); }
    // Closes the connection now (FIN).
    Script& Close() { return Add("close", "true"); }
    // Aborts the connection with an RST.
    Script& Reset() { return Add("reset", "true"); }
    // The TLS handshake, as the server (started with a certificate and key).
    Script& StartTls() { return Add("starttls", "true"); }

    // The steps that follow are those of the next connection the server accepts.
    Script& NextConnection() {
        connections_.emplace_back();
        return *this;
    }
    // Appends `other`'s steps to the current connection; its further connections follow as
    // connections of their own. Its script-wide settings are not taken.
    Script& Then(const Script& other) {
        Connection& current = connections_.back();
        const Connection& first = other.connections_.front();
        current.steps.insert(current.steps.end(), first.steps.begin(), first.steps.end());
        if (current.tag.empty()) {
            current.tag = first.tag;
        }
        connections_.insert(connections_.end(), other.connections_.begin() + 1, other.connections_.end());
        return *this;
    }

    // The script: {"steps": [...]} for one connection, {"connections": [{"steps": [...]}, ...]}
    // for several (or one with its own tag pattern), the script-wide settings first.
    std::string ToJson() const {
        std::string out = "{";
        const auto field = [&out](const char* name, const std::string& value) {
            if (!value.empty()) {
                out += std::string(out.size() > 1 ? ", " : "") + "\"" + name + "\": " + value;
            }
        };
        field("tag", tag_);
        field("idle_timeout", idleTimeout_);
        field("max_time", maxTime_);
        if (connections_.size() == 1 && connections_.front().tag.empty()) {
            field("steps", Steps(connections_.front()));
        } else {
            std::string list = "[";
            for (const Connection& connection : connections_) {
                list += list.size() > 1 ? ", {" : "{";
                if (!connection.tag.empty()) {
                    list += "\"tag\": " + connection.tag + ", ";
                }
                list += "\"steps\": " + Steps(connection) + "}";
            }
            field("connections", list + "]");
        }
        return out + "}";
    }

private:
    // A step is its JSON object's members, without the braces.
    struct Connection {
        std::string tag;
        std::vector<std::string> steps;
        std::vector<std::string> kinds;
    };

    static std::string Number(double value) {
        char text[32];
        const auto result = std::to_chars(text, text + sizeof text, value);
        return std::string(text, result.ptr);
    }

    static std::string Body(std::initializer_list<ScriptPart> parts) {
        std::vector<std::string> json;
        for (const ScriptPart& part : parts) {
            part.AppendTo(&json);
        }
        if (json.empty()) {
            return "\"\"";
        }
        if (json.size() == 1 && json.front().front() == '"') {
            return json.front();
        }
        std::string out = "[";
        for (const std::string& item : json) {
            out += (out.size() > 1 ? ", " : "") + item;
        }
        return out + "]";
    }

    static std::string Steps(const Connection& connection) {
        std::string out = "[";
        for (const std::string& step : connection.steps) {
            out += (out.size() > 1 ? ", {" : "{") + step + "}";
        }
        return out + "]";
    }

    Script& Add(const char* kind, const std::string& value) {
        connections_.back().steps.push_back("\"" + std::string(kind) + "\": " + value);
        connections_.back().kinds.push_back(kind);
        return *this;
    }

    Script& Modify(const char* name, const std::string& value, const char* what) {
        Connection& current = connections_.back();
        const std::string kind = current.kinds.empty() ? "" : current.kinds.back();
        const bool fits = std::string(name) == "tag" ? kind == "cmd" || kind == "cmd_re"
                                                     : kind == "line" || kind == "push" || kind == "send";
        if (!fits) {
            ADD_FAILURE() << name << " follows " << what << ", not '" << kind << "'";
            return *this;
        }
        current.steps.back() += ", \"" + std::string(name) + "\": " + value;
        return *this;
    }

    std::string tag_;
    std::string idleTimeout_;
    std::string maxTime_;
    std::vector<Connection> connections_;
};

}  // namespace sorvan::testing
