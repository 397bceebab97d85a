// Configure image data: the configuration record (`pcl_cid_data_t`) that
// ESC*v#W, ESC*r#U and HP-GL/2's IN produce, its byte forms, and the colour
// commands of the same family (viewing illuminant, colour components,
// assign colour index).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corvane {

struct pcl_state_t;
struct pcl_args_t;

enum pcl_cspace_type_t : int {
    pcl_cspace_White = -1,    // the erase space (gray), never configured
    pcl_cspace_RGB = 0,
    pcl_cspace_CMY = 1,
    pcl_cspace_Colorimetric = 2,
    pcl_cspace_CIELab = 3,
    pcl_cspace_LumChrom = 4,
    pcl_cspace_num = 5,       // also "the requested space stands unchanged"
};

enum pcl_encoding_type_t : int {
    pcl_penc_indexed_by_plane = 0,
    pcl_penc_indexed_by_pixel = 1,
    pcl_penc_direct_by_plane = 2,
    pcl_penc_direct_by_pixel = 3,
};

struct pcl_cid_hdr_t {
    std::uint8_t cspace;
    std::uint8_t encoding;
    std::uint8_t bits_per_index;
    std::uint8_t bits_per_primary[3];
};

// Long forms.  Device references are 16-bit signed; the rest single floats.
struct pcl_cid_dev_long_t {
    std::int16_t white_ref[3];
    std::int16_t black_ref[3];
};
struct pcl_cid_col_long_t {
    float chroma[8];       // x, y of red, green, blue and white
    float nonlin[6];       // gamma, gain per primary
    float minmax[6];       // minimum, maximum per primary (divided by 255)
};
struct pcl_cid_Lab_long_t {
    float minmax[6];       // L*, a*, b*
};
struct pcl_cid_lum_long_t {
    float matrix[9];
    float minmax[6];
    float chroma[8];
    float nonlin[6];
};

struct pcl_cid_data_t {
    std::uint16_t len;               // 6: short form; more: long form
    std::uint8_t original_cspace;    // 5, or 0/1 when replaced by colorimetric RGB
    pcl_cid_hdr_t u_hdr;
    union {
        pcl_cid_dev_long_t dev;
        pcl_cid_col_long_t col;
        pcl_cid_Lab_long_t lab;
        pcl_cid_lum_long_t lum;
    } u;
};
static_assert(std::is_trivially_copyable_v<pcl_cid_data_t>);

// The sizes of the long forms by colour space (device 18, colorimetric 86,
// CIE L*a*b* 30, luminance-chrominance 122).
inline constexpr std::uint16_t pcl_cid_long_size[pcl_cspace_num] = {18, 18, 86, 30, 122};

inline int pcl_cid_get_cspace(const pcl_cid_data_t* p) { return p->u_hdr.cspace; }
inline int pcl_cid_get_encoding(const pcl_cid_data_t* p) { return p->u_hdr.encoding; }
inline int pcl_cid_get_bits_per_index(const pcl_cid_data_t* p) { return p->u_hdr.bits_per_index; }
inline int pcl_cid_get_bits_per_primary(const pcl_cid_data_t* p, int i) { return p->u_hdr.bits_per_primary[i]; }
inline bool pcl_cid_is_long(const pcl_cid_data_t* p) { return p->len > 6; }

// Installs a configuration of n data bytes in the current palette: the
// steps of configure image data.  0 also when the data is ignored; a
// negative code from building the colour space.
int pcl_cid_install(pcl_state_t* pcs, const std::uint8_t* data, std::size_t n, bool fixed, bool gl2);

// The short form HP-GL/2's IN installs (colour, or monochrome under PCL5E).
int pcl_cid_IN(pcl_state_t* pcs);

// Commands.
int pcl_configure_image_data(pcl_args_t* args, pcl_state_t* pcs);   // ESC*v#W
int pcl_simple_color_space(pcl_args_t* args, pcl_state_t* pcs);     // ESC*r#U
int set_view_illuminant(pcl_args_t* args, pcl_state_t* pcs);        // ESC*i#W
int set_color_comp_1(pcl_args_t* args, pcl_state_t* pcs);           // ESC*v#A
int set_color_comp_2(pcl_args_t* args, pcl_state_t* pcs);           // ESC*v#B
int set_color_comp_3(pcl_args_t* args, pcl_state_t* pcs);           // ESC*v#C
int assign_color_index(pcl_args_t* args, pcl_state_t* pcs);         // ESC*v#I

void pcl_cid_do_reset(pcl_state_t* pcs, int type);
void color_do_reset(pcl_state_t* pcs, int type);

}  // namespace corvane
