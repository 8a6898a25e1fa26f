// The upgrade task's reading of the server's offer: a head line (name and size from arbitrary
// bytes) and then a package stream that is short, exact or long. A download that succeeds must
// have written exactly the size the head named, under a plain name inside the folder; one that
// fails must leave the folder empty.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/base/stream/memory_stream.h"
#include "mapi/addin/upgrade_package.h"
#include "mapi/addin/upgrade_task.h"

namespace {

namespace fs = std::filesystem;

const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "sorvan-upgrade-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return pattern + "/";
    }();
    return folder;
}

std::size_t FilesIn(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > (1u << 16)) {
        return 0;
    }
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string& folder = Folder();
    UpgradeHead head;
    const std::size_t lineEnd = bytes.find("\r\n");
    const bool headReads = lineEnd != std::string::npos && lineEnd + 2 <= kUpgradeHeadRead &&
                           ReadUpgradeHead(std::string_view(bytes).substr(0, lineEnd + 2), &head);
    MemoryStream reply(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    UpgradeReport report;
    const int result = DownloadUpgradePackage(&reply, folder, &report);
    if (result == 0) {
        fuzz::Check(headReads && IsPlainFileName(head.name));
        fuzz::Check(report.package == folder + head.name);
        fuzz::Check(static_cast<std::int64_t>(fs::file_size(report.package)) == head.size);
        fuzz::Check(static_cast<std::int64_t>(bytes.size() - head.dataAt) >= head.size);
        fuzz::Check(FilesIn(folder) == 1);
    } else {
        fuzz::Check(report.package.empty());
        fuzz::Check(FilesIn(folder) == 0);
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove(entry.path());
    }
    return 0;
}
