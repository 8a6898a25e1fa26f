// Quoted-printable decoding beside CPython's binascii.a2b_qp (its C implementation, called
// in-process through the C API so both sides are timed in the same run): 1 MiB of encoded mail
// text (mostly literal, with escapes and soft breaks) and 1 MiB of encoded random bytes (mostly
// escapes).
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
