// Raster row decompression methods 0 (none), 1 (run length), 2 (PackBits),
// 3 (delta row) and 9 (compressed replacement delta row).  Every read is
// bounded by the input length and every write by the seed row's size.
#include "pcl/pcl_rast_decomp.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// Clears the bytes after `done` unless the row is blank already, then sets
// the blank flag from the input size.
void finish_replacing_row(pcl_seed_row_t* pout, size_t done, size_t in_size)
{
    if (done < pout->size && !pout->is_blank)
        std::memset(pout->pdata + done, 0, pout->size - done);
    pout->is_blank = (in_size == 0);
}

}  // namespace

void uncompress_0(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size)
{
    const size_t n = std::min<size_t>(pout->size, in_size);
    if (n > 0)
        std::memcpy(pout->pdata, pin, n);
    finish_replacing_row(pout, n, in_size);
}

void uncompress_1(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size)
{
    const size_t size = pout->size;
    uint8_t* pb = pout->pdata;
    size_t i = 0;
    // Pairs {count, byte}; an odd last byte is ignored.
    for (size_t k = 0; k + 1 < in_size && i < size; k += 2) {
        const size_t cnt = std::min<size_t>(size_t{pin[k]} + 1, size - i);
        std::memset(pb + i, pin[k + 1], cnt);
        i += cnt;
    }
    finish_replacing_row(pout, i, in_size);
}

void uncompress_2(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size)
{
    const size_t size = pout->size;
    uint8_t* pb = pout->pdata;
    size_t i = 0;
    size_t k = 0;
    while (k < in_size && i < size) {
        const unsigned c = pin[k++];
        if (c < 128) {
            const size_t avail = std::min<size_t>(c + 1, in_size - k);
            const size_t cnt = std::min(avail, size - i);
            std::memcpy(pb + i, pin + k, cnt);
            k += avail;
            i += cnt;
        } else if (c > 128) {
            if (k >= in_size)
                break;  // a repeat control with no byte after it ends the row
            const size_t cnt = std::min<size_t>(257 - c, size - i);
            std::memset(pb + i, pin[k++], cnt);
            i += cnt;
        }
        // c == 128 does nothing
    }
    finish_replacing_row(pout, i, in_size);
}

void uncompress_3(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size)
{
    const size_t size = pout->size;
    uint8_t* pb = pout->pdata;
    size_t i = 0;
    size_t k = 0;
    while (k < in_size) {
        const unsigned cmd = pin[k++];
        const size_t cnt = (cmd >> 5) + 1;
        size_t offset = cmd & 0x1F;
        if (offset == 0x1F) {
            unsigned add;
            do {
                if (k >= in_size)
                    break;
                add = pin[k++];
                offset += add;
            } while (add == 0xFF);
        }
        i += offset;
        if (i >= size)
            break;
        const size_t avail = std::min(cnt, in_size - k);
        const size_t n = std::min(avail, size - i);
        std::memcpy(pb + i, pin + k, n);
        k += avail;
        i += avail;
    }
    pout->is_blank = pout->is_blank && in_size == 0;
}

namespace {

// Reads the extension bytes of a method 9 field that is at its maximum:
// each following byte is added for as long as the byte added was 255.
size_t extend_field(size_t value, const uint8_t* pin, size_t in_size, size_t* k)
{
    unsigned add;
    do {
        if (*k >= in_size)
            break;
        add = pin[(*k)++];
        value += add;
    } while (add == 0xFF);
    return value;
}

}  // namespace

void uncompress_9(pcl_seed_row_t* pout, const uint8_t* pin, size_t in_size)
{
    const size_t size = pout->size;
    uint8_t* pb = pout->pdata;
    size_t i = 0;
    size_t k = 0;
    while (k < in_size) {
        const unsigned cmd = pin[k++];
        const bool rle = (cmd & 0x80) != 0;
        size_t offset;
        size_t cnt;
        if (!rle) {
            offset = (cmd >> 3) & 0x0F;
            if (offset == 0x0F)
                offset = extend_field(offset, pin, in_size, &k);
            cnt = (cmd & 0x07) + 1;
            if (cnt == 8)
                cnt = extend_field(cnt, pin, in_size, &k);
        } else {
            offset = (cmd >> 5) & 0x03;
            if (offset == 0x03)
                offset = extend_field(offset, pin, in_size, &k);
            cnt = (cmd & 0x1F) + 2;
            if (cnt == 33)
                cnt = extend_field(cnt, pin, in_size, &k);
        }
        i += offset;
        if (i >= size)
            break;
        if (!rle) {
            const size_t avail = std::min(cnt, in_size - k);
            const size_t n = std::min(avail, size - i);
            std::memcpy(pb + i, pin + k, n);
            k += avail;
            i += avail;
        } else {
            // One byte, written `cnt` times (cut at the row end); a command
            // cut off before its byte ends decoding.
            if (k >= in_size)
                break;
            const uint8_t v = pin[k++];
            std::memset(pb + i, v, std::min(cnt, size - i));
            i += cnt;
        }
    }
    pout->is_blank = pout->is_blank && in_size == 0;
}

const pcl_decomp_proc_t pcl_decomp_proc[pcl_decomp_method_count] = {
    uncompress_0, uncompress_1, uncompress_2, uncompress_3, nullptr, nullptr,
    nullptr,      nullptr,      nullptr,      uncompress_9, nullptr, nullptr,
};

pcl_decomp_proc_t pcl_decomp_proc_for(int method)
{
    if (method < 0 || method >= pcl_decomp_method_count)
        return nullptr;
    return pcl_decomp_proc[method];
}

}  // namespace corvane

namespace corvane {

bool pcl_adaptive_next_block(const uint8_t* data, size_t size, size_t* pos, pcl_adaptive_block_t* pblk)
{
    if (*pos > size || size - *pos < 3)
        return false;
    const uint8_t* p = data + *pos;
    const int method = p[0];
    const uint32_t count = (uint32_t{p[1]} << 8) | p[2];
    if (method > 5)
        return false;
    *pos += 3;
    pblk->method = method;
    pblk->count = count;
    pblk->data = nullptr;
    pblk->data_size = 0;
    if (method <= 3) {
        pblk->kind = pcl_adaptive_row;
        pblk->data_size = std::min<size_t>(count, size - *pos);
        pblk->data = data + *pos;
        *pos += pblk->data_size;
    } else {
        pblk->kind = method == 4 ? pcl_adaptive_blank : pcl_adaptive_repeat;
    }
    return true;
}

}  // namespace corvane
