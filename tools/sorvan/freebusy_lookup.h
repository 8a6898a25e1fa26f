// sorvan freebusy: what Outlook does with an Internet free/busy location. The provider library,
// loaded by the logon, publishes its loopback server's URL as Outlook's "Read URL"; the URL's
// %NAME% and %SERVER% are filled from the address, the periods are fetched with a GET of our own
// and read from the VCALENDAR of the answer.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/mapi/com.h"

namespace sorvan::cli {

// Outlook's key the lookup reads "Read URL" from (made when missing, as an installed Outlook has it).
inline constexpr char kFreeBusyOutlookKey[] = "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook";
inline constexpr char kInternetFreeBusyKey[] =
    "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar\\Internet Free/Busy";

// Makes Outlook's key when missing, so that the provider library publishes its URL there.
void EnsureOutlookKey();
// The current "Read URL" (empty when there is none).
std::string CurrentReadUrl();
// The URL once a loopback one other than `before` is published, waiting at most `ms`; empty when
// none came.
std::string WaitForReadUrl(const std::string& before, int ms);

// The URL template with %NAME% and %SERVER% filled from the address (split at its last '@'), each
// byte outside [A-Za-z0-9._~@+-] percent-encoded; empty when the address has no '@'.
std::string FillReadUrl(const std::string& url, const std::string& address);

struct HttpAnswer {
    int status = 0;
    std::string body;
};
// A GET of an "http://HOST:PORT/PATH" URL with the foundation's sockets, every wait bounded; false
// with the reason when no whole answer came (at most 16 MiB).
bool HttpGet(const std::string& url, HttpAnswer* answer, std::string* error);

struct FreeBusyPeriod {
    std::int64_t start = 0;  // seconds since 1970
    std::int64_t end = 0;
    std::string type;  // BUSY, BUSY-TENTATIVE, BUSY-UNAVAILABLE
};
// The time a VFREEBUSY speaks for, its DTSTART and DTEND (unbounded where it names none); the
// provider publishes a window around the moment of the request, outside which nothing is known.
struct FreeBusyWindow {
    std::int64_t start = std::numeric_limits<std::int64_t>::min();
    std::int64_t end = std::numeric_limits<std::int64_t>::max();
};
// The FREEBUSY periods of a VCALENDAR overlapping both [start, end) and its VFREEBUSY's window, in
// order, and that window; false when the text is not a calendar with a VFREEBUSY.
bool ReadFreeBusyPeriods(const std::string& text, std::int64_t start, std::int64_t end,
                         std::vector<FreeBusyPeriod>* periods, FreeBusyWindow* window);

// ---- Outlook's other road, its free/busy provider interface: the provider's COM objects made
// through the registry, a person loaded from a one-off identifier of the address, the blocks of
// the range read 64 at a time.

// The provider's class as Outlook picks it: the CLSID of HKLM's FreeBusySupport "SMTP" (Outlook
// 16.0) when it names ours, else ours.
CLSID FreeBusyProviderClass();
// DllRegisterServer of the library at `libraryPath`, as its installation runs it, unless the
// provider's class names that library already; false with the reason when it failed.
bool EnsureFreeBusyRegistered(const std::string& libraryPath, std::string* error);

struct FreeBusyBlockSpan {
    std::int64_t start = 0;  // seconds since 1970
    std::int64_t end = 0;
    int status = 0;  // 0 free, 1 tentative, 2 busy, 3 out of office
};
// The person's blocks over [start, end] as the provider's enumerator gives them, free gaps
// included; false with the reason (and *result, the failing call's) when there are none.
bool ReadProviderBlocks(const std::string& address, std::int64_t start, std::int64_t end,
                        std::vector<FreeBusyBlockSpan>* blocks, std::string* error, long* result);

// "2026-12-15" (UTC midnight) or "2026-12-15T10:30" or "2026-12-15T10:30:00Z": false for anything else.
bool ParseLookupDate(const std::string& text, std::int64_t* seconds);

}  // namespace sorvan::cli
