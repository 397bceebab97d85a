// Encoders and decoders of the band list's operand forms.
#include "base/clist/clist_format.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/core/varint.h"

namespace corvane {

// Packs drawing state, shapes and headers into short byte forms and unpacks them again, holding no
// state of its own. Writers take an output pointer with no limit, so the caller must provide the
// room, where possible from the matching size function, which has to make the same choices as the
// writer. Readers take the end of the input and return the next position, or null when the bytes
// run out or are invalid; null passes through further reads, so a chain of them can be tested once
// at its end. Colours, rectangles and tile indices may be stored relative to a previous value, so
// writer and reader must hold the same one.
const std::uint8_t op_num_operands[16] = {2, 2, 1, 1, 4, 6, 6, 6, 4, 4, 4, 4, 2, 2, 0, 0};

// Bias added to each byte's difference, indexed by the number of colour bytes, so that small
// negative differences become positive fields. With 2 bytes each difference from -8 to 7 becomes 0
// to 15. Odd counts give the top three bytes wider ranges, -16 to 15, -32 to 31 and -16 to 15.
// Entries 0 and 1 are zero because the delta form starts at 2 bytes.
const std::uint64_t cmd_delta_offsets[9] = {
    0,
    0,
    0x0808,
    0x102010,
    0x08080808,
    0x1020100808,
    0x080808080808,
    0x10201008080808,
    0x0808080808080808,
};
// Bits each biased difference may occupy: 4 per byte, or 5, 6 and 5 for the top three bytes of an
// odd count. These widths must agree with the offsets above and with the shifts in put_delta_bytes
// and cmd_get_color_delta.
const std::uint64_t cmd_delta_masks[9] = {
    0,
    0,
    0x0f0f,
    0x1f3f1f,
    0x0f0f0f0f,
    0x1f3f1f0f0f,
    0x0f0f0f0f0f0f,
    0x1f3f1f0f0f0f0f,
    0x0f0f0f0f0f0f0f0f,
};

// Judges the opcode byte alone. The values listed are rejected and the rest accepted; whether the
// operands are well formed is left to the decoder of that command.
bool cmd_opcode_is_valid(std::uint8_t op) {
    switch (op) {
    case 0x09: case 0x0a: case 0xd0: case 0xd1: case 0xf1: case 0xf2: case 0xf4: case 0xf5:
    case 0xf7: case 0xf8: case 0xfa: case 0xfb: case 0xfd: case 0xfe: case 0xff:
        return false;
    default:
        return true;
    }
}

// ---- Little-endian fields -------------------------------------------------------

std::uint8_t* cmd_put_int16(std::int16_t v, std::uint8_t* p) {
    // Going through the unsigned type keeps the bit pattern of a negative number, and writing by
    // shifts makes the result independent of the host's byte order: -2 is stored as fe ff.
    const auto u = static_cast<std::uint16_t>(v);
    p[0] = static_cast<std::uint8_t>(u);
    p[1] = static_cast<std::uint8_t>(u >> 8);
    return p + 2;
}
std::uint8_t* cmd_put_int32(std::int32_t v, std::uint8_t* p) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return p + 4;
}
std::uint8_t* cmd_put_int64(std::int64_t v, std::uint8_t* p) {
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return p + 8;
}
std::uint8_t* cmd_put_float(float v, std::uint8_t* p) {
    // Copies the bits of the float rather than converting its value, so the reader gets back
    // exactly the same number.
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return cmd_put_int32(static_cast<std::int32_t>(u), p);
}
std::int16_t cmd_load_int16(const std::uint8_t* p) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
}
std::int32_t cmd_load_int32(const std::uint8_t* p) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= std::uint32_t{p[i]} << (8 * i);
    return static_cast<std::int32_t>(u);
}
std::int64_t cmd_load_int64(const std::uint8_t* p) {
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<std::int64_t>(u);
}
float cmd_load_float(const std::uint8_t* p) {
    const auto u = static_cast<std::uint32_t>(cmd_load_int32(p));
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

// ---- Block records ------------------------------------------------------------------

void clist_copy_band_complexity(band_complexity* to, const band_complexity* from) {
    // A null source resets the target to the default complexity instead of leaving the old flags
    // in place.
    if (from)
        *to = *from;
    else
        *to = band_complexity{};
}

// Fixed layout of 24 bytes: the two band numbers at 0 and 4, the 64-bit position at 8 and the two
// complexity flags at 16 and 20. cmd_get_block_record reads by these offsets, so the two must
// change together.
void cmd_put_block_record(const band_block_record& r, std::uint8_t out[band_block_record_size]) {
    std::uint8_t* p = cmd_put_int32(r.band_min, out);
    p = cmd_put_int32(r.band_max, p);
    p = cmd_put_int64(r.position, p);
    p = cmd_put_int32(r.complexity.color_flag, p);
    cmd_put_int32(r.complexity.rop_flag, p);
}

void cmd_get_block_record(const std::uint8_t in[band_block_record_size], band_block_record* r) {
    r->band_min = cmd_load_int32(in);
    r->band_max = cmd_load_int32(in + 4);
    r->position = cmd_load_int64(in + 8);
    r->complexity.color_flag = cmd_load_int32(in + 16);
    r->complexity.rop_flag = cmd_load_int32(in + 20);
}

// Writes a 4-byte count and then three 8-byte fields per entry. The fixed widths let
// cmd_get_icc_table_entry reach an entry by its index without reading those before it.
std::uint8_t* cmd_put_icc_table(const cmd_icc_table_entry* entries, std::uint32_t count, std::uint8_t* p) {
    p = cmd_put_int32(static_cast<std::int32_t>(count), p);
    for (std::uint32_t i = 0; i < count; ++i) {
        p = cmd_put_int64(static_cast<std::int64_t>(entries[i].hash), p);
        p = cmd_put_int64(entries[i].position, p);
        p = cmd_put_int64(entries[i].size, p);
    }
    return p;
}

int cmd_get_icc_table_count(const std::uint8_t* p, const std::uint8_t* end) {
    if (!p || end - p < 4) return kq_error_rangecheck;
    // The count comes from the input, so a negative one is refused before it is cast to unsigned,
    // and the whole table must lie before end. A count returned from here is what makes the
    // unchecked reads of cmd_get_icc_table_entry valid.
    const std::int32_t count = cmd_load_int32(p);
    if (count < 0 || static_cast<std::uint64_t>(end - p) < cmd_icc_table_size(static_cast<std::uint32_t>(count)))
        return kq_error_rangecheck;
    return count;
}

void cmd_get_icc_table_entry(const std::uint8_t* table, std::uint32_t index, cmd_icc_table_entry* entry) {
    // No bounds are tested here: index must be below the count that cmd_get_icc_table_count
    // returned for this table. The 4 skips the count, and the index is widened first so that the
    // product is formed in 64 bits.
    const std::uint8_t* p = table + 4 + std::uint64_t{index} * cmd_icc_table_entry_size;
    entry->hash = static_cast<std::uint64_t>(cmd_load_int64(p));
    entry->position = cmd_load_int64(p + 8);
    entry->size = cmd_load_int64(p + 16);
}

// ---- Numbers -------------------------------------------------------------------------

int cmd_size_w(std::uint32_t value) { return enc_u_size_uint(value); }
std::uint8_t* cmd_put_w(std::uint32_t value, std::uint8_t* p) { return enc_u_put_uint(value, p); }
const std::uint8_t* cmd_get_w(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* value) {
    // Passing null on is what allows several reads in a row with a single test after the last one.
    if (!p) return nullptr;
    return enc_u_get_uint_bounded(value, p, end);
}

namespace {
// Reads a v as the int whose 32-bit pattern it carries.
const std::uint8_t* get_w_int(const std::uint8_t* p, const std::uint8_t* end, std::int32_t* value) {
    // The value is stored only after a successful read, so on failure the caller's variable keeps
    // what it held.
    std::uint32_t u = 0;
    p = cmd_get_w(p, end, &u);
    if (p) *value = static_cast<std::int32_t>(u);
    return p;
}
// A negative number goes out as its unsigned bit pattern, so -1 is written as 0xffffffff and takes
// the longest form. Small non-negative numbers are the cheap case.
std::uint8_t* put_w_int(std::int32_t v, std::uint8_t* p) { return cmd_put_w(static_cast<std::uint32_t>(v), p); }
int size_w_int(std::int32_t v) { return cmd_size_w(static_cast<std::uint32_t>(v)); }
// Also false for a null position, so a failed earlier read is caught by the same test as a short
// input.
bool have(const std::uint8_t* p, const std::uint8_t* end, std::ptrdiff_t n) { return p && end - p >= n; }
}  // namespace

// Counts the bytes cmd_put_frac31 will write. Each byte carries the 7 highest remaining bits, and
// the count ends once the low 25 bits are zero, so round fractions are short: 1 << 30 takes 1
// byte, 0x7fffffff takes 5.
int cmd_size_frac31(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    int n = 1;
    while (v & 0x01ffffffu) {
        ++n;
        v <<= 7;
    }
    return n;
}

std::uint8_t* cmd_put_frac31(std::int32_t value, std::uint8_t* p) {
    auto v = static_cast<std::uint32_t>(value);
    // The low bit of each byte is the continuation flag. Bit 24, which the flag displaces, is not
    // lost: the shift by 7 makes it the top bit of the next byte. When the loop ends bit 24 is
    // zero, so the final byte has its flag clear. 0x7fffffff becomes 7f ff ff ff f0.
    while (v & 0x01ffffffu) {
        *p++ = static_cast<std::uint8_t>((v >> 24) | 1);
        v <<= 7;
    }
    *p++ = static_cast<std::uint8_t>(v >> 24);
    return p;
}

const std::uint8_t* cmd_get_frac31(const std::uint8_t* p, const std::uint8_t* end, std::int32_t* value) {
    std::uint32_t v = 0;
    // The shifts run 24, 17, 10, 3 and -4, one for each of at most five bytes. The fifth has only
    // 4 value bits left to give, hence the shift to the right.
    for (int shift = 24; shift >= -4; shift -= 7) {
        if (!have(p, end, 1)) return nullptr;
        const std::uint32_t b = *p++;
        // Removes the continuation flag, which would otherwise be merged into the value as a data
        // bit.
        const std::uint32_t bits = b & 0xfe;
        v |= shift >= 0 ? bits << shift : bits >> -shift;
        // A clear flag ends the number. The value is stored only here, so a truncated or overlong
        // number leaves the caller's variable unchanged.
        if (!(b & 1)) {
            *value = static_cast<std::int32_t>(v);
            return p;
        }
    }
    return nullptr;   // more than 5 bytes
}

// ---- Colours ---------------------------------------------------------------------------

namespace {

// Number of low zero bytes that the full colour form can leave out. Zero returns num_bytes, so
// black in an additive space costs only the opcode byte; 0xff0000 in 3 bytes gives 2.
int low_zero_bytes(kx_color_index color, int num_bytes) {
    if (color == 0) return num_bytes;
    int z = 0;
    while (z < num_bytes && ((color >> (8 * z)) & 0xff) == 0) ++z;
    return z;
}

// The delta fields of `delta` as k bytes, d1 first.
void put_delta_bytes(std::uint64_t delta, int n, std::uint8_t* out) {
    // Two 4-bit fields share a byte, so n fields need (n + 1) / 2 bytes. For an odd n the top
    // three fields have 5 + 6 + 5 = 16 bits and fill the last two bytes; the remaining n - 3
    // fields go in pairs, highest first.
    const int k = (n + 1) >> 1;
    int pairs_from;   // colour byte index of the highest byte held in pairs
    if (n & 1) {
        // Brings the top three colour bytes down to bits 0 to 23. The 6-bit middle field is split,
        // its high 3 bits going to the last byte and its low 3 to the one before. Fields 0x11,
        // 0x21, 0x11 give 0x31 followed by 0x8c.
        const std::uint64_t t = delta >> (8 * n - 24);
        out[k - 1] = static_cast<std::uint8_t>(((t >> 13) & 0xf8) | ((t >> 11) & 0x07));
        out[k - 2] = static_cast<std::uint8_t>(((t >> 3) & 0xe0) | (t & 0x1f));
        pairs_from = n - 4;
    } else {
        pairs_from = n - 1;
    }
    // Takes the colour bytes two at a time from pairs_from downwards. For n = 3 pairs_from is -1
    // and nothing is written here; for n = 4 the pairs are bytes 3 and 2, then 1 and 0.
    for (int j = 0; pairs_from - 2 * j >= 1; ++j) {
        const int hi = pairs_from - 2 * j;
        out[j] = static_cast<std::uint8_t>((((delta >> (8 * hi)) & 0xf) << 4) | ((delta >> (8 * (hi - 1))) & 0xf));
    }
}

}  // namespace

// Size of the colour command including its opcode. The choice between the delta and the full form
// repeats the one in cmd_encode_color, and a change to either must be made in both.
int cmd_size_color(kx_color_index color, kx_color_index remembered, int num_bytes) {
    if (color == kx_no_color_index) return 1;
    const int n = num_bytes;
    const int z = low_zero_bytes(color, n);
    const int full = 1 + n - z;
    if (n >= 2) {
        // Subtracts whole colours, so borrows between bytes are part of the result. The mask drops
        // what does not fit a field, and the comparison below undoes the calculation to find out
        // whether anything was lost.
        const std::uint64_t delta = ((color - remembered) + cmd_delta_offsets[n]) & cmd_delta_masks[n];
        const int k = (n + 1) >> 1;
        if (remembered - cmd_delta_offsets[n] + delta == color && k < n - z) return 1 + k;
    }
    return full;
}

// Writes the shortest of three forms and returns its length. For 3 bytes, going from 0x102030 to
// 0x112131 gives delta_op and two bytes, while 0xff0000 gives set_op + 2 and the single byte ff.
// The caller must remember the colour afterwards, since the next delta is taken from it.
int cmd_encode_color(std::uint8_t* out, std::uint8_t set_op, std::uint8_t delta_op, kx_color_index color,
                     kx_color_index remembered, int num_bytes) {
    if (color == kx_no_color_index) {
        // Nibble 15 marks the absent colour. It cannot be confused with a count of zero bytes,
        // which is at most 8.
        out[0] = static_cast<std::uint8_t>(set_op + 15);
        return 1;
    }
    const int n = num_bytes;
    const int z = low_zero_bytes(color, n);
    if (n >= 2) {
        const std::uint64_t delta = ((color - remembered) + cmd_delta_offsets[n]) & cmd_delta_masks[n];
        const int k = (n + 1) >> 1;
        // The delta form is used only if it restores the colour exactly and is strictly shorter
        // than the full form; on a tie the full form wins, which does not depend on the remembered
        // colour.
        if (remembered - cmd_delta_offsets[n] + delta == color && k < n - z) {
            out[0] = delta_op;
            put_delta_bytes(delta, n, out + 1);
            return 1 + k;
        }
    }
    out[0] = static_cast<std::uint8_t>(set_op + z);
    // With 8 zero bytes the shift would be 64, which is undefined for a 64-bit value, so that case
    // is answered directly.
    const kx_color_index shifted = z >= 8 ? 0 : color >> (8 * z);
    for (int i = 0; i < n - z; ++i) out[1 + i] = static_cast<std::uint8_t>(shifted >> (8 * (n - z - 1 - i)));
    return 1 + n - z;
}

// n is the low nibble of the opcode, the number of zero bytes left out. The bytes present are read
// highest first and moved up over the missing ones; 15 yields the absent colour and reads nothing.
// On failure the colour is not touched.
const std::uint8_t* cmd_get_color(const std::uint8_t* p, const std::uint8_t* end, int n, int num_bytes,
                                  kx_color_index* color) {
    if (!p) return nullptr;
    if (n == 15) {
        *color = kx_no_color_index;
        return p;
    }
    if (n > num_bytes || !have(p, end, num_bytes - n)) return nullptr;
    kx_color_index v = 0;
    for (int i = 0; i < num_bytes - n; ++i) v = v << 8 | *p++;
    *color = n >= 8 ? 0 : v << (8 * n);
    return p;
}

// On entry color must hold the remembered colour the writer used, and on success it is replaced by
// the new one. Without that value the bytes have no meaning.
const std::uint8_t* cmd_get_color_delta(const std::uint8_t* p, const std::uint8_t* end, int num_bytes,
                                        kx_color_index* color) {
    const int n = num_bytes;
    const int k = (n + 1) >> 1;
    if (n < 2 || !have(p, end, k)) return nullptr;
    std::uint64_t d = 0;
    int pairs_from;
    if (n & 1) {
        // Reverses the split made in put_delta_bytes: 0x8c and 0x31 give back the fields 0x11,
        // 0x21 and 0x11, which after the bias of 0x102010 mean a difference of 1 in each byte.
        const std::uint64_t hi = p[k - 1], lo = p[k - 2];
        const std::uint64_t top = hi >> 3;
        const std::uint64_t mid = ((hi & 7) << 3) | (lo >> 5);
        const std::uint64_t low = lo & 0x1f;
        d = (top << 16 | mid << 8 | low) << (8 * n - 24);
        pairs_from = n - 4;
    } else {
        pairs_from = n - 1;
    }
    for (int j = 0; pairs_from - 2 * j >= 1; ++j) {
        const int hi = pairs_from - 2 * j;
        d |= std::uint64_t{static_cast<std::uint8_t>(p[j] >> 4)} << (8 * hi);
        d |= std::uint64_t{static_cast<std::uint8_t>(p[j] & 0xf)} << (8 * (hi - 1));
    }
    *color = *color + d - cmd_delta_offsets[n];
    return p + k;
}

// ---- Rectangles -----------------------------------------------------------------------

namespace {
// Takes 64-bit arguments because the differences of two 32-bit coordinates may need 33 bits.
bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }
}  // namespace

int cmd_encode_fillpage(std::uint8_t* out, std::uint8_t family) {
    // Four zero operands in the full rectangle form are reserved for the page fill, and
    // cmd_get_rect recognises it by them. For that reason cmd_encode_rect refuses to write an
    // ordinary rectangle that way.
    out[0] = family;
    out[1] = out[2] = out[3] = out[4] = 0;
    return 5;
}

// Tries the forms from shortest to longest and returns the length used. prev must be the rectangle
// the reader will hold at this point, and r has to become the next prev.
int cmd_encode_rect(std::uint8_t* out, std::uint8_t family, const cmd_rect& prev, const cmd_rect& r) {
    const std::int64_t dx = std::int64_t{r.x} - prev.x, dy = std::int64_t{r.y} - prev.y;
    const std::int64_t dw = std::int64_t{r.width} - prev.width, dh = std::int64_t{r.height} - prev.height;
    const bool all_zero = r == cmd_rect{0, 0, 0, 0};
    const auto fam_short = static_cast<std::uint8_t>(family + 0x10);
    const auto fam_tiny = static_cast<std::uint8_t>(family + 0x20);
    // Tiny forms.
    if (dh == 0 && in_range(dw, -4, 3)) {
        // One byte for a rectangle that begins where the previous one ended, in the same rows.
        // After x 10, width 20, the rectangle x 30, width 20 in family 0x30 gives 0x50 + 8 + 4 =
        // 0x5c.
        if (dy == 0 && std::int64_t{r.x} == std::int64_t{prev.x} + prev.width) {
            out[0] = static_cast<std::uint8_t>(fam_tiny + 8 + (dw + 4));
            return 1;
        }
        if (in_range(dx, -8, 7) && in_range(dy, -8, 7)) {
            // The nibble stays below 8 here, since dw + 4 is at most 7; bit 3 is what tells the
            // adjacent form from this one. The second byte holds dx and dy with a bias of 8: dx 3,
            // dy 1 gives 0xb9.
            out[0] = static_cast<std::uint8_t>(fam_tiny + (dw + 4));
            out[1] = static_cast<std::uint8_t>((dx + 8) * 16 + (dy + 8));
            return 2;
        }
    }
    // Short forms.
    if (in_range(dx, -128, 127) && in_range(dw, -128, 127)) {
        // dh + 8 runs from 1 to 15. A dh of -8 is left out because nibble 0 marks the form with
        // four operand bytes below.
        if (dy == 0 && in_range(dh, -7, 7)) {
            out[0] = static_cast<std::uint8_t>(fam_short + (dh + 8));
            out[1] = static_cast<std::uint8_t>(dx + 128);
            out[2] = static_cast<std::uint8_t>(dw + 128);
            return 3;
        }
        if (in_range(dy, -128, 127) && in_range(dh, -128, 127)) {
            out[0] = fam_short;
            out[1] = static_cast<std::uint8_t>(dx + 128);
            out[2] = static_cast<std::uint8_t>(dy + 128);
            out[3] = static_cast<std::uint8_t>(dw + 128);
            out[4] = static_cast<std::uint8_t>(dh + 128);
            return 5;
        }
    }
    // A full form of all zeros would read as a page fill.
    if (all_zero) return kq_error_rangecheck;
    std::uint8_t* p = out + 1;
    // The nibble holds dy + 2 and dh + 2 in two bits each, saving two operands. Both at -2 would
    // give nibble 0, the mark of the form with all four numbers, so that pair is excluded: from y
    // 10, height 5 to y 8, height 3 with x 530, width 20 the result is 30 92 04 08 14 03.
    if (in_range(dy, -2, 1) && in_range(dh, -2, 1) && !(dy == -2 && dh == -2)) {
        out[0] = static_cast<std::uint8_t>(family + (((dy + 2) << 2) | (dh + 2)));
        p = put_w_int(r.x, p);
        p = put_w_int(r.width, p);
        return static_cast<int>(p - out);
    }
    out[0] = family;
    p = put_w_int(r.x, p);
    p = put_w_int(r.y, p);
    p = put_w_int(r.width, p);
    p = put_w_int(r.height, p);
    return static_cast<int>(p - out);
}

namespace {
// Relative forms read from a stream may carry any values: the sums wrap
// (32-bit) rather than overflow.
std::int32_t rect_add(std::int32_t a, std::int64_t d) {
    // Unsigned addition makes the wrap well defined, where signed overflow would not be.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(d));
}
}  // namespace

const std::uint8_t* cmd_get_rect(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op, cmd_rect* rect,
                                 bool* fillpage) {
    *fillpage = false;
    // Works on a copy of the previous rectangle and stores it only at the end, so a truncated
    // command leaves the caller's rectangle as it was.
    const int n = op & 0x0f;
    cmd_rect r = *rect;
    switch (op & 0xf0) {
    case band_op_fill_rect:
    case band_op_tile_rect:
        if (n == 0) {
            p = get_w_int(p, end, &r.x);
            p = get_w_int(p, end, &r.y);
            p = get_w_int(p, end, &r.width);
            p = get_w_int(p, end, &r.height);
        } else {
            p = get_w_int(p, end, &r.x);
            p = get_w_int(p, end, &r.width);
            // y and height come from the nibble alone and may be computed even if a read has
            // failed; the null test that follows discards them.
            r.y = rect_add(r.y, ((n >> 2) & 3) - 2);
            r.height = rect_add(r.height, (n & 3) - 2);
        }
        if (!p) return nullptr;
        *fillpage = r == cmd_rect{0, 0, 0, 0};
        break;
    case band_op_fill_rect_short:
    case band_op_tile_rect_short:
        if (!have(p, end, n == 0 ? 4 : 2)) return nullptr;
        if (n == 0) {
            r.x = rect_add(r.x, p[0] - 128);
            r.y = rect_add(r.y, p[1] - 128);
            r.width = rect_add(r.width, p[2] - 128);
            r.height = rect_add(r.height, p[3] - 128);
            p += 4;
        } else {
            r.x = rect_add(r.x, p[0] - 128);
            r.width = rect_add(r.width, p[1] - 128);
            r.height = rect_add(r.height, n - 8);
            p += 2;
        }
        break;
    case band_op_fill_rect_tiny:
    case band_op_tile_rect_tiny:
        if (n & 8) {
            // Uses the previous width, so it must come before the width is changed below.
            r.x = rect_add(r.x, r.width);
        } else {
            if (!have(p, end, 1)) return nullptr;
            r.x = rect_add(r.x, (*p >> 4) - 8);
            r.y = rect_add(r.y, (*p & 15) - 8);
            ++p;
        }
        r.width = rect_add(r.width, (n & 7) - 4);
        break;
    default:
        return nullptr;
    }
    *rect = r;
    return p;
}

// ---- Tiles -----------------------------------------------------------------------------

int cmd_encode_tile_index(std::uint8_t* out, std::uint32_t prev, std::uint32_t index) {
    // The difference is tried first, which costs one byte and works for an index of any size. The
    // two-byte form has room for 12 bits, so a larger index that is not near prev is refused. From
    // 5 to 300 the bytes are band_op_tile_index + 1 and 0x2c.
    const std::int64_t d = std::int64_t{index} - prev;
    if (in_range(d, -8, 7)) {
        out[0] = static_cast<std::uint8_t>(band_op_tile_index_delta + (d + 8));
        return 1;
    }
    if (index >= 4096) return kq_error_rangecheck;
    out[0] = static_cast<std::uint8_t>(band_op_tile_index + (index >> 8));
    out[1] = static_cast<std::uint8_t>(index & 0xff);
    return 2;
}

const std::uint8_t* cmd_get_tile_index(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op,
                                       std::uint32_t* index) {
    // For the delta form index must hold the tile selected before; the absolute form overwrites it
    // without looking at it.
    const int n = op & 0x0f;
    if ((op & 0xf0) == band_op_tile_index_delta) {
        *index = static_cast<std::uint32_t>(static_cast<std::int64_t>(*index) + n - 8);
        return p;
    }
    if ((op & 0xf0) != band_op_tile_index || !have(p, end, 1)) return nullptr;
    *index = static_cast<std::uint32_t>(n) << 8 | *p;
    return p + 1;
}

int cmd_encode_tile_size(std::uint8_t* out, const cmd_tile_size& t) {
    std::uint8_t flags;
    // Depths below 16 go into the low nibble as they are. Larger ones must be multiples of 8, up
    // to 120, and are stored divided by 8 with 0x10 set, so 24 becomes 0x13. A depth such as 20
    // has no form and is refused before anything is written.
    if (t.depth >= 0 && t.depth < 16)
        flags = static_cast<std::uint8_t>(t.depth);
    else if (t.depth > 0 && t.depth % 8 == 0 && t.depth / 8 < 16)
        flags = static_cast<std::uint8_t>(0x10 | t.depth / 8);
    else
        return kq_error_rangecheck;
    // The usual values, one repetition and no shift, are not written; the flag says which of the
    // operands follow. The reader fills in the same values for those missing.
    if (t.x_reps != 1) flags |= 0x20;
    if (t.y_reps != 1) flags |= 0x40;
    if (t.rep_shift != 0) flags |= 0x80;
    std::uint8_t* p = out;
    *p++ = flags;
    if (t.has_id) p = cmd_put_w(t.id, p);
    p = cmd_put_w(t.rep_width, p);
    p = cmd_put_w(t.rep_height, p);
    if (flags & 0x20) p = cmd_put_w(t.x_reps, p);
    if (flags & 0x40) p = cmd_put_w(t.y_reps, p);
    if (flags & 0x80) p = cmd_put_w(t.rep_shift, p);
    return static_cast<int>(p - out);
}

// Whether an id is present is not recorded in the bytes, so has_id must be what the writer used;
// otherwise the id would be taken for the width.
const std::uint8_t* cmd_get_tile_size(const std::uint8_t* p, const std::uint8_t* end, bool has_id,
                                      cmd_tile_size* t) {
    if (!have(p, end, 1)) return nullptr;
    const std::uint8_t flags = *p++;
    t->depth = (flags & 0x10) ? (flags & 0x0f) * 8 : (flags & 0x0f);
    t->has_id = has_id;
    t->id = 0;
    t->x_reps = t->y_reps = 1;
    t->rep_shift = 0;
    if (has_id) p = cmd_get_w(p, end, &t->id);
    p = cmd_get_w(p, end, &t->rep_width);
    p = cmd_get_w(p, end, &t->rep_height);
    if (flags & 0x20) p = cmd_get_w(p, end, &t->x_reps);
    if (flags & 0x40) p = cmd_get_w(p, end, &t->y_reps);
    if (flags & 0x80) p = cmd_get_w(p, end, &t->rep_shift);
    return p;
}

// ---- Bitmaps ---------------------------------------------------------------------------

std::uint32_t cmd_bitmap_raster(std::uint32_t width, int depth) {
    // Bytes of a row padded to a multiple of 8. 5 pixels of 24 bits are 120 bits and take 16
    // bytes, against 15 for the unpadded row. The product is formed in 64 bits so that a wide row
    // does not overflow.
    return static_cast<std::uint32_t>((std::uint64_t{width} * static_cast<std::uint32_t>(depth) + 63) / 64 * 8);
}
std::uint32_t cmd_bitmap_short_width(std::uint32_t width, int depth) {
    return static_cast<std::uint32_t>((std::uint64_t{width} * static_cast<std::uint32_t>(depth) + 7) / 8);
}
bool cmd_bitmap_all_short(std::uint32_t width, int depth, std::uint32_t height, bool replicated) {
    // Padding is left out of all rows when they have at most 6 bytes, when there is only one row
    // or when the tile is replicated. Packing, unpacking and size calculation share this test so
    // that they agree on where a row begins.
    return cmd_bitmap_short_width(width, depth) <= 6 || height == 1 || replicated;
}
std::uint64_t cmd_bitmap_stored_size(std::uint32_t width, int depth, std::uint32_t height, bool replicated) {
    if (height == 0) return 0;
    // The last row is stored without padding in either case. Three rows of 5 pixels at 24 bits
    // take 16 + 16 + 15 = 47 bytes.
    const std::uint64_t short_w = cmd_bitmap_short_width(width, depth);
    if (cmd_bitmap_all_short(width, depth, height, replicated)) return short_w * height;
    return std::uint64_t{cmd_bitmap_raster(width, depth)} * (height - 1) + short_w;
}

void cmd_pack_bitmap(std::uint8_t* out, const std::uint8_t* rows, std::uint32_t raster, std::uint32_t width,
                     int depth, std::uint32_t height, bool replicated) {
    const std::uint32_t short_w = cmd_bitmap_short_width(width, depth);
    const std::uint32_t full = cmd_bitmap_raster(width, depth);
    const bool all_short = cmd_bitmap_all_short(width, depth, height, replicated);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = rows + std::uint64_t{y} * raster;
        // The source may have rows shorter than the padded width. Only raster bytes are copied
        // from it and the rest is zero, which keeps the copy from reading past a row and the
        // output the same for the same image.
        const std::uint32_t stored = all_short || y + 1 == height ? short_w : full;
        const std::uint32_t have_bytes = stored < raster ? stored : raster;
        std::memcpy(out, row, have_bytes);
        if (stored > have_bytes) std::memset(out + have_bytes, 0, stored - have_bytes);
        out += stored;
    }
}

void cmd_unpack_bitmap(std::uint8_t* rows, std::uint32_t raster, const std::uint8_t* in, std::uint32_t width,
                       int depth, std::uint32_t height, bool replicated) {
    const std::uint32_t short_w = cmd_bitmap_short_width(width, depth);
    const std::uint32_t full = cmd_bitmap_raster(width, depth);
    const bool all_short = cmd_bitmap_all_short(width, depth, height, replicated);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = rows + std::uint64_t{y} * raster;
        // The input must hold cmd_bitmap_stored_size bytes, as no end is passed in. A target row
        // shorter than the stored one receives only what fits, yet the input moves on by the whole
        // stored row; bytes of a longer target row keep their contents.
        const std::uint32_t stored = all_short || y + 1 == height ? short_w : full;
        const std::uint32_t take = stored < raster ? stored : raster;
        std::memcpy(row, in, take);
        in += stored;
    }
}

// ---- Misc sub-commands, bitmap and image headers -------------------------------------------

int cmd_encode_misc(std::uint8_t* out, const cmd_misc_op& m) {
    std::uint8_t* p = out;
    switch (m.kind) {
    case band_misc_lop:
        *p++ = static_cast<std::uint8_t>(band_misc_lop | (m.lop & 0x3f));
        p = cmd_put_w(m.lop >> 6, p);
        break;
    case band_misc_data_x:
        // Values below 32 fit the first byte. Above that bit 5 announces a further number holding
        // the rest: 40 is stored as 0x28 in the low bits, then 1.
        if (m.data_x < 0x20) {
            *p++ = static_cast<std::uint8_t>(band_misc_data_x | m.data_x);
        } else {
            *p++ = static_cast<std::uint8_t>(band_misc_data_x | 0x20 | (m.data_x & 0x1f));
            p = cmd_put_w(m.data_x >> 5, p);
        }
        break;
    case band_misc_map:
        // The type has two bits and the index four, so both are checked before they are joined.
        // Only the sampled type is followed by its table, which map_data must then supply in full.
        if (m.map_type > band_map_sampled || m.map_index > band_map_undercolor_removal) return kq_error_rangecheck;
        *p++ = static_cast<std::uint8_t>(band_misc_map | m.map_type << 4 | m.map_index);
        *p++ = m.component;
        if (m.map_type == band_map_sampled) {
            std::memcpy(p, m.map_data, band_map_sampled_size);
            p += band_map_sampled_size;
        }
        break;
    case band_misc_halftone:
        *p++ = band_misc_halftone;
        p = cmd_put_w(m.num_comp, p);
        break;
    default:
        return kq_error_rangecheck;
    }
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_misc(const std::uint8_t* p, const std::uint8_t* end, cmd_misc_op* m) {
    if (!have(p, end, 1)) return nullptr;
    const std::uint8_t s = *p++;
    *m = cmd_misc_op{};
    m->kind = static_cast<std::uint8_t>(s & 0xc0);
    std::uint32_t v = 0;
    switch (m->kind) {
    case band_misc_lop:
        p = cmd_get_w(p, end, &v);
        m->lop = (s & 0x3f) | v << 6;
        return p;
    case band_misc_data_x:
        if (s & 0x20) p = cmd_get_w(p, end, &v);
        m->data_x = (s & 0x1f) + (v << 5);
        return p;
    case band_misc_map:
        m->map_type = static_cast<std::uint8_t>((s >> 4) & 3);
        m->map_index = static_cast<std::uint8_t>(s & 0x0f);
        if (m->map_type > band_map_sampled || m->map_index > band_map_undercolor_removal || !have(p, end, 1))
            return nullptr;
        m->component = *p++;
        if (m->map_type == band_map_sampled) {
            if (!have(p, end, band_map_sampled_size)) return nullptr;
            // Points into the input rather than copying, so the table can be used only as long as
            // that buffer stays unchanged.
            m->map_data = p;
            p += band_map_sampled_size;
        }
        return p;
    // Two bits allow four kinds, so this branch takes the one remaining value and needs no error
    // case.
    default:
        return cmd_get_w(p, end, &m->num_comp);
    }
}

int cmd_encode_bits(std::uint8_t* out, const cmd_bits_header& h) {
    // Depth and compression share one byte, six bits and two, which sets the limit of 63 for the
    // depth.
    if (h.depth < 0 || h.depth > 63 || h.compression < 0 || h.compression > cmd_compress_cfe) return kq_error_rangecheck;
    std::uint8_t* p = out;
    *p++ = band_op_bits;
    *p++ = static_cast<std::uint8_t>(h.depth * 4 + h.compression);
    p = cmd_put_w(h.width, p);
    p = cmd_put_w(h.height, p);
    p = cmd_put_w(h.slot_index, p);
    p = cmd_put_w(h.slot_offset, p);
    return static_cast<int>(p - out);
}

// Carries only the slot and its offset. cmd_get_tile_bits likewise leaves depth, compression,
// width and height as the caller set them.
int cmd_encode_tile_bits(std::uint8_t* out, const cmd_bits_header& h) {
    std::uint8_t* p = out;
    *p++ = band_op_tile_bits;
    p = cmd_put_w(h.slot_index, p);
    p = cmd_put_w(h.slot_offset, p);
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_bits(const std::uint8_t* p, const std::uint8_t* end, cmd_bits_header* h) {
    if (!have(p, end, 1)) return nullptr;
    h->depth = *p >> 2;
    h->compression = *p & 3;
    ++p;
    if (h->compression > cmd_compress_cfe) return nullptr;
    p = cmd_get_w(p, end, &h->width);
    p = cmd_get_w(p, end, &h->height);
    return cmd_get_tile_bits(p, end, h);
}

const std::uint8_t* cmd_get_tile_bits(const std::uint8_t* p, const std::uint8_t* end, cmd_bits_header* h) {
    p = cmd_get_w(p, end, &h->slot_index);
    return cmd_get_w(p, end, &h->slot_offset);
}

int cmd_encode_copy(std::uint8_t* out, const cmd_copy_header& h) {
    if (h.op != band_op_copy_mono && h.op != band_op_copy_color_alpha) return kq_error_rangecheck;
    if (!h.use_tile && (h.compression < 0 || h.compression > cmd_compress_cfe)) return kq_error_rangecheck;
    std::uint8_t* p = out;
    // In the low nibble a copy from a tile replaces the compression, which the reader then takes
    // as 0. Such a copy also writes no depth, width or height.
    const int n = (h.use_tile ? cmd_copy_use_tile : h.compression) | (h.mask_fill ? cmd_copy_mask_fill : 0);
    *p++ = static_cast<std::uint8_t>(h.op + n);
    // The depth byte appears only in alpha mode, and the opcode does not show the mode. The reader
    // is told through alpha_mode, which has to match, or it would take the depth for the first
    // byte of x.
    if (h.op == band_op_copy_color_alpha && h.alpha && !h.use_tile) {
        if (h.alpha_depth < 0 || h.alpha_depth > 255) return kq_error_rangecheck;
        *p++ = static_cast<std::uint8_t>(h.alpha_depth);
    }
    p = put_w_int(h.x, p);
    p = put_w_int(h.y, p);
    if (!h.use_tile) {
        p = cmd_put_w(h.width, p);
        p = cmd_put_w(h.height, p);
    }
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_copy(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t op, bool alpha_mode,
                                 cmd_copy_header* h) {
    const int n = op & 0x0f;
    *h = cmd_copy_header{};
    h->op = static_cast<std::uint8_t>(op & 0xf0);
    if (h->op != band_op_copy_mono && h->op != band_op_copy_color_alpha) return nullptr;
    h->use_tile = (n & cmd_copy_use_tile) != 0;
    h->mask_fill = (n & cmd_copy_mask_fill) != 0;
    h->compression = h->use_tile ? 0 : n & 3;
    if (h->compression > cmd_compress_cfe) return nullptr;
    h->alpha = h->op == band_op_copy_color_alpha && alpha_mode;
    if (h->alpha && !h->use_tile) {
        if (!have(p, end, 1)) return nullptr;
        h->alpha_depth = *p++;
    }
    p = get_w_int(p, end, &h->x);
    p = get_w_int(p, end, &h->y);
    if (!h->use_tile) {
        p = cmd_get_w(p, end, &h->width);
        p = cmd_get_w(p, end, &h->height);
    }
    return p;
}

std::uint8_t* cmd_put_image_rect(const cmd_image_rect& r, std::uint8_t* p) {
    // The last two numbers are distances from the far sides, so a rectangle covering the whole
    // image consists of four zeros.
    p = cmd_put_w(r.x0, p);
    p = cmd_put_w(r.y0, p);
    p = cmd_put_w(r.width_minus_x1, p);
    return cmd_put_w(r.height_minus_y1, p);
}

const std::uint8_t* cmd_get_image_rect(const std::uint8_t* p, const std::uint8_t* end, cmd_image_rect* r) {
    p = cmd_get_w(p, end, &r->x0);
    p = cmd_get_w(p, end, &r->y0);
    p = cmd_get_w(p, end, &r->width_minus_x1);
    return cmd_get_w(p, end, &r->height_minus_y1);
}

int cmd_encode_image_data(std::uint8_t* out, std::uint32_t height, std::uint32_t raster) {
    std::uint8_t* p = out;
    *p++ = band_op_image_data;
    p = cmd_put_w(height, p);
    // A height of 0 is written without a raster. The reader follows the same rule and then reports
    // a raster of 0.
    if (height) p = cmd_put_w(raster, p);
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_image_data(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* height,
                                       std::uint32_t* raster) {
    p = cmd_get_w(p, end, height);
    *raster = 0;
    if (p && *height) p = cmd_get_w(p, end, raster);
    return p;
}

const std::uint8_t* cmd_get_image_plane_data(const std::uint8_t* p, const std::uint8_t* end, int num_planes,
                                             cmd_image_planes* planes) {
    if (num_planes < 1 || num_planes > cmd_max_image_planes) return nullptr;
    p = cmd_get_w(p, end, &planes->height);
    planes->num_planes = num_planes;
    if (!p || planes->height == 0) return p;
    std::uint32_t flags = 0;
    p = cmd_get_w(p, end, &flags);
    // Plane 0 must bring its own raster, because a plane without one copies that of the plane
    // before it.
    if (!p || !(flags & 1)) return nullptr;
    std::uint32_t data_x = 0;
    for (int i = 0; i < num_planes; ++i) {
        // One flag bit per plane says whether a raster follows; with flags 1 and three planes, all
        // three use the first raster. Planes from 32 on have no bit and inherit, and the test on i
        // also keeps the shift within the width of the type.
        if (i < 32 && (flags & (1u << i))) {
            p = cmd_get_w(p, end, &planes->raster[i]);
            // A raster of 0 has no data_x after it. The last data_x read stays in force for the
            // planes that follow until another is given.
            if (p && planes->raster[i] != 0) p = cmd_get_w(p, end, &data_x);
            if (!p) return nullptr;
        } else {
            planes->raster[i] = planes->raster[i - 1];
        }
        planes->data_x[i] = data_x;
    }
    return p;
}

// ---- Coordinates ---------------------------------------------------------------------------

namespace {
bool fits_bits(std::int32_t v, int bits) {
    const std::int64_t lim = std::int64_t{1} << (bits - 1);
    return v >= -lim && v < lim;
}
// Multiples of 64 are stored divided, with 13 bits for the quotient, which covers -262144 to
// 262080. Whole pixels in units of 1/256 are such multiples: 10 pixels are 2560, or 40 times 64.
bool fits_13x64(std::int32_t v) { return v % 64 == 0 && fits_bits(v / 64, 13); }
std::int32_t sign_extend(std::uint32_t v, int bits) {
    // Flipping the sign bit and subtracting it again maps the upper half of the range to negative
    // numbers: 19 bits all set become 0x3ffff - 0x40000 = -1. bits must be below 32 for the mask
    // to be valid.
    const std::uint32_t m = std::uint32_t{1} << (bits - 1);
    v &= (std::uint32_t{1} << bits) - 1;
    return static_cast<std::int32_t>(static_cast<std::int64_t>(v ^ m) - m);
}
}  // namespace

// The two-byte form is tested first because a multiple of 64 would often fit the three-byte form
// as well.
int cmd_size_coord(std::int32_t v) {
    if (fits_13x64(v)) return 2;
    if (fits_bits(v, 22)) return 3;
    if (fits_bits(v, 30)) return 4;
    return 5;
}

std::uint8_t* cmd_put_coord(std::int32_t v, std::uint8_t* p) {
    const auto u = static_cast<std::uint32_t>(v);
    // The top bits of the first byte name the form: 01 for 22 bits, 10 for 30, 110 for the 13-bit
    // quotient and e0 for a full 32-bit value. 00 is left for pairs. 2560 is written as c0 28.
    switch (cmd_size_coord(v)) {
    case 2: {
        const auto w = static_cast<std::uint32_t>(v / 64) & 0x1fff;
        *p++ = static_cast<std::uint8_t>(0xc0 | (w >> 8));
        *p++ = static_cast<std::uint8_t>(w);
        break;
    }
    case 3:
        *p++ = static_cast<std::uint8_t>(0x40 | ((u >> 16) & 0x3f));
        *p++ = static_cast<std::uint8_t>(u >> 8);
        *p++ = static_cast<std::uint8_t>(u);
        break;
    case 4:
        *p++ = static_cast<std::uint8_t>(0x80 | ((u >> 24) & 0x3f));
        *p++ = static_cast<std::uint8_t>(u >> 16);
        *p++ = static_cast<std::uint8_t>(u >> 8);
        *p++ = static_cast<std::uint8_t>(u);
        break;
    default:
        *p++ = 0xe0;
        for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(u >> (8 * i));
        break;
    }
    return p;
}

bool cmd_coord_pair_fits(std::int32_t a, std::int32_t b) { return fits_bits(a, 19) && fits_bits(b, 19); }

std::uint8_t* cmd_put_coord_pair(std::int32_t a, std::uint8_t* p, std::int32_t b) {
    // Two 19-bit values make 38 bits, which leaves the top two bits of the five bytes zero. The
    // first byte is therefore below 0x40, and the reader knows a pair by that.
    const std::uint32_t a19 = static_cast<std::uint32_t>(a) & 0x7ffff;
    const std::uint32_t b19 = static_cast<std::uint32_t>(b) & 0x7ffff;
    *p++ = static_cast<std::uint8_t>(a19 >> 13);
    *p++ = static_cast<std::uint8_t>(a19 >> 5);
    *p++ = static_cast<std::uint8_t>(((a19 & 0x1f) << 3) | (b19 >> 16));
    *p++ = static_cast<std::uint8_t>(b19 >> 8);
    *p++ = static_cast<std::uint8_t>(b19);
    return p;
}

namespace {
// Whether operands i and i + 1 go out as one pair.
bool use_pair(const std::int32_t* v, int i, int count) {
    // Values that fit 19 bits take two or three bytes alone, so five bytes for the pair pay only
    // when both need three. Sizing and writing both ask this function and thereby agree on the
    // grouping.
    return i + 1 < count && cmd_coord_pair_fits(v[i], v[i + 1]) && 5 < cmd_size_coord(v[i]) + cmd_size_coord(v[i + 1]);
}
}  // namespace

int cmd_size_coords(const std::int32_t* values, int count) {
    int size = 0;
    for (int i = 0; i < count;) {
        if (use_pair(values, i, count)) {
            size += 5;
            i += 2;
        } else {
            size += cmd_size_coord(values[i++]);
        }
    }
    return size;
}

std::uint8_t* cmd_put_coords(const std::int32_t* values, int count, std::uint8_t* p) {
    for (int i = 0; i < count;) {
        if (use_pair(values, i, count)) {
            p = cmd_put_coord_pair(values[i], p, values[i + 1]);
            i += 2;
        } else {
            p = cmd_put_coord(values[i++], p);
        }
    }
    return p;
}

const std::uint8_t* cmd_get_coords(const std::uint8_t* p, const std::uint8_t* end, int count,
                                   std::int32_t* values) {
    for (int i = 0; i < count;) {
        if (!have(p, end, 1)) return nullptr;
        const std::uint8_t b = *p;
        if (b < 0x40) {
            // A pair fills two values. If only one is still wanted the input is refused, since the
            // second would be stored past the end of the array.
            if (count - i < 2 || !have(p, end, 5)) return nullptr;
            const std::uint32_t a = std::uint32_t{b} << 13 | std::uint32_t{p[1]} << 5 | p[2] >> 3;
            const std::uint32_t c = std::uint32_t{p[2] & 7u} << 16 | std::uint32_t{p[3]} << 8 | p[4];
            values[i++] = sign_extend(a, 19);
            values[i++] = sign_extend(c, 19);
            p += 5;
        } else if (b < 0x80) {
            if (!have(p, end, 3)) return nullptr;
            values[i++] = sign_extend(std::uint32_t{b & 0x3fu} << 16 | std::uint32_t{p[1]} << 8 | p[2], 22);
            p += 3;
        } else if (b < 0xc0) {
            if (!have(p, end, 4)) return nullptr;
            values[i++] = sign_extend(std::uint32_t{b & 0x3fu} << 24 | std::uint32_t{p[1]} << 16 |
                                          std::uint32_t{p[2]} << 8 | p[3],
                                      30);
            p += 4;
        } else if (b < 0xe0) {
            if (!have(p, end, 2)) return nullptr;
            values[i++] = sign_extend(std::uint32_t{b & 0x1fu} << 8 | p[1], 13) * 64;
            p += 2;
        } else {
            if (!have(p, end, 5)) return nullptr;
            values[i++] = static_cast<std::int32_t>(std::uint32_t{p[1]} << 24 | std::uint32_t{p[2]} << 16 |
                                                    std::uint32_t{p[3]} << 8 | p[4]);
            p += 5;
        }
    }
    return p;
}

// ---- Extended commands -------------------------------------------------------------------

int cmd_size_misc2(std::uint32_t mask) {
    // Bits without a field are dropped here and in cmd_put_misc2 alike, so the size matches what
    // is written.
    mask &= band_misc2_all;
    int size = cmd_size_w(mask);
    // Field sizes in the order of the mask bits, which is also the order in which they are
    // written. With all ten fields the data takes 26 bytes besides the mask.
    static const std::uint8_t field_size[10] = {1, 1, 4, 4, 4, 1, 1, 4, 4, 2};
    for (int b = 0; b < 10; ++b)
        if (mask & (1u << b)) size += field_size[b];
    return size;
}

std::uint8_t* cmd_put_misc2(std::uint32_t mask, const cmd_misc2_fields& f, std::uint8_t* p) {
    mask &= band_misc2_all;
    p = cmd_put_w(mask, p);
    if (mask & band_misc2_cap_join) *p++ = f.cap_join;
    if (mask & band_misc2_curve_join) *p++ = f.curve_join;
    if (mask & band_misc2_flatness) p = cmd_put_float(f.flatness, p);
    if (mask & band_misc2_line_width) p = cmd_put_float(f.line_width, p);
    if (mask & band_misc2_miter_limit) p = cmd_put_float(f.miter_limit, p);
    if (mask & band_misc2_op_bm_tk) *p++ = f.op_bm_tk;
    if (mask & band_misc2_segment_notes) *p++ = static_cast<std::uint8_t>(f.segment_notes & 0x3f);
    if (mask & band_misc2_opacity_alpha) p = cmd_put_float(f.opacity_alpha, p);
    if (mask & band_misc2_shape_alpha) p = cmd_put_float(f.shape_alpha, p);
    if (mask & band_misc2_alpha) p = cmd_put_int16(f.alpha, p);
    return p;
}

const std::uint8_t* cmd_get_misc2(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* mask,
                                  cmd_misc2_fields* f) {
    p = cmd_get_w(p, end, mask);
    // Unknown bits are refused, as the length of their data is not known. The one length test
    // covers all the fields announced, so the loads below need none of their own.
    if (!p || (*mask & ~band_misc2_all) || !have(p, end, cmd_size_misc2(*mask) - cmd_size_w(*mask)))
        return nullptr;
    const std::uint32_t m = *mask;
    if (m & band_misc2_cap_join) f->cap_join = *p++;
    if (m & band_misc2_curve_join) f->curve_join = *p++;
    if (m & band_misc2_flatness) f->flatness = cmd_load_float(p), p += 4;
    if (m & band_misc2_line_width) f->line_width = cmd_load_float(p), p += 4;
    if (m & band_misc2_miter_limit) f->miter_limit = cmd_load_float(p), p += 4;
    if (m & band_misc2_op_bm_tk) f->op_bm_tk = *p++;
    if (m & band_misc2_segment_notes) f->segment_notes = static_cast<std::uint8_t>(*p++ & 0x3f);
    if (m & band_misc2_opacity_alpha) f->opacity_alpha = cmd_load_float(p), p += 4;
    if (m & band_misc2_shape_alpha) f->shape_alpha = cmd_load_float(p), p += 4;
    if (m & band_misc2_alpha) f->alpha = cmd_load_int16(p), p += 2;
    return p;
}

int cmd_encode_dash(std::uint8_t* out, const cmd_dash& d) {
    // The count shares its byte with three flags and has five bits. A pattern of 4 elements takes
    // 1 + 8 + 16 = 25 bytes.
    if (d.count < 0 || d.count > cmd_max_dash) return kq_error_rangecheck;
    std::uint8_t* p = out;
    *p++ = static_cast<std::uint8_t>((d.adapt ? 0x80 : 0) | (d.dot_length_absolute ? 0x40 : 0) |
                                     (d.dot_along_y ? 0x20 : 0) | d.count);
    p = cmd_put_float(d.dot_length, p);
    p = cmd_put_float(d.offset, p);
    for (int i = 0; i < d.count; ++i) p = cmd_put_float(d.pattern[i], p);
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_dash(const std::uint8_t* p, const std::uint8_t* end, cmd_dash* d) {
    if (!have(p, end, 1)) return nullptr;
    const std::uint8_t b = *p++;
    const int n = b & 0x1f;
    if (n > cmd_max_dash || !have(p, end, 8 + 4 * n)) return nullptr;
    d->adapt = (b & 0x80) != 0;
    d->dot_length_absolute = (b & 0x40) != 0;
    d->dot_along_y = (b & 0x20) != 0;
    d->count = n;
    d->dot_length = cmd_load_float(p);
    d->offset = cmd_load_float(p + 4);
    p += 8;
    for (int i = 0; i < n; ++i, p += 4) d->pattern[i] = cmd_load_float(p);
    return p;
}

namespace {
// Component count implied by the base space, or -1 for an unknown one. Only the ICC kind takes it
// from the record.
int cspace_components(const cmd_color_space_record& r) {
    switch (r.base) {
    case cmd_cspace_gray: return 1;
    case cmd_cspace_rgb: return 3;
    case cmd_cspace_cmyk: return 4;
    case cmd_cspace_icc: return r.icc_components;
    default: return -1;
    }
}
std::uint64_t lookup_size(const cmd_color_space_record& r, int comps) {
    // hival is the highest index, so there is one entry more. With 255 and three components the
    // table has 768 bytes, or 3072 if use_proc makes each component 4 bytes. Widening before the +
    // 1 avoids a wrap at the largest hival.
    return (std::uint64_t{r.hival} + 1) * static_cast<std::uint64_t>(comps) * (r.use_proc ? 4 : 1);
}
}  // namespace

std::uint32_t cmd_size_color_space(const cmd_color_space_record& r) {
    std::uint64_t size = 1 + cmd_icc_descriptor_size;
    if (r.indexed) size += static_cast<std::uint64_t>(cmd_size_w(r.hival)) + lookup_size(r, r.base_components);
    return static_cast<std::uint32_t>(size);
}

int cmd_encode_color_space(std::uint8_t* out, const cmd_color_space_record& r) {
    if (cspace_components(r) < 0) return kq_error_rangecheck;
    std::uint8_t* p = out;
    *p++ = static_cast<std::uint8_t>(r.base << 4 | (r.indexed ? 8 : 0) | (r.indexed && r.use_proc ? 4 : 0));
    const bool icc = r.base == cmd_cspace_icc;
    // The descriptor is written for every base space, with zeros where it is not ICC, so the part
    // before the indexed data has a fixed length.
    p = cmd_put_int64(icc ? static_cast<std::int64_t>(r.icc_hash) : 0, p);
    p = cmd_put_int32(icc ? r.icc_components : 0, p);
    p = cmd_put_int32(icc ? r.icc_is_lab : 0, p);
    if (r.indexed) {
        p = cmd_put_w(r.hival, p);
        // Uses base_components from the record, whereas the reader derives the count from the base
        // space. The two must be equal, or the reader would place the end of the table elsewhere.
        const std::uint64_t n = lookup_size(r, r.base_components);
        if (n) std::memcpy(p, r.lookup, n);
        p += n;
    }
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_color_space(const std::uint8_t* p, const std::uint8_t* end,
                                        cmd_color_space_record* r) {
    if (!have(p, end, 1 + cmd_icc_descriptor_size)) return nullptr;
    const std::uint8_t flags = *p++;
    *r = cmd_color_space_record{};
    r->base = static_cast<std::uint8_t>(flags >> 4);
    r->indexed = (flags & 8) != 0;
    r->use_proc = (flags & 4) != 0;
    r->icc_hash = static_cast<std::uint64_t>(cmd_load_int64(p));
    r->icc_components = cmd_load_int32(p + 8);
    r->icc_is_lab = cmd_load_int32(p + 12);
    p += cmd_icc_descriptor_size;
    const int comps = cspace_components(*r);
    // Must come before lookup_size, where a negative count would turn into a huge unsigned one.
    if (comps < 0 || comps > KX_DEVICE_COLOR_MAX_COMPONENTS) return nullptr;
    r->base_components = comps;
    if (r->indexed) {
        p = cmd_get_w(p, end, &r->hival);
        const std::uint64_t n = lookup_size(*r, comps);
        if (!p || static_cast<std::uint64_t>(end - p) < n) return nullptr;
        // The table is not copied; the record depends on the input buffer for as long as its
        // lookup is used.
        r->lookup = p;
        p += n;
    }
    return p;
}

std::uint8_t* cmd_put_fill_adjust(std::int32_t x, std::int32_t y, std::uint8_t* p) {
    // The inner call runs first, so x precedes y in the output.
    return cmd_put_int32(y, cmd_put_int32(x, p));
}
const std::uint8_t* cmd_get_fill_adjust(const std::uint8_t* p, const std::uint8_t* end, std::int32_t* x,
                                        std::int32_t* y) {
    if (!have(p, end, 8)) return nullptr;
    *x = cmd_load_int32(p);
    *y = cmd_load_int32(p + 4);
    return p + 8;
}

std::uint8_t* cmd_put_params_header(std::int32_t length, std::uint8_t* p) {
    *p++ = band_op_extended;
    *p++ = band_ext_put_params;
    // The length has a fixed width of 4 bytes, so the header is 6 bytes long whatever follows it.
    return cmd_put_int32(length, p);
}

int cmd_check_compositor_size(int size) {
    return size < 0 || size > cmd_max_compositor_size ? kq_error_rangecheck : 0;
}

int cmd_encode_compositor(std::uint8_t* out, std::uint8_t id, const std::uint8_t* record, int size) {
    const int code = cmd_check_compositor_size(size);
    if (code < 0) return code;
    out[0] = band_op_extended;
    out[1] = band_ext_compositor;
    out[2] = id;
    // The size is not written, so the reader has to find the end of the record from its contents.
    // An empty record skips the copy and gives a command of 3 bytes.
    if (size) std::memcpy(out + 3, record, static_cast<std::size_t>(size));
    return 3 + size;
}

int cmd_encode_halftone_size(std::uint8_t* out, std::uint32_t total) {
    out[0] = band_op_extended;
    out[1] = band_ext_halftone_size;
    return static_cast<int>(cmd_put_w(total, out + 2) - out);
}

int cmd_encode_halftone_segment_header(std::uint8_t* out, std::uint32_t size) {
    // Writer and reader apply the same limit. Only the header is written here; the caller adds the
    // segment's bytes after it.
    if (size > static_cast<std::uint32_t>(cmd_max_halftone_segment)) return kq_error_rangecheck;
    out[0] = band_op_extended;
    out[1] = band_ext_halftone_segment;
    return static_cast<int>(cmd_put_w(size, out + 2) - out);
}

const std::uint8_t* cmd_get_halftone_segment(const std::uint8_t* p, const std::uint8_t* end,
                                             std::uint32_t* size) {
    p = cmd_get_w(p, end, size);
    if (!p || *size > static_cast<std::uint32_t>(cmd_max_halftone_segment)) return nullptr;
    return p;
}

// The top bit of the type byte says that an offset follows, which limits the type to 7 bits. A
// colour sent from its start leaves the offset out: type 2 with 9 bytes of data gives 2, 9 after
// the two opcode bytes.
int cmd_encode_drawing_color_header(std::uint8_t* out, int type_index, std::uint32_t offset, std::uint32_t size) {
    if (type_index < 0 || type_index > 0x7f) return kq_error_rangecheck;
    std::uint8_t* p = out;
    *p++ = band_op_extended;
    *p++ = band_ext_drawing_color;
    *p++ = static_cast<std::uint8_t>((offset ? 0x80 : 0) | type_index);
    if (offset) p = cmd_put_w(offset, p);
    p = cmd_put_w(size, p);
    return static_cast<int>(p - out);
}

const std::uint8_t* cmd_get_drawing_color_header(const std::uint8_t* p, const std::uint8_t* end, int* type_index,
                                                 std::uint32_t* offset, std::uint32_t* size) {
    if (!have(p, end, 1)) return nullptr;
    const std::uint8_t b = *p++;
    *type_index = b & 0x7f;
    *offset = 0;
    if (b & 0x80) p = cmd_get_w(p, end, offset);
    return cmd_get_w(p, end, size);
}

// ---- Trapezoids -----------------------------------------------------------------------------

int cmd_size_trapezoid(const cmd_trapezoid& t) {
    // Size of the record without its opcode. The conditions on options and color_mask must stay
    // the same as in cmd_put_trapezoid.
    const std::int32_t head[8] = {t.left_start_x, t.left_start_y, t.left_end_x, t.left_end_y,
                                  t.right_start_x, t.right_start_y, t.right_end_x, t.right_end_y};
    int size = cmd_size_w(t.options);
    for (std::int32_t v : head) size += size_w_int(v);
    if (!(t.options & cmd_trap_triangle)) size += size_w_int(t.ybot) + size_w_int(t.ytop);
    if (t.options & cmd_trap_linear_color) {
        size += size_w_int(t.clip_px) + size_w_int(t.clip_py) + size_w_int(t.clip_qx) + size_w_int(t.clip_qy);
        size += cmd_size_w(t.color_mask);
        for (int k = 0; k < 4; ++k)
            if (t.color_mask & (1u << k))
                for (int c = 0; c < t.num_components; ++c) size += cmd_size_frac31(t.colors[k][c]);
    }
    return size;
}

std::uint8_t* cmd_put_trapezoid(const cmd_trapezoid& t, std::uint8_t* p) {
    const std::int32_t head[8] = {t.left_start_x, t.left_start_y, t.left_end_x, t.left_end_y,
                                  t.right_start_x, t.right_start_y, t.right_end_x, t.right_end_y};
    for (std::int32_t v : head) p = put_w_int(v, p);
    // The options follow the eight edge coordinates and come before everything that depends on
    // them: a triangle has no ybot and ytop, and only the linear form has a clip box and colours.
    p = cmd_put_w(t.options, p);
    if (!(t.options & cmd_trap_triangle)) {
        p = put_w_int(t.ybot, p);
        p = put_w_int(t.ytop, p);
    }
    if (t.options & cmd_trap_linear_color) {
        p = put_w_int(t.clip_px, p);
        p = put_w_int(t.clip_py, p);
        p = put_w_int(t.clip_qx, p);
        p = put_w_int(t.clip_qy, p);
        // Bit k of the mask says that colour k is present, so a triangle can send three of the
        // four with mask 7. Three components of 0, 1 << 30 and 0x7fffffff take 1 + 1 + 5 = 7 bytes
        // per colour.
        p = cmd_put_w(t.color_mask, p);
        for (int k = 0; k < 4; ++k)
            if (t.color_mask & (1u << k))
                for (int c = 0; c < t.num_components; ++c) p = cmd_put_frac31(t.colors[k][c], p);
    }
    return p;
}

const std::uint8_t* cmd_get_trapezoid(const std::uint8_t* p, const std::uint8_t* end, cmd_trapezoid* t) {
    // num_components is an input here: it is not part of the record, and the caller must set it to
    // the writer's value before the call. The check keeps the component loop within the colour
    // arrays.
    if (t->num_components < 0 || t->num_components > KX_DEVICE_COLOR_MAX_COMPONENTS) return nullptr;
    std::int32_t* head[8] = {&t->left_start_x, &t->left_start_y, &t->left_end_x, &t->left_end_y,
                             &t->right_start_x, &t->right_start_y, &t->right_end_x, &t->right_end_y};
    for (std::int32_t* v : head) p = get_w_int(p, end, v);
    p = cmd_get_w(p, end, &t->options);
    if (!p) return nullptr;
    if (!(t->options & cmd_trap_triangle)) {
        p = get_w_int(p, end, &t->ybot);
        p = get_w_int(p, end, &t->ytop);
    }
    if (t->options & cmd_trap_linear_color) {
        p = get_w_int(p, end, &t->clip_px);
        p = get_w_int(p, end, &t->clip_py);
        p = get_w_int(p, end, &t->clip_qx);
        p = get_w_int(p, end, &t->clip_qy);
        p = cmd_get_w(p, end, &t->color_mask);
        // There are only four colours, so a higher bit means the input is not a valid record. For
        // a triangle ybot and ytop, and without linear colour the clip box and colours, keep what
        // the caller put there.
        if (!p || t->color_mask > 15) return nullptr;
        for (int k = 0; k < 4; ++k)
            if (t->color_mask & (1u << k))
                for (int c = 0; c < t->num_components && p; ++c) p = cmd_get_frac31(p, end, &t->colors[k][c]);
    }
    return p;
}

}  // namespace corvane
