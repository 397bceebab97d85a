// Image devices made from a palette and a matrix: the depth comes from the
// palette's size, the resolution and imaging box from the matrix.
#include "base/device/word_image.h"

#include <cmath>
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"

namespace corvane {

namespace {

// Frees a palette that the device owns (the device's own finalize hook).
void free_owned_palette(kx_device* dev) {
    auto* mdev = static_cast<kx_device_memory*>(dev);
    if (mdev->palette.data && dev->memory)
        kq_free_object(dev->memory, const_cast<std::uint8_t*>(mdev->palette.data),
                       "kq_makeimagedevice(palette)");
    mdev->palette = {nullptr, 0};
}

struct palette_form {
    int depth;
    int entries;          // 0 for true colour
    int bytes_per_entry;  // 1 gray, 3 RGB
};

bool form_of(int colors_size, palette_form* f) {
    switch (colors_size) {
    case 2: *f = {1, 2, 1}; return true;
    case 4: *f = {2, 4, 1}; return true;
    case 16: *f = {4, 16, 1}; return true;
    case 256: *f = {8, 256, 1}; return true;
    case 6: *f = {1, 2, 3}; return true;
    case 12: *f = {2, 4, 3}; return true;
    case 48: *f = {4, 16, 3}; return true;
    case 768: *f = {8, 256, 3}; return true;
    case -16: *f = {16, 0, 0}; return true;
    case -24: *f = {24, 0, 0}; return true;
    case -32: *f = {32, 0, 0}; return true;
    default: return false;
    }
}

// Entry i of the palette as RGB.
void entry_rgb(const std::uint8_t* colors, const palette_form& f, int i, std::uint8_t rgb[3]) {
    if (f.bytes_per_entry == 1) {
        rgb[0] = rgb[1] = rgb[2] = colors[i];
    } else {
        std::memcpy(rgb, colors + 3 * i, 3);
    }
}

// Black and white must be present, and every corner of the RGB cube when
// any entry is not gray.  Sets *all_gray.
bool palette_ok(const std::uint8_t* colors, const palette_form& f, bool* all_gray) {
    unsigned corners = 0;   // bit r*4 + g*2 + b for each corner found
    *all_gray = true;
    for (int i = 0; i < f.entries; ++i) {
        std::uint8_t c[3];
        entry_rgb(colors, f, i, c);
        if (c[0] != c[1] || c[1] != c[2]) *all_gray = false;
        bool corner = true;
        for (int k = 0; k < 3; ++k) corner = corner && (c[k] == 0 || c[k] == 255);
        if (corner) corners |= 1u << ((c[0] & 4) | (c[1] & 2) | (c[2] & 1));
    }
    if (!(corners & 1u) || !(corners & 0x80u)) return false;
    return *all_gray || corners == 0xffu;
}

}  // namespace

int kq_initialize_wordimagedevice(kx_device_memory* new_dev, const kq_matrix* pmat, int width,
                                  int height, const std::uint8_t* colors, int colors_size,
                                  bool word_oriented, bool page_device, kq_memory_t* memory) {
    palette_form f;
    if (!form_of(colors_size, &f) || width < 0 || height < 0) return kq_error_rangecheck;
    if (f.entries > 0 && !colors) return kq_error_rangecheck;
    // A word-oriented 1-bit device has its own prototype outside the tables.
    const kx_device_memory* proto =
        word_oriented ? (f.depth == 1 ? &mem_mono_word_device : kdev_mem_word_device_for_bits(f.depth))
                      : kdev_mem_device_for_bits(f.depth);
    if (!proto) return kq_error_rangecheck;
    bool all_gray = true;
    if (f.entries > 0 && !palette_ok(colors, f, &all_gray)) return kq_error_rangecheck;

    // A scale, or a scale with the axes exchanged; nothing singular.
    double xres, yres;
    if (pmat->xy == 0 && pmat->yx == 0) {
        xres = std::fabs(pmat->xx) * 72;
        yres = std::fabs(pmat->yy) * 72;
    } else if (pmat->xx == 0 && pmat->yy == 0) {
        xres = std::fabs(pmat->yx) * 72;
        yres = std::fabs(pmat->xy) * 72;
    } else {
        return kq_error_undefinedresult;
    }
    if (!(xres > 0) || !(yres > 0)) return kq_error_undefinedresult;
    const kq_rect device_box = {{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
    kq_rect image_box;
    int code = kq_bbox_transform_inverse(&device_box, pmat, &image_box);
    if (code < 0) return code;

    std::uint8_t* palette = nullptr;
    if (f.depth > 1 && f.entries > 0) {
        palette = static_cast<std::uint8_t*>(
            kq_alloc_bytes(memory, static_cast<std::uint32_t>(3 * f.entries),
                           "kq_makeimagedevice(palette)"));
        if (!palette) return kq_error_vmerror;
        for (int i = 0; i < f.entries; ++i) entry_rgb(colors, f, i, palette + 3 * i);
    }

    kq_make_mem_device(new_dev, proto, memory, page_device ? 1 : -1, nullptr);
    if (f.depth == 1) {
        // Pixel 0 is the first entry: white unless that entry is black.
        std::uint8_t first[3];
        entry_rgb(colors, f, 0, first);
        kdev_mem_mono_set_inverted(new_dev, first[0] | first[1] | first[2]);
    } else if (palette) {
        new_dev->palette = {palette, static_cast<std::uint32_t>(3 * f.entries)};
        new_dev->finalize = free_owned_palette;
        if (all_gray) {
            new_dev->color_info.num_components = 1;
            new_dev->color_info.max_color = 0;
            new_dev->color_info.dither_colors = 0;
            new_dev->color_info.gray_index = 0;
        }
    }
    kx_device_retain(new_dev, true);
    new_dev->initial_matrix = *pmat;
    new_dev->HWResolution[0] = new_dev->MarginsHWResolution[0] = static_cast<float>(xres);
    new_dev->HWResolution[1] = new_dev->MarginsHWResolution[1] = static_cast<float>(yres);
    kx_device_set_width_height(new_dev, width, height);
    new_dev->ImagingBBox[0] = static_cast<float>(image_box.p.x);
    new_dev->ImagingBBox[1] = static_cast<float>(image_box.p.y);
    new_dev->ImagingBBox[2] = static_cast<float>(image_box.q.x);
    new_dev->ImagingBBox[3] = static_cast<float>(image_box.q.y);
    new_dev->ImagingBBox_set = 1;
    new_dev->is_open = 0;
    new_dev->bitmap_allocator = memory;
    return 0;
}

int kq_makewordimagedevice(kx_device** pnew_dev, const kq_matrix* pmat, int width, int height,
                           const std::uint8_t* colors, int colors_size, bool word_oriented,
                           bool page_device, kq_memory_t* memory) {
    *pnew_dev = nullptr;
    auto* dev = kq_alloc_struct_object<kx_device_memory>(memory, &st_device_memory,
                                                         "kq_makeimagedevice(device)");
    if (!dev) return kq_error_vmerror;
    const int code = kq_initialize_wordimagedevice(dev, pmat, width, height, colors, colors_size,
                                                   word_oriented, page_device, memory);
    if (code < 0) {
        // Never initialised: nothing to finalize but the empty record.
        kq_free_object(memory, dev, "kq_makeimagedevice(device)");
        return code;
    }
    *pnew_dev = dev;
    return 0;
}

}  // namespace corvane
