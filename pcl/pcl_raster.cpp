// Raster rows into a sampled image.  Planes not sent for a row are
// decompressed from empty input (method 0 clears them, the delta methods
// keep them); several planes are combined into one byte per pixel.
#include "pcl/pcl_raster.h"

#include <algorithm>
#include <cstring>

#include "base/color/icc_manager_cspace.h"
#include "base/core/errors.h"
#include "base/image/image_client.h"
#include "base/image/image_types.h"
#include "base/memory/memory.h"
#include "base/state/coord_ops.h"

namespace corvane {

namespace {

constexpr std::uint32_t max_raster_dim = 1u << 24;

int create_image_enumerator(pcl_raster_t* prast)
{
    kq_image1_t image;
    kq_image_t_init_adjust(&image, prast->pindexed, false);
    image.Width = static_cast<std::int32_t>(prast->src_width);
    image.Height = static_cast<std::int32_t>(prast->src_height);
    image.BitsPerComponent = prast->nplanes > 1 ? 8 : 1;
    if (prast->pindexed->type->index == kq_color_space_index_Indexed) {
        image.Decode[0] = 0;
        image.Decode[1] = static_cast<float>((1 << image.BitsPerComponent) - 1);
    } else {
        // The white/black stand-in given as DeviceGray: sample 0 white, 1 black.
        image.Decode[0] = 1;
        image.Decode[1] = 0;
    }
    image.Interpolate = (prast->flags & pcl_raster_interpolate) != 0;
    image.combine_with_color = 1;
    image.ImageMatrix = kq_matrix{1, 0, 0, 1, 0, 0};
    kq_image_enum* pen = kq_image_enum_alloc(prast->memory, "Create image for PCL raster");
    if (!pen)
        return kq_error_vmerror;
    const int code = kq_image_init(pen, &image, false, prast->pgs);
    if (code < 0) {
        kq_free_object(prast->memory, pen, "Create image for PCL raster");
        return code;
    }
    prast->pen = pen;
    return 0;
}

// Feeds one row of data to the image: the seed row of plane 0, or the
// consolidated planes.
int feed_row(pcl_raster_t* prast, const std::uint8_t* row, std::uint32_t size)
{
    std::uint32_t used = 0;
    const int code = kq_image_next(prast->pen, row, size, &used);
    return code < 0 ? code : 0;
}

const std::uint8_t* consolidate(pcl_raster_t* prast)
{
    pcl_raster_consolidate_planes(prast->pseed_rows, prast->nplanes, prast->src_width, prast->cons_buff);
    return prast->cons_buff;
}

int process_row(pcl_raster_t* prast, int method)
{
    if (prast->rows_rendered >= prast->src_height)
        return 0;
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    for (std::uint32_t i = prast->plane_index; i < prast->nplanes; ++i)
        if (proc)
            proc(&prast->pseed_rows[i], nullptr, 0);
    prast->plane_index = 0;
    if (prast->clip_all) {
        ++prast->rows_rendered;
        return 0;
    }
    if (!prast->pen) {
        const int code = create_image_enumerator(prast);
        if (code < 0)
            return code;
    }
    ++prast->rows_rendered;
    if (prast->nplanes == 1)
        return feed_row(prast, prast->pseed_rows[0].pdata, prast->pseed_rows[0].size);
    return feed_row(prast, consolidate(prast), prast->cons_size);
}

// The previous row again, n times.
int repeat_row(pcl_raster_t* prast, std::uint32_t n)
{
    n = std::min(n, prast->src_height - prast->rows_rendered);
    int code = 0;
    for (std::uint32_t i = 0; i < n && code >= 0; ++i) {
        prast->plane_index = prast->nplanes;   // the planes stay as they are
        code = process_row(prast, 0);
    }
    return code;
}

int add_adaptive(pcl_raster_t* prast, const std::uint8_t* data, std::size_t n)
{
    std::size_t pos = 0;
    pcl_adaptive_block_t blk;
    int code = 0;
    while (code >= 0 && pcl_adaptive_next_block(data, n, &pos, &blk)) {
        switch (blk.kind) {
        case pcl_adaptive_row:
            pcl_decomp_proc_for(blk.method)(&prast->pseed_rows[0], blk.data, blk.data_size);
            prast->plane_index = 1;
            code = process_row(prast, 0);
            break;
        case pcl_adaptive_blank:
            code = pcl_raster_zero_rows(prast, blk.count);
            break;
        case pcl_adaptive_repeat:
            code = repeat_row(prast, blk.count);
            break;
        }
    }
    return code;
}

void free_raster(pcl_raster_t* prast)
{
    kq_memory_t* mem = prast->memory;
    if (prast->pseed_rows) {
        for (int i = 0; i < prast->nplanes; ++i)
            kq_free_object(mem, prast->pseed_rows[i].pdata, "Complete PCL raster");
        kq_free_object(mem, prast->pseed_rows, "Complete PCL raster");
    }
    kq_free_object(mem, prast->cons_buff, "PCL raster consolidation buff");
    if (prast->pindexed)
        rc_decrement(prast->pindexed, "Complete PCL raster");
    kq_free_object(mem, prast, "Complete PCL raster");
}

}  // namespace

void pcl_raster_consolidate_planes(const pcl_seed_row_t* rows, int nplanes, std::uint32_t width, std::uint8_t* out)
{
    std::memset(out, 0, width);
    for (int i = 0; i < nplanes; ++i) {
        if (rows[i].is_blank)
            continue;
        const std::uint8_t* src = rows[i].pdata;
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << i);
        for (std::uint32_t x = 0; x < width; ++x)
            if (src[x >> 3] & (0x80 >> (x & 7)))
                out[x] |= bit;
    }
}

int pcl_raster_create(kq_memory_t* mem, kq_state* pgs, kq_color_space* pindexed, int nplanes,
                      std::uint32_t width, std::uint32_t height, std::uint8_t flags, bool clip_all,
                      pcl_raster_t** pprast)
{
    *pprast = nullptr;
    if (width == 0 || height == 0 || width > max_raster_dim || height > max_raster_dim || nplanes < 1 ||
        nplanes > 8 || !pindexed)
        return kq_error_rangecheck;
    if (pindexed->type->index != kq_color_space_index_Indexed &&
        (nplanes != 1 || pindexed->type->index != kq_color_space_index_DeviceGray))
        return kq_error_rangecheck;
    auto* prast = static_cast<pcl_raster_t*>(kq_alloc_bytes(mem, sizeof(pcl_raster_t), "start PCL raster"));
    if (!prast)
        return kq_error_vmerror;
    std::memset(prast, 0, sizeof *prast);
    prast->memory = mem;
    prast->pgs = pgs;
    prast->nplanes = static_cast<std::uint8_t>(nplanes);
    prast->flags = flags;
    prast->src_width = width;
    prast->src_height = height;
    prast->clip_all = clip_all;
    rc_increment(pindexed);
    prast->pindexed = pindexed;
    const std::uint32_t row_bytes = (width + 7) / 8;
    prast->pseed_rows = static_cast<pcl_seed_row_t*>(
        kq_alloc_bytes(mem, sizeof(pcl_seed_row_t) * nplanes, "start PCL raster"));
    if (!prast->pseed_rows) {
        free_raster(prast);
        return kq_error_vmerror;
    }
    for (int i = 0; i < nplanes; ++i)
        prast->pseed_rows[i] = pcl_seed_row_t{};
    for (int i = 0; i < nplanes; ++i) {
        auto* row = static_cast<std::uint8_t*>(kq_alloc_bytes(mem, row_bytes, "start PCL raster"));
        if (!row) {
            free_raster(prast);
            return kq_error_vmerror;
        }
        std::memset(row, 0, row_bytes);
        prast->pseed_rows[i] = pcl_seed_row_t{row_bytes, true, row};
    }
    if (nplanes > 1) {
        // Whole groups of 8 pixels, as the planes are spread a byte at a time.
        prast->cons_size = width;
        prast->cons_buff = static_cast<std::uint8_t*>(
            kq_alloc_bytes(mem, row_bytes * 8, "PCL raster consolidation buff"));
        if (!prast->cons_buff) {
            free_raster(prast);
            return kq_error_vmerror;
        }
    }
    *pprast = prast;
    return 0;
}

int pcl_raster_add_plane(pcl_raster_t* prast, int method, const std::uint8_t* data, std::size_t n, bool is_row)
{
    if (method == 5) {
        if (!is_row)
            return 0;
        return add_adaptive(prast, data, n);
    }
    if (prast->rows_rendered >= prast->src_height || prast->plane_index >= prast->nplanes)
        return 0;
    const pcl_decomp_proc_t proc = pcl_decomp_proc_for(method);
    if (!proc)
        return 0;
    proc(&prast->pseed_rows[prast->plane_index++], data, n);
    return is_row ? process_row(prast, method) : 0;
}

int pcl_raster_zero_rows(pcl_raster_t* prast, std::uint32_t n)
{
    n = std::min(n, prast->src_height - prast->rows_rendered);
    for (int i = 0; i < prast->nplanes; ++i) {
        pcl_seed_row_t& s = prast->pseed_rows[i];
        if (!s.is_blank) {
            std::memset(s.pdata, 0, s.size);
            s.is_blank = true;
        }
    }
    prast->plane_index = 0;
    if (prast->clip_all) {
        prast->rows_rendered += n;
        return 0;
    }
    if (!prast->pen && n > 0) {
        const int code = create_image_enumerator(prast);
        if (code < 0)
            return code;
    }
    const std::uint32_t size = prast->nplanes == 1 ? prast->pseed_rows[0].size : prast->cons_size;
    const std::uint8_t* row = prast->nplanes == 1 ? prast->pseed_rows[0].pdata : consolidate(prast);
    for (std::uint32_t i = 0; i < n; ++i) {
        ++prast->rows_rendered;
        const int code = feed_row(prast, row, size);
        if (code < 0)
            return code;
    }
    return 0;
}

int pcl_raster_complete(pcl_raster_t* prast)
{
    int code = 0;
    if ((prast->flags & pcl_raster_pad) && prast->rows_rendered < prast->src_height)
        code = pcl_raster_zero_rows(prast, prast->src_height - prast->rows_rendered);
    if (prast->pen) {
        const int c2 = kq_image_cleanup_and_free_enum(prast->pen, prast->pgs);
        prast->pen = nullptr;
        if (code >= 0 && c2 < 0)
            code = c2;
    }
    // Raster space moves down past the rows done.
    if (prast->pgs && prast->rows_rendered > 0) {
        const int c3 = kq_translate(prast->pgs, 0, prast->rows_rendered);
        if (code >= 0 && c3 < 0)
            code = c3;
    }
    free_raster(prast);
    return code;
}

}  // namespace corvane
