/*
 * Checks Save, Load and SavedSize for BTreeArray against a separate model, a vector of strings
 * with one string per element. The helpers carry data both ways: Fill puts the model into an
 * array, FormOf builds the bytes Save should produce, and ElementsOf turns an array back into
 * strings to compare. Memory streams serve the plain round trips, while scripted streams limit
 * writes or fail at a chosen point. Failure tests check the last error as well as the -1, because
 * the error alone tells the causes apart.
 */
#include "lib/base/archive/btree_array_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::ScriptedStream;

// Builds the bytes by shifting, so the result does not depend on the machine's byte order:
// 0x01000001 gives 01 00 00 01. The cast keeps the low 8 bits of each shift.
std::string LittleEndian(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

// The saved form built from a model of the elements: the independent reference for Save.
std::string FormOf(const std::vector<std::string>& elements) {
    std::string form = LittleEndian(static_cast<std::uint32_t>(elements.size()));
    for (const std::string& element : elements) {
        form += element;
    }
    return form;
}

// Each string must be exactly the array's ElementSize() long: a longer one would write past the
// slot Append returns, and a shorter one would leave its end unset.
void Fill(BTreeArray& array, const std::vector<std::string>& elements) {
    for (const std::string& element : elements) {
        std::memcpy(array.Append(), element.data(), element.size());
    }
}

std::vector<std::string> ElementsOf(const BTreeArray& array) {
    std::vector<std::string> elements;
    for (std::int32_t i = 0; i < array.Count(); ++i) {
        // The length is passed explicitly because elements are raw bytes and may contain zeros, at
        // which a C string would stop.
        elements.emplace_back(static_cast<const char*>(array.At(i)),
                              static_cast<std::size_t>(array.ElementSize()));
    }
    return elements;
}

std::vector<std::string> RandomElements(std::mt19937& random, std::size_t count, std::int32_t elementSize) {
    std::vector<std::string> elements(count, std::string(static_cast<std::size_t>(elementSize), '\0'));
    for (std::string& element : elements) {
        for (char& byte : element) {
            byte = static_cast<char>(random());
        }
    }
    return elements;
}

// The fixed seed makes a failing round repeatable, and the traces name the shape and count it
// failed with.
TEST(BTreeArrayIoTest, RoundTripsMatchTheModelByteForByte) {
    constexpr unsigned kSeed = 1102;
    SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
    std::mt19937 random(kSeed);
    const struct {
        std::int32_t fanOut;
        std::int32_t elementSize;
    } shapes[] = {{2, 8}, {3, 12}, {16, 8}, {64, 33}, {7, 4096}, {128, 1}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 4; ++round) {
            BTreeArray original(shape.fanOut, shape.elementSize);
            // The array may use a larger element than requested, as for the shape {128, 1}, so the
            // model, the expected size and the copy all use the size read back here.
            const std::int32_t elementSize = original.ElementSize();  // at least 8
            // Large elements get at most 39 per array, about 160 KB at 4096 bytes each; the others
            // get up to 2499. A count of 0 is possible too.
            const std::size_t count = random() % (shape.elementSize > 1000 ? 40 : 2500);
            SCOPED_TRACE(::testing::Message() << "fan-out " << shape.fanOut << ", element size "
                                              << elementSize << ", count " << count);
            const std::vector<std::string> elements = RandomElements(random, count, elementSize);
            Fill(original, elements);

            // A plain stream that takes few bytes per call, behind the buffered writer.
            ScriptedStream output;
            // Between 1 and 5000 bytes per call, so chunks fall on both sides of Save's 4096-byte
            // buffer.
            output.writeChunk = 1 + random() % 5000;
            const std::int32_t saved = Save(original, &output);
            // A wrong form ends the test here, since loading it back would prove nothing.
            ASSERT_EQ(saved, 4 + static_cast<std::int64_t>(count) * elementSize);
            ASSERT_EQ(output.output, FormOf(elements));

            // Read back into an array of the same element size and another fan-out.
            BTreeArray copy(shape.fanOut + 5, elementSize);
            ReadOnlyMemoryStream input(output.output.data(), static_cast<std::int64_t>(output.output.size()));
            EXPECT_EQ(Load(copy, &input), saved);
            EXPECT_EQ(ElementsOf(copy), elements);
        }
    }
}

TEST(BTreeArrayIoTest, SavesIntoABufferedWriterStreamAndLoadAppends) {
    BTreeArray array(4, 8);
    const std::vector<std::string> first = {"aaaaaaaa", "bbbbbbbb", "cccccccc"};
    Fill(array, first);
    StringStream stream;
    // 4 count bytes + 3 x 8 element bytes = 28.
    ASSERT_EQ(Save(array, &stream), 28);
    EXPECT_EQ(stream.Text(), FormOf(first));

    // Saving left the position at the end of the form, where Load would find no count.
    ASSERT_EQ(stream.Seek(0, kSeekBegin), 0);
    // The target still holds its three elements, so it ends with six, yet the result counts only
    // the 28 bytes read.
    EXPECT_EQ(Load(array, &stream), 28);
    std::vector<std::string> twice = first;
    twice.insert(twice.end(), first.begin(), first.end());
    EXPECT_EQ(ElementsOf(array), twice);

    BTreeArray empty(4, 8);
    StringStream emptyForm;
    EXPECT_EQ(Save(empty, &emptyForm), 4);
    EXPECT_EQ(emptyForm.Text(), LittleEndian(0));
    ASSERT_EQ(emptyForm.Seek(0, kSeekBegin), 0);
    EXPECT_EQ(Load(empty, &emptyForm), 4);
    EXPECT_EQ(empty.Count(), 0);
}

// Every cut of a saved form: the complete elements before the cut stay, the broken one does not.
TEST(BTreeArrayIoTest, TruncatedInputKeepsTheCompleteElements) {
    std::mt19937 random(7);
    constexpr std::int32_t kElementSize = 12;
    const std::vector<std::string> elements = RandomElements(random, 9, kElementSize);
    const std::string form = FormOf(elements);
    // The form is 4 + 9 x 12 = 112 bytes and the cuts run from 0 to 111, so the whole form, which
    // would load, is left out.
    for (std::size_t cut = 0; cut < form.size(); ++cut) {
        SCOPED_TRACE(cut);
        BTreeArray array(3, kElementSize);
        ReadOnlyMemoryStream input(form.data(), static_cast<std::int64_t>(cut));
        // Clears the error of the previous cut, which would otherwise satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(Load(array, &input), -1);
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        // A cut at 27 leaves 23 element bytes, so one whole element and 11 bytes of the next,
        // whose slot Load erases again. Cuts below 4 are handled apart because the unsigned
        // subtraction would wrap.
        const std::size_t complete = cut < 4 ? 0 : (cut - 4) / kElementSize;
        EXPECT_EQ(ElementsOf(array), std::vector<std::string>(elements.begin(), elements.begin() + complete));
    }
}

// Counts come from outside: one that the array may not take, or whose form would not fit the
// result, is refused after the 4 count bytes, before any element is read or allocated.
TEST(BTreeArrayIoTest, HostileCountsAreRefusedBeforeAnythingIsTaken) {
    // The count limit is tested before the size, so 0xFFFFFFFF x 8 reports memory although its
    // form would not fit either. The last case has a single element, but 4 + 0x7FFFFFFC is 2^31,
    // one more than the result can hold.
    const struct {
        std::uint32_t count;
        std::int32_t elementSize;
        DWORD error;
    } cases[] = {
        {0x01000001, 8, ERROR_NOT_ENOUGH_MEMORY},     {0xFFFFFFFF, 8, ERROR_NOT_ENOUGH_MEMORY},
        {0x00800000, 256, ERROR_ARITHMETIC_OVERFLOW},  // 4 + 2^31 bytes
        {0x01000000, 128, ERROR_ARITHMETIC_OVERFLOW}, {1, 0x7FFFFFFC, ERROR_ARITHMETIC_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.count << " of " << std::dec << c.elementSize);
        // The 64 extra bytes give a Load that wrongly went on something to read, which the
        // position check would show.
        ScriptedStream input(LittleEndian(c.count) + std::string(64, 'x'));
        BTreeArray array(8, c.elementSize);
        EXPECT_EQ(Load(array, &input), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(input.position, 4u) << "nothing is read after the count";
        EXPECT_EQ(array.Count(), 0);
    }
    // The largest count the form allows is taken; the data then ends at once.
    ScriptedStream largest(LittleEndian(kMaxSavedElements));
    BTreeArray array(8, 8);
    // 4 + 2^24 x 8 bytes fit the result, so the count passes and the first element's read fails;
    // its slot is erased, leaving the array empty.
    EXPECT_EQ(Load(array, &largest), -1);
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(array.Count(), 0);
}

// The cases sit on both sides of the limit: 4 + 0x7FFFFFFB is exactly the 32-bit maximum, and one
// byte more gives -1. A negative element size is refused as well.
TEST(BTreeArrayIoTest, SavedSizeIsComputedInSixtyFourBits) {
    const struct {
        std::uint32_t count;
        std::int32_t elementSize;
        std::int64_t size;
    } cases[] = {
        {0, 8, 4},
        {3, 8, 28},
        {0x01000000, 127, 4 + 0x01000000LL * 127},
        {0x00FFFFFF, 128, 4 + 0x00FFFFFFLL * 128},  // 2^31 - 124: fits
        {0x01000000, 128, -1},                      // 2^31 + 4
        {1, 0x7FFFFFFB, 0x7FFFFFFF},
        {1, 0x7FFFFFFC, -1},
        {0xFFFFFFFF, 0x7FFFFFFF, -1},
        {1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " x " << c.elementSize);
        EXPECT_EQ(SavedSize(c.count, c.elementSize), c.size);
    }
}

TEST(BTreeArrayIoTest, StreamFailuresAreReported) {
    BTreeArray array(4, 8);
    Fill(array, {"11111111", "22222222", "33333333"});

    // A target that takes nothing more says nothing itself: the disk is full.
    ScriptedStream full;
    // The form takes 28 bytes, so the stream stops 6 bytes into the first element.
    full.writeBudget = 10;
    EXPECT_EQ(Save(array, &full), -1);
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_DISK_FULL);

    ScriptedStream failing;
    failing.writeBudget = 10;
    // With an error of the stream's own, Save must pass it on instead of ERROR_HANDLE_DISK_FULL,
    // and releasing the writer must not replace it.
    failing.writeError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(Save(array, &failing), -1);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ScriptedStream flushFails;
    // No write is limited here; the failure comes from the flush alone, so Save may not report
    // success once its writes are done.
    flushFails.flushError = ERROR_GEN_FAILURE;
    EXPECT_EQ(Save(array, &flushFails), -1);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

    // A read failure inside the second element keeps the first.
    ScriptedStream broken(FormOf({"11111111", "22222222", "33333333"}));
    // Offset 15 is past the 4 count bytes and the first element's 8, 3 bytes into the second.
    broken.readFailures[4 + 8 + 3] = ERROR_TIMEOUT;
    BTreeArray loaded(4, 8);
    EXPECT_EQ(Load(loaded, &broken), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(ElementsOf(loaded), std::vector<std::string>{"11111111"});

    EXPECT_EQ(Save(array, nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Load(loaded, nullptr), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

}  // namespace
}  // namespace sorvan
