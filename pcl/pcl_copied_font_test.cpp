// A TrueType soft font downloaded by a job and copied while the job runs:
// the copy owns what it holds, so it keeps giving the same outlines and
// advances after the job has deleted the soft font.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/font/char_cache.h"
#include "base/fontwrite/copied_font.h"
#include "base/path/path_test_support.h"
#include "base/truetype/type42.h"
#include "pcl/pcl_font.h"
#include "pcl/testing/pcl_text_fixture.h"

namespace corvane::testing {
namespace {

const char* const cpf_mono_file = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";

// Stores the low 16 bits of v, high byte first, so a larger value is cut. The string must already
// reach at + 1, because nothing here grows it.
void cpf_put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
std::uint32_t cpf_be16(const std::string& f, std::size_t at) {
    // Each char goes through uint8_t first: where char is signed, a byte such as 0xF0 would
    // otherwise be sign-extended and spoil the high bits.
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(f[at])) << 8) | static_cast<std::uint8_t>(f[at + 1]);
}
std::uint32_t cpf_be32(const std::string& f, std::size_t at) { return (cpf_be16(f, at) << 16) | cpf_be16(f, at + 2); }
// Walks the 16-byte table records that follow the 12-byte sfnt header. It yields true only when
// the tag is found and its whole range lies within the file.
bool cpf_table(const std::string& f, const char* tag, std::uint32_t* off, std::uint32_t* len) {
    for (std::uint32_t i = 0, n = cpf_be16(f, 4); i < n; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, tag) == 0) {
            *off = cpf_be32(f, rec + 8);
            *len = cpf_be32(f, rec + 12);
            // The sum is taken in 64 bits, so a large offset plus length cannot wrap round and
            // pass the check.
            return *off + std::uint64_t{*len} <= f.size();
        }
    }
    return false;
}
// The byte count comes before the W and is taken from the string's size, so the data may hold NUL
// or escape bytes.
std::string cpf_cmd(const std::string& head, const std::string& data) {
    return head + std::to_string(data.size()) + "W" + data;
}

// A format-16 header bound to 8U whose "GT" segment holds the file's
// tables less cmap, glyf and loca.
std::string cpf_header(const std::string& f) {
    std::vector<std::size_t> keep;
    for (std::uint32_t i = 0, n = cpf_be16(f, 4); i < n; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (f.compare(rec, 4, "cmap") != 0 && f.compare(rec, 4, "glyf") != 0 && f.compare(rec, 4, "loca") != 0)
            keep.push_back(rec);
    }
    std::string gt = f.substr(0, 12);
    cpf_put16(gt, 4, static_cast<unsigned>(keep.size()));
    std::string dir, data;
    // Table data begins after the new, shorter directory: with 10 tables kept, at 12 + 160 = 172.
    // Offsets count from the start of the "GT" data, not of the header.
    const std::size_t start = 12 + 16 * keep.size();
    for (std::size_t rec : keep) {
        const auto at = static_cast<std::uint32_t>(start + data.size());
        dir += f.substr(rec, 8);
        for (int k = 24; k >= 0; k -= 8) dir += static_cast<char>((at >> k) & 0xFF);
        dir += f.substr(rec + 12, 4);
        data += f.substr(cpf_be32(f, rec + 8), cpf_be32(f, rec + 12));
        // Pads each table to a multiple of four, so 54 bytes take up 56. The directory still
        // records the unpadded length.
        data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
    }
    gt += dir + data;
    std::string h(80, '\0');
    cpf_put16(h, 0, 80);
    h[2] = 16;
    h[3] = 1;
    // A symbol set is coded as number * 32 + letter - 64, so 8U gives 8 * 32 + 85 - 64 = 277.
    cpf_put16(h, 14, 277);
    cpf_put16(h, 16, 1229);
    h[25] = 0x33;
    h[70] = 1;
    std::string seg = "GT";
    for (int k = 24; k >= 0; k -= 8) seg += static_cast<char>((gt.size() >> k) & 0xFF);
    // The segment with id 0xFFFF and size zero ends the list. Its length is passed explicitly
    // because the literal holds NULs. The last two bytes are a zero and the place for the
    // checksum.
    h += seg + gt + std::string("\xFF\xFF\0\0\0\0", 6) + std::string(2, '\0');
    unsigned sum = 0;
    for (std::size_t i = 64; i < h.size(); ++i) sum += static_cast<std::uint8_t>(h[i]);
    // Makes the bytes from offset 64 to the end add up to 0 modulo 256. If they sum to 0x30, the
    // last byte becomes 0xD0; the outer mask turns 256 into 0.
    h.back() = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
    return h;
}

// The character download of the glyph the file maps `code` to; *pgi gets its index.
std::string cpf_char(const std::string& f, std::uint32_t code, std::uint32_t* pgi) {
    std::uint32_t cmap, cmap_len, head, head_len, loca, loca_len, glyf, glyf_len;
    if (!cpf_table(f, "cmap", &cmap, &cmap_len) || !cpf_table(f, "head", &head, &head_len) ||
        !cpf_table(f, "loca", &loca, &loca_len) || !cpf_table(f, "glyf", &glyf, &glyf_len))
        return {};
    std::uint32_t gi = 0;
    // Tries the Windows Unicode subtables (platform 3, encoding 1) until one gives a nonzero
    // glyph. Index 0 is the missing glyph, so it counts as not found and the result is empty.
    for (std::uint32_t i = 0, n = cpf_be16(f, cmap + 2); i < n && gi == 0; ++i) {
        const std::size_t rec = cmap + 4 + 8 * i;
        if (cpf_be16(f, rec) != 3 || cpf_be16(f, rec + 2) != 1) continue;
        const std::uint32_t sub = cmap + cpf_be32(f, rec + 4);
        if (pl_cmap_lookup(code, reinterpret_cast<const std::uint8_t*>(f.data()) + sub, cmap + cmap_len - sub, &gi) < 0)
            gi = 0;
    }
    if (gi == 0) return {};
    const bool long_loca = cpf_be16(f, head + 50) != 0;
    // Short loca entries hold half the offset, hence the doubling. The next entry marks where the
    // glyph ends.
    const std::uint32_t g0 = long_loca ? cpf_be32(f, loca + 4 * gi) : 2 * cpf_be16(f, loca + 2 * gi);
    const std::uint32_t g1 = long_loca ? cpf_be32(f, loca + 4 * gi + 4) : 2 * cpf_be16(f, loca + 2 * gi + 2);
    std::string c("\x0F\x00\x02\x0F", 4);
    std::string d(4, '\0');
    // The size counts itself and the glyph index, two bytes each, as well as the outline: a
    // 100-byte glyph is sent as 104.
    cpf_put16(d, 0, g1 - g0 + 4);
    cpf_put16(d, 2, gi);
    *pgi = gi;
    return c + d + f.substr(glyf + g0, g1 - g0);
}

struct cpf_drawn {
    std::vector<seg_rec> segments;
    double advance;
};

// Adding kq_min_glyph_index passes the number as a glyph index rather than a character code.
// Source and copy are drawn with the same matrix and starting point, so their results can be
// compared exactly.
cpf_drawn cpf_outline(kq_font* font, std::uint32_t gi, kq_memory_t* mem) {
    path p;
    kx_path_init_local(&p, mem);
    EXPECT_EQ(kx_path_add_point(&p, 0, 0), 0);
    const kq_matrix m{1000, 0, 0, 1000, 0, 0};
    double sbw[4] = {};
    EXPECT_EQ(font->procs.glyph_outline(font, 0, kq_min_glyph_index + gi, &m, &p, sbw), 0) << gi;
    // The segments are taken out before the path is freed; sbw[2] is the horizontal advance.
    cpf_drawn d{segments_of(&p), sbw[2]};
    kx_path_free(&p, "test");
    return d;
}

class pcl_copied_font_test : public pcl_text_fixture {};

TEST_F(pcl_copied_font_test, copied_soft_font_outlives_its_deletion) {
    std::ifstream in(cpf_mono_file, std::ios::binary);
    if (!in) GTEST_SKIP() << "no " << cpf_mono_file;
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Font ID 7 is set before the header is sent, and the characters that follow are added to that
    // same font.
    std::string job = "\033*c7D" + cpf_cmd("\033)s", cpf_header(file));
    std::vector<std::uint32_t> indices;
    for (char ch : std::string("ABg&")) {
        std::uint32_t gi = 0;
        const std::string c = cpf_char(file, static_cast<std::uint8_t>(ch), &gi);
        ASSERT_FALSE(c.empty()) << ch;
        indices.push_back(gi);
        job += "\033*c" + std::to_string(static_cast<int>(ch)) + "E" + cpf_cmd("\033(s", c);
    }
    ASSERT_EQ(run(job), 0);
    void* v = nullptr;
    // Soft fonts are looked up by their ID as two bytes, high byte first, so ID 7 is {0, 7}.
    const char key[2] = {0, 7};
    ASSERT_TRUE(pl_dict_lookup(&pcs->soft_fonts, key, 2, &v, false, nullptr));
    kq_font* source = static_cast<pl_font_t*>(v)->pfont;
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->FontType, ft_TrueType);

    kq_font* copy = nullptr;
    ASSERT_EQ(kq_copy_font(source, &source->FontMatrix, pcs->memory, &copy, -1), 0);
    ASSERT_NE(copy, nullptr);
    std::map<std::uint32_t, cpf_drawn> expected;
    // Glyphs are copied and the expected outlines recorded while the source still exists; after
    // the deletion the source pointer must not be used.
    for (std::uint32_t gi : indices) {
        ASSERT_EQ(kq_copy_glyph_options(source, kq_min_glyph_index + gi, copy, COPY_GLYPH_BY_INDEX), 0) << gi;
        expected[gi] = cpf_outline(source, gi, pcs->memory);
        EXPECT_FALSE(expected[gi].segments.empty()) << gi;
        EXPECT_GT(expected[gi].advance, 0) << gi;
    }

    // The job deletes the soft font; the copy goes on alone.
    ASSERT_EQ(run("\033*c7D\033*c2F"), 0);
    // Confirms that the font has really left the dictionary, without which the comparison below
    // would prove nothing about the copy's independence.
    ASSERT_FALSE(pl_dict_lookup(&pcs->soft_fonts, key, 2, &v, false, nullptr));
    for (const auto& [gi, d] : expected) {
        const cpf_drawn now = cpf_outline(copy, gi, pcs->memory);
        EXPECT_EQ(now.segments, d.segments) << gi;
        EXPECT_EQ(now.advance, d.advance) << gi;
    }
    // Cached characters may still refer to the copy, so they are purged before its memory is
    // released.
    kq_purge_font_from_char_caches_completely(copy);
    kq_free_object(pcs->memory, copy, "test copy");
}

}  // namespace
}  // namespace corvane::testing
