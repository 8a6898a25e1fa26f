#include "platform/mapi/tnef.h"

#include <gtest/gtest.h>

#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

// Until a TNEF reader exists every open is refused, the stream untouched and no object handed
// out, so a caller lists the part as a plain attachment.
TEST(TnefTest, OpenTnefStreamExRefusesAndHandsOutNothing) {
    mapi::test::MemoryStream* stream = mapi::test::MemoryStream::Create();
    char name[] = "winmail.dat";
    auto* poison = reinterpret_cast<LPITNEF>(0x1);
    LPITNEF tnef = poison;
    EXPECT_EQ(OpenTnefStreamEx(nullptr, stream, name, TNEF_DECODE, nullptr, 0x1234, nullptr, &tnef),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(tnef, nullptr);
    EXPECT_EQ(stream->Position(), 0U);
    tnef = poison;
    EXPECT_EQ(OpenTnefStreamEx(nullptr, nullptr, name, TNEF_DECODE, nullptr, 1, nullptr, &tnef),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(tnef, nullptr);
    EXPECT_EQ(OpenTnefStreamEx(nullptr, stream, name, TNEF_DECODE, nullptr, 1, nullptr, nullptr),
              MAPI_E_INVALID_PARAMETER);
    stream->Release();
}

}  // namespace
