/*
 * Generates RSA and elliptic-curve key pairs as PEM text, stores them in files for the owner
 * alone, and makes and reads certificate requests. The two file-creating functions share one
 * template: it reserves the files first, then calls the matching generator and writes its texts,
 * removing its own files on failure. The generators work in memory, so they can also be called
 * without files. A request is built, signed and only then written; reading one back parses the PEM
 * and encodes it again as DER.
 */
#include "lib/base/tls/key_pairs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/core/log_hook.h"
#include "lib/base/tls/tls_private.h"

namespace sorvan::TeskelSSL {

namespace {

// Indexed by the curve number callers pass, so the order is part of the interface and the range
// check in GenerateECKeyPair must match the array's size.
constexpr const char* kCurves[] = {"prime256v1", "secp384r1", "secp521r1"};

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// `key` in PEM through the library's encoder: `structure` "type-specific" gives the PKCS #1 and
// SEC 1 forms ("RSA PRIVATE KEY", "RSA PUBLIC KEY", "EC PRIVATE KEY"), "SubjectPublicKeyInfo"
// the generic "PUBLIC KEY".
bool EncodePem(EVP_PKEY* key, int selection, const char* structure, std::string* pem) {
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    // A context can be made even when no encoder fits the key and structure, so the number of
    // encoders is checked before encoding. The library allocates `data`, as it starts out null,
    // which is why it is released here with OPENSSL_free after the copy.
    const bool encoded = encoder != nullptr && OSSL_ENCODER_CTX_get_num_encoders(encoder) > 0 &&
                         OSSL_ENCODER_to_data(encoder, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(encoder);
    if (encoded) {
        pem->assign(reinterpret_cast<const char*>(data), length);
    }
    OPENSSL_free(data);
    return encoded;
}

// A new file at `path` for this process alone: refused when anything (a file, a link) is there.
// -1 with errno set on failure.
int CreateOwnFile(const char* path) {
    // O_EXCL makes the check and the creation one step, so no other process can slip a file in
    // between. The owner-only mode applies from creation, before key text is written.
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
}

// Writes the text to the descriptor and closes it, whatever happens.
bool WriteAndClose(int fd, const std::string& text) {
    FILE* file = ::fdopen(fd, "w");
    // Without a stream nothing else owns the descriptor, so it is closed here; after a successful
    // fdopen, fclose closes it.
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // The stream buffers, so a full disk may show only when fclose flushes. fclose stands first in
    // the expression so that it runs even after a short write.
    return (std::fclose(file) == 0) && written;
}

// Creates both files exclusively, then generates into them; a failure removes what it made.
template <typename Generate>
int CreateKeyFiles(const char* privatePath, const char* publicPath, const char* existsFormat, Generate generate) {
    if (privatePath == nullptr || *privatePath == '\0') {
        LogError("ReriR: Unable to create private key file %s", "");
        return -1;
    }
    const int privateFd = CreateOwnFile(privatePath);
    if (privateFd < 0) {
        // errno must be read before another call can change it. An existing private key counts as
        // success: the result is 0, no key is generated and the public path is not looked at.
        if (errno == EEXIST) {
            LogInfo(existsFormat, privatePath);
            return 0;
        }
        LogError("ReriR: Unable to create private key file %s", privatePath);
        return -1;
    }
    const bool wantPublic = publicPath != nullptr && *publicPath != '\0';
    int publicFd = -1;
    if (wantPublic) {
        publicFd = CreateOwnFile(publicPath);
        // Unlike the private file, an existing public file is a failure, and the private file just
        // made is removed again. The same happens when both paths are equal: the second exclusive
        // creation finds the first file.
        if (publicFd < 0) {
            LogError("ReriR: Unable to create public key file %s", publicPath);
            ::close(privateFd);
            ::unlink(privatePath);
            return -1;
        }
    }
    std::string privatePem;
    std::string publicPem;
    // The generator gets null when no public file is wanted and then skips that encoding.
    const bool generated = generate(&privatePem, wantPublic ? &publicPem : nullptr) == 0;
    // WriteAndClose comes before && here and for the public file, so both descriptors are closed
    // whatever failed earlier. After a failed generation it writes an empty text, which succeeds
    // by itself; `generated` still turns the result to false.
    bool done = WriteAndClose(privateFd, generated ? privatePem : std::string()) && generated;
    if (wantPublic) {
        done = WriteAndClose(publicFd, generated ? publicPem : std::string()) && done;
    }
    // Both files were created by this call, so removing them cannot destroy an older key, and a
    // later call will not take an empty file for an existing pair.
    if (!done) {
        ::unlink(privatePath);
        if (wantPublic) {
            ::unlink(publicPath);
        }
        return -1;
    }
    return 0;
}

}  // namespace

// Tests by opening for reading: a file this process may not read gives false, while a readable
// directory gives true.
bool FileExists(const char* path) {
    if (path == nullptr) {
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

int GenerateRSAKeyPair(unsigned long bits, std::string* privatePem, unsigned long exponent, std::string* publicPem) {
    privatePem->clear();
    if (publicPem != nullptr) {
        publicPem->clear();
    }
    // Both ends are accepted: 1024 and 10000 pass, 1023 and 10001 do not. The check also keeps the
    // later cast of `bits` to int within range.
    if (bits < 1024 || bits > 10000) {
        LogError("Attempt to generate RSA keypair with invalid keysize %lu", bits);
        return -1;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context) != 1) {
        EVP_PKEY_CTX_free(context);
        LogError("Unable to initialize RSA structure when generating keypair");
        return -1;
    }
    BIGNUM* publicExponent = BN_new();
    if (publicExponent == nullptr) {
        EVP_PKEY_CTX_free(context);
        LogError("Unable to allocate bignum when generating keypair");
        return -1;
    }
    EVP_PKEY* made = nullptr;
    int result = -1;
    if (BN_set_word(publicExponent, exponent) != 1) {
        LogError("Unable to initialize bignum when generating keypair");
    } else if (EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) != 1 ||
               EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, publicExponent) != 1 ||
               EVP_PKEY_keygen(context, &made) != 1) {
        LogError("Unable to generate keypair");
    } else {
        result = 0;
    }
    // The set1 call leaves the exponent with the caller, so it is freed on success and failure
    // alike. `made` is still null if generation was not reached, and KeyPtr accepts that.
    BN_free(publicExponent);
    EVP_PKEY_CTX_free(context);
    KeyPtr key(made);
    if (result != 0) {
        return -1;
    }
    if (!EncodePem(key.get(), EVP_PKEY_KEYPAIR, "type-specific", privatePem)) {
        LogError("Unable to write RSA private key when generating keypair");
        return -1;
    }
    if (publicPem != nullptr && !EncodePem(key.get(), EVP_PKEY_PUBLIC_KEY, "type-specific", publicPem)) {
        // The private text is already complete here; clearing it keeps the rule that a failure
        // leaves both outputs empty.
        privatePem->clear();
        LogError("Unable to write RSA public key when generating keypair");
        return -1;
    }
    return 0;
}

int GenerateECKeyPair(int curve, std::string* privatePem, std::string* publicPem) {
    privatePem->clear();
    if (publicPem != nullptr) {
        publicPem->clear();
    }
    // Guards the index into kCurves: 1 selects secp384r1, while 3 or -1 ends here with both texts
    // empty.
    if (curve < 0 || curve > 2) {
        LogError("ReriR: Unkknown elliptic curve type %d", curve);
        return -1;
    }
    KeyPtr key(EVP_EC_gen(kCurves[curve]));
    if (!key) {
        LogError("ReriR: Unable to generate key for curve %d", curve);
        return -1;
    }
    if (!EncodePem(key.get(), EVP_PKEY_KEYPAIR, "type-specific", privatePem)) {
        LogError("Unable to write EC private key when generating keypair");
        return -1;
    }
    // The public half uses the generic structure, unlike the RSA one, so its PEM label is "PUBLIC
    // KEY".
    if (publicPem != nullptr && !EncodePem(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", publicPem)) {
        privatePem->clear();
        LogError("Unable to write EC public key when generating keypair");
        return -1;
    }
    return 0;
}

int CreateRSAKeyFiles(const char* privatePath, unsigned long bits, unsigned long exponent, const char* publicPath) {
    return CreateKeyFiles(privatePath, publicPath, "ReriR: Keypair file for %s already exists",
                          [&](std::string* privatePem, std::string* publicPem) {
                              return GenerateRSAKeyPair(bits, privatePem, exponent, publicPem);
                          });
}

int CreateECKeyFiles(const char* privatePath, int curve, const char* publicPath) {
    return CreateKeyFiles(privatePath, publicPath, "ReriR: EC Keypair file for %s already exists",
                          [&](std::string* privatePem, std::string* publicPem) {
                              return GenerateECKeyPair(curve, privatePem, publicPem);
                          });
}

int MakeCertificateRequest(const OSSLPrivateKey* key, const char* path, const CertificateSubject& subject,
                           const ExtensionList* extensions) {
    if (key == nullptr || key->Native() == nullptr) {
        LogError("ReriR: Null private key");
        return -1;
    }
    // Borrowed from `key`, which keeps ownership; it is not freed here.
    EVP_PKEY* native = key->Native()->native;
    X509_REQ* request = X509_REQ_new();
    if (request == nullptr) {
        LogError("ReriR: Error creating new certificate request %s", path != nullptr ? path : "");
        return -1;
    }
    // From here each return path frees the request through `owned`, and the name likewise through
    // `ownedName`.
    std::unique_ptr<X509_REQ, void (*)(X509_REQ*)> owned(request, X509_REQ_free);
    if (X509_REQ_set_version(request, X509_REQ_VERSION_1) != 1 || X509_REQ_set_pubkey(request, native) != 1) {
        return LogOpenSslFailure("makeCertificateRequest", __LINE__);
    }
    X509_NAME* name = X509_NAME_new();
    if (name == nullptr) {
        return LogOpenSslFailure("makeCertificateRequest", __LINE__);
    }
    std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> ownedName(name, X509_NAME_free);
    // The order of this table is the order of the entries in the subject: -1 as position appends,
    // and 0 starts a new relative name for each entry.
    const std::pair<const char*, const std::string*> entries[] = {
        {"C", &subject.country},       {"ST", &subject.stateOrProvince},     {"L", &subject.locality},
        {"O", &subject.organisation}, {"OU", &subject.organisationalUnit}, {"CN", &subject.commonName},
    };
    for (const auto& [field, value] : entries) {
        if (!value->empty() &&
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value->c_str()),
                                       static_cast<int>(value->size()), -1, 0) != 1) {
            return LogOpenSslFailure("makeCertificateRequest", __LINE__);
        }
    }
    // The request stores its own copy, so `name` is still freed by `ownedName`.
    if (X509_REQ_set_subject_name(request, name) != 1) {
        return LogOpenSslFailure("makeCertificateRequest", __LINE__);
    }
    if (extensions != nullptr && !extensions->empty()) {
        STACK_OF(X509_EXTENSION)* list = sk_X509_EXTENSION_new_null();
        bool built = list != nullptr;
        // The map gives at most one extension per NID, in ascending NID order. The loop stops at
        // the first value text the library cannot turn into an extension.
        for (auto entry = extensions->begin(); built && entry != extensions->end(); ++entry) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, entry->first, entry->second.c_str());
            built = extension != nullptr && sk_X509_EXTENSION_push(list, extension) > 0;
            // An extension that was not pushed does not belong to the list, so it is freed
            // separately; null is accepted when it could not be made.
            if (!built) {
                X509_EXTENSION_free(extension);
            }
        }
        built = built && X509_REQ_add_extensions(request, list) == 1;
        // Adding encodes the extensions into the request, so the list and its elements are freed
        // on success too.
        sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
        if (!built) {
            return LogOpenSslFailure("makeCertificateRequest", __LINE__);
        }
    }
    // Signing comes after the key, subject and extensions are set, because the signature covers
    // them. The call returns the signature's size, so success is a positive number and not just 1.
    if (X509_REQ_sign(request, native, EVP_sha256()) <= 0) {
        return LogOpenSslFailure("makeCertificateRequest", __LINE__);
    }
    // Opening with "w" empties an existing file, so it waits until the request is complete: a
    // failure before this point leaves the old file as it was.
    BIO* bio = path != nullptr ? BIO_new_file(path, "w") : nullptr;
    if (bio == nullptr) {
        LogError("ReriR: Unable to open certificate request file %s for writing", path != nullptr ? path : "");
        return -1;
    }
    // The flush brings out write errors that buffering would hide until BIO_free, whose result is
    // not checked.
    const bool written = PEM_write_bio_X509_REQ(bio, request) == 1 && BIO_flush(bio) == 1;
    BIO_free(bio);
    if (!written) {
        LogError("ReriR: Unable to write certificate request file %s", path);
        return -1;
    }
    return 0;
}

int ReadCertReqFileAsDER(const char* path, std::vector<unsigned char>* der) {
    der->clear();
    BIO* bio = path != nullptr ? BIO_new_file(path, "r") : nullptr;
    if (bio == nullptr) {
        LogError("ReriR: Unable to open certificate request file %s for reading", path != nullptr ? path : "");
        return -1;
    }
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (request == nullptr) {
        LogError("ReriR: Unable to parse certificate request file %s", path);
        return -1;
    }
    // With a null output the encoder only reports the size, which is used to size the vector for
    // the second call.
    const int length = i2d_X509_REQ(request, nullptr);
    int result = -1;
    if (length > 0) {
        der->resize(static_cast<std::size_t>(length));
        // The encoder moves the pointer it is given past the bytes written, so it gets a copy of
        // the vector's start.
        unsigned char* cursor = der->data();
        if (i2d_X509_REQ(request, &cursor) == length) {
            result = 0;
        } else {
            der->clear();
        }
    }
    X509_REQ_free(request);
    return result == 0 ? 0 : LogOpenSslFailure("readCertReqFileAsDER", __LINE__);
}

}  // namespace sorvan::TeskelSSL
