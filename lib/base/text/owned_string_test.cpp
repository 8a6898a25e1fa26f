#include "lib/base/text/owned_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "lib/base/text/string_utils.h"

namespace sorvan {
namespace {

// Leaks or double frees show up under the address sanitizer; these tests check what stays held.

TEST(OwnedStringTest, FreesOwnedTextsAndKeepsBorrowedOnes) {
    OwnedString text;
    EXPECT_EQ(text.Get(), nullptr);
    text.Adopt(StrDupNew("owned"));
    EXPECT_STREQ(text.Get(), "owned");
    EXPECT_FALSE(text.IsBorrowed());
    text.Free();
    EXPECT_EQ(text.Get(), nullptr);

    char lender[] = "lent";
    text.Borrow(lender);
    EXPECT_TRUE(text.IsBorrowed());
    text.Free();
    EXPECT_EQ(text.Get(), lender) << "a borrowed text is left as it is";

    // Adopting over a borrowed text does not free it.
    text.Adopt(StrDupNew("second"));
    EXPECT_STREQ(lender, "lent");
    EXPECT_STREQ(text.Get(), "second");
    // Adopting over an owned text frees the old one (the sanitizer sees a leak otherwise).
    text.Adopt(StrDupNew("third"));
    EXPECT_STREQ(text.Get(), "third");
}

TEST(OwnedStringTest, AdoptingTheHeldTextKeepsIt) {
    OwnedString text;
    text.Adopt(StrDupNew("same"));
    text.Adopt(text.Get());
    EXPECT_STREQ(text.Get(), "same");
    EXPECT_FALSE(text.IsBorrowed());

    // A borrowed text handed over for good becomes owned and is freed with the holder.
    char* given = StrDupNew("given");
    OwnedString other;
    other.Borrow(given);
    other.Adopt(given);
    EXPECT_FALSE(other.IsBorrowed());
}

TEST(OwnedBufferTest, ReleasesAndMoves) {
    OwnedBuffer buffer;
    buffer.Adopt(new char[8192]);
    OwnedBuffer moved(std::move(buffer));
    EXPECT_EQ(buffer.Get(), nullptr);
    ASSERT_NE(moved.Get(), nullptr);
    moved.Release();
    EXPECT_EQ(moved.Get(), nullptr);

    char fixed[16];
    OwnedBuffer borrowed;
    borrowed.Borrow(fixed);
    OwnedBuffer target;
    target.Adopt(new char[4]);
    target = std::move(borrowed);
    EXPECT_EQ(target.Get(), fixed);
    EXPECT_TRUE(target.IsBorrowed());
    target.Release();
    EXPECT_EQ(target.Get(), fixed);
}

}  // namespace
}  // namespace sorvan
