// The texts a viewer program hands the X11 display device: the VISTREL
// environment variable ("%ld %ld"), the page property "VISTREL" (8 or 12
// values) with the page matrix made from it, and the colour property
// "VISTREL_COLORS".  Each text is parsed whole and cut at many lengths, from
// a heap copy exactly as long as the text, so that a read past its end is a
// sanitizer report.  A count outside the parsers' answers, a matrix for an
// orientation other than 0, 90, 180 or 270, or a colour property accepted
// without its palette letter is a finding.
//
// Input: the environment text, 0xFF, the page property, 0xFF, the colour
// property (missing parts are empty).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/devices/x11/x11_device.h"
#include "fuzz/fuzz_support.h"

using namespace corvane;
using namespace corvane::fuzz;

namespace {

// The lengths a text is parsed at: all of them for short texts, else 64
// spread over it, and always the whole.
std::vector<std::size_t> cuts(std::size_t n) {
    std::vector<std::size_t> out;
    if (n <= 256) {
        for (std::size_t i = 0; i <= n; ++i) out.push_back(i);
    } else {
        for (std::size_t i = 0; i < 64; ++i) out.push_back(n * i / 64);
        out.push_back(n);
    }
    return out;
}

void check_env(const std::string& text) {
    long win = 0, dest = 0;
    const int n = x11_parse_vistrel_env(text.c_str(), &win, &dest);
    if (n < 0 || n > 2) fuzz_fail("x11_viewer", "the environment parser counted outside 0..2");
    if (n < 2 && dest != 0) fuzz_fail("x11_viewer", "a destination without two values");
}

void check_property(const std::string& text) {
    x11_vistrel_page page;
    const int n = x11_parse_vistrel_property(text.c_str(), &page);
    if (n != 8 && n != 12 && (n >= 0 || n < -12))
        fuzz_fail("x11_viewer", "the property parser answered outside 8, 12 and -12..-1");
    if (n < 0) return;
    if (n == 8 && (page.left || page.bottom || page.right || page.top))
        fuzz_fail("x11_viewer", "margins from a property of 8 values");
    float m[6];
    const int code = x11_viewer_matrix(&page, m);
    const bool known = page.orientation == 0 || page.orientation == 90 ||
                       page.orientation == 180 || page.orientation == 270;
    if ((code == 0) != known) fuzz_fail("x11_viewer", "a matrix for an unknown orientation");
}

void check_colors(const std::string& text) {
    long fg = 0, bg = 0;
    if (x11_parse_vistrel_colors(text.c_str(), &fg, &bg) && text[0] != 'M' && text[0] != 'G' &&
        text[0] != 'C')
        fuzz_fail("x11_viewer", "a colour property accepted without its palette letter");
}

// Runs a check on heap copies of every cut of the text.
template <class F>
void each_cut(const std::uint8_t* data, std::size_t size, F check) {
    for (std::size_t n : cuts(size)) {
        const std::string text(reinterpret_cast<const char*>(data), n);
        check(std::string(text.c_str()));   // up to an inner NUL, as the device reads it
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::uint8_t* parts[3] = {data, data + size, data + size};
    std::size_t lengths[3] = {size, 0, 0};
    int k = 0;
    for (std::size_t i = 0; i < size && k < 2; ++i) {
        if (data[i] != 0xFF) continue;
        lengths[k] = static_cast<std::size_t>(data + i - parts[k]);
        parts[++k] = data + i + 1;
        lengths[k] = static_cast<std::size_t>(data + size - parts[k]);
    }
    each_cut(parts[0], lengths[0], check_env);
    each_cut(parts[1], lengths[1], check_property);
    each_cut(parts[2], lengths[2], check_colors);
    return 0;
}
