// The free/busy server's answer to whatever a connection delivers: always one of 200, 400, 404 and
// 501, a header that ends with an empty line, a Content-Length equal to the body's bytes, and only
// addresses that are addresses reach the back end (which answers blocks drawn from the input).
//
// Input: a byte choosing the back end's blocks, then the bytes the connection delivered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/text/email_address.h"
#include "mapi/freebusy/freebusy_server.h"

namespace {

using sorvan::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const std::string_view received(reinterpret_cast<const char*>(data + 1), size - 1);
    const sorvan::FreeBusyPeriods periods = [choice](const std::string& address, std::int64_t start,
                                                     std::int64_t end,
                                                     std::vector<sorvan::FreeBusyBlock>* blocks) {
        Check(sorvan::IsValidEmailAddress(address.c_str()));
        Check(address.find('\0') == std::string::npos);
        Check(end - start == 604800 + 7776000);
        if (choice % 3 == 0) {
            return false;
        }
        for (int k = 0; k < choice % 7; ++k) {
            blocks->push_back({static_cast<std::int32_t>(choice * 1000003 * (k + 1)),
                               static_cast<std::int32_t>(choice * 1000003 * (k + 1) + 60 * k),
                               static_cast<std::uint8_t>(k % 5)});
        }
        return true;
    };
    const std::string answer = sorvan::HandleRequest(received, "abc123x", periods, 1700000000);
    const std::size_t headEnd = answer.find("\r\n\r\n");
    Check(headEnd != std::string::npos);
    const std::string head = answer.substr(0, headEnd + 2);
    const std::string body = answer.substr(headEnd + 4);
    Check(head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 || head.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0 ||
          head.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0 ||
          head.rfind("HTTP/1.1 501 Not Implemented\r\n", 0) == 0);
    Check(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);
    Check(head.find("\r\nConnection: close\r\n") != std::string::npos);
    if (head.rfind("HTTP/1.1 200", 0) == 0) {
        Check(body.rfind("BEGIN:VCALENDAR\r\n", 0) == 0);
    } else {
        Check(body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0);
    }
    return 0;
}
