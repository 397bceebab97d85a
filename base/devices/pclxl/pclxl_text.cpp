// Downloaded characters of the PCL XL writer devices.
//
// Character bitmaps from the glyph cache arrive with their bitmap id.  Each
// one is downloaded once into the bitmap font "@" under a code of 2 to 399
// and printed with Text; the table of downloaded characters holds at most
// 398 of them and 500000 bytes of bitmaps, the oldest going first.  The
// codes live in a 600-slot open-addressing table keyed by bitmap id.
#include <cstdint>

#include "base/devices/pclxl/pclxl_device.h"
#include "base/devices/pclxl/pxl_write.h"
#include "base/stream/stream.h"

namespace corvane {

namespace {

constexpr int pclxl_max_char_size = 5000;
constexpr int pclxl_max_cached_chars = pclxl_char_entries - 2;   // codes 2..399
constexpr std::uint64_t pclxl_max_cached_bytes = 500000;
constexpr std::uint16_t pclxl_slot_empty = 0;
constexpr std::uint16_t pclxl_slot_deleted = 1;

constexpr std::uint8_t pclxl_font_name[1] = {'@'};

int pclxl_next_code(int code) { return code >= pclxl_char_entries - 1 ? 2 : code + 1; }

void pclxl_put_font_name(stream* s) {
    px_put_string(s, pclxl_font_name, 1, false);
    px_put_a(s, pxaFontName);
}

// The bitmap font "@": 512 characters, bitmap technology, at the device's
// resolution.
void pclxl_define_font(kx_device_pclxl* xdev, stream* s) {
    static constexpr std::uint8_t header_start[] = {
        0xC0, 0x00, 0xF8, pxaFontFormat, pxtBeginFontHeader,        // FontFormat 0
        0xC1, 0x18, 0x00, 0xF8, pxaFontHeaderLength, pxtReadFontHeader,  // 24 bytes
        pxt_dataLengthByte, 0x18,
        0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x02, 0x00,             // bitmap, 512 characters
        0x42, 0x52, 0x00, 0x00, 0x00, 0x04};                        // "BR" segment, 4 bytes
    static constexpr std::uint8_t header_end[] = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                                                  pxtEndFontHeader};
    pclxl_put_font_name(s);
    px_put_bytes(s, header_start, sizeof header_start);
    px_put_us_be(s, static_cast<unsigned>(xdev->HWResolution[0] + 0.5));
    px_put_us_be(s, static_cast<unsigned>(xdev->HWResolution[1] + 0.5));
    px_put_bytes(s, header_end, sizeof header_end);
}

}  // namespace

int pclxl_char_index(const kx_device_pclxl* xdev, kx_bitmap_id id) {
    const auto& chars = xdev->chars;
    int index = static_cast<int>((std::uint64_t{id} * 247u) % pclxl_char_slots);
    int first_deleted = -1;
    for (int probes = 0; probes < pclxl_char_slots; ++probes) {
        const std::uint16_t code = chars.table[index];
        if (code == pclxl_slot_empty) return first_deleted >= 0 ? first_deleted : index;
        if (code == pclxl_slot_deleted) {
            if (first_deleted < 0) first_deleted = index;
        } else if (chars.data[code].id == id) {
            return index;
        }
        index = index == 0 ? pclxl_char_slots - 1 : index - 1;
        if (index == first_deleted) return first_deleted;
    }
    // Every slot holds a character or a deletion (never with 398 characters
    // in 600 slots, unless a deletion was passed).
    return first_deleted >= 0 ? first_deleted : index;
}

int pclxl_copy_text_char(kx_device_pclxl* xdev, const std::uint8_t* data, int raster,
                         kx_bitmap_id id, int w, int h) {
    const int row_bytes = (w + 7) / 8;
    const int size = row_bytes * h;
    if (size > pclxl_max_char_size) return -1;
    auto& chars = xdev->chars;
    stream* s = kdev_vector_stream(xdev);
    int index = pclxl_char_index(xdev, id);
    int code = chars.table[index];
    if (code < 2) {
        // Make room: the oldest characters go (their codes are reused).
        while (chars.used + static_cast<std::uint64_t>(size) > pclxl_max_cached_bytes ||
               chars.count >= pclxl_max_cached_chars) {
            const int old = pclxl_char_index(xdev, chars.data[chars.next_out].id);
            if (chars.table[old] >= 2) {
                --chars.count;
                chars.used -= chars.data[chars.table[old]].size;
                chars.table[old] = pclxl_slot_deleted;
                const int after = old == 0 ? pclxl_char_slots - 1 : old - 1;
                if (chars.table[after] == pclxl_slot_empty) {
                    // Nothing probes past this run any more.
                    int i = old;
                    while (chars.table[i] == pclxl_slot_deleted) {
                        chars.table[i] = pclxl_slot_empty;
                        i = i == pclxl_char_slots - 1 ? 0 : i + 1;
                    }
                }
            }
            chars.next_out = pclxl_next_code(chars.next_out);
        }
        index = pclxl_char_index(xdev, id);
        code = chars.next_in;
        chars.next_in = pclxl_next_code(chars.next_in);
        chars.table[index] = static_cast<std::uint16_t>(code);
        chars.data[code].id = id;
        chars.data[code].size = static_cast<std::uint32_t>(size);
        if (chars.count++ == 0) pclxl_define_font(xdev, s);
        chars.used += static_cast<std::uint64_t>(size);

        pclxl_put_font_name(s);
        spputc(s, pxtBeginChar);
        px_put_u(s, static_cast<unsigned>(code));
        px_put_a(s, pxaCharCode);
        const auto data_size = static_cast<std::uint32_t>(10 + size);
        if (data_size > 0xffff) {
            spputc(s, pxt_uint32);
            px_put_l(s, data_size);
            px_put_a(s, pxaCharDataSize);
        } else {
            px_put_usa(s, data_size, pxaCharDataSize);
        }
        spputc(s, pxtReadChar);
        px_put_data_length(s, data_size);
        static constexpr std::uint8_t char_header[6] = {0, 0, 0, 0, 0, 0};
        px_put_bytes(s, char_header, sizeof char_header);
        px_put_us_be(s, static_cast<unsigned>(w));
        px_put_us_be(s, static_cast<unsigned>(h));
        for (int y = 0; y < h; ++y)
            px_put_bytes(s, data + static_cast<std::size_t>(y) * static_cast<std::size_t>(raster),
                         static_cast<std::uint32_t>(row_bytes));
        spputc(s, pxtEndChar);
    }
    if (!xdev->font_set) {
        static constexpr std::uint8_t set_font[] = {
            0xC0, 0x01, 0xF8, pxaCharSize,                  // CharSize 1
            0xC1, 0x00, 0x00, 0xF8, pxaSymbolSet,           // SymbolSet 0
            pxtSetFont};
        pclxl_put_font_name(s);
        px_put_bytes(s, set_font, sizeof set_font);
        xdev->font_set = 1;
    }
    if (code < 256) {
        const std::uint8_t b = static_cast<std::uint8_t>(code);
        px_put_string(s, &b, 1, false);
    } else {
        const std::uint8_t le[2] = {static_cast<std::uint8_t>(code),
                                    static_cast<std::uint8_t>(code >> 8)};
        px_put_string(s, le, 1, true);
    }
    px_put_ac(s, pxaTextData, pxtText);
    return 0;
}

}  // namespace corvane
