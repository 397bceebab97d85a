// Monochrome PCL raster drivers for HP LaserJet and DeskJet printers and
// compatibles.  One page writer, dljet_mono_print_page_copies, serves every
// model; a model passes its page-initialisation strings, its resolution and
// a set of feature flags.
//
//   "ljet4"    LaserJet 4, 600 dpi, modes 2 and 3 per row      listed
//   "djet500"  DeskJet 500, 300 dpi                            listed
//   "deskjet", "laserjet", "ljetplus", "ljet2p", "ljet3", "ljet3d", "ljet4d",
//   "fs600", "lp2563", "oce9050", "ljet4pjl"                   not listed
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/devices/printer.h"

namespace corvane {

// The printer record of every model but "ljet4pjl".
struct hpjet_printer : kx_device_printer {
    int MediaPosition;        // input tray
    bool MediaPosition_set;
    bool ManualFeed;
    bool ManualFeed_set;
    bool Tumble;              // duplex bound on the short edge
};
static_assert(std::is_trivially_copyable_v<hpjet_printer>);

// Feature flags of a model.
inline constexpr int HPF_MOVE_DOWN = 1;        // blank rows skipped with "\033*p+%dY"
inline constexpr int HPF_SKIP_ROWS = 2;        // blank rows skipped with "\033*b%dY"
inline constexpr int HPF_SKIP_ROWS_SEED = 4;   // the same, which also clears the seed row
inline constexpr int HPF_MODE2 = 8;            // rows in mode 2
inline constexpr int HPF_MODE2_3 = 16;         // each row in mode 2 or 3, the shorter
inline constexpr int HPF_END_RESETS = 32;      // "\033*rB" resets the page set-up
inline constexpr int HPF_DUPLEX = 64;          // prints both sides
inline constexpr int HPF_PAPER_SIZE = 128;     // "\033&l%dA"
inline constexpr int HPF_COPIES = 256;         // "\033&l%dX" makes the copies
inline constexpr int HPF_PJL = 512;            // the job starts in PJL
inline constexpr int HPF_ANY_SPACING = HPF_MOVE_DOWN | HPF_SKIP_ROWS | HPF_SKIP_ROWS_SEED;

extern const hpjet_printer kq_ljet4_device;
extern const hpjet_printer kq_djet500_device;
extern const hpjet_printer kq_deskjet_device;
extern const hpjet_printer kq_laserjet_device;
extern const hpjet_printer kq_ljetplus_device;
extern const hpjet_printer kq_ljet2p_device;
extern const hpjet_printer kq_ljet3_device;
extern const hpjet_printer kq_ljet3d_device;
extern const hpjet_printer kq_ljet4d_device;
extern const hpjet_printer kq_fs600_device;
extern const hpjet_printer kq_lp2563_device;
extern const hpjet_printer kq_oce9050_device;
extern const kx_device_printer kq_ljet4pjl_device;

// Device procedures.
int hpjet_open(kx_device* dev);
int hpjet_close(kx_device* dev);
int ljet4pjl_close(kx_device* dev);
int hpjet_get_params(kx_device* dev, kq_param_list* plist);
int hpjet_put_params(kx_device* dev, kq_param_list* plist);

// base followed by the paper source ("\033&l%dH") when one is chosen:
// 2 for manual feed, else MediaPosition when set and not negative.
inline constexpr int hpjet_init_base_size = 60;
inline constexpr int hpjet_init_size = 80;
void hpjet_make_init(const kx_device_printer* pdev, char buffer[hpjet_init_size],
                     const char* base);

// Model routines.
int ljet4_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int djet500_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int djet_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljetplus_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet2p_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet3_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet3d_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet4d_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int fs600_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int lp2563_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int oce9050_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);
int ljet4pjl_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies);

// The page writer of every model.  odd_page_init sets up front sides (and
// every page of a simplex job), even_page_init back sides.
int dljet_mono_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies,
                                 int dots_per_inch, int features, const char* odd_page_init,
                                 const char* even_page_init, bool tumble);
int dljet_mono_print_page(kx_device_printer* pdev, std::FILE* file, int dots_per_inch,
                          int features, const char* init);

}  // namespace corvane
