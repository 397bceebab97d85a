// Tests of CMap streams and CIDSystemInfo dictionaries in an encrypted
// document: their strings are encrypted with their own object's key, so
// that a reader decrypting the document reads Registry and Ordering back.
#include <gtest/gtest.h>

#include <string>

#include "base/devices/pdf/pdf_font_write_test_support.h"
#include "base/param/c_param_list.h"

namespace corvane {
namespace {

// Fixture that opens a PDF device either plain or with encryption parameters. The same test body
// can then run over both kinds of output, with the plain one as the control.
class PdfCMapEncrypted : public testing::pdf_font_write_doc_fixture {
protected:
    // The parameters are set inside the callback given to begin, before the test writes its first
    // object. With encrypted false the callback returns at once and the device keeps its own
    // settings.
    void begin_encrypted(const char* name, bool encrypted) {
        begin(name, [&](kx_device_pdf* d) {
            if (!encrypted) return;
            kq_c_param_list list{};
            kq_c_param_list_write(&list, env.mem());
            // The lengths 5 and 4 leave out the terminating zero of the C literals.
            const kq_param_string o{reinterpret_cast<const std::uint8_t*>("owner"), 5, 0};
            const kq_param_string u{reinterpret_cast<const std::uint8_t*>("user"), 4, 0};
            int key_length = 128, r = 3;
            param_write_string(&list, "OwnerPassword", &o);
            param_write_string(&list, "UserPassword", &u);
            param_write_int(&list, "KeyLength", &key_length);
            param_write_int(&list, "EncryptionR", &r);
            // The list is filled in write mode and has to be switched to reading before the device
            // can take its parameters from it.
            kq_c_param_list_read(&list);
            EXPECT_EQ(kdev_pdf_put_params(d, &list), 0);
            kq_c_param_list_release(&list);
        });
    }
};

TEST_F(PdfCMapEncrypted, RegistryAndOrderingReadBackThroughTheReadersDecryption) {
    if (!testing::pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        begin_encrypted(encrypted ? "e.pdf" : "p.pdf", encrypted);
        kq_cmap_t* cmap = nullptr;
        ASSERT_EQ(kq_cmap_identity_alloc(&cmap, 2, 2, 0, "Identity-V", 1, env.mem()), 0);
        pdf_resource_t* pres = nullptr;
        ASSERT_EQ(pdf_write_cmap(pdev, cmap, &pres, 0), 0);
        const std::int64_t cmap_id = pdf_resource_id(pres);
        // The parentheses in the ordering must be escaped in a PDF string, so this value also
        // tests escaping. The lengths 7 and 9 again exclude the terminator.
        static const std::uint8_t reg[] = "Corvane", ord[] = "Glyphs(1)";
        const kq_cid_system_info_t info{{reg, 7}, {ord, 9}, 3};
        std::int64_t info_id = 0;
        ASSERT_EQ(pdf_write_cid_systemInfo_separate(pdev, &info, &info_id), 0);
        const std::string pdf = close_and_read();
        kq_cmap_free(cmap);
        // Both sides are booleans: the encrypted run needs the text to be absent, and the plain
        // run needs it to be present. The plain run thus proves that the search would find an
        // unencrypted string.
        EXPECT_EQ(pdf.find("(Adobe)") == std::string::npos, encrypted) << "no string in the clear";
        EXPECT_EQ(pdf.find("(Corvane)") == std::string::npos, encrypted);

        const std::string pw = encrypted ? " --password=user" : "";
        const auto check = testing::pdft_run("qpdf --check" + pw + " '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
        // Here qpdf decrypts the object before printing it, so a string encrypted under another
        // object's key would come out garbled and miss the expected text.
        const auto c = testing::pdft_run("qpdf" + pw + " --show-object=" + std::to_string(cmap_id) + " '" + file + "'");
        EXPECT_NE(c.second.find("/CIDSystemInfo << /Ordering (Identity) /Registry (Adobe) /Supplement 0 >>"),
                  std::string::npos)
            << c.second;
        EXPECT_NE(c.second.find("/CMapName /Identity-V"), std::string::npos) << c.second;
        const auto i = testing::pdft_run("qpdf" + pw + " --show-object=" + std::to_string(info_id) + " '" + file + "'");
        // The doubled backslashes are C++ escapes; the text searched for holds one backslash
        // before each parenthesis.
        EXPECT_NE(i.second.find("<< /Ordering (Glyphs\\(1\\)) /Registry (Corvane) /Supplement 3 >>"), std::string::npos)
            << i.second;
        close_device();
    }
}

}  // namespace
}  // namespace corvane
