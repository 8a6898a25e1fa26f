// Quoted-printable decoding beside CPython's binascii.a2b_qp (its C implementation, called
// in-process through the C API so both sides are timed in the same run): 1 MiB of encoded mail
// text (mostly literal, with escapes and soft breaks), 1 MiB of mixed mail as other programs
// write it (accented words in several languages, "=" signs, trailing blanks, tabs; encoded by
// Python's own b2a_qp, some soft breaks padded with the blanks transports add) and 1 MiB of
// encoded random bytes (mostly escapes).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lib/base/codec/quoted_printable.h"

namespace sorvan {
namespace {

constexpr std::size_t kSize = std::size_t{1} << 20;

// Encodes `raw` in the usual way: printable ASCII as itself, everything else (and "=") escaped,
// CR LF kept, a soft break before a line would pass 76 columns.
std::string Encode(const std::string& raw) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        const auto c = static_cast<unsigned char>(raw[k]);
        if (c == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') {
            out += "\r\n";
            ++k;
            column = 0;
            continue;
        }
        const bool literal = c >= 0x20 && c <= 0x7E && c != '=';
        const std::size_t width = literal ? 1 : 3;
        if (column + width > 75) {
            out += "=\r\n";
            column = 0;
        }
        if (literal) {
            out += static_cast<char>(c);
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
        column += width;
    }
    return out;
}

std::string MailText(std::size_t size = kSize) {
    const std::string paragraph =
        "Bonjour \xC3\xA0 tous, voici le r\xC3\xA9sum\xC3\xA9 de la r\xC3\xA9union de mardi: les chiffres "
        "du trimestre sont arriv\xC3\xA9s, et l'\xC3\xA9quipe = 12 personnes d\xC3\xA9sormais.\r\n"
        "> Quoted reply line with a plain ASCII sentence that runs long enough to wrap.\r\n\r\n";
    std::string raw;
    while (raw.size() < size) {
        raw += paragraph;
    }
    return Encode(raw).substr(0, size);
}

// Mixed mail text: paragraphs of French, German, Spanish, Czech, Russian and plain English with "="
// signs in formulas, links and quoted arrows, trailing blanks and tabs, encoded by Python's
// binascii.b2a_qp (which escapes the trailing blanks and breaks lines at 76), its line ends made
// CR LF, and every fifth soft break padded with blanks as transports pad them.
std::string MixedText() {
    const std::string paragraph =
        "Bonjour \xC3\xA0 tous,  \n"
        "voici le r\xC3\xA9sum\xC3\xA9 de la r\xC3\xA9union: les chiffres du trimestre sont arriv\xC3\xA9s, "
        "le budget = 12 500 \xE2\x82\xAC, l'\xC3\xA9quipe s'est r\xC3\xA9unie \xC3\xA0 No\xC3\xABl.\n"
        "Sehr geehrte Damen und Herren, die Gr\xC3\xB6\xC3\x9Fe der Dateien \xC3\xBCberschreitet das "
        "Ma\xC3\x9F: gr\xC3\xB6\xC3\x9Fer als 10 MB.\t\n"
        "Se\xC3\xB1or Mu\xC3\xB1oz, \xC2\xBFpodr\xC3\xADa enviar la informaci\xC3\xB3n ma\xC3\xB1ana?\n"
        "D\xC4\x9Bkuji za zpr\xC3\xA1vu, p\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD "
        "k\xC5\xAF\xC5\x88.\n"
        "\xD0\x97\xD0\xB4\xD1\x80\xD0\xB0\xD0\xB2\xD1\x81\xD1\x82\xD0\xB2\xD1\x83\xD0\xB9\xD1\x82\xD0\xB5, "
        "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xD0\xB3\xD0\xBE\xD1\x82\xD0\xBE\xD0\xB2 (\xCE\xB1 = "
        "\xCE\xB2).\n"
        "See https://example.com/report?id=4711&lang=fr&view=full for details; if x == 3 then y = x * 2.\n"
        "> Quoted reply line with a plain ASCII sentence that runs long enough to wrap past the end.   \n"
        "==> Result: total = 42   \n"
        "\n";
    std::string raw;
    while (raw.size() < kSize) {
        raw += paragraph;
    }
    PyObject* module = PyImport_ImportModule("binascii");
    PyObject* function = module != nullptr ? PyObject_GetAttrString(module, "b2a_qp") : nullptr;
    PyObject* data = PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()));
    PyObject* encoded =
        function != nullptr && data != nullptr ? PyObject_CallOneArg(function, data) : nullptr;
    std::string lf;
    if (encoded != nullptr) {
        lf.assign(PyBytes_AsString(encoded), static_cast<std::size_t>(PyBytes_Size(encoded)));
    }
    Py_XDECREF(encoded);
    Py_XDECREF(data);
    Py_XDECREF(function);
    Py_XDECREF(module);
    std::string out;
    out.reserve(lf.size() * 11 / 10);
    int softBreaks = 0;
    for (const char c : lf) {
        if (c == '\n') {
            if (!out.empty() && out.back() == '=' && ++softBreaks % 5 == 0) {
                out += "  ";
            }
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out.substr(0, kSize);
}

std::string RandomText() {
    std::mt19937 rng(2045);
    std::string raw(kSize / 2, '\0');
    for (char& c : raw) {
        c = static_cast<char>(rng());
    }
    return Encode(raw).substr(0, kSize);
}

void DecodeOurs(benchmark::State& state, const std::string& text) {
    std::vector<char> out(text.size() + 1);
    for (auto _ : state) {
        char* buffer = out.data();
        auto length = static_cast<std::int32_t>(out.size());
        benchmark::DoNotOptimize(
            QPDecode(text.data(), static_cast<std::int32_t>(text.size()), &buffer, &length, false, false));
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void DecodePython(benchmark::State& state, const std::string& text) {
    PyObject* module = PyImport_ImportModule("binascii");
    PyObject* function = module != nullptr ? PyObject_GetAttrString(module, "a2b_qp") : nullptr;
    PyObject* data = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (function == nullptr || data == nullptr) {
        state.SkipWithError("binascii.a2b_qp unavailable");
        return;
    }
    for (auto _ : state) {
        PyObject* result = PyObject_CallOneArg(function, data);
        benchmark::DoNotOptimize(result);
        Py_XDECREF(result);
    }
    Py_DECREF(data);
    Py_DECREF(function);
    Py_DECREF(module);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void QPDecodeMailOurs(benchmark::State& state) {
    DecodeOurs(state, MailText());
}
void QPDecodeMailPython(benchmark::State& state) {
    DecodePython(state, MailText());
}
void QPDecodeMixedOurs(benchmark::State& state) {
    DecodeOurs(state, MixedText());
}
void QPDecodeMixedPython(benchmark::State& state) {
    DecodePython(state, MixedText());
}
void QPDecodeRandomOurs(benchmark::State& state) {
    DecodeOurs(state, RandomText());
}
void QPDecodeRandomPython(benchmark::State& state) {
    DecodePython(state, RandomText());
}

// Mail text from 48 bytes to 16 MiB, sixteen times larger a step: the cost per byte stays flat.
void QPDecodeMailSweep(benchmark::State& state) {
    DecodeOurs(state, MailText(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(QPDecodeMailOurs);
BENCHMARK(QPDecodeMailSweep)->Arg(48)->Arg(256)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(QPDecodeMailPython);
BENCHMARK(QPDecodeMixedOurs);
BENCHMARK(QPDecodeMixedPython);
BENCHMARK(QPDecodeRandomOurs);
BENCHMARK(QPDecodeRandomPython);

}  // namespace
}  // namespace sorvan

int main(int argc, char** argv) {
    Py_Initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return Py_FinalizeEx() < 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
