// The TIFF layer shared by the TIFF file devices.
#include "base/devices/tiff/tiff_common.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "base/clist/clist_device.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/fax/min_feature.h"
#include "base/stream/filter_fax.h"

namespace corvane {

// Maps the values of the "Compression" parameter to libtiff's codes, for both directions of
// lookup. The loops stop at the null string, not at the zero id, so a new entry must go before the
// last one.
const tiff_compression_name compression_strings[] = {
    {COMPRESSION_NONE, "none"},
    {COMPRESSION_CCITTRLE, "crle"},
    {COMPRESSION_CCITTFAX3, "g3"},
    {COMPRESSION_CCITTFAX4, "g4"},
    {COMPRESSION_LZW, "lzw"},
    {COMPRESSION_PACKBITS, "pack"},
    {0, nullptr},
};

// Looks the name up by exact length and bytes, since a parameter string carries its own size. The
// length test keeps a longer name such as "g3x" from matching "g3". When nothing matches, *value
// keeps what the caller put there.
int tiff_compression_id(std::uint16_t* value, const kq_param_string* name) {
    for (const tiff_compression_name* c = compression_strings; c->str; ++c) {
        if (std::strlen(c->str) == name->size &&
            std::memcmp(c->str, name->data, name->size) == 0) {
            *value = c->id;
            return 0;
        }
    }
    return_error(kq_error_undefined);
}

int tiff_compression_param_string(kq_param_string* str, std::uint16_t value) {
    for (const tiff_compression_name* c = compression_strings; c->str; ++c) {
        if (c->id == value) {
            // The string points straight into the static table, nothing is copied, and it is
            // marked persistent because the table lives as long as the program.
            str->data = reinterpret_cast<const std::uint8_t*>(c->str);
            str->size = static_cast<std::uint32_t>(std::strlen(c->str));
            str->persistent = 1;
            return 0;
        }
    }
    return_error(kq_error_undefined);
}

// The CCITT codes describe runs of black and white, so they need 1-bit pixels. At depth 8 "lzw"
// passes and "g4" does not; at depth 1 each value passes, even one that is not in the table.
bool tiff_compression_allowed(std::uint16_t value, int depth) {
    return depth == 1 || (value != COMPRESSION_CCITTRLE && value != COMPRESSION_CCITTFAX3 &&
                          value != COMPRESSION_CCITTFAX4);
}

// ---- Dating ---------------------------------------------------------------------------------

namespace {

void system_local_time(std::tm* out) {
    const std::time_t now = std::time(nullptr);
    // If the conversion fails the fields are all zero, which the date tag then shows as 1900:01:00
    // 00:00:00.
    if (!localtime_r(&now, out)) *out = std::tm{};
}

}  // namespace

// The source of the date and software tags, shared by the devices here and read again for each
// page. A null software string selects the product name and revision; local_time is called without
// a test, so it must stay set.
tiff_writer_stamp tiff_stamp = {system_local_time, nullptr};

// ---- The handle ----------------------------------------------------------------------------------

namespace {

// Formats libtiff's message into a fixed buffer, where text beyond 511 characters is cut, and
// prints it under the device's name. The module and its colon are left out when libtiff gives no
// module.
int tiff_report(const kx_device* dev, const char* kind, const char* module, const char* fmt,
                std::va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    errprintf(dev->memory, "**** %s: libtiff %s: %s%s%s\n", dev->name, kind,
              module ? module : "", module ? ": " : "", text);
    return 1;   // handled: libtiff's own printer stays silent
}

int tiff_error_handler(TIFF*, void* user_data, const char* module, const char* fmt,
                       std::va_list ap) {
    return tiff_report(static_cast<const kx_device*>(user_data), "error", module, fmt, ap);
}

int tiff_warning_handler(TIFF*, void* user_data, const char* module, const char* fmt,
                         std::va_list ap) {
    return tiff_report(static_cast<const kx_device*>(user_data), "warning", module, fmt, ap);
}

}  // namespace

// Opens a libtiff handle on the descriptor beneath an already open stdio file. libtiff writes
// through the descriptor and not through the FILE buffer, and the FILE stays with the printer
// layer, which closes it. The name only labels libtiff's messages. Null is returned when there is
// no file, no descriptor, no memory for the options, or when libtiff refuses.
TIFF* tiff_from_filep(const kx_device* dev, const char* name, std::FILE* file, bool big_endian) {
    if (!file) return nullptr;
    const int fd = fileno(file);
    if (fd < 0) return nullptr;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    // The device travels as the handlers' user data, so it must stay in place for as long as the
    // handle is in use. The cast drops const because libtiff takes a plain void pointer; the
    // handlers restore it.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_handler, const_cast<kx_device*>(dev));
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_handler, const_cast<kx_device*>(dev));
    // In libtiff's mode string the second letter is the byte order and not a binary flag: "wb"
    // writes big-endian and "wl" little-endian.
    TIFF* tif = TIFFFdOpenExt(fd, name, big_endian ? "wb" : "wl", opts);
    // libtiff takes what it needs from the options during the open, so they can be freed whether
    // or not it succeeded.
    TIFFOpenOptionsFree(opts);
    return tif;
}

// Refuses outputs that cannot be positioned before anything is opened. libtiff goes back in the
// file to link each directory to the one before and to rewrite a checkpointed one, which a pipe or
// the standard output does not allow in general. A file that is already open, or a null output,
// skips the check.
int tiff_open_output_file(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    if (!pdev->file && !kdev_prn_output_is_null(pdev->fname)) {
        kq_parsed_file_name parsed;
        const char* fmt = nullptr;
        const int code = kx_parse_output_file_name2(
            &parsed, &fmt, pdev->fname, static_cast<std::uint32_t>(std::strlen(pdev->fname)),
            dev->memory, pdev->fname_origin);
        // A name that fails to parse leaves dname null, so it passes this check and the open call
        // below has to deal with it.
        const char* dname = code >= 0 && parsed.iodev ? parsed.iodev->dname : nullptr;
        const bool is_stdout = dname && std::strcmp(dname, "%stdout%") == 0;
        const bool is_pipe = dname && std::strcmp(dname, "%pipe%") == 0;
        if (is_stdout || is_pipe) {
            errprintf(dev->memory,
                      "**** %s: cannot write TIFF to %s: a TIFF file must be a file that can be "
                      "positioned; OutputFile %s is refused.\n",
                      dev->name, is_stdout ? "the standard output" : "a pipe", pdev->fname);
            return_error(kq_error_ioerror);
        }
    }
    return kdev_prn_open_printer_seekable(dev, true, true);
}

// ---- Tags ----------------------------------------------------------------------------------------------

int tiff_set_fields_for_printer(kx_device_printer* pdev, TIFF* tif, int factor, int adjust_width) {
    // The factor divides both size and resolution, so the printed size stays about the same: 5100
    // columns at 600 dpi with factor 3 become 1700 at 200 dpi. Integer division drops a partial
    // last column or row. Values below 1 count as 1, which also keeps the divisions from failing.
    if (factor < 1) factor = 1;
    int width = pdev->width / factor;
    // The fax width is chosen from the reduced width, since that is what ends up in the file.
    if (adjust_width) width = fax_adjusted_width(width);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(pdev->height / factor));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<double>(pdev->HWResolution[0] / factor));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(pdev->HWResolution[1] / factor));

    // Software: the product name, cut to 39 characters, and its revision,
    // within 40 bytes.
    char software[40];
    // A software string set in tiff_stamp is used alone, without a revision.
    if (tiff_stamp.software) {
        std::snprintf(software, sizeof software, "%.39s", tiff_stamp.software);
    } else {
        std::snprintf(software, sizeof software, "%.39s", kq_product);
        // The revision gets only the room the name leaves. A revision number of 1003 adds "
        // 10.03"; after a name of 39 characters just the final zero byte fits and no revision
        // appears.
        const std::size_t used = std::strlen(software);
        std::snprintf(software + used, sizeof software - used, " %1.2f",
                      static_cast<double>(kq_revision_number()) / 100.0);
    }
    TIFFSetField(tif, TIFFTAG_SOFTWARE, software);

    std::tm tm{};
    tiff_stamp.local_time(&tm);
    char date[80];
    // The date tag has a fixed form of 19 characters. tm counts years from 1900 and months from 0,
    // hence the two additions.
    std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    TIFFSetField(tif, TIFFTAG_DATETIME, date);

    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // The second number is the page total; 0 means it is not known, as more pages may follow.
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(pdev->PageCount),
                 static_cast<std::uint16_t>(0));
    return 0;
}

// Sets the compression and then the strip height. The compression comes first because
// TIFFDefaultStripSize asks the codec in force, which may adjust the number of rows requested. A
// compression that libtiff does not accept is reported as a range error.
int tiff_set_compression(kx_device_printer* pdev, TIFF* tif, unsigned compression,
                         std::int64_t max_strip_size) {
    if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, compression)) return_error(kq_error_rangecheck);
    std::uint32_t rows;
    if (max_strip_size != 0) {
        // The limit counts uncompressed bytes. With a limit of 8192 and a raster of 216 bytes,
        // 8192 / 216 gives 37 rows. A row longer than the limit still gets a strip of its own, and
        // the raster is taken as at least 1 so that the division is defined.
        const std::uint64_t row_bytes = std::max<std::uint32_t>(kx_device_raster(pdev, false), 1);
        const std::uint64_t per_strip =
            std::max<std::uint64_t>(1, static_cast<std::uint64_t>(max_strip_size) / row_bytes);
        rows = TIFFDefaultStripSize(
            tif, static_cast<std::uint32_t>(std::min<std::uint64_t>(per_strip, 0xffffffffu)));
    } else {
        // A limit of 0 puts the whole page in one strip; a page with no rows still gets a valid
        // strip height of 1.
        rows = static_cast<std::uint32_t>(std::max(pdev->height, 1));
    }
    if (!TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows)) return_error(kq_error_rangecheck);
    return 0;
}

// Writes the directory as it stands while keeping it in memory, so that it can be written again
// once the strips are in place. The page number is then set afresh for that final write.
void tiff_checkpoint_directory(kx_device_printer* pdev, TIFF* tif) {
    TIFFCheckpointDirectory(tif);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(pdev->PageCount),
                 static_cast<std::uint16_t>(0));
}

// Describes the 1-bit page: one sample per pixel, 0 for white. Expects a handle from
// tfax_begin_page, and sets the compression last, so a caller can add codec tags as soon as this
// returns without error.
int tfax_set_fields(tfax_printer* tdev) {
    TIFF* tif = tdev->tif;
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, tdev->FillOrder == 1 ? FILLORDER_MSB2LSB : FILLORDER_LSB2MSB);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    return tiff_set_compression(tdev, tif, tdev->Compression, tdev->MaxStripSize);
}

// ---- Pages ------------------------------------------------------------------------------------------------

namespace {

// Opens the handle on a file opened for this page; a handle left from an
// earlier file (closed per page) is let go first.
int open_handle(kx_device_printer* pdev, TIFF** ptif, std::FILE* file, bool big_endian) {
    // Within one output file the handle is kept from page to page, so each further page becomes
    // another directory of the same file.
    if (!kdev_prn_file_is_new(pdev) && *ptif) return 0;
    if (*ptif) {
        // TIFFCleanup frees the handle without closing the descriptor, which belongs to the
        // printer layer's FILE; TIFFClose would close it as well.
        TIFFCleanup(*ptif);
        *ptif = nullptr;
    }
    *ptif = tiff_from_filep(pdev, pdev->name, file, big_endian);
    if (!*ptif) return_error(kq_error_invalidfileaccess);
    return 0;
}

// The output file is closed after each page (a page number in its name, or
// ReopenPerPage).
bool file_closes_per_page(kx_device_printer* pdev) {
    if (pdev->ReopenPerPage) return true;
    kq_parsed_file_name parsed;
    const char* fmt = nullptr;
    const int code = kx_parse_output_file_name2(
        &parsed, &fmt, pdev->fname, static_cast<std::uint32_t>(std::strlen(pdev->fname)),
        pdev->memory, pdev->fname_origin);
    // A format pointer means the name holds a page number, so each page goes to its own file. A
    // name that cannot be parsed counts as one file for all pages.
    return code >= 0 && fmt;
}

// Gives the address of the handle field, so that the caller can both free the handle and clear it.
// The two records are separate types that each hold their own field, so the cast must match the
// real one.
TIFF** handle_of(kx_device* dev) {
    // The output page procedure serves both records, told apart by their
    // close procedure (kept aside while the page memory stands in).
    const kx_device_printer* pdev = prn_dev(dev);
    const kx_device_procs& procs = pdev->orig_procs.open_device ? pdev->orig_procs : dev->procs;
    if (procs.close_device == tfax_close) return &static_cast<tfax_printer*>(dev)->tif;
    return &static_cast<tiff_printer*>(dev)->tif;
}

}  // namespace

// Call this for each page before the rows: after TIFFWriteDirectory libtiff starts an empty
// directory, so the tags of the page before are gone even though the handle is the same.
int kdev_tiff_begin_page(tiff_printer* tdev, std::FILE* file) {
    const int code = open_handle(tdev, &tdev->tif, file, tdev->BigEndian);
    if (code < 0) return code;
    return tiff_set_fields_for_printer(tdev, tdev->tif, static_cast<int>(tdev->DownScaleFactor),
                                       static_cast<int>(tdev->AdjustWidth));
}

int tfax_begin_page(tfax_printer* tdev, std::FILE* file) {
    const int code = open_handle(tdev, &tdev->tif, file, tdev->BigEndian);
    if (code < 0) return code;
    // The bilevel devices have no reduction, so the factor is 1.
    return tiff_set_fields_for_printer(tdev, tdev->tif, 1, tdev->AdjustWidth);
}

namespace {

// The encoder's parameters for a page the handle codes with a CCITT
// compression: Group 4 with its end of block; Group 3 with an EOL before
// each row, two-dimensional and with fill bits when its options say so;
// Modified Huffman with each row on a byte boundary.  Bit order from
// FillOrder.  False for the other compressions.
bool fax_params_of(TIFF* tif, stream_CF_params* p) {
    // The parameters are read back from the handle and not from the device, so they agree with the
    // tags that will stand in the file, whichever device or parameter set them.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    s_CF_set_defaults_params(p);
    // Page rows hold 1 for black, and the encoder has to be told so. The end of block is off here
    // and turned on again for Group 4 alone.
    p->BlackIs1 = 1;
    p->EndOfBlock = 0;
    switch (compression) {
    case COMPRESSION_CCITTFAX4:
        p->K = -1;
        p->EndOfBlock = 1;
        break;
    case COMPRESSION_CCITTFAX3: {
        std::uint32_t options = 0;
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &options);
        if (options & GROUP3OPT_2DENCODING) {
            float yres = 0;
            TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
            // K is the number of rows in a group that starts with a 1-D row, after which the
            // others may refer to the row above. At 196 dpi K is 4; at 98 dpi it would be 2.
            p->K = yres > 150 ? 4 : 2;
        }
        p->EndOfLine = 1;
        p->EncodedByteAlign = (options & GROUP3OPT_FILLBITS) != 0;
        break;
    }
    case COMPRESSION_CCITTRLE:
        p->EncodedByteAlign = 1;
        break;
    default:
        return false;
    }
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetField(tif, TIFFTAG_FILLORDER, &fill_order);
    // The coded strips are stored raw, so libtiff does not reorder their bits. The encoder must
    // produce the order that the tag announces.
    p->FirstBitLowOrder = fill_order == FILLORDER_LSB2MSB;
    return true;
}

// The page's rows in order, through the minimum-feature filter when there
// is one.  Rows are read into two buffers in turn (zero past the device's
// raster), so that the row before stays for two-dimensional coding; a row
// the page memory holds is used where it is when `direct` is set.
struct page_rows {
    kx_device_printer* pdev;
    min_feature_data* mfd;
    std::uint8_t* buf[2];
    bool direct;
    int read = 0;      // rows taken from the page
    int written = 0;   // rows handed out

    // The next row, or an error.
    int next(const std::uint8_t** row) {
        // The buffers alternate by rows handed out, not by rows read: the filter may take in
        // several rows before it gives one back, and the row handed out last must stay untouched
        // as the reference.
        std::uint8_t* data = buf[written++ & 1];
        if (direct) {
            std::uint8_t* actual = data;
            // The page memory may point `actual` at its own row instead of filling the buffer,
            // which saves a copy. The caller then reads from there.
            const int code = kdev_prn_get_bits(pdev, read++, data, &actual);
            *row = actual;
            return code < 0 ? code : 0;
        }
        *row = data;
        // Without a filter this reads one row and returns. With one it goes on reading into the
        // same buffer until the filter has a finished row, which replaces the contents of that
        // buffer.
        while (read < pdev->height) {
            const int code = kdev_prn_get_bits(pdev, read++, data, nullptr);
            if (code < 0) return code;
            if (!mfd || min_feature_size_process(data, mfd) != 0) return 0;
        }
        // The row the filter still holds.
        min_feature_size_process(data, mfd);
        return 0;
    }
};

// Codes each strip with the CCITT encoder and stores it raw.  0, -25, a
// row-reading error, or -12 when libtiff fails.
int write_fax_strips(kx_device_printer* pdev, TIFF* tif, const stream_CF_params& params,
                     page_rows& rows) {
    kq_memory_t* mem = pdev->memory;
    std::uint32_t rows_per_strip = 0;
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip == 0) rows_per_strip = 1;
    const int height = pdev->height;
    std::uint8_t* out = nullptr;
    std::uint32_t cap = 0;
    int code = 0;
    // The strip count follows from the height: 2156 rows at 37 per strip make 59 strips, and the
    // last starts at row 58 * 37 = 2146 and holds 10. The product is formed in 64 bits so that it
    // cannot wrap.
    for (std::uint32_t strip = 0; code >= 0 && static_cast<std::int64_t>(strip) * rows_per_strip < height;
         ++strip) {
        // Each strip gets a fresh encoder, because a TIFF reader must be able to decode any strip
        // without the ones before it.
        stream_CFE_state ss{};
        s_init_state(&ss, &s_CFE_template, mem);
        s_CFE_set_defaults(&ss);
        ss.params = params;
        if (s_CFE_init(&ss) < 0) {
            code = kq_note_error(kq_error_vmerror);
            break;
        }
        const int end = static_cast<int>(
            std::min<std::int64_t>(height, static_cast<std::int64_t>(strip + 1) * rows_per_strip));
        // The encoder writes without checking for space, so room for the largest coded row, or for
        // the end of the strip, is made before each call.
        const std::uint32_t row_room = ss.code_buf_size, end_room = s_CFE_end_size(&ss) + 8;
        std::uint32_t used = 0;
        const std::uint8_t* ref = nullptr;   // a white row first
        // The loop runs one step beyond the last row: at y == end no row is read, and the encoder
        // instead finishes the strip.
        for (int y = static_cast<int>(strip * rows_per_strip); y <= end; ++y) {
            const std::uint32_t need = y < end ? row_room : end_room;
            if (cap - used < need) {
                // The buffer at least doubles and starts at 65536 bytes or more, so growth stays
                // rare. It is kept for the next strip, where `used` starts from 0 again.
                const std::uint64_t want = std::max<std::uint64_t>(
                    std::uint64_t{used} + need, std::max<std::uint64_t>(cap * 2ull, 65536));
                if (want > 0x7fffffffu) {
                    code = kq_note_error(kq_error_vmerror);
                    break;
                }
                void* grown = out ? kq_resize_object(mem, out, static_cast<std::uint32_t>(want),
                                                     "tiff_print_page(strip)")
                                  : kq_alloc_bytes(mem, static_cast<std::uint32_t>(want),
                                                   "tiff_print_page(strip)");
                if (!grown) {
                    code = kq_note_error(kq_error_vmerror);
                    break;
                }
                out = static_cast<std::uint8_t*>(grown);
                cap = static_cast<std::uint32_t>(want);
            }
            // The encoder takes and returns a pointer to the last byte written, not to the next
            // free one, hence the -1 here and the +1 below. It is computed after the resize
            // because that may move the buffer.
            std::uint8_t* last = out + used - 1;
            if (y == end) {
                used = static_cast<std::uint32_t>(s_CFE_code_end(&ss, last) + 1 - out);
                break;
            }
            const std::uint8_t* row = nullptr;
            code = rows.next(&row);
            if (code < 0) break;
            used = static_cast<std::uint32_t>(s_CFE_code_row(&ss, row, ref, last) + 1 - out);
            // The row just coded becomes the reference for the next. It stays valid because
            // page_rows hands out its two buffers in turn.
            ref = row;
        }
        s_CFE_release(&ss);
        // The raw write stores the bytes as they are, past libtiff's own CCITT encoder. After an
        // error the strip is not written and the outer loop ends.
        if (code >= 0 && TIFFWriteRawStrip(tif, strip, out, static_cast<tmsize_t>(used)) < 0)
            code = kq_note_error(kq_error_ioerror);
    }
    if (out) kq_free_object(mem, out, "tiff_print_page(strip)");
    return code;
}

}  // namespace

// Writes the rows of a page whose tags are already set on the handle, then its directory. One-bit,
// one-component pages with a CCITT compression go through write_fax_strips; the others go to
// libtiff row by row. A positive or zero result means the directory was written, and the buffers
// are freed on each way out.
int tiff_print_page(kx_device_printer* pdev, TIFF* tif, int min_feature_size) {
    kx_device* dev = pdev;
    kq_memory_t* mem = dev->memory;
    const std::uint32_t raster = kx_device_raster(dev, false);
    const auto scan = static_cast<std::uint64_t>(TIFFScanlineSize64(tif));
    // The buffer must hold both the row the device delivers and the row libtiff reads, and either
    // can be longer. A 2048-column fax line takes 256 bytes even when the page itself is narrower.
    const std::uint64_t size64 = std::max<std::uint64_t>(raster, scan);
    // The limit leaves room for the 8 spare bytes and for doubling: the largest total is 2 *
    // 0x7fffffff = 0xfffffffe, which still fits in 32 bits.
    if (size64 == 0 || size64 > 0x7fffffff - 8) return_error(kq_error_rangecheck);
    const int ncomp = std::max<int>(dev->color_info.num_components, 1);
    const int bps = dev->color_info.depth / ncomp;
    stream_CF_params fax{};
    const bool fax_coded = bps == 1 && ncomp == 1 && fax_params_of(tif, &fax);
    if (fax_coded) {
        std::uint32_t width = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        // The encoder works on the width in the tag, which may have been adjusted and so differ
        // from the device's width.
        fax.Columns = static_cast<std::int32_t>(width);
    }
    // Two row buffers for the fax coder (with the spare bytes its scanner
    // may read), one for the others.
    const auto size = static_cast<std::uint32_t>(size64) + (fax_coded ? 8 : 0);
    const std::uint32_t total = fax_coded ? 2 * size : size;
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, total, "tiff_print_page(data)"));
    if (!data) return_error(kq_error_vmerror);
    // Zero is white here, so columns beyond the page's own raster come out white when a fax line
    // is wider than the page.
    std::memset(data, 0, total);

    min_feature_data* mfd = nullptr;
    int code = 0;
    // Sizes 0 and 1 need no widening, so no filter is made for them, and mfd stays null.
    if (bps == 1 && min_feature_size > 1 && dev->height > 0)
        code = min_feature_size_init(mem, min_feature_size, dev->width, dev->height, &mfd);
    if (code < 0) {
        kq_free_object(mem, data, "tiff_print_page(data)");
        return code;
    }
    // This comes before the first strip, when the tags are complete but no image data has been
    // written yet.
    tiff_checkpoint_directory(pdev, tif);

    if (fax_coded) {
        // Rows are coded where the page memory holds them unless they are
        // filtered, padded to a wider fax width, or in a band that the
        // next band replaces.
        page_rows rows{pdev, mfd, {data, data + size},
                       !mfd && fax.Columns <= dev->width && !prn_is_banded(pdev)};
        code = write_fax_strips(pdev, tif, fax, rows);
    } else {
        auto write_row = [&](int row) {
            if (bps == 16) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                // The page buffer holds 16-bit samples big-endian.
                TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(data),
                                     static_cast<tmsize_t>(ncomp) * dev->width);
#endif
            }
            if (TIFFWriteScanline(tif, data, static_cast<std::uint32_t>(row), 0) < 0)
                code = kq_note_error(kq_error_ioerror);
        };
        int held = 0;
        for (int y = 0; y < dev->height && code >= 0; ++y) {
            const int n = kdev_prn_copy_scan_lines(pdev, y, data, size);
            if (n < 0) {
                code = n;
                break;
            }
            // The filter delays its output, so rows are numbered by what has come out. If it holds
            // two rows, y = 0 and y = 1 both give -1 and write nothing, and y = 2 writes row 0.
            if (mfd && min_feature_size_process(data, mfd) == 0) ++held;
            if (y - held >= 0) write_row(y - held);
        }
        // The rows the filter still holds.
        for (int row = dev->height - held; code >= 0 && row < dev->height; ++row) {
            min_feature_size_process(data, mfd);
            write_row(row);
        }
    }
    // The directory is completed only after a page without errors, and this also makes libtiff
    // ready for the next page.
    if (code >= 0 && !TIFFWriteDirectory(tif)) code = kq_note_error(kq_error_ioerror);
    min_feature_size_dnit(mfd);
    kq_free_object(mem, data, "tiff_print_page(data)");
    return code;
}

// Stands in for printing when the output is null. Each row is still fetched, so an error in
// producing the page reaches the caller, but no TIFF handle is needed.
int tiff_discard_page(kx_device_printer* pdev) {
    kx_device* dev = pdev;
    const std::uint32_t size = std::max<std::uint32_t>(kx_device_raster(dev, true), 1);
    auto* data = static_cast<std::uint8_t*>(kq_alloc_bytes(dev->memory, size, "tiff_discard_page"));
    if (!data) return_error(kq_error_vmerror);
    int code = 0;
    for (int y = 0; y < dev->height && code >= 0; ++y) {
        std::uint8_t* row = data;
        code = kdev_prn_get_bits(pdev, y, data, &row);
    }
    kq_free_object(dev->memory, data, "tiff_discard_page");
    return code < 0 ? code : 0;
}

// Prints or buffers one page, closes the file when it is due, and finishes the page. Errors after
// the open are collected instead of returned at once, so that the handle, the file and the band
// list are dealt with first. With no copies and flush set, no file is opened.
int tiff_output_page(kx_device* dev, int num_copies, int flush) {
    kx_device_printer* pdev = prn_dev(dev);
    int outcode = 0, errcode = 0, closecode = 0;
    bool buffered = false;
    if (num_copies > 0 || !flush) {
        int code = tiff_open_output_file(dev);
        if (code < 0) return code;
        if (!flush) {
            // Without a flush the page is offered to buffer_page first. If that succeeds, the page
            // counts as flushed from here on; if it fails, the page is printed in the usual way,
            // provided copies are wanted.
            code = pdev->printer_procs.buffer_page(pdev, pdev->file, num_copies);
            if (code >= 0) {
                buffered = true;
                flush = 1;
            }
        }
        if (!buffered && num_copies > 0)
            outcode = pdev->printer_procs.print_page_copies(pdev, pdev->file, num_copies);
        if (pdev->file) {
            std::fflush(pdev->file);
            errcode = std::ferror(pdev->file) ? kq_error_ioerror : 0;
        }
        if (!buffered) {
            // The handle goes with a file that is closed now.
            TIFF** ptif = handle_of(dev);
            // This must come before kdev_prn_close_printer: freeing the handle may still write
            // through the descriptor, which is gone once the file is closed. With one file for all
            // pages the handle stays for the next page.
            if (*ptif && file_closes_per_page(pdev)) {
                TIFFCleanup(*ptif);
                *ptif = nullptr;
            }
            closecode = kdev_prn_close_printer(dev);
        }
    }
    // A banded page's band list starts the next page empty.
    int finishcode = 0;
    if (prn_is_banded(pdev) && !pdev->bandlist_keep_files) finishcode = clist_finish_page(dev, flush != 0);
    // The first failure in the order print, file, close, band list is the one reported, and a
    // failed page does not reach kx_finish_output_page.
    if (outcode < 0) return outcode;
    if (errcode < 0) return errcode;
    if (closecode < 0) return closecode;
    if (finishcode < 0) return finishcode;
    const int code = kx_finish_output_page(dev, num_copies, flush);
    if (code < 0) return code;
    // A result of 1 tells the caller that the page was buffered and not printed.
    return buffered ? 1 : 0;
}

// ---- Open and close --------------------------------------------------------------------------------------

namespace {

// Allocates the page memory first and opens the file only if OpenOutputFile asks for it; otherwise
// tiff_output_page opens it with the first page. If the open fails, the memory is released again,
// so a failed open leaves none behind.
int open_tiff_device(kx_device* dev) {
    kx_device_printer* pdev = prn_dev(dev);
    pdev->file = nullptr;
    int code = kdev_prn_allocate_memory(dev, nullptr, 0, 0);
    if (code < 0) return code;
    if (pdev->OpenOutputFile) {
        code = tiff_open_output_file(dev);
        if (code < 0) kdev_prn_free_memory(dev);
    }
    return code;
}

}  // namespace

int tfax_open(kx_device* dev) { return open_tiff_device(dev); }
int tiff_open(kx_device* dev) { return open_tiff_device(dev); }

// Frees the handle before the printer layer closes the file, for libtiff still uses the descriptor
// while cleaning up. The field is cleared so that a later open starts with a new handle.
int tfax_close(kx_device* dev) {
    auto* tdev = static_cast<tfax_printer*>(dev);
    if (tdev->tif) {
        TIFFCleanup(tdev->tif);
        tdev->tif = nullptr;
    }
    return kdev_prn_close(dev);
}

int tiff_close(kx_device* dev) {
    auto* tdev = static_cast<tiff_printer*>(dev);
    if (tdev->tif) {
        TIFFCleanup(tdev->tif);
        tdev->tif = nullptr;
    }
    return kdev_prn_close(dev);
}

// ---- Parameters -----------------------------------------------------------------------------------------

int tfax_get_params(kx_device* dev, kq_param_list* plist) {
    auto* tdev = static_cast<tfax_printer*>(dev);
    // Each parameter is written even if an earlier one failed, and the codes are looked at only at
    // the end.
    const int fcode = kdev_fax_get_params(dev, plist);
    const int mcode = param_write_long(plist, "MaxStripSize", &tdev->MaxStripSize);
    const int ocode = param_write_int(plist, "FillOrder", &tdev->FillOrder);
    const int bcode = param_write_bool(plist, "BigEndian", &tdev->BigEndian);
    kq_param_string comp;
    int code = tiff_compression_param_string(&comp, tdev->Compression);
    if (code < 0) return code;
    const int ccode = param_write_string(plist, "Compression", &comp);
    for (const int c : {ccode, bcode, ocode, mcode, fcode})
        if (c < 0) return c;
    return 0;
}

// Reads and checks the values into locals, reports each bad one under its own key, and stores them
// only after the fax layer has accepted the same list. A refused list thus leaves these fields as
// they were.
int tfax_put_params(kx_device* dev, kq_param_list* plist) {
    auto* tdev = static_cast<tfax_printer*>(dev);
    int ecode = 0;
    std::int64_t mss = tdev->MaxStripSize;
    int code = param_read_long(plist, "MaxStripSize", &mss);
    // A code of 0 means that the key was present, so the range test applies to new values only.
    // MaxStripSize 0 is valid and stands for one strip per page.
    if (code == 0 && mss < 0) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "MaxStripSize", code);

    int fill_order = tdev->FillOrder;
    code = param_read_int(plist, "FillOrder", &fill_order);
    // Only 1, high bit first, and 2, low bit first, are defined by TIFF.
    if (code == 0 && fill_order != 1 && fill_order != 2) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "FillOrder", code);

    bool big_endian = tdev->BigEndian;
    code = param_read_bool(plist, "BigEndian", &big_endian);
    if (code < 0) ecode = param_signal_error(plist, "BigEndian", code);

    std::uint16_t compression = tdev->Compression;
    kq_param_string name{};
    code = param_read_string(plist, "Compression", &name);
    if (code == 0) code = tiff_compression_id(&compression, &name);
    if (code < 0) ecode = param_signal_error(plist, "Compression", code);

    if (ecode < 0) return ecode;
    code = kdev_fax_put_params(dev, plist);
    if (code < 0) return code;
    tdev->MaxStripSize = mss;
    tdev->FillOrder = fill_order;
    tdev->BigEndian = big_endian;
    tdev->Compression = compression;
    return code;
}

namespace {

// Shared by the two tiff_get_params procedures, which differ in whether DownScaleFactor is listed.
// It goes on after a failure and returns the last error met.
int tiff_get_some_params(kx_device* dev, kq_param_list* plist, bool downscale) {
    auto* tdev = static_cast<tiff_printer*>(dev);
    int ecode = kdev_prn_get_params(dev, plist);
    int code = param_write_bool(plist, "BigEndian", &tdev->BigEndian);
    if (code < 0) ecode = code;
    kq_param_string comp;
    code = tiff_compression_param_string(&comp, tdev->Compression);
    if (code >= 0) code = param_write_string(plist, "Compression", &comp);
    if (code < 0) ecode = code;
    if (downscale) {
        code = param_write_long(plist, "DownScaleFactor", &tdev->DownScaleFactor);
        if (code < 0) ecode = code;
    }
    for (const auto& [key, value] : {std::pair{"MaxStripSize", &tdev->MaxStripSize},
                                     std::pair{"AdjustWidth", &tdev->AdjustWidth},
                                     std::pair{"MinFeatureSize", &tdev->MinFeatureSize}}) {
        code = param_write_long(plist, key, value);
        if (code < 0) ecode = code;
    }
    return ecode;
}

// The counterpart for setting, in the same two steps as tfax_put_params: check everything into
// locals, then store once the printer layer agrees. With several bad values each is signalled, and
// the last error is returned.
int tiff_put_some_params(kx_device* dev, kq_param_list* plist, bool downscale) {
    auto* tdev = static_cast<tiff_printer*>(dev);
    int ecode = 0;
    bool big_endian = tdev->BigEndian;
    int code = param_read_bool(plist, "BigEndian", &big_endian);
    if (code < 0) ecode = param_signal_error(plist, "BigEndian", code);

    std::uint16_t compression = tdev->Compression;
    kq_param_string name{};
    code = param_read_string(plist, "Compression", &name);
    if (code == 0) {
        code = tiff_compression_id(&compression, &name);
        if (code < 0) {
            errprintf(dev->memory, "Unknown compression setting\n");
        } else if (!tiff_compression_allowed(compression, downscale ? 1 : dev->color_info.depth)) {
            errprintf(dev->memory, "Invalid compression setting for this bitdepth\n");
            code = kq_note_error(kq_error_rangecheck);
        }
    }
    if (code < 0) ecode = param_signal_error(plist, "Compression", code);

    std::int64_t downscale_factor = tdev->DownScaleFactor;
    if (downscale) {
        code = param_read_long(plist, "DownScaleFactor", &downscale_factor);
        // A factor of 0 or less is turned into 1 and not refused, unlike a negative MaxStripSize
        // below.
        if (code == 0 && downscale_factor <= 0) downscale_factor = 1;
        if (code < 0) ecode = param_signal_error(plist, "DownScaleFactor", code);
    }
    std::int64_t mss = tdev->MaxStripSize;
    code = param_read_long(plist, "MaxStripSize", &mss);
    if (code == 0 && mss < 0) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "MaxStripSize", code);

    std::int64_t adjust = tdev->AdjustWidth;
    code = param_read_long(plist, "AdjustWidth", &adjust);
    // Any value other than 0 is stored as 1, so reading the parameter back after setting 5 gives
    // 1.
    if (code == 0 && adjust != 0) adjust = 1;
    if (code < 0) ecode = param_signal_error(plist, "AdjustWidth", code);

    std::int64_t mfs = tdev->MinFeatureSize;
    code = param_read_long(plist, "MinFeatureSize", &mfs);
    // The filter size runs from 0 to 4; 0 and 1 both leave the rows as they are in
    // tiff_print_page.
    if (code == 0 && (mfs < 0 || mfs > 4)) code = kq_error_rangecheck;
    if (code < 0) ecode = param_signal_error(plist, "MinFeatureSize", code);

    if (ecode < 0) return ecode;
    code = kdev_prn_put_params(dev, plist);
    if (code < 0) return code;
    tdev->BigEndian = big_endian;
    tdev->Compression = compression;
    // Without downscaling the local still holds the old factor, so this store changes nothing.
    tdev->DownScaleFactor = downscale_factor;
    tdev->MaxStripSize = mss;
    tdev->AdjustWidth = adjust;
    tdev->MinFeatureSize = mfs;
    return code;
}

}  // namespace

int tiff_get_params(kx_device* dev, kq_param_list* plist) {
    return tiff_get_some_params(dev, plist, false);
}
int tiff_get_params_downscale(kx_device* dev, kq_param_list* plist) {
    return tiff_get_some_params(dev, plist, true);
}
int tiff_put_params(kx_device* dev, kq_param_list* plist) {
    return tiff_put_some_params(dev, plist, false);
}
int tiff_put_params_downscale(kx_device* dev, kq_param_list* plist) {
    return tiff_put_some_params(dev, plist, true);
}

}  // namespace corvane
