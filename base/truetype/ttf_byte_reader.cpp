// A TrueType reader over font bytes held in memory.
#include "base/truetype/ttf_byte_reader.h"

#include <cstring>

namespace corvane {

namespace {

// Serves font bytes through the ttfReader callbacks. ttfByteReader__init finds the table offsets
// once; after that, Read, Seek and Tell work on the whole data, or on a single glyph between
// LoadGlyph and ReleaseGlyph, with glyph_index >= 0 marking the glyph mode. A failed read leaves
// an error that makes later reads give zeros until the next glyph is loaded.
constexpr int kReadError = -10;

// Clears *ok on a read past the end but never sets it, so a caller can chain several reads and
// test the flag once.
std::uint32_t be16(const ttfByteReader* r, std::uint64_t at, bool* ok) {
    if (at + 2 > static_cast<std::uint64_t>(r->size)) {
        *ok = false;
        return 0;
    }
    return (std::uint32_t{r->data[at]} << 8) | r->data[at + 1];
}
std::uint32_t be32(const ttfByteReader* r, std::uint64_t at, bool* ok) {
    return (be16(r, at, ok) << 16) | be16(r, at + 2, ok);
}

// Can be true only while a glyph is held; with the whole data as the source it stays false.
bool eof(ttfReader* self) {
    auto* r = static_cast<ttfByteReader*>(self);
    return r->glyph_index >= 0 && r->pos >= r->glyph_size;
}

void read(ttfReader* self, void* p, int n) {
    auto* r = static_cast<ttfByteReader*>(self);
    if (n <= 0) return;
    const std::uint8_t* src = r->glyph_index >= 0 ? r->glyph : r->data;
    const std::int64_t limit = r->glyph_index >= 0 ? r->glyph_size : r->size;
    // The sum is taken in 64 bits so that a position near the top of the 32-bit range cannot wrap
    // past the limit. A read that doesn't fit fails whole: nothing is copied in part and pos stays
    // put.
    if (r->error || r->pos < 0 || std::int64_t{r->pos} + n > limit || !src) {
        if (!r->error) r->error = kReadError;
        std::memset(p, 0, static_cast<std::size_t>(n));
        return;
    }
    std::memcpy(p, src + r->pos, static_cast<std::size_t>(n));
    r->pos += n;
}

// Takes any position unchecked; a negative or too large one shows up as an error at the next read.
void seek(ttfReader* self, std::int32_t pos) { static_cast<ttfByteReader*>(self)->pos = pos; }
std::int32_t tell(ttfReader* self) { return static_cast<ttfByteReader*>(self)->pos; }
int error(ttfReader* self) { return static_cast<ttfByteReader*>(self)->error; }

// The glyph's byte range from 'loca'; false when it lies outside 'glyf'.
bool glyph_range(const ttfByteReader* r, std::uint32_t index, std::uint32_t* start, std::uint32_t* end) {
    // Glyph_count is one less than the number of 'loca' entries, so the entry at index + 1, read
    // below as the end, exists as well.
    if (static_cast<std::int32_t>(index) >= ttfByteReader__glyph_count(r)) return false;
    bool ok = true;
    if (r->index_to_loc_format == 0) {
        *start = be16(r, std::uint64_t{r->loca} + 2 * index, &ok) * 2;
        *end = be16(r, std::uint64_t{r->loca} + 2 * index + 2, &ok) * 2;
    } else {
        *start = be32(r, std::uint64_t{r->loca} + 4 * index, &ok);
        *end = be32(r, std::uint64_t{r->loca} + 4 * index + 4, &ok);
    }
    // Equal offsets pass and give an empty glyph of size 0.
    return ok && *start <= *end && *end <= r->glyf_len &&
           std::uint64_t{r->glyf} + *end <= static_cast<std::uint64_t>(r->size);
}

bool load_glyph(ttfReader* self, int index, const std::uint8_t** p, int* size) {
    auto* r = static_cast<ttfByteReader*>(self);
    // One glyph at a time: a second load is refused and leaves the held glyph, its position and
    // its error untouched.
    if (r->glyph_index >= 0) return false;
    r->error = 0;   // an earlier glyph's error is not this one's
    std::uint32_t start = 0, end = 0;
    // A negative index is stored as a large positive one, because a negative glyph_index means
    // that no glyph is held.
    r->glyph_index = index < 0 ? 0x7FFFFFFF : index;
    r->pos = 0;
    if (index < 0 || !glyph_range(r, static_cast<std::uint32_t>(index), &start, &end)) {
        r->error = kReadError;
        r->glyph = nullptr;
        r->glyph_size = 0;
    } else {
        r->glyph = r->data + r->glyf + start;
        r->glyph_size = static_cast<std::int32_t>(end - start);
    }
    *p = r->glyph;
    *size = r->glyph_size;
    // True even for a bad index: the caller learns of it from Error and must still release the
    // glyph before loading another.
    return true;
}

void release_glyph(ttfReader* self, int index) {
    auto* r = static_cast<ttfByteReader*>(self);
    // A negative index releases whichever glyph is held; a different non-negative one does
    // nothing.
    if (r->glyph_index >= 0 && (r->glyph_index == index || index < 0)) {
        r->glyph_index = -1;
        r->glyph = nullptr;
        r->glyph_size = 0;
        r->pos = 0;
    }
}

int get_metrics(const ttfReader* self, std::uint32_t index, bool vertical, std::int16_t* sb, std::uint16_t* adv) {
    auto* r = static_cast<const ttfByteReader*>(self);
    const std::uint32_t table = vertical ? r->vmtx : r->hmtx;
    const std::uint32_t len = vertical ? r->vmtx_len : r->hmtx_len;
    const std::uint32_t nlong = vertical ? r->long_ver_metrics : r->long_hor_metrics;
    // All long entries must fit in the table, 4 bytes each, which also keeps nlong - 1 below from
    // wrapping.
    if (!table || nlong == 0 || std::uint64_t{nlong} * 4 > len) return kReadError;
    bool ok = true;
    if (index < nlong) {
        *adv = static_cast<std::uint16_t>(be16(r, std::uint64_t{table} + 4 * index, &ok));
        *sb = static_cast<std::int16_t>(be16(r, std::uint64_t{table} + 4 * index + 2, &ok));
    } else {
        *adv = static_cast<std::uint16_t>(be16(r, std::uint64_t{table} + 4 * (nlong - 1), &ok));
        // Glyphs past the long entries share the last advance and have only a 2-byte bearing. With
        // nlong 3, glyph 5 has its bearing at 12 + 2 * 2 = 16; if the table ends before that, the
        // bearing is 0 and the call still succeeds.
        const std::uint64_t at = std::uint64_t{nlong} * 4 + 2 * std::uint64_t{index - nlong};
        *sb = at + 2 <= len ? static_cast<std::int16_t>(be16(r, table + at, &ok)) : 0;
    }
    return ok ? 0 : kReadError;
}

}  // namespace

std::int32_t ttfByteReader__glyph_count(const ttfByteReader* r) {
    // Short entries take 2 bytes and long ones 4, so 8 bytes of short 'loca' are 4 entries, or 3
    // glyphs.
    const std::uint32_t entries = r->loca_len >> (r->index_to_loc_format == 0 ? 1 : 2);
    return entries ? static_cast<std::int32_t>(entries - 1) : 0;
}

// Keeps the data pointer without copying, and loaded glyphs point into it too, so the bytes must
// outlive the reader.
void ttfByteReader__init(ttfByteReader* r, const std::uint8_t* data, std::size_t size, unsigned subfont) {
    std::memset(r, 0, sizeof *r);
    r->Eof = eof;
    r->Read = read;
    r->Seek = seek;
    r->Tell = tell;
    r->Error = error;
    r->LoadGlyph = load_glyph;
    r->ReleaseGlyph = release_glyph;
    r->get_metrics = get_metrics;
    r->data = data;
    // Positions are 32-bit signed, so bytes beyond 0x7FFFFFFF are left out of reach.
    r->size = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(size);
    r->glyph_index = -1;

    bool ok = true;
    std::uint64_t dir = 0;
    if (r->size >= 4 && std::memcmp(data, "ttcf", 4) == 0) {
        const std::uint32_t n = be32(r, 8, &ok);
        // Every table length is still zero here, so each later glyph load or metrics call reports
        // an error.
        if (subfont >= n) return;
        // Table offsets in a collection count from the start of the data, not from the subfont's
        // directory, so dir is used only to find the entries.
        dir = be32(r, 12 + 4 * std::uint64_t{subfont}, &ok);
    }
    const std::uint32_t ntables = be16(r, dir + 4, &ok);
    std::uint32_t hhea = 0, vhea = 0;
    for (std::uint32_t i = 0; i < ntables && ok; i++) {
        const std::uint64_t e = dir + 12 + 16 * std::uint64_t{i};
        if (e + 16 > static_cast<std::uint64_t>(r->size)) break;
        const char* tag = reinterpret_cast<const char*>(data + e);
        const std::uint32_t off = be32(r, e + 8, &ok), len = be32(r, e + 12, &ok);
        if (!std::memcmp(tag, "head", 4)) r->head = off;
        else if (!std::memcmp(tag, "loca", 4)) r->loca = off, r->loca_len = len;
        else if (!std::memcmp(tag, "glyf", 4)) r->glyf = off, r->glyf_len = len;
        else if (!std::memcmp(tag, "hmtx", 4)) r->hmtx = off, r->hmtx_len = len;
        else if (!std::memcmp(tag, "vmtx", 4)) r->vmtx = off, r->vmtx_len = len;
        else if (!std::memcmp(tag, "hhea", 4)) hhea = off;
        else if (!std::memcmp(tag, "vhea", 4)) vhea = off;
    }
    bool hok = true;
    r->index_to_loc_format = static_cast<std::uint16_t>(be16(r, std::uint64_t{r->head} + 50, &hok));
    if (hhea) r->long_hor_metrics = static_cast<std::uint16_t>(be16(r, std::uint64_t{hhea} + 34, &hok));
    if (vhea) r->long_ver_metrics = static_cast<std::uint16_t>(be16(r, std::uint64_t{vhea} + 34, &hok));
    // Tables that run past the data are cut to it.
    auto clip = [&](std::uint32_t off, std::uint32_t* len) {
        if (off >= static_cast<std::uint32_t>(r->size)) *len = 0;
        else if (std::uint64_t{off} + *len > static_cast<std::uint64_t>(r->size)) *len = r->size - off;
    };
    // Must follow the directory loop, as glyph_count, glyph_range and get_metrics rely on the cut
    // lengths.
    clip(r->loca, &r->loca_len);
    clip(r->glyf, &r->glyf_len);
    clip(r->hmtx, &r->hmtx_len);
    clip(r->vmtx, &r->vmtx_len);
}

}  // namespace corvane
