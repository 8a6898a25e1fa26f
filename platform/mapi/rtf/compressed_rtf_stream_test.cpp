#include "platform/mapi/rtf/compressed_rtf_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
    const std::string example =
        Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
               0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});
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

// A compressed RTF block of `rtf`, written through the wrapper.
std::string CompressedBlockOf(const std::string& rtf) {
    MemoryStream* target = MemoryStream::Create();
    LPSTREAM writer = nullptr;
    EXPECT_EQ(WrapCompressedRTFStream(target, MAPI_MODIFY, &writer), S_OK);
    Write(writer, rtf);
    EXPECT_EQ(writer->Commit(STGC_DEFAULT), S_OK);
    writer->Release();
    std::string block(target->Data().begin(), target->Data().end());
    target->Release();
    return block;
}

void SetBinary(mapi::test::MemoryMessage* message, ULONG tag, const std::string& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    ASSERT_EQ(message->Props().Set(value), S_OK);
}

void SetBody(mapi::test::MemoryMessage* message, const std::u16string& body) {
    SPropValue value{};
    value.ulPropTag = PR_BODY_W;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(body.c_str()));
    ASSERT_EQ(message->Props().Set(value), S_OK);
}

std::u16string BodyOf(mapi::test::MemoryMessage* message) {
    const SPropValue* body = message->Props().Find(PR_BODY_W);
    return body == nullptr ? u"<none>" : std::u16string(reinterpret_cast<const char16_t*>(body->Value.lpszW));
}

class RtfSyncTest : public CompressedRtfStreamTest {
protected:
    void SetUp() override {
        CompressedRtfStreamTest::SetUp();
        store_ = mapi::test::MemoryStore::Create();
        message_ = store_->AddMessage(store_->IpmSubtree());
    }
    void TearDown() override {
        store_->Release();
        CompressedRtfStreamTest::TearDown();
    }

    mapi::test::MemoryStore* store_ = nullptr;
    mapi::test::MemoryMessage* message_ = nullptr;
};

TEST_F(RtfSyncTest, ArgumentsAndMissingProperties) {
    BOOL updated = TRUE;
    // Neither property yet: the message's own answer, nothing changed.
    EXPECT_EQ(RTFSync(message_, RTF_SYNC_BODY_CHANGED, &updated), MAPI_E_NOT_FOUND);
    EXPECT_FALSE(updated);
    updated = TRUE;
    EXPECT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_NOT_FOUND);
    EXPECT_FALSE(updated);
    EXPECT_EQ(RTFSync(message_, 0x4, &updated), MAPI_E_UNKNOWN_FLAGS);
    EXPECT_EQ(RTFSync(nullptr, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(RTFSync(message_, 0, &updated), S_OK);
    EXPECT_FALSE(updated);
    EXPECT_EQ(message_->Props().Values().size(), 1U);  // PR_ENTRYID only
}

// The body changed: a new RTF document of PR_BODY_W, compressed, that libytnef reads back; every
// character is kept (Latin-1 as the code page's bytes, the rest as \uN?). Nothing else is written.
TEST_F(RtfSyncTest, BodyChangedWritesTheRtfOfTheUnicodeBody) {
    struct Case {
        std::u16string body;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {u"Hello {world}\r\nsecond line", {"Hello \\{world\\}", "\\par second line}"}},
        {u"caf\u00e9 \u0416\u0443\u043a \u20ac5", {"caf\\'e9 \\u1046?\\u1091?\\u1082? \\u8364?5}"}},
        {u"", {"\\f0 \\fs16 \\f0  }"}},
        {std::u16string(70000, u'x'), {std::string(70000, 'x') + "}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces.front().substr(0, 40));
        message_->Props().Remove(PR_RTF_COMPRESSED);
        SetBody(message_, c.body);
        BOOL updated = FALSE;
        ASSERT_EQ(RTFSync(message_, RTF_SYNC_BODY_CHANGED, &updated), S_OK);
        EXPECT_TRUE(updated);
        const SPropValue* compressed = message_->Props().Find(PR_RTF_COMPRESSED);
        ASSERT_NE(compressed, nullptr);
        const std::string rtf = sorvan::testing::YtnefDecompress(
            std::string(reinterpret_cast<const char*>(compressed->Value.bin.lpb), compressed->Value.bin.cb));
        for (const std::string& piece : c.pieces) {
            EXPECT_NE(rtf.find(piece), std::string::npos)
                << rtf.substr(rtf.size() > 200 ? rtf.size() - 200 : 0);
        }
        EXPECT_EQ(BodyOf(message_), c.body);
        EXPECT_EQ(message_->Props().Find(PR_RTF_IN_SYNC), nullptr);
    }
}

// The RTF changed: its text fills PR_BODY_W when the message has none, read in the document's
// code page (\ansicpgN when served, else 1252); a body already held stays as it is.
TEST_F(RtfSyncTest, RtfChangedFillsOnlyAnAbsentBody) {
    struct Case {
        std::string rtf;
        std::u16string body;
    };
    const Case cases[] = {
        {"{\\rtf1{\\fonttbl{\\f0 Tahoma;}}Hi\\par there\\tab !}", u"Hi\r\nthere\t!"},
        {"{\\rtf1\\ansi caf\\'e9 \\'80}", u"caf\u00e9 \u20ac"},
        {"{\\rtf1\\ansi\\ansicpg1251 \\'c6\\'e8\\'e2}", u"\u0416\u0438\u0432"},
        {"{\\rtf1\\ansi\\ansicpg99999 \\'e9}", u"\u00e9"},
        // Text that only spells the word is not the header's code page.
        {"{\\rtf1\\ansi \\\\ansicpg1251 \\'e9}", u"\\ansicpg1251 \u00e9"},
        {"{\\rtf1{\\*\\generator x;}}", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rtf);
        message_->Props().Remove(PR_BODY_W);
        SetBinary(message_, PR_RTF_COMPRESSED, CompressedBlockOf(c.rtf));
        BOOL updated = FALSE;
        ASSERT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED | RTF_SYNC_BODY_CHANGED, &updated), S_OK);
        EXPECT_TRUE(updated);
        EXPECT_EQ(BodyOf(message_), c.body);
        EXPECT_EQ(message_->Props().Find(PR_RTF_IN_SYNC), nullptr);

        // Once there, the body is the message's: a second sync leaves it.
        SetBody(message_, u"typed by the user");
        ASSERT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, &updated), S_OK);
        EXPECT_FALSE(updated);
        EXPECT_EQ(BodyOf(message_), u"typed by the user");
    }
}

// A body too big for GetProps is still a body: the RTF leaves it, and it is read as a stream
// when it changed.
TEST_F(RtfSyncTest, ABodyServedOnlyAsAStream) {
    message_->ReportTooLarge(PR_BODY_W);
    SetBody(message_, u"big \u0416 body");
    SetBinary(message_, PR_RTF_COMPRESSED, CompressedBlockOf("{\\rtf1 from the rtf}"));
    BOOL updated = TRUE;
    ASSERT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, &updated), S_OK);
    EXPECT_FALSE(updated);
    EXPECT_EQ(BodyOf(message_), u"big \u0416 body");
    ASSERT_EQ(RTFSync(message_, RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
    const SPropValue* compressed = message_->Props().Find(PR_RTF_COMPRESSED);
    const std::string rtf = sorvan::testing::YtnefDecompress(
        std::string(reinterpret_cast<const char*>(compressed->Value.bin.lpb), compressed->Value.bin.cb));
    EXPECT_NE(rtf.find("big \\u1046? body}"), std::string::npos) << rtf;
}

TEST_F(RtfSyncTest, DamagedRtfOrAFailingMessageChangesNothing) {
    BOOL updated = TRUE;
    SetBinary(message_, PR_RTF_COMPRESSED, "LZFu but not a block");
    EXPECT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_CORRUPT_DATA);
    EXPECT_FALSE(updated);
    EXPECT_EQ(BodyOf(message_), u"<none>");

    // Whether a body is held cannot be told: the message's failure, nothing written.
    SetBinary(message_, PR_RTF_COMPRESSED, CompressedBlockOf("{\\rtf1 text}"));
    message_->FailGetProps(MAPI_E_CALL_FAILED);
    EXPECT_EQ(RTFSync(message_, RTF_SYNC_RTF_CHANGED, &updated), MAPI_E_CALL_FAILED);
    EXPECT_FALSE(updated);
    message_->FailGetProps(S_OK);
    EXPECT_EQ(BodyOf(message_), u"<none>");
}

}  // namespace
