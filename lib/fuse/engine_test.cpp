// The engine without a kernel: bound to the stand-in library (testing/fake_dokan.cpp) in each of
// its variants, its operations driven through each interface version's table.
#include "lib/fuse/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/testing/log_capture.h"
#include "lib/fuse/testing/fake_dokan.h"
#include "lib/fuse/testing/model_tree.h"
#include "platform/dokan/dokan.h"
#include "platform/win32/drives.h"
#include "platform/win32/registry.h"
#include "platform/win32/test_hooks.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan::Rido {
namespace {

using testing::Model;
using testing::ModelEngine;

std::string FakeFolder(const char* variant) {
    const std::filesystem::path v600(SORVAN_FAKE_DOKAN_V600);
    return (v600.parent_path().parent_path() / variant).string();
}

// Reaches into the library copy that is already in the process, so it has to be called after an
// engine has bound this variant; before that the answer is null.
FakeDokanState* FakeState(const char* variant) {
    const std::string path = FakeFolder(variant) + "/libdokan.so";
    // RTLD_NOLOAD finds a loaded library without loading it. A plain dlopen could bring in the
    // library by itself and hide that the engine never did.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    // A handle got with RTLD_NOLOAD still counts as a reference and is given back below. The
    // function pointer stays usable because another reference keeps the library loaded.
    auto function = reinterpret_cast<FakeDokanStateFunction>(::dlsym(handle, "FakeDokan"));
    ::dlclose(handle);
    return function != nullptr ? function() : nullptr;
}

// Binds the engine to a variant for one test, with short sleeps and a registry file of its own.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's in place, so this must be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/rido-engine-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        win32::SetRegistryFile(folder_ + "/registry.reg");
        // The hook takes the place of sleeping: it adds up what was asked for and returns at once,
        // so waits of whole seconds cost a test no time. The counters are atomic because the
        // sleeping code may be on another thread than the test.
        win32::test::SetSleepHook([this](DWORD ms) {
            sleptMs_ += ms;
            ++sleeps_;
            return DWORD{0};
        });
    }
    // The sleep hook captures the fixture and must go before the fixture does. ResetBinding allows
    // no running engine, so a test's engines have to be stopped by now; those local to a test body
    // are already destroyed.
    void TearDown() override {
        win32::test::SetSleepHook(nullptr);
        test::ResetBinding();
        test::SetLibraryFolder("");
        win32::SetRegistryFile("");
        std::system(("rm -rf " + folder_).c_str());
    }
    // The binding belongs to the process and outlives an engine. Without the reset, the next Start
    // would keep the library bound earlier and never look into the new folder.
    void Use(const char* variant) {
        test::ResetBinding();
        test::SetLibraryFolder(FakeFolder(variant));
    }

    std::string folder_;
    // Sums of the milliseconds and calls asked of the hook, not of time that passed. They run from
    // SetUp on, so a test that measures one call sets them to zero first.
    std::atomic<DWORD> sleptMs_{0};
    std::atomic<int> sleeps_{0};
};

// A library whose number lies between two interfaces gets the lower one: v599 is bound as 387 and
// v386 as 372. Stop's way of unmounting is checked along with the binding, since it depends on the
// bound library.
TEST_F(EngineTest, BindsTheVersionTheLibraryNames) {
    struct Case {
        const char* variant;
        int version;
        bool removesMountPoint;
    };
    // The "no-remove" variant binds as 600 like "v600" and is still unmounted by letter, so the
    // version number alone does not decide which call Stop makes.
    const Case cases[] = {
        {"v600", 600, true}, {"v599", 387, false}, {"v387", 387, false},
        {"v386", 372, false}, {"v372", 372, false}, {"no-remove", 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Use(c.variant);
        // Declared before the engine, which is given its address, so that it is destroyed after
        // it. The other tests keep the same order.
        Model model;
        ModelEngine engine(&model);
        // The letter is lower case on purpose: the expectations below all want 'Q', which shows
        // that the engine raises it before the library sees it.
        ASSERT_EQ(engine.Start("q:", false, 0), 0);
        EXPECT_EQ(Engine::BoundVersion(), c.version);
        FakeDokanState* state = FakeState(c.variant);
        ASSERT_NE(state, nullptr);
        // With a wait of 0, Start returns without looking at the loop, so the test polls for it:
        // 500 rounds of 2 ms, about a second. usleep really sleeps here, as the hook covers the
        // win32 sleep alone.
        for (int i = 0; i < 500 && !state->running; ++i) {
            ::usleep(2000);
        }
        ASSERT_TRUE(state->running);
        // The options pointer is untyped and its layout follows the bound version, so the cast is
        // right for 600 alone.
        if (c.version == 600) {
            auto* options = static_cast<dokan::DOKAN_OPTIONS_600*>(state->options);
            EXPECT_EQ(options->Version, 600);
            EXPECT_EQ(std::u16string(options->MountPoint), u"Q:\\");
            // The engine's address travels through the library in this field.
            EXPECT_EQ(options->GlobalContext, reinterpret_cast<std::uintptr_t>(&engine));
        } else {
            // 0.3.8.7 and 0.3.7.2 both begin with the letter.
            EXPECT_EQ(*static_cast<WCHAR*>(state->options), u'Q');
        }
        EXPECT_EQ(engine.Stop(), 0);
        EXPECT_FALSE(engine.Mounted());
        // Exactly one of the two unmount calls is made, and once: by mount point where the library
        // allows it, else by letter.
        EXPECT_EQ(state->removeCalls, c.removesMountPoint ? 1 : 0);
        EXPECT_EQ(state->unmountCalls, c.removesMountPoint ? 0 : 1);
        if (c.removesMountPoint) {
            EXPECT_EQ(state->removedMountPoint, u"Q:\\");
        } else {
            EXPECT_EQ(state->unmountLetter, u'Q');
        }
        EXPECT_EQ(engine.Root(), nullptr) << "the unmount takes the tree down";
    }
}

// A failed binding is not remembered: the second Start tries again, fails with the same code and
// logs its line again.
TEST_F(EngineTest, ALibraryThatCannotBeBoundFailsEveryStart) {
    sorvan::testing::ScopedLogCapture capture;
    struct Case {
        const char* variant;
        std::uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {"missing", HE_DOKAN_NOT_FOUND, "Unable to load dokan.dll library ("},
        {"no-main", HE_DOKAN_SYMBOL_NOT_FOUND, "Invalid dokan.dll library (missing DokanMain function)"},
        {"no-unmount", HE_DOKAN_SYMBOL_NOT_FOUND, "Invalid dokan.dll library (missing DokanUnmount function)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        Use(c.variant);
        Model model;
        ModelEngine engine(&model);
        // The last error is cleared in each round, so a code left by the first attempt cannot pass
        // for the second one's.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ::SetLastError(0);
            EXPECT_EQ(engine.Start("Q:", false, 1000), -1);
            EXPECT_EQ(::GetLastError(), c.code);
            EXPECT_EQ(engine.LastError(), c.code);
            EXPECT_EQ(Engine::BoundVersion(), 0) << "tried again at the next start";
        }
        // The capture spans all three cases, so lines are counted by this case's own text; two
        // attempts make two lines.
        int lines = 0;
        for (const auto& line : capture.Lines()) {
            // rfind from position 0 can match at the very start alone, which makes it a "starts
            // with" test. The "missing" text ends at the parenthesis because what follows in it is
            // not compared.
            lines += line.text.rfind(c.line, 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(lines, 2);
        // No mount ever ran, and Stop reports that with -1.
        EXPECT_EQ(engine.Stop(), -1);
    }
}

TEST_F(EngineTest, MountPoints) {
    Use("v600");
    // R: names a folder with a file system mounted on it: another drive.
    HKEY key = nullptr;
    // The drive is set up in the fixture's own registry file, so the mapping of R: ends with this
    // test.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, win32::kDosDevicesKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char proc[] = "/proc";
    // The size counts the terminating zero, as a REG_SZ value is stored with it: 6 bytes for
    // "/proc".
    ASSERT_EQ(RegSetValueExA(key, "R:", 0, REG_SZ, reinterpret_cast<const BYTE*>(proc), sizeof proc), ERROR_SUCCESS);
    RegCloseKey(key);

    // Keeps the lines of every case beyond the life of its capture, for the search after the loop.
    std::vector<std::string> all;
    struct Case {
        const char* mountPoint;
        std::uint32_t code;
        const char* line;
    };
    // The form is strict: a letter and a colon. "Q:\" is refused although the engine itself hands
    // that form to the 600 library. The empty string gets the "no letter" text and not the general
    // one, and a null pointer is refused without any log line.
    const Case cases[] = {
        {nullptr, ERROR_BAD_ARGUMENTS, nullptr},
        {"QQ", HE_DOKAN_DRIVE, "Invalid mount point: QQ"},
        {"Q:\\", HE_DOKAN_DRIVE, "Invalid mount point: Q:\\"},
        {"Q", HE_DOKAN_DRIVE, "Invalid mount point: Q"},
        {"1:", HE_DOKAN_DRIVE, "Invalid mount point (no letter): 1:"},
        {"", HE_DOKAN_DRIVE, "Invalid mount point (no letter): "},
        {"r:", HE_DOKAN_DRIVE, "Invalid mount point (no root dir): r:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountPoint != nullptr ? c.mountPoint : "(null)");
        Model model;
        ModelEngine engine(&model);
        sorvan::testing::ScopedLogCapture capture;
        EXPECT_EQ(engine.Start(c.mountPoint, false, 0), -1);
        EXPECT_EQ(::GetLastError(), c.code);
        const auto lines = capture.Lines();
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(lines.empty());
            // Just the first line is compared, because more can follow it; for R: the line about
            // the other process is looked for in the collected text.
            EXPECT_EQ(lines[0].text, c.line);
            EXPECT_EQ(lines[0].level, kLogWarning);
        }
        for (const auto& line : lines) {
            all.push_back(line.text);
        }
    }
    bool another = false;
    for (const auto& line : all) {
        another = another || line == "Drive R: is already mounted by another process";
    }
    EXPECT_TRUE(another);

    // One mount at a time per engine.
    Model model;
    ModelEngine engine(&model);
    // The refused second Start must leave the first mount as it was: the engine is still mounted,
    // one Stop ends it, and the next Stop finds nothing to end.
    ASSERT_EQ(engine.Start("m:", false, 0), 0);
    EXPECT_EQ(engine.Start("N:", false, 0), -1);
    EXPECT_EQ(::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(engine.Mounted());
    EXPECT_EQ(engine.Stop(), 0);
    EXPECT_EQ(engine.Stop(), -1);
}

// Runs the loop to a chosen result and checks how it is translated. The same number can mean
// different things by version: -6 is a mount point error for 600 but unknown for 387. A positive
// result such as 3 counts as a failure too.
TEST_F(EngineTest, LoopResults) {
    struct Case {
        const char* variant;
        int result;
        std::uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {"v600", -1, HE_DOKAN_GENERAL, "Rido v600 loop finalized: generic error"},
        {"v600", -2, HE_DOKAN_DRIVE, "Rido v600 loop finalized: invalid drive letter (Q:\\)"},
        {"v600", -3, HE_DOKAN_DRIVER, "Rido v600 loop finalized: driver install error"},
        {"v600", -4, HE_DOKAN_START, "Rido v600 loop finalized: start error"},
        {"v600", -5, HE_DOKAN_MOUNT, "Rido v600 loop finalized: mount error"},
        {"v600", -6, HE_DOKAN_MOUNT, "Rido v600 loop finalized: mount point error"},
        {"v600", -7, HE_DOKAN_GENERAL, "Rido v600 loop finalized: unknown error"},
        {"v600", 3, HE_DOKAN_GENERAL, "Rido v600 loop finalized: unknown error"},
        {"v387", -6, HE_DOKAN_GENERAL, "Rido v387 loop finalized: unknown error"},
        {"v387", -4, HE_DOKAN_START, "Rido v387 loop finalized: start error"},
        {"v372", -2, HE_DOKAN_DRIVE, "Rido v372 loop finalized: invalid drive letter (Q:\\)"},
        {"v372", 0, 0, "Rido v372 loop finalized: no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " " + std::to_string(c.result));
        Use(c.variant);
        Model model;
        ModelEngine engine(&model);
        // The state can be reached only once the library is loaded, so a first mount loads it. It
        // is stopped again because an engine refuses a second mount while one runs.
        ASSERT_EQ(engine.Start("Q:", false, 0), 0);  // binds; the loop waits
        EXPECT_EQ(engine.Stop(), 0);
        FakeDokanState* state = FakeState(c.variant);
        ASSERT_NE(state, nullptr);
        state->resultAtOnce = true;
        state->result = c.result;
        sorvan::testing::ScopedLogCapture capture;
        ::SetLastError(0);
        // The wait of a second gives Start the time to see the loop end. With 0 it would return
        // before the failure and answer 0.
        EXPECT_EQ(engine.Start("Q:", false, 1000), c.code == 0 ? 0 : -1);
        EXPECT_EQ(engine.LastError(), c.code);
        if (c.code != 0) {
            // The last error is compared for failures alone; after a good start the engine's own
            // LastError is the one that must be 0.
            EXPECT_EQ(::GetLastError(), c.code);
        }
        bool found = false;
        for (const auto& line : capture.Lines()) {
            found = found || line.text == c.line;
        }
        EXPECT_TRUE(found) << c.line;
        // Joins the thread of the finished loop and clears the mount point before the engine is
        // started again. The answer is not checked, as the loop has already ended by itself.
        engine.Stop();
        // The same engine on its caller's thread answers the loop's own result.
        EXPECT_EQ(engine.Start("Q:", true, 0), c.result);
        // Put back because the next case begins with a loop that has to wait until it is stopped.
        state->resultAtOnce = false;
        state->result = 0;
    }
}

TEST_F(EngineTest, StopWaitsForFiveSecondsOfLoopAtMost) {
    Use("v600");
    Model model;
    ModelEngine engine(&model);
    ASSERT_EQ(engine.Start("Q:", false, 0), 0);
    // Sleeps made while binding or starting are dropped, so the totals below belong to Stop.
    sleeps_ = 0;
    sleptMs_ = 0;
    EXPECT_EQ(engine.Stop(), 0);
    EXPECT_EQ(sleeps_, 10) << "a loop that just began is given ten half seconds";
    EXPECT_EQ(sleptMs_, 5000u);
}

// ---- The operations, through each version's table ----

template <class Info, class Options, class Operations>
struct Driver {
    Operations* table;
    Options* options;

    Info NewInfo() {
        Info info{};
        info.DokanOptions = options;
        return info;
    }
};

// Each version's operations as one set of calls the tests use.
struct Calls {
    // The three DWORDs are access, disposition and flags, in this order; the types would not catch
    // a mix-up. The last argument receives the context of the opened entry.
    std::function<int(const char16_t*, DWORD, DWORD, DWORD, std::uint64_t*)> createFile;
    std::function<int(const char16_t*, std::uint64_t*)> openDirectory;
    std::function<int(const char16_t*)> createDirectory;
    // The context goes in by value, so a change an operation makes to it stays in that call's own
    // record and the caller's copy remains usable for closeFile.
    std::function<int(const char16_t*, std::uint64_t, bool)> cleanup;
    std::function<int(std::uint64_t)> closeFile;
    std::function<int(const char16_t*, std::uint64_t, char*, DWORD, DWORD*, std::int64_t)> readFile;
    std::function<int(const char16_t*, std::uint64_t, const char*, DWORD, DWORD*, std::int64_t)> writeFile;
    std::function<int(const char16_t*, std::uint64_t, BY_HANDLE_FILE_INFORMATION*)> info;
    std::function<int(const char16_t*, std::vector<WIN32_FIND_DATAW>*)> findFiles;
    std::function<int(const char16_t*, std::uint64_t, std::int64_t)> setEndOfFile;
    std::function<int(const char16_t*)> deleteFile;
    std::function<int(const char16_t*)> deleteDirectory;
    std::function<int(const char16_t*)> setAttributes;
    std::function<int(const char16_t*)> setTime;
};

// The listing callback is a plain function pointer and can capture nothing, so Collect finds its
// vector here. findFiles sets it right before the call, which allows one listing at a time.
std::vector<WIN32_FIND_DATAW>* findTarget = nullptr;

// Appends and never clears, so a reused vector must be emptied by the caller. The answer 0 tells
// the lister to go on. It is a template because each version's FindFiles wants a callback with its
// own info type.
template <class Info>
int Collect(WIN32_FIND_DATAW* data, Info*) {
    findTarget->push_back(*data);
    return 0;
}

// Wraps one version's table in version-free calls. The pointers are untyped, so the compiler
// cannot check that the three types fit the bound library; a wrong set would read fields at wrong
// places. The closures keep the raw pointers and are valid as long as the table and options are.
template <class Info, class Options, class Operations>
Calls MakeCalls(void* rawTable, void* rawOptions) {
    auto* table = static_cast<Operations*>(rawTable);
    auto* options = static_cast<Options*>(rawOptions);
    // Each operation starts from a zeroed record, so no flag or context leaks from one call into
    // the next. The options pointer ties the call to the mount.
    auto fresh = [options](std::uint64_t context = 0) {
        Info info{};
        info.DokanOptions = options;
        info.Context = context;
        return info;
    };
    Calls calls;
    calls.createFile = [=](const char16_t* path, DWORD access, DWORD disposition, DWORD flags, std::uint64_t* context) {
        Info info = fresh();
        // The 0 after the access is the share mode, which no test varies. The context is copied
        // out on failure as well, so a test can see that a refused open left none.
        const int r = table->CreateFile(path, access, 0, disposition, flags, &info);
        *context = info.Context;
        return r;
    };
    calls.openDirectory = [=](const char16_t* path, std::uint64_t* context) {
        Info info = fresh();
        const int r = table->OpenDirectory(path, &info);
        *context = info.Context;
        // The operation itself must mark the record as a directory, and only when the open
        // succeeded.
        EXPECT_EQ(info.IsDirectory, r == 0 ? 1 : 0);
        return r;
    };
    calls.createDirectory = [=](const char16_t* path) {
        Info info = fresh();
        return table->CreateDirectory(path, &info);
    };
    calls.cleanup = [=](const char16_t* path, std::uint64_t context, bool deleteOnClose) {
        Info info = fresh(context);
        info.DeleteOnClose = deleteOnClose ? 1 : 0;
        return table->Cleanup(path, &info);
    };
    calls.closeFile = [=](std::uint64_t context) {
        Info info = fresh(context);
        // The path is empty on purpose: closing has to work from the context alone, and it must
        // clear the context so that it cannot be used again.
        const int r = table->CloseFile(u"", &info);
        EXPECT_EQ(info.Context, 0u);
        return r;
    };
    calls.readFile = [=](const char16_t* path, std::uint64_t context, char* buffer, DWORD length, DWORD* read,
                         std::int64_t offset) {
        Info info = fresh(context);
        return table->ReadFile(path, buffer, length, read, offset, &info);
    };
    calls.writeFile = [=](const char16_t* path, std::uint64_t context, const char* buffer, DWORD length,
                          DWORD* written, std::int64_t offset) {
        Info info = fresh(context);
        return table->WriteFile(path, buffer, length, written, offset, &info);
    };
    calls.info = [=](const char16_t* path, std::uint64_t context, BY_HANDLE_FILE_INFORMATION* record) {
        Info info = fresh(context);
        return table->GetFileInformation(path, record, &info);
    };
    calls.findFiles = [=](const char16_t* path, std::vector<WIN32_FIND_DATAW>* found) {
        Info info = fresh();
        findTarget = found;
        return table->FindFiles(path, &Collect<Info>, &info);
    };
    calls.setEndOfFile = [=](const char16_t* path, std::uint64_t context, std::int64_t length) {
        Info info = fresh(context);
        return table->SetEndOfFile(path, length, &info);
    };
    calls.deleteFile = [=](const char16_t* path) {
        Info info = fresh();
        return table->DeleteFile(path, &info);
    };
    calls.deleteDirectory = [=](const char16_t* path) {
        Info info = fresh();
        return table->DeleteDirectory(path, &info);
    };
    calls.setAttributes = [=](const char16_t* path) {
        Info info = fresh();
        return table->SetFileAttributes(path, 0x2, &info);
    };
    calls.setTime = [=](const char16_t* path) {
        Info info = fresh();
        // The access time is passed as null, since a caller may leave out times it does not want
        // to set.
        FILETIME time{1, 1};
        return table->SetFileTime(path, &time, nullptr, &time, &info);
    };
    return calls;
}

// The two fields must agree: the variant picks the library that is loaded, the number picks the
// struct types used to talk to it.
struct Version {
    const char* variant;
    int number;
};

class OperationsTest : public EngineTest, public ::testing::WithParamInterface<Version> {
protected:
    // The base comes first because it installs the hook and registry file that Start may use. The
    // calls are made last, from pointers that the running loop supplies.
    void SetUp() override {
        EngineTest::SetUp();
        Use(GetParam().variant);
        model_.Put("docs/readme.txt", false, "hello, drive");
        model_.Put("docs/empty.txt", false, "");
        model_.Put("docs/Case", false, "upper");
        // The last argument makes this the one writable file of the model.
        model_.Put("lock.txt", false, "12", true);
        // The folders come from the path itself, so the root shows three entries: docs, lock.txt
        // and sub.
        model_.Put("sub/deeper/file", false, "deep");
        engine_ = std::make_unique<ModelEngine>(&model_);
        ASSERT_EQ(engine_->Start("Q:", false, 0), 0);
        state_ = FakeState(GetParam().variant);
        ASSERT_NE(state_, nullptr);
        // The table and options are read from the state below, so the loop must have begun first.
        for (int i = 0; i < 500 && !state_->running; ++i) {
            ::usleep(2000);
        }
        ASSERT_TRUE(state_->running);
        switch (GetParam().number) {
            case 600:
                calls_ = MakeCalls<dokan::DOKAN_FILE_INFO_600, dokan::DOKAN_OPTIONS_600, dokan::DOKAN_OPERATIONS_600>(
                    state_->operations, state_->options);
                break;
            case 387:
                calls_ = MakeCalls<dokan::DOKAN_FILE_INFO_387, dokan::DOKAN_OPTIONS_387, dokan::DOKAN_OPERATIONS_387>(
                    state_->operations, state_->options);
                break;
            default:
                calls_ = MakeCalls<dokan::DOKAN_FILE_INFO_372, dokan::DOKAN_OPTIONS_372, dokan::DOKAN_OPERATIONS_372>(
                    state_->operations, state_->options);
                break;
        }
    }
    // The engine has to be gone before the base resets the binding, and before the model it reads
    // from is destroyed. It is still null when SetUp failed early.
    void TearDown() override {
        if (engine_ != nullptr) {
            engine_->Stop();
            engine_.reset();
        }
        EngineTest::TearDown();
    }

    // Folds both outcomes into one string so that a single comparison covers them: the content on
    // success, else the code in angle brackets, as "<-3>". Context 0 reads by path without a
    // handle. Content beyond 256 bytes would be cut.
    std::string Read(const char16_t* path, std::uint64_t context = 0, std::int64_t offset = 0, int* result = nullptr) {
        char buffer[256];
        DWORD read = 0;
        const int r = calls_.readFile(path, context, buffer, sizeof buffer, &read, offset);
        if (result != nullptr) {
            *result = r;
        }
        return r == 0 ? std::string(buffer, read) : std::string("<" + std::to_string(r) + ">");
    }

    Model model_;
    std::unique_ptr<ModelEngine> engine_;
    FakeDokanState* state_ = nullptr;
    Calls calls_;
};

TEST_P(OperationsTest, TheTableHoldsTheOperationsAtTheirPlaces) {
    auto** slots = static_cast<void**>(state_->operations);
    // The number of pointers in each version's table. The table is read as a plain array, so a
    // larger count would run past its end.
    const int count = GetParam().number == 600 ? 25 : GetParam().number == 387 ? 23 : 22;
    std::vector<int> filled;
    for (int i = 0; i < count; ++i) {
        if (slots[i] != nullptr) {
            filled.push_back(i);
        }
    }
    // The 372 table has one slot fewer before the unmount operation, which moves it from 22 to 21.
    // With the fourteen others this makes the fifteen operations the engine fills in; the rest
    // must stay null.
    const int unmount = GetParam().number == 372 ? 21 : 22;
    EXPECT_EQ(filled, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 16, unmount}));
}

// Failures are negated Windows error codes: -3 is path not found, -123 an invalid name and -267 a
// directory name that is not one.
TEST_P(OperationsTest, OpensReadsAndLists) {
    std::uint64_t context = 0;
    // Names compare byte by byte: another case is another name.
    EXPECT_EQ(calls_.createFile(u"\\docs\\case", GENERIC_READ, OPEN_EXISTING, 0, &context), -3);
    ASSERT_EQ(calls_.createFile(u"\\docs\\readme.txt", GENERIC_READ, OPEN_EXISTING, 0, &context), 0);
    ASSERT_NE(context, 0u);
    EXPECT_EQ(Read(u"\\docs\\readme.txt", context), "hello, drive");
    // The content is 12 bytes long: offset 7 leaves "drive", offset 12 is exactly the end and
    // reads nothing successfully, while 40 lies past it and fails.
    EXPECT_EQ(Read(u"\\docs\\readme.txt", context, 7), "drive");
    EXPECT_EQ(Read(u"\\docs\\readme.txt", context, 12), "");
    EXPECT_EQ(Read(u"\\docs\\readme.txt", context, 40), "<-1>") << "a seek past the end reads nothing";
    EXPECT_EQ(calls_.closeFile(context), 0);
    // Without a handle, by path; "." and ".." and doubled separators walk as they say, never
    // above the root.
    EXPECT_EQ(Read(u"\\docs\\.\\..\\docs\\\\readme.txt"), "hello, drive");
    EXPECT_EQ(Read(u"\\..\\..\\docs\\readme.txt"), "hello, drive");
    // Reading a directory, or a path that continues below a file, gets the same answer as a name
    // that does not exist.
    EXPECT_EQ(Read(u"\\docs"), "<-3>");
    EXPECT_EQ(Read(u"\\docs\\readme.txt\\x"), "<-3>");
    EXPECT_EQ(Read(u"\\nothing"), "<-3>");
    // A path that is not UTF-16.
    const char16_t broken[] = {u'\\', 0xD800, u'x', 0};
    EXPECT_EQ(Read(broken), "<-123>");

    BY_HANDLE_FILE_INFORMATION record{};
    ASSERT_EQ(calls_.info(u"\\", 0, &record), 0);
    EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(record.dwVolumeSerialNumber, 0x01020304u);
    EXPECT_EQ(record.nNumberOfLinks, 1u);
    // A FILETIME holds a 64-bit number in two halves: 100 ns steps since 1601. Seconds since 1970
    // become that by adding the 11644473600 seconds between the two years and multiplying by ten
    // million. The root's write time is thus the moment the loop began.
    const std::uint64_t written = (std::uint64_t{record.ftLastWriteTime.dwHighDateTime} << 32) |
                                  record.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(written, (static_cast<std::uint64_t>(engine_->StartedAt()) + 11644473600ULL) * 10000000ULL);
    ASSERT_EQ(calls_.info(u"\\docs\\readme.txt", 0, &record), 0);
    EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(record.nFileSizeLow, 12u);
    ASSERT_EQ(calls_.info(u"\\lock.txt", 0, &record), 0);
    EXPECT_EQ(record.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(calls_.info(u"\\none", 0, &record), -3);

    std::vector<WIN32_FIND_DATAW> found;
    ASSERT_EQ(calls_.findFiles(u"\\docs", &found), 0);
    std::vector<std::u16string> names;
    for (const auto& data : found) {
        names.emplace_back(data.cFileName);
        EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    }
    // The order is by bytes, so the upper-case "Case" comes before the lower-case names.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Case", u"empty.txt", u"readme.txt"}));
    found.clear();
    ASSERT_EQ(calls_.findFiles(u"\\", &found), 0);
    ASSERT_EQ(found.size(), 3u) << "no \".\" or \"..\"";
    // Index 0 is docs and index 1 lock.txt. The listing calls lock.txt read-only although its own
    // information above says normal.
    EXPECT_EQ(found[0].dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(found[1].dwFileAttributes, FILE_ATTRIBUTE_READONLY) << "whatever CanWrite says";
    EXPECT_EQ(calls_.findFiles(u"\\docs\\readme.txt", &found), -267);
    EXPECT_EQ(calls_.findFiles(u"\\nothing", &found), -3);

    EXPECT_EQ(calls_.openDirectory(u"\\sub\\deeper", &context), 0);
    EXPECT_EQ(calls_.closeFile(context), 0);
    EXPECT_EQ(calls_.openDirectory(u"\\docs\\readme.txt", &context), -267);
    EXPECT_EQ(calls_.openDirectory(u"\\none", &context), -3);
}

TEST_P(OperationsTest, RefusesWhatTheEntriesRefuse) {
    std::uint64_t context = 0;
    struct Case {
        const char16_t* path;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        int result;
    };
    // For an existing name, CREATE_NEW answers "already exists" (-183) before the read-only rule
    // is reached, and 9, which is no disposition, gives -160. For a new name the parent decides
    // first: -3 when it is missing, -267 when it is a file, and -5 when it takes no new files.
    const Case cases[] = {
        // A read-only file is never opened for writing.
        {u"\\docs\\readme.txt", GENERIC_WRITE, OPEN_EXISTING, 0, -5},
        {u"\\docs\\readme.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0, -5},
        {u"\\docs\\readme.txt", GENERIC_READ, CREATE_ALWAYS, 0, -5},
        {u"\\docs\\readme.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, -5},
        {u"\\docs\\readme.txt", GENERIC_READ, CREATE_NEW, 0, -183},
        {u"\\docs\\readme.txt", GENERIC_READ, 9, 0, -160},
        {u"\\docs\\new.txt", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, -5},
        {u"\\docs\\new.txt", GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_ARCHIVE, -5},
        {u"\\docs\\new.txt", GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, -1},
        {u"\\docs\\new.txt", GENERIC_READ, OPEN_EXISTING, 0, -3},
        {u"\\docs\\new.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, -3},
        {u"\\none\\new.txt", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, -3},
        {u"\\docs\\readme.txt\\new", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, -267},
        {u"\\sub", GENERIC_WRITE, CREATE_ALWAYS, 0, -5},
    };
    for (const Case& c : cases) {
        // Narrows the path one character at a time, which is enough for the ASCII names used here.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        context = 0;
        EXPECT_EQ(calls_.createFile(c.path, c.access, c.disposition, c.flags, &context), c.result);
        // A refused open hands out no context, so the caller owes no closeFile.
        EXPECT_EQ(context, 0u);
    }
    EXPECT_EQ(calls_.createDirectory(u"\\docs\\newdir"), -5);
    EXPECT_EQ(calls_.createDirectory(u"\\docs\\"), -3) << "a trailing separator names nothing";
    EXPECT_EQ(calls_.createDirectory(u"nosep"), -3);
    EXPECT_EQ(calls_.deleteFile(u"\\docs\\readme.txt"), -5);
    // The wrong kind of entry gets different answers: a directory given to deleteFile is "not
    // found", a file given to deleteDirectory is "not a directory". The root counts as the latter
    // and cannot be deleted.
    EXPECT_EQ(calls_.deleteFile(u"\\docs"), -3);
    EXPECT_EQ(calls_.deleteDirectory(u"\\docs"), -5);
    EXPECT_EQ(calls_.deleteDirectory(u"\\docs\\readme.txt"), -267);
    EXPECT_EQ(calls_.deleteDirectory(u"\\"), -267);
    // A negative length has its own code, even on a read-only file, where a valid length gets -5.
    EXPECT_EQ(calls_.setEndOfFile(u"\\docs\\readme.txt", 0, -1), -8);
    EXPECT_EQ(calls_.setEndOfFile(u"\\docs\\readme.txt", 0, 0), -5);
    EXPECT_EQ(calls_.setEndOfFile(u"\\none", 0, 0), -3);
    // Setting attributes or times is answered with success even on a read-only file; just a
    // missing name fails.
    EXPECT_EQ(calls_.setAttributes(u"\\docs\\readme.txt"), 0);
    EXPECT_EQ(calls_.setAttributes(u"\\none"), -3);
    EXPECT_EQ(calls_.setTime(u"\\docs\\readme.txt"), 0);
    EXPECT_EQ(calls_.setTime(u"\\none"), -3);

    // A handle opened for reading cannot write either.
    ASSERT_EQ(calls_.createFile(u"\\docs\\readme.txt", GENERIC_READ, OPEN_EXISTING, 0, &context), 0);
    // Starts at 7 so that the check below proves the refused write set the count to 0.
    DWORD written = 7;
    EXPECT_EQ(calls_.writeFile(u"\\docs\\readme.txt", context, "x", 1, &written, 0), -5);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(calls_.setEndOfFile(u"\\docs\\readme.txt", context, 0), -5);
    // Cleanup with delete-on-close succeeds, yet the file must survive it, as the last read shows.
    EXPECT_EQ(calls_.cleanup(u"\\docs\\readme.txt", context, true), 0);
    EXPECT_EQ(calls_.closeFile(context), 0);
    EXPECT_EQ(Read(u"\\docs\\readme.txt"), "hello, drive");
}

TEST_P(OperationsTest, AWritableFileTakesWrites) {
    std::uint64_t context = 0;
    ASSERT_EQ(calls_.createFile(u"\\lock.txt", GENERIC_WRITE, TRUNCATE_EXISTING, 0, &context), 0);
    DWORD written = 0;
    EXPECT_EQ(calls_.writeFile(u"\\lock.txt", context, "-5\r\n", 4, &written, 0), 0);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(calls_.closeFile(context), 0);
    // Read by path after the handle was closed, so the written content must have outlived the
    // handle.
    EXPECT_EQ(Read(u"\\lock.txt"), "-5\r\n");
    // At an offset, without a handle; then cut.
    EXPECT_EQ(calls_.writeFile(u"\\lock.txt", 0, "7", 1, &written, 1), 0);
    // One byte at offset 1 replaces the '5' and leaves the rest: "-5\r\n" becomes "-7\r\n".
    // Cutting to 2 bytes then leaves "-7".
    EXPECT_EQ(Read(u"\\lock.txt"), "-7\r\n");
    EXPECT_EQ(calls_.setEndOfFile(u"\\lock.txt", 0, 2), 0);
    EXPECT_EQ(Read(u"\\lock.txt"), "-7");
}

TEST_P(OperationsTest, AnOpenEntrySurvivesItsDirectorysRefill) {
    std::uint64_t context = 0;
    ASSERT_EQ(calls_.createFile(u"\\docs\\readme.txt", GENERIC_READ, OPEN_EXISTING, 0, &context), 0);
    // This changes the model alone. The entry leaves the engine's tree when the listing below
    // fills the directory again.
    model_.Remove("docs/readme.txt");
    std::vector<WIN32_FIND_DATAW> found;
    ASSERT_EQ(calls_.findFiles(u"\\docs", &found), 0);
    EXPECT_EQ(found.size(), 2u);
    // Gone from the tree, alive for its handle.
    EXPECT_EQ(Read(u"\\docs\\readme.txt"), "<-3>");
    // Counted while the handle still holds the removed entry. Until the second count, calls go by
    // context alone, since a lookup by path could refill a directory and change the number.
    const std::int64_t before = LiveEntryCount();
    EXPECT_EQ(Read(u"\\docs\\readme.txt", context), "<-3>") << "its content came from the model, which lost it";
    BY_HANDLE_FILE_INFORMATION record{};
    // With an empty path, the answer can come from the context alone.
    EXPECT_EQ(calls_.info(u"", context, &record), 0);
    EXPECT_EQ(calls_.closeFile(context), 0);
    // Freed once its handle closed and the tree lock was released (AddressSanitizer watches).
    EXPECT_EQ(LiveEntryCount(), before - 1);
    EXPECT_EQ(engine_->PendingCount(), 0);
}

TEST_P(OperationsTest, CallbacksRunWhileStopWaits) {
    // Stop's half-second waits before the unmount: a request arriving meanwhile is served, as the
    // unmount's own requests must be.
    std::atomic<int> served{0};
    std::atomic<int> stuck{0};
    // The hook runs on the thread that is inside Stop. The request needs a different thread
    // because the tree lock is recursive: from Stop's own thread it would get through even if Stop
    // held the lock while sleeping.
    win32::test::SetSleepHook([&](DWORD) {
        // A thread of its own, left behind rather than waited for should it never be served.
        auto result = std::make_shared<std::promise<int>>();
        // The thread shares ownership of the promise and has its own copy of the call, so it can
        // finish after the hook has stopped waiting for it.
        std::future<int> request = result->get_future();
        std::thread([result, info = calls_.info] {
            BY_HANDLE_FILE_INFORMATION record{};
            result->set_value(info(u"\\docs\\readme.txt", 0, &record));
        }).detach();
        // This wait is in real time. Should no request be served, ten rounds of 5 seconds end the
        // test with a failure after 50 seconds instead of hanging it.
        if (request.wait_for(std::chrono::seconds(5)) == std::future_status::ready && request.get() == 0) {
            ++served;
        } else {
            ++stuck;
        }
        return DWORD{0};
    });
    EXPECT_EQ(engine_->Stop(), 0);
    // The hook refers to the two local counters, and TearDown calls Stop again, so it must be
    // removed before they go out of scope.
    win32::test::SetSleepHook(nullptr);
    // One request for each of Stop's ten half-second sleeps.
    EXPECT_EQ(served, 10);
    EXPECT_EQ(stuck, 0);
}

// Each operation test runs once per interface. The variant becomes part of the test's name, where
// googletest accepts letters, digits and underscores, so a variant such as "no-remove" would need
// another name here.
INSTANTIATE_TEST_SUITE_P(Versions, OperationsTest,
                         ::testing::Values(Version{"v600", 600}, Version{"v387", 387}, Version{"v372", 372}),
                         [](const ::testing::TestParamInfo<Version>& info) { return std::string(info.param.variant); });

}  // namespace
}  // namespace sorvan::Rido
