// Drawing procedures of the word-oriented memory devices that are not
// written yet.
//
// The prototypes name them so that every table is complete; until the
// drawing code replaces this file each answers "cannot do" (-1, or no
// colour for the colour mappers) and touches nothing.
#include "base/core/errors.h"
#include "base/device/mem_device.h"

namespace corvane {
namespace {
constexpr int k_not_yet = kq_error_unknownerror;
}  // namespace

#define PENDING_DRAW_PROCS(prefix)                                                             \
    int prefix##_fill_rectangle(kx_device*, int, int, int, int, kx_color_index) {              \
        return k_not_yet;                                                                      \
    }                                                                                          \
    int prefix##_copy_mono(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int,  \
                           int, int, kx_color_index, kx_color_index) {                         \
        return k_not_yet;                                                                      \
    }                                                                                          \
    int prefix##_copy_color(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, \
                            int, int) {                                                        \
        return k_not_yet;                                                                      \
    }

PENDING_DRAW_PROCS(mem2_word)
PENDING_DRAW_PROCS(mem4_word)
PENDING_DRAW_PROCS(mem8_word)
PENDING_DRAW_PROCS(mem24_word)
PENDING_DRAW_PROCS(mem32_word)
PENDING_DRAW_PROCS(mem40_word)
PENDING_DRAW_PROCS(mem48_word)
PENDING_DRAW_PROCS(mem56_word)
PENDING_DRAW_PROCS(mem64_word)
#undef PENDING_DRAW_PROCS

int mem1_word_fill_rectangle(kx_device*, int, int, int, int, kx_color_index) { return k_not_yet; }
int mem1_word_copy_mono(kx_device*, const std::uint8_t*, int, int, kx_bitmap_id, int, int, int,
                        int, kx_color_index, kx_color_index) {
    return k_not_yet;
}
// Swapping nothing leaves the bytes as the byte-oriented procedures see them.
void mem_swap_byte_rect(std::uint8_t*, std::uint32_t, int, int, int, bool) {}

}  // namespace corvane
