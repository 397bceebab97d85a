// Test support for the PDF writer's base fonts and FontDescriptors: a
// "pdfwrite" device opened on a scratch file (fixed clock), the Type 1 test
// font of the font-writer tests, fonts of generated glyphs, resident
// TrueType fonts read from their files, and the checkers (qpdf, pdffonts)
// run on the written documents.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/font/truetype_writer_test_support.h"
#include "base/fontwrite/psf_type1_test_support.h"
#include "base/stream/iodev.h"
#include "base/truetype/type42.h"

namespace corvane::testing {

// Gives tests a pdfwrite device that writes into a temporary directory of its own, together with
// fonts for it to use. A test adds generated glyphs or loads a TrueType file, starts a document
// with open_device and reads the result under path() after close_device. The fixture holds one
// device at a time and owns the loaded fonts, their file bytes and the font directory. The fonts
// have to outlive the device, and the bytes the fonts, which is the order TearDown keeps.
class pdf_font_fixture : public psf_type1_font_fixture {
protected:
    void SetUp() override {
        psf_type1_font_fixture::SetUp();
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        char tmpl[] = "/tmp/corvane_pdffont_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Sends temporary files that follow TMPDIR to the same directory, so that removing it
        // takes them along.
        setenv("TMPDIR", dir.c_str(), 1);
    }
    void TearDown() override {
        // Closing first lets the device finish its document while the fonts it may still read
        // exist.
        close_device();
        for (kq_font* f : tt_fonts) kq_free_object(env.mem(), f, "test font");
        tt_fonts.clear();
        tt_bytes.clear();
        if (font_dir) kq_font_dir_free(font_dir);
        font_dir = nullptr;
        unsetenv("TMPDIR");
        kq_iodev_finit(env.mem());
        std::system(("rm -rf " + dir).c_str());
        psf_type1_font_fixture::TearDown();
    }

    // Closes the device of an earlier call, then copies the prototype. setup runs between the copy
    // and the opening, for parameters that have to be in place when the device opens. The clock is
    // set before it, so setup may replace that too.
    kx_device_pdf* open_device(const std::string& file,
                               const std::function<void(kx_device_pdf*)>& setup = {}) {
        close_device();
        kx_device* d = nullptr;
        EXPECT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
        std::snprintf(pdev->output_file_name, sizeof pdev->output_file_name, "%s", file.c_str());
        pdev->clock = pdft_fixed_clock;
        if (setup) setup(pdev);
        EXPECT_GE(kq_opendevice(d), 0);
        return pdev;
    }
    // Returns the result of closing, so a test can check for errors in the final writing. Once
    // pdev is null a further call returns 0, which lets TearDown run after a test that closed the
    // device itself.
    int close_device() {
        int code = 0;
        if (pdev) {
            code = kq_closedevice(pdev);
            rc_decrement(pdev, "test");
            pdev = nullptr;
        }
        return code;
    }
    std::string path(const char* n) const { return dir + "/" + n; }

    // Glyphs "g0", "g1", ... after a .notdef, each a plain square of width 500.
    void add_generated_glyphs(int count) {
        // .notdef is part of count, so 3 gives .notdef, g0 and g1.
        glyph(".notdef", cs_asm().hsbw(0, 500).endchar());
        for (int i = 0; i < count - 1; ++i) {
            glyph("g" + std::to_string(i),
                  cs_asm().hsbw(0, 500).rmoveto(10, 0).rlineto(100, 0).rlineto(0, 100).closepath().endchar());
        }
    }

    // A resident TrueType font read from its file, or none when it is not
    // installed.
    kq_font_type42* resident_truetype(const char* file, const char* name) {
        if (!std::filesystem::exists(file)) return nullptr;
        // Made on first need and shared by the fonts loaded later.
        if (!font_dir) font_dir = kq_font_dir_alloc2(env.mem(), env.mem());
        std::ifstream in(file, std::ios::binary);
        // Each file is held through a unique_ptr, so the address put in proc_data stays good when
        // the vector grows.
        tt_bytes.push_back(std::make_unique<tt_testing::bytes>((std::istreambuf_iterator<char>(in)),
                                                                std::istreambuf_iterator<char>()));
        auto* f = static_cast<kq_font_type42*>(static_cast<kq_font*>(
            kq_font_base_alloc(env.mem(), &st_kq_font_type42, &kq_font_procs_default, font_dir, "test font")));
        EXPECT_NE(f, nullptr);
        if (!f) return nullptr;
        tt_fonts.push_back(f);
        f->FontType = ft_TrueType;
        std::snprintf(reinterpret_cast<char*>(f->font_name.chars), sizeof f->font_name.chars, "%s", name);
        f->font_name.size = static_cast<std::uint32_t>(std::strlen(name));
        f->key_name = f->font_name;
        f->FontMatrix = {1, 0, 0, 1, 0, 0};
        f->proc_data = tt_bytes.back().get();
        f->string_proc = tt_testing::bytes_string_proc;
        // Comes after proc_data and string_proc are set, since the font's data is reached through
        // them.
        EXPECT_EQ(kq_type42_font_init(f, 0), 0);
        return f;
    }

    std::string dir;
    kx_device_pdf* pdev = nullptr;
    kq_font_dir* font_dir = nullptr;
    std::vector<kq_font*> tt_fonts;
    std::vector<std::unique_ptr<tt_testing::bytes>> tt_bytes;
};

}  // namespace corvane::testing
