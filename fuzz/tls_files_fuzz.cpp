// The TLS layer's readers of files a user or an administrator names: certificates (PEM and DER)
// and private keys (RSA and EC), certificate requests, a server context's certificate chain, CA
// list and Diffie-Hellman parameters, the random generator's seed file; and the server names a
// client sends, matched against the contexts per name.
//
// Input: the first byte picks the reader (modulo 6) and its variant (the byte divided by 6); the
// rest is the file (for 4: "context name", NUL, the names of child contexts separated by NUL,
// then the name asked for, after the last NUL).
//
// Checked beyond "no crash":
// - a certificate: read from the file exactly when read from the same bytes in memory; once held,
//   its expiry reads and a second load is refused with the first kept;
// - a private key: once held, its JSON Web Key names its own type, and a second load is refused;
// - a request: its DER form is a DER sequence, the same on a second read; nothing on failure;
// - a server context: 0 or -1 from each loader, the certificate state 1 after a loaded chain and
//   2 after a refused one;
// - the seed file: all its bytes up to 1024, and -1 for a file that is not there;
// - a server name: a proper subdomain of the context's name (letters of either case alike), or
//   any name for a context without one; the child context found for a name is the one of that
//   name, else the nameless one, else none.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/tls/certificate.h"
#include "lib/base/tls/handshake_log.h"
#include "lib/base/tls/key_pairs.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_library.h"

namespace {

using namespace sorvan::TeskelSSL;
using sorvan::fuzz::Check;

struct ScratchFile {
    const std::string path = "/tmp/tls_files_fuzz." + std::to_string(::getpid());
    ~ScratchFile() { ::unlink(path.c_str()); }
};

const std::string& Path() {
    static const ScratchFile scratch;
    return scratch.path;
}

void Write(std::string_view bytes) {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

void CheckCertificate(std::string_view bytes, int encoding) {
    OSSLCertificate fromFile;
    OSSLCertificate fromMemory;
    const int read = fromFile.LoadFromFile(Path().c_str(), encoding);
    Check((read == 0 || read == -1) &&
          read == fromMemory.LoadFromMemory(bytes.data(), bytes.size(), encoding));
    if (read != 0) {
        return;
    }
    // A certificate whose notAfter is no valid time still loads (the DER reader does not check
    // the time's digits); its expiry is then refused, the same way each time.
    int days = 0;
    const int expiry = fromFile.Expiry(&days, nullptr);
    Check(expiry == 0 || expiry == -1);
    Check(fromFile.LoadFromFile(Path().c_str(), encoding) == -1 && fromFile.Expiry(&days, nullptr) == expiry);
}

void CheckPrivateKey(bool ec) {
    std::unique_ptr<OSSLPrivateKey> key;
    if (ec) {
        key = std::make_unique<ECPrivateKey>();
    } else {
        key = std::make_unique<RSAPrivateKey>();
    }
    if (key->LoadFromFile(Path().c_str()) != 0) {
        return;
    }
    std::string jwk;
    if (key->JsonWebKey(&jwk) == 0) {
        Check(jwk.find(ec ? "\"kty\":\"EC\"" : "\"kty\":\"RSA\"") != std::string::npos);
    }
    Check(key->LoadFromFile(Path().c_str()) == -1);
}

void CheckRequest() {
    std::vector<unsigned char> der{1, 2, 3};
    if (ReadCertReqFileAsDER(Path().c_str(), &der) != 0) {
        Check(der.empty());
        return;
    }
    Check(!der.empty() && der[0] == 0x30);
    std::vector<unsigned char> again;
    Check(ReadCertReqFileAsDER(Path().c_str(), &again) == 0 && again == der);
}

void CheckServerContext(int which) {
    SslContext context("mail.example");
    int result = 0;
    switch (which % 3) {
        case 0:
            result = context.LoadCertificate(Path().c_str());
            Check(context.CertificateState() == (result == 0 ? 1 : 2));
            break;
        case 1:
            result = context.LoadCA(Path().c_str());
            break;
        default:
            result = context.LoadDHParams(Path().c_str());
            break;
    }
    Check(result == 0 || result == -1);
}

void CheckSeed(std::string_view bytes) {
    Check(SeedRandomFromFile(Path().c_str()) == static_cast<int>(std::min<std::size_t>(bytes.size(), 1024)));
    const std::string missing = Path() + ".missing";
    Check(SeedRandomFromFile(missing.c_str()) == -1);
}

void CheckNames(std::string_view input) {
    std::vector<std::string> parts;
    while (parts.size() < 10) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        parts.emplace_back(input.substr(0, end));
        if (end == input.size()) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    const std::string asked = parts.back();
    const std::string own = parts.front();
    SslContext context(own.empty() ? nullptr : own.c_str());
    const bool matches = SslContext::MatchesServerName(&context, asked.c_str());
    bool expected =
        !asked.empty() && (own.empty() || (asked.size() >= own.size() + 2 &&
                                           Lower(asked.substr(asked.size() - own.size())) == Lower(own) &&
                                           asked[asked.size() - own.size() - 1] == '.'));
    Check(matches == expected);
    // Children of the root context, by name.
    SslContext root(nullptr);
    std::vector<std::string> added;
    for (std::size_t k = 1; k + 1 < parts.size(); ++k) {
        const std::string& name = parts[k];
        const bool present = std::any_of(added.begin(), added.end(), [&](const std::string& other) {
            return Lower(other) == Lower(name);
        });
        const int result = root.AddServerContext(std::make_unique<SslContext>(name.c_str()));
        Check((result == 0) == !present);
        if (result == 0) {
            added.push_back(name);
        }
    }
    SslContext* found = root.FindServerContext(asked.c_str(), true);
    const auto named = [&](const std::string& name) {
        return std::find_if(added.begin(), added.end(),
                            [&](const std::string& other) { return Lower(other) == Lower(name); });
    };
    if (named(asked) != added.end()) {
        Check(found != nullptr &&
              Lower(found->ServerName() != nullptr ? found->ServerName() : "") == Lower(asked));
    } else if (named("") != added.end()) {
        Check(found != nullptr && found->ServerName() == nullptr);
    } else {
        Check(found == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvan::SetLogHook([](int, const char*, va_list) {});
    if (sorvan::TlsLibraryInit() != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 65536) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const int variant = data[0] / 6;
    switch (data[0] % 6) {
        case 0:
            Write(rest);
            CheckCertificate(rest, variant % 2 == 0 ? kEncodingPem : kEncodingDer);
            break;
        case 1:
            Write(rest);
            CheckPrivateKey(variant % 2 == 1);
            break;
        case 2:
            Write(rest);
            CheckRequest();
            break;
        case 3:
            Write(rest);
            CheckServerContext(variant);
            break;
        case 4:
            CheckNames(rest);
            break;
        default:
            Write(rest);
            CheckSeed(rest);
            break;
    }
    return 0;
}
