// Tests of the PDF writer's text state: buffered codes, moves inside "TJ",
// and the text-state operators written only when they change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/state/gstate.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;

// Drives the text state through a real PDF device and compares the exact operators that reach the
// page contents. The fixture opens an uncompressed page in text context, and `settings` holds the
// request that move_to and show keep in step with the writer. written() forces pending text out
// and returns what was added since the last call, so a test reads as requests followed by the
// expected bytes. The later tests cover resource dictionaries, substreams and stroked text, where
// the text state has to work with the writer's core.
class PdfTextState : public pdf_device_fixture {
protected:
    void SetUp() override {
        pdf_device_fixture::SetUp();
        open_device(path("t.pdf"), [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            // The page contents must stay plain text, as the tests search and compare them as
            // strings.
            d->params.CompressPages = 0;
        });
        ASSERT_EQ(pdf_font_type3_alloc(pdev, &font, nullptr), 0);
        ASSERT_EQ(pdf_assign_font_object_id(pdev, font), 0);   // names it "R<n>"
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_TEXT), 0);
        // Taken after the page has entered text, so the page's opening operators are not part of
        // the first result.
        mark = output_so_far().size();
        settings.pdfont = font;
        // At size 1000 one unit along the baseline is one TJ unit, so a move of 2 shows up as -2.
        settings.size = 1000;
        settings.matrix = kq_matrix{1, 0, 0, 1, 0, 0};
    }
    // Requests the text position (tx, ty) with the other settings unchanged.
    void move_to(double tx, double ty) {
        settings.matrix.tx = static_cast<float>(tx);
        settings.matrix.ty = static_cast<float>(ty);
        ASSERT_EQ(pdf_set_text_state_values(pdev, &settings), 0);
    }
    void show(const char* bytes, double wx = 0) {
        ASSERT_EQ(pdf_append_chars(pdev, reinterpret_cast<const std::uint8_t*>(bytes),
                                   static_cast<std::uint32_t>(std::strlen(bytes)), wx, 0, false),
                  0);
        // Follows the advance that pdf_append_chars adds to the writer's own matrix. Without it,
        // the next request would differ by the width and be taken as a move back.
        settings.matrix.tx = static_cast<float>(settings.matrix.tx + wx);
    }
    // Writes what is pending and returns everything written since the last call.
    std::string written() {
        // Asking for the text context ends the open string, which writes the buffer. EXPECT is
        // used because the ASSERT macros need a function that returns void.
        EXPECT_EQ(pdf_open_contents(pdev, PDF_IN_TEXT), 0);
        const std::string all = output_so_far();
        const std::string r = all.substr(mark);
        mark = all.size();
        return r;
    }
    std::string font_op(double size) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "/%s %g Tf\n", font->common.rname, size);
        return buf;
    }

    pdf_font_resource_t* font = nullptr;
    pdf_text_settings_t settings{};
    std::size_t mark = 0;
};

// The first 200 codes fill the buffer and are written with font and position. The last one follows
// as a bare show, since continue_line suppresses the operators between the pieces.
TEST_F(PdfTextState, A201ByteRunIsTwoShowsAndOnlyTheFirstIsPositioned) {
    move_to(100, 200);
    const std::string run(201, 'a');
    show(run.c_str(), 5);
    EXPECT_EQ(written(), font_op(1000) + "100 200 Td\n(" + std::string(200, 'a') + ")Tj\n(a)Tj\n");
}

TEST_F(PdfTextState, MovesAlongTheBaselineBecomeTJNumbers) {
    struct {
        const char* what;
        double dx1, dx2;   // two moves requested before the second glyph
        const char* tj;
    } cases[] = {
        {"exactly at the advance", 0, 0, "(AB)Tj\n"},
        {"rounded to an integer", 2.500004, 0, "[(A)-250(B)]TJ\n"},
        {"kept when off by more", 2.50002, 0, "[(A)-250.002(B)]TJ\n"},
        {"two moves merge", 1, 0.5, "[(A)-150(B)]TJ\n"},
        {"cancelling moves vanish", 1, -1, "(AB)Tj\n"},
        {"a move left is positive", -0.4, 0, "[(A)40(B)]TJ\n"},
    };
    // Size 10: one device pixel along the baseline is 100 thousandths.
    settings.size = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        move_to(0, 0);
        show("A", 6);
        // The position after the first glyph, here 6; the moves of a case are offsets from it.
        const double x = settings.matrix.tx;
        // A zero offset makes no request at all, so the second glyph simply joins the run.
        if (c.dx1 != 0) move_to(x + c.dx1, 0);
        if (c.dx2 != 0) move_to(x + c.dx1 + c.dx2, 0);
        show("B", 6);
        const std::string out = written();
        ASSERT_GE(out.size(), std::strlen(c.tj));
        // Only the tail is compared, because the font and position operators come before it. For
        // the merged case the two moves are -100 and -50, which become -150; for the cancelling
        // case -100 and 100 leave no entry.
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.tj)), c.tj) << out;
        // Start every case as a new line.
        ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
        ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_TEXT), 0);
        // Discards the operators of the context change, so they do not count towards the next
        // case.
        written();
    }
}

TEST_F(PdfTextState, TheFiftyFirstMoveWritesTheRunAndStartsANewOne) {
    move_to(0, 0);
    // A run that advances is positioned, here where the line starts.
    std::string expected = font_op(1000) + "0 0 Td\n[";
    for (int i = 0; i < 51; ++i) {
        show("x");
        move_to(settings.matrix.tx + 2, 0);
        // The 51st move finds the list of 50 full, so it adds no number to the expected run.
        if (i < 50) expected += "(x)-2";
    }
    show("y");
    // The run of 51 characters carries 50 numbers; the 51st move is a Td
    // before the new run.
    expected += "(x)]TJ\n102 0 Td\n(y)Tj\n";
    // The refused move sends out the run, and the new one starts at 51 * 2 = 102 from the line
    // start, which is still 0.
    EXPECT_EQ(written(), expected);
}

TEST_F(PdfTextState, ABaselineDropSetsTheLeadingOnce) {
    settings.size = 10;
    move_to(0, 100);
    show("A");
    move_to(0, 88);
    show("B");
    move_to(0, 76);
    show("C");
    move_to(0, 64);
    show("D");
    // Still on the baseline of D, so it joins that run as -3 * 1000 / 10 = -300. The run now holds
    // a move, and its line step is written as T* before the array.
    move_to(3, 64);
    show("E");
    // Each drop from 100 to 64 is 12, so one TL serves the three lines.
    EXPECT_EQ(written(), font_op(10) + "0 100 Td\n(A)Tj\n12 TL\n(B)'\n(C)'\nT*[(D)-300(E)]TJ\n");
    // A different drop is a new leading; a rise is a Td.
    move_to(0, 54);
    show("F");
    move_to(0, 60);
    show("G");
    // From the line at 64 down to 54 is a new leading of 10. The step from 54 up to 60 cannot be a
    // leading and becomes 0 6 Td.
    EXPECT_EQ(written(), "10 TL\n(F)'\n0 6 Td\n(G)Tj\n");
}

TEST_F(PdfTextState, ChangedSettingsAreWrittenOnlyWhenTheyMatter) {
    settings.size = 10;
    settings.word_spacing = 2;
    settings.character_spacing = 0.5f;
    settings.render_mode = 1;
    move_to(0, 0);
    show("AB", 0);
    // No space: Tw waits.
    EXPECT_EQ(written(), "0.5 Tc\n" + font_op(10) + "1 Tr\n(AB)Tj\n");
    move_to(0, -10);
    show("A B");
    // The spacing requested at the start is written now that the run has a space. Position comes
    // before word spacing in sync_text_state, which fixes the order of TL and Tw.
    EXPECT_EQ(written(), "10 TL\n2 Tw\n(A B)'\n");
    // The same settings again write nothing but the text.
    move_to(0, -20);
    show("C");
    EXPECT_EQ(written(), "(C)'\n");
}

TEST_F(PdfTextState, ARotatedMatrixIsATmInPoints) {
    // 720 dpi: 72 / 720 = 0.1.
    settings.size = 12;
    // Turns the text by 90 degrees at ten units per point, so its linear part differs from the
    // identity in the stream and a Td is not enough.
    settings.matrix = kq_matrix{0, 10, -10, 0, 720, 360};
    ASSERT_EQ(pdf_set_text_state_values(pdev, &settings), 0);
    show("R");
    EXPECT_EQ(written(), font_op(12) + "0 1 -1 0 72 36 Tm\n(R)Tj\n");
    // Same matrix further on: a Td in text space.
    settings.matrix.tx = 720;
    settings.matrix.ty = 380;
    ASSERT_EQ(pdf_set_text_state_values(pdev, &settings), 0);
    show("S");
    // The device step (0, 20) goes through the inverse of the rotated matrix and becomes 20 / 10 =
    // 2 along the text's own x axis.
    EXPECT_EQ(written(), "2 0 Td\n(S)Tj\n");
}

TEST_F(PdfTextState, ContextsResetAndForgetWhatTheStreamHas) {
    settings.size = 10;
    move_to(5, 5);
    show("A");
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);   // ET: written settings forgotten
    const std::string out = written();
    EXPECT_NE(out.find("(A)Tj\nET\n"), std::string::npos) << out;
    move_to(5, 5);
    show("B");
    // After ET and a new BT the font and position are written again.
    EXPECT_EQ(written(), font_op(10) + "5 5 Td\n(B)Tj\n");
    pdf_close_text_contents(pdev);
    const pdf_text_state_t* pts = pdev->text->text_state;
    EXPECT_EQ(pts->in.pdfont, nullptr);
    EXPECT_EQ(pts->out.pdfont, nullptr);
    EXPECT_EQ(pts->out.size, 0);
}

// Works on a copy of ts_default and needs no device. The rows cover the four modes that change,
// the four that stroke already, requests other than 1, and the unknown mode 8, which stays as it
// is.
TEST(PdfTextRenderMode, AStrokeMergesOnlyIntoFillingModes) {
    struct {
        int before, request, after, result;
    } cases[] = {
        {0, 1, 2, 1}, {3, 1, 1, 1}, {4, 1, 6, 1}, {7, 1, 5, 1}, {1, 1, 1, 1}, {2, 1, 2, 1},
        {5, 1, 5, 1}, {6, 1, 6, 1}, {0, 0, 0, 0}, {0, 2, 0, 0}, {3, 7, 3, 0}, {8, 1, 8, 0},
    };
    for (const auto& c : cases) {
        pdf_text_state_t ts = ts_default;
        ts.in.render_mode = c.before;
        EXPECT_EQ(pdf_modify_text_render_mode(&ts, c.request), c.result) << c.before << " " << c.request;
        EXPECT_EQ(ts.in.render_mode, c.after) << c.before << " " << c.request;
    }
}

TEST_F(PdfTextState, TextProcsetAndGlobalResourcesInForms) {
    EXPECT_EQ(pdev->procsets & Text, Text) << "entering text names the Text procedure set";
    cos_dict_t* res = cos_dict_alloc(pdev, "test");
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(pdf_add_procsets(res, ImageB | Text), 0);
    const cos_value_t* v = cos_dict_find_c_key(res, "/ProcSet");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v->contents.chars.data), v->contents.chars.size),
              "[/PDF/ImageB/Text]");
    // Inside a pdfmark form of the PostScript form the font's object is marked global once.
    pdev->ForOPDFRead = 1;
    pdev->in_pdfmark_form = 1;
    ASSERT_EQ(pdf_assign_font_object_id(pdev, font), 0);
    // The font's object has to be a dictionary before the mark can be stored in it and looked up
    // as a key.
    ASSERT_EQ(cos_become(font->common.object, &cos_dict_procs), 0);
    ASSERT_EQ(pdf_add_resource(pdev, res, "/Font", &font->common), 0);
    EXPECT_EQ(font->common.global, 1);
    const cos_value_t* g = cos_dict_find_c_key(font->common.object, "/.Global");
    ASSERT_NE(g, nullptr);
    pdev->ForOPDFRead = 0;
    pdev->in_pdfmark_form = 0;
    cos_free(res, "test");
}

// The text-state fields that say what a content stream has written and buffered.
void pdfts_expect_same_state(const pdf_text_state_t& a, const pdf_text_state_t& b) {
    EXPECT_EQ(a.in.pdfont, b.in.pdfont);
    EXPECT_EQ(a.in.size, b.in.size);
    EXPECT_EQ(a.in.matrix.tx, b.in.matrix.tx);
    EXPECT_EQ(a.in.matrix.xx, b.in.matrix.xx);
    EXPECT_EQ(a.out.pdfont, b.out.pdfont);
    EXPECT_EQ(a.out.size, b.out.size);
    EXPECT_EQ(a.out.matrix.tx, b.out.matrix.tx);
    EXPECT_EQ(a.buffer_count, b.buffer_count);
    // Compares just the counted codes; bytes beyond buffer_count are not part of the state.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.chars), static_cast<std::size_t>(a.buffer_count)),
              std::string(reinterpret_cast<const char*>(b.chars), static_cast<std::size_t>(b.buffer_count)));
    EXPECT_EQ(a.move_index, b.move_index);
    EXPECT_EQ(a.start.x, b.start.x);
    EXPECT_EQ(a.out_pos.x, b.out_pos.x);
    EXPECT_EQ(a.line_start.x, b.line_start.x);
    EXPECT_EQ(a.leading, b.leading);
    EXPECT_EQ(a.continue_line, b.continue_line);
}

TEST_F(PdfTextState, ASubstreamKeepsThePageTextAndClosesItsOwnLevels) {
    move_to(100, 50);
    show("ab", 15);   // buffered, not yet written
    // Copied by value, because the state behind the pointer is reused for the substream's own
    // text.
    const pdf_text_state_t before = *pdev->text->text_state;
    pdf_resource_t* pres = nullptr;
    ASSERT_EQ(pdf_enter_substream(pdev, rt_char_proc, 0, &pres, true, false), 0);
    EXPECT_EQ(pdev->text->text_state->buffer_count, 0) << "the substream's text starts afresh";
    EXPECT_EQ(pdev->text->text_state->out.pdfont, nullptr);
    // Text of its own, then two levels left open.
    pdf_text_settings_t inner = settings;
    inner.size = 12;
    inner.matrix = kq_matrix{1, 0, 0, 1, 5, 5};
    ASSERT_EQ(pdf_set_text_state_values(pdev, &inner), 0);
    ASSERT_EQ(pdf_append_chars(pdev, reinterpret_cast<const std::uint8_t*>("z"), 1, 3, 0, false), 0);
    // Leaving text writes the pending z, so that the marker below comes after it in the stream.
    ASSERT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
    stream_puts(pdev->output_stream, "%levels\n");
    // Two saved levels are left open on purpose; ending the substream has to close them with a Q
    // each.
    ASSERT_EQ(pdf_save_viewer_state(pdev, pdev->output_stream), 0);
    ASSERT_EQ(pdf_save_viewer_state(pdev, pdev->output_stream), 0);
    ASSERT_EQ(pdf_exit_substream(pdev), 0);
    pdfts_expect_same_state(*pdev->text->text_state, before);
    // The page's codes ab are still pending, so the context has to be that of an open string
    // again.
    EXPECT_EQ(pdev->context, PDF_IN_STRING);
    // The procedure's stream: its text, then both levels closed.
    ASSERT_EQ(pdf_substitute_resource(pdev, &pres, rt_char_proc, nullptr, true), 1);
    // Pushes buffered output to the file, which is then read by name.
    sflush(pdev->asides_file.strm);
    const std::string a = testing::pdft_slurp(pdev->asides_file.file_name);
    const std::size_t z = a.find("(z)Tj\n");
    ASSERT_NE(z, std::string::npos) << a;
    const std::size_t levels = a.find("%levels\n", z);
    ASSERT_NE(levels, std::string::npos) << a;
    const std::size_t end = a.find("endstream", levels);
    ASSERT_NE(end, std::string::npos) << a;
    EXPECT_EQ(a.substr(levels, end - levels), "%levels\nq\nq\nQ\nQ\n\n") << a;
    // The page's run goes on where it stopped.
    show("c", 5);
    // The substream left no trace: c joins the pending ab in a single show, with the font and the
    // position at which the run began.
    EXPECT_EQ(written(), font_op(1000) + "100 50 Td\n(abc)Tj\n");
}

TEST_F(PdfTextState, AStrokedTextWidthIsWrittenBetweenRunsAndTheStateKeepsItsOwn) {
    kq_state* pgs = kq_state_alloc(env.mem());
    ASSERT_NE(pgs, nullptr);
    ASSERT_GE(kq_setdevice_no_erase(pgs, pdev), 0);
    const float own = pgs->line_params.half_width;
    move_to(10, 10);
    // Nothing buffered: nothing to separate.
    ASSERT_EQ(pdf_set_PaintType0_params(pdev, pgs, &settings, 1000, 6), 0);
    // A call with nothing buffered must not record the width, or the next call would take it as
    // already written.
    EXPECT_EQ(pdev->text->text_state->PaintType0Width, 0);
    show("a", 5);
    ASSERT_EQ(pdf_set_PaintType0_params(pdev, pgs, &settings, 1000, 6), 0);
    EXPECT_EQ(pgs->line_params.half_width, own);
    EXPECT_EQ(pdev->text->text_state->PaintType0Width, 6);
    std::string out = written();
    const std::size_t a = out.find("(a)Tj\n"), w = out.find("6 w\n");
    // The stored half width is 6 / 2 = 3 and the operator gives the full width, 6.
    EXPECT_NE(a, std::string::npos) << out;
    EXPECT_NE(w, std::string::npos) << out;
    EXPECT_LT(a, w) << "the first run is written before the new width";
    // The same width again writes nothing.
    show("b", 5);
    // The width equals the recorded one, so the call returns at once and b stays buffered until
    // written().
    ASSERT_EQ(pdf_set_PaintType0_params(pdev, pgs, &settings, 1000, 6), 0);
    out = written();
    EXPECT_EQ(out.find(" w\n"), std::string::npos) << out;
    kq_state_free_chain(pgs);
    if (pdev->icc_profile) {
        rc_decrement(pdev->icc_profile, "test");
        // Cleared after its reference is dropped, so nothing later reaches the profile through the
        // device.
        pdev->icc_profile = nullptr;
    }
}

}  // namespace
}  // namespace corvane
