// Resident-font files: the name-record read over the file's bytes, then the
// whole loader over a folder holding the file as its only entry, with both
// key forms (a file whose name record matches a row is loaded as a font).
// Reads must stay inside the file, nothing may loop or allocate without
// bound, and everything allocated must be released with the dictionary.
//
// Input: the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/font/font.h"
#include "base/stream/file_stream.h"
#include "base/stream/iodev.h"
#include "base/stream/stream.h"
#include "fuzz/fuzz_support.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

using namespace corvane;

namespace {

// One folder per process, removed at exit.
const std::string& folder() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_resident_XXXXXX";
        if (!::mkdtemp(pattern)) fuzz::fuzz_fail("mkdtemp");
        static std::string p = pattern;
        std::atexit([] {
            std::remove((p + "/font.ttf").c_str());
            ::rmdir(p.c_str());
        });
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (std::size_t{1} << 20)) return 0;
    fuzz::fuzz_env env;
    {
        stream* s = s_alloc(env.mem(), "fuzz stream");
        if (!s) return 0;
        sread_string(s, data, static_cast<std::uint32_t>(size));
        char name[41];
        (void)pl_resident_font_file_name(s, name, sizeof name);
        sfclose(s);
    }
    const std::string file = folder() + "/font.ttf";
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        fuzz::fuzz_fail("cannot write", file);
    }
    if (kq_iodev_init(env.mem()) < 0) return 0;
    for (bool unicode_keys : {false, true}) {
        kq_font_dir* dir = kq_font_dir_alloc2(env.mem(), env.mem());
        if (!dir) break;
        pl_dict_t dict;
        pl_dict_init(&dict, env.mem(), pl_free_font);
        (void)pl_load_built_in_fonts(folder().c_str(), env.mem(), &dict, dir, unicode_keys ? 1 : 4, unicode_keys);
        pl_dict_release(&dict);
        kq_font_dir_free(dir);
    }
    kq_iodev_finit(env.mem());
    env.finish("resident_fonts");
    return 0;
}
