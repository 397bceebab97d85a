// The colour-management module: the only place the ICC layer talks to Little
// CMS.  It opens and describes profiles, builds transforms ("links") between
// them and runs them on one colour or on a pixel buffer.
//
// Every Little CMS object lives in one private library context whose memory
// goes to the system allocator and whose error handler swallows the library's
// complaints, so failures surface only as absent handles or links.
//
// A link is shared by every thread that draws.  Its transforms are never
// changed after creation: a link keeps one transform per pair of sample
// formats (16-bit samples first, others made on first use), so threads using
// different formats at once never disturb each other.
#pragma once

#include <cstdint>

namespace corvane {

struct kqicc_rendering_param;

using kqcms_profile_t = void*;   // an open profile, opaque
struct kqcms_link;               // a link with its per-format transforms

// ---- Profiles -----------------------------------------------------------------

// Opens a profile from memory (the data is copied by the library); none when
// absent or refused.
kqcms_profile_t kqcms_get_profile_handle_mem(const std::uint8_t* data, std::uint32_t size);
// Opens a profile file (mode "r").
kqcms_profile_t kqcms_get_profile_handle_file(const char* file_name);
void kqcms_release_profile(kqcms_profile_t profile);

// Channels of the profile's colour space and of its connection space.
int kqcms_get_input_channel_count(kqcms_profile_t profile);
int kqcms_get_output_channel_count(kqcms_profile_t profile);
// Data-space code: 0 gray, 1 RGB, 2 CMYK, 3 other, 4 XYZ, 5 Lab.
int kqcms_get_profile_data_space(kqcms_profile_t profile);
// Entries of the profile's colorant table; 0 without one.
int kqcms_get_numberclrtnames(kqcms_profile_t profile);
// The name of colorant k (copied into `name`, at most `size` bytes with the
// terminating zero) and its length; -1 past the table's end or without one.
int kqcms_get_clrtname(kqcms_profile_t profile, int k, char* name, int size);

// ---- Links ----------------------------------------------------------------------

// A link from src to dst (or to src's connection space when dst is none) with
// 16-bit samples, the parameters' rendering intent, high-resolution
// precalculation and black-point compensation.  None when refused.
kqcms_link* kqcms_get_link(kqcms_profile_t src, kqcms_profile_t dst, const kqicc_rendering_param* params);
// The colours of a link from src to dst (made as kqcms_get_link makes it)
// at the corners of src's space, where every 16-bit input sample is 0 or
// 65535, evaluated without building the link: at a corner the link's sampled
// table holds exactly what the profiles give there, so the profiles' own
// conversion, which costs no sampling, gives the same values.  Corner c
// (bit i set: input i is 65535) goes to out[c * stride ...], the channels
// past dst's zero.  The number of input channels, or -1 when src has more
// than four, dst has more than `stride`, or no conversion can be made.
int kqcms_corner_colors(kqcms_profile_t src, kqcms_profile_t dst, const kqicc_rendering_param* params,
                        std::uint16_t* out, int stride);
// Deletes the link and all its transforms; none does nothing.
void kqcms_release_link(kqcms_link* link);
// Channels on each side of a link.
int kqcms_link_input_channels(const kqcms_link* link);
int kqcms_link_output_channels(const kqcms_link* link);

// One pixel.  `bytes` is the size of a sample, 1 or 2; -15 for any other
// size, and -1 when no transform for that size can be made.  The context
// argument is not used.
int kqcms_transform_color(kqcms_link* link, const void* input, void* output, int bytes, void* context);

// A pixel-buffer description.
struct kqicc_bufferdesc {
    std::uint8_t channels;
    std::uint8_t bytes_per_channel;
    int has_alpha;
    int alpha_first;     // carried, not used by the transform
    int little_endian;   // always 1
    int planar;
    int plane_stride;    // bytes between planes
    int row_stride;      // bytes between rows
    int rows;
    int row_pixels;
};
void kqicc_init_buffer(kqicc_bufferdesc* desc, int channels, int bytes_per_channel, int has_alpha,
                       int alpha_first, int planar, int plane_stride, int row_stride, int rows,
                       int row_pixels);
// Transforms a buffer (row by row, each side advancing by its own row stride;
// planar buffers plane by plane).  0; -15 for a description that does not
// fit the link (channel counts, sizes, strides); -1 when no transform for the
// formats can be made.
int kqcms_transform_color_buffer(kqcms_link* link, const kqicc_bufferdesc* input_desc,
                                 const kqicc_bufferdesc* output_desc, const void* input, void* output);

// ---- Unshared transforms --------------------------------------------------

// A proofing link with 8-bit samples (absolute colorimetric proofing, soft
// proofing and gamut check).
kqcms_link* kqcms_get_link_proof(kqcms_profile_t src, kqcms_profile_t dst, kqcms_profile_t proof,
                                 const kqicc_rendering_param* params);
// A link from the named colours of `src` (one 16-bit index) to 16-bit device
// values of dst, perceptual; soft proofing through `proof` when given.  Every
// given profile is closed.  0 or -1 (*link_out none).
int kqcms_get_name2device_link(kqcms_link** link_out, kqcms_profile_t src, kqcms_profile_t dst,
                               kqcms_profile_t proof);
// Looks the name up in the link's named colours and transforms its index into
// device_values (16-bit).  0 or -1.
int kqcms_transform_named_color(kqcms_link* link, const char* colour_name, std::uint16_t* device_values);

// Installs the error handler (the context is made on first use anyway).
void kqcms_create();
void kqcms_destroy();

}  // namespace corvane
