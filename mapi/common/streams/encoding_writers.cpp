/*
 * Gathers written bytes in a 1140-byte buffer and sends them on as encoded text. Write calls
 * Commit whenever the buffer is full; Commit has the derived class's Encode turn it into text,
 * hands that to the target until all is taken, then commits the target. A partly filled buffer
 * waits for a caller's Commit or the last release. Since each buffer is encoded by itself, both
 * encoders end a full one at a line boundary.
 */
#include "mapi/common/streams/encoding_writers.h"

#include <algorithm>
#include <cstring>

#include "lib/base/text/text_checks.h"
#include "mapi/protocol/sasl/sasl_base64.h"
#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

CEncodingIStreamWriter::CEncodingIStreamWriter(IStream* target) : target_(target) {
    input_.reserve(kInputSize);
    if (target_ != nullptr) {
        target_->AddRef();
    }
}

CEncodingIStreamWriter::~CEncodingIStreamWriter() {
    if (target_ != nullptr) {
        target_->Release();
    }
}

// The commit runs here because it needs the derived class's Encode, which the base class
// destructor could no longer reach.
void CEncodingIStreamWriter::LastRelease() {
    // Input written and never committed still reaches the target.
    if (!input_.empty() && target_ != nullptr) {
        CommitOnRelease(this, "CEncodingIStreamWriter");
    }
}

HRESULT CEncodingIStreamWriter::Write(const void* data, ULONG count, ULONG* written) {
    return CatchAndMap("CEncodingIStreamWriter::Write", [&]() -> HRESULT {
        if (written != nullptr) {
            *written = 0;
        }
        if (data == nullptr && count != 0) {
            return STG_E_INVALIDPOINTER;
        }
        const auto* in = static_cast<const char*>(data);
        ULONG taken = 0;
        while (taken < count) {
            // Takes no more than the room left: with 1000 bytes held, a write of 3000 goes in as
            // 140, 1140, 1140 and 580. After a failed commit the buffer is still full, so n is 0
            // and the pass only tries the commit again.
            const ULONG n = std::min<ULONG>(count - taken, kInputSize - static_cast<ULONG>(input_.size()));
            input_.append(in + taken, n);
            taken += n;
            if (input_.size() == kInputSize) {
                const HRESULT hr = Commit(0);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            if (written != nullptr) {
                *written = taken;
            }
        }
        return S_OK;
    });
}

HRESULT CEncodingIStreamWriter::Commit(DWORD flags) {
    return CatchAndMap("CEncodingIStreamWriter::Commit", [&]() -> HRESULT {
        if (!input_.empty()) {
            output_.clear();
            Encode(reinterpret_cast<const unsigned char*>(input_.data()), static_cast<ULONG>(input_.size()),
                   &output_);
            std::size_t done = 0;
            while (done < output_.size()) {
                ULONG put = 0;
                const HRESULT hr =
                    target_->Write(output_.data() + done, static_cast<ULONG>(output_.size() - done), &put);
                if (FAILED(hr)) {
                    return hr;
                }
                // A target that takes nothing and says nothing would be asked forever.
                if (put == 0) {
                    return STG_E_MEDIUMFULL;
                }
                done += put;
            }
            // Emptied only once the target has taken the whole text, so a failure above keeps the
            // input.
            input_.clear();
        }
        return target_->Commit(flags);
    });
}

// 1140 bytes are 380 groups of three, so a full buffer gives 1520 characters without padding, 20
// lines of 76.
void CBase64IStreamWriter::Encode(const unsigned char* data, ULONG count, std::string* out) const {
    *out = sasl::Base64EncodeText(std::string_view(reinterpret_cast<const char*>(data), count), 0);
    // A full buffer is 20 whole lines; the next one must start on a line of its own.
    if (count == kInputSize && out->size() >= 2 && out->compare(out->size() - 2, 2, "\r\n") != 0) {
        out->append("\r\n");
    }
}

void CQPIStreamWriter::Encode(const unsigned char* data, ULONG count, std::string* out) const {
    int column = 0;
    for (ULONG i = 0; i < count; ++i) {
        const unsigned char c = data[i];
        const bool literal =
            (c >= 0x21 && c <= 0x7E && c != '=') || ((c == ' ' || c == '\t') && column < kBlankLimit);
        if (literal) {
            out->push_back(static_cast<char>(c));
            ++column;
        } else {
            // An escape begun at column 64 ends at 67, and the '=' of the soft break makes 68, the
            // longest line. CR and LF are escaped too, so the only line ends in the text are soft
            // breaks.
            out->push_back('=');
            out->push_back(kUpperHexDigits[c >> 4]);
            out->push_back(kUpperHexDigits[c & 15]);
            column += 3;
        }
        if (column >= kBreakColumn) {
            out->append("=\r\n");
            column = 0;
        }
    }
    // The text ends in a soft break so that the next call may count from column 0 again.
    out->append("=\r\n");
}

}  // namespace sorvan
