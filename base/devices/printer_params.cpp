// Printer device parameters: the space parameters that feed the banding
// decision, the output file and its handling, and the flags of printers.
//
// put_params reads and checks every key before it changes anything: each
// failing key is signalled on the list and the last failure is returned
// with the device unchanged.  A change that shapes the page memory (size,
// resolution, space parameters, PageUsesTransparency) reallocates it.
#include <cstring>

#include "base/core/errors.h"
#include "base/device/device_params.h"
#include "base/devices/printer.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"

namespace corvane {

// The base device's parameters go out first, then the printer's own. The first failed write ends
// the call, so a failure can leave the list partly filled.
int kdev_prn_get_params(kx_device* dev, kq_param_list* plist) {
    kx_device_printer* pdev = prn_dev(dev);
    int code = kx_default_get_params(dev, plist);
    if (code < 0) return code;
    const prn_space_params& sp = pdev->space_params;
    const int band_width = sp.BandWidth, band_height = sp.BandHeight;
    const int threads = pdev->num_render_threads_requested;
    const bool oof = pdev->OpenOutputFile, rpp = pdev->ReopenPerPage,
               put = pdev->PageUsesTransparency, duplex = pdev->Duplex;
    // The chain stops at the first negative result, which stays in code for the return.
    // NumRenderingThreads reports the number requested, not a count of threads running.
    if ((code = param_write_long(plist, "MaxBitmap", &sp.MaxBitmap)) < 0 ||
        (code = param_write_long(plist, "BufferSpace", &sp.BufferSpace)) < 0 ||
        (code = param_write_int(plist, "BandWidth", &band_width)) < 0 ||
        (code = param_write_int(plist, "BandHeight", &band_height)) < 0 ||
        (code = param_write_long(plist, "BandBufferSpace", &sp.BandBufferSpace)) < 0 ||
        (code = param_write_int(plist, "NumRenderingThreads", &threads)) < 0 ||
        (code = param_write_bool(plist, "OpenOutputFile", &oof)) < 0 ||
        (code = param_write_bool(plist, "ReopenPerPage", &rpp)) < 0 ||
        (code = param_write_bool(plist, "PageUsesTransparency", &put)) < 0)
        return code;
    // Duplex_set has three states: negative leaves the key out entirely, zero writes null (no
    // choice made), positive writes the boolean. put_params uses the same test before it reads the
    // key.
    if (pdev->Duplex_set >= 0) {
        code = pdev->Duplex_set ? param_write_bool(plist, "Duplex", &duplex)
                                : param_write_null(plist, "Duplex");
        if (code < 0) return code;
    }
    // The length leaves out the ending zero, the same measure put_params compares with, so a name
    // read from here and put back unchanged does not close the file.
    const kq_param_string ofns = {reinterpret_cast<const std::uint8_t*>(pdev->fname),
                                  static_cast<std::uint32_t>(std::strlen(pdev->fname)), 0};
    return param_write_string(plist, "OutputFile", &ofns);
}

namespace {

// A size value: in range, or, when the parameters are read-only, equal to
// the current one.  -15 signalled on the key otherwise.
template <class T>
int put_size(kq_param_list* plist, const char* key, T* value, T current, T min, bool read_only,
             int ecode) {
    int code;
    // The width of T picks the reader: 64-bit sizes are read as long, the band dimensions as int.
    if constexpr (sizeof(T) == 8)
        code = param_read_long(plist, key, value);
    else
        code = param_read_int(plist, key, value);
    // A result of 1 counts as key not given: the value stays as it was, and an error from an
    // earlier key is passed on through ecode.
    if (code == 1) return ecode;
    if (code == 0) {
        // With min 10000, 9999 is refused and 10000 accepted. When read-only, min is not
        // consulted: only the current value passes, so a list got from the device can be put back.
        // current is passed by value because the read has already overwritten *value.
        if (read_only ? *value == current : *value >= min) return ecode;
        code = kq_error_rangecheck;
    }
    param_signal_error(plist, key, code);
    return code;
}

// The geometry the standard parameters may change.
struct page_geometry {
    // A field added here must also be copied in both of() and restore(), or a failed reallocation
    // leaves it at its new value.
    float MediaSize[2], ImagingBBox[4], HWResolution[2], MarginsHWResolution[2], Margins[2],
        HWMargins[4];
    int ImagingBBox_set, LeadingEdge, width, height;

    static page_geometry of(const kx_device* d) {
        page_geometry g{};
        std::memcpy(g.MediaSize, d->MediaSize, sizeof g.MediaSize);
        std::memcpy(g.ImagingBBox, d->ImagingBBox, sizeof g.ImagingBBox);
        std::memcpy(g.HWResolution, d->HWResolution, sizeof g.HWResolution);
        std::memcpy(g.MarginsHWResolution, d->MarginsHWResolution, sizeof g.MarginsHWResolution);
        std::memcpy(g.Margins, d->Margins, sizeof g.Margins);
        std::memcpy(g.HWMargins, d->HWMargins, sizeof g.HWMargins);
        g.ImagingBBox_set = d->ImagingBBox_set;
        g.LeadingEdge = d->LeadingEdge;
        g.width = d->width;
        g.height = d->height;
        return g;
    }
    // Writes the fields directly and calls no device procedure, so restoring the size does not
    // itself start another reallocation.
    void restore(kx_device* d) const {
        std::memcpy(d->MediaSize, MediaSize, sizeof MediaSize);
        std::memcpy(d->ImagingBBox, ImagingBBox, sizeof ImagingBBox);
        std::memcpy(d->HWResolution, HWResolution, sizeof HWResolution);
        std::memcpy(d->MarginsHWResolution, MarginsHWResolution, sizeof MarginsHWResolution);
        std::memcpy(d->Margins, Margins, sizeof Margins);
        std::memcpy(d->HWMargins, HWMargins, sizeof HWMargins);
        d->ImagingBBox_set = ImagingBBox_set;
        d->LeadingEdge = LeadingEdge;
        d->width = width;
        d->height = height;
    }
};

// A dictionary accepted and ignored.
int put_ignored_dict(kq_param_list* plist, const char* key, int ecode) {
    kq_param_collection dict{};
    // The collection is opened only to see that the key holds a dictionary. Once opened it must be
    // ended, even though no entry is read.
    const int code =
        plist->procs->begin_xmit_collection(plist, key, &dict, kq_param_collection_dict);
    if (code == 0) {
        plist->procs->end_xmit_collection(plist, key, &dict);
        return ecode;
    }
    if (code == 1) return ecode;
    param_signal_error(plist, key, code);
    return code;
}

}  // namespace

int kdev_prn_put_params(kx_device* dev, kq_param_list* plist) {
    kx_device_printer* pdev = prn_dev(dev);
    bool oof = pdev->OpenOutputFile;
    bool rpp = pdev->ReopenPerPage;
    bool put = pdev->PageUsesTransparency;
    bool duplex = pdev->Duplex;
    int duplex_set = -1;   // no new state read
    prn_space_params sp = pdev->space_params;
    // cur refers to the live parameters while sp is a copy that receives the reads, so the
    // read-only comparisons see the old values until sp is stored further down.
    const prn_space_params& cur = pdev->space_params;
    const bool ro = cur.params_are_read_only != 0;
    int threads = pdev->num_render_threads_requested;
    int ecode = 0;
    int code;

    // Each helper takes ecode and hands it back when its key is absent or good, so one bad key
    // does not stop the others from being checked and signalled.
    ecode = param_put_bool(plist, "OpenOutputFile", &oof, ecode);
    ecode = param_put_bool(plist, "ReopenPerPage", &rpp, ecode);
    ecode = param_put_bool(plist, "PageUsesTransparency", &put, ecode);
    if (pdev->Duplex_set >= 0) {
        code = param_read_bool(plist, "Duplex", &duplex);
        if (code == 0) {
            duplex_set = 1;
        } else if (code < 0) {
            // Anything but a boolean must be null.
            code = param_read_null(plist, "Duplex");
            if (code == 0) {
                duplex_set = 0;
            } else if (code < 0) {
                ecode = code;
                param_signal_error(plist, "Duplex", code);
            }
        }
    }
    ecode = put_size<std::int64_t>(plist, "MaxBitmap", &sp.MaxBitmap, cur.MaxBitmap, 10000, ro,
                                   ecode);
    ecode = put_size<std::int64_t>(plist, "BufferSpace", &sp.BufferSpace, cur.BufferSpace, 10000,
                                   ro, ecode);
    ecode = put_size<int>(plist, "BandWidth", &sp.BandWidth, cur.BandWidth, 0, ro, ecode);
    ecode = put_size<int>(plist, "BandHeight", &sp.BandHeight, cur.BandHeight, 0, ro, ecode);
    ecode = put_size<std::int64_t>(plist, "BandBufferSpace", &sp.BandBufferSpace,
                                   cur.BandBufferSpace, 0, ro, ecode);

    kq_param_string ofs{};
    kx_output_file_origin origin = kx_output_file_from_job;
    code = kx_read_output_file_param(dev, plist, "OutputFile", pdev->fname, &ofs, &origin);
    const bool have_name = code == 0;
    if (code < 0) ecode = code;
    // A name of exactly kx_output_file_name_size bytes is refused too, because the ending zero
    // needs one more.
    if (have_name && ofs.size >= kx_output_file_name_size) {
        ecode = kq_error_undefinedfilename;
        param_signal_error(plist, "OutputFile", ecode);
    }
    ecode = put_ignored_dict(plist, "InputAttributes", ecode);
    ecode = put_ignored_dict(plist, "OutputAttributes", ecode);
    ecode = param_put_int(plist, "NumRenderingThreads", &threads, ecode);
    if (ecode < 0) return ecode;

    // The standard parameters; a size change must not close the device.
    const int width = dev->width, height = dev->height;
    // Taken before the standard parameters are applied, since those may change size, resolution
    // and margins together.
    const page_geometry old_geometry = page_geometry::of(dev);
    const int is_open = dev->is_open;
    dev->is_open = 0;
    code = kx_default_put_params(dev, plist);
    // The flag goes back before code is tested, so the failure return also leaves the device as
    // open as it was, and the reallocation below sees the real state.
    dev->is_open = is_open;
    if (code < 0) return code;

    // The old values are kept because the reallocation compares them with the new ones and falls
    // back on them in its second pass.
    const prn_space_params old_space = pdev->space_params;
    const bool old_put = pdev->PageUsesTransparency;
    pdev->OpenOutputFile = oof;
    pdev->ReopenPerPage = rpp;
    pdev->PageUsesTransparency = put;
    // Still -1 when no usable Duplex was read; both fields then keep their values.
    if (duplex_set >= 0) {
        pdev->Duplex = duplex;
        pdev->Duplex_set = duplex_set;
    }
    pdev->space_params = sp;
    // A new thread count alone does not reallocate the page memory: only space parameters, width,
    // height and PageUsesTransparency are compared.
    pdev->num_render_threads_requested = threads;

    // A negative result does not mean the device is closed: when the new settings fail but the old
    // ones succeed, the first pass's error is still returned and the device stays open on the old
    // page size.
    code = kdev_prn_maybe_realloc_memory(pdev, &old_space, width, height, old_put);
    if (code < 0) {
        // The page memory fell back to the old size (or the device closed):
        // the page size the device reports must say so too.
        old_geometry.restore(dev);
        return code;
    }

    // Lengths are compared first, so "out" against "out.pbm" (3 and 7) differs without looking at
    // the bytes, and memcmp runs only on equal, nonzero lengths.
    if (have_name && (ofs.size != std::strlen(pdev->fname) ||
                      (ofs.size && std::memcmp(ofs.data, pdev->fname, ofs.size) != 0))) {
        // The old file must be closed before fname is overwritten, because the close call is given
        // the old name.
        if (pdev->file) {
            kx_device_close_output_file(dev, pdev->fname, pdev->file);
            pdev->file = nullptr;
        }
        if (ofs.size) std::memcpy(pdev->fname, ofs.data, ofs.size);   // "" may have no data
        pdev->fname[ofs.size] = 0;
        pdev->fname_origin = origin;
    }
    // Reached even when the name did not change, so turning on OpenOutputFile alone is enough to
    // get here. A closed device skips it.
    if (dev->is_open && pdev->OpenOutputFile) {
        code = kdev_prn_open_printer(dev, true);
        if (code < 0) return code;
    }
    return 0;
}

}  // namespace corvane
