// Well-tempered screens from outside bytes: the screen buffer form (screen
// files of the well-tempered-screening devices, halftone records of band
// lists) through kq_wts_from_buf, and records planted in the persistent cache
// (cell choices and threshold arrays) read back by the screen code.
//
// Findings besides the sanitizers and the heap checks:
// - buffer form: a screen accepted whose written form is not exactly the
//   input, a sample lookup outside the cell or with an empty run, at
//   positions on both sides of 0;
// - cell records: a record accepted that makes no enumerator, or whose cell
//   the enumerator then walks outside [-1, 1);
// - threshold records: a screen whose thresholds are outside 0 .. 32759.
//
// Input: mode byte (0 buffer form, 1 cell record, 2 threshold record), then
// for mode 0 the buffer; for mode 1 a frequency byte, an angle byte (0 or
// 90 degrees) and the record; for mode 2 the cell width and height bytes (1-8 each) and the
// record.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/wts.h"
#include "base/platform/persistent_cache.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// A private cache directory with its index, made once per process.
void use_private_cache() {
    static bool made = false;
    if (made) return;
    made = true;
    char tmpl[] = "/tmp/corvane-fuzz-wts-XXXXXX";
    if (!mkdtemp(tmpl)) fuzz_fail("cache directory");
    setenv("KQ_CACHE_DIR", tmpl, 1);
    const std::string index = std::string(tmpl) + "/kq_cache";
    std::FILE* f = std::fopen(index.c_str(), "wb");
    if (!f) fuzz_fail("cache index");
    std::fputs("# index\n", f);
    std::fclose(f);
}

void check_lookups(wts_screen* ws) {
    const int xs[] = {0, 1, 7, ws->cell_width - 1, ws->cell_width, -1, -ws->cell_width - 3, 1000003, -999983};
    const int ys[] = {0, 1, ws->cell_height, -1, -7, 65537, -65539};
    for (int y : ys) {
        for (int x : xs) {
            int cx = -1, cy = -1, n = 0;
            if (wts_get_samples(ws, x, y, &cx, &cy, &n) != 0) fuzz_fail("lookup refused");
            if (cx < 0 || cx >= ws->cell_width || cy < 0 || cy >= ws->cell_height)
                fuzz_fail("lookup outside the cell", std::to_string(cx) + "," + std::to_string(cy));
            if (n < 1 || n > ws->cell_width - cx) fuzz_fail("run outside the row", std::to_string(n));
        }
    }
    std::uint8_t tile[4 * 6];
    if (wts_draw(ws, 16380, tile, 4, -13, -5, 29, 6) != 0) fuzz_fail("draw refused");
}

void buffer_form(const std::uint8_t* data, std::size_t size) {
    wts_screen* ws = kq_wts_from_buf(data, size);
    if (!ws) return;
    if (kq_wts_buf_size(ws) != size) fuzz_fail("accepted size differs from the written form");
    std::vector<std::uint8_t> again(size);
    if (kq_wts_to_buf(ws, again.data(), again.size()) != size) fuzz_fail("written form");
    // The unused header word is written as 0; everything else must match.
    std::vector<std::uint8_t> want(data, data + size);
    std::memset(want.data() + 16, 0, 4);
    if (again != want) fuzz_fail("written form differs from the input");
    check_lookups(ws);
    kq_wts_free_screen(ws);
}

void cell_record(input_reader& in) {
    use_private_cache();
    const float freq = 20.0f + in.byte();
    // Axis-aligned screens only: their cells are computed quickly when the
    // record is refused.
    const float angle = (in.byte() & 1) ? 90.0f : 0.0f;
    const bytes record(in.rest(), in.rest() + in.rest_size());
    const kq_matrix m{600.0f / 72, 0, 0, -600.0f / 72, 0, 0};
    // The key the cell choice looks up for this screen.
    const double sx = m.xx * 72 / freq, sy = std::abs(m.yy) * 72 / freq;
    const double k[4] = {sx, sy, angle, 8.0};
    std::uint8_t key[32];
    std::memcpy(key, k, sizeof key);
    if (kp_cache_insert(2, key, 32, record.data(), static_cast<int>(record.size())) < 0) return;
    kq_screen_params ph{freq, angle, nullptr, 0, 0};
    wts_screen_params* p = wts_pick_cell_size(&ph, &m);
    if (!p) return;
    if (p->width <= 0 || p->height <= 0) fuzz_fail("cell of no size");
    // Only records that were used are of interest; a computed cell is
    // dropped unenumerated (its search is the slow part).
    if (record.size() == 0 || std::memcmp(p, record.data(), std::min<std::size_t>(record.size(), 12)) != 0 ||
        std::int64_t{p->width} * p->height > 4096) {
        std::free(p);
        return;
    }
    wts_screen_enum* e = kq_wts_screen_enum_new(p);
    if (!e) fuzz_fail("a record accepted makes no enumerator");
    kq_point pt;
    int code;
    while ((code = kq_wts_screen_enum_currentpoint(e, &pt)) == 0) {
        if (!(pt.x >= -1 && pt.x < 1 && pt.y >= -1 && pt.y < 1)) fuzz_fail("point outside [-1, 1)");
        kq_wts_screen_enum_next(e, 1 - (pt.x * pt.x + pt.y * pt.y) / 2);
    }
    if (code != 1) fuzz_fail("enumeration result", std::to_string(code));
    kq_wts_free_enum(e);
}

void threshold_record(input_reader& in) {
    use_private_cache();
    const int w = 1 + in.byte() % 8, h = 1 + in.byte() % 8;
    const bytes record(in.rest(), in.rest() + in.rest_size());
    auto* p = static_cast<wts_screen_params_h*>(std::calloc(1, sizeof(wts_screen_params_h)));
    if (!p) return;
    p->base.type = wts_screen_h;
    p->base.width = w;
    p->base.height = h;
    wts_set_mat(&p->base, 2.5, 2.5, 0);
    p->px = p->py = 1;
    p->x1 = w;
    p->y1 = h;
    wts_screen_enum* e = kq_wts_screen_enum_new(&p->base);
    if (!e) return;
    kq_point pt;
    while (kq_wts_screen_enum_currentpoint(e, &pt) == 0) kq_wts_screen_enum_next(e, (pt.x + pt.y) / 2);
    // Plant the record under the thresholds' key: (type, width, height)
    // big-endian, then the samples.
    std::vector<std::uint8_t> key(12 + 4 * static_cast<std::size_t>(w) * h);
    store_be32(key.data(), wts_screen_h);
    store_be32(key.data() + 4, static_cast<std::uint32_t>(w));
    store_be32(key.data() + 8, static_cast<std::uint32_t>(h));
    std::memcpy(key.data() + 12, e->samples, key.size() - 12);
    if (kp_cache_insert(3, key.data(), static_cast<int>(key.size()), record.data(), static_cast<int>(record.size())) >= 0) {
        wts_screen* ws = wts_screen_from_enum(e);
        if (ws) {
            for (int i = 0; i < w * h; ++i)
                if (ws->samples[i] > 32759) fuzz_fail("threshold out of range", std::to_string(ws->samples[i]));
            check_lookups(ws);
            kq_wts_free_screen(ws);
        }
    }
    kq_wts_free_enum(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    {
        fuzz_env env;
        // Exact-size copies, so reads past the input are seen.
        input_reader in(data, size);
        const int mode = in.byte() % 3;
        const bytes rest(in.rest(), in.rest() + in.rest_size());
        if (mode == 0) {
            buffer_form(rest.data(), rest.size());
        } else {
            input_reader r(rest.data(), rest.size());
            if (mode == 1)
                cell_record(r);
            else
                threshold_record(r);
        }
        env.finish("wts_buf");
    }
    return 0;
}
