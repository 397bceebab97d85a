// Resident fonts: the table against its sources, loading the packed fonts
// from %rom%ttfonts/ in both key forms, the Line Printer file, repeated and
// empty loads, files that are not fonts or carry no usable name, the bounded
// name-table read, the font-source probe that keeps host folders out, and
// the fixed pitches against the packed fonts' advances.
#include "pl/pl_resident_fonts.h"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "pl/pjl_parser.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string pcl_name(int row)
{
    std::string s;
    for (std::uint16_t c : resident_table[row].pcl_name)
        s.push_back(static_cast<char>(c));
    return s;
}

// The whole of a file of the read-only file system (or any device).
std::vector<std::uint8_t> read_device_file(const std::string& name, kq_memory_t* mem)
{
    std::vector<std::uint8_t> data;
    stream* s = sfopen(name.c_str(), "rb", mem);
    if (!s)
        return data;
    std::uint8_t buf[4096];
    for (std::size_t n; (n = sfread(buf, 1, sizeof buf, s)) > 0;)
        data.insert(data.end(), buf, buf + n);
    sfclose(s);
    return data;
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& data)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

int open_descriptors()
{
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

void put16(std::vector<std::uint8_t>* v, std::uint32_t x)
{
    v->push_back(std::uint8_t(x >> 8));
    v->push_back(std::uint8_t(x));
}
void put32(std::vector<std::uint8_t>* v, std::uint32_t x)
{
    put16(v, x >> 16);
    put16(v, x & 0xffff);
}

// A small TrueType-looking file: the version, one "name" table of
// `records` records whose seventh (when present) holds `name` at
// `name_offset` in the string storage.  Not a usable font.
struct name_fixture {
    std::uint32_t version = 0x00010000;
    int records = 7;
    std::string name = "NoSuchFont";
    std::uint32_t name_offset = 0;       // of the seventh record's string
    std::int64_t table_length = -1;      // -1: the table's true length
    std::uint32_t table_offset = 0;      // 0: right after the directory
    std::uint32_t table_count = 1;
    std::string tag = "name";
    std::size_t pad = 0;                 // zero bytes after the table
};

std::vector<std::uint8_t> make_name_file(const name_fixture& f)
{
    std::vector<std::uint8_t> table;
    put16(&table, 0);
    put16(&table, std::uint32_t(f.records));
    put16(&table, std::uint32_t(6 + 12 * f.records));
    for (int i = 0; i < f.records; ++i) {
        put16(&table, 1);
        put16(&table, 0);
        put16(&table, 0);
        put16(&table, std::uint32_t(i));
        put16(&table, i == 6 ? std::uint32_t(f.name.size()) : 0);
        put16(&table, i == 6 ? f.name_offset : 0);
    }
    table.insert(table.end(), f.name.begin(), f.name.end());
    std::vector<std::uint8_t> file;
    put32(&file, f.version);
    put16(&file, f.table_count);
    put16(&file, 16);
    put16(&file, 0);
    put16(&file, 0);
    file.insert(file.end(), f.tag.begin(), f.tag.end());
    put32(&file, 0);
    put32(&file, f.table_offset ? f.table_offset : 28);
    put32(&file, f.table_length < 0 ? std::uint32_t(table.size()) : std::uint32_t(f.table_length));
    file.insert(file.end(), table.begin(), table.end());
    file.resize(file.size() + f.pad);
    return file;
}

class resident_fonts : public testing::env_fixture {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        pl_dict_init(&dict, env.mem(), pl_free_font);
        char pattern[] = "/tmp/resfonts_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
    }
    void TearDown() override
    {
        pl_install_resident_font_probe(nullptr);
        pl_dict_release(&dict);
        kq_font_dir_free(dir);
        kq_iodev_finit(env.mem());
        std::error_code ec;
        fs::remove_all(tmp, ec);
        env_fixture::TearDown();
    }
    int load(const std::string& path, int storage, bool unicode_keys, pl_dict_t* d = nullptr)
    {
        return pl_load_built_in_fonts(path.c_str(), env.mem(), d ? d : &dict, dir, storage, unicode_keys);
    }
    pl_font_t* lookup(int row, bool unicode_keys)
    {
        std::uint8_t key[pl_resident_xl_key_size];
        const std::uint32_t size = pl_resident_font_key(row, unicode_keys, key);
        void* value = nullptr;
        return pl_dict_lookup(&dict, key, size, &value, false, nullptr) ? static_cast<pl_font_t*>(value)
                                                                        : nullptr;
    }
    // Copies a packed font out of the read-only file system into `folder`.
    void copy_rom_font(const std::string& name, const fs::path& folder)
    {
        const auto data = read_device_file("%rom%ttfonts/" + name + ".ttf", env.mem());
        ASSERT_FALSE(data.empty()) << name;
        fs::create_directories(folder);
        write_file(folder / (name + ".ttf"), data);
    }

    kq_font_dir* dir = nullptr;
    pl_dict_t dict{};
    fs::path tmp;
};

// ---- The table ----------------------------------------------------------------------------

std::vector<std::vector<std::string>> read_tsv(const fs::path& p)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);   // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        rows.push_back(cells);
    }
    return rows;
}

TEST(resident_table, agrees_with_its_sources)
{
    // ctest runs the tests in the source folder and names it.
    const char* source_dir = std::getenv("CORVANE_SOURCE_DIR");
    if (!source_dir)
        source_dir = ".";
    const auto rows = read_tsv(fs::path(source_dir) / "pl" / "pl_resident_fonts_sources.tsv");
    ASSERT_EQ(rows.size(), std::size_t(pl_resident_font_rows));
    EXPECT_EQ(resident_table[pl_resident_font_rows].file_name[0], '\0');
    auto number = [](const std::string& s) { return s.empty() ? 0 : std::atoi(s.c_str()); };
    std::set<int> pjl_numbers;
    for (int r = 0; r < pl_resident_font_rows; ++r) {
        const auto& c = rows[std::size_t(r)];
        const pl_resident_font_t& t = resident_table[r];
        SCOPED_TRACE("row " + std::to_string(r) + " " + pcl_name(r));
        ASSERT_EQ(number(c[0]), r);
        EXPECT_EQ(pcl_name(r), c[1]);
        EXPECT_NE(t.file_name[0], '\0');
        EXPECT_EQ(t.params.proportional_spacing, c[2] == "1");
        EXPECT_EQ(int(t.params.style), number(c[4]));
        EXPECT_EQ(t.params.stroke_weight, number(c[5]));
        EXPECT_EQ(int(t.params.typeface_family), number(c[6]));
        // Unbound text fonts (type 11) carry 0 as their own symbol set.
        if (t.font_type == 11) {
            EXPECT_EQ(t.params.symbol_set, 0u);
        }
        if (!c[3].empty()) {
            const double cpi = std::atof(c[3].c_str());
            // Scalable: thousandths of an em at 12 points; Line Printer:
            // hundredths of a point.
            const double expected = t.params.height_4ths ? 7200.0 / cpi : 1000.0 * 72.0 / (cpi * 12.0);
            EXPECT_NEAR(t.params.pitch.cp, expected, 1.0);
        }
        if (t.params.pitch.cp > 0) {
            EXPECT_DOUBLE_EQ(t.params.pitch.per_inch_x100, 720000.0 / t.params.pitch.cp);
        }
        if (t.params.pjl_font_number != pl_resident_no_pjl_number) {
            EXPECT_TRUE(pjl_numbers.insert(t.params.pjl_font_number).second) << "PJL number used twice";
        }
    }
    // Every row has a number, and the numbers are 0-89 (the font list page
    // walks them in order).
    EXPECT_EQ(pjl_numbers.size(), std::size_t(pl_resident_font_rows));
    ASSERT_FALSE(pjl_numbers.empty());
    EXPECT_EQ(*pjl_numbers.begin(), 0);
    EXPECT_EQ(*pjl_numbers.rbegin(), pl_resident_font_rows - 1);
    // Symbol sets of the bound fonts, as their PCL identifiers compute.
    const std::map<int, std::uint32_t> bound = {{66, 621},  {67, 621},  {68, 18540}, {69, 460},
                                                {80, 14},   {81, 206},  {82, 302},   {83, 341},
                                                {84, 373},  {85, 405},  {86, 53},    {87, 78},
                                                {88, 174},  {89, 277}};
    for (const auto& [r, set] : bound)
        EXPECT_EQ(resident_table[r].params.symbol_set, set) << "row " << r;
}

// ---- Loading the packed fonts -------------------------------------------------------------

TEST_F(resident_fonts, pcl5_load_keys_rows_and_drops_the_data)
{
    ASSERT_EQ(load("%rom%ttfonts/", 4, false), 1);
    EXPECT_THAT(env.err(), IsEmpty());
    EXPECT_EQ(pl_dict_length(&dict, false), pl_resident_font_rows);
    std::map<std::string, std::set<std::uint32_t>> symbol_sets_by_file;
    for (int r = 0; r < pl_resident_font_rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        pl_font_t* f = lookup(r, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->storage, 4);
        EXPECT_FALSE(f->data_are_permanent);
        EXPECT_EQ(f->header, nullptr);
        EXPECT_EQ(f->header_size, 0u);
        ASSERT_NE(f->font_file, nullptr);
        EXPECT_EQ(std::string(f->font_file),
                  std::string("%rom%ttfonts/") + resident_table[r].file_name + ".ttf");
        EXPECT_EQ(f->font_type, resident_table[r].font_type);
        EXPECT_EQ(f->params.typeface_family, resident_table[r].params.typeface_family);
        EXPECT_EQ(f->params.pjl_font_number, resident_table[r].params.pjl_font_number);
        if (resident_table[r].params.pitch.cp > 0) {
            EXPECT_EQ(f->params.pitch.cp, resident_table[r].params.pitch.cp);
        } else {
            // A proportional row with no pitch from the sources takes the
            // packed font's space width (a pitch of 0 would give an HMI of
            // 0: spaces that move nothing).
            EXPECT_TRUE(resident_table[r].params.proportional_spacing);
            EXPECT_GT(f->params.pitch.cp, 150);
            EXPECT_LT(f->params.pitch.cp, 700);
            EXPECT_DOUBLE_EQ(f->params.pitch.per_inch_x100, 720000.0 / f->params.pitch.cp);
        }
        EXPECT_EQ(0, std::memcmp(f->character_complement, resident_table[r].character_complement, 8));
        ASSERT_NE(f->pfont, nullptr);
        symbol_sets_by_file[f->font_file].insert(f->params.symbol_set);
    }
    // Arial (row 29, no pitch in the sources) in Liberation Sans, whose space
    // is 569/2048 em.
    EXPECT_NEAR(lookup(29, false)->params.pitch.cp, 569.0 / 2048 * 1000, 0.01);
    // The Line Printer file gives the ten symbol-set rows.
    EXPECT_EQ(symbol_sets_by_file["%rom%ttfonts/CorvaneLinePrinter.ttf"].size(), 10u);
    // The data come back from the file on demand: the program's image keeps
    // its fonts uncompressed, so the font reads them in place.
    pl_font_t* courier = lookup(0, false);
    ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), courier), 0);
    const auto file = read_device_file(courier->font_file, env.mem());
    EXPECT_TRUE(courier->header_in_image);
    ASSERT_EQ(courier->header_size, file.size());
    EXPECT_EQ(0, std::memcmp(courier->header, file.data(), file.size()));
}

// Fonts built on one buffer share it: each lets go of it on its own, the
// buffer stays the caller's (also when a build fails), and a font whose
// neighbour dropped the bytes still reads them.
TEST_F(resident_fonts, fonts_built_on_one_buffer_share_it)
{
    stream* in = sfopen("%rom%ttfonts/LiberationMono.ttf", "r", env.mem());
    ASSERT_NE(in, nullptr);
    std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(pl_alloc_tt_fontfile_buffer(in, env.mem(), &data, &size), 0);
    pl_font_t* first = nullptr;
    pl_font_t* second = nullptr;
    ASSERT_EQ(pl_load_tt_font_from_buffer(data, size, dir, env.mem(), 1, &first, "LiberationMono"), 0);
    ASSERT_EQ(pl_load_tt_font_from_buffer(data, size, dir, env.mem(), 2, &second, "LiberationMono"), 0);
    EXPECT_EQ(first->header, data);
    EXPECT_EQ(second->header, data);
    first->data_are_permanent = true;
    ASSERT_EQ(pl_store_resident_font_data_in_file("%rom%ttfonts/LiberationMono.ttf", env.mem(), first), 0);
    first->data_are_permanent = false;
    EXPECT_EQ(first->header, nullptr);
    kq_point w{};
    ASSERT_EQ(pl_tt_char_width(second, nullptr, 0x20, &w), 0);
    EXPECT_NEAR(w.x, 0.6, 0.01);   // a fixed-pitch face 0.6 em wide
    // The dropped font reloads the file, in place from the image.
    ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), first), 0);
    EXPECT_TRUE(first->header_in_image);
    ASSERT_EQ(first->header_size, size - 6);
    EXPECT_EQ(0, std::memcmp(first->header, data + 6, size - 6));
    pl_free_font(env.mem(), first, "test");
    second->header = nullptr;
    pl_free_font(env.mem(), second, "test");

    // A build that fails leaves the buffer to its caller.
    std::memset(data + 6, 0, 16);
    pl_font_t* broken = nullptr;
    const std::int64_t held = env.leaked_bytes();
    EXPECT_LT(pl_load_tt_font_from_buffer(data, size, dir, env.mem(), 3, &broken, "LiberationMono"), 0);
    EXPECT_EQ(broken, nullptr);
    EXPECT_EQ(env.leaked_bytes(), held);   // the buffer is still held, nothing else is
    pl_free_tt_fontfile_buffer(env.mem(), data);
}

// Fonts built on a file lying in the image read it in place: the same
// widths as fonts built on a copy, and neither dropping the data, nor a
// clone, nor freeing lets go of bytes the fonts do not own (a free of the
// image's bytes would be caught by the allocator); only the copy is freed.
TEST_F(resident_fonts, fonts_built_in_place_read_the_image)
{
    const char* path = "%rom%ttfonts/LiberationSans.ttf";
    std::uint8_t* bytes[2] = {};
    std::uint32_t sizes[2] = {};
    bool in_image[2] = {};
    stream* in = sfopen(path, "r", env.mem());
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(pl_tt_fontfile_bytes(in, env.mem(), &bytes[0], &sizes[0], &in_image[0]), 0);
    in = sfopen(path, "r", env.mem());
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(pl_alloc_tt_fontfile_buffer(in, env.mem(), &bytes[1], &sizes[1]), 0);
    ASSERT_TRUE(in_image[0]);
    ASSERT_EQ(sizes[0] + 6, sizes[1]);
    EXPECT_EQ(0, std::memcmp(bytes[0], bytes[1] + 6, sizes[0]));

    double widths[2][3] = {};
    for (int k = 0; k < 2; ++k) {
        pl_font_t* font = nullptr;
        ASSERT_EQ(pl_load_tt_font_from_bytes(bytes[k], sizes[k], k == 0, dir, env.mem(), 10 + k, &font,
                                             "LiberationSans"), 0);
        EXPECT_EQ(font->header_in_image, k == 0);
        int i = 0;
        for (const kq_char c : {kq_char{'W'}, kq_char{'i'}, kq_char{0x20}}) {
            kq_point w{};
            ASSERT_EQ(pl_tt_char_width(font, nullptr, c, &w), 0);
            widths[k][i++] = w.x;
        }
        pl_font_t* clone = pl_clone_font(font, env.mem(), "test clone");
        ASSERT_NE(clone, nullptr);
        EXPECT_EQ(clone->header_in_image, k == 0);
        kq_point w{};
        ASSERT_EQ(pl_tt_char_width(clone, nullptr, 'W', &w), 0);
        EXPECT_EQ(w.x, widths[k][0]);
        pl_free_font(env.mem(), clone, "test clone");
        if (k == 0) {
            // Dropping in-place data frees nothing.
            ASSERT_EQ(pl_store_resident_font_data_in_file(path, env.mem(), font), 0);
            EXPECT_EQ(font->header, nullptr);
            EXPECT_FALSE(font->header_in_image);
        } else {
            font->header = nullptr;   // the caller's buffer
        }
        pl_free_font(env.mem(), font, "test");
    }
    EXPECT_EQ(widths[0][0], widths[1][0]);
    EXPECT_EQ(widths[0][1], widths[1][1]);
    EXPECT_NEAR(widths[0][2], 569.0 / 2048, 1e-6);
    pl_free_tt_fontfile_buffer(env.mem(), bytes[1]);
}

TEST_F(resident_fonts, pcl_xl_load_keys_names_and_drops_the_data)
{
    ASSERT_EQ(load("%rom%ttfonts/", 1, true), 1);
    EXPECT_EQ(pl_dict_length(&dict, false), pl_resident_font_rows);
    for (int r = 0; r < pl_resident_font_rows; ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        pl_font_t* f = lookup(r, true);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->storage, 1);
        // As for PCL5, the data wait in the file until the font is used.
        ASSERT_NE(f->font_file, nullptr);
        EXPECT_FALSE(f->font_file_loaded);
        EXPECT_EQ(f->header, nullptr);
        EXPECT_EQ(f->params.symbol_set, resident_table[r].params.symbol_set);
        EXPECT_EQ(f->params.style, resident_table[r].params.style);
        EXPECT_EQ(f->params.stroke_weight, resident_table[r].params.stroke_weight);
        EXPECT_EQ(f->params.proportional_spacing, resident_table[r].params.proportional_spacing);
        EXPECT_EQ(f->params.height_4ths, resident_table[r].params.height_4ths);
    }
    // The key is the PCL name, 16 codes least significant byte first.
    const char courier[] = "C\0o\0u\0r\0i\0e\0r\0 \0 \0 \0 \0 \0 \0 \0 \0 \0";
    void* value = nullptr;
    ASSERT_EQ(pl_dict_lookup(&dict, courier, 32, &value, false, nullptr), 1);
    EXPECT_EQ(value, lookup(0, true));
    ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), lookup(0, true)), 0);
    EXPECT_GT(lookup(0, true)->header_size, 6u);
}

TEST_F(resident_fonts, line_printer_file_alone_gives_ten_fonts)
{
    copy_rom_font("CorvaneLinePrinter", tmp / "lp");
    ASSERT_EQ(load((tmp / "lp").string(), 4, false), 1);
    EXPECT_EQ(pl_dict_length(&dict, false), 10);
    std::set<std::uint32_t> sets;
    for (int r = 80; r < 90; ++r) {
        pl_font_t* f = lookup(r, false);
        ASSERT_NE(f, nullptr) << r;
        sets.insert(f->params.symbol_set);
        EXPECT_EQ(f->params.height_4ths, 34u);
    }
    EXPECT_EQ(sets.size(), 10u);
    EXPECT_EQ(lookup(0, false), nullptr);
}

TEST_F(resident_fonts, second_call_and_filled_parent_load_nothing)
{
    copy_rom_font("LiberationMono", tmp / "mono");
    const std::string path = (tmp / "mono").string();
    ASSERT_EQ(load(path, 1, true), 1);
    const int first = pl_dict_length(&dict, false);
    EXPECT_EQ(first, 3);   // Courier, LetterGothic and CourierPS, regular
    pl_font_t* courier = lookup(0, true);
    EXPECT_EQ(load(path, 1, true), 1);
    EXPECT_EQ(pl_dict_length(&dict, false), first);
    EXPECT_EQ(lookup(0, true), courier);

    // A dictionary whose parent holds fonts counts as holding them.
    pl_dict_t child;
    pl_dict_init(&child, env.mem(), pl_free_font);
    pl_dict_set_parent(&child, &dict);
    EXPECT_EQ(load(path, 1, true, &child), 1);
    EXPECT_EQ(pl_dict_length(&child, false), 0);
    pl_dict_release(&child);
}

TEST_F(resident_fonts, empty_or_missing_folders_and_no_path)
{
    fs::create_directories(tmp / "empty");
    EXPECT_EQ(load((tmp / "empty").string() + "/", 4, false), 1);
    EXPECT_EQ(load((tmp / "absent").string() + ";" + (tmp / "empty").string(), 4, false), 1);
    EXPECT_EQ(load("%rom%nothing/", 4, false), 1);
    EXPECT_EQ(pl_dict_length(&dict, false), 0);
    EXPECT_EQ(pl_load_built_in_fonts(nullptr, env.mem(), &dict, dir, 4, false), 0);
    EXPECT_EQ(pl_load_simm_fonts("%rom%ttfonts/", env.mem(), &dict, dir, 4), 0);
    EXPECT_EQ(pl_load_cartridge_fonts("%rom%ttfonts/", env.mem(), &dict, dir, 4), 0);
    EXPECT_EQ(pl_dict_length(&dict, false), 0);
    EXPECT_THAT(env.err(), IsEmpty());

    const std::string long_dir = "/" + std::string(1100, 'd');
    EXPECT_EQ(load(long_dir, 4, false), 1);
    EXPECT_THAT(env.take_err(), HasSubstr("path name /ddd"));
}

TEST_F(resident_fonts, other_files_are_read_closed_and_passed_over)
{
    const fs::path folder = tmp / "mixed";
    fs::create_directories(folder);
    write_file(folder / "nomatch.ttf", make_name_file({}));               // a name no row has
    write_file(folder / "readme.txt", {'h', 'e', 'l', 'l', 'o', '\n'});   // not TrueType
    write_file(folder / "short.ttf", {0, 1});
    name_fixture otto;
    otto.version = 0x4f54544f;   // "OTTO": CFF outlines, not taken
    write_file(folder / "cff.otf", make_name_file(otto));
    copy_rom_font("DejaVuSans", folder);   // the four symbol rows

    const int before = open_descriptors();
    ASSERT_EQ(load(folder.string(), 4, false), 1);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_THAT(env.err(), IsEmpty());
    EXPECT_EQ(pl_dict_length(&dict, false), 4);
    for (int r : {66, 67, 68, 69})
        EXPECT_NE(lookup(r, false), nullptr) << r;
}

TEST_F(resident_fonts, unusable_name_records_are_reported)
{
    struct bad_case {
        const char* what;
        name_fixture f;
    };
    std::vector<bad_case> cases;
    {
        name_fixture f;
        f.records = 6;   // no seventh record: bytes 86-89 would lie in the strings
        f.name = "NoSuchFontWithALongName";
        cases.push_back({"six records", f});
    }
    {
        name_fixture f;
        f.name_offset = 5000;   // string outside the table
        cases.push_back({"string outside the table", f});
    }
    {
        name_fixture f;
        f.table_length = 60;   // table too short for seven records
        cases.push_back({"short table", f});
    }
    {
        name_fixture f;
        f.table_offset = 1u << 30;   // table beyond the end of the file
        cases.push_back({"table outside the file", f});
    }
    {
        name_fixture f;
        f.table_count = 65535;   // no name table before the directory runs past the file
        f.tag = "xxxx";
        cases.push_back({"directory past the end", f});
    }
    {
        name_fixture f;
        f.name = "   ";   // nothing left once trailing spaces go
        cases.push_back({"blank name", f});
    }
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = tmp / "bad";
        fs::remove_all(folder);
        fs::create_directories(folder);
        write_file(folder / "f.ttf", make_name_file(c.f));
        EXPECT_EQ(load(folder.string(), 4, false), 1);
        EXPECT_THAT(env.take_err(), HasSubstr("could not extract font file name from file " +
                                              (folder / "f.ttf").string() + "\n"));
        EXPECT_EQ(pl_dict_length(&dict, false), 0);
    }
}

TEST_F(resident_fonts, name_read_keeps_printable_characters)
{
    // A 16-bit name loses its zero bytes; trailing blanks go.
    name_fixture f;
    f.name = std::string("\0N\0o\0S\0u\0c\0h\0 \0 ", 16);
    const fs::path p = tmp / "wide.ttf";
    write_file(p, make_name_file(f));
    stream* s = sfopen(p.c_str(), "rb", env.mem());
    ASSERT_NE(s, nullptr);
    char name[41];
    EXPECT_EQ(pl_resident_font_file_name(s, name, sizeof name), 0);
    EXPECT_STREQ(name, "NoSuch");
    char tiny[4];
    EXPECT_EQ(pl_resident_font_file_name(s, tiny, sizeof tiny), 0);
    EXPECT_STREQ(tiny, "NoS");
    sfclose(s);
}

TEST_F(resident_fonts, a_matching_file_that_is_no_font_ends_the_load)
{
    // The name record says Liberation Mono, but the font cannot be built
    // from the file: its directory claims more tables than a font has.
    const fs::path folder = tmp / "fake";
    fs::create_directories(folder);
    name_fixture f;
    f.name = "LiberationMono";
    f.table_count = 41;
    f.pad = 16 * 41;
    write_file(folder / "fake.ttf", make_name_file(f));
    EXPECT_EQ(load(folder.string(), 4, false), 0);
    EXPECT_THAT(env.take_err(), HasSubstr("An unrecoverable failure occurred while reading the resident font " +
                                          (folder / "fake.ttf").string()));
    EXPECT_EQ(lookup(0, false), nullptr);
}

// ---- The font source ----------------------------------------------------------------------

TEST_F(resident_fonts, host_fonts_folder_is_never_opened_while_the_rom_has_fonts)
{
    // A working directory whose fonts/ holds a font the table names.
    copy_rom_font("LiberationMono", tmp / "fonts");
    const fs::path previous = fs::current_path();
    fs::current_path(tmp);
    ::unsetenv("PCLFONTSOURCE");
    pjl_state* pjl = pjl_process_init(env.mem());
    ASSERT_NE(pjl, nullptr);

    // Without the probe the device folder looks empty and fonts/ is taken.
    char* without = pjl_fontsource_to_path(pjl, "I");
    ASSERT_NE(without, nullptr);
    EXPECT_STREQ(without, "fonts/");
    pjl_process_destroy(pjl, env.mem());

    pl_install_resident_font_probe(env.mem());
    EXPECT_EQ(pl_resident_font_dir_probe("%rom%ttfonts/"), 1);
    EXPECT_EQ(pl_resident_font_dir_probe("%rom%nothing/"), 0);
    pjl = pjl_process_init(env.mem());
    ASSERT_NE(pjl, nullptr);
    char* path = pjl_fontsource_to_path(pjl, "I");
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "%rom%ttfonts/");
    ASSERT_EQ(load(path, 4, false), 1);
    pjl_process_destroy(pjl, env.mem());
    fs::current_path(previous);

    EXPECT_EQ(pl_dict_length(&dict, false), pl_resident_font_rows);
    pl_dict_enum_t e;
    pl_dict_enum_begin(&dict, &e);
    const std::uint8_t* key;
    std::uint32_t key_size;
    void* value;
    while (pl_dict_enum_next(&e, &key, &key_size, &value)) {
        const pl_font_t* f = static_cast<const pl_font_t*>(value);
        ASSERT_NE(f->font_file, nullptr);
        EXPECT_EQ(std::string(f->font_file).rfind("%rom%", 0), 0u) << f->font_file;
    }
}

// ---- Pitches of the fixed-pitch rows ------------------------------------------------------

// The advance shared by every glyph of a fixed-pitch TrueType file, and its
// units per em; the advance is -1 when the widths differ.
void fixed_advance(const std::vector<std::uint8_t>& d, int* advance, int* units)
{
    auto u16 = [&](std::size_t at) { return int(d.at(at) << 8 | d.at(at + 1)); };
    auto u32 = [&](std::size_t at) { return std::size_t(u16(at)) << 16 | std::size_t(u16(at + 2)); };
    std::map<std::string, std::size_t> tables;
    for (int i = 0; i < u16(4); ++i)
        tables[std::string(reinterpret_cast<const char*>(&d[12 + 16 * i]), 4)] = u32(12 + 16 * i + 8);
    *units = u16(tables.at("head") + 18);
    const int metrics = u16(tables.at("hhea") + 34);
    *advance = 0;
    for (int g = 0; g < metrics; ++g) {
        const int a = u16(tables.at("hmtx") + 4 * std::size_t(g));
        if (a == 0)
            continue;   // marks
        if (*advance && a != *advance) {
            *advance = -1;
            return;
        }
        *advance = a;
    }
}

TEST_F(resident_fonts, fixed_pitches_equal_the_packed_advances)
{
    int checked = 0;
    for (int r = 0; r < pl_resident_font_rows; ++r) {
        const pl_resident_font_t& t = resident_table[r];
        if (t.params.proportional_spacing)
            continue;
        SCOPED_TRACE(pcl_name(r));
        const auto data = read_device_file(std::string("%rom%ttfonts/") + t.file_name + ".ttf", env.mem());
        ASSERT_FALSE(data.empty());
        int advance = 0, units = 0;
        fixed_advance(data, &advance, &units);
        ASSERT_GT(advance, 0) << "not a fixed-pitch font";
        const double em = double(advance) / units;
        // Scalable rows: thousandths of an em; Line Printer: hundredths of a
        // point at its height.
        const double expected = t.params.height_4ths ? em * t.params.height_4ths / 4.0 * 100.0 : em * 1000.0;
        EXPECT_EQ(t.params.pitch.cp, std::round(expected)) << advance << "/" << units;
        ++checked;
    }
    EXPECT_EQ(checked, 21);   // Courier 4, LetterGothic 3, CourierPS 4, Line Printer 10
}

}  // namespace
}  // namespace corvane
