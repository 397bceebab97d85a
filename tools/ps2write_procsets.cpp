// ps2write_procsets: writes the procedure sets that the PostScript form of
// the PDF writer copies into its prolog, as PostScript text files for the
// read-only file system.
//
//   ps2write_procsets KNOWN_ENCODINGS MAC_GLYPH_NAMES GLYPH_LIST OUTDIR
//
// KNOWN_ENCODINGS is tools/known_encodings.txt (its MacRomanEncoding table),
// MAC_GLYPH_NAMES tools/mac_glyph_names.txt (the 258 standard Macintosh
// glyph names), GLYPH_LIST the module of Debian's python3-fonttools that
// carries the published glyph-name list (fontTools/agl.py, read as text:
// the list between `_aglText = """\` and the closing `"""`).  Writes into
// OUTDIR:
//   kq_mro_e.ps   /MacRomanEncoding, an array of 256 names
//   kq_mgl_e.ps   /MacGlyphEncoding, an array of the 258 names in order
//   kq_agl.ps     /AdobeGlyphList, a dictionary of glyph name -> code
//                 (an integer, or an array of integers for a sequence),
//                 with the list's copyright notice as comments
// Lines stay well below 255 characters.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "ps2write_procsets: %s\n", message.c_str());
    std::exit(1);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail("cannot read " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// The MacRomanEncoding table of known_encodings.txt: "encoding 5
// MacRomanEncoding 256", then "XX name ..." lines up to the next table.
std::vector<std::string> mac_roman(const std::string& path) {
    std::vector<std::string> enc(256, ".notdef");
    bool in_table = false, found = false;
    for (const std::string& line : read_lines(path)) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> w = words(line);
        if (w.empty()) continue;
        if (w[0] == "encoding" || w[0] == "list") {
            in_table = w.size() >= 3 && w[0] == "encoding" && w[2] == "MacRomanEncoding";
            found = found || in_table;
            continue;
        }
        if (!in_table) continue;
        char* end = nullptr;
        long code = std::strtol(w[0].c_str(), &end, 16);
        if (*end != 0) fail("bad code line in " + path + ": " + line);
        for (std::size_t k = 1; k < w.size(); ++k, ++code) {
            if (code > 255) fail("MacRomanEncoding runs past 255: " + line);
            enc[static_cast<std::size_t>(code)] = w[k];
        }
    }
    if (!found) fail("no MacRomanEncoding table in " + path);
    return enc;
}

std::vector<std::string> mac_glyph_names(const std::string& path) {
    std::vector<std::string> names;
    for (const std::string& line : read_lines(path)) {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#') continue;
        names.push_back(w[0]);
    }
    if (names.size() != 258) fail(path + ": expected 258 names");
    return names;
}

struct glyph_entry {
    std::string name;
    std::vector<std::string> codes;   // four hexadecimal digits each
};

bool is_hex_code(const std::string& s) {
    if (s.size() < 4 || s.size() > 6) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool is_glyph_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              c == '.'))
            return false;
    }
    return true;
}

void glyph_list(const std::string& path, std::vector<std::string>* notice,
                std::vector<glyph_entry>* entries) {
    const std::vector<std::string> lines = read_lines(path);
    std::size_t i = 0;
    while (i < lines.size() && lines[i] != "_aglText = \"\"\"\\") ++i;
    if (i == lines.size()) fail(path + ": the glyph list's text was not found");
    for (++i; i < lines.size() && lines[i] != "\"\"\""; ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (entries->empty()) notice->push_back(line.substr(1));
            continue;
        }
        const std::size_t semi = line.find(';');
        if (semi == std::string::npos) fail(path + ": bad line: " + line);
        glyph_entry e;
        e.name = line.substr(0, semi);
        e.codes = words(line.substr(semi + 1));
        if (!is_glyph_name(e.name) || e.codes.empty()) fail(path + ": bad line: " + line);
        for (const std::string& c : e.codes) {
            if (!is_hex_code(c)) fail(path + ": bad code: " + line);
        }
        entries->push_back(e);
    }
    if (i == lines.size()) fail(path + ": the glyph list's text does not end");
    if (entries->size() < 4000) fail(path + ": fewer glyph names than the list holds");
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) fail("cannot write " + path);
}

// An array of names, eight a line.
std::string name_array(const std::string& key, const std::vector<std::string>& names) {
    std::string t = "/" + key + " [\n";
    for (std::size_t k = 0; k < names.size(); ++k) {
        t += "/" + names[k];
        t += (k % 8 == 7 || k + 1 == names.size()) ? "\n" : " ";
    }
    t += "] def\n";
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        fail("usage: ps2write_procsets KNOWN_ENCODINGS MAC_GLYPH_NAMES GLYPH_LIST OUTDIR");
    const std::string outdir = argv[4];

    std::string mro = "% MacRomanEncoding: the Macintosh Roman character encoding, codes 0 to 255.\n";
    mro += name_array("MacRomanEncoding", mac_roman(argv[1]));
    write_file(outdir + "/kq_mro_e.ps", mro);

    std::string mgl = "% MacGlyphEncoding: the 258 standard Macintosh glyph names in their order.\n";
    mgl += name_array("MacGlyphEncoding", mac_glyph_names(argv[2]));
    write_file(outdir + "/kq_mgl_e.ps", mgl);

    std::vector<std::string> notice;
    std::vector<glyph_entry> entries;
    glyph_list(argv[3], &notice, &entries);
    std::string agl = "% AdobeGlyphList: glyph name -> Unicode value (an array for a sequence),\n"
                      "% from the published glyph list, whose notice follows.\n";
    for (const std::string& n : notice) agl += "%" + n + "\n";
    agl += "/AdobeGlyphList " + std::to_string(entries.size()) + " dict def\n";
    agl += "AdobeGlyphList begin\n";
    for (const glyph_entry& e : entries) {
        agl += "/" + e.name + " ";
        if (e.codes.size() == 1) {
            agl += "16#" + e.codes[0];
        } else {
            agl += "[";
            for (std::size_t k = 0; k < e.codes.size(); ++k) agl += (k ? " 16#" : "16#") + e.codes[k];
            agl += "]";
        }
        agl += " def\n";
    }
    agl += "end\n";
    write_file(outdir + "/kq_agl.ps", agl);
    return 0;
}
