// Key pairs written to PEM files, and certificate signing requests. Messages go to LogError
// (LogInfo for a key file that already exists); failures give -1 and leave outputs empty.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/base/tls/certificate.h"

namespace sorvan::TeskelSSL {

// The subject of a request; an empty text adds no entry.
struct CertificateSubject {
    std::string country;
    std::string stateOrProvince;
    std::string locality;
    std::string organisation;
    std::string organisationalUnit;
    std::string commonName;
};

// Library object identifiers (NIDs) to extension value texts, e.g. NID_subject_alt_name.
using ExtensionList = std::map<int, std::string>;

bool FileExists(const char* path);

// Writes a new key pair: the private key unencrypted ("RSA PRIVATE KEY") into `privatePath` and,
// when `publicPath` is not empty, the public key ("RSA PUBLIC KEY") there. Both files are made
// new (never through an existing file or link) and readable by the owner alone. When the private
// key file exists already nothing is touched and the result is 0.
int CreateRSAKeyFiles(const char* privatePath, unsigned long bits, unsigned long exponent, const char* publicPath);
// The same for curve 0 prime256v1, 1 secp384r1, 2 secp521r1 ("EC PRIVATE KEY", "PUBLIC KEY").
int CreateECKeyFiles(const char* privatePath, int curve, const char* publicPath);

// A new pair as PEM texts; `publicPem` may be null. Bits from 1024 to 10000.
int GenerateRSAKeyPair(unsigned long bits, std::string* privatePem, unsigned long exponent, std::string* publicPem);
int GenerateECKeyPair(int curve, std::string* privatePem, std::string* publicPem);

// A request for `key`'s public key with the subject's entries (C, ST, L, O, OU, CN) and the
// extensions, signed with SHA-256 and written as PEM to `path`.
int MakeCertificateRequest(const OSSLPrivateKey* key, const char* path, const CertificateSubject& subject,
                           const ExtensionList* extensions);
// The DER form of the PEM request in `path`.
int ReadCertReqFileAsDER(const char* path, std::vector<unsigned char>* der);

}  // namespace sorvan::TeskelSSL
