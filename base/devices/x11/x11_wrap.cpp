// Wrapper devices over the X11 display device.  A wrapper presents its own
// pixel layout to the library and draws through an "x11" target that it
// makes on first use: colour indexes become RGB by the layout's rule and X
// pixels by the target; colour rows are converted in small chunks.
#include "base/devices/x11/x11_wrap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/color/color_encode.h"
#include "base/core/errors.h"
#include "base/device/device_color_defaults.h"
#include "base/device/device_mgmt.h"
#include "base/devices/x11/x11_device.h"

namespace corvane {

namespace {

// Lets devices with a CMYK, mono, gray or unusual RGB pixel layout show their output on an X11
// display. Procedures fetch the target through get_dev_target, which makes it when there is none,
// and pass the call on; colours go through x_alt_map_color, which asks the layout's rule for RGB
// and the target for the pixel, and remembers small indexes in color_cache. Opening and put_params
// copy the target's size and resolution back and empty that cache. Reading a row runs the other
// way, from X pixel to RGB to layout index. The prototypes at the end tie each layout to its
// procedures.
kx_device_X_wrapper* wrap_of(kx_device* dev) { return static_cast<kx_device_X_wrapper*>(dev); }

// The target's pointer follows the base record, as in every forwarding device.
const gc_ptr_element_t x_wrap_ptrs[] = {
    {kq_ptr_kind_struct, static_cast<std::uint16_t>(sizeof(kx_device))},
};
// One pointer, at the offset just behind kx_device. The target must therefore stay the wrapper's
// first own member, or the collector would trace another field.
const gc_struct_data_t x_wrap_ptr_data = {1, 0, nullptr, x_wrap_ptrs};

// Bytes of the conversion buffer of x_wrap_copy_color.
constexpr int x_wrap_chunk_bytes = 480;

// A pixel of `depth` bits at pixel position x of a row, most significant first.
kx_color_index read_pixel(const std::uint8_t* row, int x, int depth) {
    // Depths from 8 up are taken as whole bytes, so they must be multiples of 8. At 24 bits, pixel
    // 2 starts at byte 6.
    if (depth >= 8) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * (depth / 8);
        kx_color_index v = 0;
        for (int i = 0; i < depth / 8; ++i) v = v << 8 | p[i];
        return v;
    }
    const long bit = static_cast<long>(x) * depth;
    const std::uint8_t byte = row[bit >> 3];
    // Depths below 8 must divide 8, so that no pixel crosses a byte. Depth 2, x = 5: bit 10 lies
    // in byte 1 at offset 2, so the shift is 8 - 2 - 2 = 4.
    const int shift = 8 - depth - static_cast<int>(bit & 7);
    return (byte >> shift) & ((1u << depth) - 1);
}

// Stores a pixel of `depth` bits; the other bits of its byte are kept.
void write_pixel(std::uint8_t* row, int x, int depth, kx_color_index v) {
    if (depth >= 8) {
        std::uint8_t* p = row + static_cast<std::size_t>(x) * (depth / 8);
        // Fills from the last byte back, low bits first, which gives the byte order that
        // read_pixel expects.
        for (int i = depth / 8 - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
        return;
    }
    const long bit = static_cast<long>(x) * depth;
    std::uint8_t& byte = row[bit >> 3];
    const int shift = 8 - depth - static_cast<int>(bit & 7);
    // Depth 4, x = 1 gives shift 0 and mask 0x0F, so the left pixel in the high half survives. The
    // mask also cuts off bits of v beyond the depth.
    const unsigned mask = ((1u << depth) - 1) << shift;
    byte = static_cast<std::uint8_t>((byte & ~mask) | ((static_cast<unsigned>(v) << shift) & mask));
}

// CMYK mapping of a CMYK wrapper: the library's 1-bit mapping at depth 4.
void install_cmyk_mapping(kx_device* dev) {
    dev->procs.map_cmyk_color =
        dev->color_info.depth == 4 ? cmyk_1bit_map_cmyk_color : x_cmyk_map_cmyk_color;
}

}  // namespace

const kq_struct_type_t st_device_X_wrapper = kq_make_struct_type<kx_device_X_wrapper>(
    "kx_device_X_wrapper", kx_device_finalize, &x_wrap_ptr_data);

// ---- Target and colour cache ---------------------------------------------------------------

void x_clear_color_cache(kx_device* dev) {
    kx_device_X_wrapper* wdev = wrap_of(dev);
    // kx_no_color_index marks an entry as not yet known. This has to run whenever the target or
    // its colours may have changed, or old X pixels would be drawn.
    for (kx_color_index& c : wdev->color_cache) c = kx_no_color_index;
    dev->cached_colors.black = dev->cached_colors.white = kx_no_color_index;
}

// Gives the target, making it on the first call. A new target is a copy of the x11 prototype and
// is not yet open, so parameters can be set and read before the window exists. If the copy fails,
// the wrapper keeps no target and the next call tries again.
int get_dev_target(kx_device** ptarget, kx_device* dev) {
    kx_device_X_wrapper* wdev = wrap_of(dev);
    kx_device* tdev = wdev->target;
    if (!tdev) {
        // The target lives in the same memory as the wrapper.
        const int code = kq_copydevice(&tdev, &kq_x11_device, dev->memory);
        if (code < 0) return code;
        check_device_separable(tdev);
        // The callers here use the target's procedures without testing them for null, so the table
        // is completed before the target is handed out.
        kx_device_fill_in_procs(tdev);
        // The wrapper's counted reference replaces the copy's owner reference.
        kx_device_set_target(wdev, tdev);
        // The order matters: if the owner's reference were given up first, the count would fall to
        // zero and free the copy before the wrapper held it.
        kx_device_retain(tdev, false);
        x_clear_color_cache(dev);
    }
    *ptarget = tdev;
    return 0;
}

kx_color_index x_alt_map_color(kx_device* dev, kx_color_index color) {
    // The transparent colour passes through unchanged, which keeps copy_mono's unpainted bits
    // unpainted.
    if (color == kx_no_color_index) return color;
    kx_device_X_wrapper* wdev = wrap_of(dev);
    if (color < X_WRAP_CACHE_SIZE && wdev->color_cache[color] != kx_no_color_index)
        return wdev->color_cache[color];
    kx_device* tdev = nullptr;
    // A failure returns before anything is stored, so it is not remembered as the colour's pixel.
    if (get_dev_target(&tdev, dev) < 0) return kx_no_color_index;
    kx_color_value rgb[3] = {0, 0, 0};
    // A result of 0 or more is the X pixel itself. A negative one means that the rule has filled
    // in rgb and the target is to find the pixel.
    const std::int64_t direct = wdev->alt_map_color(dev, color, rgb);
    const kx_color_index pixel =
        direct >= 0 ? static_cast<kx_color_index>(direct) : tdev->procs.map_rgb_color(tdev, rgb);
    // Larger indexes are worked out on every call. A pixel equal to kx_no_color_index looks like
    // an empty entry and is worked out again too.
    if (color < X_WRAP_CACHE_SIZE) wdev->color_cache[color] = pixel;
    return pixel;
}

void get_target_info(kx_device* dev) {
    const kx_device* tdev = wrap_of(dev)->target;
    // Without a target the wrapper keeps the values it has.
    if (!tdev) return;
    dev->width = tdev->width;
    dev->height = tdev->height;
    std::copy_n(tdev->MediaSize, 2, dev->MediaSize);
    std::copy_n(tdev->ImagingBBox, 4, dev->ImagingBBox);
    dev->ImagingBBox_set = tdev->ImagingBBox_set;
    std::copy_n(tdev->HWMargins, 4, dev->HWMargins);
    std::copy_n(tdev->Margins, 2, dev->Margins);
    std::copy_n(tdev->HWResolution, 2, dev->HWResolution);
    std::copy_n(tdev->MarginsHWResolution, 2, dev->MarginsHWResolution);
    // The RGB wrappers take over the target's depth and colour limits, as their copy_color and
    // get_bits pass rows through unconverted. CMYK, mono and gray keep their own, which the
    // conversion needs. The wrapper's anti-alias setting survives in either case.
    if (dev->color_info.num_components == 3) {
        const auto aa = dev->color_info.anti_alias;
        dev->color_info = tdev->color_info;
        dev->color_info.anti_alias = aa;
    }
    x_clear_color_cache(dev);
}

// ---- Opening, closing, parameters -------------------------------------------------------------

int x_wrap_open(kx_device* dev) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    code = tdev->procs.open_device(tdev);
    if (code < 0) return code;
    // The target is opened through its own procedure and not through kq_opendevice, so the flag is
    // set by hand. x_wrap_get_params depends on it.
    tdev->is_open = 1;
    // Comes after the open, because opening fits the window and so settles the size and
    // resolution.
    get_target_info(dev);
    // The target's code is passed on as it is, so a positive success code reaches the caller too.
    return code;
}

int x_cmyk_open(kx_device* dev) {
    const int code = x_wrap_open(dev);
    if (code < 0) return code;
    // Waits for a successful open and picks the mapping by the wrapper's depth, replacing the one
    // from the prototype at depth 4.
    install_cmyk_mapping(dev);
    return code;
}

int x_wrap_close(kx_device* dev) {
    // Dropping the last reference frees the target, which closes its window.
    kx_device_set_target(wrap_of(dev), nullptr);
    // The cached pixels belonged to the old target. The next call that needs a target makes a
    // fresh copy of the prototype, so settings made on the old one do not carry over.
    x_clear_color_cache(dev);
    return 0;
}

int x_wrap_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // The target judges the parameters as if it were the wrapper.
    const kx_device_color_info tinfo = tdev->color_info;
    const char* tname = tdev->name;
    tdev->color_info = dev->color_info;
    tdev->name = dev->name;
    code = tdev->procs.put_params(tdev, plist);
    // Put back before the code is tested, so a refused parameter does not leave the target with
    // the wrapper's name and colours.
    tdev->color_info = tinfo;
    tdev->name = tname;
    if (code < 0) return code;
    // A parameter may have resized the window, so the wrapper's copy of the size is renewed.
    get_target_info(dev);
    return code;
}

int x_cmyk_put_params(kx_device* dev, kq_param_list* plist) {
    const int code = x_wrap_put_params(dev, plist);
    if (code < 0) return code;
    install_cmyk_mapping(dev);
    return code;
}

int x_wrap_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // The target, saved whole, answers under the wrapper's name.
    const auto size = static_cast<std::size_t>(tdev->record_size);
    std::vector<std::uint8_t> saved(size);
    std::memcpy(saved.data(), static_cast<const void*>(tdev), size);
    tdev->name = dev->name;
    // Before the open the target answers with its own colour data.
    if (tdev->is_open) tdev->color_info = dev->color_info;
    code = tdev->procs.get_params(tdev, plist);
    // The byte copy undoes the name and colours and any other change get_params made to the
    // record, on failure as on success.
    std::memcpy(static_cast<void*>(tdev), saved.data(), size);
    return code;
}

// ---- Drawing ----------------------------------------------------------------------------------

int x_wrap_fill_rectangle(kx_device* dev, int x, int y, int w, int h, kx_color_index color) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // Coordinates need no change, since the wrapper took its size from the target.
    return tdev->procs.fill_rectangle(tdev, x, y, w, h, x_alt_map_color(dev, color));
}

int x_wrap_copy_mono(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                     kx_bitmap_id id, int x, int y, int w, int h, kx_color_index zero,
                     kx_color_index one) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // One-bit rows have no layout of their own, so the bits go on as they are, with their id, and
    // just the two colours are converted.
    return tdev->procs.copy_mono(tdev, base, sourcex, raster, id, x, y, w, h,
                                 x_alt_map_color(dev, zero), x_alt_map_color(dev, one));
}

int x_wrap_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                      kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // Clipped to the page.
    if (x < 0) {
        // Cutting at the left moves the source start by the same amount: x = -3 and w = 10 become
        // sourcex + 3, w = 7 and x = 0.
        sourcex -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        // y is negative here, so this steps the source forward by the rows that lie above the
        // page.
        base -= static_cast<std::ptrdiff_t>(y) * raster;
        h += y;
        y = 0;
    }
    w = std::min(w, dev->width - x);
    h = std::min(h, dev->height - y);
    if (w <= 0 || h <= 0) return 0;
    // The chunk code writes whole bytes per target pixel. For other depths the library's default
    // runs on the wrapper and not on the target, because the rows hold wrapper indexes.
    const int tdepth = tdev->color_info.depth;
    if (tdepth % 8 != 0 || tdepth == 0)
        return kx_default_copy_color(dev, base, sourcex, raster, id, x, y, w, h);
    kx_device_X_wrapper* wdev = wrap_of(dev);
    const int depth = dev->color_info.depth;
    const int tbytes = tdepth / 8;
    // 160 pixels for a target of 24 bits, 120 for one of 32 bits.
    const int n = x_wrap_chunk_bytes / tbytes;   // target pixels in the buffer
    std::uint8_t buffer[x_wrap_chunk_bytes];
    // Converts `count` pixels of a source row from pixel sx into the buffer at pixel di.
    const auto convert = [&](const std::uint8_t* row, int sx, int count, int di) {
        for (int i = 0; i < count; ++i) {
            const kx_color_index c = read_pixel(row, sx + i, depth);
            // Looks in the cache here first, which saves a function call for each pixel already
            // known. The range test has to come before the array access.
            const kx_color_index pixel = c < X_WRAP_CACHE_SIZE &&
                                                 wdev->color_cache[c] != kx_no_color_index
                                             ? wdev->color_cache[c]
                                             : x_alt_map_color(dev, c);
            write_pixel(buffer, di + i, tdepth, pixel);
        }
    };
    // Above half the buffer no second row would fit, so rows go singly. With n = 120, a row of 61
    // pixels already comes here, while 60 would go two rows at a time.
    if (w > n / 2) {
        // Long rows: pieces of at most n pixels, one row at a time.
        for (int row = 0; row < h; ++row) {
            const std::uint8_t* src = base + static_cast<std::ptrdiff_t>(row) * raster;
            // With n = 120, a row of 300 pixels is sent as 120, 120 and 60.
            for (int done = 0; done < w; done += n) {
                const int count = std::min(n, w - done);
                convert(src, sourcex + done, count, 0);
                // The buffer is filled anew for each piece, so it goes out without a bitmap id,
                // under which its bits could be taken for unchanged.
                code = tdev->procs.copy_color(tdev, buffer, 0, count * tbytes, kx_no_bitmap_id,
                                              x + done, y + row, count, 1);
                // Stops at the first failure; the pieces sent before it stay drawn.
                if (code < 0) return code;
            }
        }
        return 0;
    }
    // Short rows: as many whole rows as the buffer holds.
    const int rows_per = std::max(1, n / w);
    for (int row = 0; row < h; row += rows_per) {
        const int rows = std::min(rows_per, h - row);
        // The rows are packed without gaps, row r starting at pixel r * w, which matches the
        // raster of w * tbytes passed below.
        for (int r = 0; r < rows; ++r)
            convert(base + static_cast<std::ptrdiff_t>(row + r) * raster, sourcex, w, r * w);
        code = tdev->procs.copy_color(tdev, buffer, 0, w * tbytes, kx_no_bitmap_id, x, y + row, w,
                                      rows);
        if (code < 0) return code;
    }
    return 0;
}

// Reads a row of the target and converts it back to the wrapper's layout. The caller's buffer must
// hold width pixels at the wrapper's depth. For depths below 8 the unused bits at the end of the
// last byte keep what the buffer held.
int x_wrap_get_bits(kx_device* dev, int y, std::uint8_t* buffer, std::uint8_t** actual_data) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    const int depth = dev->color_info.depth;
    if (depth > 64) return_error(kq_error_rangecheck);
    const int tdepth = tdev->color_info.depth;
    const int width = dev->width;
    // Multiplied in 64 bits, so that a wide row does not overflow, then rounded up to whole bytes:
    // 737 pixels at 24 bits take 2211.
    const auto row_bytes =
        static_cast<std::uint32_t>((static_cast<std::int64_t>(width) * tdepth + 7) / 8);
    // Asks for at least one byte, so a width of zero does not turn into a request for nothing.
    auto* row = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, std::max<std::uint32_t>(row_bytes, 1), "x_wrap_get_bits"));
    if (!row) return_error(kq_error_vmerror);
    // The target may point data at storage of its own, so the pixels are read through data and not
    // from row.
    std::uint8_t* data = row;
    code = tdev->procs.get_bits(tdev, y, row, &data);
    if (code >= 0) {
        if (!data) data = row;
        const bool cmyk = dev->color_info.num_components == 4;
        kx_color_index prev_pixel = 0, index = 0;
        // Runs of equal pixels are converted once. The flag is needed because a first pixel of 0
        // would equal the initial prev_pixel and skip its conversion.
        bool have = false;
        for (int x = 0; x < width; ++x) {
            const kx_color_index pixel = read_pixel(data, x, tdepth);
            if (!have || pixel != prev_pixel) {
                have = true;
                prev_pixel = pixel;
                kx_color_value rgb[3] = {0, 0, 0};
                tdev->procs.map_color_rgb(tdev, pixel, rgb);
                if (cmyk) {
                    // Black takes all that the three inks share. For RGB 40000, 30000, 20000 k is
                    // 25535, which leaves c = 0, m = 10000 and y = 20000. As k comes from the
                    // largest component, none of the three falls below zero.
                    const kx_color_value k = static_cast<kx_color_value>(
                        kx_max_color_value - std::max({rgb[0], rgb[1], rgb[2]}));
                    const kx_color_value cv[4] = {
                        static_cast<kx_color_value>(kx_max_color_value - rgb[0] - k),
                        static_cast<kx_color_value>(kx_max_color_value - rgb[1] - k),
                        static_cast<kx_color_value>(kx_max_color_value - rgb[2] - k), k};
                    index = dev->procs.map_cmyk_color(dev, cv);
                } else {
                    index = dev->procs.map_rgb_color(dev, rgb);
                }
            }
            write_pixel(buffer, x, depth, index);
        }
        // The result lies in the caller's buffer even when the target answered from its own
        // storage.
        if (actual_data) *actual_data = buffer;
    }
    // Reached on failure too, so the row is given back on both paths.
    kq_free_object(dev->memory, row, "x_wrap_get_bits");
    return code;
}

int x_wrap_map_color_rgb(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // Goes through the X pixel, so the answer is the colour the target really shows, with its
    // rounding, and not the layout's ideal value.
    return tdev->procs.map_color_rgb(tdev, x_alt_map_color(dev, color), rgb);
}

// ---- Forwarded unchanged -------------------------------------------------------------------

int x_forward_sync_output(kx_device* dev) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    return tdev->procs.sync_output(tdev);
}

int x_forward_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device* tdev = nullptr;
    int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    code = tdev->procs.output_page(tdev, num_copies, flush);
    // Copied whatever the code is, so the wrapper's count stays equal to the target's after a
    // failed page.
    dev->PageCount = tdev->PageCount;
    return code;
}

int x_forward_copy_color(kx_device* dev, const std::uint8_t* base, int sourcex, int raster,
                         kx_bitmap_id id, int x, int y, int w, int h) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    // Rows pass unconverted, which holds as long as the wrapper has taken over the target's depth
    // in get_target_info.
    return tdev->procs.copy_color(tdev, base, sourcex, raster, id, x, y, w, h);
}

int x_forward_get_bits(kx_device* dev, int y, std::uint8_t* buffer, std::uint8_t** actual_data) {
    kx_device* tdev = nullptr;
    const int code = get_dev_target(&tdev, dev);
    if (code < 0) return code;
    return tdev->procs.get_bits(tdev, y, buffer, actual_data);
}

// ---- Colour layouts ------------------------------------------------------------------------

std::int64_t x_cmyk_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    const int bpc = dev->color_info.depth / 4;
    const int max = (1 << bpc) - 1;
    // Depths 4, 8, 16 and 32 give a max of 1, 3, 15 and 255. All of these divide 65535 evenly, so
    // full strength reaches exactly 65535.
    const int scale = 65535 / max;
    const auto field = [&](int n) { return static_cast<int>((color >> (n * bpc)) & max); };
    // Cyan sits in the highest bits and black in the lowest, the order in which
    // x_cmyk_map_cmyk_color packs them.
    const int c = field(3), m = field(2), y = field(1), k = field(0);
    // Ink and black add up and are cut off at full strength. With two bits each, c = 1 and k = 1
    // leave 3 - 1 - 1 = 1, which is 21845; c = 2 and k = 3 give 0.
    rgb[0] = static_cast<kx_color_value>(std::max(0, max - k - c) * scale);
    rgb[1] = static_cast<kx_color_value>(std::max(0, max - k - m) * scale);
    rgb[2] = static_cast<kx_color_value>(std::max(0, max - k - y) * scale);
    return -1;
}

std::int64_t x_mono_alt_map_color(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Index 0 is white here, while in the gray rule below it is black.
    rgb[0] = rgb[1] = rgb[2] = color == 0 ? kx_max_color_value : 0;
    return -1;
}

std::int64_t x_gray_alt_map_color(kx_device* dev, kx_color_index color, kx_color_value rgb[3]) {
    // At least 1, so the division below cannot be by zero. Indexes above max are held to white;
    // with a max of 3, index 2 gives 43690.
    const std::uint32_t max = std::max<std::uint32_t>(dev->color_info.max_gray, 1);
    rgb[0] = rgb[1] = rgb[2] = static_cast<kx_color_value>(
        std::min<kx_color_index>(color, max) * 65535 / max);
    return -1;
}

std::int64_t x_rg16x_alt_map_color(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Red has the low six bits, blue the five from bit 6 and green the five from bit 11.
    // x_rg16x_map_rgb_color must use the same places.
    rgb[0] = static_cast<kx_color_value>((color & 0x3f) * 65535 / 63);
    rgb[1] = static_cast<kx_color_value>(((color >> 11) & 0x1f) * 65535 / 31);
    rgb[2] = static_cast<kx_color_value>(((color >> 6) & 0x1f) * 65535 / 31);
    return -1;
}

std::int64_t x_rg32x_alt_map_color(kx_device*, kx_color_index color, kx_color_value rgb[3]) {
    // Red has the low 11 bits, blue the ten from bit 11 and green the 11 from bit 21.
    rgb[0] = static_cast<kx_color_value>((color & 0x7ff) * 65535 / 2047);
    rgb[1] = static_cast<kx_color_value>(((color >> 21) & 0x7ff) * 65535 / 2047);
    rgb[2] = static_cast<kx_color_value>(((color >> 11) & 0x3ff) * 65535 / 1023);
    return -1;
}

kx_color_index x_cmyk_map_cmyk_color(kx_device* dev, const kx_color_value cv[]) {
    const int bpc = dev->color_info.depth / 4;
    // Keeps the top bits of each 16-bit value without rounding: with two bits per component 0x8000
    // becomes 2 and 0x7FFF becomes 1.
    const int drop = 16 - bpc;
    kx_color_index index = 0;
    for (int i = 0; i < 4; ++i) index = index << bpc | (cv[i] >> drop);
    return index;
}

kx_color_index x_rg16x_map_rgb_color(kx_device*, const kx_color_value cv[]) {
    // Dividing by 2048 leaves five bits and by 1024 six. The truncation undoes
    // x_rg16x_alt_map_color: green 30 expands to 63420 and comes back as 30.
    return static_cast<kx_color_index>(cv[1] / 2048) << 11 |
           static_cast<kx_color_index>(cv[2] / 2048) << 6 | cv[0] / 1024;
}

kx_color_index x_rg32x_map_rgb_color(kx_device*, const kx_color_value cv[]) {
    // Dividing by 32 leaves 11 bits for green and red, by 64 ten bits for blue.
    return static_cast<kx_color_index>(cv[1] / 32) << 21 |
           static_cast<kx_color_index>(cv[2] / 64) << 11 | cv[0] / 32;
}

kx_color_index x_alpha_map_rgb_alpha_color(kx_device* dev, kx_color_value r, kx_color_value g,
                                           kx_color_value b, kx_color_value alpha) {
    kx_device* tdev = nullptr;
    if (get_dev_target(&tdev, dev) < 0) return kx_no_color_index;
    // Alpha whose high byte is zero counts as fully transparent, and the colour part is then left
    // at zero.
    if (alpha < 256) return kx_color_index{255} << 24;
    const kx_color_value cv[3] = {r, g, b};
    const kx_color_index pixel = tdev->procs.map_rgb_color(tdev, cv);
    // The top byte holds the alpha inverted, so an opaque colour equals the target's plain pixel,
    // and 32768 gives 127. The sum relies on the target's pixel leaving that byte free.
    return pixel + (static_cast<kx_color_index>(255 - alpha / 256) << 24);
}

// ---- Prototypes --------------------------------------------------------------------------------

namespace {

enum class x_wrap_kind { cmyk, mono, gray, rg16x, rg32x };

constexpr kx_device_procs x_wrap_procs(x_wrap_kind kind) {
    // Entries not set below stay null in the prototype, among them map_rgb_color for CMYK.
    kx_device_procs p{};
    p.open_device = kind == x_wrap_kind::cmyk ? x_cmyk_open : x_wrap_open;
    p.get_initial_matrix = kx_forward_get_initial_matrix;
    p.sync_output = x_forward_sync_output;
    p.output_page = x_forward_output_page;
    p.close_device = x_wrap_close;
    switch (kind) {
    case x_wrap_kind::mono: p.map_rgb_color = kx_default_b_w_map_rgb_color; break;
    case x_wrap_kind::gray: p.map_rgb_color = kx_default_gray_map_rgb_color; break;
    case x_wrap_kind::rg16x: p.map_rgb_color = x_rg16x_map_rgb_color; break;
    case x_wrap_kind::rg32x: p.map_rgb_color = x_rg32x_map_rgb_color; break;
    case x_wrap_kind::cmyk: break;
    }
    p.map_color_rgb = x_wrap_map_color_rgb;
    p.fill_rectangle = x_wrap_fill_rectangle;
    p.copy_mono = x_wrap_copy_mono;
    const bool rgb = kind == x_wrap_kind::rg16x || kind == x_wrap_kind::rg32x;
    // Gray and CMYK indexes are converted in chunks, RGB rows are forwarded, and mono is left to
    // the library's default.
    p.copy_color = kind == x_wrap_kind::mono ? kx_default_copy_color
                   : rgb                     ? x_forward_copy_color
                                             : x_wrap_copy_color;
    p.get_bits = rgb ? x_forward_get_bits : x_wrap_get_bits;
    p.get_params = x_wrap_get_params;
    p.put_params = kind == x_wrap_kind::cmyk ? x_cmyk_put_params : x_wrap_put_params;
    // Serves until the device is opened or given parameters, when install_cmyk_mapping chooses by
    // depth.
    if (kind == x_wrap_kind::cmyk) p.map_cmyk_color = x_cmyk_map_cmyk_color;
    if (rgb) p.map_cmyk_color = kx_forward_map_cmyk_color;
    p.get_xfont_procs = kx_forward_get_xfont_procs;
    p.get_xfont_device = kx_forward_get_xfont_device;
    if (rgb) p.map_rgb_alpha_color = x_alpha_map_rgb_alpha_color;
    p.get_page_device = kx_forward_get_page_device;
    return p;
}

constexpr kx_device_X_wrapper make_x_wrapper(const char* name, x_wrap_kind kind,
                                             const kx_device_color_info& ci,
                                             x_alt_map_color_proc alt) {
    kx_device_X_wrapper d{};
    // Assigns the base part alone, so the wrapper's own members are filled in afterwards. 9792 x
    // 12672 at 1152 per inch is 8.5 x 11 inches, a placeholder that the target's size replaces.
    static_cast<kx_device&>(d) = kx_make_prototype(sizeof(kx_device_X_wrapper), name, 9792, 12672,
                                                   1152, 1152, ci, x_wrap_procs(kind));
    d.struct_type = &st_device_X_wrapper;
    d.target = nullptr;
    // Zero would pass for a known pixel, so the entries need the explicit mark from the start.
    for (kx_color_index& c : d.color_cache) c = kx_no_color_index;
    d.alt_map_color = alt;
    return d;
}

constexpr kx_device_color_info x_wrap_cmyk_info(int depth) {
    // One bit per component gives a max of 1, eight bits give 255. The 3 passed after the depth is
    // the place of black among the four components.
    const std::uint32_t max = (std::uint32_t{1} << (depth / 4)) - 1;
    return kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, depth, 3, max, max, max + 1,
                              max + 1, "DeviceCMYK");
}

constexpr kx_device_color_info x_wrap_rgb_info(int depth, std::uint32_t max) {
    // One limit serves all three components, so each layout passes that of its narrowest field: 31
    // for five bits, 1023 for ten.
    return kx_make_color_info(3, 3, kx_cinfo_polarity_additive, depth, kx_cinfo_no_gray_index,
                              max, max, max + 1, max + 1, "DeviceRGB");
}

}  // namespace

// The four CMYK prototypes differ in name and depth alone and share one colour rule, which derives
// its field width from the depth.
const kx_device_X_wrapper kq_x11cmyk_device =
    make_x_wrapper("x11cmyk", x_wrap_kind::cmyk, x_wrap_cmyk_info(4), x_cmyk_alt_map_color);
const kx_device_X_wrapper kq_x11cmyk2_device =
    make_x_wrapper("x11cmyk2", x_wrap_kind::cmyk, x_wrap_cmyk_info(8), x_cmyk_alt_map_color);
const kx_device_X_wrapper kq_x11cmyk4_device =
    make_x_wrapper("x11cmyk4", x_wrap_kind::cmyk, x_wrap_cmyk_info(16), x_cmyk_alt_map_color);
const kx_device_X_wrapper kq_x11cmyk8_device =
    make_x_wrapper("x11cmyk8", x_wrap_kind::cmyk, x_wrap_cmyk_info(32), x_cmyk_alt_map_color);
const kx_device_X_wrapper kq_x11mono_device = make_x_wrapper(
    "x11mono", x_wrap_kind::mono,
    kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
    x_mono_alt_map_color);
const kx_device_X_wrapper kq_x11gray2_device =
    make_x_wrapper("x11gray2", x_wrap_kind::gray, kx_color_info_gray(2), x_gray_alt_map_color);
const kx_device_X_wrapper kq_x11gray4_device =
    make_x_wrapper("x11gray4", x_wrap_kind::gray, kx_color_info_gray(4), x_gray_alt_map_color);
// This layout has three components, so the depth and limits given here hold until get_target_info
// replaces them with the target's.
const kx_device_X_wrapper kq_x11rg16x_device = make_x_wrapper(
    "x11rg16x", x_wrap_kind::rg16x, x_wrap_rgb_info(16, 31), x_rg16x_alt_map_color);
const kx_device_X_wrapper kq_x11rg32x_device = make_x_wrapper(
    "x11rg32x", x_wrap_kind::rg32x, x_wrap_rgb_info(32, 1023), x_rg32x_alt_map_color);

}  // namespace corvane
