// The account photo: one paint (decode, display-size thumbnail, drawing into the recording device
// context) and one export (the stored JPEG) of a 4000 x 3000 JPEG and an 8000 x 8000 PNG, beside
// Pillow (Debian's python3-pil) opening the same file and making and saving the same thumbnail
// with its bicubic filter. Pillow runs once in a child process that times its own passes; its best
// pass is the manual time of its rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/python_timer.h"
#include "mapi/accountinfo/picture_ctrl.h"

namespace sorvan {
namespace {

// The pictures, written by Pillow once: a gradient with noise, so that neither format squeezes it
// to nothing.
constexpr const char* kMaker = R"(
import sys
from PIL import Image, ImageDraw
import random
random.seed(5)
for name, fmt, w, h in (("photo.jpg", "JPEG", 4000, 3000), ("photo.png", "PNG", 8000, 8000)):
    image = Image.linear_gradient("L").resize((w, h)).convert("RGB")
    draw = ImageDraw.Draw(image)
    for _ in range(2000):
        x, y = random.randrange(w), random.randrange(h)
        draw.ellipse((x, y, x + 60, y + 40), fill=(random.randrange(256), random.randrange(256), 90))
    image.save(sys.argv[1] + "/" + name, fmt)
print(0, 0)
)";

const std::string& Folder() {
    static const std::string folder = [] {
        char path[] = "/tmp/sorvan_photo_bench_XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            return std::string();
        }
        double unused = 0;
        // The maker ignores its data file; the folder goes as the script's first argument.
        const std::string script = std::string("import sys; sys.argv[1] = '") + path + "'\n" + kMaker;
        if (sorvan::bench::TimePythonOverData(script.c_str(), "", 1, &unused) < 0) {
            return std::string();
        }
        return std::string(path);
    }();
    return folder;
}

std::string Picture(const char* name) {
    std::ifstream file(Folder() + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const char* NameOf(const benchmark::State& state) {
    return state.range(0) == 0 ? "photo.jpg" : "photo.png";
}

// The benchmark's picture into the photo box; false (the benchmark skipped) when there is none.
bool Load(benchmark::State& state, CPictureCtrl& control) {
    const std::string bytes = Picture(NameOf(state));
    if (bytes.empty() || !control.SetImageBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                                static_cast<UINT>(bytes.size()))) {
        state.SkipWithError("no picture (is python3-pil installed?)");
        return false;
    }
    return true;
}

void BM_PhotoPaint(benchmark::State& state) {
    CPictureCtrl control;
    if (!Load(state, control)) {
        return;
    }
    DRAWITEMSTRUCT item{};
    for (auto _ : state) {
        item.hDC = CreateCompatibleDC(nullptr);
        control.DrawItem(item);
        benchmark::DoNotOptimize(ui::DrawCalls(item.hDC).size());
        (void)DeleteDC(item.hDC);
    }
}
BENCHMARK(BM_PhotoPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhotoExport(benchmark::State& state) {
    CPictureCtrl control;
    if (!Load(state, control)) {
        return;
    }
    std::size_t size = 0;
    for (auto _ : state) {
        std::string jpeg;
        if (control.ExportPhoto(&jpeg) != CPictureCtrl::ExportResult::kOk) {
            state.SkipWithError("the export failed");
            return;
        }
        size = jpeg.size();
    }
    state.counters["jpeg_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PhotoExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Pillow: open, the same display size (the long side's ratio kept, the short side 78 or 74),
// bicubic, saved as JPEG at its default quality.
constexpr const char* kPillowTimer = R"(
import io, sys, time
from PIL import Image
path = sys.argv[1]
name = open(path).read()
best, size = None, 0
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    image = Image.open(name)
    w, h = image.size
    size = (round(78 * w / h), 78) if w >= h else (74, round(74 * h / w))
    out = io.BytesIO()
    image.convert("RGB").resize(size, Image.BICUBIC).save(out, "JPEG")
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
    size = len(out.getvalue())
print(best, size)
)";

void BM_PillowThumbnail(benchmark::State& state) {
    double size = 0;
    const double seconds = Folder().empty() ? -1
                                            : sorvan::bench::TimePythonOverData(
                                                  kPillowTimer, Folder() + "/" + NameOf(state), 3, &size);
    if (seconds < 0) {
        state.SkipWithError("/usr/bin/python3 with Pillow did not run");
        return;
    }
    for (auto _ : state) {
        state.SetIterationTime(seconds);
    }
    state.counters["jpeg_bytes"] = size;
}
BENCHMARK(BM_PillowThumbnail)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvan

BENCHMARK_MAIN();
