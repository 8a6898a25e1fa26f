/*
 * Round-trips property values through the stored-value encoder and decoder, then drives the
 * profile store through its free functions and its section object, over a registry file in a
 * temporary directory. The fixture points the registry at that file before a test body runs and
 * afterwards checks that the number of live MAPI blocks is back where it began, so a test must
 * free what it is handed. Two tests fork a child that shares only the registry file with its
 * parent and answers through its exit code.
 */
#include "platform/mapi/host/profile_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/mapi/host/stored_values.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::host {
namespace {

using win32::test::TemporaryDirectory;

// The sixteen bytes all differ, so a swapped or dropped byte in the section's key name would lead
// to another section.
constexpr MAPIUID kSection = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// The test framework builds a new fixture object for each test, so profiles made in one test are
// not there in the next.
class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32::SetRegistryFile(directory_ / "registry.reg");
        // Counted per test, not compared with zero, so blocks that were already live before the
        // test are not held against it.
        before_ = mapi::test::LiveBlockCount();
    }
    void TearDown() override {
        win32::SetRegistryFile("");
        // A block left unfreed fails the test here, even when its other expectations held.
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
    }

    // A section's two values: a port and a server name.
    static void PortAndServer(SPropValue (&values)[2]) {
        // 993 is 0x3E1, which is stored low byte first as E1 03 00 00. The second process test
        // compares with those four bytes.
        values[0].ulPropTag = PROP_TAG(PT_LONG, 0x6601);
        values[0].Value.l = 993;
        // Twelve characters and the terminating zero make 13 stored bytes. The identifier is lower
        // than the port's although it comes second, so the write order can be told from the order
        // of identifiers.
        values[1].ulPropTag = PROP_TAG(PT_STRING8, 0x6600);
        values[1].Value.lpszA = const_cast<LPSTR>("mail.example");
    }

    TemporaryDirectory directory_;
    std::int64_t before_ = 0;
};

// Each value is encoded, decoded and encoded again, and the two byte strings are compared. That
// one comparison serves every type, where comparing the values themselves would need a case per
// type and would have to follow the pointers.
TEST_F(ProfileStoreTest, StoredValuesOfEveryKeptTypeReadBack) {
    char text[] = "narrow";
    char16_t wide[] = u"wide \u00e9";
    BYTE bytes[] = {0, 1, 0xFF};
    GUID guid = MakeOleGuid(0x12345678);
    LONG longs[] = {1, -2, 3};
    // The second element is empty with a null pointer, so the encoder must accept zero bytes
    // without an address.
    SBinary bins[] = {{3, bytes}, {0, nullptr}};
    // The second string starts three characters into the first and reads "row", giving two
    // elements of different length.
    LPSTR texts[] = {text, text + 3};
    LPWSTR wides[] = {wide};
    std::vector<SPropValue> values(12);
    values[0].ulPropTag = PROP_TAG(PT_I2, 0x6600);
    values[0].Value.i = -5;
    values[1].ulPropTag = PROP_TAG(PT_LONG, 0x6601);
    values[1].Value.l = 0x12345678;
    values[2].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6602);
    values[2].Value.b = 1;
    values[3].ulPropTag = PROP_TAG(PT_I8, 0x6603);
    values[3].Value.li.QuadPart = -1234567890123LL;
    values[4].ulPropTag = PROP_TAG(PT_STRING8, 0x6604);
    values[4].Value.lpszA = text;
    values[5].ulPropTag = PROP_TAG(PT_UNICODE, 0x6605);
    values[5].Value.lpszW = wide;
    values[6].ulPropTag = PROP_TAG(PT_BINARY, 0x6606);
    values[6].Value.bin = {3, bytes};
    values[7].ulPropTag = PROP_TAG(PT_CLSID, 0x6607);
    values[7].Value.lpguid = &guid;
    values[8].ulPropTag = PROP_TAG(PT_MV_LONG, 0x6608);
    values[8].Value.MVl = {3, longs};
    values[9].ulPropTag = PROP_TAG(PT_MV_BINARY, 0x6609);
    values[9].Value.MVbin = {2, bins};
    values[10].ulPropTag = PROP_TAG(PT_MV_STRING8, 0x660A);
    values[10].Value.MVszA = {2, texts};
    values[11].ulPropTag = PROP_TAG(PT_MV_UNICODE, 0x660B);
    values[11].Value.MVszW = {1, wides};
    for (const SPropValue& value : values) {
        SCOPED_TRACE(value.ulPropTag);
        std::vector<BYTE> stored;
        ASSERT_EQ(EncodeStoredValue(value, stored), S_OK);
        // The one-byte block serves only as the owner that decoded strings, arrays and binaries
        // hang on. Freeing it must release them all, which the block count in TearDown confirms.
        void* parent = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(1, &parent), S_OK);
        SPropValue back{};
        ASSERT_EQ(DecodeStoredValue(value.ulPropTag, stored, parent, back), S_OK);
        std::vector<BYTE> again;
        // Encoded before the parent is freed, since the pointers in the decoded value lead into
        // memory that goes with it.
        ASSERT_EQ(EncodeStoredValue(back, again), S_OK);
        EXPECT_EQ(again, stored);
        MAPIFreeBuffer(parent);
    }
    std::vector<BYTE> stored;
    EXPECT_EQ(EncodeStoredValue(values[4], stored), S_OK);
    // Pins the actual bytes of one narrow string, terminator included, which the round trip alone
    // does not show.
    EXPECT_EQ(stored, (std::vector<BYTE>{'n', 'a', 'r', 'r', 'o', 'w', 0}));
    SPropValue object{};
    object.ulPropTag = PROP_TAG(PT_OBJECT, 0x6610);
    EXPECT_EQ(EncodeStoredValue(object, stored), MAPI_E_INVALID_TYPE);
}

TEST_F(ProfileStoreTest, MalformedStoredBytesAreRefused) {
    struct Case {
        ULONG type;
        std::vector<BYTE> bytes;
    };
    // Fixed-size types need their exact size: three bytes are too few for a PT_LONG and four too
    // many for a PT_I2. In the multi-valued binary and string cases a four-byte count comes first,
    // low byte first, then a four-byte length before each element's bytes. So {2,0,0,0, 1,0,0,0,
    // 7} promises two elements and holds one.
    const Case cases[] = {
        {PT_LONG, {1, 2, 3}},
        {PT_I2, {1, 2, 3, 4}},
        {PT_CLSID, std::vector<BYTE>(15)},
        {PT_UNICODE, {'a', 0, 'b'}},
        {PT_MV_LONG, {1, 2, 3, 4, 5}},
        {PT_MV_BINARY, {2, 0, 0, 0, 1, 0, 0, 0, 7}},          // the second element is missing
        {PT_MV_BINARY, {0xff, 0xff, 0xff, 0xff}},              // a count no bytes can hold
        {PT_MV_STRING8, {1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f}},  // a length past the end
        {PT_MV_UNICODE, {1, 0, 0, 0, 1, 0, 0, 0, 'a'}},        // half a character
        {PT_MV_BINARY, {0, 0, 0, 0, 9}},                       // bytes after the last element
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        void* parent = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(1, &parent), S_OK);
        SPropValue value{};
        // A known tag is set beforehand so that a decoder which fills in the tag before it finds
        // the bytes malformed is caught.
        value.ulPropTag = PR_NULL;
        EXPECT_EQ(DecodeStoredValue(PROP_TAG(c.type, 0x6600), c.bytes, parent, value), MAPI_E_CORRUPT_DATA);
        EXPECT_EQ(value.ulPropTag, PR_NULL) << "left as it was";
        MAPIFreeBuffer(parent);
    }
}

TEST_F(ProfileStoreTest, ProfilesAreListedCreatedOnceAndDeleted) {
    EXPECT_EQ(CreateProfile("demo"), S_OK);
    // Profile names are matched without regard to case, so this is the profile created just above.
    EXPECT_EQ(CreateProfile("DEMO"), MAPI_E_COLLISION);
    EXPECT_EQ(CreateProfile("work"), S_OK);
    // The last name has 65 characters, one past the limit.
    for (const char* bad : {"", "a\\b", "line\nbreak", "0123456789012345678901234567890123456789012345678901234567890123X"}) {
        EXPECT_EQ(CreateProfile(bad), MAPI_E_INVALID_PARAMETER) << bad;
    }
    std::vector<std::string> profiles;
    ASSERT_EQ(ListProfiles(profiles), S_OK);
    // Exactly two names also shows that the refused calls left no key behind.
    EXPECT_EQ(profiles, (std::vector<std::string>{"demo", "work"}));
    EXPECT_EQ(DeleteProfile("demo"), S_OK);
    EXPECT_EQ(DeleteProfile("demo"), MAPI_E_NOT_FOUND);
    EXPECT_EQ(ProfileExists("demo"), MAPI_E_NOT_FOUND);
    // The vector still holds the two earlier names, so the call has to replace its content, not
    // append to it.
    ASSERT_EQ(ListProfiles(profiles), S_OK);
    EXPECT_EQ(profiles, std::vector<std::string>{"work"});
    // The global section names its profile.
    std::vector<StoredProperty> global;
    // Nothing in this test wrote the section: creating the profile did.
    ASSERT_EQ(ReadSection("work", pbGlobalProfileSectionGuid, global), S_OK);
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].first, PR_PROFILE_NAME_A);
}

TEST_F(ProfileStoreTest, SectionObjectReadsWritesAndConvertsWidths) {
    ASSERT_EQ(CreateProfile("demo"), S_OK);
    LPPROFSECT readOnly = nullptr;
    // The section has not been written yet, and opening it succeeds all the same.
    ASSERT_EQ(OpenProfileSectionObject("demo", kSection, 0, &readOnly), S_OK);
    SPropValue value{};
    value.ulPropTag = PR_DISPLAY_NAME_W;
    value.Value.lpszW = const_cast<LPWSTR>(u"Ann \u00e9");
    EXPECT_EQ(HrSetOneProp(readOnly, &value), MAPI_E_NO_ACCESS);
    readOnly->Release();

    LPPROFSECT section = nullptr;
    ASSERT_EQ(OpenProfileSectionObject("demo", kSection, MAPI_MODIFY, &section), S_OK);
    ASSERT_EQ(HrSetOneProp(section, &value), S_OK);
    // Narrow asked, Unicode stored: converted.
    LPSPropValue narrow = nullptr;
    ASSERT_EQ(HrGetOneProp(section, PR_DISPLAY_NAME_A, &narrow), S_OK);
    // U+00E9 becomes the two UTF-8 bytes C3 A9.
    EXPECT_STREQ(narrow->Value.lpszA, "Ann \xC3\xA9");
    MAPIFreeBuffer(narrow);
    // A value of the same identifier and another type replaces it.
    value.ulPropTag = PR_DISPLAY_NAME_A;
    value.Value.lpszA = const_cast<LPSTR>("Bob");
    ASSERT_EQ(HrSetOneProp(section, &value), S_OK);
    // Asks for the name in the width that is no longer stored, and for an identifier that was
    // never written.
    SizedSPropTagArray<2> tags{2, {PR_DISPLAY_NAME_W, PROP_TAG(PT_LONG, 0x6601)}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // This is a success code, so the array is filled and must be freed. The missing property keeps
    // its place as a PT_ERROR value, and the count stays at two.
    ASSERT_EQ(section->GetProps(tags.AsTagArray(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(values[0].Value.lpszW), u"Bob");
    EXPECT_EQ(values[1].ulPropTag, PROP_TAG(PT_ERROR, 0x6601));
    EXPECT_EQ(values[1].Value.err, MAPI_E_NOT_FOUND);
    MAPIFreeBuffer(values);
    // Reads beneath the object while it is still open. The change is already in the registry
    // without a SaveChanges call, and one entry is left for the identifier.
    std::vector<StoredProperty> stored;
    ASSERT_EQ(ReadSection("demo", kSection, stored), S_OK);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, PR_DISPLAY_NAME_A);
    section->Release();
}

// A section written here is what another process reads (the registry file is the only link).
TEST_F(ProfileStoreTest, SectionsAreReadBackByASecondProcess) {
    ASSERT_EQ(CreateProfile("demo"), S_OK);
    SPropValue values[2]{};
    PortAndServer(values);
    ASSERT_EQ(WriteSection("demo", kSection, 2, values, nullptr), S_OK);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code, as a failed expectation in it would not reach the parent's
    // results. It leaves by _exit so that no destructor runs and the shared temporary directory
    // stays for the parent.
    if (child == 0) {
        std::vector<StoredProperty> stored;
        // The port is expected first, so values come back in the order they were written.
        const bool same = SUCCEEDED(ReadSection("demo", kSection, stored)) && stored.size() == 2 &&
                          stored[0].first == values[0].ulPropTag && stored[0].second == std::vector<BYTE>{0xe1, 3, 0, 0} &&
                          stored[1].second.size() == 13;
        // The child writes too; the parent sees it.
        SPropValue reply{};
        // A third identifier, so the value is added beside the two and replaces neither.
        reply.ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6602);
        reply.Value.b = 1;
        const bool wrote = SUCCEEDED(WriteSection("demo", kSection, 1, &reply, nullptr));
        ::_exit(same && wrote ? 0 : 1);
    }
    int status = 0;
    // Waiting comes before the last read, which would otherwise race with the child's write.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<StoredProperty> stored;
    ASSERT_EQ(ReadSection("demo", kSection, stored), S_OK);
    EXPECT_EQ(stored.size(), 3u);
}

// A section whose write fails (the file size limit, in a child) answers the failure, and the file
// keeps none of its values.
TEST_F(ProfileStoreTest, ASectionThatCannotBeWrittenSaysSo) {
    // Created before the limit applies, so that the section write is the call that meets it.
    ASSERT_EQ(CreateProfile("demo"), S_OK);
    SPropValue values[2]{};
    PortAndServer(values);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit belongs to the process, so the parent stays free of it. With SIGXFSZ ignored,
        // a write past 64 bytes fails with an error where the signal would have ended the child.
        const rlimit small{64, 64};
        const bool limited = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
        ::_exit(limited && FAILED(WriteSection("demo", kSection, 2, values, nullptr)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write's failure answered";
    std::vector<StoredProperty> stored;
    const HRESULT read = ReadSection("demo", kSection, stored);
    // Either outcome means no value arrived: the section is absent, or it exists and is empty.
    EXPECT_TRUE(read == MAPI_E_NOT_FOUND || (read == S_OK && stored.empty())) << read;
}

}  // namespace
}  // namespace mapi::host
