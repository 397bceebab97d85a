// The resident fonts are free fonts whose embedding rights allow embedding:
// the PDF writer embeds every one of them under its default parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/device/device_mgmt.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/stream/iodev.h"
#include "base/testing/test_env.h"
#include "pl/pl_dict.h"
#include "pl/pl_font.h"
#include "pl/pl_resident_fonts.h"

namespace corvane {
namespace {

// Gives each test an empty font dictionary, a font directory and a PDF device, and takes them down
// in dependency order.
class ResidentFontsInPdf : public testing::env_fixture {
protected:
    void SetUp() override {
        // Comes first, since the fonts are read from a %rom% path, which needs the table of I/O
        // devices.
        ASSERT_EQ(kq_iodev_init(env.mem()), 0);
        dir = kq_font_dir_alloc2(env.mem(), env.mem());
        ASSERT_NE(dir, nullptr);
        // With pl_free_font as the release function, the dictionary owns the fonts put into it.
        pl_dict_init(&dict, env.mem(), pl_free_font);
        kx_device* d = nullptr;
        // A plain copy of the prototype on which no parameter is set, so the test sees the
        // writer's defaults.
        ASSERT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
        pdev = static_cast<kx_device_pdf*>(d);
    }
    // The fonts go before the directory they were built in, and the environment last. The device
    // may be null if SetUp stopped early.
    void TearDown() override {
        if (pdev) rc_decrement(pdev, "test");
        pl_dict_release(&dict);
        kq_font_dir_free(dir);
        kq_iodev_finit(env.mem());
        env_fixture::TearDown();
    }
    kq_font_dir* dir = nullptr;
    pl_dict_t dict{};
    kx_device_pdf* pdev = nullptr;
};

TEST_F(ResidentFontsInPdf, EveryResidentFontIsEmbeddedByDefault) {
    // Returns 1 even if a row found no file, so each row is looked up below.
    ASSERT_EQ(pl_load_built_in_fonts("%rom%ttfonts/", env.mem(), &dict, dir, 1, true), 1);
    int checked = 0;
    for (int r = 0; r < pl_resident_font_rows; ++r) {
        std::uint8_t key[pl_resident_xl_key_size];
        const std::uint32_t size = pl_resident_font_key(r, true, key);
        void* value = nullptr;
        ASSERT_TRUE(pl_dict_lookup(&dict, key, size, &value, false, nullptr)) << "row " << r;
        auto* plfont = static_cast<pl_font_t*>(value);
        // The loader drops each font's data after entering it, so it must be read again before the
        // font can be questioned.
        ASSERT_EQ(pl_load_resident_font_data_from_file(env.mem(), plfont), 0) << "row " << r;
        kq_font* font = plfont->pfont;
        ASSERT_NE(font, nullptr) << "row " << r;
        kq_font_info_t info;
        std::memset(&info, 0, sizeof info);
        ASSERT_GE(font->procs.font_info(font, nullptr, FONT_INFO_EMBEDDING_RIGHTS, &info), 0);
        // Without this bit, a zero in EmbeddingRights would only be the cleared field, not the
        // font's answer.
        ASSERT_TRUE(info.members & FONT_INFO_EMBEDDING_RIGHTS) << resident_table[r].file_name << ": no OS/2 table";
        int index = -7;
        EXPECT_EQ(pdf_font_embed_status(pdev, font, &index, nullptr, 0), FONT_EMBED_YES)
            << resident_table[r].file_name << " fsType " << info.EmbeddingRights;
        ++checked;
    }
    EXPECT_EQ(checked, pl_resident_font_rows);
    EXPECT_EQ(env.err().find("cannot be embedded"), std::string::npos) << env.err();
}

}  // namespace
}  // namespace corvane
