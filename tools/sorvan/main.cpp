// sorvan: the main job's command line (cli.h). Starts what the layers below need (the thread
// system, the TLS library), runs the command line and stops them again.
#include <cstdio>

#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "tools/sorvan/cli.h"

int main(int argc, char** argv) {
    sorvan::InitThreadSystem();
    int result = sorvan::cli::kExitFailed;
    if (sorvan::TlsLibraryInit() != 0) {
        std::fprintf(stderr, "sorvan: the TLS library did not start\n");
    } else {
        result = sorvan::cli::RunCommandLine(argc, argv);
    }
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return result;
}
