// Version blocks read from any file: the input, behind a marker, is written to a file that the
// version queries then read; nothing may read outside the file's bytes or the block, and every
// value a query returns lies inside the block.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/utf.h"
#include "platform/win32/version.h"

namespace {

// The file the queries read, removed when the run ends so that runs leave nothing in /tmp.
struct ScratchFile {
    const std::string path = "/tmp/version_block_fuzz." + std::to_string(::getpid());
    ~ScratchFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile scratch;
    const std::string& path = scratch.path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << SORVAN_VERSION_BLOCK_MARKER;
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::u16string name = win32::Utf8ToUtf16(path);
    const DWORD blockSize = GetFileVersionInfoSizeW(name.c_str(), nullptr);
    if (blockSize == 0) {
        return 0;
    }
    std::vector<std::uint8_t> block(blockSize);
    if (!GetFileVersionInfoW(name.c_str(), 0, blockSize, block.data())) {
        std::abort();
    }
    for (const char16_t* query : {u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\ProductVersion",
                                  u"\\StringFileInfo\\", u"\\"}) {
        LPVOID value = nullptr;
        UINT length = 0;
        if (VerQueryValueW(block.data(), query, &value, &length)) {
            const auto* at = static_cast<const std::uint8_t*>(value);
            if (at < block.data() || at + length > block.data() + block.size()) {
                std::abort();
            }
        }
    }
    return 0;
}
