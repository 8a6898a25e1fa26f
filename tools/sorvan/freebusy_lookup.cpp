/*
 * Finds out when a person is busy, by two separate roads. On the HTTP road the published URL is
 * awaited in the registry, filled from the address and fetched, and the calendar in the answer is
 * cut down to the asked range. On the COM road the provider library is registered if need be, then
 * a person's data is loaded and its blocks are enumerated. Both roads give times as seconds since
 * 1970 and append to the caller's vector, and failures come back as false or an empty string.
 */
#include "tools/sorvan/freebusy_lookup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "lib/base/net/inet_socket.h"
#include "lib/base/net/inet_socket_addr.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/calendar/cal_lexer.h"
#include "lib/calendar/component.h"
#include "lib/calendar/date_time_value.h"
#include "lib/calendar/kinds.h"
#include "lib/calendar/parameter.h"
#include "lib/calendar/period_value.h"
#include "mapi/freebusy/freebusy_com.h"
#include "mapi/values/common_text.h"
#include "platform/com/com_runtime.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/object_holder.h"
#include "platform/win32/loader.h"
#include "platform/win32/registry.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {

namespace {

// 16 MiB. It bounds the bytes HttpGet gathers, and through them the properties the calendar lexer
// is allowed: 16 MiB / 16 = 1048576.
constexpr std::size_t kMaxAnswer = 16u << 20;
constexpr std::int32_t kSocketMs = 10000;
// Indexed by the number the calendar library gives an FBTYPE, so the order here must follow that
// library's; ReadFreeBusyPeriods checks the index against 4, the number of entries.
constexpr const char* kFbTypes[] = {"FREE", "BUSY", "BUSY-UNAVAILABLE", "BUSY-TENTATIVE"};

// Works on bytes, so a UTF-8 letter of two bytes becomes two escapes: 0xC3 0xA9 gives "%C3%A9". A
// '%' is itself escaped, so an encoded text can never contain one of the URL's placeholders.
std::string Encode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '_' || byte == '~' || byte == '@' || byte == '+' || byte == '-') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

// The search goes on behind the inserted text, so the loop ends even when `to` contains `from`.
// `from` must not be empty, as an empty text is found at every position.
void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
        text->replace(at, from.size(), to);
    }
}

// Seconds from 1601 to 1970, and FILETIME ticks a second and a minute.
constexpr std::int64_t kEpochDifference = 11644473600;
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kProviderBatch = 64;

// Empty for a missing key or value, for a type other than REG_SZ and for a text that does not fit
// the buffer; callers cannot tell these apart. A null `name` reads the key's default value.
std::string RegistryText(HKEY root, const std::string& key, const char* name) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) {
        return {};
    }
    char buffer[1024] = {};
    // One byte is held back because a registry string may be stored without its terminator; the
    // zeroed buffer then supplies it.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExA(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(opened);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::string(buffer) : std::string();
}

// `seconds` must not lie before 1601, or the unsigned product wraps. 0 (the start of 1970) gives
// 116444736000000000 ticks, split into the low and the high 32 bits.
FILETIME ToFileTime(std::int64_t seconds) {
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + kEpochDifference) * kTicksPerSecond;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t Seconds(Calendar::DateTimeValue* value) {
    return value == nullptr ? 0 : value->ToTime(0);
}

}  // namespace

// RegCreateKeyExA opens a key that exists already, so calling this again changes nothing. A
// failure is not reported.
void EnsureOutlookKey() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kFreeBusyOutlookKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        RegCloseKey(key);
    }
}

std::string CurrentReadUrl() {
    return RegistryText(HKEY_CURRENT_USER, kInternetFreeBusyKey, "Read URL");
}

// Looks every 100 ms, and at the registry before the clock, so that even `ms` = 0 gets one look.
// `before` has to be read before the logon that publishes the URL; read later, it would equal the
// new URL, which would then never be returned.
std::string WaitForReadUrl(const std::string& before, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const std::string url = CurrentReadUrl();
        if (url != before && url.rfind("http://127.0.0.1:", 0) == 0) {
            return url;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string FillReadUrl(const std::string& url, const std::string& address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos) {
        return {};
    }
    std::string filled = url;
    // The name goes in first, and the second replacement runs over it too. That does no harm
    // because it is encoded: a name of "%SERVER%" stands there as "%25SERVER%25", which no longer
    // matches.
    ReplaceAll(&filled, "%NAME%", Encode(address.substr(0, at)));
    ReplaceAll(&filled, "%SERVER%", Encode(address.substr(at + 1)));
    return filled;
}

// Writes `answer` only on success and `error` only on failure. Any status counts as an answer, so
// a 404 returns true and the caller has to look at the status.
bool HttpGet(const std::string& url, HttpAnswer* answer, std::string* error) {
    constexpr std::string_view kScheme = "http://";
    if (url.rfind(kScheme, 0) != 0) {
        *error = "not an http URL: " + url;
        return false;
    }
    const std::size_t slash = url.find('/', kScheme.size());
    const std::string hostPort = url.substr(kScheme.size(), slash - kScheme.size());
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    InetSocketAddr address;
    if (ParseInetSocketAddr(hostPort.c_str(), &address) != 0) {
        *error = "not a host and port: " + hostPort;
        return false;
    }
    InetSocket socket;
    if (socket.Connect(address, kSocketMs) != 0 || socket.SetReadTimeout(kSocketMs) != 0 ||
        socket.SetWriteTimeout(kSocketMs) != 0) {
        *error = "cannot connect to " + hostPort;
        return false;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // A send may take only part of the request, so each turn goes on from what has been sent.
    while (sent < request.size()) {
        const int count =
            socket.Send(request.data() + sent, static_cast<std::int32_t>(request.size() - sent), kSocketMs);
        if (count <= 0) {
            *error = "the request could not be sent to " + hostPort;
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    std::string received;
    char buffer[16384];
    for (;;) {
        // The request asks for "Connection: close", so the server's closing (a count of 0) marks
        // the end of the answer. A negative count drops what has come so far.
        const int count = socket.Recv(buffer, sizeof buffer, kSocketMs);
        if (count < 0) {
            *error = "the answer of " + hostPort + " did not come";
            return false;
        }
        if (count == 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        if (received.size() > kMaxAnswer) {
            *error = "the answer of " + hostPort + " is too long";
            return false;
        }
    }
    (void)socket.Close();
    const std::size_t headEnd = received.find("\r\n\r\n");
    int status = 0;
    // "%*1[01]" takes the minor version, 0 or 1, without storing it, so the status is the single
    // field counted and 1 means a match.
    if (headEnd == std::string::npos || std::sscanf(received.c_str(), "HTTP/1.%*1[01] %3d", &status) != 1) {
        *error = "not an HTTP answer from " + hostPort;
        return false;
    }
    answer->status = status;
    answer->body = received.substr(headEnd + 4);
    return true;
}

// Appends to `periods` without clearing it, and the sort at the end covers what was there before.
// On false neither `periods` nor `window` has been touched.
bool ReadFreeBusyPeriods(const std::string& text, std::int64_t start, std::int64_t end,
                         std::vector<FreeBusyPeriod>* periods, FreeBusyWindow* window) {
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    Calendar::CalLexer lexer;
    // One FREEBUSY line a period: a busy person's answer holds more than a component's usual
    // properties (the answer's size bounds their number).
    lexer.SetMostProperties(static_cast<int>(kMaxAnswer / 16));
    std::unique_ptr<Calendar::Component> calendar(lexer.Parse(&stream, false));
    if (calendar == nullptr) {
        return false;
    }
    Calendar::Component* freeBusy = calendar->GetComponent(Calendar::kComponentVFreeBusy);
    if (freeBusy == nullptr) {
        return false;
    }
    *window = FreeBusyWindow();
    if (auto* from =
            dynamic_cast<Calendar::DateTimeValue*>(freeBusy->GetPropertyValue(Calendar::kPropertyDtStart))) {
        window->start = Seconds(from);
    }
    if (auto* to =
            dynamic_cast<Calendar::DateTimeValue*>(freeBusy->GetPropertyValue(Calendar::kPropertyDtEnd))) {
        window->end = Seconds(to);
    }
    // The range shrinks to what the calendar speaks for: asked for 100 to 500 with a window of 200
    // to 400, it becomes 200 to 400. A side the calendar does not name keeps its extreme default
    // and changes nothing.
    start = std::max(start, window->start);
    end = std::min(end, window->end);
    for (const auto& property : [&]() -> const Calendar::PropertyList& {
             // Static because the lambda returns a reference: the empty list must outlive the call
             // for the loop to run over it.
             static const Calendar::PropertyList none;
             const auto found = freeBusy->GetProperties().find(Calendar::kPropertyFreeBusy);
             return found == freeBusy->GetProperties().end() ? none : found->second;
         }()) {
        // RFC 5545 makes BUSY the default for a FREEBUSY without FBTYPE; a number outside the
        // table stays BUSY as well.
        std::string type = "BUSY";
        if (const Calendar::Parameter* parameter = property->GetParameter(Calendar::kParameterFbType)) {
            const std::int32_t word = parameter->GetEnum();
            if (word >= 0 && word < 4) {
                type = kFbTypes[word];
            }
        }
        // One FREEBUSY property may hold several periods, which hang together as a chain of
        // values.
        for (Calendar::Value* value = property->GetValue(); value != nullptr; value = value->GetNext()) {
            auto* period = dynamic_cast<Calendar::PeriodValue*>(value);
            if (period == nullptr) {
                continue;
            }
            FreeBusyPeriod found;
            found.start = Seconds(period->GetStart());
            found.end = Seconds(period->GetEnd());
            found.type = type;
            // Both ends are half-open: for 200 to 400 a period of 100 to 200 is left out. One of
            // 150 to 250 is kept with its own times, not clipped to the range.
            if (found.start < end && found.end > start) {
                periods->push_back(found);
            }
        }
    }
    std::sort(periods->begin(), periods->end(), [](const FreeBusyPeriod& a, const FreeBusyPeriod& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    return true;
}

CLSID FreeBusyProviderClass() {
    const std::string named = RegistryText(
        HKEY_LOCAL_MACHINE,
        "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook\\SchedulingInformation\\FreeBusySupport", "SMTP");
    CLSID clsid{};
    const std::u16string wide = win32::Utf8ToUtf16(named);
    if (!named.empty() && SUCCEEDED(CLSIDFromString(reinterpret_cast<LPCOLESTR>(wide.c_str()), &clsid)) &&
        clsid == sorvan::CLSID_A_IFreeBusySupport) {
        return clsid;
    }
    return sorvan::CLSID_A_IFreeBusySupport;
}

bool EnsureFreeBusyRegistered(const std::string& libraryPath, std::string* error) {
    const std::string server = RegistryText(
        HKEY_CLASSES_ROOT, "CLSID\\" + com::GuidText(sorvan::CLSID_A_IFreeBusySupport) + "\\InprocServer32",
        nullptr);
    // Compares the texts as they are, so another spelling of the same path leads to a new
    // registration.
    if (!server.empty() && server == libraryPath) {
        return true;
    }
    HMODULE library = LoadLibraryA(libraryPath.c_str());  // loaded already by MAPI: one more use
    using Plain = HRESULT();
    auto* registerServer =
        library != nullptr ? win32::ProcAs<Plain>(GetProcAddress(library, "DllRegisterServer")) : nullptr;
    // A library that does not load and one without the export both count as E_FAIL, so the error
    // below covers them together with a failed registration.
    const HRESULT hr = registerServer != nullptr ? registerServer() : E_FAIL;
    if (library != nullptr) {
        FreeLibrary(library);
    }
    if (FAILED(hr)) {
        *error = "the provider library could not be registered (" + libraryPath + ")";
        return false;
    }
    return true;
}

// Each step needs the object of the one before: provider, person's data, enumerator, blocks.
// `error` and `result` are written only on failure, and `result` is S_OK when the enumeration
// ended well but gave nothing, so the caller must go by the returned bool. Blocks are appended as
// they come, so some may be there when a later batch fails.
bool ReadProviderBlocks(const std::string& address, std::int64_t start, std::int64_t end,
                        std::vector<FreeBusyBlockSpan>* blocks, std::string* error, long* result) {
    sorvan::IFreeBusySupport* made = nullptr;
    HRESULT hr = CoCreateInstance(FreeBusyProviderClass(), nullptr, CLSCTX_INPROC_SERVER,
                                  sorvan::IID_IFreeBusySupport, reinterpret_cast<void**>(&made));
    // Takes the pointer before `hr` is looked at, so that each return below leaves it to the
    // holder; the data and the enumerator are handled the same way.
    const sorvan::Holder<sorvan::IFreeBusySupport> support(made);
    if (FAILED(hr) || support == nullptr) {
        *error = "the free/busy provider could not be made";
        *result = FAILED(hr) ? hr : E_FAIL;
        return false;
    }
    const std::u16string wide = win32::Utf8ToUtf16(address);
    const auto* text = reinterpret_cast<const WCHAR*>(wide.c_str());
    const auto* type = reinterpret_cast<const WCHAR*>(u"SMTP");
    // The identifier is made in two calls: the first, without a buffer, is for the size, the
    // second fills the bytes. The first call's result can be ignored because a size still 0 is
    // caught below. The address serves as display name too.
    ULONG size = 0;
    (void)sorvan::CreateOneOffEntryId(text, type, text, &size, nullptr);
    std::vector<BYTE> id(size);
    if (size == 0 || FAILED(sorvan::CreateOneOffEntryId(text, type, text, &size, id.data()))) {
        *error = "no one-off identifier for " + address;
        *result = E_INVALIDARG;
        return false;
    }
    sorvan::FBUser user{size, reinterpret_cast<LPENTRYID>(id.data()), 0, 0};
    sorvan::IFreeBusyData* loaded = nullptr;
    // The result for the one person, apart from that of the call. It starts as a failure, so a
    // provider that leaves it unwritten is not taken for a success.
    HRESULT status = E_FAIL;
    ULONG read = 0;
    hr = support->LoadFreeBusyData(1, &user, &loaded, &status, &read);
    const sorvan::Holder<sorvan::IFreeBusyData> data(loaded);
    if (FAILED(hr) || FAILED(status) || read != 1 || data == nullptr) {
        *error = "the free/busy provider has no data of " + address;
        *result = FAILED(hr) ? hr : status;
        return false;
    }
    sorvan::IEnumFBBlock* enumerated = nullptr;
    hr = data->EnumBlocks(&enumerated, ToFileTime(start), ToFileTime(end));
    const sorvan::Holder<sorvan::IEnumFBBlock> enumerator(enumerated);
    if (FAILED(hr) || enumerator == nullptr) {
        *error = "the free/busy provider enumerates no blocks of " + address;
        *result = FAILED(hr) ? hr : E_FAIL;
        return false;
    }
    for (;;) {
        sorvan::FBBlock_1 batch[kProviderBatch] = {};
        LONG fetched = 0;
        hr = enumerator->Next(kProviderBatch, batch, &fetched);
        // The rows are taken before `hr` is looked at, because a COM enumerator returns S_FALSE
        // along with its last, partly filled batch. The second condition keeps the index inside
        // the array whatever count comes back.
        for (LONG i = 0; i < fetched && i < kProviderBatch; ++i) {
            // Blocks count minutes since 1601: 194074560 * 60 - 11644473600 = 0, the start of
            // 1970. The widening comes before the product, which does not fit 32 bits.
            blocks->push_back({static_cast<std::int64_t>(batch[i].m_tmStart) * 60 - kEpochDifference,
                               static_cast<std::int64_t>(batch[i].m_tmEnd) * 60 - kEpochDifference,
                               static_cast<int>(batch[i].m_fbstatus)});
        }
        if (hr != S_OK) {
            break;
        }
    }
    if (FAILED(hr) || blocks->empty()) {
        *error = "No information available";
        *result = FAILED(hr) ? hr : S_OK;
        return false;
    }
    return true;
}

// The number of fields read and the text's length must agree, which forces leading zeros:
// "2026-1-5" gives three fields but has 8 characters, not 10, and is refused. `seconds` is left
// alone on false.
bool ParseLookupDate(const std::string& text, std::int64_t* seconds) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Room for three characters and the terminator, so that a longer ending such as "+01:00" is
    // seen as "+01" and refused, not taken for "Z".
    char tail[4] = {};
    int read = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%3s", &year, &month, &day, &hour, &minute,
                           &second, tail);
    const bool shapes = (read == 3 && text.size() == 10) || (read == 5 && text.size() == 16) ||
                        (read == 6 && text.size() == 19) ||
                        (read == 7 && std::string(tail) == "Z" && text.size() == 20);
    if (!shapes || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59 || year < 1970 || year > 2900) {
        return false;
    }
    // Fields that were not read are 0, so a bare date means midnight. tm counts years from 1900
    // and months from 0: 2026-12-15 becomes 126, 11, 15. timegm reads them as UTC whatever the
    // local zone.
    std::tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    *seconds = static_cast<std::int64_t>(::timegm(&fields));
    return true;
}

}  // namespace sorvan::cli
