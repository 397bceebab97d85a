// The band list's reader: the band-read stream, band rendering on demand,
// get_bits_rectangle over the band list and the reader's per-page state.
#include "base/clist/clist_read.h"

#include <algorithm>
#include <cstring>

#include "base/clist/clist_playback.h"
#include "base/color/icc_manager.h"
#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/device/device.h"
#include "base/device/get_bits.h"
#include "base/devices/printer.h"

namespace corvane {

const kq_struct_type_t st_band_read_state = kq_make_struct_type<band_read_state>("band_read_state");

const stream_template s_band_read_template = {
    &st_band_read_state, s_band_read_init, s_band_read_process, 1, cbuf_size, nullptr, nullptr, nullptr};

namespace {

// The band complexity array is allocated and later freed through this choice, so bandlist_memory
// must not change while that array exists.
kq_memory_t* reader_mem(const kx_device_clist* cdev) {
    return cdev->bandlist_memory ? cdev->bandlist_memory : cdev->memory->non_gc_memory;
}

int band_height_of(const kx_device_clist* cdev) { return cdev->page_info.band_params.BandHeight; }

}  // namespace

// ---- The band-read stream ---------------------------------------------------------

int s_band_read_init(stream_state* st) {
    // Only the block file is rewound. The command file needs no rewind, because
    // s_band_read_process compares its position with cpos before each read and seeks when they
    // differ. The blank b_this stands in as the previous record when the first real one is read.
    auto* ss = static_cast<band_read_state*>(st);
    ss->left = 0;
    ss->b_this = band_block_record{};
    ss->no_closing_record = false;
    ss->cpos = ss->bpos = 0;
    const kx_clist_page_info& pi = ss->page_info;
    if (pi.io_procs && pi.bfile) pi.io_procs->rewind(pi.bfile, false, pi.bfname);
    return 0;
}

// Joins the command runs of the wanted bands into one byte stream. The block file is walked record
// by record; a record whose bands overlap band_first..band_last sets left and cpos, and the next
// turns of the loop copy that run from the command file. Returns 1 when the output is full, -1 at
// the end of the list and -2 on a failed seek or read.
int s_band_read_process(stream_state* st, stream_cursor_read*, stream_cursor_write* pw, bool) {
    auto* ss = static_cast<band_read_state*>(st);
    const kx_clist_page_info& pi = ss->page_info;
    const clist_io_procs_t* io = pi.io_procs;
    std::uint8_t* q = pw->ptr;
    std::uint8_t* const wlimit = pw->limit;
    int status = 1;
    while (q < wlimit) {
        if (ss->left) {
            // The write pointer stands on the last byte written, so the room is wlimit - q and
            // data goes in at q + 1. With 1500 bytes left and room for 1000, this call copies 1000
            // and the next one the other 500.
            const std::int64_t count = std::min<std::int64_t>(wlimit - q, ss->left);
            // The files are shared with raw readers during playback (an
            // image's ICC profile read from the band list): read on from
            // this stream's own position.
            if (io->ftell(pi.cfile) != ss->cpos && io->fseek(pi.cfile, ss->cpos, 0, pi.cfname) < 0) {
                status = -2;
                break;
            }
            const std::int64_t got = io->fread_chars(q + 1, count, pi.cfile);
            if (got < count || io->ferror_code(pi.cfile) < 0) {
                status = -2;
                break;
            }
            q += got;
            ss->left -= got;
            ss->cpos += got;
            continue;
        }
        // Tested only once left is zero, so the run that ends at the closing record has been
        // delivered before the end is reported. The closing band number alone is not enough: the
        // block file must also have been read up to bfile_end_pos.
        if (ss->b_this.band_min == band_closing_band && ss->bpos == pi.bfile_end_pos) {
            status = -1;
            break;
        }
        // A record holds where its block starts but not how long it is. The length comes from the
        // start of the next record, so the previous one is kept and judged only after its
        // successor is read.
        const band_block_record prev = ss->b_this;
        std::uint8_t bytes[band_block_record_size];
        if (io->ftell(pi.bfile) != ss->bpos && io->fseek(pi.bfile, ss->bpos, 0, pi.bfname) < 0) {
            status = -2;
            break;
        }
        if (io->fread_chars(bytes, band_block_record_size, pi.bfile) < band_block_record_size) {
            // Running out of records before the closing one is told apart from other failures
            // here, so that clist_playback_file_bands can report it after playback has returned.
            ss->no_closing_record = true;
            status = -2;
            break;
        }
        ss->bpos += band_block_record_size;
        cmd_get_block_record(bytes, &ss->b_this);
        // An inclusive overlap test on the previous record. For example, with that record covering
        // bands 2 to 4 at position 100, the new one at position 160 and band 3 wanted, left
        // becomes 60 and cpos 100. A length of zero simply lets the loop go on to the next record.
        if (ss->band_last >= prev.band_min && ss->band_first <= prev.band_max) {
            const std::int64_t len = ss->b_this.position - prev.position;
            // Positions must not decrease from one record to the next; a negative length would
            // otherwise be taken as a run to copy.
            if (len < 0 || io->fseek(pi.cfile, prev.position, 0, pi.cfname) < 0) {
                status = -2;
                break;
            }
            ss->left = len;
            ss->cpos = prev.position;
        }
    }
    // Set on every way out of the loop, so bytes copied before an error or the end still reach the
    // reader of the stream.
    pw->ptr = q;
    return status;
}

// ---- Playing bands -----------------------------------------------------------------

int clist_playback_file_bands(int action, kx_device_clist* cdev, const kx_clist_page_info* page_info,
                              kx_device* target, int band_first, int band_last, int x0, int y0) {
    kq_memory_t* mem = reader_mem(cdev);
    auto* rs = static_cast<band_read_state*>(kq_alloc_bytes(mem, sizeof(band_read_state), "clist_playback_file_bands"));
    if (!rs) return kq_error_vmerror;
    std::memset(static_cast<void*>(rs), 0, sizeof *rs);
    s_init_state(rs, &s_band_read_template, mem);
    // The band range and page info must be in place before the filter is set up, since the
    // stream's init and process procedures work from them.
    rs->band_first = band_first;
    rs->band_last = band_last;
    rs->page_info = *page_info;
    const clist_io_procs_t* io = rs->page_info.io_procs;
    // These record which files were opened here. Files that were already open belong to the caller
    // and stay open on return.
    bool opened_c = false, opened_b = false;
    int code = io ? 0 : kq_error_ioerror;
    if (code >= 0 && !rs->page_info.cfile) {
        code = io->fopen(rs->page_info.cfname, "r", &rs->page_info.cfile, mem, mem, true);
        opened_c = code >= 0;
    }
    if (code >= 0 && !rs->page_info.bfile) {
        code = io->fopen(rs->page_info.bfname, "r", &rs->page_info.bfile, mem, mem, false);
        opened_b = code >= 0;
    }
    if (code >= 0 && rs->page_info.cfile && rs->page_info.bfile) {
        auto* sbuf = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, cbuf_size, "clist_playback_file_bands(buffer)"));
        auto* s = static_cast<stream*>(kq_alloc_bytes(mem, sizeof(stream), "clist_playback_file_bands(stream)"));
        if (!sbuf || !s) {
            code = kq_error_vmerror;
        } else {
            s_init(s, mem);
            code = s_init_read_filter(s, rs, sbuf, cbuf_size, nullptr);
            // The state is freed here, after its end of data is looked at.
            s->close_at_end = 0;
            if (code >= 0) code = clist_playback_band(action, cdev, s, target, x0, y0, cdev->memory);
            // A missing closing record overrides whatever playback returned, even success, because
            // the page may then have been drawn only in part.
            if (rs->no_closing_record) {
                errprintf(mem, "band list: the block file ends without its closing record (band %d)\n", band_first);
                code = kq_error_ioerror;
            }
        }
        // Also reached when just one of the two allocations succeeded, so either pointer may be
        // null here.
        kq_free_object(mem, s, "clist_playback_file_bands(stream)");
        kq_free_object(mem, sbuf, "clist_playback_file_bands(buffer)");
    }
    if (opened_c) io->fclose(rs->page_info.cfile, rs->page_info.cfname, false);
    if (opened_b) io->fclose(rs->page_info.bfile, rs->page_info.bfname, false);
    kq_free_object(mem, rs, "clist_playback_file_bands");
    return code;
}

// Plays each page of the list, in order, into the same band device, and stops at the first error.
// Without a page list the device's own page is played at offset zero. The plane is stored in cdev
// because clist_rasterize_lines later checks it to decide whether the buffer can be reused.
int clist_render_rectangle(kx_device_clist* cdev, const kq_int_rect* prect, kx_device* bdev,
                           const kx_render_plane_t* render_plane, bool) {
    const int band_height = band_height_of(cdev);
    if (band_height <= 0) return kq_error_rangecheck;
    const int band_first = prect->p.y / band_height;
    // q.y is exclusive, hence the -1. With a band height of 100, rows 200 to 300 give bands 2 to
    // 2; without it band 3 would be played as well.
    const int band_last = (prect->q.y - 1) / band_height;
    if (render_plane)
        cdev->render_plane = *render_plane;
    else
        cdev->render_plane.index = -1;
    const placed_band_page own = {nullptr, 0, 0};
    const placed_band_page* pages = static_cast<const placed_band_page*>(cdev->pages);
    int count = cdev->num_pages;
    if (!pages) {
        pages = &own;
        count = 1;
    }
    int code = 0;
    for (int i = 0; i < count && code >= 0; ++i) {
        const placed_band_page& pp = pages[i];
        // An entry with no page of its own stands for the device's current page.
        const kx_clist_page_info* ppi = pp.page ? &pp.page->info : &cdev->page_info;
        bdev->band_offset_x = pp.offset_x;
        // Widened before multiplying, so that a large band number times the band height cannot
        // overflow an int.
        bdev->band_offset_y = static_cast<std::int64_t>(band_first) * band_height + pp.offset_y;
        code = clist_playback_file_bands(playback_action_render, cdev, ppi, bdev, band_first, band_last,
                                         prect->p.x - pp.offset_x, prect->p.y);
    }
    return code;
}

// Makes line y available in the band buffer and sets bdev up so that its row 0 is that line, which
// is why *pmy is always 0. Returns how many lines follow from y within the band, at most
// line_count, so a caller wanting more must call again. Returns 0 when y is the page height and a
// negative code on error.
int clist_rasterize_lines(kx_device* dev, int y, int line_count, kx_device* bdev,
                          const kx_render_plane_t* render_plane, int* pmy) {
    kx_device_clist* cdev = clist_dev(dev);
    kx_device* target = cdev->target ? cdev->target : dev;
    const int plane_index = render_plane ? render_plane->index : -1;
    const int bpp = plane_index >= 0 ? render_plane->depth : target->color_info.depth;
    // Rows are padded to whole 64-bit units. A width of 100 at 24 bits is 2400 bits, which rounds
    // up to 38 units or 304 bytes.
    const auto raster =
        static_cast<int>((static_cast<std::int64_t>(target->width) * bpp + 63) / 64 * 8);
    // The band buffer lies just after the tile cache in the same block of memory.
    // clist_read_loaded_lines computes the same address and must stay in step with this.
    std::uint8_t* mdata = cdev->data + cdev->page_info.tile_cache_size;
    const int band_height = band_height_of(cdev);
    *pmy = 0;
    // The buffer is reused only if it holds line y rendered for the same plane. After
    // clist_render_init ymin and ymax are both 0, an empty range, so the first request always
    // renders.
    if (!(cdev->ymin >= 0 && plane_index == cdev->render_plane.index && y >= cdev->ymin && y < cdev->ymax)) {
        if (y < 0 || y > dev->height || band_height <= 0) return kq_error_rangecheck;
        if (y == dev->height) return 0;
        const int band_begin = y / band_height * band_height;
        const int band_end = std::min(band_begin + band_height, dev->height);
        int code = cdev->buf_procs.setup_buf_device(bdev, mdata, raster, nullptr, 0, band_end - band_begin,
                                                    band_end - band_begin);
        const kq_int_rect band_rect = {{0, band_begin}, {dev->width, band_end}};
        if (code >= 0) code = clist_render_rectangle(cdev, &band_rect, bdev, render_plane, true);
        if (code < 0) {
            // A band that failed is not held: the next request renders it
            // again rather than taking a half-drawn buffer for the page.
            cdev->ymin = cdev->ymax = 0;
            return code;
        }
        // The range is recorded only after rendering has succeeded, since it is what marks the
        // buffer as holding the band.
        cdev->ymin = band_begin;
        cdev->ymax = band_end;
    }
    const int n = std::min(line_count, cdev->ymax - y);
    // The device covered the whole band for rendering; now it is narrowed to the lines asked for.
    // With ymin 200 and y 250 it starts at row 50 of the buffer.
    const int code = cdev->buf_procs.setup_buf_device(bdev, mdata, raster, nullptr, y - cdev->ymin, n,
                                                      cdev->ymax - cdev->ymin);
    return code < 0 ? code : n;
}

// ---- get_bits_rectangle --------------------------------------------------------------

namespace {

// Gives 0 unless exactly one packing is named. A request that offers several packings therefore
// never gets single-plane treatment in clist_get_bits_rectangle.
int planes_of(const kx_device* dev, std::uint64_t options) {
    switch (options & GETBITS_PACKING_ALL) {
    case GETBITS_PACKING_CHUNKY: return 1;
    case GETBITS_PACKING_PLANAR: return dev->color_info.num_components;
    case GETBITS_PACKING_BIT_PLANAR: return dev->color_info.depth;
    default: return 0;
    }
}

// Renders lines y.. and fetches what the band holds into params; the lines
// obtained or an error.
int fetch_piece(kx_device* dev, kx_device* bdev, const kq_int_rect* prect, int y, kx_get_bits_params* params,
                const kx_render_plane_t* render_plane, kq_int_rect** unread) {
    int my = 0;
    const int lines = clist_rasterize_lines(dev, y, prect->q.y - y, bdev, render_plane, &my);
    // No lines counts as an error here, so a loop that advances by the result cannot spin without
    // progress.
    if (lines <= 0) return lines < 0 ? lines : kq_error_rangecheck;
    const kq_int_rect brect = {{prect->p.x, my}, {prect->q.x, my + lines}};
    const int code = bdev->procs.get_bits_rectangle(bdev, &brect, params, unread);
    return code < 0 ? code : lines;
}

// Frees a band buffer made with kdev_create_buf_device.  It was marked
// retained there; it is freed here by its only owner, so the mark goes
// first, else the freeing keeps the device's reference on its ICC profile.
void destroy_band_device(kx_device_clist* cdev, kx_device* bdev) {
    bdev->retained = 0;
    cdev->buf_procs.destroy_buf_device(bdev);
}

}  // namespace

// Reads a rectangle of the page, rendering bands as needed. The first band is served from the kept
// read device or through a newly rendered one; if the rectangle goes on into further bands, the
// rest is copied piece by piece into the caller's buffers.
int clist_get_bits_rectangle(kx_device* dev, const kq_int_rect* prect, kx_get_bits_params* params,
                             kq_int_rect** unread) {
    kx_device_clist* cdev = clist_dev(dev);
    const std::uint64_t options = params->options;
    const int num_planes = planes_of(dev, options);
    if (prect->p.x < 0 || prect->q.x > dev->width || prect->p.y < 0 || prect->q.y > dev->height)
        return kq_error_rangecheck;
    // An empty rectangle returns before the writer is closed, so it does not end the page being
    // written.
    if (prect->p.y >= prect->q.y || prect->p.x >= prect->q.x) return 0;
    int plane_index = -1;
    // When the caller supplies just one plane pointer, only that plane need be rendered: with
    // data[2] alone set, plane_index is 2. Requests for several planes go to the default
    // procedure.
    if ((options & GETBITS_SELECT_PLANES) && num_planes > 0) {
        int set = 0;
        for (int i = 0; i < num_planes && i < KX_GET_BITS_MAX_PLANES; ++i) {
            if (params->data[i]) {
                if (set++ == 0) plane_index = i;
            }
        }
        if (set > 1) return kx_default_get_bits_rectangle(dev, prect, params, unread);
    }
    // Must come before ymin and ymax are looked at below, as it is what turns a writing device
    // into a reading one.
    int code = clist_close_writer_and_init_reader(cdev);
    if (code < 0) return code;
    const int y = prect->p.y;
    const int height = prect->q.y - y;
    const kx_get_bits_params request = *params;   // the first band may answer with a pointer
    kx_render_plane_t render_plane{};
    code = clist_select_render_plane(dev, y, height, &render_plane, plane_index);
    if (code < 0) return code;
    kx_device* target = cdev->target ? cdev->target : dev;
    kx_device* bdev = nullptr;
    // Without a render plane the band's read device is kept from one
    // request to the next (a driver asks line by line).
    const bool kept = render_plane.index < 0;
    // The buffer counts as loaded only if it holds whole pixels; a band rendered for a single
    // plane has another layout.
    const bool loaded = cdev->ymin >= 0 && cdev->render_plane.index < 0 && y >= cdev->ymin && y < cdev->ymax;
    int lines = 0;
    if (kept && loaded && cdev->read_bdev && cdev->read_bdev_band == y / band_height_of(cdev)) {
        // Lines of the loaded band: read straight out of the buffer.
        lines = std::min(height, cdev->ymax - y);
        code = clist_read_loaded_lines(dev, cdev->read_bdev, prect->p.x, prect->q.x, y, lines, params, unread);
        if (code < 0) return code;
    } else {
        // A band is rendered through a fresh device, as the band's first request.
        if (!loaded) clist_release_read_device(cdev);
        if (kept)
            code = clist_get_read_device(dev, y, dev->memory, &bdev);
        else
            code = kdev_create_buf_device(cdev->buf_procs.create_buf_device, &bdev, target, y, &render_plane,
                                          dev->memory,
                                          reinterpret_cast<kx_band_complexity_t*>(clist_get_band_complexity(dev, y)));
        if (code < 0) return code;
        lines = fetch_piece(dev, bdev, prect, y, params, &render_plane, unread);
        // fetch_piece left the device starting at line y rather than at the band's top. Clearing
        // the buffer mark makes clist_read_loaded_lines set it up again; otherwise its rows,
        // counted from ymin, would point at the wrong lines.
        if (kept)
            cdev->read_bdev_buffer = nullptr;   // set up over these lines only
        else
            destroy_band_device(cdev, bdev);
    }
    if (lines < 0 || lines == height) return lines < 0 ? lines : 0;

    // The rectangle spans bands: piece by piece into the caller's buffer.
    if (!(options & GETBITS_RETURN_COPY)) return kx_default_get_bits_rectangle(dev, prect, params, unread);
    int done = lines;
    if (!(params->options & GETBITS_RETURN_COPY)) {
        // A pointer into the band came back: start again with copies into
        // the caller's buffers.
        *params = request;
        params->options = (options & ~GETBITS_RETURN_ALL) | GETBITS_RETURN_COPY;
        // The first band is fetched again as a copy. It is still in the buffer for the same plane,
        // so it is not rendered a second time.
        done = 0;
    }
    // This device serves the remaining pieces and is destroyed below. It is separate from
    // cdev->read_bdev, which stays owned by the clist device.
    code = kdev_create_buf_device(cdev->buf_procs.create_buf_device, &bdev, target, y, &render_plane, dev->memory,
                                  nullptr);
    if (code < 0) return code;
    // Bits per pixel within one row of output: the plane's depth for a single plane, the full
    // depth for chunky data, else an equal share. 32 bits over 4 planes gives 8.
    const int depth = render_plane.index >= 0 ? render_plane.depth
                      : (options & GETBITS_PACKING_ALL) == GETBITS_PACKING_CHUNKY
                          ? dev->color_info.depth
                          : dev->color_info.depth / std::max(1, num_planes);
    const std::uint64_t raster =
        (params->options & GETBITS_RASTER_SPECIFIED)
            ? params->raster
            : kx_get_bits_standard_raster(
                  (params->options & GETBITS_OFFSET_SPECIFIED) ? params->x_offset : 0, prect->q.x - prect->p.x, depth,
                  (params->options & GETBITS_ALIGN_STANDARD) != 0);
    kx_get_bits_params piece = *params;
    // Moves each supplied plane pointer past the rows already delivered. With a raster of 304 and
    // 50 lines done, that is 15200 bytes. Null entries mark planes not asked for and must stay
    // null.
    for (int i = 0; i < KX_GET_BITS_MAX_PLANES; ++i) {
        if (piece.data[i]) piece.data[i] += raster * static_cast<std::uint64_t>(done);
    }
    code = 0;
    while (done < height) {
        // Each fetch works on its own copy, because the call may alter the parameters it is given.
        // Only the options are carried back, so the next piece starts from the form the last one
        // was answered in.
        kx_get_bits_params this_piece = piece;
        this_piece.options = params->options;
        const int got = fetch_piece(dev, bdev, prect, y + done, &this_piece, &render_plane, unread);
        if (got < 0) {
            code = got;
            break;
        }
        params->options = this_piece.options;
        for (int i = 0; i < KX_GET_BITS_MAX_PLANES; ++i) {
            if (piece.data[i]) piece.data[i] += raster * static_cast<std::uint64_t>(got);
        }
        done += got;
    }
    destroy_band_device(cdev, bdev);
    return code;
}

// Hands out the whole-pixel read device for the band of line y, making one if the held device is
// for another band. cdev keeps ownership: callers must not destroy it, and the pointer lasts only
// until clist_release_read_device runs.
int clist_get_read_device(kx_device* dev, int y, kq_memory_t* mem, kx_device** pbdev) {
    kx_device_clist* cdev = clist_dev(dev);
    const int band_height = band_height_of(cdev);
    const int band = band_height > 0 ? y / band_height : 0;
    if (cdev->read_bdev && cdev->read_bdev_band == band) {
        *pbdev = cdev->read_bdev;
        return 0;
    }
    clist_release_read_device(cdev);
    kx_device* target = cdev->target ? cdev->target : dev;
    kx_device* bdev = nullptr;
    const int code =
        kdev_create_buf_device(cdev->buf_procs.create_buf_device, &bdev, target, y, nullptr, mem,
                               reinterpret_cast<kx_band_complexity_t*>(clist_get_band_complexity(dev, y)));
    if (code < 0) return code;
    cdev->read_bdev = bdev;
    cdev->read_bdev_band = band;
    // The new device has not been set up over the band buffer yet.
    cdev->read_bdev_buffer = nullptr;
    *pbdev = bdev;
    return 0;
}

// Reads lines of the band already in the buffer, without rendering. The band must have been
// rendered as whole pixels, and y to y + lines must lie within ymin to ymax; the caller clamps the
// count. The device is set up once over the whole band, and later calls skip that step.
int clist_read_loaded_lines(kx_device* dev, kx_device* bdev, int x0, int x1, int y, int lines,
                            kx_get_bits_params* params, kq_int_rect** unread) {
    kx_device_clist* cdev = clist_dev(dev);
    const kx_device* target = cdev->target ? cdev->target : dev;
    std::uint8_t* data = cdev->data + cdev->page_info.tile_cache_size;
    const int band_lines = cdev->ymax - cdev->ymin;
    if (cdev->read_bdev_buffer != data) {
        // Must give the same row size as clist_rasterize_lines used to render the band without a
        // plane, or the rows would be read askew.
        const auto raster =
            static_cast<int>((static_cast<std::int64_t>(target->width) * target->color_info.depth + 63) / 64 * 8);
        const int code = cdev->buf_procs.setup_buf_device(bdev, data, raster, nullptr, 0, band_lines, band_lines);
        if (code < 0) {
            cdev->read_bdev_buffer = nullptr;
            return code;
        }
        cdev->read_bdev_buffer = data;
    }
    // Device rows count from the top of the band: with ymin 200, ten lines from y = 250 are rows
    // 50 to 60.
    const kq_int_rect brect = {{x0, y - cdev->ymin}, {x1, y - cdev->ymin + lines}};
    return bdev->procs.get_bits_rectangle(bdev, &brect, params, unread);
}

void clist_release_read_device(kx_device_clist* cdev) {
    if (!cdev->read_bdev) return;
    destroy_band_device(cdev, cdev->read_bdev);
    // read_bdev_band keeps its old value, which counts for nothing while read_bdev is null, as the
    // tests here check the pointer first.
    cdev->read_bdev = nullptr;
}

// Decides whether one plane can be rendered alone. The colours are queried over the full height of
// the request, so one answer holds for all its bands. If slow_rop is reported, the index becomes
// -1 and whole pixels are rendered instead.
int clist_select_render_plane(kx_device* dev, int y, int height, kx_render_plane_t* render_plane, int index) {
    if (index < 0) {
        render_plane->index = index;
        return 0;
    }
    kx_color_index used = 0;
    int slow_rop = 0, start = 0;
    kdev_prn_colors_used(dev, y, height, &used, &slow_rop, &start);
    if (slow_rop) {
        render_plane->index = -1;
        return 0;
    }
    return kx_render_plane_init(render_plane, dev, index);
}

// ---- The switch to reading -------------------------------------------------------------

int clist_render_init(kx_device_clist* cdev) {
    kq_memory_t* mem = reader_mem(cdev);
    clist_release_read_device(cdev);
    cdev->ymin = cdev->ymax = 0;
    cdev->render_plane.index = -1;
    cdev->pages = nullptr;
    cdev->num_pages = 0;
    kx_clist_reader_free_band_complexity_array(cdev);
    cdev->num_render_threads = 0;
    // At least one entry is allocated even with no bands. The size is worked out in 64 bits and
    // checked, because the allocator is given a 32-bit count and the cast would otherwise cut it
    // short.
    const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(cdev->nbands, 1)) * sizeof(band_complexity);
    if (bytes > 0xffffffffu) return kq_error_vmerror;
    cdev->band_complexity_array = static_cast<band_complexity*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(bytes), "kx_clist_reader_read_band_complexity"));
    if (!cdev->band_complexity_array) return kq_error_vmerror;
    std::memset(cdev->band_complexity_array, 0, bytes);
    return 0;
}

int clist_close_writer_and_init_reader(kx_device_clist* cdev) {
    // A negative ymin means the device is still writing, so repeated calls cost nothing once
    // reading has begun.
    if (cdev->ymin >= 0) return 0;
    int code = clist_end_page(cdev);
    if (code < 0) return code;
    code = clist_render_init(cdev);
    if (code < 0) return code;
    code = clist_read_icctable(cdev);
    if (code < 0) return code;
    // Gives up the reference to the profile cache held so far and starts a new one in the reader's
    // memory.
    rc_decrement(cdev->icc_cache_cl, "clist_close_writer_and_init_reader");
    cdev->icc_cache_cl = kqicc_cache_new(reader_mem(cdev));
    return 0;
}

// Plays band 0 with the setup action and no target device. The state is reset again afterwards,
// even if playback failed, so nothing it left behind carries over into rendering; a playback error
// takes precedence over one from that reset.
int clist_setup_params(kx_device* dev) {
    kx_device_clist* cdev = clist_dev(dev);
    int code = clist_render_init(cdev);
    if (code < 0) return code;
    code = clist_playback_file_bands(playback_action_setup, cdev, &cdev->page_info, nullptr, 0, 0, 0, 0);
    const int icode = clist_render_init(cdev);
    return code < 0 ? code : icode;
}

// Reads size bytes of the command file at position, then puts the file back where it was, even
// after a failure, as a band stream may be reading the same file. A short read is an error, and
// each failure is returned as an I/O error.
int clist_read_chunk(kx_device_clist* cdev, std::int64_t position, std::uint32_t size, std::uint8_t* buf) {
    const kx_clist_page_info& pi = cdev->page_info;
    if (!pi.io_procs || !pi.cfile) return kq_error_ioerror;
    const std::int64_t save = pi.io_procs->ftell(pi.cfile);
    int code = pi.io_procs->fseek(pi.cfile, position, 0, pi.cfname);
    if (code >= 0 && pi.io_procs->fread_chars(buf, size, pi.cfile) != size) code = kq_error_ioerror;
    pi.io_procs->fseek(pi.cfile, save, 0, pi.cfname);
    return code < 0 ? kq_error_ioerror : 0;
}

// ---- Band complexity -----------------------------------------------------------------

band_complexity* clist_get_band_complexity(kx_device* dev, int y) {
    if (!dev) return nullptr;
    kx_device_clist* cdev = clist_dev(dev);
    if (!cdev->band_complexity_array || band_height_of(cdev) <= 0) return nullptr;
    // Lines outside the page are held to the nearest band: with 3 bands of 100 lines, y = 999
    // gives band 2 rather than 9.
    const int band = std::clamp(y / band_height_of(cdev), 0, std::max(cdev->nbands - 1, 0));
    kx_color_index used = 0;
    int slow_rop = 0, start = 0;
    kdev_prn_colors_used(dev, std::clamp(y, 0, std::max(dev->height - 1, 0)), 1, &used, &slow_rop, &start);
    band_complexity& entry = cdev->band_complexity_array[band];
    // Only the low 32 bits of the colour set are kept.
    entry.color_flag = static_cast<std::int32_t>(static_cast<std::uint32_t>(used & 0xffffffffu));
    entry.rop_flag = slow_rop;
    return &entry;
}

// May be called with no device or no array, and more than once, since the pointer is cleared after
// freeing. clist_render_init relies on this when it replaces the array.
int kx_clist_reader_free_band_complexity_array(kx_device_clist* cdev) {
    if (!cdev || !cdev->band_complexity_array) return 0;
    kq_free_object(reader_mem(cdev), cdev->band_complexity_array, "kx_clist_reader_free_band_complexity_array");
    cdev->band_complexity_array = nullptr;
    return 0;
}

}  // namespace corvane
