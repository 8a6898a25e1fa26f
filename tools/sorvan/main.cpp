// sorvan: the main job's command line (cli.h). Starts what the layers below need (the thread
// system, the TLS library), runs the command line and stops them again. No exception leaves it:
// one that escapes a verb is named on standard error and the exit status is 1.
#include <cstdio>
#include <exception>

#include "lib/base/thread/thread.h"
#include "lib/base/tls/tls_library.h"
#include "tools/sorvan/cli.h"

int main(int argc, char** argv) {
    sorvan::InitThreadSystem();
    int result = sorvan::cli::kExitFailed;
    if (sorvan::TlsLibraryInit() != 0) {
        std::fprintf(stderr, "sorvan: the TLS library did not start\n");
    } else {
        try {
            result = sorvan::cli::RunCommandLine(argc, argv);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "sorvan: stopped by an unexpected error: %s\n", failure.what());
            result = sorvan::cli::kExitFailed;
        } catch (...) {
            std::fprintf(stderr, "sorvan: stopped by an unexpected error\n");
            result = sorvan::cli::kExitFailed;
        }
    }
    sorvan::Thread::WaitForThreads(0, 5000);
    sorvan::ShutdownThreadSystem();
    return result;
}
