// The Kerberos package without a realm: package information, credentials and their handles, a
// context without a ticket, and a machine without the GSS-API library.
#include "platform/sspi/sspi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/temp_directory.h"

namespace {

// Fetches the table anew for each test. A failed ASSERT in SetUp keeps the test body from running,
// so the bodies use table_ without checking it.
class SspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        table_ = InitSecurityInterfaceW();
        ASSERT_NE(table_, nullptr) << "libgssapi_krb5.so.2 cannot be bound (last error " << GetLastError()
                                   << "): install libkrb5-dev";
    }

    PSecurityFunctionTableW table_ = nullptr;
};

// The lookup ignores case, but the reported name has one fixed spelling: KERBEROS comes back as
// Kerberos.
TEST_F(SspiTest, KerberosAndNegotiateAreServedWhateverTheirCase) {
    struct Case {
        std::u16string name;
        const char16_t* reported;
        USHORT rpcId;
    };
    const Case cases[] = {
        {u"Kerberos", u"Kerberos", 16},
        {u"KERBEROS", u"Kerberos", 16},
        {u"negotiate", u"Negotiate", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        // The call wants a mutable string, so each case passes a copy of its const entry.
        std::u16string name = c.name;
        PSecPkgInfoW info = nullptr;
        ASSERT_EQ(table_->QuerySecurityPackageInfoW(name.data(), &info), SEC_E_OK);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(std::u16string(info->Name), c.reported);
        EXPECT_EQ(info->wRPCID, c.rpcId);
        EXPECT_GE(info->cbMaxToken, 12000u);
        EXPECT_NE(info->fCapabilities & SECPKG_FLAG_INTEGRITY, 0u);
        // The query hands out the information block, and the caller gives it back through the same
        // table.
        EXPECT_EQ(table_->FreeContextBuffer(info), SEC_E_OK);
    }
}

// Kerberos2 is a served name with one character more and Kerbero the same name with one fewer, so
// a comparison by prefix, in either direction, would show up here.
TEST_F(SspiTest, OtherPackagesAreNotFound) {
    for (std::u16string name :
         {std::u16string(u"NTLM"), std::u16string(u"Kerberos2"), std::u16string(u"Kerbero")}) {
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // the failed query cleared it.
        PSecPkgInfoW info = reinterpret_cast<PSecPkgInfoW>(this);
        EXPECT_EQ(table_->QuerySecurityPackageInfoW(name.data(), &info), SEC_E_SECPKG_NOT_FOUND);
        EXPECT_EQ(info, nullptr);
        CredHandle credential{};
        EXPECT_EQ(table_->AcquireCredentialsHandleW(nullptr, name.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                    nullptr, nullptr, nullptr, &credential, nullptr),
                  SEC_E_SECPKG_NOT_FOUND);
    }
}

// An inbound request fails with another code than an unknown package: the name is found, but the
// direction is not served.
TEST_F(SspiTest, OnlyOutboundCredentialsAreServed) {
    std::u16string package = u"Kerberos";
    CredHandle credential{};
    EXPECT_EQ(table_->AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_INBOUND, nullptr,
                                                nullptr, nullptr, nullptr, &credential, nullptr),
              SEC_E_UNSUPPORTED_FUNCTION);
    // The other acquisitions in these tests pass null for the expiry; this one passes a real
    // output, so both forms are run.
    TimeStamp expiry{};
    ASSERT_EQ(table_->AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                nullptr, nullptr, nullptr, &credential, &expiry),
              SEC_E_OK);
    EXPECT_EQ(table_->FreeCredentialsHandle(&credential), SEC_E_OK);
}

// Each wrong handle must come back as SEC_E_INVALID_HANDLE: one of the wrong kind, a null one, one
// already freed and a made-up one. The order matters, since the first checks need the credential
// still live and those after FreeCredentialsHandle need it stale.
TEST_F(SspiTest, StaleAndForeignHandlesAreRefused) {
    std::u16string package = u"Kerberos";
    CredHandle credential{};
    ASSERT_EQ(table_->AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                nullptr, nullptr, nullptr, &credential, nullptr),
              SEC_E_OK);
    // A credential handle is no context handle.
    CtxtHandle asContext = credential;
    EXPECT_EQ(table_->DeleteSecurityContext(&asContext), SEC_E_INVALID_HANDLE);
    SecPkgContext_Sizes sizes{};
    EXPECT_EQ(table_->QueryContextAttributesW(&asContext, SECPKG_ATTR_SIZES, &sizes), SEC_E_INVALID_HANDLE);
    char data[] = "four";
    // The data buffer covers the four letters without the array's terminating null. The token
    // buffer is empty, yet the error expected below is the one for the handle.
    SecBuffer buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {4, SECBUFFER_DATA, data}};
    SecBufferDesc message{SECBUFFER_VERSION, 2, buffers};
    EXPECT_EQ(table_->EncryptMessage(&asContext, 0, &message, 0), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->DecryptMessage(&asContext, &message, 0, nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->EncryptMessage(nullptr, 0, &message, 0), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->DecryptMessage(nullptr, &message, 0, nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->FreeCredentialsHandle(&credential), SEC_E_OK);
    EXPECT_EQ(table_->FreeCredentialsHandle(&credential), SEC_E_INVALID_HANDLE);

    // The lower half is a real address in this process and the upper half comes from a credential
    // that was once valid, so neither a readable pointer nor a familiar upper half may be enough.
    CredHandle forged{reinterpret_cast<ULONG_PTR>(&forged), credential.dwUpper};
    EXPECT_EQ(table_->FreeCredentialsHandle(&forged), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table_->FreeCredentialsHandle(nullptr), SEC_E_INVALID_HANDLE);

    std::u16string target = u"imap/localhost@TEST.LOCAL";
    CtxtHandle context{};
    // The freed credential must give the handle error here, not the SEC_E_NO_CREDENTIALS that the
    // next test gets from a live handle without a ticket.
    EXPECT_EQ(table_->InitializeSecurityContextW(&credential, nullptr, target.data(), ISC_REQ_MUTUAL_AUTH, 0,
                                                 SECURITY_NATIVE_DREP, nullptr, 0, &context, nullptr, nullptr,
                                                 nullptr),
              SEC_E_INVALID_HANDLE);
}

// No ticket: the handle is had, the first step of a context fails, and leaves no context.
TEST_F(SspiTest, FirstStepWithoutTicketFailsCleanly) {
    // Declared before the environment whose variables name files in it, so it is destroyed after
    // that object.
    win32::test::TemporaryDirectory directory;
    {
        // The inner block ends the stream's life, so the file is written out before the library is
        // asked to read it.
        std::ofstream config(directory / "krb5.conf");
        // A KDC nobody serves: the step must fail before it is asked.
        config << "[libdefaults]\n  default_realm = TEST.LOCAL\n  dns_lookup_kdc = false\n"
                  "  dns_lookup_realm = false\n  rdns = false\n"
                  "[realms]\n  TEST.LOCAL = {\n    kdc = 127.0.0.1:9\n  }\n";
    }
    win32::test::ScopedEnvironment environment;
    environment.Set("KRB5_CONFIG", directory / "krb5.conf");
    // Nothing in the test creates this cache file, and that is what leaves the credential without
    // a ticket.
    environment.Set("KRB5CCNAME", "FILE:" + (directory / "no_ticket"));

    std::u16string package = u"Kerberos";
    CredHandle credential{};
    ASSERT_EQ(table_->AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                nullptr, nullptr, nullptr, &credential, nullptr),
              SEC_E_OK);
    std::u16string target = u"imap/localhost@TEST.LOCAL";
    unsigned char token[64];
    SecBuffer out{sizeof token, SECBUFFER_TOKEN, token};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &out};
    // Arbitrary marks: finding both halves unchanged after the failure shows that no handle was
    // written.
    CtxtHandle context{0x55, 0x66};
    ULONG attributes = 0;
    EXPECT_EQ(table_->InitializeSecurityContextW(&credential, nullptr, target.data(), ISC_REQ_MUTUAL_AUTH, 0,
                                                 SECURITY_NATIVE_DREP, nullptr, 0, &context, &output,
                                                 &attributes, nullptr),
              SEC_E_NO_CREDENTIALS);
    EXPECT_STRNE(sspi::LastErrorText(), "");
    EXPECT_EQ(context.dwLower, 0x55u);
    EXPECT_EQ(context.dwUpper, 0x66u);
    EXPECT_EQ(table_->FreeCredentialsHandle(&credential), SEC_E_OK);
}

// UseGssLibrary also affects tables handed out before it, which is why the kept table fails inside
// the loop. The call with null at the end brings the usual library back for tests that run later
// in this process.
TEST(SspiBindingTest, MissingLibraryFailsOnlyTheInterface) {
    struct Case {
        const char* file;
        DWORD error;
    };
    // A library that is not there, and one that is there without the GSS-API.
    const Case cases[] = {{"libsorvan_no_such_gssapi.so.9", ERROR_MOD_NOT_FOUND},
                          {"libm.so.6", ERROR_PROC_NOT_FOUND}};
    // The table a caller kept from before.
    PSecurityFunctionTableW kept = InitSecurityInterfaceW();
    ASSERT_NE(kept, nullptr);
    // The checks in the loop are EXPECT and not ASSERT: an early return would skip the reset below
    // and leave later tests with the wrong library.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        sspi::test::UseGssLibrary(c.file);
        // Cleared so that the code read below must come from this call and not from the previous
        // round.
        SetLastError(0);
        EXPECT_EQ(InitSecurityInterfaceW(), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
        // Tried again, and failing again, at the next call.
        EXPECT_EQ(InitSecurityInterfaceW(), nullptr);
        // Messages fail for the missing library before any handle is looked at.
        SecBufferDesc message{SECBUFFER_VERSION, 0, nullptr};
        // With a library bound, the same null handle gives SEC_E_INVALID_HANDLE, as
        // StaleAndForeignHandlesAreRefused checks. The different code here shows which test comes
        // first.
        EXPECT_EQ(kept->EncryptMessage(nullptr, 0, &message, 0), SEC_E_INTERNAL_ERROR);
        EXPECT_EQ(kept->DecryptMessage(nullptr, &message, 0, nullptr), SEC_E_INTERNAL_ERROR);
    }
    sspi::test::UseGssLibrary(nullptr);
    // The failures above must not stick: once the usual library is back, binding succeeds again.
    PSecurityFunctionTableW table = InitSecurityInterfaceW();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->dwVersion, SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION);
}

}  // namespace
