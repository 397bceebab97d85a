// Sample unpackers.  Reading starts at the byte holding the first requested
// sample; the samples before it in that byte are unpacked too and the out
// offset tells the renderer to skip them.
#include "base/image/image_unpack.h"

#include <cstring>

namespace corvane {

namespace {
// Expands packed samples of 1 to 16 bits into one output per sample: a byte taken from a lookup
// table up to 8 bits, a native 16-bit value for 12 and 16. The unpackers share one signature, so a
// caller can pick one by depth and call it blindly. It must then read from the returned pointer,
// which may be the source itself, and skip the number of samples left in *pdata_x. dsize counts
// from data, not from data_x, and an offset past the end yields no output. spread is the distance
// in bytes between outputs, which lets separate planes be woven into one buffer.
inline void store_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
}  // namespace

const std::uint8_t* sample_unpack_1(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                    int data_x, std::uint32_t dsize, const kx_component_map* smap,
                                    int spread, int) {
    const std::uint32_t start = static_cast<std::uint32_t>(data_x) >> 3;
    const std::uint8_t* psrc = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    std::uint8_t* out = bptr;
    // The table's layout depends on spread. For 1 it holds 16 groups of four bytes, one group per
    // half byte of source, so 0xA0 copies from offsets 40 and 0. For other spreads it holds just
    // one entry for each bit value.
    if (spread == 1) {
        const std::uint8_t* t = smap->table;
        for (; left > 0; --left, ++psrc, out += 8) {
            std::memcpy(out, t + 4 * (*psrc >> 4), 4);
            std::memcpy(out + 4, t + 4 * (*psrc & 15), 4);
        }
    } else {
        const std::uint8_t* t = smap->table;
        for (; left > 0; --left, ++psrc)
            for (int b = 7; b >= 0; --b, out += spread) *out = t[(*psrc >> b) & 1];
    }
    *pdata_x = data_x & 7;
    // For data_x = 13 reading starts at byte 1, and *pdata_x is 5 because five earlier samples of
    // that byte were unpacked as well.
    return bptr;
}

const std::uint8_t* sample_unpack_2(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                    int data_x, std::uint32_t dsize, const kx_component_map* smap,
                                    int spread, int) {
    const std::uint32_t start = static_cast<std::uint32_t>(data_x) >> 2;
    const std::uint8_t* psrc = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    std::uint8_t* out = bptr;
    const std::uint8_t* t = smap->table;
    // As in sample_unpack_1, the table must suit the spread: 16 groups of two bytes for 1,
    // otherwise four single entries. A half byte of 0110 copies offsets 12 and 13, the outputs for
    // samples 1 and 2.
    if (spread == 1) {
        for (; left > 0; --left, ++psrc, out += 4) {
            std::memcpy(out, t + 2 * (*psrc >> 4), 2);
            std::memcpy(out + 2, t + 2 * (*psrc & 15), 2);
        }
    } else {
        for (; left > 0; --left, ++psrc)
            for (int b = 6; b >= 0; b -= 2, out += spread) *out = t[(*psrc >> b) & 3];
    }
    *pdata_x = data_x & 3;
    return bptr;
}

const std::uint8_t* sample_unpack_4(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                    int data_x, std::uint32_t dsize, const kx_component_map* smap,
                                    int spread, int) {
    const std::uint32_t start = static_cast<std::uint32_t>(data_x) >> 1;
    const std::uint8_t* psrc = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    std::uint8_t* out = bptr;
    const std::uint8_t* t = smap->table;
    // One 16-entry table serves every spread here, since a half byte is a whole sample. With
    // data_x = 5 reading starts at byte 2 and one sample is to be skipped.
    for (; left > 0; --left, ++psrc) {
        *out = t[*psrc >> 4];
        out += spread;
        *out = t[*psrc & 15];
        out += spread;
    }
    *pdata_x = data_x & 1;
    return bptr;
}

const std::uint8_t* sample_unpack_8(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                    int data_x, std::uint32_t dsize, const kx_component_map* smap,
                                    int spread, int) {
    *pdata_x = 0;
    const std::uint32_t start = static_cast<std::uint32_t>(data_x);
    const std::uint8_t* psrc = data + start;
    const std::uint8_t* t = smap->table;
    // Only the two ends of the table are tested, which relies on the map being linear between
    // them. Nothing is copied in this case, so bptr stays unfilled and the result points into the
    // caller's data.
    if (spread == 1 && t[0] == 0 && t[255] == 255) return psrc;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    for (std::uint8_t* out = bptr; left > 0; --left, ++psrc, out += spread) *out = t[*psrc];
    return bptr;
}

const std::uint8_t* sample_unpack_12(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                     int data_x, std::uint32_t dsize, const kx_component_map*,
                                     int spread, int) {
    *pdata_x = 0;
    // Two samples share three bytes, so reading starts at the group holding data_x: for 3 that is
    // byte 3. An odd first sample is handled on its own below, so nothing has to be skipped and
    // *pdata_x is 0.
    const std::uint32_t group = (static_cast<std::uint32_t>(data_x) >> 1) * 3;
    const std::uint8_t* p = data + group;
    std::uint32_t left = dsize > group ? dsize - group : 0;
    std::uint8_t* out = bptr;
    // Outputs are two bytes wide while spread counts bytes, so spread must be at least 2 or they
    // overwrite each other.
    auto put = [&](unsigned v) {
        store_u16(out, static_cast<std::uint16_t>(v));
        out += spread;
    };
    if ((data_x & 1) && left > 0) {
        // A single byte left belongs wholly to the even sample before the requested one, so there
        // is nothing to produce.
        if (left == 1) return bptr;
        if (left == 2) {
            // Only the top four bits of the sample are present. The factor scales them to the same
            // range as full samples: 15 * 2184 = 32760 = 4095 * 8.
            put((p[1] & 15u) * 2184u);
            return bptr;
        }
        put((((p[1] & 15u) << 8) | p[2]) * 8u);
        p += 3;
        left -= 3;
    }
    // Bytes 0xAB 0xCD 0xEF hold samples 0xABC and 0xDEF, stored as 2748 * 8 = 21984 and 3567 * 8 =
    // 28536.
    for (; left >= 3; left -= 3, p += 3) {
        put(((static_cast<unsigned>(p[0]) << 4) | (p[1] >> 4)) * 8u);
        put((((p[1] & 15u) << 8) | p[2]) * 8u);
    }
    if (left == 2) {
        put(((static_cast<unsigned>(p[0]) << 4) | (p[1] >> 4)) * 8u);
        put((p[1] & 15u) * 2184u);
    } else if (left == 1) {
        // The missing low four bits count as zero, so the byte is multiplied by 16 and then by 8.
        // 255 gives 32640.
        put(p[0] * 128u);
    }
    return bptr;
}

const std::uint8_t* sample_unpack_16(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                     int data_x, std::uint32_t dsize, const kx_component_map*,
                                     int spread, int) {
    *pdata_x = 0;
    const std::uint32_t start = 2u * static_cast<std::uint32_t>(data_x);
    const std::uint8_t* p = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    for (std::uint8_t* out = bptr; left >= 2; left -= 2, p += 2, out += spread) {
        const std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
        // Maps 0 to 0 and 65535 to 32760, the same top value as for 12 bits. Adding 1 first makes
        // the upper end exact, and the largest product, 32760 * 65536, still fits in 32 bits.
        store_u16(out, static_cast<std::uint16_t>((32760u * (v + 1)) >> 16));
    }
    return bptr;
}

// Keeps all 16 bits instead of scaling to 32760, and only turns the high-byte-first source into
// native order. An odd byte at the end is dropped.
const std::uint8_t* sample_unpackicc_16(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                        int data_x, std::uint32_t dsize, const kx_component_map*,
                                        int spread, int) {
    *pdata_x = 0;
    const std::uint32_t start = 2u * static_cast<std::uint32_t>(data_x);
    const std::uint8_t* p = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    for (std::uint8_t* out = bptr; left >= 2; left -= 2, p += 2, out += spread)
        store_u16(out, static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    return bptr;
}

const std::uint8_t* sample_unpack_copy(std::uint8_t*, int* pdata_x, const std::uint8_t* data,
                                       int data_x, std::uint32_t, const kx_component_map*, int,
                                       int) {
    *pdata_x = data_x;
    return data;
}

namespace {
// Every sample through the byte view of its component's map.
template <int Bits>
const std::uint8_t* unpack_interleaved(std::uint8_t* bptr, int* pdata_x, const std::uint8_t* data,
                                       int data_x, std::uint32_t dsize,
                                       const kx_component_map* smap, int spread, int ncomp) {
    constexpr int per_byte = 8 / Bits;
    constexpr unsigned mask = (1u << Bits) - 1;
    const std::uint32_t start = static_cast<std::uint32_t>(data_x) / per_byte;
    const std::uint8_t* psrc = data + start;
    std::uint32_t left = dsize > start ? dsize - start : 0;
    std::uint8_t* out = bptr;
    // Guarantees that the wrap test below can match; with a count of 0, k would run on past the
    // maps.
    if (ncomp < 1) ncomp = 1;
    // The first sample of the starting byte is taken as component 0. The count then runs on across
    // bytes: with three 4-bit components the bytes hold components 0 1, 2 0 and 1 2.
    int k = 0;
    for (; left > 0; --left, ++psrc)
        for (int b = 8 - Bits; b >= 0; b -= Bits, out += spread) {
            *out = smap[k].table[(*psrc >> b) & mask];
            if (++k == ncomp) k = 0;
        }
    *pdata_x = static_cast<int>(static_cast<std::uint32_t>(data_x) % per_byte);
    return bptr;
}
}  // namespace

const std::uint8_t* sample_unpack_1_interleaved(std::uint8_t* b, int* dx, const std::uint8_t* d,
                                                int x, std::uint32_t n, const kx_component_map* m,
                                                int s, int c) {
    return unpack_interleaved<1>(b, dx, d, x, n, m, s, c);
}
const std::uint8_t* sample_unpack_2_interleaved(std::uint8_t* b, int* dx, const std::uint8_t* d,
                                                int x, std::uint32_t n, const kx_component_map* m,
                                                int s, int c) {
    return unpack_interleaved<2>(b, dx, d, x, n, m, s, c);
}
const std::uint8_t* sample_unpack_4_interleaved(std::uint8_t* b, int* dx, const std::uint8_t* d,
                                                int x, std::uint32_t n, const kx_component_map* m,
                                                int s, int c) {
    return unpack_interleaved<4>(b, dx, d, x, n, m, s, c);
}
const std::uint8_t* sample_unpack_8_interleaved(std::uint8_t* b, int* dx, const std::uint8_t* d,
                                                int x, std::uint32_t n, const kx_component_map* m,
                                                int s, int c) {
    // Has no shortcut for identity maps, unlike sample_unpack_8, so the result is always in the
    // buffer.
    return unpack_interleaved<8>(b, dx, d, x, n, m, s, c);
}

const kx_sample_unpack_proc sample_unpack_12_proc = sample_unpack_12;
const kx_sample_unpack_proc sample_unpack_16_proc = sample_unpack_16;
// This one is not among the entries of kx_image_unpack_proc, so a caller that wants unscaled
// 16-bit values has to choose it itself.
const kx_sample_unpack_proc sample_unpackicc_16_proc = sample_unpackicc_16;

// The table is constant: every enumerator reads the same 12- and 16-bit
// entries, so nothing is rewritten at each begin.
kx_sample_unpack_proc kx_image_unpack_proc(int row, int depth_class) {
    // Row 0 uses one map for all samples and row 1 one map per component. The columns stand for 1,
    // 2, 4, 8, 12 and 16 bits, so row 1 with class 2 gives sample_unpack_4_interleaved. The last
    // two columns match in both rows because those unpackers use no map.
    static constexpr kx_sample_unpack_proc procs[2][6] = {
        {sample_unpack_1, sample_unpack_2, sample_unpack_4, sample_unpack_8, sample_unpack_12,
         sample_unpack_16},
        {sample_unpack_1_interleaved, sample_unpack_2_interleaved, sample_unpack_4_interleaved,
         sample_unpack_8_interleaved, sample_unpack_12, sample_unpack_16},
    };
    // An unsupported row or depth gives null, which the caller must test for before calling
    // through the result.
    if (row < 0 || row > 1 || depth_class < 0 || depth_class > 5) return nullptr;
    return procs[row][depth_class];
}

}  // namespace corvane
