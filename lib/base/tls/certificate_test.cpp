// Certificates, keys, digests and requests against independent peers: the openssl tool reads
// and makes the certificates and requests, python3-cryptography verifies the signatures and
// derives the JSON Web Keys from the public numbers.
#include "lib/base/tls/certificate.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/codec/base64.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/tls/key_pairs.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::TeskelSSL {
namespace {

using sorvan::testing::kOpenSsl;
using sorvan::testing::RunTool;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned FileMode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFF;
}

// Verifies a signature over a message with the key file's public key and prints the JSON Web
// Key the public numbers give.
constexpr char kVerifier[] = R"(import sys, json, base64
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)
alg = sys.argv[2]
msg = open(sys.argv[3], 'rb').read()
sig = open(sys.argv[4], 'rb').read()
h = {'256': hashes.SHA256(), '384': hashes.SHA384(), '512': hashes.SHA512()}[alg[2:]]
def b64(n, size=None):
    size = size or (n.bit_length() + 7) // 8
    return base64.urlsafe_b64encode(n.to_bytes(size, 'big')).rstrip(b'=').decode()
pub = key.public_key()
nums = pub.public_numbers()
if alg.startswith('RS'):
    pub.verify(sig, msg, padding.PKCS1v15(), h)
    jwk = {'e': b64(nums.e), 'kty': 'RSA', 'n': b64(nums.n)}
else:
    size = (pub.curve.key_size + 7) // 8
    assert len(sig) == 2 * {'256': 32, '384': 48, '512': 66}[alg[2:]]
    half = len(sig) // 2
    r = int.from_bytes(sig[:half], 'big'); s = int.from_bytes(sig[half:], 'big')
    pub.verify(utils.encode_dss_signature(r, s), msg, ec.ECDSA(h))
    crv = {'secp256r1': 'P-256', 'secp384r1': 'P-384', 'secp521r1': 'P-521'}[pub.curve.name]
    jwk = {'crv': crv, 'kty': 'EC', 'x': b64(nums.x, size), 'y': b64(nums.y, size)}
print(json.dumps(jwk, separators=(',', ':')))
)";

class CertificateTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return directory_.Path() + "/" + name; }

    // A self-signed certificate with serial 0x0102, a CA-issuers address, and an organisation
    // whose value imitates a common-name entry.
    std::string MakeCertificate() {
        const std::string key = Path("cert.key");
        const std::string certificate = Path("cert.pem");
        const auto made =
            RunTool(kOpenSsl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key, "-out", certificate, "-days", "30", "-set_serial",
                               "0x0102", "-subj", "/O=Evil\\/CN=fake.example/CN=real.example", "-addext",
                               "authorityInfoAccess=caIssuers;URI:http://ca.example/ca.crt"});
        EXPECT_TRUE(made.Succeeded()) << made.err;
        return certificate;
    }

    std::string OpenSslField(const std::string& certificate, const std::string& option) {
        const auto printed = RunTool(kOpenSsl, {"x509", "-in", certificate, "-noout", option});
        EXPECT_TRUE(printed.Succeeded()) << printed.err;
        std::string text = printed.out;
        const auto equals = text.find('=');
        text = equals == std::string::npos ? text : text.substr(equals + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // Signs `message` with the key file and has the peer verify it; returns the peer's JWK.
    template <typename Key>
    std::string SignAndVerify(const std::string& keyPath, int family, int index, std::string* ourJwk,
                              std::size_t* signatureSize) {
        Key key;
        EXPECT_EQ(key.LoadFromFile(keyPath.c_str()), 0);
        const std::string message = "eyJhbGciOiJFUzI1NiJ9.payload";
        EXPECT_EQ(key.SignUpdate(message.data(), 10, index), 0);
        EXPECT_EQ(key.SignUpdate(message.data() + 10, message.size() - 10, index), 0);
        std::vector<unsigned char> signature;
        EXPECT_EQ(key.SignFinal(&signature), 0);
        *signatureSize = signature.size();
        EXPECT_EQ(key.JsonWebKey(ourJwk), 0);
        WriteFile(Path("message"), message);
        WriteFile(Path("signature"), std::string(signature.begin(), signature.end()));
        WriteFile(Path("verify.py"), kVerifier);
        const auto verified = RunTool(
            "/usr/bin/python3",
            {Path("verify.py"), keyPath, AlgorithmName(family, index), Path("message"), Path("signature")});
        EXPECT_TRUE(verified.Succeeded()) << verified.err;
        return verified.out;
    }

    win32::test::TemporaryDirectory directory_;
};

TEST_F(CertificateTest, FieldsAgreeWithOpenSslTool) {
    const std::string path = MakeCertificate();
    OSSLCertificate certificate;
    ASSERT_EQ(certificate.LoadFromFile(path.c_str(), kEncodingPem), 0);

    std::string text;
    ASSERT_EQ(certificate.SerialNumber(&text), 0);
    EXPECT_EQ(text, "0102");
    EXPECT_EQ(text, OpenSslField(path, "-serial"));

    int days = -1;
    ASSERT_EQ(certificate.Expiry(&days, &text), 0);
    EXPECT_EQ(text, OpenSslField(path, "-enddate"));
    EXPECT_TRUE(days == 29 || days == 30) << days;

    ASSERT_EQ(certificate.IssuerUrl(&text), 0);
    EXPECT_EQ(text, "http://ca.example/ca.crt");

    // The organisation's value holds "/CN=fake.example": only the entry itself counts.
    ASSERT_EQ(certificate.CommonName(&text), 0);
    EXPECT_EQ(text, "real.example");
    EXPECT_NE(OpenSslField(path, "-subject").find("fake.example"), std::string::npos);
}

TEST_F(CertificateTest, DerLoadsOnceAndEncodesAsTheToolDoes) {
    const std::string path = MakeCertificate();
    const auto der = RunTool(kOpenSsl, {"x509", "-in", path, "-outform", "DER", "-out", Path("cert.der")});
    ASSERT_TRUE(der.Succeeded()) << der.err;
    const std::string bytes = ReadFile(Path("cert.der"));

    OSSLCertificate certificate;
    ASSERT_EQ(certificate.LoadFromMemory(bytes.data(), bytes.size(), kEncodingDer), 0);
    // A second load is refused and the first certificate stays.
    const std::string other = ReadFile(path);
    EXPECT_EQ(certificate.LoadFromMemory(other.data(), other.size(), kEncodingPem), -1);
    std::vector<unsigned char> encoded;
    ASSERT_EQ(certificate.GetEncoded(&encoded), 0);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), bytes);

    ASSERT_EQ(certificate.WriteToFile(Path("out.pem").c_str(), kEncodingPem, "# issued\n"), 0);
    EXPECT_EQ(ReadFile(Path("out.pem")).rfind("# issued\n-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(OpenSslField(Path("out.pem"), "-serial"), "0102");

    OSSLCertificate empty;
    std::string text;
    EXPECT_EQ(empty.SerialNumber(&text), -1);
    EXPECT_EQ(empty.CommonName(&text), -1);
    EXPECT_EQ(empty.GetEncoded(&encoded), -1);
    EXPECT_TRUE(encoded.empty());
    EXPECT_EQ(empty.LoadFromMemory("junk", 4, kEncodingDer), -1);
    EXPECT_EQ(empty.LoadFromMemory(bytes.data(), bytes.size(), 7), -1);
}

TEST_F(CertificateTest, NameTables) {
    EXPECT_STREQ(DigestName(0), "SHA256");
    EXPECT_STREQ(DigestName(2), "SHA512");
    EXPECT_EQ(DigestName(3), nullptr);
    EXPECT_STREQ(AlgorithmName(kFamilyRsa, 1), "RS384");
    EXPECT_STREQ(AlgorithmName(kFamilyEc, 2), "ES512");
    EXPECT_EQ(AlgorithmName(2, 0), nullptr);
    EXPECT_EQ(AlgorithmName(kFamilyEc, -1), nullptr);
    EXPECT_EQ(CoordinateSize(2), 66);
    EXPECT_EQ(CoordinateSize(9), 32);
}

TEST_F(CertificateTest, DigestsMatchTheTool) {
    const std::string data = "abc";
    WriteFile(Path("abc"), data);
    for (int index = 0; index < 3; ++index) {
        std::vector<unsigned char> digest;
        ASSERT_EQ(OSSLMessageDigest::Digest(index, data.data(), data.size(), &digest), 0);
        std::string hex;
        for (unsigned char byte : digest) {
            static constexpr char kHex[] = "0123456789abcdef";
            hex += kHex[byte >> 4];
            hex += kHex[byte & 15];
        }
        std::string name = DigestName(index);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto tool = RunTool(kOpenSsl, {"dgst", "-" + name, "-r", Path("abc")});
        ASSERT_TRUE(tool.Succeeded()) << tool.err;
        EXPECT_EQ(tool.out.substr(0, hex.size()), hex) << name;
    }
    OSSLMessageDigest unused(0);
    std::vector<unsigned char> digest;
    EXPECT_EQ(unused.Final(&digest), -1);
    EXPECT_EQ(OSSLMessageDigest::Digest(5, "x", 1, &digest), -1);
}

TEST_F(CertificateTest, RsaKeyFilesSignaturesAndJwk) {
    const std::string privatePath = Path("rsa.key");
    const std::string publicPath = Path("rsa.pub");
    ASSERT_EQ(CreateRSAKeyFiles(privatePath.c_str(), 2048, 65537, publicPath.c_str()), 0);
    // Unencrypted keys: readable by the owner alone, from the moment they exist.
    EXPECT_EQ(FileMode(privatePath), 0600u);
    EXPECT_EQ(FileMode(publicPath), 0600u);
    EXPECT_EQ(ReadFile(privatePath).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(ReadFile(publicPath).rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
    const auto checked = RunTool(kOpenSsl, {"rsa", "-in", privatePath, "-check", "-noout"});
    EXPECT_TRUE(checked.Succeeded()) << checked.err;

    for (int index = 0; index < 3; ++index) {
        std::string ours;
        std::size_t size = 0;
        const std::string peer = SignAndVerify<RSAPrivateKey>(privatePath, kFamilyRsa, index, &ours, &size);
        EXPECT_EQ(peer, ours + "\n");
        EXPECT_EQ(size, 256u);
        EXPECT_EQ(ours.rfind("{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"", 0), 0u) << ours;
    }

    // An EC key file is not an RSA key.
    ASSERT_EQ(CreateECKeyFiles(Path("ec.key").c_str(), 0, nullptr), 0);
    RSAPrivateKey wrong;
    EXPECT_EQ(wrong.LoadFromFile(Path("ec.key").c_str()), -1);
    std::string text;
    EXPECT_EQ(wrong.JsonWebKey(&text), -1);
    std::vector<unsigned char> signature;
    EXPECT_EQ(wrong.SignUpdate("x", 1, 0), -1);
    EXPECT_EQ(wrong.SignFinal(&signature), -1);
}

// The RS256 example of the JSON Web Signature standard (its appendix A.2): the key's public
// modulus and private exponent as published, the signing input, and the signature it gives.
constexpr char kExampleModulus[] =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-"
    "SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-"
    "UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-"
    "DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
constexpr char kExamplePrivateExponent[] =
    "Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-"
    "7YwVol2NXOoAJe46sui395IW_GO-"
    "pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_V51gfpRLI9JYanrC4D4qAdGcopV_"
    "0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_jTj3ccPDVZFD9pIuhLhBOneufuBiB4cS98l2SR_"
    "RQyGWSeWjnczT0QU91p1DhOVRuOopznQ";
constexpr char kExampleSigningInput[] =
    "eyJhbGciOiJSUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr char kExampleSignature[] =
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
    "O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZ"
    "cAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--"
    "xi12jzDwusC-"
    "eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_"
    "IoypGlUPQGe77Rw";

// Writes the key of the published numbers as PEM (the primes recovered from n, e and d).
constexpr char kExampleKeyWriter[] = R"(import sys, base64
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization
def number(text):
    return int.from_bytes(base64.urlsafe_b64decode(text + '=' * (-len(text) % 4)), 'big')
n, d, e = number(sys.argv[1]), number(sys.argv[2]), 65537
p, q = rsa.rsa_recover_prime_factors(n, e, d)
key = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
                            rsa.RSAPublicNumbers(e, n)).private_key()
open(sys.argv[3], 'wb').write(key.private_bytes(serialization.Encoding.PEM,
    serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
)";

TEST_F(CertificateTest, Rs256GivesThePublishedExampleSignature) {
    WriteFile(Path("example.py"), kExampleKeyWriter);
    const auto written = RunTool("/usr/bin/python3", {Path("example.py"), kExampleModulus,
                                                      kExamplePrivateExponent, Path("example.key")});
    ASSERT_TRUE(written.Succeeded()) << written.err;
    RSAPrivateKey key;
    ASSERT_EQ(key.LoadFromFile(Path("example.key").c_str()), 0);
    std::string jwk;
    ASSERT_EQ(key.JsonWebKey(&jwk), 0);
    EXPECT_EQ(jwk, std::string("{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"") + kExampleModulus + "\"}");

    const std::string input = kExampleSigningInput;
    ASSERT_EQ(key.SignUpdate(input.data(), input.size(), 0), 0);
    std::vector<unsigned char> signature;
    ASSERT_EQ(key.SignFinal(&signature), 0);
    ASSERT_EQ(signature.size(), 256u);
    std::string text(Base64EncodedLength(256) + 1, '\0');
    std::int32_t length = static_cast<std::int32_t>(text.size());
    ASSERT_EQ(Base64EncodeUrlSafe(signature.data(), 256, text.data(), &length), 0);
    text.resize(static_cast<std::size_t>(length));
    EXPECT_EQ(text, kExampleSignature);
    // The context went with the signature: a second final has nothing to end.
    EXPECT_EQ(key.SignFinal(&signature), -1);
    EXPECT_TRUE(signature.empty());
}

TEST_F(CertificateTest, KeyFilesAreNeverReplacedNorFollowed) {
    const std::string privatePath = Path("held.key");
    WriteFile(privatePath, "kept");
    EXPECT_EQ(CreateRSAKeyFiles(privatePath.c_str(), 2048, 65537, Path("held.pub").c_str()), 0);
    EXPECT_EQ(ReadFile(privatePath), "kept");
    EXPECT_FALSE(FileExists(Path("held.pub").c_str()));

    // A link planted where the key goes is not written through.
    WriteFile(Path("target"), "target");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link.key").c_str()), 0);
    EXPECT_EQ(CreateECKeyFiles(Path("link.key").c_str(), 1, nullptr), 0);
    EXPECT_EQ(ReadFile(Path("target")), "target");

    // A public file that exists already fails the pair and leaves no private key behind.
    WriteFile(Path("taken.pub"), "taken");
    EXPECT_EQ(CreateECKeyFiles(Path("new.key").c_str(), 0, Path("taken.pub").c_str()), -1);
    EXPECT_FALSE(FileExists(Path("new.key").c_str()));
    EXPECT_EQ(ReadFile(Path("taken.pub")), "taken");

    // Sizes out of range generate nothing.
    for (unsigned long bits : {1023ul, 10001ul}) {
        std::string pem = "x";
        EXPECT_EQ(GenerateRSAKeyPair(bits, &pem, 65537, nullptr), -1) << bits;
        EXPECT_TRUE(pem.empty());
        EXPECT_EQ(CreateRSAKeyFiles(Path("bad.key").c_str(), bits, 65537, nullptr), -1);
        EXPECT_FALSE(FileExists(Path("bad.key").c_str()));
    }
    std::string pem;
    EXPECT_EQ(GenerateECKeyPair(3, &pem, nullptr), -1);
}

TEST_F(CertificateTest, EcSignaturesAndJwksAgreeWithPeer) {
    // ES256 on P-256, ES384 on P-384, ES512 on P-521; several signatures each, so that r or s
    // with leading zero bytes come along now and then and must keep their full width.
    for (int curve = 0; curve < 3; ++curve) {
        const std::string privatePath = Path("ec" + std::to_string(curve) + ".key");
        const std::string publicPath = Path("ec" + std::to_string(curve) + ".pub");
        ASSERT_EQ(CreateECKeyFiles(privatePath.c_str(), curve, publicPath.c_str()), 0);
        EXPECT_EQ(FileMode(privatePath), 0600u);
        EXPECT_EQ(ReadFile(publicPath).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
        for (int round = 0; round < 3; ++round) {
            std::string ours;
            std::size_t size = 0;
            const std::string peer = SignAndVerify<ECPrivateKey>(privatePath, kFamilyEc, curve, &ours, &size);
            EXPECT_EQ(peer, ours + "\n") << curve;
            EXPECT_EQ(size, static_cast<std::size_t>(2 * CoordinateSize(curve)));
        }
    }
    ECPrivateKey key;
    std::vector<unsigned char> signature;
    EXPECT_EQ(key.SignFinal(&signature), -1);
    ASSERT_EQ(key.LoadFromFile(Path("ec0.key").c_str()), 0);
    EXPECT_EQ(key.LoadFromFile(Path("ec0.key").c_str()), -1);
    EXPECT_EQ(key.SignFinal(&signature), -1);  // nothing to sign
}

// Verifies fixed-size r || s signatures, one per message "message <i>", and prints how many
// had a leading zero byte in r or s.
constexpr char kBatchVerifier[] = R"(import sys
from cryptography.hazmat.primitives import serialization, hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
key = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None).public_key()
blob = open(sys.argv[2], 'rb').read()
size = 64
zeros = 0
for i in range(len(blob) // size):
    sig = blob[i * size:(i + 1) * size]
    r, s = int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')
    key.verify(utils.encode_dss_signature(r, s), b'message %d' % i, ec.ECDSA(hashes.SHA256()))
    zeros += sig[0] == 0 or sig[32] == 0
print(len(blob) // size, zeros)
)";

TEST_F(CertificateTest, Es256KeepsLeadingZeroBytes) {
    // About one signature in 128 has r or s below 2^248; among 1500 a few are all but certain.
    ASSERT_EQ(CreateECKeyFiles(Path("p256.key").c_str(), 0, nullptr), 0);
    ECPrivateKey key;
    ASSERT_EQ(key.LoadFromFile(Path("p256.key").c_str()), 0);
    std::string blob;
    constexpr int kCount = 1500;
    for (int i = 0; i < kCount; ++i) {
        const std::string message = "message " + std::to_string(i);
        ASSERT_EQ(key.SignUpdate(message.data(), message.size(), 0), 0);
        std::vector<unsigned char> signature;
        ASSERT_EQ(key.SignFinal(&signature), 0);
        ASSERT_EQ(signature.size(), 64u);
        blob.append(signature.begin(), signature.end());
    }
    WriteFile(Path("blob"), blob);
    WriteFile(Path("batch.py"), kBatchVerifier);
    const auto verified = RunTool("/usr/bin/python3", {Path("batch.py"), Path("p256.key"), Path("blob")});
    ASSERT_TRUE(verified.Succeeded()) << verified.err;
    int count = 0;
    int zeros = 0;
    ASSERT_EQ(std::sscanf(verified.out.c_str(), "%d %d", &count, &zeros), 2) << verified.out;
    EXPECT_EQ(count, kCount);
    EXPECT_GT(zeros, 0);
}

TEST_F(CertificateTest, OtherCurvesHaveNoJwk) {
    const auto made =
        RunTool(kOpenSsl, {"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", Path("k1.key")});
    ASSERT_TRUE(made.Succeeded()) << made.err;
    ECPrivateKey key;
    ASSERT_EQ(key.LoadFromFile(Path("k1.key").c_str()), 0);
    std::string text;
    EXPECT_EQ(key.JsonWebKey(&text), -1);
    EXPECT_TRUE(text.empty());
}

TEST_F(CertificateTest, RequestsPassTheToolsVerification) {
    ASSERT_EQ(CreateECKeyFiles(Path("req.key").c_str(), 0, nullptr), 0);
    ECPrivateKey key;
    ASSERT_EQ(key.LoadFromFile(Path("req.key").c_str()), 0);

    CertificateSubject only;
    only.commonName = "only.example";
    ASSERT_EQ(MakeCertificateRequest(&key, Path("one.csr").c_str(), only, nullptr), 0);
    auto verified = RunTool(kOpenSsl, {"req", "-in", Path("one.csr"), "-verify", "-noout", "-subject"});
    ASSERT_TRUE(verified.Succeeded()) << verified.err;
    EXPECT_NE(verified.out.find("subject=CN = only.example\n"), std::string::npos) << verified.out;

    CertificateSubject full{"DE", "Berlin", "Berlin", "Example Org", "Mail", "mail.example"};
    const ExtensionList extensions = {{NID_subject_alt_name, "DNS:mail.example,DNS:imap.example"}};
    ASSERT_EQ(MakeCertificateRequest(&key, Path("full.csr").c_str(), full, &extensions), 0);
    verified = RunTool(kOpenSsl, {"req", "-in", Path("full.csr"), "-verify", "-noout", "-subject", "-text"});
    ASSERT_TRUE(verified.Succeeded()) << verified.err;
    EXPECT_NE(verified.out.find(
                  "subject=C = DE, ST = Berlin, L = Berlin, O = Example Org, OU = Mail, CN = mail.example"),
              std::string::npos)
        << verified.out;
    EXPECT_NE(verified.out.find("DNS:mail.example, DNS:imap.example"), std::string::npos) << verified.out;

    const auto der =
        RunTool(kOpenSsl, {"req", "-in", Path("full.csr"), "-outform", "DER", "-out", Path("full.der")});
    ASSERT_TRUE(der.Succeeded()) << der.err;
    std::vector<unsigned char> ours;
    ASSERT_EQ(ReadCertReqFileAsDER(Path("full.csr").c_str(), &ours), 0);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), ReadFile(Path("full.der")));

    EXPECT_EQ(MakeCertificateRequest(nullptr, Path("none.csr").c_str(), only, nullptr), -1);
    EXPECT_EQ(ReadCertReqFileAsDER(Path("missing.csr").c_str(), &ours), -1);
    EXPECT_TRUE(ours.empty());
}

}  // namespace
}  // namespace sorvan::TeskelSSL
