// Raw fax devices and the fax parameters shared with the bilevel TIFF
// devices.
#include "base/devices/fax/fax_device.h"

#include <algorithm>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/fax/min_feature.h"
#include "base/param/param_list.h"

namespace corvane {

namespace {

// Defines three fax printers and turns their pages into a CCITT-encoded byte stream. A page
// procedure initialises an encoder state, sets the coding parameters that distinguish its format,
// and hands it to kdev_fax_print_page, which runs the whole page through kdev_fax_print_strip.
// That loop moves rows from the printer, through an optional minimum-feature filter, into the
// encoder and on to the file. AdjustWidth and MinFeatureSize travel as device parameters and steer
// the encoded width and the filter.
constexpr kx_device_procs fax_procs() {
    kx_device_procs p = prn_std_procs;
    p.get_params = kdev_fax_get_params;
    p.put_params = kdev_fax_put_params;
    return p;
}

constexpr fax_printer make_fax(const char* name, int (*print_page)(kx_device_printer*, std::FILE*)) {
    fax_printer d{};
    // Only the base part is assigned, but the size passed is that of fax_printer, so it covers the
    // two added fields. 1734 / 204 by 2156 / 196 is 8.5 x 11 inches.
    static_cast<kx_device_printer&>(d) = kx_make_prn_prototype(
        sizeof(fax_printer), name, 1734, 2156, 204, 196,
        kx_make_color_info(1, 1, kx_cinfo_polarity_additive, 1, 0, 1, 0, 2, 0, "DeviceGray"),
        fax_procs(), prn_default_page_procs(print_page));
    d.AdjustWidth = 1;
    d.MinFeatureSize = 0;
    return d;
}

}  // namespace

const fax_printer kq_faxg3_device = make_fax("faxg3", faxg3_print_page);
const fax_printer kq_faxg32d_device = make_fax("faxg32d", faxg32d_print_page);
const fax_printer kq_faxg4_device = make_fax("faxg4", faxg4_print_page);

int kdev_fax_open(kx_device* dev) { return kdev_prn_open(dev); }

// ---- Parameters ----------------------------------------------------------------------

int kdev_fax_get_params(kx_device* dev, kq_param_list* plist) {
    auto* fdev = static_cast<fax_printer*>(dev);
    const int pcode = kdev_prn_get_params(dev, plist);
    const int acode = param_write_int(plist, "AdjustWidth", &fdev->AdjustWidth);
    const int mcode = param_write_int(plist, "MinFeatureSize", &fdev->MinFeatureSize);
    for (const int c : {mcode, acode, pcode})
        if (c < 0) return c;
    return 0;
}

int kdev_fax_put_params(kx_device* dev, kq_param_list* plist) {
    auto* fdev = static_cast<fax_printer*>(dev);
    int ecode = 0;
    // Both values are read into locals that start from the current settings, so an absent
    // parameter changes nothing. The fields are stored after the base class has accepted its
    // parameters too; a failure anywhere leaves them as they were.
    int adjust = fdev->AdjustWidth;
    int code = param_read_int(plist, "AdjustWidth", &adjust);
    if (code == 0 && adjust >= 2) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "AdjustWidth", code);
    int mfs = fdev->MinFeatureSize;
    code = param_read_int(plist, "MinFeatureSize", &mfs);
    if (code == 0 && mfs > 4) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "MinFeatureSize", code);
    // Tested after both reads, so a bad AdjustWidth does not keep a bad MinFeatureSize from being
    // reported.
    if (ecode < 0) return ecode;
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) return code;
    fdev->AdjustWidth = adjust;
    fdev->MinFeatureSize = mfs;
    return code;
}

// ---- Encoder state ----------------------------------------------------------------------

void kdev_fax_init_state_adjust(stream_CFE_state* ss, const kx_device_printer* pdev, int adjust) {
    s_init_state(ss, &s_CFE_template, pdev->memory);
    // Defaults go in before the page's own values, which would otherwise be at risk of being
    // overwritten; callers likewise set K and the end markers after this function.
    s_CFE_set_defaults(ss);
    ss->params.Columns = adjust > 0 ? fax_adjusted_width(pdev->width) : pdev->width;
    ss->params.Rows = pdev->height;
    ss->params.BlackIs1 = 1;
}

void kdev_fax_init_fax_state(stream_CFE_state* ss, const fax_printer* fdev) {
    kdev_fax_init_state_adjust(ss, fdev, fdev->AdjustWidth);
}

void kdev_fax_init_state(stream_CFE_state* ss, const kx_device_printer* pdev) {
    kdev_fax_init_state_adjust(ss, pdev, 1);
}

// ---- Pages ----------------------------------------------------------------------------------

int kdev_fax_print_strip(kx_device_printer* pdev, std::FILE* file,
                         const stream_template* temp, stream_state* ss, int columns,
                         int first_row, int end_row) {
    kx_device* dev = pdev;
    // The cast is unchecked, so pdev must really be a fax_printer, or a type derived from it.
    const auto* fdev = static_cast<const fax_printer*>(pdev);
    kq_memory_t* mem = dev->memory;
    if (temp->init && temp->init(ss) < 0) return_error(kq_error_limitcheck);

    const std::uint64_t in_bytes64 =
        (static_cast<std::uint64_t>(std::max(columns, 0)) * dev->color_info.depth + 7) / 8;
    const std::uint32_t row_bytes = kx_device_raster(dev, false);
    // Room for input the encoder has left over plus one full row, taking the longer of the
    // device's row and the encoder's. A size above 0x7fffffff skips both allocations and ends as a
    // vmerror.
    const std::uint64_t in_size64 =
        temp->min_in_size + std::max<std::uint64_t>(row_bytes, in_bytes64) + 1;
    constexpr std::uint32_t out_size = 1000;
    std::uint8_t* in = nullptr;
    std::uint8_t* out = nullptr;
    if (in_size64 <= 0x7fffffffu) {
        in = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, static_cast<std::uint32_t>(in_size64),
                                                       "kdev_stream_print_page(in)"));
        out = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, out_size, "kdev_stream_print_page(out)"));
    }
    const auto in_bytes = static_cast<std::uint32_t>(in_bytes64);
    min_feature_data* mfd = nullptr;
    int code = 0;
    if (!in || !out) code = kq_note_error(kq_error_vmerror);
    const int rows = std::max(end_row - first_row, 0);
    if (code >= 0 && fdev->MinFeatureSize > 1 && rows > 0)
        code = min_feature_size_init(mem, fdev->MinFeatureSize, dev->width, rows, &mfd);

    // The null output renders the page and keeps nothing.
    const bool discard = std::strcmp(pdev->fname, "nul") == 0;
    // read can run ahead of fed, because the filter holds rows back before it releases them.
    int read = 0;   // rows taken from the page
    int fed = 0;    // rows handed to the encoder
    // Stream cursors point one byte before the next one, and limit is the last valid byte, so
    // equal pointers mean no input.
    stream_cursor_read r{in ? in - 1 : nullptr, in ? in - 1 : nullptr};
    while (code >= 0) {
        stream_cursor_write w{out - 1, out + out_size - 1};
        const int status = temp->process(ss, &r, &w, fed == rows);
        const auto produced = static_cast<std::size_t>(w.ptr - (out - 1));
        if (produced && !discard && std::fwrite(out, 1, produced, file) != produced) {
            code = kq_note_error(kq_error_ioerror);
            break;
        }
        // The output has just been written out, so the encoder is called again with the input it
        // still has.
        if (status == status_output_full) continue;
        if (status < 0) {
            if (status != status_eod) code = kq_note_error(kq_error_ioerror);
            break;
        }
        // Needs input.
        if (fed == rows) break;
        const auto left = static_cast<std::size_t>(r.limit - r.ptr);
        // Bytes the encoder has not taken move to the front, and the new row is placed right
        // behind them.
        if (left) std::memmove(in, r.ptr + 1, left);
        std::uint8_t* row = in + left;
        for (;;) {
            if (read < rows) {
                const int n = kdev_prn_copy_scan_lines(pdev, first_row + read, row, row_bytes);
                if (n < 0) {
                    code = n;
                    break;
                }
                ++read;
                // Without a filter one row read is one row fed. With it, reading goes on until a
                // row is released.
                if (!mfd || min_feature_size_process(row, mfd) > 0) break;
            } else {
                // The filter hands back the row it still holds.
                min_feature_size_process(row, mfd);
                break;
            }
        }
        if (code < 0) break;
        // An encoder row wider than the device's is filled out with 0, which is white under
        // BlackIs1. A narrower one is cut by the limit set below.
        if (in_bytes > row_bytes) std::memset(row + row_bytes, 0, in_bytes - row_bytes);
        ++fed;
        r.ptr = in - 1;
        r.limit = row + in_bytes - 1;
    }

    // Errors inside the loop also arrive here, so buffers, filter and encoder state are released
    // on failure too.
    min_feature_size_dnit(mfd);
    if (in) kq_free_object(mem, in, "kdev_stream_print_page(in)");
    if (out) kq_free_object(mem, out, "kdev_stream_print_page(out)");
    if (temp->release) temp->release(ss);
    return code;
}

// ss must already be initialised, since the row length comes from its Columns.
int kdev_fax_print_page(kx_device_printer* pdev, std::FILE* file, stream_CFE_state* ss) {
    return kdev_fax_print_strip(pdev, file, &s_CFE_template, ss, ss->params.Columns, 0,
                                pdev->height);
}

int faxg3_print_page(kx_device_printer* pdev, std::FILE* file) {
    stream_CFE_state state{};
    kdev_fax_init_fax_state(&state, static_cast<fax_printer*>(pdev));
    state.params.EndOfLine = 1;
    state.params.EndOfBlock = 0;
    return kdev_fax_print_page(pdev, file, &state);
}

int faxg32d_print_page(kx_device_printer* pdev, std::FILE* file) {
    stream_CFE_state state{};
    kdev_fax_init_fax_state(&state, static_cast<fax_printer*>(pdev));
    // A positive K mixes one- and two-dimensional rows, with at most K - 1 two-dimensional ones in
    // succession. The default 196 dpi gives 4; a 98 dpi page gives 2.
    state.params.K = pdev->HWResolution[1] < 100 ? 2 : 4;
    state.params.EndOfLine = 1;
    state.params.EndOfBlock = 0;
    return kdev_fax_print_page(pdev, file, &state);
}

int faxg4_print_page(kx_device_printer* pdev, std::FILE* file) {
    stream_CFE_state state{};
    kdev_fax_init_fax_state(&state, static_cast<fax_printer*>(pdev));
    // A negative K selects purely two-dimensional coding, which is Group 4.
    state.params.K = -1;
    state.params.EndOfBlock = 0;
    return kdev_fax_print_page(pdev, file, &state);
}

}  // namespace corvane
