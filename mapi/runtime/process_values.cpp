#include "mapi/runtime/process_values.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "lib/base/text/format.h"
#include "mapi/runtime/branding.h"
#include "platform/win32/random.h"

namespace sorvan {

namespace {

// The version CMake sets once; a text that does not parse (which the build would not give)
// leaves zeroes rather than a made-up number.
ClientVersion BuiltVersion() {
    return ParseProductVersion(SORVAN_PRODUCT_VERSION).value_or(ClientVersion{});
}

std::atomic<HWND> g_mainWindow{nullptr};

std::uint32_t DrawInstanceNumber() {
    unsigned int value = 0;
    if (rand_s(&value) != 0) {
        // Without the system's generator the number only has to differ between processes.
        value = static_cast<unsigned int>(::getpid()) ^
                static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return value % 65535u + 1u;
}

std::string DescribeSystem() {
    utsname names{};
    if (::uname(&names) != 0) {
        return "unknown system";
    }
    return FormatToString("%s %s %s", names.sysname, names.release, names.machine);
}

}  // namespace

const std::string& ProductTitle() {
    static const std::string title = "Sorvan Outlook Connector";
    return title;
}

const std::string& ProductString() {
    static const std::string text = "Sorvan Connector";
    return text;
}

const std::string& ProductText() {
    static const std::string text = FormatVersionBanner(GetClientVersion());
    return text;
}

const ClientVersion& GetClientVersion() {
    static const ClientVersion version = BuiltVersion();
    return version;
}

std::uint32_t ProcessInstanceNumber() {
    static const std::uint32_t number = DrawInstanceNumber();
    return number;
}

const std::string& SystemInformationText() {
    static const std::string text = DescribeSystem();
    return text;
}

HWND MainWindow() {
    return g_mainWindow.load(std::memory_order_acquire);
}

void SetMainWindow(HWND window) {
    g_mainWindow.store(window, std::memory_order_release);
}

RecursiveMutex& ProcessMutex() {
    static RecursiveMutex mutex;
    return mutex;
}

}  // namespace sorvan
