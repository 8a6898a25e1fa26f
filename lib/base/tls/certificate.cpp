#include "lib/base/tls/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "lib/base/codec/base64.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/tls/tls_private.h"

namespace sorvan::TeskelSSL {

namespace {

struct DigestRow {
    const char* digest;
    const char* rsa;
    const char* ec;
    int coordinateSize;
};

constexpr DigestRow kDigests[] = {
    {"SHA256", "RS256", "ES256", 32},
    {"SHA384", "RS384", "ES384", 48},
    {"SHA512", "RS512", "ES512", 66},
};

bool ValidIndex(int index) {
    return index >= 0 && index < static_cast<int>(sizeof kDigests / sizeof kDigests[0]);
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Unpadded URL-safe base64 of `count` bytes.
bool UrlBase64(const unsigned char* data, std::size_t count, std::string* text) {
    if (count == 0 || count > 1u << 20) {
        return false;
    }
    std::string out(Base64EncodedLength(static_cast<std::int32_t>(count)) + 1, '\0');
    std::int32_t length = static_cast<std::int32_t>(out.size());
    if (Base64EncodeUrlSafe(data, static_cast<std::int32_t>(count), out.data(), &length) != 0) {
        return false;
    }
    out.resize(static_cast<std::size_t>(length));
    *text = std::move(out);
    return true;
}

// A big number's bytes, left-padded with zeros to `width` (its minimal length when width is 0).
bool BignumBytes(const BIGNUM* number, int width, std::vector<unsigned char>* bytes) {
    const int minimal = BN_num_bytes(number);
    const int size = width == 0 ? minimal : width;
    if (minimal > size || size <= 0) {
        return false;
    }
    bytes->assign(static_cast<std::size_t>(size), 0);
    return BN_bn2binpad(number, bytes->data(), size) == size;
}

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

BignumPtr KeyNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        return nullptr;
    }
    return BignumPtr(number);
}

bool NumberText(const BIGNUM* number, int width, std::string* text) {
    std::vector<unsigned char> bytes;
    return BignumBytes(number, width, &bytes) && UrlBase64(bytes.data(), bytes.size(), text);
}

}  // namespace

int LogOpenSslFailure(const char* function, int line) {
    char text[200];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    LogError("openssl error: %s in function %s line %d", text, function, line);
    return -1;
}

const char* DigestName(int index) {
    return ValidIndex(index) ? kDigests[index].digest : nullptr;
}

const char* AlgorithmName(int family, int index) {
    if (!ValidIndex(index)) {
        return nullptr;
    }
    switch (family) {
        case kFamilyRsa:
            return kDigests[index].rsa;
        case kFamilyEc:
            return kDigests[index].ec;
        default:
            return nullptr;
    }
}

int CoordinateSize(int index) {
    if (!ValidIndex(index)) {
        LogError("ReriR: unable to get BN num bytes padded for unknown digest type %d", index);
        return 32;
    }
    return kDigests[index].coordinateSize;
}

// ---- certificates

OSSLCertificate::OSSLCertificate() = default;
OSSLCertificate::~OSSLCertificate() = default;

int OSSLCertificate::LoadFromMemory(const void* data, std::size_t length, int encoding) {
    if (state_) {
        LogError("ReriR: certificate already initialized");
        return -1;
    }
    if (data == nullptr || length == 0 || length > 0x7FFFFFFF) {
        LogError("ReriR: Unable to decode data to a certificate");
        return -1;
    }
    X509* made = nullptr;
    if (encoding == kEncodingDer) {
        const unsigned char* cursor = static_cast<const unsigned char*>(data);
        made = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    } else if (encoding == kEncodingPem) {
        BioPtr bio(BIO_new_mem_buf(data, static_cast<int>(length)));
        if (!bio) {
            LogError("ReriR: BIO_new_mem_buf failed");
            return -1;
        }
        made = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    } else {
        LogError("ReriR: Unknown encoding %d", encoding);
        return -1;
    }
    if (made == nullptr) {
        LogError("ReriR: Unable to decode data to a certificate");
        return -1;
    }
    state_ = std::make_unique<CertificateState>(made);
    description_.clear();
    return 0;
}

int OSSLCertificate::LoadFromFile(const char* path, int encoding) {
    if (state_) {
        LogError("ReriR: certificate already initialized");
        return -1;
    }
    if (encoding != kEncodingDer && encoding != kEncodingPem) {
        LogError("ReriR: Unknown encoding %d", encoding);
        return -1;
    }
    BioPtr bio(path != nullptr ? BIO_new_file(path, "rb") : nullptr);
    X509* made = nullptr;
    if (bio) {
        made = encoding == kEncodingDer ? d2i_X509_bio(bio.get(), nullptr)
                                        : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    }
    if (made == nullptr) {
        LogError("ReriR: Unable to parse certificate file %s", path != nullptr ? path : "");
        return -1;
    }
    state_ = std::make_unique<CertificateState>(made);
    description_ = std::string(" for ") + path;
    return 0;
}

int OSSLCertificate::Expiry(int* days, std::string* text) {
    const ASN1_TIME* notAfter = state_ ? X509_get0_notAfter(state_->native) : nullptr;
    if (notAfter == nullptr) {
        LogError("ReriR: Unable to get certificate expiry date%s", description_.c_str());
        return -1;
    }
    if (text != nullptr) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || ASN1_TIME_print(bio.get(), notAfter) != 1) {
            LogError("ReriR: Unable to print certficate expiration date%s", description_.c_str());
            return -1;
        }
        *text = BioText(bio.get());
    }
    int wholeDays = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&wholeDays, &seconds, nullptr, notAfter) != 1) {
        LogError("ReriR: Unable to compute certificate date diff%s", description_.c_str());
        return -1;
    }
    if (days != nullptr) {
        *days = wholeDays;
    }
    return 0;
}

int OSSLCertificate::IssuerUrl(std::string* text) {
    text->clear();
    if (!state_) {
        LogError("ReriR: Unable to parse certificate file%s", description_.c_str());
        return -1;
    }
    auto* access = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(state_->native, NID_info_access, nullptr, nullptr));
    if (access == nullptr) {
        return 0;
    }
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access); ++i) {
        const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(access, i);
        if (OBJ_obj2nid(entry->method) == NID_ad_ca_issuers && entry->location->type == GEN_URI) {
            const ASN1_IA5STRING* uri = entry->location->d.uniformResourceIdentifier;
            text->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                         static_cast<std::size_t>(ASN1_STRING_length(uri)));
            break;
        }
    }
    AUTHORITY_INFO_ACCESS_free(access);
    return 0;
}

int OSSLCertificate::SerialNumber(std::string* text) {
    text->clear();
    const ASN1_INTEGER* serial = state_ ? X509_get0_serialNumber(state_->native) : nullptr;
    if (serial == nullptr) {
        return -1;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || i2a_ASN1_INTEGER(bio.get(), serial) <= 0) {
        return LogOpenSslFailure("SerialNumber", __LINE__);
    }
    *text = BioText(bio.get());
    return 0;
}

int OSSLCertificate::CommonName(std::string* text) {
    text->clear();
    // The entry itself, never a search of the printed subject: another attribute's value may
    // contain "/CN=".
    const X509_NAME* subject = state_ ? X509_get_subject_name(state_->native) : nullptr;
    const int at = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at < 0) {
        return -1;
    }
    int last = at;
    for (int next = at; next >= 0; next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) {
        last = next;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return LogOpenSslFailure("CommonName", __LINE__);
    }
    text->assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return 0;
}

int OSSLCertificate::GetEncoded(std::vector<unsigned char>* der) {
    der->clear();
    if (!state_) {
        return -1;
    }
    const int length = i2d_X509(state_->native, nullptr);
    if (length <= 0) {
        return LogOpenSslFailure("readCertFileAsDER", __LINE__);
    }
    der->resize(static_cast<std::size_t>(length));
    unsigned char* cursor = der->data();
    if (i2d_X509(state_->native, &cursor) != length) {
        der->clear();
        return LogOpenSslFailure("getEncoded", __LINE__);
    }
    return 0;
}

int OSSLCertificate::WriteToFile(const char* path, int encoding, const char* prefix) {
    if (encoding != kEncodingDer && encoding != kEncodingPem) {
        LogError("ReriR: Unknown encoding %d", encoding);
        return -1;
    }
    if (!state_ || path == nullptr) {
        LogError("ReriR: Unable to write certificate file %s", path != nullptr ? path : "");
        return -1;
    }
    BioPtr bio(BIO_new_file(path, "wb"));
    if (!bio) {
        LogError("ReriR: Unable to open certificate file %s for writing", path);
        return -1;
    }
    bool written;
    if (encoding == kEncodingPem) {
        const std::size_t prefixLength = prefix != nullptr ? std::strlen(prefix) : 0;
        written = (prefixLength == 0 ||
                   BIO_write(bio.get(), prefix, static_cast<int>(prefixLength)) == static_cast<int>(prefixLength)) &&
                  PEM_write_bio_X509(bio.get(), state_->native) == 1;
    } else {
        written = i2d_X509_bio(bio.get(), state_->native) == 1;
    }
    if (!written || BIO_flush(bio.get()) != 1) {
        LogError("ReriR: Unable to write certificate file %s", path);
        return -1;
    }
    return 0;
}

// ---- private keys

OSSLPrivateKey::OSSLPrivateKey() = default;
OSSLPrivateKey::~OSSLPrivateKey() = default;

int OSSLPrivateKey::LoadFromFile(const char* path) {
    const char* shown = path != nullptr ? path : "";
    if (state_) {
        LogError("ReriR: %s trying to overwrite a key already loaded", shown);
        return -1;
    }
    BioPtr bio(path != nullptr ? BIO_new_file(path, "rb") : nullptr);
    if (!bio) {
        LogError("ReriR: Unable to read key file %s", shown);
        LogError("ReriR: Unable to load key from %s", shown);
        return -1;
    }
    // No password: an encrypted key fails rather than prompting.
    static constexpr char kNoPassword[] = "";
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(kNoPassword));
    if (key == nullptr) {
        LogError("ReriR: Unable to parse key file %s", shown);
        LogError("ReriR: Unable to load key from %s", shown);
        return -1;
    }
    if (EVP_PKEY_get_base_id(key) != RequiredType()) {
        EVP_PKEY_free(key);
        LogError("ReriR: The key from %s is not a valid %s key", shown, TypeText());
        LogError("ReriR: Unable to load key from %s", shown);
        return -1;
    }
    state_ = std::make_unique<PrivateKeyState>(key);
    return 0;
}

int OSSLPrivateKey::SignUpdate(const void* data, std::size_t length, int digestIndex) {
    if (!state_) {
        LogError("ReriR: Attempting to sign with an invalid private key");
        return -1;
    }
    if (state_->signing == nullptr) {
        const char* name = DigestName(digestIndex);
        const EVP_MD* digest = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
        if (digest == nullptr) {
            LogError("ReriR: Could not retrieve a digest type with provided name %s", name != nullptr ? name : "");
            return -1;
        }
        state_->signing = EVP_MD_CTX_new();
        if (state_->signing == nullptr) {
            LogError("ReriR: Could not initialize EVP digest context");
            return -1;
        }
        if (EVP_DigestSignInit(state_->signing, nullptr, digest, nullptr, state_->native) != 1) {
            LogError("ReriR: ERR EVP_DigestSignInit %lu", ERR_get_error());
            EVP_MD_CTX_free(state_->signing);
            state_->signing = nullptr;
            return -1;
        }
    }
    if (length > 0 && EVP_DigestSignUpdate(state_->signing, data, length) != 1) {
        LogError("ReriR: ERR EVP_DigestSignUpdate: %lu", ERR_get_error());
        EVP_MD_CTX_free(state_->signing);
        state_->signing = nullptr;
        return -1;
    }
    return 0;
}

int OSSLPrivateKey::SignFinal(std::vector<unsigned char>* signature) {
    signature->clear();
    if (!state_ || state_->signing == nullptr) {
        LogError("ReriR: Attempting to sign with an invalid private key or context");
        return -1;
    }
    EVP_MD_CTX* context = state_->signing;
    state_->signing = nullptr;
    std::size_t length = 0;
    int result = -1;
    if (EVP_DigestSignFinal(context, nullptr, &length) != 1) {
        LogError("ReriR: ERR EVP_DigestSignFinal 1: %lu", ERR_get_error());
    } else {
        signature->resize(length);
        if (EVP_DigestSignFinal(context, signature->data(), &length) != 1) {
            LogError("ReriR: ERR EVP_DigestSignFinal 2: %lu", ERR_get_error());
            signature->clear();
        } else {
            signature->resize(length);
            result = 0;
        }
    }
    EVP_MD_CTX_free(context);
    return result;
}

int RSAPrivateKey::RequiredType() const {
    return EVP_PKEY_RSA;
}

int RSAPrivateKey::JsonWebKey(std::string* text) {
    text->clear();
    if (!state_) {
        LogError("ReriR: Attempting to get JWK form of an invalid private key");
        return -1;
    }
    if (jwk_.empty()) {
        BignumPtr modulus = KeyNumber(state_->native, OSSL_PKEY_PARAM_RSA_N);
        BignumPtr exponent = KeyNumber(state_->native, OSSL_PKEY_PARAM_RSA_E);
        if (!modulus || !exponent) {
            LogError("ReriR: Invalid RSA key");
            return -1;
        }
        std::string n;
        std::string e;
        if (!NumberText(modulus.get(), 0, &n)) {
            LogError("ReriR: Unable to encode modulus when reading RSA key file");
            return -1;
        }
        if (!NumberText(exponent.get(), 0, &e)) {
            LogError("ReriR: Unable to encode exponent when reading RSA key file");
            return -1;
        }
        jwk_ = "{\"e\":\"" + e + "\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}";
    }
    *text = jwk_;
    return 0;
}

int ECPrivateKey::RequiredType() const {
    return EVP_PKEY_EC;
}

int ECPrivateKey::JsonWebKey(std::string* text) {
    text->clear();
    if (!state_) {
        LogError("ReriR: Invalid EC key");
        return -1;
    }
    if (jwk_.empty()) {
        char group[80] = {};
        std::size_t groupLength = 0;
        if (EVP_PKEY_get_utf8_string_param(state_->native, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           &groupLength) != 1) {
            LogError("ReriR: EC key curve has no name");
            return -1;
        }
        static constexpr struct {
            const char* group;
            const char* jwk;
            int size;
        } kCurves[] = {{"prime256v1", "P-256", 32}, {"secp384r1", "P-384", 48}, {"secp521r1", "P-521", 66}};
        const char* curve = nullptr;
        int size = 0;
        for (const auto& row : kCurves) {
            if (std::strcmp(group, row.group) == 0) {
                curve = row.jwk;
                size = row.size;
            }
        }
        // Only the three curves JSON Web Keys name; secp256k1 and the rest have no name here.
        if (curve == nullptr) {
            LogError("ReriR: EC key curve has an unknown name");
            return -1;
        }
        BignumPtr x = KeyNumber(state_->native, OSSL_PKEY_PARAM_EC_PUB_X);
        BignumPtr y = KeyNumber(state_->native, OSSL_PKEY_PARAM_EC_PUB_Y);
        if (!x || !y) {
            LogError("ReriR: Unable to obtain x and y from EC private key");
            return -1;
        }
        std::string xText;
        std::string yText;
        if (!NumberText(x.get(), size, &xText)) {
            LogError("ReriR: Unable to encode x when reading EC key file");
            return -1;
        }
        if (!NumberText(y.get(), size, &yText)) {
            LogError("ReriR: Unable to encode y when reading EC key file");
            return -1;
        }
        jwk_ = std::string("{\"crv\":\"") + curve + "\",\"kty\":\"EC\",\"x\":\"" + xText + "\",\"y\":\"" + yText +
               "\"}";
    }
    *text = jwk_;
    return 0;
}

int ECPrivateKey::SignUpdate(const void* data, std::size_t length, int digestIndex) {
    if (!state_) {
        LogError("ReriR: Invalid EC key");
        return -1;
    }
    if (collected_.empty()) {
        if (!ValidIndex(digestIndex)) {
            LogError("ReriR: Could not retrieve a digest type with provided name %s", "");
            return -1;
        }
        digestIndex_ = digestIndex;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    collected_.insert(collected_.end(), bytes, bytes + length);
    return 0;
}

int ECPrivateKey::SignFinal(std::vector<unsigned char>* signature) {
    signature->clear();
    std::vector<unsigned char> data;
    data.swap(collected_);
    if (data.empty()) {
        LogError("ReriR: Nothing to EC sign");
        return -1;
    }
    if (!state_) {
        LogError("ReriR: Invalid EC key");
        return -1;
    }
    const EVP_MD* digest = EVP_get_digestbyname(DigestName(digestIndex_));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<unsigned char> der;
    std::size_t length = 0;
    bool signedOk = context != nullptr && digest != nullptr &&
                    EVP_DigestSignInit(context, nullptr, digest, nullptr, state_->native) == 1 &&
                    EVP_DigestSign(context, nullptr, &length, data.data(), data.size()) == 1;
    if (signedOk) {
        der.resize(length);
        signedOk = EVP_DigestSign(context, der.data(), &length, data.data(), data.size()) == 1;
        der.resize(length);
    }
    EVP_MD_CTX_free(context);
    if (!signedOk) {
        LogError("ReriR: EC signing failed");
        return -1;
    }
    const unsigned char* cursor = der.data();
    ECDSA_SIG* parts = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (parts == nullptr) {
        LogError("ReriR: EC signing failed");
        return -1;
    }
    const int size = CoordinateSize(digestIndex_);
    std::vector<unsigned char> r;
    std::vector<unsigned char> s;
    const bool fits = BignumBytes(ECDSA_SIG_get0_r(parts), size, &r) && BignumBytes(ECDSA_SIG_get0_s(parts), size, &s);
    ECDSA_SIG_free(parts);
    if (!fits) {
        LogError("ReriR: Invalid bignum lengths when EC signing");
        return -1;
    }
    signature->assign(r.begin(), r.end());
    signature->insert(signature->end(), s.begin(), s.end());
    return 0;
}

// ---- digests

OSSLMessageDigest::OSSLMessageDigest(int digestIndex) : index_(digestIndex) {}
OSSLMessageDigest::~OSSLMessageDigest() = default;

int OSSLMessageDigest::Update(const void* data, std::size_t length) {
    if (!state_) {
        const char* name = DigestName(index_);
        const EVP_MD* digest = name != nullptr ? EVP_get_digestbyname(name) : nullptr;
        if (digest == nullptr) {
            LogError("ReriR: Could not retrieve a digest type with name %s.", name != nullptr ? name : "");
            return -1;
        }
        auto made = std::make_unique<DigestState>();
        made->context = EVP_MD_CTX_new();
        if (made->context == nullptr) {
            LogError("ReriR: Could not initialize EVP digest context");
            return -1;
        }
        if (EVP_DigestInit_ex(made->context, digest, nullptr) != 1) {
            LogError("ReriR: Could not initialize digest");
            return -1;
        }
        state_ = std::move(made);
    }
    if (length > 0 && EVP_DigestUpdate(state_->context, data, length) != 1) {
        LogError("ReriR: Could not update digest");
        return -1;
    }
    return 0;
}

int OSSLMessageDigest::Final(std::vector<unsigned char>* digest) {
    digest->clear();
    if (!state_) {
        LogError("ReriR: Attempting to compute digest with an invalid context");
        return -1;
    }
    std::unique_ptr<DigestState> state = std::move(state_);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state->context, bytes, &length) != 1) {
        LogError("ReriR: Could not finalize digest");
        return -1;
    }
    digest->assign(bytes, bytes + length);
    return 0;
}

int OSSLMessageDigest::Digest(int digestIndex, const void* data, std::size_t length,
                              std::vector<unsigned char>* digest) {
    OSSLMessageDigest one(digestIndex);
    if (one.Update(data, length) != 0) {
        digest->clear();
        return -1;
    }
    return one.Final(digest);
}

}  // namespace sorvan::TeskelSSL
