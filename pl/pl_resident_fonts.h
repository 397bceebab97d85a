// Resident ("internal") fonts and the loaders of font memory modules and
// cartridges.
//
// The resident fonts are TrueType files on the directories of a font path,
// by default the read-only file system's "%rom%ttfonts/" (the build packs
// free fonts there: tools/resident_fonts.txt).  A file is recognised by the
// string of its seventh name record; every row of `resident_table` carrying
// that name becomes one `pl_font_t` with the row's PCL selection attributes,
// entered in a font dictionary.  One file may serve several rows: a row set
// in a design without a free counterpart uses the nearest free face, and the
// ten Line Printer rows share one file, one row per symbol set.
//
// PCL5 loads them with storage 4 and the 3-byte keys {0, 0, row}, dropping
// each font's data after loading (reloaded on demand from the file); PCL XL
// with storage 1 and the 32-byte PCL font names as keys, keeping the data.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/font/font.h"
#include "base/memory/memory.h"
#include "pl/pl_font.h"

namespace corvane {

struct pl_dict_t;

inline constexpr int pl_resident_font_rows = 90;
inline constexpr int pl_resident_file_name_size = 40;   // at most 39 characters
inline constexpr int pl_resident_pcl_name_chars = 16;
// The key of a resident font in a PCL XL dictionary: its PCL name as 16
// sixteen-bit codes, least significant byte first.
inline constexpr int pl_resident_xl_key_size = 2 * pl_resident_pcl_name_chars;
// A PJL font number no request can name: rows whose number is not known.
inline constexpr int pl_resident_no_pjl_number = -1;

// One row of the resident-font table.
struct pl_resident_font_t {
    char file_name[pl_resident_file_name_size];     // the name record of the font file
    std::uint16_t pcl_name[pl_resident_pcl_name_chars];  // padded with spaces
    pl_font_params_t params;
    std::uint8_t character_complement[8];
    int font_type;
};
static_assert(std::is_trivially_copyable_v<pl_resident_font_t>);

// The 90 rows followed by a row with an empty file name.
extern const pl_resident_font_t resident_table[pl_resident_font_rows + 1];

// Loads the resident fonts found on `path` (directories separated by ";")
// into `dict` and defines them in `dir`.  0 when `path` is none or a font
// cannot be built from a matching file (the loading stops there); 1
// otherwise, also when `dict` or one of its parents already holds fonts
// (nothing is loaded then).  Files that cannot be opened, are not TrueType
// or carry no usable name are reported and passed over.
int pl_load_built_in_fonts(const char* path, kq_memory_t* memory, pl_dict_t* dict, kq_font_dir* dir,
                           int storage, bool unicode_keys);

// Memory-module and cartridge fonts: none exist; these load nothing and
// return 0.
int pl_load_simm_fonts(const char* path, kq_memory_t* memory, pl_dict_t* dict, kq_font_dir* dir,
                       int storage);
int pl_load_cartridge_fonts(const char* path, kq_memory_t* memory, pl_dict_t* dict, kq_font_dir* dir,
                            int storage);

// The string of the seventh name record of the TrueType file open on `in`
// (read from its current start), keeping printable characters only and
// without trailing white space, in `name` (of `size` bytes, terminated).
// Only the table directory and the name table are read, and every offset is
// checked against the table and the file.  0, or -1 (empty name) when the
// file has no name table, fewer than 7 records, or a record outside it.
int pl_resident_font_file_name(stream* in, char* name, std::uint32_t size);

// The key a row is entered under: {0, 0, row} (3 bytes), or with
// `unicode_keys` the PCL name (pl_resident_xl_key_size bytes).  Returns the
// key's size; `key` must hold pl_resident_xl_key_size bytes.
std::uint32_t pl_resident_font_key(int row, bool unicode_keys, std::uint8_t* key);

// The font-source probe for I/O-device directories: 1 when a name of the
// device starts with `pattern` ("%rom%ttfonts/"), so that PJL takes the
// read-only file system's fonts before any host folder.  Installed by
// pl_install_resident_font_probe with the memory the enumeration uses.
int pl_resident_font_dir_probe(const char* pattern);
void pl_install_resident_font_probe(kq_memory_t* memory);

}  // namespace corvane
