// Raster colour remapping tables.
#include "pcl/pcl_cmap.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "pcl/pcl_indexed.h"
#include "pcl/pcl_palette.h"
#include "pcl/pcl_state.h"

namespace corvane {

namespace {

// Rewrites raster pixels so that a palette with several white entries shows one white index.
// pcl_cmap_build_remap_array compares the palette with the pixel width and makes a table only if
// some pixel value would change; pcl_cmap_int_apply_ary then applies it to one row at a time.
// pcl_cmap_create_remap_ary keeps a table for rasters in the current palette, while
// pcl_cmap_map_raster builds and applies one at once for a pattern. The bit width given to both
// steps must be the same, because it decides the table's layout.
bool is_white(const std::uint8_t* palette, int i)
{
    const std::uint8_t* e = palette + 3 * i;
    return e[0] == 255 && e[1] == 255 && e[2] == 255;
}

}  // namespace

int pcl_cmap_build_remap_array(const std::uint8_t* palette, int n, std::uint8_t table[256], int* pwhite, int bits)
{
    const int span = 1 << bits;
    const int m = std::min(n, span);
    int w = 0;
    while (w < m && !is_white(palette, w))
        ++w;
    *pwhite = w;
    // No white, and an entry for every pixel value: nothing would change.
    if (w == m && n >= span)
        return 0;
    // s finds the second white entry. Values below it keep their index, so a single white in a
    // full palette needs no table either.
    int s = w < m ? w + 1 : m;
    while (s < m && !is_white(palette, s))
        ++s;
    if (n >= span && s == m)
        return 0;
    std::uint8_t values[256];
    for (int i = 0; i < s; ++i)
        values[i] = static_cast<std::uint8_t>(i);
    int i = s;
    if (s < m)
        values[i++] = static_cast<std::uint8_t>(w);
    for (; i < span; ++i) {
        // Wraps values beyond the palette. With 2 bits and the entries black, white, red, value 3
        // becomes 3 % 3 = 0; a value that wraps onto a white entry becomes w.
        const int j = i % m;
        values[i] = static_cast<std::uint8_t>(is_white(palette, j) ? w : j);
    }
    if (bits == 1 || bits == 2 || bits == 4) {
        // A byte table: every field of the byte remapped at once.
        const int mask = span - 1;
        // With the 2-bit example above, the byte 0x1B (pixels 0, 1, 2, 3) maps to 0x18 (pixels 0,
        // 1, 2, 0).
        for (int b = 0; b < 256; ++b) {
            int out = 0;
            for (int shift = 8 - bits; shift >= 0; shift -= bits)
                out |= values[(b >> shift) & mask] << shift;
            table[b] = static_cast<std::uint8_t>(out);
        }
    } else {
        // One entry per pixel value. For widths such as 3 the rest of the table stays unset, and
        // pcl_cmap_int_apply_ary masks its index to stay below span.
        std::memcpy(table, values, static_cast<std::size_t>(span));
    }
    return 1;
}

std::uint8_t* pcl_cmap_create_remap_ary(pcl_state_t* pcs, int* pwhite)
{
    const pcl_cs_indexed_t* pindexed = pcs->ppalet ? pcs->ppalet->pindexed : nullptr;
    *pwhite = pindexed ? pindexed->num_entries : 0;
    // White needs merging only when source or pattern is transparent, and direct pixels hold no
    // palette index.
    if (!pindexed || (!pcs->source_transparent && !pcs->pattern_transparent) ||
        pcl_cs_indexed_get_encoding(pindexed) >= pcl_penc_direct_by_plane)
        return nullptr;
    std::uint8_t table[256];
    if (!pcl_cmap_build_remap_array(pindexed->palette, pindexed->num_entries, table, pwhite,
                                    pcl_cs_indexed_get_bits_per_index(pindexed)))
        return nullptr;
    // A failed allocation returns null just as "no table needed" does, so callers cannot tell the
    // two apart.
    auto* copy = static_cast<std::uint8_t*>(kq_alloc_bytes(pcs->memory, 256, "create PCL raster remapping array"));
    if (copy)
        std::memcpy(copy, table, 256);
    return copy;
}

void pcl_cmap_int_apply_ary(const std::uint8_t* table, std::uint8_t* row, int bits, std::uint32_t count)
{
    if (bits <= 0 || bits > 8)
        return;
    if (8 % bits == 0) {
        // Rounded up to whole bytes, so padding bits in the last byte are remapped too. The
        // product is 64-bit because count * bits can pass 32 bits.
        const std::uint64_t nbytes = (static_cast<std::uint64_t>(count) * bits + 7) / 8;
        for (std::uint64_t i = 0; i < nbytes; ++i)
            row[i] = table[row[i]];
        return;
    }
    // Pixels straddle bytes: read and write them most significant bit first.
    const unsigned mask = (1u << bits) - 1;
    std::uint64_t bit = 0;
    for (std::uint32_t p = 0; p < count; ++p, bit += bits) {
        const std::uint64_t byte = bit >> 3;
        const int off = static_cast<int>(bit & 7);
        // The next byte is read only if the pixel reaches into it, so the last pixel does not read
        // past the row. For 3 bits, pixel 2 starts at bit 6 and takes one bit from the next byte;
        // its shift is 16 - 6 - 3 = 7.
        unsigned v = (static_cast<unsigned>(row[byte]) << 8) | (off + bits > 8 ? row[byte + 1] : 0u);
        const int shift = 16 - off - bits;
        const unsigned pix = table[(v >> shift) & mask] & mask;
        v = (v & ~(mask << shift)) | (pix << shift);
        row[byte] = static_cast<std::uint8_t>(v >> 8);
        if (off + bits > 8)
            row[byte + 1] = static_cast<std::uint8_t>(v);
    }
    // Unused low bits of the last byte are 0.
    const int tail = static_cast<int>(bit & 7);
    // Three 3-bit pixels use 9 bits, so the tail is 1 and the second byte is masked with 0x80.
    if (tail)
        row[bit >> 3] &= static_cast<std::uint8_t>(0xff << (8 - tail));
}

int pcl_cmap_map_raster(const pcl_cs_indexed_t* pindexed, int* pwhite, const pcl_cmap_pixmap_t* pin,
                        pcl_cmap_pixmap_t* pout, bool new_buffer, kq_memory_t* memory)
{
    *pout = *pin;
    std::uint8_t table[256];
    // Without a table *pout still points at the input pixels, even if new_buffer was asked for.
    // Compare the data pointers before freeing.
    if (!pcl_cmap_build_remap_array(pindexed->palette, pindexed->num_entries, table, pwhite, pin->depth))
        return 0;
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(pin->depth) * pin->width + 7) / 8;
    if (new_buffer) {
        const std::uint64_t size = row_bytes * pin->height;
        // The allocator is given a 32-bit size, so a larger one would be cut to a buffer too small
        // for the rows.
        if (size > 0xffffffffull)
            return kq_error_vmerror;
        auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(memory, static_cast<std::uint32_t>(size),
                                                               "re-map colored pattern raster"));
        if (!data)
            return kq_error_vmerror;
        pout->data = data;
        pout->raster = static_cast<std::uint32_t>(row_bytes);
    }
    for (std::uint32_t y = 0; y < pin->height; ++y) {
        std::uint8_t* out = pout->data + static_cast<std::uint64_t>(y) * pout->raster;
        if (new_buffer)
            std::memcpy(out, pin->data + static_cast<std::uint64_t>(y) * pin->raster, row_bytes);
        // Without new_buffer, out is the input row itself, so the caller's pixels change.
        pcl_cmap_int_apply_ary(table, out, pin->depth, pin->width);
    }
    return 0;
}

}  // namespace corvane
