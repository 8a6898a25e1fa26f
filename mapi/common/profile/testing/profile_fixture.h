// Test support: a profile "demo" with the message service in a registry file of a temporary
// directory, the service entry run over the platform's profile administration, its sections read
// back, message boxes recorded and answered No, and dialog runners that hand out prepared values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mapi/common/profile/profile_refresh.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/message_box.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan::profile_test {

using namespace mapi::host;
using win32::test::TemporaryDirectory;

// Describes one service with a single provider, which is why SetUp can expect one service and take
// its first provider as the store.
inline constexpr char kDescription[] =
    "[Services]\nSORVAN=Sorvan\n\n[SORVAN]\nPR_SERVICE_DLL_NAME=libtarnid.so\n"
    "Providers=SORVAN_MS\n\n[SORVAN_MS]\nPR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\nPR_DISPLAY_NAME=Store\n";

// Dialog runners that hand out prepared values, or cancel, and count their runs.
class ScriptedDialogs : public ServiceDialogs {
public:
    // Step n answers run n, counted from zero, and its HRESULT becomes the dialog's result.
    std::vector<std::function<HRESULT(LPSPropValue values)>> configs;
    std::vector<std::function<HRESULT(LPSPropValue values)>> logons;
    int configRuns = 0;
    int logonRuns = 0;

    HRESULT ShowServiceConfigDialog(ServiceUIContext& ui) override {
        return Next(configs, configRuns++, ui);
    }
    HRESULT ShowServiceLogonDialog(ServiceUIContext& ui) override { return Next(logons, logonRuns++, ui); }

private:
    // A run beyond the prepared steps acts as a cancelled dialog, yet it is still counted by the
    // caller's increment. With one config step, the first run executes steps[0], the second
    // returns MAPI_E_USER_CANCEL, and configRuns ends at 2.
    static HRESULT Next(std::vector<std::function<HRESULT(LPSPropValue)>>& steps, int run, ServiceUIContext& ui) {
        if (run >= static_cast<int>(steps.size())) {
            return MAPI_E_USER_CANCEL;
        }
        return steps[run](*ui.values);
    }
};

// Sets a text entry (memory linked to the array).
inline void SetText(LPSPropValue values, int index, const std::u16string& text) {
    void* copy = nullptr;
    // The size is in bytes and includes the terminator: "lab" needs (3 + 1) * 2 = 8. `values` must
    // itself come from MAPIAllocateBuffer, since the copy is freed along with it. A failed
    // assertion leaves this function only, not the calling test.
    ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>((text.size() + 1) * 2), values, &copy), S_OK);
    std::memcpy(copy, text.c_str(), (text.size() + 1) * 2);
    // Setting the tag turns a slot that held a PT_ERROR entry into a present value.
    values[index].ulPropTag = kServicePropTags[index];
    values[index].Value.lpszW = static_cast<LPWSTR>(copy);
}

// Builds a fresh profile for each test and replaces process-wide hooks: allocators, registry file,
// message box policy and dialog runners. Tests script `dialogs_`, call Entry, then inspect the
// stored sections with Read and SectionSize and the shown texts in `boxes_`.
class ProfileConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        // Must come before CreateProfile, so that the profile is written to the temporary
        // directory's file.
        win32::SetRegistryFile(directory_ / "registry.reg");
        ASSERT_EQ(CreateProfile("demo"), S_OK);
        ServiceDescription description;
        std::string error;
        ASSERT_TRUE(ParseServiceDescription(kDescription, "SORVAN", description, error)) << error;
        ProfileAdmin admin(host_);
        ASSERT_EQ(admin.CreateService("demo", description, 0, nullptr, 0, &serviceUid_, &error), S_OK) << error;
        std::vector<ServiceInfo> services;
        ASSERT_EQ(ListServices("demo", services), S_OK);
        ASSERT_EQ(services.size(), 1u);
        storeUid_ = services[0].providers.at(0).uid;
        // The policy captures this fixture, so TearDown has to put the previous one back before
        // the fixture is destroyed.
        previousBoxes_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            boxes_.push_back(win32::Utf16ToUtf8(request.text));
            return IDNO;
        });
        dialogs_ = std::make_shared<ScriptedDialogs>();
        // The fixture keeps its own shared reference, so a test can add steps and read the run
        // counts after the runners are installed.
        SetServiceDialogs(dialogs_);
        ProfileContext::CreateProfileRegistry();
    }
    void TearDown() override {
        SetServiceDialogs(nullptr);
        ui::SetMessageBoxPolicy(previousBoxes_);
        ProfileContext::DestroyProfileRegistry();
        win32::SetRegistryFile("");
    }

    // Runs ServiceEntry once with its own support and provider administration objects. `given` is
    // taken by value because the entry receives a mutable pointer; changes made through it do not
    // reach the caller's vector. `errorText` stays untouched when the entry reports no error
    // structure.
    HRESULT Entry(ULONG context, ULONG flags, std::vector<SPropValue> given, std::string* errorText = nullptr) {
        CSupport* support = host_.NewSupport(SupportKind::kServiceConfig, "demo", serviceUid_, 0);
        LPPROVIDERADMIN admin = nullptr;
        EXPECT_EQ(OpenProviderAdmin("demo", serviceUid_, &admin), S_OK);
        LPMAPIERROR error = nullptr;
        const HRESULT hr = ServiceEntry(nullptr, nullptr, support, 0, flags, context,
                                        static_cast<ULONG>(given.size()), given.data(), admin, &error);
        if (error != nullptr && errorText != nullptr) {
            *errorText = std::string(error->lpszComponent) + ": " + error->lpszError;
        }
        // Freed only after its text has been copied into `errorText` above.
        MAPIFreeBuffer(error);
        admin->Release();
        support->Release();
        return hr;
    }

    // One value of a section, null when the section lacks it; held until the test ends.
    const SPropValue* Read(const MAPIUID& section, ULONG tag) {
        LPPROFSECT object = nullptr;
        EXPECT_EQ(OpenProfileSectionObject("demo", section, 0, &object), S_OK);
        LPSPropValue value = nullptr;
        if (object != nullptr) {
            // A property that cannot be read is an ordinary answer here, returned as null; only
            // failing to open the section fails the test.
            if (FAILED(HrGetOneProp(object, tag, &value))) {
                value = nullptr;
            }
            object->Release();
        }
        // Hands the buffer to `held_`, so the returned pointer stays valid after the section
        // object is released. A null value is harmless, as unique_ptr does not call its deleter
        // for null.
        held_.emplace_back(value, &FreeValue);
        return value;
    }
    // Gives MAPIFreeBuffer the exact function type that the deleter in `held_` requires.
    static void FreeValue(SPropValue* value) { MAPIFreeBuffer(value); }
    std::size_t SectionSize(const MAPIUID& uid) {
        std::vector<StoredProperty> properties;
        EXPECT_EQ(ReadSection("demo", uid, properties), S_OK);
        return properties.size();
    }

    // Members are destroyed in reverse order, so the held values go first and the directory last.
    TemporaryDirectory directory_;
    MapiHost host_;
    MAPIUID serviceUid_{};
    MAPIUID storeUid_{};
    std::vector<std::string> boxes_;
    ui::MessageBoxPolicy previousBoxes_;
    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::vector<std::unique_ptr<SPropValue, void (*)(SPropValue*)>> held_;
};

// Another instance than the service entry's (which clears its context's not-changed flag); two
// of them (StoreInstance() + 1 is the second).
inline const char* StoreInstance() {
    // A static inside an inline function is one object in the whole program, so every caller gets
    // the same addresses.
    static const char instances[2] = {};
    return instances;
}

}  // namespace sorvan::profile_test
