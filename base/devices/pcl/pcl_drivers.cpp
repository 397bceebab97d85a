// PCL driver routines: paper code, 3-bit colour, row compression.
#include "base/devices/pcl/pcl_drivers.h"

#include <cstring>

namespace corvane {

// ---- Paper size ------------------------------------------------------------------

const pcl_paper_size_row pcl_paper_sizes[pcl_paper_size_count] = {
    {7.25f, 10.5f, 1},     // Executive
    {8.5f, 11.0f, 2},      // Letter
    {8.5f, 14.0f, 3},      // Legal
    {11.0f, 17.0f, 6},     // Ledger
    {5.83f, 8.27f, 25},    // A5
    {8.27f, 11.69f, 26},   // A4
    {11.69f, 16.54f, 27},  // A3
    {16.54f, 23.39f, 28},  // A2
    {23.39f, 33.11f, 29},  // A1
    {33.11f, 46.81f, 30},  // A0
    {7.16f, 10.12f, 45},   // JIS B5
    {10.12f, 14.33f, 46},  // JIS B4
    {3.94f, 5.83f, 71},    // Postcard
    {5.83f, 7.87f, 72},    // Double postcard
    {3.87f, 7.5f, 80},     // Monarch envelope
    {4.12f, 9.5f, 81},     // COM-10 envelope
    {4.33f, 8.66f, 90},    // DL envelope
    {6.38f, 9.01f, 91},    // C5 envelope
    {6.93f, 9.84f, 100},   // B5 envelope
};

// Walks the whole table and keeps the row with the least excess width, then the least excess
// height. The page is compared as given, not rotated, so a 17 x 11 page fails against the 11 x 17
// row.
int kdev_pcl_paper_size_inches(float width, float height) {
    const pcl_paper_size_row* best = nullptr;
    float best_dw = 0, best_dh = 0;
    for (const pcl_paper_size_row& row : pcl_paper_sizes) {
        const float dw = row.width - width;
        const float dh = row.height - height;
        // Written as a negated "greater than" so that a NaN size fails here too and ends at the
        // default code. A page 11.005 inches high gives dh = -0.005 against 11.0 and passes; 11.02
        // gives -0.02 and does not.
        if (!(dw > -0.01f) || !(dh > -0.01f)) continue;
        // Exact float equality is enough for the tie because tied rows hold the same width
        // constant, as Letter and Legal do with 8.5f. On a full tie the earlier row stays.
        if (!best || dw < best_dw || (dw == best_dw && dh < best_dh)) {
            best = &row;
            best_dw = dw;
            best_dh = dh;
        }
    }
    return best ? best->code : 2;
}

// Each axis is divided by its own resolution, so unequal resolutions still give true inches: 2550
// pixels at 300 are 8.5.
int kdev_pcl_paper_size(const kx_device* dev) {
    const float w = static_cast<float>(dev->width) / dev->HWResolution[0];
    const float h = static_cast<float>(dev->height) / dev->HWResolution[1];
    return kdev_pcl_paper_size_inches(w, h);
}

// ---- Three-plane colour --------------------------------------------------------------

kx_color_index kdev_pcl_3bit_map_rgb_color(kx_device*, const kx_color_value rgb[]) {
    // Only the top bit of each component counts, so 0x8000 is full light and 0x7fff none. The
    // final XOR turns light into ink: r=1, g=0, b=1 packs to 5, and 5 ^ 7 = 2, magenta alone.
    const unsigned r = rgb[0] >> 15, g = rgb[1] >> 15, b = rgb[2] >> 15;
    return (r | g << 1 | b << 2) ^ 7u;
}

// Inverse of the mapping above for indexes 0 to 7: a set ink bit removes its light component, a
// clear one gives the maximum.
int kdev_pcl_3bit_map_color_rgb(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    rgb[0] = (color & 1) ? 0 : kx_max_color_value;
    rgb[1] = (color & 2) ? 0 : kx_max_color_value;
    rgb[2] = (color >> 2) ? 0 : kx_max_color_value;
    return 0;
}

// ---- Mode 2 ------------------------------------------------------------------------------

namespace {

// Copying through memcpy puts no alignment demand on p. The host's byte order does not matter,
// since the words are only compared for equality.
std::uint64_t load_word(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// All 8 bytes of the word at p are equal.
bool is_run_word(const std::uint8_t* p) {
    const std::uint64_t w = load_word(p);
    // Doubling the first byte three times fills the word: 0x5a becomes 0x5a5a, then 0x5a5a5a5a,
    // then all eight bytes.
    std::uint64_t b = p[0];
    b |= b << 8;
    b |= b << 16;
    b |= b << 32;
    return w == b;
}

}  // namespace

// Each pass of the loop handles one literal stretch and the run that ends it. The row length must
// be a multiple of 8, because the scans load whole words and would read past end_row on a partial
// one.
int kdev_pcl_mode2compress_padded(const std::uint8_t* row, const std::uint8_t* end_row,
                                  std::uint8_t* compressed, bool pad) {
    const std::uint8_t* exam = row;
    std::uint8_t* out = compressed;
    for (;;) {
        const std::uint8_t* literal = exam;
        while (exam < end_row && !is_run_word(exam)) exam += 8;
        const std::uint8_t* end_literal;
        const std::uint8_t* next;
        const bool run = exam < end_row;
        std::uint8_t value = 0;
        if (!run) {
            // The rest is literal; the printer supplies trailing zeros.  The
            // literal part is empty or whole words, so three bytes exist.
            end_literal = end_row;
            // The last word here is not a run, so it holds some nonzero byte, yet at most three
            // zeros are dropped: 1 2 3 0 0 0 0 0 is sent as 1 2 3 0 0.
            if (!pad && end_literal > literal && end_literal[-1] == 0) {
                if (end_literal[-2] != 0)
                    end_literal -= 1;
                else if (end_literal[-3] != 0)
                    end_literal -= 2;
                else
                    end_literal -= 3;
            }
            next = end_row;
        } else {
            value = exam[0];
            const std::uint64_t word = load_word(exam);
            next = exam + 8;
            while (next < end_row && load_word(next) == word) next += 8;
            // Take up to three equal bytes from the end of the literal part.
            end_literal = exam;
            // Bytes moved into the run cost nothing there. For 1 2 3 4 5 9 9 9 followed by eight
            // 9s, the literal shrinks to five bytes and the run grows to 11, sent as 257 - 11 =
            // 246.
            for (int i = 0; i < 3 && end_literal > literal && end_literal[-1] == value; ++i)
                --end_literal;
        }
        // A literal command starts with its count less one, so 136 bytes go out as 126 plus 127
        // bytes, then 8 plus 9 bytes. An empty literal writes nothing.
        for (std::ptrdiff_t count = end_literal - literal; count > 0;) {
            const int chunk = count > 127 ? 127 : static_cast<int>(count);
            *out++ = static_cast<std::uint8_t>(chunk - 1);
            std::memcpy(out, literal, static_cast<std::size_t>(chunk));
            out += chunk;
            literal += chunk;
            count -= chunk;
        }
        if (!run) break;
        // The count starts at end_literal, so it includes the bytes taken back from the literal. A
        // run of 128 splits into 127 (header 130) and 1 (header 0).
        for (std::ptrdiff_t count = next - end_literal; count > 0;) {
            const int chunk = count > 127 ? 127 : static_cast<int>(count);
            // A last chunk of one byte becomes a one-byte literal: 256 % 256.
            *out++ = static_cast<std::uint8_t>((257 - chunk) & 0xff);
            *out++ = value;
            count -= chunk;
        }
        exam = next;
        // A run that reaches the end of the row stops here, so its zeros are sent even when pad is
        // false.
        if (exam >= end_row) break;
    }
    return static_cast<int>(out - compressed);
}

int kdev_pcl_mode2compress(const std::uint8_t* row, const std::uint8_t* end_row,
                           std::uint8_t* compressed) {
    return kdev_pcl_mode2compress_padded(row, end_row, compressed, false);
}

// ---- Mode 3 ------------------------------------------------------------------------------

namespace {

// An offset too large for its command field: the rest as 255s and a last
// byte below 255.
std::uint8_t* put_extension(std::uint8_t* out, std::size_t rest) {
    // A remainder of exactly 255 still needs a closing byte, so 255 is written as 255, 0. The
    // reader stops at the first byte below 255.
    while (rest >= 255) {
        *out++ = 255;
        rest -= 255;
    }
    *out++ = static_cast<std::uint8_t>(rest);
    return out;
}

}  // namespace

// Finds each changed stretch and writes commands of up to 8 bytes, each with its distance from the
// end of the previous command. The seed is overwritten on the way, so the next row can be compared
// with it directly.
int kdev_pcl_mode3compress(int bytecount, const std::uint8_t* current, std::uint8_t* seed,
                           std::uint8_t* compressed) {
    if (bytecount <= 0) return 0;
    const std::uint8_t* cur = current;
    const std::uint8_t* const end = current + bytecount;
    std::uint8_t* prev = seed;
    std::uint8_t* out = compressed;
    while (cur < end) {
        const std::uint8_t* const unchanged = cur;
        while (cur < end && *cur == *prev) ++cur, ++prev;
        // Unchanged bytes at the end of the row need no command, which is why equal rows give 0
        // bytes.
        if (cur == end) break;
        const std::size_t offset = static_cast<std::size_t>(cur - unchanged);
        const std::uint8_t* const diff = cur;
        // The count has three bits of the header, so a command ends after 8 bytes. A longer change
        // carries on in the next command with offset 0. Testing end - cur first keeps the pointer
        // from going past the end.
        const std::uint8_t* const stop = end - cur > 8 ? cur + 8 : end;
        // The first byte is known to differ, so it is copied before any test. Comparing *prev
        // afterwards is still sound, because only seed bytes behind prev have been replaced.
        do {
            *prev++ = *cur++;
        } while (cur < stop && *cur != *prev);
        const auto count = static_cast<unsigned>(cur - diff);
        const unsigned head = (count - 1) << 5;
        // The value 31 marks an extended offset, so 31 itself needs one: offset 40 is written as
        // 31 in the field, then 9.
        if (offset < 31) {
            *out++ = static_cast<std::uint8_t>(head | offset);
        } else {
            *out++ = static_cast<std::uint8_t>(head | 31);
            out = put_extension(out, offset - 31);
        }
        std::memcpy(out, diff, count);
        out += count;
    }
    return static_cast<int>(out - compressed);
}

// ---- Mode 9 ------------------------------------------------------------------------------

namespace {

// Needs count of at least 1, since count - 1 is unsigned. The header has four offset bits and
// three count bits; the offset extension comes before the count extension. Offset 15 with 8 bytes
// gives 0x7f, 0, 0, then the data.
std::uint8_t* put_literal9(std::uint8_t* out, std::size_t offset, const std::uint8_t* data,
                           std::size_t count) {
    const unsigned ofield = offset < 15 ? static_cast<unsigned>(offset) : 15;
    const unsigned cfield = count - 1 < 7 ? static_cast<unsigned>(count - 1) : 7;
    *out++ = static_cast<std::uint8_t>(ofield << 3 | cfield);
    if (ofield == 15) out = put_extension(out, offset - 15);
    if (cfield == 7) out = put_extension(out, count - 8);
    std::memcpy(out, data, count);
    return out + count;
}

// The top bit marks a repeat, with two offset bits and five bits for count - 2. Offset 3 with 40
// equal bytes gives 0xff, then 0, then 40 - 33 = 7, then the value.
std::uint8_t* put_repeat9(std::uint8_t* out, std::size_t offset, std::uint8_t value,
                          std::size_t count) {
    const unsigned ofield = offset < 3 ? static_cast<unsigned>(offset) : 3;
    const unsigned cfield = count - 2 < 31 ? static_cast<unsigned>(count - 2) : 31;
    *out++ = static_cast<std::uint8_t>(0x80 | ofield << 5 | cfield);
    if (ofield == 3) out = put_extension(out, offset - 3);
    if (cfield == 31) out = put_extension(out, count - 33);
    *out++ = value;
    return out;
}

}  // namespace

// Splits the row into spans where every byte differs from the seed, then splits each span into
// literals and repeats. Unlike mode 3 it leaves the seed alone, so the caller must bring it up to
// date before the next row.
int kdev_pcl_mode9compress(int bytecount, const std::uint8_t* current, const std::uint8_t* seed,
                           std::uint8_t* compressed) {
    if (bytecount <= 0) return 0;
    const auto n = static_cast<std::size_t>(bytecount);
    std::uint8_t* out = compressed;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t unchanged = i;
        while (i < n && current[i] == seed[i]) ++i;
        if (i == n) break;
        std::size_t offset = i - unchanged;
        std::size_t span_end = i;
        while (span_end < n && current[span_end] != seed[span_end]) ++span_end;
        // Within the span: runs of 4 or more equal bytes are repeats, the
        // bytes between them literals.
        std::size_t literal = i;
        while (i < span_end) {
            std::size_t run_end = i + 1;
            while (run_end < span_end && current[run_end] == current[i]) ++run_end;
            // Short runs stay in the pending literal: i moves on while literal keeps its start.
            if (run_end - i < 4) {
                i = run_end;
                continue;
            }
            // The literal before a run goes out first and uses up the offset. What follows starts
            // right where it ended, so its offset is 0: 1 2 5 5 5 5 gives 0x01 1 2, then 0x82 5.
            if (i > literal) {
                out = put_literal9(out, offset, current + literal, i - literal);
                offset = 0;
            }
            out = put_repeat9(out, offset, current[i], run_end - i);
            offset = 0;
            i = literal = run_end;
        }
        // Whatever follows the last run of the span. The offset is still the original one if the
        // span had no run.
        if (span_end > literal) out = put_literal9(out, offset, current + literal, span_end - literal);
        i = span_end;
    }
    return static_cast<int>(out - compressed);
}

}  // namespace corvane
