// Template names and languages from hostile input: OpenTemplate opens only files under
// "templates/<language>/" of its base directory, never one outside it.
//
// The base directory (made once, in a temporary directory) holds templates in two languages,
// a secret beside "templates" and one inside it; every template starts with "TEMPLATE".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/file/template_file.h"

namespace {

std::string g_base;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void WriteFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

const char* BaseDirectory() {
    return g_base.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/template_fuzz.XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
    g_base = pattern;
    for (const char* directory :
         {"/templates", "/templates/default", "/templates/fr", "/templates/default/sub"}) {
        Check(mkdir((g_base + directory).c_str(), 0700) == 0);
    }
    WriteFile(g_base + "/secret", "SECRET outside");
    WriteFile(g_base + "/templates/secret", "SECRET inside templates");
    WriteFile(g_base + "/templates/default/welcome.txt", "TEMPLATE default welcome");
    WriteFile(g_base + "/templates/default/sub/deep.txt", "TEMPLATE default deep");
    WriteFile(g_base + "/templates/fr/welcome.txt", "TEMPLATE fr welcome");
    sorvan::SetTemplateDirectoryCallback(BaseDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sorvan;
    if (size > 600) {
        return 0;
    }
    // "name", or "name" NUL "language"; the language ends at the next NUL.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string name = input.substr(0, cut);
    const bool hasLanguage = cut != std::string::npos;
    const std::string language = hasLanguage ? std::string(input.c_str() + cut + 1) : std::string();
    File* file = OpenTemplate(name.c_str(), hasLanguage ? language.c_str() : nullptr);
    if (file == nullptr) {
        return 0;
    }
    char text[64] = {};
    const std::int32_t read = file->Read(text, sizeof text - 1);
    ReleaseStream(file);
    // A directory opens but reads nothing; a file must be a template.
    Check(read <= 0 || std::strncmp(text, "TEMPLATE", 8) == 0);
    return 0;
}
