// Test support: the server side of a Kerberos GSS-API exchange, MIT's own acceptor linked
// directly (the test links krb5-gssapi), as the independent peer of the SSPI stand-in and of the
// SASL GSSAPI client. It takes its keys from the default keytab (KRB5_KTNAME, see
// KerberosRealm::UseEnvironment) and accepts any service principal found there.
#pragma once

#include <gssapi/gssapi.h>

#include <string>

namespace sspi::test {

class GssAcceptor {
public:
    GssAcceptor() = default;
    GssAcceptor(const GssAcceptor&) = delete;
    GssAcceptor& operator=(const GssAcceptor&) = delete;
    ~GssAcceptor() {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT) {
            gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        }
        if (client_ != GSS_C_NO_NAME) {
            gss_release_name(&minor, &client_);
        }
    }

    // Takes the client's next token and gives the reply token (maybe empty). False on a failure,
    // described by ErrorText().
    bool Accept(const std::string& token, std::string* reply) {
        reply->clear();
        gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        if (client_ != GSS_C_NO_NAME) {
            gss_release_name(&minor, &client_);
        }
        const OM_uint32 major =
            gss_accept_sec_context(&minor, &context_, GSS_C_NO_CREDENTIAL, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                   &client_, nullptr, &output, &flags_, nullptr, nullptr);
        if (output.length > 0) {
            reply->assign(static_cast<const char*>(output.value), output.length);
        }
        gss_release_buffer(&minor, &output);
        if (GSS_ERROR(major)) {
            Remember(major, minor);
            return false;
        }
        established_ = (major & GSS_S_CONTINUE_NEEDED) == 0;
        return true;
    }

    bool Established() const { return established_; }
    // The GSS flags the context carries (GSS_C_MUTUAL_FLAG, ...).
    OM_uint32 Flags() const { return flags_; }

    // The client's principal ("alice@TEST.LOCAL"), once established.
    std::string ClientName() {
        if (client_ == GSS_C_NO_NAME) {
            return {};
        }
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_name(&minor, client_, &text, nullptr))) {
            return {};
        }
        std::string name(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
        return name;
    }

    // A wrap token of `plain`, with confidentiality or integrity only; empty on failure.
    std::string Wrap(const std::string& plain, bool confidential) {
        gss_buffer_desc input{plain.size(), const_cast<char*>(plain.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        int confState = 0;
        const OM_uint32 major =
            gss_wrap(&minor, context_, confidential ? 1 : 0, GSS_C_QOP_DEFAULT, &input, &confState, &output);
        std::string token;
        if (GSS_ERROR(major)) {
            Remember(major, minor);
        } else {
            token.assign(static_cast<const char*>(output.value), output.length);
        }
        gss_release_buffer(&minor, &output);
        return token;
    }

    // Unwraps a token of the client: its plain text and whether it was encrypted.
    bool Unwrap(const std::string& token, std::string* plain, bool* confidential) {
        gss_buffer_desc input{token.size(), const_cast<char*>(token.data())};
        gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
        OM_uint32 minor = 0;
        int confState = 0;
        const OM_uint32 major = gss_unwrap(&minor, context_, &input, &output, &confState, nullptr);
        if (major != GSS_S_COMPLETE) {
            Remember(major, minor);
            gss_release_buffer(&minor, &output);
            return false;
        }
        plain->assign(static_cast<const char*>(output.value), output.length);
        *confidential = confState != 0;
        gss_release_buffer(&minor, &output);
        return true;
    }

    const std::string& ErrorText() const { return error_; }

private:
    void Remember(OM_uint32 major, OM_uint32 minor) {
        error_.clear();
        for (const auto& [code, type] :
             {std::pair{major, GSS_C_GSS_CODE}, std::pair{minor, GSS_C_MECH_CODE}}) {
            OM_uint32 more = 0;
            for (int parts = 0; parts < 8; ++parts) {
                OM_uint32 ignored = 0;
                gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
                if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &more, &text))) {
                    break;
                }
                error_ += std::string(static_cast<const char*>(text.value), text.length) + "; ";
                gss_release_buffer(&ignored, &text);
                if (more == 0) {
                    break;
                }
            }
        }
    }

    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    gss_name_t client_ = GSS_C_NO_NAME;
    OM_uint32 flags_ = 0;
    bool established_ = false;
    std::string error_;
};

}  // namespace sspi::test
