// romfs_pack: packs a folder into the read-only file system image that is
// compiled into the program.
//
//   romfs_pack [--store] [--blob] [--time SECONDS] [--exclude NAME]...
//              [--file NAME=PATH]... [--manifest FILE]... [--check-fonts DIR]...
//              OUTPUT ROOT [ROOT]...
//
// Every regular file below a ROOT becomes one node named by its path relative
// to that ROOT ("iccprofiles/default_rgb.icc"), in byte order of the names, so the
// image does not depend on the order the directory lists its entries.  Names
// beginning with "." and the relative paths given with --exclude are left
// out.  Blocks of 16384 bytes are compressed one by one with zlib, or with
// --store kept plain.  The program's own image is stored: every resident
// font is read whole at start-up, and inflating them all cost more than a
// page of text (the image is about 2.7 MB larger for it).  Several roots
// merge into one image (the source folder and files generated in the build
// tree); a name found under two roots is an error.
//
// Single files from elsewhere on the build machine are staged with
// --file NAME=PATH, or listed in a manifest: one "NAME PATH [NOTE...]" per
// line, "#" starting a comment.  This is how the installed font packages'
// files reach the image (tools/resident_fonts.txt).  A staged name may not
// also be found under a root.
//
// --check-fonts DIR (such as "ttfonts/") checks every file packed below DIR:
// it must be a TrueType file (version 1.0) whose seventh name record names
// it, that is whose record holds the file name without its ".ttf", and no
// two files may carry the same name.  The resident-font loader finds fonts
// by that record, so a misnamed or duplicated file fails the build.
//
// OUTPUT is a C++ source defining kq_romfs and kq_romfs_buildtime, or with
// --blob the nodes themselves, one after the other, each padded to a multiple
// of 4 bytes.  The build time is --time, else SOURCE_DATE_EPOCH, else now.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/stream/romfs_format.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct pack_options {
    bool store = false;
    bool blob = false;
    int64_t build_time = -1;
    std::set<std::string> excluded;
    std::vector<std::pair<std::string, std::string>> staged;  // name, source path
    std::vector<std::string> font_dirs;
    std::string output;
    std::vector<std::string> roots;
};

struct packed_name {
    std::string name;   // relative to its root
    std::string root;   // or empty for a staged file
    std::string source; // a staged file's own path
    bool operator<(const packed_name& o) const { return name < o.name; }
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "romfs_pack: %s\n", message.c_str());
    std::exit(1);
}

bool read_file(const fs::path& path, std::vector<unsigned char>* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void pad4(std::vector<unsigned char>* v) {
    while (v->size() % 4 != 0) v->push_back(0);
}

// Builds one node in the image format.
std::vector<unsigned char> make_node(const std::string& name, const std::vector<unsigned char>& data,
                                     bool compress_blocks) {
    if (data.size() > romfs_length_mask) fail(name + ": file too large for the image");
    const uint32_t length = uint32_t(data.size());
    const uint32_t nblocks = romfs_block_count(length);
    std::vector<unsigned char> node(4 + 8 * size_t(nblocks));
    romfs_store_be32(node.data(), length | (compress_blocks ? romfs_compressed_flag : 0));
    node.insert(node.end(), name.begin(), name.end());
    node.push_back(0);
    pad4(&node);
    std::vector<unsigned char> packed;
    for (uint32_t i = 0; i < nblocks; ++i) {
        const uint32_t start = i * romfs_block_size;
        const uint32_t count = std::min(romfs_block_size, length - start);
        const unsigned char* src = data.data() + start;
        if (compress_blocks) {
            uLongf room = compressBound(count);
            packed.resize(room);
            if (compress(packed.data(), &room, src, count) != Z_OK) fail(name + ": compression failed");
            packed.resize(room);
        } else {
            packed.assign(src, src + count);
        }
        if (node.size() + packed.size() > UINT32_MAX) fail(name + ": node too large");
        romfs_store_be32(node.data() + 4 + 8 * size_t(i), uint32_t(packed.size()));
        romfs_store_be32(node.data() + 8 + 8 * size_t(i), uint32_t(node.size()));
        node.insert(node.end(), packed.begin(), packed.end());
        pad4(&node);
    }
    return node;
}

uint16_t be16(const std::vector<unsigned char>& d, size_t at) {
    return uint16_t((d[at] << 8) | d[at + 1]);
}
uint32_t be32(const std::vector<unsigned char>& d, size_t at) {
    return romfs_load_be32(d.data() + at);
}

// The seventh name record's string of a TrueType file with its printable
// characters only (16-bit names lose their zero bytes), trailing spaces
// dropped; empty when the file is not TrueType 1.0 or the record is missing
// or out of bounds.
std::string truetype_record6_name(const std::vector<unsigned char>& d) {
    if (d.size() < 12 || be32(d, 0) != 0x00010000u) return "";
    const size_t ntables = be16(d, 4);
    if (12 + 16 * ntables > d.size()) return "";
    for (size_t i = 0; i < ntables; ++i) {
        const size_t e = 12 + 16 * i;
        if (std::memcmp(d.data() + e, "name", 4) != 0) continue;
        const uint64_t off = be32(d, e + 8), len = be32(d, e + 12);
        if (off + len > d.size() || len < 90 || be16(d, off + 2) < 7) return "";
        const uint64_t strings = off + be16(d, off + 4);
        const uint64_t slen = be16(d, off + 86), soff = be16(d, off + 88);
        if (strings + soff + slen > off + len) return "";
        std::string name;
        for (uint64_t k = 0; k < slen; ++k) {
            const unsigned char c = d[strings + soff + k];
            if (c >= 0x20 && c < 0x7f) name.push_back(char(c));
        }
        while (!name.empty() && name.back() == ' ') name.pop_back();
        return name;
    }
    return "";
}

// Checks the fonts packed below each --check-fonts folder.
void check_fonts(const pack_options& opt, const std::string& name, const std::vector<unsigned char>& data,
                 std::set<std::string>* seen) {
    for (const std::string& dir : opt.font_dirs) {
        if (name.compare(0, dir.size(), dir) != 0) continue;
        const std::string leaf = name.substr(dir.size());
        const std::string record = truetype_record6_name(data);
        if (record.empty()) fail(name + ": not a TrueType file with a usable name record");
        if (leaf != record + ".ttf") fail(name + ": its name record says " + record);
        if (!seen->insert(dir + record).second) fail(name + ": a second font named " + record);
    }
}

void read_manifest(const std::string& path, pack_options* opt) {
    std::ifstream in(path);
    if (!in) fail(path + ": cannot read the manifest");
    std::string line;
    while (std::getline(in, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string name, source;
        if (!(words >> name)) continue;
        if (!(words >> source)) fail(path + ": no source for " + name);
        opt->staged.emplace_back(name, source);
    }
}

// The files below the roots, as relative names in byte order.
std::vector<packed_name> collect(const pack_options& opt) {
    std::vector<packed_name> names;
    for (const std::string& root : opt.roots) {
        std::error_code ec;
        fs::recursive_directory_iterator it(root, ec), end;
        if (ec) fail(root + ": " + ec.message());
        for (; it != end; it.increment(ec)) {
            if (ec) fail(root + ": " + ec.message());
            const std::string leaf = it->path().filename().string();
            if (!leaf.empty() && leaf[0] == '.') {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const std::string rel = it->path().lexically_relative(root).generic_string();
            if (opt.excluded.count(rel)) continue;
            names.push_back({rel, root, ""});
        }
    }
    for (const auto& [name, source] : opt.staged) names.push_back({name, "", source});
    std::sort(names.begin(), names.end());
    for (size_t i = 1; i < names.size(); ++i)
        if (names[i].name == names[i - 1].name) fail(names[i].name + ": found twice (roots or staged files)");
    return names;
}

void write_all(std::FILE* f, const void* p, size_t n, const std::string& what) {
    if (n && std::fwrite(p, 1, n, f) != n) fail(what + ": write failed");
}

// Emits a node as a string literal of octal escapes (three digits each, so
// no escape can run into the next byte); printable bytes other than the
// quote, backslash and '?' (trigraphs) are written as themselves.
void emit_literal(std::FILE* f, const std::vector<unsigned char>& node) {
    std::string line = "    \"";
    for (size_t i = 0; i < node.size(); ++i) {
        const unsigned char c = node[i];
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            line.push_back(char(c));
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            line += esc;
        }
        if (line.size() >= 76 && i + 1 < node.size()) {
            line += "\"\n";
            std::fputs(line.c_str(), f);
            line = "    \"";
        }
    }
    line += "\"";
    std::fputs(line.c_str(), f);
}

void write_source(const pack_options& opt, const std::vector<packed_name>& names,
                  const std::vector<std::vector<unsigned char>>& nodes) {
    std::FILE* f = std::fopen(opt.output.c_str(), "wb");
    if (!f) fail(opt.output + ": " + std::strerror(errno));
    std::fprintf(f,
                 "// Read-only file system image, generated by tools/romfs_pack: do not edit.\n"
                 "#include <cstdint>\n\n"
                 "namespace corvane {\n\nnamespace {\n\n");
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The name goes into a comment only when it cannot end the comment line.
        const std::string& name = names[i].name;
        const bool plain = std::all_of(name.begin(), name.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
        if (plain) std::fprintf(f, "// %s\n", name.c_str());
        std::fprintf(f, "alignas(4) const unsigned char node_%zu[] =\n", i);
        emit_literal(f, nodes[i]);
        std::fprintf(f, ";\n\n");
    }
    std::fprintf(f, "}  // namespace\n\nextern const unsigned char* const kq_romfs[];\n"
                    "extern const unsigned char* const kq_romfs[] = {\n");
    for (size_t i = 0; i < nodes.size(); ++i) std::fprintf(f, "    node_%zu,\n", i);
    std::fprintf(f, "    nullptr,\n};\n\nextern const int64_t kq_romfs_buildtime;\n"
                    "extern const int64_t kq_romfs_buildtime = %lld;\n\n}  // namespace corvane\n",
                 static_cast<long long>(opt.build_time));
    if (std::ferror(f) || std::fclose(f) != 0) fail(opt.output + ": write failed");
}

void write_blob(const pack_options& opt, const std::vector<std::vector<unsigned char>>& nodes) {
    std::FILE* f = std::fopen(opt.output.c_str(), "wb");
    if (!f) fail(opt.output + ": " + std::strerror(errno));
    for (const auto& node : nodes) write_all(f, node.data(), node.size(), opt.output);
    if (std::fclose(f) != 0) fail(opt.output + ": write failed");
}

int64_t parse_time(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || v < 0) fail(std::string("bad time: ") + text);
    return v;
}

int run(int argc, char** argv) {
    pack_options opt;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--store") {
            opt.store = true;
        } else if (a == "--blob") {
            opt.blob = true;
        } else if (a == "--time" && i + 1 < argc) {
            opt.build_time = parse_time(argv[++i]);
        } else if (a == "--exclude" && i + 1 < argc) {
            opt.excluded.insert(argv[++i]);
        } else if (a == "--file" && i + 1 < argc) {
            const std::string spec = argv[++i];
            const size_t eq = spec.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) fail("bad --file " + spec);
            opt.staged.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
        } else if (a == "--manifest" && i + 1 < argc) {
            read_manifest(argv[++i], &opt);
        } else if (a == "--check-fonts" && i + 1 < argc) {
            opt.font_dirs.push_back(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            fail("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2)
        fail("usage: romfs_pack [--store] [--blob] [--time SECONDS] [--exclude NAME]... "
             "[--file NAME=PATH]... [--manifest FILE]... [--check-fonts DIR]... OUTPUT ROOT [ROOT]...");
    opt.output = positional[0];
    opt.roots.assign(positional.begin() + 1, positional.end());
    if (opt.build_time < 0) {
        const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
        opt.build_time = epoch && *epoch ? parse_time(epoch) : int64_t(std::time(nullptr));
    }
    const std::vector<packed_name> names = collect(opt);
    std::vector<std::vector<unsigned char>> nodes;
    std::set<std::string> fonts_seen;
    for (const auto& n : names) {
        std::vector<unsigned char> data;
        const fs::path from = n.root.empty() ? fs::path(n.source) : fs::path(n.root) / n.name;
        if (!read_file(from, &data)) fail(n.name + ": cannot read " + from.string());
        check_fonts(opt, n.name, data, &fonts_seen);
        nodes.push_back(make_node(n.name, data, !opt.store));
    }
    if (opt.blob) {
        write_blob(opt, nodes);
    } else {
        write_source(opt, names, nodes);
    }
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::run(argc, argv); }
