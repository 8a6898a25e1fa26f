// Certificates, private keys and message digests in the forms a certificate-authority client
// needs: DER and PEM certificates with their serial, expiry, issuer address and common name;
// JSON Web Signature signatures ("RS256" to "ES512", EC ones as r || s) and JSON Web Key texts.
//
// Every failure is logged through LogError ("openssl error: %s in function %s line %d" for the
// library's own) and gives -1; outputs are left empty on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sorvan::TeskelSSL {

// The library's objects, defined in tls_private.h for the layer's own sources.
struct CertificateState;
struct PrivateKeyState;
struct DigestState;

inline constexpr int kEncodingDer = 0;
inline constexpr int kEncodingPem = 1;

inline constexpr int kFamilyRsa = 0;
inline constexpr int kFamilyEc = 1;

// Digest index 0 "SHA256", 1 "SHA384", 2 "SHA512"; null otherwise.
const char* DigestName(int index);
// "RS256".."RS512" (family 0) or "ES256".."ES512" (family 1); null when either is out of range.
const char* AlgorithmName(int family, int index);
// The EC coordinate size of a digest index: 32, 48, 66 (32, logged, for an unknown index).
int CoordinateSize(int index);

class Certificate {
public:
    virtual ~Certificate() = default;
};

class OSSLCertificate : public Certificate {
public:
    OSSLCertificate();
    ~OSSLCertificate() override;
    OSSLCertificate(const OSSLCertificate&) = delete;
    OSSLCertificate& operator=(const OSSLCertificate&) = delete;

    // Refused when a certificate is already held (the held one stays).
    virtual int LoadFromMemory(const void* data, std::size_t length, int encoding);
    virtual int LoadFromFile(const char* path, int encoding);
    // The not-after time: whole days from now in `*days`, its printed form in `*text` when given.
    virtual int Expiry(int* days, std::string* text);
    // The first CA-issuers URI of the authority-information-access extension, or empty text.
    virtual int IssuerUrl(std::string* text);
    // Hexadecimal, as the library prints an ASN.1 integer ("0102" for 0x0102).
    virtual int SerialNumber(std::string* text);
    // The value of the subject's (last) common-name entry, in UTF-8; -1 when it has none.
    virtual int CommonName(std::string* text);
    virtual int GetEncoded(std::vector<unsigned char>* der);
    // PEM (after `prefix` when it is not empty) or DER.
    virtual int WriteToFile(const char* path, int encoding, const char* prefix);

    CertificateState* Native() const { return state_.get(); }

private:
    std::unique_ptr<CertificateState> state_;
    std::string description_;
};

class PrivateKey {
public:
    virtual ~PrivateKey() = default;
};

class OSSLPrivateKey : public PrivateKey {
public:
    OSSLPrivateKey();
    ~OSSLPrivateKey() override;
    OSSLPrivateKey(const OSSLPrivateKey&) = delete;
    OSSLPrivateKey& operator=(const OSSLPrivateKey&) = delete;

    // Reads an unencrypted PEM private key; refused when a key is held.
    virtual int LoadFromFile(const char* path);
    virtual int JsonWebKey(std::string* text) = 0;
    // Feeds data to a signature with the digest of `digestIndex` (taken at the first call).
    virtual int SignUpdate(const void* data, std::size_t length, int digestIndex);
    // Ends the signature into `*signature`; the next SignUpdate starts a new one.
    virtual int SignFinal(std::vector<unsigned char>* signature);

    PrivateKeyState* Native() const { return state_.get(); }

protected:
    // The key type LoadFromFile requires (an EVP_PKEY_* number) and its name in messages.
    virtual int RequiredType() const = 0;
    virtual const char* TypeText() const = 0;

    std::unique_ptr<PrivateKeyState> state_;
};

class RSAPrivateKey : public OSSLPrivateKey {
public:
    // {"e":E,"kty":"RSA","n":N}, unpadded URL-safe base64 of the minimal big-endian bytes.
    int JsonWebKey(std::string* text) override;

protected:
    int RequiredType() const override;
    const char* TypeText() const override { return "RSA"; }

private:
    std::string jwk_;
};

class ECPrivateKey : public OSSLPrivateKey {
public:
    // {"crv":"P-256"|"P-384"|"P-521","kty":"EC","x":X,"y":Y}; -1 for any other curve.
    int JsonWebKey(std::string* text) override;
    int SignUpdate(const void* data, std::size_t length, int digestIndex) override;
    // r || s, each zero-padded to the coordinate size of the digest index (64, 96, 132 bytes).
    int SignFinal(std::vector<unsigned char>* signature) override;

protected:
    int RequiredType() const override;
    const char* TypeText() const override { return "EC"; }

private:
    std::string jwk_;
    std::vector<unsigned char> collected_;
    int digestIndex_ = 0;
};

class MessageDigest {
public:
    virtual ~MessageDigest() = default;
};

class OSSLMessageDigest : public MessageDigest {
public:
    explicit OSSLMessageDigest(int digestIndex);
    ~OSSLMessageDigest() override;
    OSSLMessageDigest(const OSSLMessageDigest&) = delete;
    OSSLMessageDigest& operator=(const OSSLMessageDigest&) = delete;

    int Update(const void* data, std::size_t length);
    int Final(std::vector<unsigned char>* digest);
    // One buffer's digest.
    static int Digest(int digestIndex, const void* data, std::size_t length, std::vector<unsigned char>* digest);

private:
    int index_;
    std::unique_ptr<DigestState> state_;
};

}  // namespace sorvan::TeskelSSL
