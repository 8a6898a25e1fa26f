#include "platform/mapi/rtf/compressed_rtf_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/base/testing/ytnef_peer.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using mapi::test::LiveBlockCount;
using mapi::test::MemoryStream;

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) {
        out.push_back(static_cast<char>(b));
    }
    return out;
}

std::string Contents(IStream* stream) {
    LARGE_INTEGER start{};
    EXPECT_EQ(stream->Seek(start, STREAM_SEEK_SET, nullptr), S_OK);
    std::string out;
    char buffer[4096];
    for (;;) {
        ULONG read = 0;
        EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
        if (read == 0) {
            return out;
        }
        out.append(buffer, read);
    }
}

void Write(IStream* stream, const std::string& bytes) {
    ULONG written = 0;
    ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    ASSERT_EQ(written, bytes.size());
}

// The RTF WrapCompressedRTFStream reads from `block`, or the failure's result in hex.
std::string ReadThroughWrapper(const std::string& block) {
    MemoryStream* compressed = MemoryStream::Create();
    Write(compressed, block);
    LPSTREAM rtf = nullptr;
    const HRESULT hr = WrapCompressedRTFStream(compressed, 0, &rtf);
    compressed->Release();
    if (FAILED(hr)) {
        EXPECT_EQ(rtf, nullptr);
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
        return text;
    }
    std::string out = Contents(rtf);
    rtf->Release();
    return out;
}

// The block WrapCompressedRTFStream writes for `rtf`.
std::string WriteThroughWrapper(const std::string& rtf, ULONG flags) {
    MemoryStream* compressed = MemoryStream::Create();
    Write(compressed, "old content that is longer than some of the blocks written over it");
    LPSTREAM stream = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(compressed, MAPI_MODIFY | flags, &stream), S_OK);
    Write(stream, rtf);
    EXPECT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    stream->Release();
    std::string block(compressed->Data().begin(), compressed->Data().end());
    compressed->Release();
    return block;
}

class CompressedRtfStreamTest : public ::testing::Test {
protected:
    void SetUp() override { before_ = LiveBlockCount(); }
    void TearDown() override { EXPECT_EQ(LiveBlockCount(), before_); }

private:
    std::int64_t before_ = 0;
};

TEST_F(CompressedRtfStreamTest, WrittenBlocksReadBackHereAndInLibytnef) {
    std::string large;
    for (int i = 0; large.size() < 200000; ++i) {
        large += "{\\b line " + std::to_string(i) + "}\\par ";
    }
    const std::string cases[] = {
        "",
        "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}",
        "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}",
        std::string("{\\rtf1 \0\x01\xff bytes}", 18),
        "{\\rtf1 " + large + "}",
    };
    for (const std::string& rtf : cases) {
        for (const ULONG flags : {ULONG{0}, STORE_UNCOMPRESSED_RTF}) {
            SCOPED_TRACE(rtf.substr(0, 40) + (flags != 0 ? " stored" : " compressed"));
            const std::string block = WriteThroughWrapper(rtf, flags);
            ASSERT_GE(block.size(), 16u);
            EXPECT_EQ(block.substr(8, 4), flags != 0 ? "MELA" : "LZFu");
            EXPECT_EQ(ReadThroughWrapper(block), rtf);
            // libytnef answers nothing for an empty document.
            if (flags == 0 && !rtf.empty()) {
                EXPECT_EQ(sorvan::testing::YtnefDecompress(block), rtf);
            }
        }
    }
}

TEST_F(CompressedRtfStreamTest, ThePublishedExampleAndDamagedBlocks) {
    const std::string example = Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75,
                                       0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a,
                                       0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});
    std::string otherType = example;
    otherType[8] = 'X';
    std::string rawTooLarge = example;
    rawTooLarge[5] = 0x10;  // raw size 0x101C: more than the content can expand to
    struct Case {
        const char* name;
        std::string block;
        std::string expected;
    };
    const Case cases[] = {
        {"the published example", example, "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
        {"empty", "", "8004011B"},
        {"shorter than a header", example.substr(0, 11), "8004011B"},
        {"another type", otherType, "8004011B"},
        {"raw size beyond the content", rawTooLarge, "8004011B"},
        {"content cut short", example.substr(0, 24), "8004011B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadThroughWrapper(c.block), c.expected);
    }

    MemoryStream* compressed = MemoryStream::Create();
    LPSTREAM rtf = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(nullptr, 0, &rtf), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(WrapCompressedRTFStream(compressed, 0, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(WrapCompressedRTFStream(compressed, 0x4, &rtf), MAPI_E_UNKNOWN_FLAGS);
    EXPECT_EQ(rtf, nullptr);
    compressed->Release();
}

TEST_F(CompressedRtfStreamTest, TheWriterCommitsOnItsLastReleaseAndReportsAFailedTarget) {
    // Written, never committed: the last Release writes the block.
    MemoryStream* compressed = MemoryStream::Create();
    LPSTREAM stream = nullptr;
    ASSERT_EQ(WrapCompressedRTFStream(compressed, MAPI_MODIFY, &stream), S_OK);
    Write(stream, "{\\rtf1 late}");
    stream->Release();
    EXPECT_EQ(ReadThroughWrapper(std::string(compressed->Data().begin(), compressed->Data().end())),
              "{\\rtf1 late}");

    // A target that refuses writes: Commit says so; the caller may go on writing and commit again.
    compressed->FailWrites(true);
    ASSERT_EQ(WrapCompressedRTFStream(compressed, MAPI_MODIFY, &stream), S_OK);
    Write(stream, "{\\rtf1 first}");
    EXPECT_TRUE(FAILED(stream->Commit(STGC_DEFAULT)));
    compressed->FailWrites(false);
    ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    // Commit keeps the caller's position: a later write appends.
    Write(stream, " more");
    ASSERT_EQ(stream->Commit(STGC_DEFAULT), S_OK);
    stream->Release();
    EXPECT_EQ(ReadThroughWrapper(std::string(compressed->Data().begin(), compressed->Data().end())),
              "{\\rtf1 first} more");
    compressed->Release();
}

TEST_F(CompressedRtfStreamTest, RtfSyncBringsBodyAndRtfIntoStep) {
    mapi::test::MemoryStore* store = mapi::test::MemoryStore::Create();
    mapi::test::MemoryMessage* message = store->AddMessage(store->IpmSubtree());
    BOOL updated = TRUE;

    // Neither property yet: the message's own answer, nothing changed.
    EXPECT_EQ(RTFSync(message, RTF_SYNC_BODY_CHANGED, &updated), MAPI_E_NOT_FOUND);
    EXPECT_FALSE(updated);
    EXPECT_EQ(RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_NOT_FOUND);
    EXPECT_EQ(RTFSync(message, 0x4, &updated), MAPI_E_UNKNOWN_FLAGS);
    EXPECT_EQ(RTFSync(nullptr, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(RTFSync(message, 0, &updated), S_OK);
    EXPECT_FALSE(updated);

    // The body changed: a new RTF document of it, compressed.
    char body[] = "Hello {world}\r\nsecond line";
    SPropValue value{};
    value.ulPropTag = PR_BODY_A;
    value.Value.lpszA = body;
    ASSERT_EQ(HrSetOneProp(message, &value), S_OK);
    ASSERT_EQ(RTFSync(message, RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    const SPropValue* compressed = message->Props().Find(PR_RTF_COMPRESSED);
    ASSERT_NE(compressed, nullptr);
    const std::string block(reinterpret_cast<const char*>(compressed->Value.bin.lpb), compressed->Value.bin.cb);
    const std::string rtf = sorvan::testing::YtnefDecompress(block);
    EXPECT_NE(rtf.find("Hello \\{world\\}"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("\\par second line}"), std::string::npos) << rtf;
    const SPropValue* inSync = message->Props().Find(PR_RTF_IN_SYNC);
    ASSERT_NE(inSync, nullptr);
    EXPECT_TRUE(inSync->Value.b);

    // The RTF changed (it wins when both are named): its text becomes the body.
    MemoryStream* source = MemoryStream::Create();
    LPSTREAM writer = nullptr;
    ASSERT_EQ(WrapCompressedRTFStream(source, MAPI_MODIFY, &writer), S_OK);
    Write(writer, "{\\rtf1{\\fonttbl{\\f0 Tahoma;}}Hi\\par there\\tab !}");
    ASSERT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    writer->Release();
    SPropValue rtfValue{};
    rtfValue.ulPropTag = PR_RTF_COMPRESSED;
    rtfValue.Value.bin = {static_cast<ULONG>(source->Data().size()), const_cast<BYTE*>(source->Data().data())};
    ASSERT_EQ(HrSetOneProp(message, &rtfValue), S_OK);
    source->Release();
    ASSERT_EQ(RTFSync(message, RTF_SYNC_RTF_CHANGED | RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    EXPECT_STREQ(message->Props().Find(PR_BODY_A)->Value.lpszA, "Hi\r\nthere\t!");

    // Damaged RTF: refused, the body stays.
    char damaged[] = "LZFu but not a block";
    rtfValue.Value.bin = {sizeof damaged - 1, reinterpret_cast<BYTE*>(damaged)};
    ASSERT_EQ(HrSetOneProp(message, &rtfValue), S_OK);
    EXPECT_EQ(RTFSync(message, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_CORRUPT_DATA);
    EXPECT_FALSE(updated);
    EXPECT_STREQ(message->Props().Find(PR_BODY_A)->Value.lpszA, "Hi\r\nthere\t!");
    store->Release();
}

}  // namespace
