// A process that mounts a small model tree on a drive letter and keeps it until it is killed;
// the mount tests kill it with SIGKILL and look for what it leaves.
//   rido_mount_child LIBRARY_FOLDER LETTER
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/base/thread/thread.h"
#include "lib/fuse/testing/model_tree.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rido_mount_child LIBRARY_FOLDER LETTER\n");
        return 2;
    }
    sorvan::InitThreadSystem();
    sorvan::Rido::test::SetLibraryFolder(argv[1]);
    sorvan::Rido::testing::Model model;
    model.Put("child.txt", false, "from the child");
    auto* engine = new sorvan::Rido::testing::ModelEngine(&model);
    const std::string drive = std::string(argv[2]) + ":";
    if (engine->Start(drive.c_str(), false, 1000) != 0) {
        std::printf("failed %u\n", engine->LastError());
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) {
        ::sleep(1);
    }
    return 0;
}
