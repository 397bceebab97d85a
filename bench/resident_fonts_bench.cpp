// Resident-font loading, as PCL5 does it at a reset with an empty font
// dictionary: every file of %rom%ttfonts/ opened, its name record read, each
// matching row's font loaded and defined, its data dropped (PCL5) or kept
// (PCL XL).  The peer does the same work with FreeType: each file read
// whole from the read-only file system, opened as a face to get its
// PostScript name, and one face opened per matching row.  Before timing,
// both sides must find the same 90 rows.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"

#include "base/font/font.h"
#include "base/memory/heap.h"
#include "base/memory/memory.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

#ifdef CORVANE_HAVE_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

using namespace corvane;

namespace {

// Our side: the rows loaded, as a set.
std::set<int> load_ours(kq_memory_t* mem, int storage, bool unicode_keys)
{
    kq_font_dir* dir = kq_font_dir_alloc2(mem, mem);
    pl_dict_t dict;
    pl_dict_init(&dict, mem, pl_free_font);
    std::set<int> rows;
    if (pl_load_built_in_fonts("%rom%ttfonts/", mem, &dict, dir, storage, unicode_keys) == 1)
        for (int r = 0; r < pl_resident_font_rows; ++r) {
            std::uint8_t key[pl_resident_xl_key_size];
            const std::uint32_t size = pl_resident_font_key(r, unicode_keys, key);
            void* value = nullptr;
            if (pl_dict_lookup(&dict, key, size, &value, false, nullptr))
                rows.insert(r);
        }
    pl_dict_release(&dict);
    kq_font_dir_free(dir);
    return rows;
}

#ifdef CORVANE_HAVE_FREETYPE
std::vector<std::uint8_t> read_all(const char* name, kq_memory_t* mem)
{
    std::vector<std::uint8_t> data;
    stream* s = sfopen(name, "rb", mem);
    if (!s)
        return data;
    std::uint8_t buf[16384];
    for (std::size_t n; (n = sfread(buf, 1, sizeof buf, s)) > 0;)
        data.insert(data.end(), buf, buf + n);
    sfclose(s);
    return data;
}

std::set<int> load_peer(FT_Library lib, kq_memory_t* mem)
{
    std::set<int> rows;
    kq_file_enum* files = kq_enumerate_files_init("%rom%ttfonts/*", 14, mem);
    char name[1100];
    std::vector<FT_Face> faces;
    std::vector<std::vector<std::uint8_t>> held;
    while (files) {
        const std::uint32_t n = kq_enumerate_files_next(files, name, 1024);
        if (n == ~0u)
            break;
        name[n] = '\0';
        held.push_back(read_all(name, mem));
        const auto& data = held.back();
        FT_Face face;
        if (FT_New_Memory_Face(lib, data.data(), FT_Long(data.size()), 0, &face))
            continue;
        const char* ps = FT_Get_Postscript_Name(face);
        const std::string font_name = ps ? ps : "";
        FT_Done_Face(face);
        for (int r = 0; r < pl_resident_font_rows; ++r) {
            if (font_name != resident_table[r].file_name)
                continue;
            FT_Face row_face;
            if (FT_New_Memory_Face(lib, data.data(), FT_Long(data.size()), 0, &row_face) == 0) {
                faces.push_back(row_face);
                rows.insert(r);
            }
        }
    }
    for (FT_Face f : faces)
        FT_Done_Face(f);
    return rows;
}
#endif

}  // namespace

int main()
{
    kq_malloc_memory_t* heap = kq_malloc_init();
    kq_memory_t* mem = heap;
    if (!heap || kq_iodev_init(mem) < 0) {
        std::printf("resident_fonts_bench: set-up failed\n");
        return 1;
    }
    const std::set<int> pcl5 = load_ours(mem, 4, false);
    const std::set<int> xl = load_ours(mem, 1, true);
    std::printf("resident_fonts_bench: %zu rows (PCL5 keys), %zu rows (PCL XL keys)\n", pcl5.size(), xl.size());
    if (pcl5.size() != std::size_t(pl_resident_font_rows) || xl != pcl5) {
        std::printf("resident_fonts_bench: the load did not give every row\n");
        return 1;
    }
#ifndef CORVANE_HAVE_FREETYPE
    std::printf("resident_fonts_bench: FreeType is not installed; nothing to compare with\n");
#else
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) {
        std::printf("resident_fonts_bench: FreeType could not start\n");
        return 1;
    }
    if (load_peer(lib, mem) != pcl5) {
        std::printf("resident_fonts_bench: FreeType found other rows\n");
        return 1;
    }
    std::size_t sink = 0;
    bench::side_by_side(
        "90 resident fonts, data dropped (PCL5)", [&] { sink += load_ours(mem, 4, false).size(); },
        [&] { sink += load_peer(lib, mem).size(); });
    bench::side_by_side(
        "90 resident fonts, data kept (PCL XL)", [&] { sink += load_ours(mem, 1, true).size(); },
        [&] { sink += load_peer(lib, mem).size(); });
    std::printf("(%zu fonts loaded in all)\n", sink);
    FT_Done_FreeType(lib);
#endif
    kq_iodev_finit(mem);
    kq_malloc_release(heap);
    return 0;
}
