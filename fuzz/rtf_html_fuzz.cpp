// RTF bodies to HTML and HTML to encapsulated RTF. The first byte chooses:
//   0: the rest as RTF, converted by RtfBytesToHtml: no crash or hang, output within its bound
//      and never led by a byte-order mark;
//   1: the rest as a compressed RTF block, through WrapCompressedRTFStream and ConvertRtfToHtml;
//   2: the rest as HTML, through WriteHtmlAsRtf and back through the converter: the HTML's bytes
//      (NUL bytes aside) come back, read as Latin-1 when the HTML declares no charset.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/quiet_log.h"
#include "lib/base/codec/html_rtf.h"
#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/stream/string_stream.h"
#include "platform/mapi/rtf/compressed_rtf_stream.h"
#include "platform/mapi/rtf/rtf_html.h"
#include "platform/mapi/testing/memory_objects.h"

namespace {

using sorvan::fuzz::Check;

void CheckHtml(const std::u16string& html, std::size_t rtfSize) {
    Check(static_cast<std::int64_t>(html.size()) <=
          kMaxHtmlPerRtfByte * static_cast<std::int64_t>(rtfSize) + 4096);
    Check(html.empty() || html[0] != u'\uFEFF');
}

void RawRtf(const std::string& rtf) {
    std::u16string html;
    RtfBytesToHtml(rtf, &html);
    CheckHtml(html, rtf.size());
}

void CompressedRtf(const std::string& block) {
    mapi::test::MemoryStream* compressed = mapi::test::MemoryStream::Create();
    ULONG written = 0;
    Check(compressed->Write(block.data(), static_cast<ULONG>(block.size()), &written) == S_OK);
    LPSTREAM rtf = nullptr;
    if (SUCCEEDED(WrapCompressedRTFStream(compressed, 0, &rtf))) {
        std::u16string html;
        Check(ConvertRtfToHtml(rtf, &html) == 1);
        STATSTG stat{};
        Check(rtf->Stat(&stat, STATFLAG_NONAME) == S_OK);
        CheckHtml(html, static_cast<std::size_t>(stat.cbSize.QuadPart));
        rtf->Release();
    }
    compressed->Release();
}

bool DeclaresCharset(const std::string& html) {
    std::string lower = html;
    for (char& c : lower) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower.find("charset") != std::string::npos;
}

void HtmlRoundTrip(const std::string& html) {
    sorvan::ReadOnlyMemoryStream source(html.data(), static_cast<std::int64_t>(html.size()));
    sorvan::StringStream rtf;
    Check(sorvan::WriteHtmlAsRtf(&source, &rtf) > 0);
    std::u16string back;
    Check(RtfBytesToHtml(rtf.Text(), &back));
    std::string kept;
    for (const char c : html) {
        if (c != '\0') {
            kept += c;
        }
    }
    // The declaration is looked for once the NUL bytes are gone, as the converter sees the HTML.
    if (DeclaresCharset(kept)) {
        return;
    }
    std::u16string expected;
    for (const char c : kept) {
        expected += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    Check(back == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        sorvan::fuzz::QuietLog(sorvan::kLogWarning);
        return true;
    }();
    (void)quiet;
    if (size == 0 || size > (1U << 16)) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            RawRtf(rest);
            break;
        case 1:
            CompressedRtf(rest);
            break;
        default:
            HtmlRoundTrip(rest);
            break;
    }
    return 0;
}
