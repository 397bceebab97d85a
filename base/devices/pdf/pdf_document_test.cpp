// Tests of the "pdfwrite" document: opening, pages, close, the
// cross-reference table and trailer, dates and scratch files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_test_support.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The writer's scratch files in `dir`, each with its permission bits.
std::vector<std::pair<std::string, unsigned>> pdfd_scratch_files(const std::string& dir) {
    // A directory that cannot be opened gives an empty list, the same result as a directory with
    // no scratch files in it.
    std::vector<std::pair<std::string, unsigned>> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            // With a start position of 0, rfind can match only at the very beginning, so this is a
            // prefix test that does not search the rest of the name.
            if (n.rfind("kq_", 0) != 0) continue;
            struct stat st {};
            stat((dir + "/" + n).c_str(), &st);
            // The mask drops the file type bits from st_mode, so a caller can compare the result
            // directly with a value such as 0600.
            files.emplace_back(n, static_cast<unsigned>(st.st_mode & 0777));
        }
        closedir(d);
    }
    return files;
}

class PdfDocument : public pdf_device_fixture {
protected:
    // qpdf's verdict on a file: status 0 and no warning.
    void expect_clean(const std::string& file) {
        // Without qpdf on the machine the check is skipped, and the test then rests on its own
        // string comparisons.
        if (!pdft_have("qpdf")) return;
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
        EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    }
    int output_page() { return pdev->procs.output_page(pdev, 1, 0); }
    // The ASSERT here leaves only this helper: if the page does not open, the failure is recorded,
    // nothing is written, and the calling test still goes on to its next line.
    void draw(const char* ops) {
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        write(ops);
    }
    // The search includes the newline before "xref", so the later "startxref" line cannot match.
    // Adding 1 drops that newline, which lets callers test for "xref" at position 0.
    std::string trailer_of(const std::string& pdf) { return pdf.substr(pdf.rfind("\nxref\n") + 1); }
};

TEST_F(PdfDocument, FirstObjectNumberTenGivesAOneEntrySectionThenTheObjects) {
    const std::string file = path("ten.pdf");
    open_device(file, [](kx_device_pdf* d) { d->FirstObjectNumber = 10; });
    draw("0 0 100 100 re f\n");
    ASSERT_EQ(output_page(), 0);
    // Taken before the close and compared with the finished file, so the test also requires that
    // closing hands out no further object numbers. With next_id at 17, for example, the second
    // section must read "10 7" and /Size must be 17.
    const std::int64_t next_id = pdev->next_id;
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    const std::string count = std::to_string(next_id - 10);
    EXPECT_EQ(trailer_of(pdf).rfind("xref\n0 1\n0000000000 65535 f \n10 " + count + "\n", 0), 0u)
        << trailer_of(pdf);
    EXPECT_NE(pdf.find("trailer\n<< /Size " + std::to_string(next_id) + " /Root 10 0 R /Info 11 0 R\n"),
              std::string::npos);
    expect_clean(file);
}

TEST_F(PdfDocument, AllObjectsInOneSectionAndTheOffsetsPointAtThem) {
    const std::string file = path("one.pdf");
    open_device(file);
    draw("0 0 100 100 re f\n");
    ASSERT_EQ(output_page(), 0);
    const std::int64_t next_id = pdev->next_id;
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    const std::string t = trailer_of(pdf);
    ASSERT_EQ(t.rfind("xref\n0 " + std::to_string(next_id) + "\n0000000000 65535 f \n", 0), 0u) << t;
    // Every entry points at "n 0 obj".
    std::size_t at = t.find(" f \n") + 4;
    // A cross-reference entry is exactly 20 bytes long, line end included, so adding 20 moves to
    // the next object's entry. Object 0 is the free entry already matched above, hence the start
    // at 1.
    for (std::int64_t id = 1; id < next_id; ++id, at += 20) {
        const long offset = std::strtol(t.substr(at, 10).c_str(), nullptr, 10);
        // The 6 is the length of " 0 obj". Comparing from the exact offset means that an entry
        // wrong by even one byte fails.
        EXPECT_EQ(pdf.compare(static_cast<std::size_t>(offset), std::to_string(id).size() + 6,
                              std::to_string(id) + " 0 obj"),
                  0)
            << "object " << id;
    }
    const std::size_t sx = pdf.rfind("startxref\n");
    // The 10 skips "startxref\n" itself. The number after it must be the offset of the "x" in
    // "xref", one past the newline that the search matches.
    EXPECT_EQ(std::strtol(pdf.c_str() + sx + 10, nullptr, 10), static_cast<long>(pdf.rfind("\nxref\n") + 1));
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
    expect_clean(file);
}

TEST_F(PdfDocument, AReservedPageNeverWrittenSplitsTheTable) {
    const std::string file = path("split.pdf");
    open_device(file);
    // A page number reserved (as a link to page 120 would) and never drawn;
    // the page table grows past its first 50 records for it.
    const std::int64_t hole = pdf_page_id(pdev, 120);
    ASSERT_GT(hole, 0);
    EXPECT_GE(pdev->num_pages, 121);
    draw("0 0 100 100 re f\n");
    ASSERT_EQ(output_page(), 0);
    const std::int64_t next_id = pdev->next_id;
    // At least one object must be numbered after the hole, or there would be no second section to
    // look for.
    ASSERT_GT(next_id, hole + 1);
    ASSERT_EQ(close_device(), 0);
    const std::string t = trailer_of(pdft_slurp(file));
    // The first section covers objects 0 to hole - 1, the second hole + 1 to next_id - 1. With a
    // hole at 5 and next_id at 12 the headers are "0 5" and "6 6", and number 5 appears in
    // neither.
    EXPECT_EQ(t.rfind("xref\n0 " + std::to_string(hole) + "\n", 0), 0u) << t;
    const std::string second = "\n" + std::to_string(hole + 1) + " " +
                               std::to_string(next_id - hole - 1) + "\n";
    EXPECT_NE(t.find(second), std::string::npos) << t;
    expect_clean(file);
}

TEST_F(PdfDocument, MarksAfterTheLastPageAreWrittenButNotShown) {
    const std::string file = path("trailing.pdf");
    // Uncompressed page contents let the drawing operators be found as plain text in the file.
    open_device(file, [](kx_device_pdf* d) { d->params.CompressPages = 0; });
    draw("1 0 0 rg 0 0 100 100 re f\n");
    ASSERT_EQ(output_page(), 0);
    draw("0 0 1 rg 0 0 50 50 re f\n");
    // No output_page call follows the second drawing, so the close itself has to finish the page
    // that is still open.
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    // Two page objects, one in the tree.
    EXPECT_NE(pdf.find("0 0 1 rg 0 0 50 50 re f"), std::string::npos);
    std::size_t pages = 0;
    // The slash after "Page" keeps the page tree's own "/Type/Pages" out of the count.
    for (std::size_t at = 0; (at = pdf.find("/Type/Page/", at)) != std::string::npos; ++at) ++pages;
    EXPECT_EQ(pages, 2u);
    EXPECT_NE(pdf.find("] /Count 1\n"), std::string::npos);
    const std::size_t kids = pdf.find("/Kids [\n");
    ASSERT_NE(kids, std::string::npos);
    // "/Kids [\n" is 8 bytes long and "4 0 R\n" is 6, so the closing bracket at kids + 14 proves
    // that the array holds the first page and nothing else.
    EXPECT_EQ(pdf.compare(kids + 8, 6, "4 0 R\n"), 0);
    EXPECT_EQ(pdf.compare(kids + 14, 10, "] /Count 1"), 0);
    expect_clean(file);
    if (pdft_have("pdfinfo")) {
        EXPECT_NE(pdft_run("pdfinfo '" + file + "'").second.find("Pages:           1\n"), std::string::npos);
    }
}

// With neither a drawing nor an output_page call, the close has to supply the page and its
// contents object by itself.
TEST_F(PdfDocument, NothingDrawnGivesOneBlankPage) {
    const std::string file = path("blank.pdf");
    open_device(file);
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find("] /Count 1\n"), std::string::npos);
    EXPECT_NE(pdf.find("/Contents 5 0 R"), std::string::npos);
    expect_clean(file);
}

TEST_F(PdfDocument, CopiesRecordedOncePerCopyWithDoNumCopies) {
    const std::string file = path("copies.pdf");
    open_device(file, [](kx_device_pdf* d) { d->DoNumCopies = 1; });
    draw("0 0 100 100 re f\n");
    ASSERT_EQ(pdev->procs.output_page(pdev, 3, 0), 0);
    // One call with a copy count of 3 must advance the page counter by 3, and the page tree must
    // then count three pages too.
    EXPECT_EQ(pdev->next_page, 3);
    ASSERT_EQ(close_device(), 0);
    EXPECT_NE(pdft_slurp(file).find("] /Count 3\n"), std::string::npos);
    expect_clean(file);
}

TEST_F(PdfDocument, ASmallViewerMemoryFlushesEveryResourceAtEachPage) {
    // The two values lie on either side of the limit: 9999999 still flushes at the page end, while
    // 10000000 keeps the group in memory until the close.
    for (const std::int64_t limit : {std::int64_t{9999999}, std::int64_t{10000000}}) {
        SCOPED_TRACE(limit);
        open_device(path("flush.pdf"), [limit](kx_device_pdf* d) { d->MaxViewerMemorySize = limit; });
        draw("0 0 100 100 re f\n");
        // A group: written only at close unless memory is short.
        pdf_resource_t* group = nullptr;
        ASSERT_EQ(pdf_alloc_resource(pdev, rt_group, 0, &group, 0), 0);
        // The new resource's object is turned into a dictionary, which gives it a type that can be
        // written out.
        ASSERT_EQ(cos_become(group->object, &cos_dict_procs), 0);
        ASSERT_EQ(output_page(), 0);
        if (limit <= 9999999) {
            EXPECT_EQ(group->object, nullptr);   // written and freed with the page
        } else {
            ASSERT_NE(group->object, nullptr);
            EXPECT_EQ(group->object->written_flag, 0);
        }
        ASSERT_EQ(close_device(), 0);
        expect_clean(path("flush.pdf"));
    }
}

TEST_F(PdfDocument, PdfxPagesCarryTrimAndBleedBoxes) {
    // The offsets run left, right, top, bottom, but a PDF box is written left, bottom, right, top.
    // On a 612 by 792 page the trim box is therefore 10, 40, 612 - 20 = 592 and 792 - 30 = 762.
    // Static storage lets the setup lambda below use the arrays without capturing them.
    static const float trim[4] = {10, 20, 30, 40};    // left, right, top, bottom
    // These are measured outwards from the trim box, not from the page: 10 - 1 = 9, 40 - 4 = 36,
    // 592 + 2 = 594, 762 + 3 = 765. When the bleed box is set to the media box they have no
    // effect, and the second case expects the full page.
    static const float bleed[4] = {1, 2, 3, 4};
    struct pdfd_box_case {
        int bleed_to_media;
        const char* expected;
    };
    const pdfd_box_case cases[] = {
        {0, "/TrimBox [10 40 592 762]\n/BleedBox [9 36 594 765]\n"},
        {1, "/TrimBox [10 40 592 762]\n/BleedBox [0 0 612 792]\n"},
    };
    for (const pdfd_box_case& c : cases) {
        const std::string file = path("x.pdf");
        open_device(file, [&c](kx_device_pdf* d) {
            d->PDFX = 1;
            d->PDFXTrimBoxToMediaBoxOffset = {trim, 4, 1};
            d->PDFXBleedBoxToTrimBoxOffset = {bleed, 4, 1};
            d->PDFXSetBleedBoxToMediaBox = c.bleed_to_media;
        });
        // Nothing is drawn, so the boxes are checked on the blank page that the close adds.
        ASSERT_EQ(close_device(), 0);
        EXPECT_NE(pdft_slurp(file).find("<</Type/Page/MediaBox [0 0 612 792]\n" +
                                        std::string(c.expected) + "/Parent 3 0 R\n"),
                  std::string::npos)
            << c.expected;
    }
}

TEST_F(PdfDocument, TheSameJobAtTheSameTimeGivesTheSameBytes) {
    const std::string a = path("a.pdf"), b = path("b.pdf");
    for (const std::string& f : {a, b}) {
        open_device(f);
        draw("0 0 100 100 re f\n");
        ASSERT_EQ(output_page(), 0);
        ASSERT_EQ(close_device(), 0);
    }
    // The names differ, so do the identifiers; nothing else.
    std::string pa = pdft_slurp(a), pb = pdft_slurp(b);
    // The identifier is written as a literal or a hexadecimal string,
    // whichever its bytes make shorter, so its length varies: cut it out up
    // to the line's end.
    const std::size_t ida = pa.find("/ID ["), idb = pb.find("/ID [");
    ASSERT_NE(ida, std::string::npos);
    ASSERT_NE(idb, std::string::npos);
    // A literal string may itself contain a "]" byte, so the end is found by the bracket together
    // with the line end and the dictionary's closing marks.
    const std::size_t enda = pa.find("]\n>>", ida), endb = pb.find("]\n>>", idb);
    ASSERT_NE(enda, std::string::npos);
    ASSERT_NE(endb, std::string::npos);
    EXPECT_NE(pa.substr(ida, enda - ida), pb.substr(idb, endb - idb));
    // Each identifier is cut by its own length. The trailer follows the objects and the table, so
    // a longer or shorter identifier shifts none of the offsets being compared.
    pa.erase(ida, enda - ida);
    pb.erase(idb, endb - idb);
    EXPECT_EQ(pa, pb);
    // The last digit of the day is left out, so a local time zone that moves the date to a
    // neighbouring day of early March does not matter.
    EXPECT_NE(pa.find("/CreationDate(D:2026030"), std::string::npos);
}

TEST_F(PdfDocument, ThePrototypeIsALetterPageAt720DpiInRgb) {
    const kx_device_pdf& p = kq_pdfwrite_device;
    EXPECT_STREQ(p.name, "pdfwrite");
    // The pixel size must agree with the media size and resolution: 612 points * 720 / 72 = 6120,
    // and 792 * 720 / 72 = 7920.
    EXPECT_EQ(p.width, 6120);
    EXPECT_EQ(p.height, 7920);
    EXPECT_EQ(p.HWResolution[0], 720.0f);
    EXPECT_EQ(p.MediaSize[0], 612.0f);
    EXPECT_EQ(p.MediaSize[1], 792.0f);
    EXPECT_EQ(p.color_info.num_components, 3);
    EXPECT_EQ(p.color_info.depth, 24);
    EXPECT_EQ(p.CompatibilityLevel, 1.4);
    EXPECT_EQ(p.MaxInlineImageSize, 4000);
    EXPECT_EQ(p.FirstObjectNumber, 1);
    EXPECT_EQ(p.ps2write_mode, 0);
    EXPECT_EQ(p.ForOPDFRead, 0);
}

// In orientation and viewing, -1 stands for a comment that is absent, and other values are quarter
// turns. The first four counts are for text at 0, 90, 180 and 270 degrees, the fifth for text at
// any other angle.
struct pdfd_rotate_case {
    const char* name;
    int auto_rotate;
    int orientation, viewing;   // DSC
    std::int64_t counts[5];
    const char* page;           // written for the page
};

TEST_F(PdfDocument, PageRotationFollowsTheDscAndTheTextDirection) {
    open_device(path("rot.pdf"), [](kx_device_pdf* d) { d->compute_document_digest = 0; });
    // The cases fix the order of precedence. The viewing orientation wins over the page
    // orientation, and either wins over upright text. A landscape page whose text runs at 270
    // degrees takes the text's direction instead of 90. Text alone decides when there is no DSC
    // value, and arp_None suppresses the entry whatever the counts say.
    const pdfd_rotate_case cases[] = {
        {"none: nothing anywhere", arp_None, 1, -1, {0, 9, 0, 0, 0}, ""},
        {"text at 90 degrees", arp_PageByPage, -1, -1, {1, 9, 0, 0, 0}, "/Rotate 90"},
        {"landscape DSC, upright text", arp_PageByPage, 1, -1, {9, 0, 0, 0, 0}, "/Rotate 90"},
        {"landscape DSC, text at 270", arp_PageByPage, 1, -1, {0, 0, 0, 5, 0}, "/Rotate 270"},
        {"the viewing orientation first", arp_PageByPage, 1, 2, {0, 0, 0, 0, 0}, "/Rotate 180"},
        {"no text, no DSC", arp_PageByPage, -1, -1, {0, 0, 0, 0, 0}, ""},
        {"ties go to the first", arp_PageByPage, -1, -1, {0, 4, 4, 0, 0}, "/Rotate 90"},
        {"other angles: unknown", arp_PageByPage, -1, -1, {0, 0, 0, 0, 7}, ""},
    };
    for (const pdfd_rotate_case& c : cases) {
        SCOPED_TRACE(c.name);
        pdev->params.AutoRotatePages = c.auto_rotate;
        pdf_page_t page{};
        page.dsc_info = {c.orientation, c.viewing, {0, 0, 0, 0}};
        std::copy(c.counts, c.counts + 5, page.text_rotation.counts);
        // The page is built by hand, so its dominant direction has to be worked out from the
        // counts before the orientation is printed.
        page.text_rotation.Rotate = pdf_dominant_rotation(&page.text_rotation);
        // The output grows from case to case; remembering its length isolates what this one call
        // writes, including nothing at all.
        const std::size_t mark = output_so_far().size();
        pdf_print_orientation(pdev, &page);
        EXPECT_EQ(output_so_far().substr(mark), c.page);
    }
    // Coordinates are rounded to two decimals. The comparison is exact, so the result must be the
    // same double as the literal.
    EXPECT_EQ(round_box_coord(611.996), 612.0);
    EXPECT_EQ(round_box_coord(595.2756), 595.28);
}

struct pdfd_zone_case {
    const char* tz;
    const char* expected;
};

TEST(PdfDate, TheOffsetFromUtcIsWrittenWithItsMark) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string saved_tz = saved ? saved : "";
    // POSIX TZ strings count hours west of Greenwich as positive, the opposite of the sign in a
    // PDF date. "EST5" is thus written as -05'00', with 12:00 UTC shown as 07:00, and "IST-5:30"
    // as +05'30', shown as 17:30.
    const pdfd_zone_case cases[] = {
        {"UTC0", "(D:20260301120000Z00'00')"},
        {"IST-5:30", "(D:20260301173000+05'30')"},
        {"EST5", "(D:20260301070000-05'00')"},
    };
    for (const pdfd_zone_case& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // Makes the C library read the changed TZ before the date is formatted.
        tzset();
        char buf[64];
        pdf_format_date(buf, testing::pdft_fixed_clock());
        EXPECT_STREQ(buf, c.expected);
    }
    // EXPECT lets the loop run on after a mismatch, so this restore is still reached. A TZ that
    // was unset is removed again, because an empty value does not mean the same as none.
    if (saved) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(PdfDocument, ScratchFilesArePrivateAndGoneAfterCloseAndAfterFailures) {
    open_device(path("s.pdf"));
    const auto files = pdfd_scratch_files(dir);
    // An open device holds exactly four scratch files, so a change in how many the writer uses has
    // to be matched here.
    ASSERT_EQ(files.size(), 4u);
    for (const auto& f : files) EXPECT_EQ(f.second, 0600u) << f.first;
    ASSERT_EQ(close_device(), 0);
    EXPECT_TRUE(pdfd_scratch_files(dir).empty());

    // An output that cannot be opened: the open fails and leaves nothing.
    int code = 0;
    open_device(dir + "/missing/s.pdf", {}, &code);
    EXPECT_LT(code, 0);
    EXPECT_TRUE(pdfd_scratch_files(dir).empty());
    close_device();

    // A full disk: the page and the close report the I/O error.
    open_device("/dev/full");
    std::string big(600000, ' ');
    draw(big.c_str());
    EXPECT_EQ(output_page(), kq_error_ioerror);
    EXPECT_EQ(close_device(), kq_error_ioerror);
    EXPECT_TRUE(pdfd_scratch_files(dir).empty());
}

TEST_F(PdfDocument, AReservedNumberNeverWrittenBecomesANullObject) {
    const std::string file = path("null.pdf");
    open_device(file);
    draw("0 0 100 100 re f\n");
    // Reserved with a position, as a resource's number is, and never written.
    const std::int64_t id = pdf_obj_ref(pdev);
    ASSERT_EQ(output_page(), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find(std::to_string(id) + " 0 obj\nnull\nendobj\n"), std::string::npos);
    expect_clean(file);
}

}  // namespace
}  // namespace corvane
