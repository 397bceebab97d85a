// The distiller-family layer shared by the PDF writer (in both its PDF and
// PostScript modes) and the PostScript writer: the output language version
// and font capabilities, the distiller parameter block with its reporting
// and checking through get_params / put_params, the path, line-state and
// colour operators the writers install as their vector procedures, and the
// binary writer (a chain of encoding filters in front of the output).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/devices/vector/vector_device.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "base/stream/stream.h"

namespace corvane {

struct stream_DCT_state;
struct kq_composite_t;

// ---- Image parameters -------------------------------------------------------

// Longest AutoFilterStrategy name kept (longer names are refused).
inline constexpr int psdf_strategy_name_max = 31;

// One row of a filter table: the name, its encoder and the lowest
// language_version that may use it.
struct psdf_image_filter_name {
    const char* pname;
    const stream_template* templat;
    int min_version;
};
extern const psdf_image_filter_name Poly_filters[];   // ended by a null name
extern const psdf_image_filter_name Mono_filters[];

// DownsampleType values.
enum : int { ds_Average = 0, ds_Bicubic = 1, ds_Subsample = 2 };

struct image_params {
    kq_c_param_list* ACSDict;   // DCTEncode parameters for the lossy choice, or none
    int AntiAlias;
    int AutoFilter;
    int Depth;                  // -1: the image's own depth
    kq_c_param_list* Dict;      // parameters of Filter, or none
    int Downsample;
    float DownsampleThreshold;
    int DownsampleType;
    int Encode;
    const char* Filter;         // a name of the class's filter table, or none
    int Resolution;
    // AutoFilterStrategy is kept in the form it was given: an integer or a
    // name (is_name 1, the name in strategy_name).
    int AutoFilterStrategy_is_name;
    int AutoFilterStrategy;
    char strategy_name[psdf_strategy_name_max + 1];
    const stream_template* filter_class;
};
static_assert(std::is_trivially_copyable_v<image_params>);

// ---- The distiller parameter block -------------------------------------------

// A list of font names (AlwaysEmbed, NeverEmbed).  Each element's bytes are
// owned by the list.
struct psdf_name_array {
    kq_param_string* data;
    std::uint32_t size;
    int persistent;
};

enum : int { arp_None = 0, arp_All = 1, arp_PageByPage = 2 };
enum : int { binding_Left = 0, binding_Right = 1 };
enum : int { ri_Default = 0, ri_Perceptual, ri_Saturation, ri_RelativeColorimetric,
             ri_AbsoluteColorimetric };
enum : int { ccs_LeaveColorUnchanged = 0, ccs_UseDeviceDependentColor,
             ccs_UseDeviceIndependentColor, ccs_UseDeviceIndependentColorForImages, ccs_sRGB,
             ccs_CMYK, ccs_Gray };
enum : int { tfi_Preserve = 0, tfi_Apply = 1, tfi_Remove = 2 };
enum : int { ucrbg_Preserve = 0, ucrbg_Remove = 1 };
enum : int { cefp_OK = 0, cefp_Warning = 1, cefp_Error = 2 };

struct distiller_params {
    int ASCII85EncodePages;
    int AutoRotatePages;
    int Binding;
    int CompressPages;
    int DefaultRenderingIntent;
    int DetectBlends;
    int DoThumbnails;
    std::int64_t ImageMemory;
    int LockDistillerParams;
    int LZWEncodePages;
    int OPM;
    int PreserveOPIComments;
    int UseFlateCompression;
    kq_param_string CalCMYKProfile;   // owned bytes, or empty
    kq_param_string CalGrayProfile;
    kq_param_string CalRGBProfile;
    kq_param_string sRGBProfile;
    int ColorConversionStrategy;
    int PreserveHalftoneInfo;
    int PreserveOverprintSettings;
    int TransferFunctionInfo;
    int UCRandBGInfo;
    image_params ColorImage;
    int ConvertCMYKImagesToRGB;
    int ConvertImagesToIndexed;
    image_params GrayImage;
    image_params MonoImage;
    psdf_name_array AlwaysEmbed;
    psdf_name_array NeverEmbed;
    int CannotEmbedFontPolicy;
    int EmbedAllFonts;
    int MaxSubsetPct;
    int SubsetFonts;
};
static_assert(std::is_trivially_copyable_v<distiller_params>);

// The initial block; `ps` gives the PostScript writer's (ASCII85EncodePages
// true).
distiller_params psdf_initial_distiller_params(bool ps);

// ---- The device record ----------------------------------------------------------

struct kx_device_psdf : kx_device_vector {
    int language_version;      // 3010 PDF writer, 2000 PostScript writer
    int binary_allowed;
    int cff_fonts_allowed;
    int HaveTrueTypes;
    int HaveCIDSystem;
    double CompatibilityLevel;
    distiller_params params;
};
static_assert(std::is_trivially_copyable_v<kx_device_psdf>);
extern const kq_struct_type_t st_device_psdf;   // "kx_device_psdf"

// Language versions.
inline constexpr int psdf_version_level1 = 1000;
inline constexpr int psdf_version_level2 = 2000;
inline constexpr int psdf_version_level2_with_TT = 2010;
inline constexpr int psdf_version_ll3 = 3010;

// Sets the distiller fields as a prototype does: language_version,
// binary_allowed, fonts allowed, CompatibilityLevel 1.3 and the initial
// parameter block.
void psdf_init_device(kx_device_psdf* pdev, int language_version, bool binary_allowed);
// Frees everything the parameter block owns (profile strings, image
// dictionaries, font lists) and resets it to the initial block.
void psdf_release_params(kx_device_psdf* pdev);

// ---- Parameters (psdf_params.cpp) ---------------------------------------------

int kdev_psdf_get_params(kx_device* dev, kq_param_list* plist);
int kdev_psdf_put_params(kx_device* dev, kq_param_list* plist);

// Validators of image dictionaries.
int psdf_DCT_put_params(kq_param_list* plist, stream_state* st);
int psdf_CF_put_params(kq_param_list* plist, stream_state* st);

// ---- Operators (psdf_ops.cpp) ----------------------------------------------------

int psdf_setlinewidth(kx_device_vector* vdev, double width);
int psdf_setlinecap(kx_device_vector* vdev, kq_line_cap cap);
int psdf_setlinejoin(kx_device_vector* vdev, kq_line_join join);
int psdf_setmiterlimit(kx_device_vector* vdev, double limit);
int psdf_setdash(kx_device_vector* vdev, const float* pattern, std::uint32_t count, double offset);
int psdf_setflat(kx_device_vector* vdev, double flatness);
int psdf_setlogop(kx_device_vector* vdev, kq_logical_operation lop, kq_logical_operation diff);
int psdf_beginpath(kx_device_vector* vdev, vector_path_type type);
int psdf_moveto(kx_device_vector* vdev, double x0, double y0, double x, double y,
                vector_path_type type);
int psdf_lineto(kx_device_vector* vdev, double x0, double y0, double x, double y,
                vector_path_type type);
int psdf_curveto(kx_device_vector* vdev, double x0, double y0, double x1, double y1, double x2,
                 double y2, double x3, double y3, vector_path_type type);
int psdf_closepath(kx_device_vector* vdev, double x0, double y0, double x_start, double y_start,
                   vector_path_type type);
int psdf_dorect(kx_device_vector* vdev, fixed x0, fixed y0, fixed x1, fixed y1,
                vector_path_type type);

// The six operator names of a colour family: gray, RGB, CMYK, colour
// space, colour, colour with pattern.
struct psdf_set_color_commands_t {
    const char* setgray;
    const char* setrgbcolor;
    const char* setcmykcolor;
    const char* setcolorspace;
    const char* setcolor;
    const char* setcolorn;
};
extern const psdf_set_color_commands_t psdf_set_fill_color_commands;
extern const psdf_set_color_commands_t psdf_set_stroke_color_commands;

int psdf_set_color(kx_device_vector* vdev, const kx_device_color* pdc,
                   const psdf_set_color_commands_t* ppscc);
kx_color_index psdf_adjust_color_index(kx_device_vector* vdev, kx_color_index color);
double psdf_round(double value, int precision, int radix);

// ---- The binary writer (psdf_binary.cpp) ---------------------------------------

struct psdf_binary_writer {
    kq_memory_t* memory;
    stream* target;          // where the data finally go
    stream* strm;            // head of the chain: where the caller writes
    kx_device_psdf* dev;
};
extern const kq_struct_type_t st_psdf_binary_writer;   // "psdf_binary_writer"

int psdf_begin_binary(kx_device_psdf* pdev, psdf_binary_writer* pbw);
int psdf_encode_binary(psdf_binary_writer* pbw, const stream_template* templat, stream_state* ss);
int psdf_CFE_binary(psdf_binary_writer* pbw, int w, int h, bool invert);
int psdf_DCT_filter(kq_param_list* plist, stream_state* st, int Columns, int Rows, int Colors,
                    psdf_binary_writer* pbw);
int psdf_end_binary(psdf_binary_writer* pbw);

int psdf_get_bits(kx_device* dev, int y, std::uint8_t* data, std::uint8_t** actual_data);
int psdf_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                            kq_int_rect** unread);
// Absorbs the overprint compositor; others go to the default procedure.
int psdf_create_compositor(kx_device* dev, kx_device** pcdev, const kq_composite_t* pcte,
                           kq_imager_state* pis, kq_memory_t* memory, kx_device* cdev);

}  // namespace corvane
