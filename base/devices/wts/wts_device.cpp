// Well-tempered-screening printer devices.
#include "base/devices/wts/wts_device.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/color/cmm_lcms.h"
#include "base/color/color_encode.h"
#include "base/color/icc_manager.h"
#include "base/color/wts.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/device/device_color_defaults.h"
#include "base/device/output_file.h"

namespace corvane {

namespace {

// Halftones printer pages with screens loaded from per-colorant files, comparing each 8-bit ink
// value with a threshold cell to get one bit per colorant. One device renders CMYK and writes four
// PBM files; the other renders RGB, converts it to CMYK through an ICC link and writes the
// halftoned result as one PPM. Both load their screens on the first printed page, keep them in the
// device for later pages and free them on close. The RGB device also needs its open procedure to
// have run first, since that builds the link and the colour cache its rows depend on.
std::string g_screen_folder = "/usr/local/lib/talvery/";

// Largest screen file read: the largest cell the screen reader takes, with
// its header.
constexpr long wts_max_file_size = 68 + 2L * (1L << 24);

// The whole file, or false when it cannot be read (or is too large).
bool read_whole_file(std::FILE* f, std::vector<std::uint8_t>* out) {
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // The check comes before the append, so the buffer never grows past the limit. A file of
        // exactly that size is still accepted.
        if (out->size() + n > static_cast<std::size_t>(wts_max_file_size)) return false;
        out->insert(out->end(), chunk, chunk + n);
    }
    // fread returns 0 both at end of file and on error, and only ferror tells them apart. An empty
    // file therefore counts as read and is left for the screen parser to judge.
    return !std::ferror(f);
}

// Loads one colorant's screen.
int wts_load_halftone(kx_device* dev, wts_cooked_halftone* wch, int i) {
    char name[32];
    std::snprintf(name, sizeof name, "wts_plane_%d", i);
    // The bare name is tried first, so a wts_plane_0 in the current directory wins over the one in
    // the screen folder.
    std::string path = name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // The folder and name are joined without a separator, so the folder string has to end with
        // its own slash.
        path = g_screen_folder + name;
        f = std::fopen(path.c_str(), "rb");
    }
    if (!f) return kq_throw_fmt(kq_error_undefinedfilename, "could not open file '%s'", path.c_str());
    std::vector<std::uint8_t> buf;
    const bool read = read_whole_file(f, &buf);
    std::fclose(f);
    if (!read) return kq_throw_fmt(kq_error_rangecheck, "screen file '%s' could not be read", path.c_str());
    wts_screen* ws = kq_wts_from_buf(buf.data(), buf.size());
    if (!ws) return kq_throw_fmt(kq_error_rangecheck, "screen file '%s' is not a well-tempered screen", path.c_str());
    const int cw = ws->cell_width, ch = ws->cell_height;
    // Each cooked row is seven bytes longer than the cell; the extra bytes repeat the start of the
    // row. The arithmetic is 64-bit so that the product below can be tested before it is narrowed.
    const std::uint64_t wp = static_cast<std::uint64_t>(cw) + 7;
    const std::uint64_t size = wp * static_cast<std::uint64_t>(ch);
    // The size is cast to 32 bits for the allocation, so a larger product would wrap to a small
    // buffer that the loops below would overrun.
    if (size > 0xffffffffu) {
        kq_wts_free_screen(ws);
        return kq_throw_fmt(kq_error_rangecheck, "screen file '%s' is not a well-tempered screen", path.c_str());
    }
    auto* cell = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(size), "wts_load_halftone"));
    if (!cell) {
        kq_wts_free_screen(ws);
        return kq_throw_fmt(kq_error_vmerror, "could not open file '%s'", path.c_str());
    }
    for (int y = 0; y < ch; ++y) {
        const std::uint16_t* row = ws->samples + static_cast<std::size_t>(y) * cw;
        std::uint8_t* out = cell + static_cast<std::size_t>(y) * wp;
        for (std::uint64_t x = 0; x < wp; ++x) {
            // Scales a 16-bit sample to an 8-bit threshold. Sample 16 gives 36768 / 36848 = 0, 17
            // gives 1, and 36848 gives 254. From 36865 upwards the quotient is 255 or more and is
            // held at 255, since a plain cast would wrap 65535's 452 to a low threshold.
            const std::uint32_t t = (std::uint32_t{row[x % cw]} * 254 + 32704) / 36848;
            out[x] = static_cast<std::uint8_t>(std::min<std::uint32_t>(t, 255));
        }
    }
    // The entry is filled in only once everything has succeeded. After a failure its wts is still
    // null, which is how wts_init_halftones knows to try that plane again.
    wch->wts = ws;
    wch->cell_width = cw;
    wch->cell_height = ch;
    wch->width_padded = static_cast<int>(wp);
    wch->cell = cell;
    return 0;
}

// Compares the last bytes of a name given by length, so s needs no terminator. The length test
// comes first because a name shorter than the tail would make s + n - t point before its start.
bool ends_with(const char* s, std::size_t n, const char* tail) {
    const std::size_t t = std::strlen(tail);
    return n >= t && std::memcmp(s + n - t, tail, t) == 0;
}

}  // namespace

// The pointer refers to the global string's own storage, so it must not be kept across a call to
// wts_set_screen_folder.
const char* wts_screen_folder() { return g_screen_folder.c_str(); }
// Null is stored as an empty folder, which makes the second lookup repeat the bare name. A change
// affects only planes not yet loaded, because loaded screens are not read again until they have
// been freed.
void wts_set_screen_folder(const char* folder) { g_screen_folder = folder ? folder : ""; }

// Planes that already have a screen are skipped, so calling this for every page costs file reads
// only on the first. If plane 2 fails, planes 0 and 1 stay loaded and are released later by
// wts_free_halftones.
int wts_init_halftones(kx_device* dev, wts_cooked_halftone* wcooked, int count) {
    for (int i = 0; i < count; ++i) {
        if (wcooked[i].wts) continue;
        const int code = wts_load_halftone(dev, &wcooked[i], i);
        if (code < 0) return code;
    }
    return 0;
}

void wts_free_halftones(kx_device* dev, wts_cooked_halftone* wcooked, int count) {
    for (int i = 0; i < count; ++i) {
        kq_wts_free_screen(wcooked[i].wts);
        if (wcooked[i].cell) kq_free_object(dev->memory, wcooked[i].cell, "wts_load_halftone");
        // Clearing the entry drops both freed pointers, so a second call finds no cell to free and
        // a reopened device loads its screens afresh.
        wcooked[i] = wts_cooked_halftone{};
    }
}

// Turns one row of interleaved bytes, count per pixel, into count bit planes stored one after
// another in dst, which must hold count * ((width + 7) / 8) bytes. For width 10 each plane takes 2
// bytes. The screens must already be loaded, as wch.wts and wch.cell are used without a check.
void wts_halftone_line_8(wts_cooked_halftone* wcooked, int y, int width, int count, int x_offset, int y_offset,
                         std::uint8_t* dst, const std::uint8_t* src) {
    const int plane_bytes = (width + 7) / 8;
    for (int i = 0; i < count; ++i) {
        wts_cooked_halftone& wch = wcooked[i];
        std::uint8_t* plane = dst + static_cast<std::size_t>(i) * plane_bytes;
        std::memset(plane, 0, static_cast<std::size_t>(plane_bytes));
        int x = 0;
        while (x < width) {
            int cx = 0, cy = 0, n = 0;
            wts_get_samples(wch.wts, x + x_offset, y + y_offset, &cx, &cy, &n);
            // The run stays inside the cell row.
            n = std::clamp(n, 1, std::min(width - x, wch.cell_width - cx));
            const std::uint8_t* th = wch.cell + static_cast<std::size_t>(cy) * wch.width_padded + cx;
            const std::uint8_t* s = src + static_cast<std::size_t>(x) * count + i;
            for (int k = 0; k < n; ++k) {
                // The comparison is strict: a source value of 0 never marks, whatever the
                // threshold, and a threshold of 255 is never exceeded.
                if (s[static_cast<std::size_t>(k) * count] > th[k]) {
                    const int px = x + k;
                    // Bits fill from the high end of each byte, as PBM expects: pixel 9 sets 0x40
                    // in byte 1.
                    plane[px >> 3] |= static_cast<std::uint8_t>(0x80 >> (px & 7));
                }
            }
            x += n;
        }
    }
}

// ---- wtscmyk ------------------------------------------------------------------------------

int wtscmyk_print_page(kx_device_printer* pdev, std::FILE* file) {
    // The caller's file receives the cyan plane, and the other three files are opened here under
    // names derived from it. The name checks come before any screen is loaded or file opened, so a
    // rejected name leaves nothing to undo.
    auto* wdev = static_cast<wtscmyk_device*>(pdev);
    kx_device* dev = pdev;
    const std::size_t name_len = strnlen(pdev->fname, sizeof pdev->fname);
    if (name_len >= 256) return kq_throw(kq_error_rangecheck, "OutputFile is too long for the colorant files");
    if (!ends_with(pdev->fname, name_len, "c.pbm"))
        return kq_throw(kq_error_rangecheck, "the OutputFile name must end in \"c.pbm\"");
    // The names of the other colorants are built by changing one letter, which for a pipe would
    // start three further, altered commands.
    if (pdev->fname[0] == '|' || std::strncmp(pdev->fname, "%pipe%", 6) == 0)
        return kq_throw(kq_error_rangecheck, "the colorant files cannot go to a command");
    int code = wts_init_halftones(dev, wdev->wcooked, 4);
    if (code < 0) return code;
    const int width = dev->width, height = dev->height;
    const std::size_t raster = kx_device_raster(dev, false);
    const std::size_t plane_bytes = static_cast<std::size_t>((width + 7) / 8);
    std::vector<std::uint8_t> in(raster), planes(4 * plane_bytes);
    std::FILE* files[4] = {file, nullptr, nullptr, nullptr};
    std::string names[4];
    for (int i = 1; i < 4 && code >= 0; ++i) {
        names[i].assign(pdev->fname, name_len);
        // Five characters from the end is the "c" of "c.pbm", so "outc.pbm" gives "outm.pbm",
        // "outy.pbm" and "outk.pbm".
        names[i][name_len - 5] = "cmyk"[i];
        code = kx_device_open_output_file2(dev, names[i].c_str(), true, false, &files[i], pdev->fname_origin);
        // A null entry makes the closing loop skip a file whose open failed.
        if (code < 0) files[i] = nullptr;
    }
    for (int i = 0; i < 4 && code >= 0; ++i)
        if (std::fprintf(files[i], "P4\n%d %d\n", width, height) < 0) code = kq_error_ioerror;
    for (int y = 0; y < height && code >= 0; ++y) {
        // data starts at the local buffer, but kdev_prn_get_bits may point it at a row held
        // elsewhere, so the code below reads through data and not through in.
        std::uint8_t* data = in.data();
        code = kdev_prn_get_bits(pdev, y, in.data(), &data);
        if (code < 0) break;
        wts_halftone_line_8(wdev->wcooked, y, width, 4, static_cast<int>(dev->band_offset_x),
                            static_cast<int>(dev->band_offset_y), planes.data(), data);
        for (int i = 0; i < 4; ++i)
            if (std::fwrite(planes.data() + i * plane_bytes, 1, plane_bytes, files[i]) != plane_bytes)
                code = kq_error_ioerror;
    }
    // This runs after failures too, so whichever files were opened get closed. It starts at 1
    // because files[0] belongs to the caller. A close error is reported only when nothing failed
    // earlier.
    for (int i = 1; i < 4; ++i) {
        if (!files[i]) continue;
        const int c = kx_device_close_output_file(dev, names[i].c_str(), files[i]);
        if (code >= 0 && c < 0) code = c;
    }
    return code;
}

int wtscmyk_close_device(kx_device* dev) {
    auto* wdev = static_cast<wtscmyk_device*>(dev);
    wts_free_halftones(dev, wdev->wcooked, 4);
    return kdev_prn_close(dev);
}

// ---- wtsimdi ------------------------------------------------------------------------------

namespace {

// The CMYK of one RGB pixel, through the last colour, the cache and the link.
int wtsimdi_cmyk(wtsimdi_device* idev, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t* cmyk) {
    // The key packs the pixel into 24 bits, so it lies between 0 and 0xffffff and can never equal
    // the -1 that marks an empty slot.
    const std::int32_t key = static_cast<std::int32_t>(std::uint32_t{b} << 16 | std::uint32_t{g} << 8 | r);
    if (key == idev->last_color_key) {
        std::memcpy(cmyk, idev->last_cmyk, 4);
        return 0;
    }
    const std::uint32_t k = static_cast<std::uint32_t>(key);
    // Each colour has a single slot, and a colliding colour simply replaces the one there. For
    // pure red the key is 0xff and the index is (0x0f ^ 0 ^ 0xff) = 240, modulo the cache size.
    wtsimdi_cached_color& e = idev->color_cache[((k >> 4) ^ (k >> 8) ^ k) % wtsimdi_color_cache_size];
    if (e.color_key != key) {
        const std::uint8_t rgb[3] = {r, g, b};
        if (kqcms_transform_color(idev->link, rgb, e.cmyk, 1, nullptr) < 0) return kq_error_vmerror;
        ++idev->transforms;
        e.color_key = key;
    }
    std::memcpy(cmyk, e.cmyk, 4);
    idev->last_color_key = key;
    std::memcpy(idev->last_cmyk, e.cmyk, 4);
    return 0;
}

// Undoes whatever part of wtsimdi_open_device was completed, for both its failure paths and the
// normal close. idev->link is only a second pointer to icc_link->link, so the link is released
// once, through icc_link. Nulling the pointers makes a repeated call harmless.
void wtsimdi_release(wtsimdi_device* idev) {
    kx_device* dev = idev;
    if (idev->icc_link) {
        kqcms_release_link(idev->icc_link->link);
        kqicc_profile_reference(idev->icc_link->rgb_profile, -1);
        kqicc_profile_reference(idev->icc_link->cmyk_profile, -1);
        kq_free_object(dev->memory, idev->icc_link, "wtsimidi_close");
    }
    idev->icc_link = nullptr;
    idev->link = nullptr;
    if (idev->color_cache) kq_free_object(dev->memory, idev->color_cache, "wtsimdi_close_device(color_cache)");
    idev->color_cache = nullptr;
}

// Takes the caller's line number so that the error is reported at the step that failed and not at
// this helper.
int wtsimdi_fail(wtsimdi_device* idev, int line, const char* message) {
    wtsimdi_release(idev);
    return kq_throw_imp(__func__, "base/devices/wts/wts_device.cpp", line, 0, -1, "%s", message);
}

}  // namespace

int wtsimdi_open_device(kx_device* dev) {
    auto* idev = static_cast<wtsimdi_device*>(dev);
    kq_memory_t* mem = dev->memory;
    auto* icc = static_cast<wtsimdi_icc_link*>(kq_alloc_bytes(mem, sizeof(wtsimdi_icc_link), "wtsimdi_open_device"));
    if (!icc) return kq_throw(kq_error_vmerror, "wtsimdi_open_device");
    *icc = wtsimdi_icc_link{};
    // The block is cleared and attached to the device before anything is loaded into it, so from
    // here on wtsimdi_release can clean up a partly built link.
    idev->icc_link = icc;
    icc->rgb_profile = kqicc_get_profile_handle_file("default_rgb.icc", 15, mem);
    if (!icc->rgb_profile) return wtsimdi_fail(idev, __LINE__, "Could not create RGB input profile for WTS device");
    icc->cmyk_profile = kqicc_get_profile_handle_file("default_cmyk.icc", 16, mem);
    if (!icc->cmyk_profile) return wtsimdi_fail(idev, __LINE__, "Could not create CMYK output profile for WTS device");
    if (icc->rgb_profile->channels_in != 3) {
        // The count is copied first because the release drops this device's reference to the
        // profile, after which it may no longer be read.
        const int got = icc->rgb_profile->channels_in;
        wtsimdi_release(idev);
        return kq_throw_fmt(-1, "WTS input profile must have 3 input channels. got %d.", got);
    }
    if (icc->cmyk_profile->channels_in != 4) {
        const int got = icc->cmyk_profile->channels_in;
        wtsimdi_release(idev);
        return kq_throw_fmt(-1, "WTS output profile must have 4 output channels. got %d.", got);
    }
    const kqicc_rendering_param params{0, 8, 0};
    icc->link = kqcms_get_link(kqicc_profile_cmm_handle(icc->rgb_profile), kqicc_profile_cmm_handle(icc->cmyk_profile),
                               &params);
    if (!icc->link) return wtsimdi_fail(idev, __LINE__, "Could not create ICC link for WTS device");
    idev->link = icc->link;
    idev->color_cache = static_cast<wtsimdi_cached_color*>(kq_alloc_bytes(
        mem, sizeof(wtsimdi_cached_color) * wtsimdi_color_cache_size, "wtsimdi_open_device(color_cache)"));
    if (!idev->color_cache) {
        wtsimdi_release(idev);
        return kq_throw(kq_error_vmerror, "wtsimdi_open_device(color_cache)");
    }
    // The allocation is not assumed to be cleared, and a leftover key could match a real colour
    // and return garbage ink values.
    for (int i = 0; i < wtsimdi_color_cache_size; ++i) idev->color_cache[i].color_key = -1;
    idev->last_color_key = -1;
    idev->transforms = 0;
    const int code = kdev_prn_open(dev);
    // With the printer layer not open, the link and cache are given back here so that a failed
    // open keeps nothing.
    if (code < 0) wtsimdi_release(idev);
    return code;
}

int wtsimdi_close_device(kx_device* dev) {
    auto* idev = static_cast<wtsimdi_device*>(dev);
    wtsimdi_release(idev);
    wts_free_halftones(dev, idev->wcooked, 4);
    return kdev_prn_close(dev);
}

// Converts one row of 3-byte RGB pixels to interleaved CMYK, then halftones it into four bit
// planes in the order C, M, Y, K. The device must be open and its screens loaded, and planes must
// hold 4 * ((width + 7) / 8) bytes.
int wtsimdi_contone_get_bits(wtsimdi_device* idev, int y, const std::uint8_t* rgb, std::uint8_t* planes) {
    kx_device* dev = idev;
    const int width = dev->width;
    std::vector<std::uint8_t> cmyk;
    try {
        cmyk.resize(static_cast<std::size_t>(width) * 4);
    } catch (const std::bad_alloc&) {
        return kq_throw(kq_error_vmerror, "wtsimdi_contone_get_bits(cmyk_buffer)");
    }
    const std::uint8_t* prev = nullptr;
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = rgb + 3 * static_cast<std::size_t>(x);
        std::uint8_t* out = cmyk.data() + 4 * static_cast<std::size_t>(x);
        // A run of equal pixels copies the four bytes just written for its left neighbour,
        // avoiding even the key lookup. prev is null for the first pixel, so out - 4 never points
        // before the buffer.
        if (prev && std::memcmp(p, prev, 3) == 0) {
            std::memcpy(out, out - 4, 4);
        } else {
            const int code = wtsimdi_cmyk(idev, p[0], p[1], p[2], out);
            if (code < 0) return code;
        }
        prev = p;
    }
    wts_halftone_line_8(idev->wcooked, y, width, 4, static_cast<int>(dev->band_offset_x),
                        static_cast<int>(dev->band_offset_y), planes, cmyk.data());
    return 0;
}

int wtsimdi_print_page(kx_device_printer* pdev, std::FILE* file) {
    auto* idev = static_cast<wtsimdi_device*>(pdev);
    kx_device* dev = pdev;
    const std::size_t n = strnlen(pdev->fname, sizeof pdev->fname);
    // When output is discarded the page is still rendered, converted and halftoned in full; only
    // the writes are skipped.
    const bool discard = n > 0 && (std::strncmp(pdev->fname, "nul:", std::min<std::size_t>(n, 4)) == 0 ||
                                   std::strncmp(pdev->fname, "/dev/null", std::min<std::size_t>(n, 9)) == 0);
    int code = wts_init_halftones(dev, idev->wcooked, 4);
    if (code < 0) return code;
    const int width = dev->width, height = dev->height;
    const std::size_t plane_bytes = static_cast<std::size_t>((width + 7) / 8);
    std::vector<std::uint8_t> in(kx_device_raster(dev, false)), planes(4 * plane_bytes);
    std::vector<std::uint8_t> out(3 * 80);
    if (!discard) {
        std::fprintf(file, "P6\n%d %d\n", width, height);
        std::fprintf(file, "# Image generated by %s %ld.%02ld (device=wtsimdi)\n", kq_product, kq_revision / 100,
                     kq_revision % 100);
        std::fprintf(file, "%d\n", 255);
    }
    for (int y = 0; y < height && code >= 0; ++y) {
        std::uint8_t* data = in.data();
        code = kdev_prn_get_bits(pdev, y, in.data(), &data);
        if (code < 0) break;
        code = wtsimdi_contone_get_bits(idev, y, data, planes.data());
        if (code < 0) break;
        // Pixels are expanded and written in blocks of at most 80, the size of the out buffer. A
        // 612-pixel row takes seven full blocks and a last one of 52.
        for (int x0 = 0; x0 < width; x0 += 80) {
            const int count = std::min(80, width - x0);
            for (int k = 0; k < count; ++k) {
                const int x = x0 + k;
                const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x & 7));
                auto set = [&](int plane) { return (planes[plane * plane_bytes + (x >> 3)] & bit) != 0; };
                std::uint8_t* px = out.data() + 3 * k;
                // Black ink overrides the rest; otherwise each of C, M and Y removes its
                // complementary primary. C and Y without K give 0, 255, 0, which is green.
                if (set(3)) {
                    px[0] = px[1] = px[2] = 0;
                } else {
                    px[0] = set(0) ? 0 : 255;
                    px[1] = set(1) ? 0 : 255;
                    px[2] = set(2) ? 0 : 255;
                }
            }
            if (!discard && std::fwrite(out.data(), 3, static_cast<std::size_t>(count), file) !=
                                static_cast<std::size_t>(count))
                code = kq_error_ioerror;
        }
    }
    return code;
}

// ---- Prototypes ------------------------------------------------------------------------------

namespace {

// The 32-bit pixels hold one byte per colorant, which lets the print procedure pass rendered rows
// straight to wts_halftone_line_8 with a count of 4.
constexpr kx_device_color_info wtscmyk_info =
    kx_make_color_info(4, 4, kx_cinfo_polarity_subtractive, 32, 3, 255, 255, 256, 256, "DeviceCMYK");
constexpr kx_device_color_info wtsimdi_info =
    kx_make_color_info(3, 3, kx_cinfo_polarity_additive, 24, kx_cinfo_no_gray_index, 255, 255, 256, 256,
                       "DeviceRGB");

// The standard open procedure is kept, as this device sets up nothing until its first page. Close
// is replaced so that the screens are freed.
constexpr kx_device_procs wtscmyk_procs = [] {
    kx_device_procs p = prn_std_procs;
    p.close_device = wtscmyk_close_device;
    p.map_rgb_color = nullptr;
    p.map_color_rgb = cmyk_8bit_map_color_rgb;
    p.map_cmyk_color = cmyk_8bit_map_cmyk_color;
    p.encode_color = cmyk_8bit_map_cmyk_color;
    return p;
}();

// Both open and close are replaced, since the ICC link and colour cache must exist before a page
// is printed and be released afterwards.
constexpr kx_device_procs wtsimdi_procs = [] {
    kx_device_procs p = prn_std_procs;
    p.open_device = wtsimdi_open_device;
    p.close_device = wtsimdi_close_device;
    p.map_rgb_color = kx_default_rgb_map_rgb_color;
    p.map_color_rgb = kx_default_rgb_map_color_rgb;
    return p;
}();

}  // namespace

const wtscmyk_device kq_wtscmyk_device = [] {
    wtscmyk_device d{};
    static_cast<kx_device_printer&>(d) =
        kx_make_prn_prototype(sizeof(wtscmyk_device), "wtscmyk", 612, 792, 72, 72, wtscmyk_info, wtscmyk_procs,
                              prn_default_page_procs(wtscmyk_print_page));
    return d;
}();

const wtsimdi_device kq_wtsimdi_device = [] {
    wtsimdi_device d{};
    static_cast<kx_device_printer&>(d) =
        kx_make_prn_prototype(sizeof(wtsimdi_device), "wtsimdi", 612, 792, 72, 72, wtsimdi_info, wtsimdi_procs,
                              prn_default_page_procs(wtsimdi_print_page));
    // Zero would be the key of black, and the zeroed last_cmyk beside it would then be returned as
    // black's ink values.
    d.last_color_key = -1;
    return d;
}();

}  // namespace corvane
