// Test support: a fixture whose tests run with MAPI's memory routines installed for the provider
// allocation (InstallMapiAllocators) and which checks, after each test, that every MAPI block the
// test made was freed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan::testing {

class MapiMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        liveBlocks_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        EXPECT_EQ(mapi::test::LiveBlockCount(), liveBlocks_) << "MAPI memory was left behind";
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

private:
    std::int64_t liveBlocks_ = 0;
};

}  // namespace sorvan::testing
