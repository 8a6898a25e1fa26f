// The header fields of received mail for the header benchmarks: trace fields folded over several
// lines, a long DKIM signature, addresses, encoded words and the usual single-line fields, drawn
// from a fixed sequence so that every run reads the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan::bench {

class MailHeaderFields {
public:
    // The fields of the next message, numbered `index`, each ended by CR LF (no empty line after
    // the last).
    std::string Next(int index) {
        std::string block;
        for (std::uint64_t r = 0, n = 2 + Draw(6); r < n; ++r) {
            block += "Received: from mx" + std::to_string(Draw(100)) +
                     ".example.net (mx.example.net [192.0.2." + std::to_string(Draw(255)) +
                     "])\r\n\tby mail.example.org (Postfix) with ESMTPS id 4F" +
                     std::to_string(Draw(1000000)) +
                     "\r\n\tfor <user@example.org>; Tue, 11 Jun 2024 10:" + std::to_string(10 + Draw(50)) +
                     ":00 +0200 (CEST)\r\n";
        }
        block += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.net; s=mail;\r\n\tbh=";
        for (int k = 0; k < 4; ++k) {
            block += std::string(60, static_cast<char>('A' + Draw(26))) + "\r\n\t";
        }
        block += "b=xyz\r\n";
        block += "From: \"Sender " + std::to_string(index) + "\" <sender" + std::to_string(index) +
                 "@example.net>\r\n";
        block += "To: user@example.org, =?utf-8?Q?J=C3=BCrgen?= <j@example.org>\r\n";
        block += "Subject: =?utf-8?B?SGVhZGVyIGJsb2NrIG51bWJlcg==?= " + std::to_string(index) + "\r\n";
        block += "Date: Tue, 11 Jun 2024 10:00:00 +0200\r\nMessage-ID: <" + std::to_string(Draw(1u << 30)) +
                 "@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\nX-Spam-Score: 0.1\r\n";
        return block;
    }

private:
    std::uint64_t Draw(std::uint64_t bound) {
        state_ = state_ * 6364136223846793005u + 1442695040888963407u;
        return (state_ >> 33) % bound;
    }

    std::uint64_t state_ = 0x2545F4914F6CDD1Du;
};

}  // namespace sorvan::bench
