/*
 * Asks for a logon password on the terminal and puts it into the service's property values. The
 * logon dialog checks that input and error output are terminals, builds a prompt from the
 * profile's user and server, reads a line with echo off and stores it as UTF-16 in memory tied to
 * the values. A line that is empty or was not finished counts as the user's cancel.
 */
#include "tools/sorvan/logon_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mapi/protocol/runtime/service_props.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {

namespace {

// Restores the terminal's settings when it leaves scope.
class EchoOff {
public:
    // ECHONL goes too, since it would echo the line end even without ECHO. ICANON stays on so that
    // the terminal itself handles erasing. TCSAFLUSH drops what was typed before the echo was off.
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0) {
            return;
        }
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        quiet.c_lflag |= ICANON;
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    // Restores only what the constructor managed to change; otherwise `saved_` may never have been
    // filled.
    ~EchoOff() {
        if (active_) {
            (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool Active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Goes on after a partial write or a signal; any other failure ends it silently, so a lost prompt
// does not stop the reading.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A value's text for the prompt, control characters shown as '?' (the profile's text must not
// steer the terminal).
std::string PromptText(const SPropValue* values, int index) {
    // The tag is checked before the union is read as a string: MAPI marks a missing property by an
    // error type in its tag, and the value then holds no pointer.
    if (values[index].ulPropTag != kServicePropTags[index] || values[index].Value.lpszW == nullptr) {
        return "?";
    }
    std::string text = win32::Utf16ToUtf8(win32::WideView(values[index].Value.lpszW));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

// True only for a line ended by Enter, possibly an empty one. End of input, a read error or an
// overlong line gives false, with `line` wiped and empty.
bool ReadHiddenLine(int input, int output, const std::string& prompt, std::string* line) {
    line->clear();
    if (::isatty(input) == 0) {
        return false;
    }
    // Comes before the prompt, so that nothing typed in answer to it is shown.
    EchoOff echo(input);
    if (!echo.Active()) {
        return false;
    }
    WriteAll(output, prompt);
    bool ended = false;
    while (!ended) {
        char c = 0;
        // One byte at a time, so that input behind the line end stays unread.
        const ssize_t n = ::read(input, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (c == '\n') {
            ended = true;
        } else if (line->size() >= kMaxPasswordLine) {
            // Too long: the rest of the typed input is thrown away, not read as what comes next.
            (void)::tcflush(input, TCIFLUSH);
            break;
        } else {
            line->push_back(c);
        }
    }
    // The user's Enter was not echoed.
    WriteAll(output, "\n");
    if (ended && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    if (!ended) {
        std::memset(line->data(), 0, line->size());
        line->clear();
    }
    return ended;
}

HRESULT PromptLogonPassword(int input, int output, LPSPropValue values) {
    if (values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::string prompt =
        "Password for " + PromptText(values, kUserAccountName) + " on " + PromptText(values, kServerName) + ": ";
    std::string typed;
    if (!ReadHiddenLine(input, output, prompt, &typed) || typed.empty()) {
        return MAPI_E_USER_CANCEL;
    }
    std::u16string password = win32::Utf8ToUtf16(typed);
    std::memset(typed.data(), 0, typed.size());
    // Counts the terminator: 8 UTF-16 units need (8 + 1) * 2 = 18 bytes.
    const ULONG bytes = static_cast<ULONG>((password.size() + 1) * sizeof(char16_t));
    void* copy = nullptr;
    // Tied to `values`, which must itself be a MAPI allocation, so the copy is freed with it. If
    // this fails, the password's entry stays as it was.
    HRESULT hr = MAPIAllocateMore(bytes, values, &copy);
    if (SUCCEEDED(hr)) {
        std::memcpy(copy, password.c_str(), bytes);
        values[kUserPassword].ulPropTag = PR_USER_PASSWORD;
        values[kUserPassword].Value.lpszW = static_cast<LPWSTR>(copy);
    }
    std::memset(password.data(), 0, password.size() * sizeof(char16_t));
    return hr;
}

// Shows nothing: the first call accepts the settings as they are, and later ones on the same
// object cancel, so a caller that keeps asking comes to an end.
HRESULT CommandLineDialogs::ShowServiceConfigDialog(ServiceUIContext&) {
    return configRuns_++ == 0 ? S_OK : MAPI_E_USER_CANCEL;
}

HRESULT CommandLineDialogs::ShowServiceLogonDialog(ServiceUIContext& ui) {
    if (ui.values == nullptr || ::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
        return MAPI_E_USER_CANCEL;
    }
    return PromptLogonPassword(STDIN_FILENO, STDERR_FILENO, *ui.values);
}

}  // namespace sorvan::cli
