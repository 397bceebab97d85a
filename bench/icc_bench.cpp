// ICC buffer conversion: a page-sized 8-bit RGB buffer (US letter at 300
// dpi) converted to CMYK and to gray through the program's own profiles,
// once through a cached link (the link cache and the colour-management
// module's buffer transform) and once with Little CMS's own cmsDoTransform on
// a transform it built from the same profiles with the same flags.  Both
// outputs are compared before timing; the ratio printed is the library's
// time over ours (above 1: we are faster), from rounds that time both sides
// in turn (a ratio of two rows timed minutes apart follows the machine's
// load more than the code).
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/color/cmm_lcms.h"
#include "base/color/icc_link_cache.h"
#include "base/color/icc_manager.h"
#include "base/device/device.h"
#include "base/memory/heap.h"
#include "base/state/gstate.h"
#include "base/stream/iodev.h"
#include "bench_support.h"

namespace corvane {
namespace {

constexpr int W = 2550, H = 3300;

struct icc_setup {
    kq_malloc_memory_t* heap = nullptr;
    kq_state* pgs = nullptr;
    kx_device gray{}, cmyk{};
    std::vector<std::uint8_t> rgb;

    icc_setup() {
        heap = kq_malloc_init();
        if (!heap || kq_iodev_init(heap) < 0) std::abort();
        pgs = kq_state_alloc(heap);
        if (!pgs || kqicc_init_iccmanager(pgs) < 0) std::abort();
        gray.color_info.num_components = 1;
        cmyk.color_info.num_components = 4;
        if (kqicc_init_device_profile(pgs, &gray) < 0 || kqicc_init_device_profile(pgs, &cmyk) < 0) std::abort();
        // Image-like content: smooth gradients with noise.
        rgb.resize(size_t(W) * H * 3);
        std::mt19937 rng(7);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                std::uint8_t* p = &rgb[(size_t(y) * W + x) * 3];
                p[0] = std::uint8_t(x * 255 / W + rng() % 8);
                p[1] = std::uint8_t(y * 255 / H + rng() % 8);
                p[2] = std::uint8_t((x + y) * 255 / (W + H) + rng() % 8);
            }
    }
};

icc_setup& setup() {
    static icc_setup s;
    return s;
}

// The library's own transform between the same two profiles.
struct peer_transform {
    cmsHPROFILE src, dst;
    cmsHTRANSFORM xf;
    peer_transform(const kqicc_profile* s, const kqicc_profile* d, cmsUInt32Number out_format) {
        src = cmsOpenProfileFromMem(s->data, cmsUInt32Number(s->data_size));
        dst = cmsOpenProfileFromMem(d->data, cmsUInt32Number(d->data_size));
        xf = cmsCreateTransform(src, TYPE_RGB_8, dst, out_format, INTENT_RELATIVE_COLORIMETRIC,
                                cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_BLACKPOINTCOMPENSATION);
        if (!xf) std::abort();
    }
    ~peer_transform() {
        cmsDeleteTransform(xf);
        cmsCloseProfile(src);
        cmsCloseProfile(dst);
    }
};

// Our conversion of the whole buffer through a link from the cache.
void ours(kx_device* dev, int channels, std::vector<std::uint8_t>* out) {
    icc_setup& s = setup();
    const kqicc_rendering_param params{1, 4, 0};
    kqiccmanage_link* link = kqicc_get_link_profile(s.pgs, dev, s.pgs->icc_manager->rgb_default, nullptr, &params,
                                                    s.heap, 0);
    if (!link) std::abort();
    kqicc_bufferdesc in, o;
    kqicc_init_buffer(&in, 3, 1, 0, 0, 0, 0, W * 3, H, W);
    kqicc_init_buffer(&o, channels, 1, 0, 0, 0, 0, W * channels, H, W);
    if (kqcms_transform_color_buffer(link->cmm_link, &in, &o, s.rgb.data(), out->data()) < 0) std::abort();
    kqicc_release_link(link);
}

void peer(const peer_transform& p, std::vector<std::uint8_t>* out) {
    cmsDoTransform(p.xf, setup().rgb.data(), out->data(), cmsUInt32Number(W) * H);
}

// Both sides agree before anything is timed (within one level: the
// module's per-format transform comes from the 16-bit link).
void check_agree(kx_device* dev, int channels, cmsUInt32Number format) {
    icc_setup& s = setup();
    std::vector<std::uint8_t> a(size_t(W) * H * channels), b(a.size());
    ours(dev, channels, &a);
    const peer_transform p(s.pgs->icc_manager->rgb_default, dev->icc_profile, format);
    peer(p, &b);
    size_t off = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::abs(int(a[i]) - int(b[i])) > 2) ++off;
    std::printf("%s: %zu of %zu samples differ by more than 2\n", channels == 4 ? "RGB->CMYK" : "RGB->gray", off,
                a.size());
    if (off * 1000 > a.size()) std::abort();
}

void BM_icc_ours(benchmark::State& state) {
    icc_setup& s = setup();
    const int channels = int(state.range(0));
    kx_device* dev = channels == 4 ? &s.cmyk : &s.gray;
    std::vector<std::uint8_t> out(size_t(W) * H * channels);
    for (auto _ : state) {
        ours(dev, channels, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 3);
}

void BM_icc_lcms(benchmark::State& state) {
    icc_setup& s = setup();
    const int channels = int(state.range(0));
    kx_device* dev = channels == 4 ? &s.cmyk : &s.gray;
    const peer_transform p(s.pgs->icc_manager->rgb_default, dev->icc_profile,
                           channels == 4 ? TYPE_CMYK_8 : TYPE_GRAY_8);
    std::vector<std::uint8_t> out(size_t(W) * H * channels);
    for (auto _ : state) {
        peer(p, &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * W * H * 3);
}

BENCHMARK(BM_icc_ours)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_icc_lcms)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    benchmark::Initialize(&argc, argv);
    check_agree(&setup().cmyk, 4, TYPE_CMYK_8);
    check_agree(&setup().gray, 1, TYPE_GRAY_8);
    benchmark::RunSpecifiedBenchmarks();
    for (const int channels : {4, 1}) {
        kx_device* dev = channels == 4 ? &setup().cmyk : &setup().gray;
        const peer_transform p(setup().pgs->icc_manager->rgb_default, dev->icc_profile,
                               channels == 4 ? TYPE_CMYK_8 : TYPE_GRAY_8);
        std::vector<std::uint8_t> a(size_t(W) * H * channels), b(a.size());
        bench::side_by_side(channels == 4 ? "RGB->CMYK letter page, 300 dpi (lcms2)" : "RGB->gray letter page, 300 dpi (lcms2)",
                            [&] { ours(dev, channels, &a); }, [&] { peer(p, &b); }, 9);
    }
    return 0;
}
