// Transparency compositor records as the band-list reader meets them:
// arbitrary bytes into c_pdf14trans_read.
//
// Findings besides the sanitizers and the heap checks: a result other than
// -15, 0 or a count within the bytes given; a record made for a result of 0
// or an error; a record whose written form (c_pdf14trans_write) does not read
// back to the same bytes and count, or carries a blend mode, alpha or
// background count the blend tables cannot take.
//
// Input: the record bytes, whole (the libFuzzer buffer is exactly their size,
// so a read past them is seen by the address sanitizer).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/transparency/pdf14_trans.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

void check_values(const kq_pdf14trans_params_t& p) {
    if (p.blend_mode < 0 || p.blend_mode > pdf14_max_blend_mode) fuzz_fail("blend mode out of range");
    if (!(p.opacity >= 0.0f && p.opacity <= 1.0f) || !(p.shape >= 0.0f && p.shape <= 1.0f))
        fuzz_fail("alpha out of range");
    if (p.background_count < 0 || p.background_count > pdf14_max_background) fuzz_fail("background count");
    for (int i = 0; i < p.background_count; ++i) {
        if (!(p.background[i] >= 0.0f && p.background[i] <= 1.0f)) fuzz_fail("background value out of range");
    }
}

std::vector<std::uint8_t> written(const kq_composite_t* pct) {
    std::uint32_t size = 0;
    int code = c_pdf14trans_write(pct, nullptr, &size, nullptr);
    if (code != kq_error_rangecheck) fuzz_fail("size query", std::to_string(code));
    std::vector<std::uint8_t> out(size);
    std::uint32_t room = size;
    code = c_pdf14trans_write(pct, out.data(), &room, nullptr);
    if (code != 0 || room != size) fuzz_fail("write of a record read back", std::to_string(code));
    return out;
}

void run(kq_memory_t* mem, const std::uint8_t* data, std::size_t size) {
    kq_composite_t* pct = nullptr;
    const int code = c_pdf14trans_read(&pct, data, static_cast<std::uint32_t>(size), mem);
    if (code < 0 || code == 0) {
        if (code != 0 && code != kq_error_rangecheck) fuzz_fail("read result", std::to_string(code));
        if (pct) fuzz_fail("record made for a result of 0 or an error");
        return;
    }
    if (static_cast<std::size_t>(code) > size) fuzz_fail("count beyond the bytes given", std::to_string(code));
    if (!pct || !kq_is_pdf14trans_compositor(pct)) fuzz_fail("no record for a positive count");
    const kq_pdf14trans_params_t& p = static_cast<kq_pdf14trans_t*>(pct)->params;
    check_values(p);
    // Actions the reader does not know consume their byte and carry nothing.
    const std::vector<std::uint8_t> again = written(pct);
    kq_composite_t* back = nullptr;
    const int code2 = c_pdf14trans_read(&back, again.data(), static_cast<std::uint32_t>(again.size()), mem);
    if (code2 != static_cast<int>(again.size())) fuzz_fail("written record does not read back", std::to_string(code2));
    const std::vector<std::uint8_t> twice = written(back);
    if (twice != again) fuzz_fail("written form changes on a second round trip");
    rc_decrement(back, "fuzz");
    rc_decrement(pct, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    {
        fuzz_env env;
        // An exact-size copy, so the replay program's reads past it are seen too.
        std::vector<std::uint8_t> copy(data, data + size);
        run(env.mem(), copy.data(), copy.size());
        env.finish("pdf14trans_read");
    }
    return 0;
}
