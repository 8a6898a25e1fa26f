// The engine through the kernel: a model tree mounted with libdokan.so over FUSE on a drive
// letter's folder (a temporary folder named in the registry file), used by the system's tools,
// Python and threads of this test. Needs /dev/fuse: skipped without it, except under CI.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/testing/log_capture.h"
#include "lib/fuse/engine.h"
#include "lib/fuse/testing/model_tree.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/scoped_environment.h"

// libfuse keeps a few blocks of its worker threads to the end of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfuse3.so\n";
}

namespace sorvan::Rido {
namespace {

using testing::Model;
using testing::ModelEngine;

struct Output {
    int status;
    std::string text;
};

Output Shell(const std::string& command) {
    Output out{-1, {}};
    FILE* pipe = ::popen(("exec 2>&1; " + command).c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Bounded at 30 s: the kernel lets go of a dead process's mount once the process is gone, which a
// loaded machine has taken more than 5 s to finish for a sanitized child.
bool WaitMounted(const std::string& folder, bool mounted) {
    for (int i = 0; i < 3000; ++i) {
        if (win32::IsMountPoint(folder) == mounted) {
            return true;
        }
        ::usleep(10000);
    }
    return false;
}

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

struct Library {
    const char* name;
    int version;
};

// The folder of the library built for an interface version.
std::string LibraryFolder(int version) {
    const std::string file = version == 600 ? SORVAN_DOKAN_V600 : version == 387 ? SORVAN_DOKAN_V387 : SORVAN_DOKAN_V372;
    return std::filesystem::path(file).parent_path().string();
}

class MountTest : public ::testing::TestWithParam<Library> {
protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") {
                FAIL() << "/dev/fuse is missing";
            }
            GTEST_SKIP() << "/dev/fuse is missing";
        }
        char folder[] = "/tmp/rido-mount-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        mount_ = folder_ + "/drive-k";
        // Both copies of the platform (this test's and the library's, which stays loaded and
        // keeps the name it first read) read the same registry file.
        environment_.Set("SORVAN_REGISTRY_FILE", RegistryPath());
        win32::SetRegistryFile(RegistryPath());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, win32::kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "K:", 0, REG_SZ, reinterpret_cast<const BYTE*>(mount_.c_str()),
                                 static_cast<DWORD>(mount_.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        win32::test::SetSleepHook([](DWORD) { return DWORD{0}; });
        test::ResetBinding();
        test::SetLibraryFolder(LibraryFolder(GetParam().version));

        model_.Put("readme.txt", false, "hello from the drive\n");
        model_.Put("docs/a.txt", false, "alpha\n");
        model_.Put("docs/sub/b.txt", false, "beta\n");
        model_.Put("docs/empty", false, "");
        model_.Put("lock.txt", false, "12", true);
        engine_ = std::make_unique<ModelEngine>(&model_);
    }

    void TearDown() override {
        if (engine_ != nullptr) {
            engine_->Stop();
            engine_.reset();
        }
        if (!mount_.empty()) {
            if (!WaitMounted(mount_, false)) {
                ADD_FAILURE() << "still mounted";
                Shell("umount -l " + Quote(mount_));
            }
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
        win32::test::SetSleepHook(nullptr);
        test::ResetBinding();
        test::SetLibraryFolder("");
        win32::SetRegistryFile("");
        ::unlink(RegistryPath().c_str());
    }

    static std::string RegistryPath() {
        static const std::string path = "/tmp/rido-mount-" + std::to_string(::getpid()) + ".reg";
        return path;
    }

    void Mount() {
        ASSERT_EQ(engine_->Start("K:", false, 0), 0);
        ASSERT_TRUE(WaitMounted(mount_, true));
    }

    std::string folder_;
    std::string mount_;
    win32::test::ScopedEnvironment environment_;
    Model model_;
    std::unique_ptr<ModelEngine> engine_;
};

TEST_P(MountTest, ToolsSeeTheTree) {
    Mount();
    const std::string m = Quote(mount_);
    EXPECT_EQ(Shell("ls " + m).text, "docs\nlock.txt\nreadme.txt\n");
    EXPECT_EQ(Shell("ls -a " + m + "/docs").text, ".\n..\na.txt\nempty\nsub\n");
    EXPECT_EQ(Shell("stat -c '%A %s' " + m + "/readme.txt " + m + "/lock.txt " + m + "/docs").text,
              "-r--r--r-- 21\n-rw-r--r-- 2\ndr-xr-xr-x 0\n");
    EXPECT_EQ(Shell("cat " + m + "/readme.txt " + m + "/docs/sub/b.txt").text, "hello from the drive\nbeta\n");
    EXPECT_EQ(Shell("cd " + m + " && find . | sort").text,
              ".\n./docs\n./docs/a.txt\n./docs/empty\n./docs/sub\n./docs/sub/b.txt\n./lock.txt\n./readme.txt\n");
    EXPECT_EQ(Shell("ls " + m + "/nothing").status, 2);
    EXPECT_EQ(Shell("stat -f -c %l " + m).text, "255\n");
    // A copy of the tree holds the same bytes.
    const Output copy = Shell("cp -r " + m + "/docs " + Quote(folder_ + "/copy") + " && cat " +
                              Quote(folder_ + "/copy/sub/b.txt") + " " + Quote(folder_ + "/copy/a.txt"));
    EXPECT_EQ(copy.status, 0) << copy.text;
    EXPECT_EQ(copy.text, "beta\nalpha\n");
    // Python's walk.
    const Output walk = Shell("/usr/bin/python3 -c \"import os,sys\n"
                              "for top, dirs, files in sorted(os.walk(sys.argv[1])):\n"
                              "    print(os.path.relpath(top, sys.argv[1]), sorted(dirs), sorted(files))\" " +
                              m);
    EXPECT_EQ(walk.text,
              ". ['docs'] ['lock.txt', 'readme.txt']\n"
              "docs ['sub'] ['a.txt', 'empty']\n"
              "docs/sub [] ['b.txt']\n");
}

TEST_P(MountTest, WritesWhereAllowedAndRefusesTheRest) {
    Mount();
    const std::string m = Quote(mount_);
    EXPECT_EQ(Shell("echo 5 > " + m + "/lock.txt && cat " + m + "/lock.txt").text, "5\n");
    EXPECT_EQ(Shell("printf X | dd of=" + m + "/lock.txt bs=1 seek=1 conv=notrunc status=none && cat " + m +
                    "/lock.txt")
                  .text,
              "5X");
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    const std::string readme = mount_ + "/readme.txt";
    const Case cases[] = {
        {"create", [&] { return ::open((mount_ + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); }},
        {"create or open", [&] { return ::open((mount_ + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return ::mkdir((mount_ + "/newdir").c_str(), 0755); }},
        {"unlink", [&] { return ::unlink(readme.c_str()); }},
        {"rmdir", [&] { return ::rmdir((mount_ + "/docs/sub").c_str()); }},
        {"rename", [&] { return ::rename(readme.c_str(), (mount_ + "/moved.txt").c_str()); }},
        {"write a read-only file", [&] { return ::open(readme.c_str(), O_WRONLY); }},
        {"truncate a read-only file", [&] { return ::truncate(readme.c_str(), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        const int r = c.call();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EACCES);
        if (r >= 0 && r != 0) {
            ::close(r);
        }
    }
    EXPECT_EQ(Shell("cat " + m + "/readme.txt").text, "hello from the drive\n");
}

INSTANTIATE_TEST_SUITE_P(Libraries, MountTest,
                         ::testing::Values(Library{"v600", 600}, Library{"v387", 387}, Library{"v372", 372}),
                         [](const ::testing::TestParamInfo<Library>& info) { return std::string(info.param.name); });

class MountTrafficTest : public MountTest {};

// Walks the tree over and over, reading every file, until told to stop; counts what it did.
void Walker(const std::string& root, std::atomic<bool>* stop, std::atomic<int>* files, std::atomic<int>* odd) {
    while (!*stop) {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(root, error), end;
        for (; !error && it != end; it.increment(error)) {
            if (it->is_regular_file(error)) {
                std::ifstream in(it->path());
                std::stringstream content;
                content << in.rdbuf();
                ++*files;
            }
        }
        if (error && error.value() != ENOENT && error.value() != ENOTCONN && error.value() != ENODEV) {
            ++*odd;
        }
    }
}

TEST_P(MountTrafficTest, ReadersWalkWhileTheTreeRefills) {
    model_.refillMs = 100;
    for (int i = 0; i < 20; ++i) {
        model_.Put("gen/" + std::to_string(i), false, std::string(100, 'x'));
    }
    Mount();
    std::atomic<bool> stop{false};
    std::atomic<int> files{0};
    std::atomic<int> odd{0};
    std::vector<std::thread> walkers;
    for (int i = 0; i < 32; ++i) {
        walkers.emplace_back(Walker, mount_, &stop, &files, &odd);
    }
    // The tree changes every 100 ms.
    for (int round = 0; round < 15; ++round) {
        model_.Remove("gen/" + std::to_string(round));
        model_.Put("gen/" + std::to_string(100 + round), false, std::string(round, 'y'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread& walker : walkers) {
        walker.join();
    }
    EXPECT_GT(files.load(), 32);
    EXPECT_EQ(odd.load(), 0);
}

TEST_P(MountTrafficTest, StopDuringTrafficReturns) {
    Mount();
    std::atomic<bool> stop{false};
    std::atomic<int> files{0};
    std::atomic<int> odd{0};
    std::vector<std::thread> walkers;
    for (int i = 0; i < 8; ++i) {
        walkers.emplace_back(Walker, mount_, &stop, &files, &odd);
    }
    while (files < 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(engine_->Stop(), 0);
    const auto took = std::chrono::steady_clock::now() - began;
    stop = true;
    for (std::thread& walker : walkers) {
        walker.join();
    }
    EXPECT_FALSE(engine_->Mounted());
    EXPECT_TRUE(WaitMounted(mount_, false));
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Starts the mount child on K: and waits until its drive serves; its process number, 0 on failure.
pid_t StartMountChild(const std::string& library, const std::string& mount) {
    const std::string program = SORVAN_MOUNT_CHILD;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), library.c_str(), "K", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0) {
        return 0;
    }
    if (!WaitMounted(mount, true)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 0;
    }
    return child;
}

// The process numbers of `parent`'s children named `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (line.substr(open + 1, close - open - 1) == name && (rest >> state >> ppid) && ppid == parent) {
            found.push_back(static_cast<pid_t>(std::stol(pid)));
        }
    }
    return found;
}

TEST_P(MountTrafficTest, AKilledProcessLeavesNoMount) {
    const pid_t child = StartMountChild(LibraryFolder(GetParam().version), mount_);
    ASSERT_GT(child, 0);
    EXPECT_EQ(Shell("cat " + Quote(mount_ + "/child.txt")).text, "from the child");
    // Another process's drive is refused before the library is asked.
    {
        sorvan::testing::ScopedLogCapture capture;
        EXPECT_EQ(engine_->Start("K:", false, 1000), -1);
        EXPECT_EQ(::GetLastError(), HE_DOKAN_DRIVE);
        bool told = false;
        for (const auto& line : capture.Lines()) {
            told = told || line.text == "Drive K: is already mounted by another process";
        }
        EXPECT_TRUE(told);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The mount helper's auto_unmount removes the mount of a dead process, unless it looked while
    // the process was still dying; the dead mount it then leaves is no drive, and the next start
    // takes the letter over.
    EXPECT_EQ(GetDriveTypeW(u"K:"), UINT{DRIVE_NO_ROOT_DIR});
    Mount();
    EXPECT_EQ(Shell("cat " + Quote(mount_ + "/readme.txt")).text, "hello from the drive\n");
}

// The helper's miss made sure of: its helper killed first, the child's drive stays behind dead
// (ENOTCONN). The drive's type says no drive and detaches it; a start on the letter serves.
TEST_P(MountTrafficTest, ADeadDriveLeftBehindIsTakenOver) {
    const pid_t child = StartMountChild(LibraryFolder(GetParam().version), mount_);
    ASSERT_GT(child, 0);
    const std::vector<pid_t> helpers = ChildrenNamed(child, "fusermount3");
    ASSERT_EQ(helpers.size(), 1u) << "the mount's auto_unmount helper";
    ::kill(helpers[0], SIGKILL);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Reaped by init, not by us: wait until the helper is gone before looking at the mount.
    for (int i = 0; i < 3000 && ::kill(helpers[0], 0) == 0; ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(win32::IsMountPoint(mount_)) << "without its helper a dead process's mount stays";
    EXPECT_NE(Shell("cat " + Quote(mount_ + "/child.txt")).text, "from the child");
    EXPECT_EQ(GetDriveTypeW(u"K:"), UINT{DRIVE_NO_ROOT_DIR});
    EXPECT_TRUE(WaitMounted(mount_, false));
    Mount();
    EXPECT_EQ(Shell("cat " + Quote(mount_ + "/readme.txt")).text, "hello from the drive\n");
}

INSTANTIATE_TEST_SUITE_P(Libraries, MountTrafficTest, ::testing::Values(Library{"v600", 600}),
                         [](const ::testing::TestParamInfo<Library>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvan::Rido
