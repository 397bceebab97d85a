// HP LaserJet and DeskJet drivers: the models, their parameters and the
// page writer they share.
//
// A page is read row by row; trailing white is trimmed in whole 8-byte
// words, runs of blank rows are skipped with the model's spacing command,
// and each row goes out raw, in mode 2, or in whichever of modes 2 and 3 is
// shorter (a mode change costs the 5 bytes of "\033*b#M").
#include "base/devices/pcl/hp_jet.h"

#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_mgmt.h"
#include "base/devices/pcl/pcl_drivers.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// Defines monochrome PCL printers as constant prototypes and turns their pages into PCL. A
// prototype ties a procedure table to a model routine, which formats the set-up strings and hands
// them, with a resolution and a feature mask, to dljet_mono_print_page_copies. Parameters stored
// by hpjet_put_params reach the page through those strings and the tumble argument; hpjet_open
// settles margins and duplex first. PageCount links the calls: zero makes the writer start the
// job, odd values mark back sides, and hpjet_close ends a job that printed something. The cast
// here holds for hpjet_printer devices, so ljet4pjl, a plain kx_device_printer, must stay off
// every path that uses it.
hpjet_printer* hpjet_of(kx_device_printer* pdev) { return static_cast<hpjet_printer*>(pdev); }

// The whole name has to match, so "ljet3" is not taken for "ljet3d". Renaming a prototype changes
// what hpjet_open does with it.
bool named(const kx_device* dev, const char* name) { return std::strcmp(dev->name, name) == 0; }

// ---- Prototypes --------------------------------------------------------------------

constexpr kx_device_color_info hpjet_color_info =
    kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray");

// The parameter procedures here reach fields that hpjet_printer adds, so this table may be given
// to devices of that type alone.
constexpr kx_device_procs prn_hp_procs = {
    .open_device = hpjet_open,                               // open_device
    .output_page = kdev_prn_output_page,                     // output_page
    .close_device = hpjet_close,                             // close_device
    .map_rgb_color = kx_default_b_w_map_rgb_color,           // map_rgb_color
    .map_color_rgb = kx_default_b_w_map_color_rgb,           // map_color_rgb
    .get_params = hpjet_get_params,                          // get_params
    .put_params = hpjet_put_params,                          // put_params
    .get_page_device = kx_page_device_get_page_device,       // get_page_device
};

// Differs from the table above in the close, which has its own trailer, and in the stock parameter
// procedures, which need no more than a kx_device_printer.
constexpr kx_device_procs prn_ljet4pjl_procs = {
    .open_device = hpjet_open,                               // open_device
    .output_page = kdev_prn_output_page,                     // output_page
    .close_device = ljet4pjl_close,                          // close_device
    .map_rgb_color = kx_default_b_w_map_rgb_color,           // map_rgb_color
    .map_color_rgb = kx_default_b_w_map_color_rgb,           // map_color_rgb
    .get_params = kdev_prn_get_params,                       // get_params
    .put_params = kdev_prn_put_params,                       // put_params
    .get_page_device = kx_page_device_get_page_device,       // get_page_device
};

// print_page is one copy through the model routine.
constexpr prn_page_procs hpjet_page_procs(int (*copies)(kx_device_printer*, std::FILE*, int)) {
    prn_page_procs p = prn_default_page_procs(kx_print_page_single_copy);
    p.print_page_copies = copies;
    return p;
}

// A model on a page of w x h points at dpi, its origin at (mx, my) pixels.
constexpr kx_device_printer make_hp_base(std::int32_t size, const char* name,
                                         const kx_device_procs& procs, float dpi,
                                         int (*copies)(kx_device_printer*, std::FILE*, int),
                                         float mx, float my, int w_pt = 612, int h_pt = 792) {
    // Points become pixels by dpi / 72, rounded to nearest: letter at 600 dpi is 5100 x 6600. size
    // has to be that of the complete device type, which is why make_hp passes
    // sizeof(hpjet_printer) and ljet4pjl the size of the plain printer.
    kx_device_printer d = kx_make_prn_prototype(
        size, name, static_cast<int>(static_cast<float>(w_pt) * dpi / 72.0f + 0.5f),
        static_cast<int>(static_cast<float>(h_pt) * dpi / 72.0f + 0.5f), dpi, dpi,
        hpjet_color_info, procs, hpjet_page_procs(copies));
    d.Margins[0] = mx;
    d.Margins[1] = my;
    return d;
}

constexpr hpjet_printer make_hp(const char* name, float dpi,
                                int (*copies)(kx_device_printer*, std::FILE*, int), float mx,
                                float my, int w_pt = 612, int h_pt = 792) {
    // The assignment fills the base part alone; the fields hpjet_printer adds keep the zero values
    // from d{}.
    hpjet_printer d{};
    static_cast<kx_device_printer&>(d) = make_hp_base(sizeof(hpjet_printer), name, prn_hp_procs,
                                                      dpi, copies, mx, my, w_pt, h_pt);
    return d;
}

}  // namespace

const hpjet_printer kq_ljet4_device = make_hp("ljet4", 600, ljet4_print_page_copies, 0, 0);
const hpjet_printer kq_djet500_device = make_hp("djet500", 300, djet500_print_page_copies, 0, 0);
const hpjet_printer kq_deskjet_device = make_hp("deskjet", 300, djet_print_page_copies, 0, 0);
const hpjet_printer kq_laserjet_device = make_hp("laserjet", 300, ljet_print_page_copies, -15, -75);
const hpjet_printer kq_ljetplus_device =
    make_hp("ljetplus", 300, ljetplus_print_page_copies, -15, -75);
const hpjet_printer kq_ljet2p_device = make_hp("ljet2p", 300, ljet2p_print_page_copies, -75, 0);
const hpjet_printer kq_ljet3_device = make_hp("ljet3", 300, ljet3_print_page_copies, -60, -75);
const hpjet_printer kq_ljet3d_device = make_hp("ljet3d", 300, ljet3d_print_page_copies, -60, -75);
const hpjet_printer kq_ljet4d_device = make_hp("ljet4d", 600, ljet4d_print_page_copies, 0, 0);
const hpjet_printer kq_fs600_device = make_hp("fs600", 600, fs600_print_page_copies, -138, -24);
const hpjet_printer kq_lp2563_device = make_hp("lp2563", 300, lp2563_print_page_copies, 0, 0);
// 1728 points are 24 inches, so the default page is 9600 pixels square at 400 dpi.
const hpjet_printer kq_oce9050_device =
    make_hp("oce9050", 400, oce9050_print_page_copies, 0, 0, 1728, 1728);
const kx_device_printer kq_ljet4pjl_device =
    make_hp_base(sizeof(kx_device_printer), "ljet4pjl", prn_ljet4pjl_procs, 600,
                 ljet4pjl_print_page_copies, 0, 0);

// ---- Device procedures -------------------------------------------------------------

int hpjet_open(kx_device* dev) {
    // The margins depend on the paper, so they are chosen at open from the current size: one set
    // for paper code 26, the letter set for everything else.
    if (named(dev, "deskjet") || named(dev, "djet500")) {
        static const float a4_margins[4] = {0.125f, 0.5f, 0.143f, 0.09f};
        static const float letter_margins[4] = {0.2f, 0.45f, 0.3f, 0.05f};
        kx_device_set_margins(dev, kdev_pcl_paper_size(dev) == 26 ? a4_margins : letter_margins,
                              true);
    } else if (!named(dev, "oce9050") && !named(dev, "lp2563")) {
        // oce9050 and lp2563 take neither branch and keep the margins of their prototypes.
        static const float margins[4] = {0.167f, 0.167f, 0.167f, 0.167f};
        kx_device_set_margins(dev, margins, false);
    }
    // Every open turns duplex on for these two models. A Duplex_set of 0 marks the value as known,
    // which the page writer tests with >= 0 before it treats odd pages as back sides.
    if (named(dev, "ljet3d") || named(dev, "ljet4d")) {
        kx_device_printer* pdev = prn_dev(dev);
        pdev->Duplex = true;
        pdev->Duplex_set = 0;
    }
    return kdev_prn_open(dev);
}

namespace {

// The job end: duplex off when it was on, then the trailer; the device is
// closed whatever was written, and a failed write is the result.
int hp_close_with(kx_device* dev, bool write_trailer, const char* trailer) {
    kx_device_printer* pdev = prn_dev(dev);
    // The output may not be open yet when no page was printed, so it is opened here before the
    // trailer can be written. A failure skips the writing but not the close below.
    int code = kdev_prn_open_printer(dev, true);
    if (code >= 0 && write_trailer) {
        if (pdev->Duplex_set >= 0 && pdev->Duplex) std::fputs("\033&l0H", pdev->file);
        std::fputs(trailer, pdev->file);
        // fflush reports a failure of the bytes still buffered, ferror one from any earlier write,
        // since the stream keeps its error flag.
        if (std::fflush(pdev->file) != 0 || std::ferror(pdev->file)) code = kq_error_ioerror;
    }
    // The device is closed on every path. An earlier error wins over the close's own result, which
    // is returned only when all before it went well.
    const int close_code = kdev_prn_close(dev);
    if (code < 0) return_error(code);
    return close_code;
}

}  // namespace

// The writer resets the printer along with the first page, so a job without pages has nothing to
// undo and gets no trailer.
int hpjet_close(kx_device* dev) { return hp_close_with(dev, dev->PageCount > 0, "\033E"); }

// The trailer goes out whatever the page count. It is the universal exit sequence, the same one
// that opens the PJL header of the first page.
int ljet4pjl_close(kx_device* dev) { return hp_close_with(dev, true, "\033%-12345X"); }

int hpjet_get_params(kx_device* dev, kq_param_list* plist) {
    int code = kdev_prn_get_params(dev, plist);
    if (code < 0) return code;
    const hpjet_printer* hp = hpjet_of(prn_dev(dev));
    // Copied to locals because the write calls take pointers to plain bool and int. The _set flags
    // are not reported, so a caller cannot tell a chosen value from a default.
    const bool manual = hp->ManualFeed, tumble = hp->Tumble;
    const int position = hp->MediaPosition;
    if ((code = param_write_bool(plist, "ManualFeed", &manual)) < 0 ||
        (code = param_write_int(plist, "MediaPosition", &position)) < 0 ||
        (code = param_write_bool(plist, "Tumble", &tumble)) < 0)
        return code;
    return 0;
}

int hpjet_put_params(kx_device* dev, kq_param_list* plist) {
    hpjet_printer* hp = hpjet_of(prn_dev(dev));
    bool manual = false, tumble = false;
    int position = 0;
    // The reads return 0 for a value found, 1 for a missing key and a negative code for a bad
    // value. All three keys are read before anything is stored, so a bad one leaves the device as
    // it was.
    int code = param_read_bool(plist, "ManualFeed", &manual);
    const bool manual_given = code == 0;
    if (code < 0) return code;
    code = param_read_int(plist, "MediaPosition", &position);
    bool position_given = code == 0;
    // A null is not an int, so the read fails; only when the key proves to be a null is that
    // failure forgiven, and then no position is stored.
    if (code < 0) {
        // null: no tray chosen
        if (param_read_null(plist, "MediaPosition") != 0) return code;
        position_given = false;
    }
    code = param_read_bool(plist, "Tumble", &tumble);
    if (code < 0) return code;
    // A missing Tumble counts as false, so a list that leaves it out clears an earlier true. A
    // missing ManualFeed or MediaPosition keeps its old value.
    if (code == 1) tumble = false;
    // The base goes between reading and storing: if it refuses the list, none of the three fields
    // below has changed.
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) return code;
    hp->Tumble = tumble;
    if (manual_given) {
        hp->ManualFeed = manual;
        hp->ManualFeed_set = true;
    }
    if (position_given) {
        hp->MediaPosition = position;
        hp->MediaPosition_set = true;
    }
    return code;
}

void hpjet_make_init(const kx_device_printer* pdev, char buffer[hpjet_init_size],
                     const char* base) {
    // Manual feed wins over a chosen tray, and a negative tray number counts as none. The cast
    // makes hpjet_printer a precondition.
    const auto* hp = static_cast<const hpjet_printer*>(pdev);
    int source = -1;
    if (hp->ManualFeed_set && hp->ManualFeed)
        source = 2;
    else if (hp->MediaPosition_set && hp->MediaPosition >= 0)
        source = hp->MediaPosition;
    // The paper source goes after the base string: "\033*b0M" with tray 4 becomes
    // "\033*b0M\033&l4H". snprintf cuts the result to the buffer instead of running past it.
    if (source >= 0)
        std::snprintf(buffer, hpjet_init_size, "%s\033&l%dH", base, source);
    else
        std::snprintf(buffer, hpjet_init_size, "%s", base);
}

// ---- Models ---------------------------------------------------------------------------

namespace {

// Drops any fraction, so a resolution below 1 becomes 0; the page writer refuses that before
// dividing by it.
int y_dpi_of(const kx_device_printer* pdev) { return static_cast<int>(pdev->HWResolution[1]); }

// A model whose base string may carry the vertical resolution, through the
// paper-source step, the same string for both sides.
int simple_model(kx_device_printer* pdev, std::FILE* file, int num_copies, int dpi, int features,
                 const char* base_format) {
    // The resolution is passed for every model. A format without %d ignores the extra argument,
    // while ljet4 at 600 dpi ends up with "\033&u600D". The base buffer is smaller than init,
    // which must also hold the paper source.
    char base[hpjet_init_base_size];
    char init[hpjet_init_size];
    std::snprintf(base, sizeof base, base_format, y_dpi_of(pdev));
    hpjet_make_init(pdev, init, base);
    return dljet_mono_print_page_copies(pdev, file, num_copies, dpi, features, init, init, false);
}

// A duplex model: its own back-side string, the device's Tumble.
int duplex_model(kx_device_printer* pdev, std::FILE* file, int num_copies, int dpi,
                 int features, const char* odd_format, const char* even_format) {
    // The paper source is added to the front string alone, because the back is printed on a sheet
    // already fed. That is why even can use the smaller buffer.
    char base[hpjet_init_base_size];
    char odd[hpjet_init_size];
    char even[hpjet_init_base_size];
    std::snprintf(base, sizeof base, odd_format, y_dpi_of(pdev));
    hpjet_make_init(pdev, odd, base);
    std::snprintf(even, sizeof even, even_format, y_dpi_of(pdev));
    return dljet_mono_print_page_copies(pdev, file, num_copies, dpi, features, odd, even,
                                        hpjet_of(pdev)->Tumble);
}

}  // namespace

int ljet4_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // Passing the device's own resolution as the printer's makes one pixel one dot. Models that
    // pass a fixed 300 let the writer scale: at 75 dpi a pixel is 4 dots.
    return simple_model(pdev, file, num_copies, y_dpi_of(pdev), 404,
                        "\033&l-180u36Z\033*r0F\033&u%dD");
}

int djet500_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 180, "\033&k1W");
}

int djet_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // Compression mode 2 is chosen here once for the page, so the writer need not announce it
    // before a row.
    return simple_model(pdev, file, num_copies, 300, 170, "\033&k1W\033*b2M");
}

int ljet_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 1, "\033*b0M");
}

int ljetplus_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 1, "\033*b0M");
}

int ljet2p_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 136, "\033*r0F\033*b2M");
}

int ljet3_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 404, "\033&l-180u36Z\033*r0F");
}

int ljet3d_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // The offset along the long edge changes sign between the sides, -180 on the front and 180 on
    // the back. It is in decipoints, so that is a quarter of an inch each way.
    return duplex_model(pdev, file, num_copies, 300, 468, "\033&l-180u36Z\033*r0F",
                        "\033&l180u36Z\033*r0F");
}

int ljet4d_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // Both formats carry the resolution, and duplex_model fills it into each of them.
    return duplex_model(pdev, file, num_copies, y_dpi_of(pdev), 468,
                        "\033&l-180u36Z\033*r0F\033&u%dD", "\033&l180u36Z\033*r0F\033&u%dD");
}

int fs600_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, y_dpi_of(pdev), 404, "\033*r0F\033&u%dD");
}

int lp2563_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    return simple_model(pdev, file, num_copies, 300, 128, "\033*b0M");
}

int oce9050_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // The raster page inside an HP-GL/2 plot: enter HP-GL/2, begin the plot,
    // back to PCL for the raster; after it the pen is put away and the plot
    // ended only when the page was written.
    std::fputs("\033%1B", file);
    std::fputs("BP", file);
    std::fputs("IN;", file);
    std::fputs("\033%1A", file);
    const int code = simple_model(pdev, file, num_copies, 400, 144, "\033*b0M");
    // Sent on failure too, so the printer is back in HP-GL/2 in either case and just the plot's
    // ending depends on the code.
    std::fputs("\033%1B", file);
    if (code >= 0) {
        std::fputs("PU", file);
        std::fputs("SP0", file);
        std::fputs("PG;", file);
        std::fputs("\033E", file);
    }
    return code;
}

int ljet4pjl_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies) {
    // The string is formatted directly, without hpjet_make_init: that routine casts to
    // hpjet_printer, which this device is not.
    char init[hpjet_init_size];
    std::snprintf(init, sizeof init, "\033&l-180u36Z\033*r0F\033&u%dD", y_dpi_of(pdev));
    return dljet_mono_print_page_copies(pdev, file, num_copies, y_dpi_of(pdev), 916, init, init,
                                        false);
}

// ---- The page writer ------------------------------------------------------------------

namespace {

// Zero or a negative count writes nothing; the gap code below relies on this when its count has
// dropped to 0.
void put_times(std::FILE* file, const char* s, int times) {
    for (int i = 0; i < times; ++i) std::fputs(s, file);
}

bool word_is_zero(const std::uint8_t* p) {
    // Copying into a local avoids a misaligned or wrongly typed read through the byte pointer.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w == 0;
}

}  // namespace

// Writes one page with its set-up, and the job start when PageCount is 0. Rows are read one at a
// time and blank ones just counted, so white is written only once a row with ink follows it. The
// result is the last row's read code, or an error.
int dljet_mono_print_page_copies(kx_device_printer* pdev, std::FILE* file, int num_copies,
                                 int dots_per_inch, int features, const char* odd_page_init,
                                 const char* even_page_init, bool tumble) {
    kx_device* dev = pdev;
    const std::uint32_t line_size = kx_device_raster(dev, false);
    // Rows are trimmed in 8-byte words, so the buffers are rounded up to whole ones: 5100 pixels
    // are 638 bytes, 80 words, 640 bytes. The row read is limited to line_size, so the extra bytes
    // keep the zeros they start with and never look like ink.
    const std::uint32_t words = (line_size + 7) / 8;
    const std::uint32_t padded = words * 8;
    const int x_dpi = static_cast<int>(dev->HWResolution[0]);
    const int y_dpi = static_cast<int>(dev->HWResolution[1]);
    // Keeps the division below from dividing by zero.
    if (y_dpi <= 0) return_error(kq_error_rangecheck);
    // Vertical moves with *p are in printer dots, not rows: 300 / 75 makes 4 dots a row, so ten
    // blank rows are a move of 40.
    const int y_dots_per_pixel = dots_per_inch / y_dpi;
    const int num_rows = kdev_prn_print_scan_lines(dev);
    const int paper_size = kdev_pcl_paper_size(dev);
    const bool dup = pdev->Duplex;
    // A negative Duplex_set means nobody has said whether the page is duplex, which is a third
    // case beside on and off.
    const bool dupset = pdev->Duplex_set >= 0;
    const bool spacing = (features & HPF_ANY_SPACING) != 0;

    // A model that cannot repeat a page itself leaves several copies to the default routine; a
    // single copy carries on here.
    if (num_copies != 1 && !(features & HPF_COPIES))
        return kx_default_print_page_copies(pdev, file, num_copies);

    // Row, seed row, and each mode's output at its worst case.
    const std::size_t out3_size = kdev_pcl_mode3_worst_case(line_size);
    const std::size_t out2_size = kdev_pcl_mode2_worst_case(padded);
    const std::size_t total = std::size_t{2} * padded + out3_size + out2_size;
    // The allocator takes a 32-bit size, so the sum is made in size_t and checked before it is
    // narrowed.
    if (total > 0xffffffffu) return_error(kq_error_limitcheck);
    auto* block = static_cast<std::uint8_t*>(
        kq_alloc_bytes(dev->memory, static_cast<std::uint32_t>(total), "hpjet_print_page"));
    if (!block) return_error(kq_error_vmerror);
    // The zeros matter twice: the padding after a row must read as white, and the first mode 3 row
    // is coded against a blank seed.
    std::memset(block, 0, total);
    std::uint8_t* const data = block;
    std::uint8_t* const seed = data + padded;
    std::uint8_t* const out3 = seed + padded;
    std::uint8_t* const out2 = out3 + out3_size;

    // Job start.
    if (pdev->PageCount == 0) {
        // The PJL lines have to precede the reset, since they are what puts the printer into PCL.
        if (features & HPF_PJL) std::fputs("\033%-12345X@PJL\r\n@PJL ENTER LANGUAGE = PCL\r\n", file);
        std::fputs("\033E", file);
        if (features & HPF_PAPER_SIZE) std::fprintf(file, "\033&l%dA", paper_size);
        if (features & HPF_DUPLEX) {
            // 2 binds on the short edge, 1 on the long edge, 0 is single-sided. A duplex setting
            // nobody made also gets 1; just an explicit off gets 0.
            if (dupset && dup && tumble)
                std::fputs("\033&l2S", file);
            else if ((dupset && dup) || !dupset)
                std::fputs("\033&l1S", file);
            else
                std::fputs("\033&l0S", file);
        }
    }
    // Page set-up: a back side gets its own string only.
    if ((features & HPF_DUPLEX) && dupset && dup && (pdev->PageCount & 1)) {
        std::fputs(even_page_init, file);
    } else {
        if (features & HPF_PAPER_SIZE) std::fprintf(file, "\033&l%dA", paper_size);
        // Portrait orientation, no perforation skip and no top margin, set before the model's
        // string so that the string can still override them.
        std::fputs("\033&l0o0l0E", file);
        std::fputs(odd_page_init, file);
    }
    std::fprintf(file, "\033&l%dX", num_copies);
    std::fputs("\033*rB\033*p0x0Y", file);
    // These models get the set-up string and the copy count a second time, now after the
    // end-raster command.
    if (features & HPF_END_RESETS) {
        std::fputs(odd_page_init, file);
        std::fprintf(file, "\033&l%dX", num_copies);
    }
    std::fprintf(file, "\033*t%dR", x_dpi);

    // Matches neither mode, so the first row has to announce its own, and both candidates carry
    // the same 5-byte cost.
    int compression = -1;   // none announced yet
    int blank = 0;
    int code = 0;
    for (int lnum = 0; lnum < num_rows; ++lnum) {
        // A failed read ends the loop but not the page: the raster is still closed, the sheet
        // ejected and the block freed before the error is returned.
        const int got = kdev_prn_copy_scan_lines(pdev, lnum, data, line_size);
        if (got < 0) {
            code = got;
            break;
        }
        code = got;
        const std::uint8_t* end_data = data + padded;
        while (end_data > data && word_is_zero(end_data - 8)) end_data -= 8;
        // Blank rows are just counted. Those at the foot of the page are never written, because no
        // row follows to flush them.
        if (end_data == data) {
            ++blank;
            continue;
        }
        // True once at most, at the first row with ink: every row before it was blank, including
        // the case of row 0 with none. Later blank is smaller than lnum, since it restarts after
        // each printed row. A white page never starts its raster.
        if (blank == lnum) {
            // The top of the page.
            if (spacing) {
                if (blank > 0) std::fprintf(file, "\033*p+%dY", blank * y_dots_per_pixel);
                std::fputs("\033*r1A", file);
            } else if (features & HPF_MODE2_3) {
                // Leading white is not fed out.
                std::fputs("\033*r1A", file);
                if (blank > 0) std::fputs("\033*b0W", file);
            } else {
                std::fputs("\033*r1A", file);
                // Without a spacing command each blank row is sent as an empty one, so 10 leading
                // rows take 10 transfers.
                put_times(file, "\033*bW", blank);
            }
        } else if (blank > 0) {
            // Short gaps go out as empty rows, but not while mode 3 is active, where an empty row
            // repeats the one above instead of printing white. Models without spacing have no
            // other way and come here for a gap of any length.
            if ((blank < 7 && compression != 3) || !spacing) {
                // With no spacing command the printer must leave mode 3 first, so that the empty
                // rows print as white.
                const bool mode3ns = (features & HPF_MODE2_3) && !spacing;
                if (mode3ns && compression != 2) {
                    std::fputs("\033*b2M", file);
                    compression = 2;
                }
                // The one-row skip clears the printer's seed row and accounts for one blank row
                // itself: a gap of 5 becomes the skip and four empty rows.
                if (features & HPF_MODE2_3) {
                    std::fputs("\033*b1Y", file);
                    --blank;
                }
                put_times(file, mode3ns ? "\033*b0W" : "\033*bW", blank);
            } else if (features & HPF_MOVE_DOWN) {
                // This move counts dots, hence the factor; the *b form below counts raster rows
                // and takes the gap as it is.
                std::fprintf(file, "\033*p+%dY", blank * y_dots_per_pixel);
            } else {
                std::fprintf(file, "\033*b%dY", blank);
            }
            // The printer's seed is blank after a gap, so ours must be too, or the next mode 3 row
            // would be coded against ink no longer there. The top-of-page branch needs no such
            // step: the seed is still zero from the start.
            std::memset(seed, 0, line_size);
        }

        const std::uint8_t* out;
        int count;
        if (features & HPF_MODE2_3) {
            // Mode 3 gets the full row, not the trimmed one, because white below ink at the right
            // edge is a change to send. Nothing in this loop copies the row into seed, so the call
            // has to be made on every printed row, even where mode 2 wins.
            const int count3 = kdev_pcl_mode3compress(static_cast<int>(line_size), data, seed, out3);
            const int count2 = kdev_pcl_mode2compress(data, end_data, out2);
            // The cost of switching keeps the modes from flapping: from mode 2, 20 bytes against
            // 24 stay in mode 2, as 25 is not below 24; from mode 3 the same row stays in mode 3.
            // A tie goes to mode 2.
            const int penalty3 = compression == 3 ? 0 : 5;
            const int penalty2 = compression == 2 ? 0 : 5;
            if (count3 + penalty3 < count2 + penalty2) {
                if (compression != 3) std::fputs("\033*b3M", file);
                compression = 3;
                out = out3;
                count = count3;
            } else {
                if (compression != 2) std::fputs("\033*b2M", file);
                compression = 2;
                out = out2;
                count = count2;
            }
        } else if (features & HPF_MODE2) {
            // No mode command is sent on this path, so the model's set-up string has to have
            // chosen mode 2.
            count = kdev_pcl_mode2compress(data, end_data, out2);
            out = out2;
        } else {
            // The raw row ends at its last word with ink, so count is a multiple of 8 and at least
            // 8.
            out = data;
            count = static_cast<int>(end_data - data);
        }
        // The printer takes exactly count bytes as data after the W, so the number and the write
        // below must agree.
        std::fprintf(file, "\033*b%dW", count);
        std::fwrite(out, 1, static_cast<std::size_t>(count), file);
        blank = 0;
    }

    std::fputs("\033*rB\f", file);
    // Freed before the returns below, so a read error and a write error both leave nothing
    // allocated.
    kq_free_object(dev->memory, block, "hpjet_print_page");
    if (code < 0) return code;
    // The stream's error flag stays set once a write fails, so this one test covers all the
    // unchecked writes above.
    if (std::ferror(file)) return_error(kq_error_ioerror);
    return code;
}

int dljet_mono_print_page(kx_device_printer* pdev, std::FILE* file, int dots_per_inch,
                          int features, const char* init) {
    // With a single copy the writer never turns to the default copies routine. Both sides share
    // init, so this suits models that need no separate back-side string.
    return dljet_mono_print_page_copies(pdev, file, 1, dots_per_inch, features, init, init, false);
}

}  // namespace corvane
