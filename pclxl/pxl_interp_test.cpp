// The PCL XL instance fed directly: the stream header and binding byte, the
// end of the language, sessions and pages with their media, orientation,
// tray and duplex choices, warnings, and the page transformation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/state/coord_ops.h"
#include "base/state/gstate.h"
#include "pclxl/pxl_interp.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/testing/pxl_instance_fixture.h"
#include "pl/pjl_interp.h"

namespace corvane {
namespace {

using testing::pxl_job;

// Feeds hand-built PCL XL streams to a real interpreter instance and checks the returned codes,
// the pages put out, the unread bytes and the state left behind. One helper builds a complete
// one-page job; another stops once the page has begun, so that media, matrix and warnings can be
// inspected while it is open. Tests that run several jobs on one instance initialise it again
// between them, because the header is read only at the start of a job. Further tests call the
// scale, paper name and warning functions directly, without an instance.
class PxlInstance : public testing::pxl_instance_fixture {
protected:
    // BeginSession (inch, `upm`), OpenDataSource, then `page`, EndPage,
    // CloseDataSource, EndSession.
    static std::vector<std::uint8_t> one_page(void (*page)(pxl_job&), std::uint16_t upm = 600, bool big = false) {
        pxl_job j(big);
        j.ub(eInch).attr(pxaMeasure).usp(upm, upm).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
        j.ub(eDefaultDataSource).attr(pxaSourceType);
        j.ub(big ? eBinaryHighByteFirst : eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
        page(j);
        j.end_page().end_session();
        // The binding byte has to agree with the order in which the job's values were written.
        // Either header line is 16 bytes long, which the test with cut buffers relies on.
        return stream(j, big ? "( HP-PCL XL;2;0\n" : ") HP-PCL XL;2;0\n");
    }
    // The job up to and including BeginPage with `page`'s attributes.
    std::vector<int> begin(void (*page)(pxl_job&), std::uint16_t upm = 600) {
        pxl_job j;
        j.ub(eInch).attr(pxaMeasure).usp(upm, upm).attr(pxaUnitsPerMeasure).op(pxtBeginSession);
        j.ub(eDefaultDataSource).attr(pxaSourceType).ub(eBinaryLowByteFirst).attr(pxaDataOrg).op(pxtOpenDataSource);
        // The callback must issue BeginPage itself. An empty one leaves the session open with no
        // page, which the orientation test uses.
        page(j);
        return feed(stream(j));
    }
    // Warnings lie one after another, each with its terminating zero, and warning_length counts
    // the zeros too. "IllegalOrientation" has 18 characters, so the next one starts 19 bytes on.
    std::string warnings() const {
        std::string w;
        for (std::uint32_t at = 0; at < pxs->warning_length; at += std::strlen(pxs->warnings + at) + 1)
            w += std::string(pxs->warnings + at) + ";";
        return w;
    }
    kq_matrix ctm() const {
        kq_matrix m;
        kq_currentmatrix(pxs->pgs, &m);
        return m;
    }
};

TEST_F(PxlInstance, LittleAndBigEndianJobsPrintOnePage) {
    for (bool big : {false, true}) {
        pages = 0;
        // Without this the second pass would still be in process state 1, and its header line
        // would be parsed as operators.
        ASSERT_EQ(pl_init_job(inst), 0);
        const auto bytes = one_page([](pxl_job& j) { j.ub(2).attr(pxaMediaSize).op(pxtBeginPage); }, 600, big);
        EXPECT_EQ(feed(bytes), std::vector<int>{0}) << big;
        EXPECT_EQ(pages, 1) << big;
        // Job initialisation sets the parser to big-endian, so the little-endian pass shows that
        // the binding byte took effect.
        EXPECT_EQ(pxli->st->big_endian, big ? 1 : 0);
        EXPECT_EQ(pxs->media_code, 2);
    }
}

TEST_F(PxlInstance, UnknownBindingEndsTheJob) {
    const auto bytes = one_page([](pxl_job& j) { j.begin_page(); });
    std::vector<std::uint8_t> bad = bytes;
    // Any byte but the two parentheses would do; the rest of the job stays valid, so the binding
    // byte alone causes the failure.
    bad[0] = '@';
    EXPECT_EQ(feed(bad), std::vector<int>{errorUnsupportedBinding});
    EXPECT_EQ(feed_nothing(), px_end_of_language);
    EXPECT_EQ(feed(bytes), std::vector<int>{px_end_of_language});   // nothing read any more
    // The ended state is tested before any read, so a whole valid job is left untouched in the
    // window.
    EXPECT_EQ(last_left, bytes.size());
    EXPECT_EQ(pages, 0);
}

TEST_F(PxlInstance, HeaderCutAcrossBuffers) {
    const auto bytes = one_page([](pxl_job& j) { j.begin_page(); });
    // Cut inside the header line, and exactly after its line feed.
    for (std::size_t piece : {std::size_t{5}, std::size_t{16}, std::size_t{1}}) {
        pages = 0;
        ASSERT_EQ(pl_init_job(inst), 0);
        // With 5 the second buffer resumes inside the header line. With 16 the first buffer ends
        // on the line feed, so the parser starts on an empty window and the body arrives in the
        // next call. With 1 each step of the header has to survive from call to call.
        const auto codes = feed(bytes, piece);
        EXPECT_EQ(codes.back(), 0) << piece;
        EXPECT_EQ(pages, 1) << piece;
    }
}

TEST_F(PxlInstance, ABadFontHeaderFailsAtItsEighthByteHoweverItIsCut) {
    // The header's format byte is 1; its block goes on past the 8 bytes
    // checked.  The error stands just past them, whole and cut, so that the
    // flush after it starts at the same byte.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE("buffers of " + std::to_string(piece));
        pl_process_eof(inst);   // the last run's job ends, as the driver ends it
        ASSERT_EQ(pl_init_job(inst), 0);
        std::vector<std::uint8_t> header = {1, 0, 0, 0, 0, 0, 0, 0};
        // These 20 bytes make the header 28 long and are the last of the stream, so a correct stop
        // leaves exactly them unread.
        header.insert(header.end(), 20, 0x55);
        pxl_job j;
        j.begin_session();
        // The font name differs from run to run, so no run meets a name used by an earlier one.
        j.string("Bad" + std::to_string(piece)).attr(pxaFontName).ub(0).attr(pxaFontFormat).op(pxtBeginFontHeader);
        j.us(static_cast<std::uint16_t>(header.size())).attr(pxaFontHeaderLength).op(pxtReadFontHeader).data(header);
        const auto bytes = stream(j);
        const auto codes = feed(bytes, piece);
        EXPECT_EQ(codes.back(), errorIllegalFontHeaderFields);
        // There is one code for each buffer, so their number times the size gives the bytes handed
        // over. The last buffer may be short, hence the minimum; a size of 0 means the stream was
        // fed whole.
        const std::size_t fed = piece ? std::min(bytes.size(), codes.size() * piece) : bytes.size();
        // Bytes fed less bytes left is where the cursor stopped, and it must be the same for every
        // way of cutting.
        EXPECT_EQ(fed - last_left, bytes.size() - 20);
    }
}

TEST_F(PxlInstance, ExitSequenceEndsTheLanguage) {
    pxl_job j;
    j.begin_session().begin_page().end_page().end_session().uel().text("\033E");
    const auto bytes = stream(j);
    // The call that finds the exit sequence returns 0; px_end_of_language comes only from the call
    // after it.
    EXPECT_EQ(feed(bytes), std::vector<int>{0});
    EXPECT_EQ(last_left, 2u);   // the PCL5 reset behind the sequence is not read
    EXPECT_EQ(feed_nothing(), px_end_of_language);
    EXPECT_EQ(pages, 1);
}

TEST_F(PxlInstance, FlushToEndOfJobWaitsForACutExitSequence) {
    const std::string tail = "abc\033%-12";
    pl_read_window_t w;
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(tail.data()), static_cast<std::uint32_t>(tail.size()));
    // The buffer ends 5 bytes into the 9-byte sequence. Taking it for ordinary data would lose the
    // start of the sequence, so the result is 0 and the cursor waits.
    EXPECT_EQ(pl_flush_to_eoj(inst, &w), 0);
    EXPECT_EQ(pl_read_window_avail(&w), 5u);   // the cursor before the ESC
    const std::string whole = "abc\033%-12345X@PJL";
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(whole.data()), static_cast<std::uint32_t>(whole.size()));
    // The same text with the sequence complete: the result is 1, and 13 of the 16 bytes remain,
    // the ESC first.
    EXPECT_EQ(pl_flush_to_eoj(inst, &w), 1);
    EXPECT_EQ(pl_read_window_avail(&w), whole.size() - 3);
}

// MediaSize given as a name or a code, with its warnings.
TEST_F(PxlInstance, MediaTable) {
    struct media_case {
        const char* what;
        void (*page)(pxl_job&);
        int code;
        double width, height;   // points
        const char* warnings;
    };
    // Code 0 is expected both for the default sheet of 612 by 792 points and for accepted custom
    // sizes, so the dimensions tell the two apart. An unknown name falls back silently, while an
    // unknown code also records a warning.
    const media_case cases[] = {
        {"name jis b4", [](pxl_job& j) { j.string("jis b4").attr(pxaMediaSize).op(pxtBeginPage); }, 10, 728.4, 1031.76, ""},
        {"code 10", [](pxl_job& j) { j.ub(10).attr(pxaMediaSize).op(pxtBeginPage); }, 10, 728.4, 1031.76, ""},
        {"unknown name", [](pxl_job& j) { j.string("napkin").attr(pxaMediaSize).op(pxtBeginPage); }, 0, 612, 792, ""},
        {"unknown code", [](pxl_job& j) { j.ub(77).attr(pxaMediaSize).op(pxtBeginPage); }, 0, 612, 792,
         "IllegalMediaSize;"},
        {"default code", [](pxl_job& j) { j.ub(96).attr(pxaMediaSize).op(pxtBeginPage); }, 0, 612, 792, ""},
        {"custom size", [](pxl_job& j) {
             // 5 by 7 inches at 72 points an inch gives 360 by 504.
             j.usp(5, 7).attr(pxaCustomMediaSize).ub(eInch).attr(pxaCustomMediaSizeUnits).op(pxtBeginPage);
         }, 0, 360, 504, ""},
        // A custom sheet must be feedable: at least 1/300 inch and at most
        // 32767/300 inch a side; otherwise the default media with a warning.
        {"custom 109 inches", [](pxl_job& j) {
             // Just inside the upper limit: 109 inches are 32700 units of 1/300 inch, and 32767
             // are allowed. In points, 109 * 72 = 7848.
             j.usp(109, 109).attr(pxaCustomMediaSize).ub(eInch).attr(pxaCustomMediaSizeUnits).op(pxtBeginPage);
         }, 0, 7848, 7848, ""},
        {"custom 65535 inches", [](pxl_job& j) {
             // One side out of range is enough to reject the sheet; the 7 inches of the other
             // would be accepted.
             j.usp(65535, 7).attr(pxaCustomMediaSize).ub(eInch).attr(pxaCustomMediaSizeUnits).op(pxtBeginPage);
         }, 0, 612, 792, "IllegalMediaSize;"},
        {"custom zero width", [](pxl_job& j) {
             j.usp(0, 7).attr(pxaCustomMediaSize).ub(eInch).attr(pxaCustomMediaSizeUnits).op(pxtBeginPage);
         }, 0, 612, 792, "IllegalMediaSize;"},
        {"tray 9", [](pxl_job& j) { j.ub(9).attr(pxaMediaSource).op(pxtBeginPage); }, 0, 612, 792,
         "IllegalMediaSource;"},
    };
    for (const media_case& c : cases) {
        ASSERT_EQ(pl_init_job(inst), 0);
        // Set by hand so that each case starts from the same source, whatever the one before it
        // selected.
        pxs->media_source = 0;
        EXPECT_EQ(begin(c.page), std::vector<int>{0}) << c.what;
        EXPECT_EQ(pxs->media_code, c.code) << c.what;
        EXPECT_NEAR(pxs->media_dims[0], c.width, 1e-6) << c.what;
        EXPECT_NEAR(pxs->media_dims[1], c.height, 1e-6) << c.what;
        EXPECT_EQ(warnings(), c.warnings) << c.what;
        // The page was left open by begin, so the state is cleaned up here before the next job is
        // initialised.
        px_state_cleanup(pxs);
    }
}

TEST_F(PxlInstance, ConflictingPageAttributes) {
    // A media size and a custom size exclude each other, so the page is refused with an error
    // instead of one of them winning.
    EXPECT_EQ(begin([](pxl_job& j) {
                  j.ub(2).attr(pxaMediaSize).usp(5, 7).attr(pxaCustomMediaSize).op(pxtBeginPage);
              }),
              std::vector<int>{errorIllegalAttributeCombination});
    // The failed job is taken down and a new one initialised, so that the second conflict is met
    // by a fresh session.
    pl_dnit_job(inst);
    ASSERT_EQ(pl_init_job(inst), 0);
    EXPECT_EQ(begin([](pxl_job& j) {
                  j.ub(0).attr(pxaSimplexPageMode).ub(eDuplexHorizontalBinding).attr(pxaDuplexPageMode).op(pxtBeginPage);
              }),
              std::vector<int>{errorIllegalAttributeCombination});
}

// Orientation 4 draws like portrait; 5 too, with a warning.  EndSession
// then reports the warning.
TEST_F(PxlInstance, OrientationsAndWarningsAtEndSession) {
    ASSERT_EQ(begin([](pxl_job& j) { j.ub(0).attr(pxaOrientation).op(pxtBeginPage); }), std::vector<int>{0});
    // Kept as the reference: the other orientations are compared with this matrix rather than with
    // fixed numbers.
    const kq_matrix portrait = ctm();
    px_state_cleanup(pxs);
    for (int o : {4, 5}) {
        ASSERT_EQ(pl_init_job(inst), 0);
        // Opens the session only. The page follows in a buffer of its own, without a header line,
        // since the job is already past it.
        ASSERT_EQ(begin([](pxl_job&) {}), std::vector<int>{0});
        pxl_job k;
        k.ub(static_cast<std::uint8_t>(o)).attr(pxaOrientation).op(pxtBeginPage);
        std::vector<std::uint8_t> rest = k.data();
        EXPECT_EQ(feed(rest), std::vector<int>{0}) << o;
        const kq_matrix m = ctm();
        EXPECT_EQ(m.xx, portrait.xx);
        EXPECT_EQ(m.yy, portrait.yy);
        // The offset is compared as well as the scale, because a page turned upside down or
        // shifted would differ here.
        EXPECT_EQ(m.ty, portrait.ty);
        EXPECT_EQ(warnings(), o == 5 ? "IllegalOrientation;" : "") << o;
        pxl_job end;
        end.end_page().end_session();
        // The warning does not stop the page or the session; it only changes the code that the end
        // of the session returns.
        EXPECT_EQ(feed(end.data()), std::vector<int>{o == 5 ? errorWarningsReported : 0}) << o;
    }
}

TEST_F(PxlInstance, LandscapeTurnsThePage) {
    ASSERT_EQ(begin([](pxl_job& j) { j.ub(eLandscapeOrientation).attr(pxaOrientation).op(pxtBeginPage); }),
              std::vector<int>{0});
    const kq_matrix m = ctm();
    // A quarter turn moves the whole scale into xy and yx, so the diagonal must be exactly zero
    // and not merely small.
    EXPECT_EQ(m.xx, 0);
    EXPECT_EQ(m.yy, 0);
    EXPECT_NEAR(m.xy, -0.5f, 1e-6);   // 600 units per inch at 300 dpi: user x goes up the page
    EXPECT_NEAR(m.yx, 0.5f, 1e-6);    // and user y to the right
}

TEST_F(PxlInstance, PjlSessionDefaults) {
    const char* pjl_job = "@PJL SET PAPER = A4\r\n@PJL SET COPIES = 3\r\n@PJL SET ORIENTATION = LANDSCAPE\r\n"
                          "@PJL SET DUPLEX = ON\r\n";
    pl_read_window_t w;
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(pjl_job), static_cast<std::uint32_t>(std::strlen(pjl_job)));
    // The PJL settings have to be in place before the PCL XL session begins, since it takes its
    // defaults from them.
    ASSERT_EQ(pl_process(pjl, &w), 0);
    // BeginPage carries no attributes here, so the values checked below can come only from the PJL
    // settings.
    ASSERT_EQ(begin([](pxl_job& j) { j.op(pxtBeginPage); }), std::vector<int>{0});
    EXPECT_EQ(pxs->media_code, 2);
    // In units of 1/300 inch the sheet is 2480 by 3507: 2480 * 72 / 300 = 595.2 and 3507 * 72 /
    // 300 = 841.68.
    EXPECT_NEAR(pxs->media_dims[0], 595.2, 1e-9);
    EXPECT_NEAR(pxs->media_dims[1], 841.68, 1e-9);
    EXPECT_EQ(pxs->copies, 3);
    EXPECT_EQ(pxs->orientation, 1);
    EXPECT_TRUE(pxs->duplex);
}

TEST_F(PxlInstance, DataSourceOpenTwice) {
    pxl_job j;
    // The begin_session helper has already opened the data source, so this second open is the one
    // refused.
    j.begin_session().ub(eDefaultDataSource).attr(pxaSourceType).ub(0).attr(pxaDataOrg).op(pxtOpenDataSource);
    EXPECT_EQ(feed(stream(j)), std::vector<int>{errorDataSourceNotClosed});
}

// A page whose output fails ends the job with that error.
TEST_F(PxlInstance, FailedOutputEndsTheJob) {
    // The output's code goes back through pxl_end_page_top and is not among those
    // px_map_library_error translates, so it must arrive unchanged.
    page_result = -12;
    const auto bytes = one_page([](pxl_job& j) { j.begin_page(); });
    EXPECT_EQ(feed(bytes), std::vector<int>{-12});
    // The attempt is counted although it failed, and no second one follows.
    EXPECT_EQ(pages, 1);
}

TEST_F(PxlInstance, PageCopiesReachTheEndPage) {
    int copies_seen = 0;
    // The hook is a plain function pointer and its lambda cannot capture, so a static pointer
    // carries the address of the local counter.
    static int* seen;
    seen = &copies_seen;
    const auto bytes = one_page([](pxl_job& j) { j.begin_page(); });
    // Takes the place of pxl_end_page_top, so the copies are seen as the operator passes them and
    // nothing is put out.
    pxs->end_page = [](px_state_t*, int num_copies, int) {
        *seen = num_copies;
        return 0;
    };
    pxl_job j;
    j.begin_session().begin_page().us(2).attr(pxaPageCopies).op(pxtEndPage).end_session();
    EXPECT_EQ(feed(stream(j)), std::vector<int>{0});
    EXPECT_EQ(copies_seen, 2);
}

TEST_F(PxlInstance, GraphicsStateDepthIsCapped) {
    ASSERT_EQ(begin([](pxl_job& j) { j.begin_page(); }), std::vector<int>{0});
    // The operators are called directly with empty arguments, which spares building a stream of a
    // thousand pushes.
    px_args_t args{};
    EXPECT_EQ(pxPopGS(&args, pxs), 0);   // nothing pushed: nothing popped
    EXPECT_EQ(pxs->pxgs->stack_depth, 0);
    // Taken inside the page, after BeginPage has added a level of its own.
    const int level = pxs->pgs->level;
    int code = 0;
    for (int i = 0; i < 1000 && code == 0; ++i) code = pxPushGS(&args, pxs);
    ASSERT_EQ(code, 0);
    // The push after the thousandth is refused and must leave the level as it was, as the next
    // line checks.
    EXPECT_EQ(pxPushGS(&args, pxs), errorMaxGSLevelsExceeded);
    EXPECT_EQ(pxs->pgs->level, level + 1000);
    pxl_job end;
    end.end_page();
    EXPECT_EQ(feed(end.data()), std::vector<int>{0});   // every level goes with the page
    // EndPage takes off the 1000 pushed levels and the one that belongs to the page, ending one
    // below the level noted inside it.
    EXPECT_EQ(pxs->pgs->level, level - 1);
}

TEST_F(PxlInstance, ErrorReportWritesThePosition) {
    env.take_err();
    // The position is written because one of the report's low three bits is set. The message lines
    // need the back channel or a forced report and stay out.
    EXPECT_EQ(pl_report_errors(inst, errorIllegalTag, 1234, false), errorIllegalTag);
    EXPECT_EQ(env.take_err(), "file position of error = 1234\n");
    EXPECT_EQ(pl_report_errors(inst, errorIllegalTag, -1, false), errorIllegalTag);
    EXPECT_EQ(env.take_err(), "");
    pxs->error_report = 0;
    EXPECT_EQ(pl_report_errors(inst, errorIllegalTag, 77, false), errorIllegalTag);
    EXPECT_EQ(env.take_err(), "");
    // Forced: the report's lines too.
    EXPECT_EQ(pl_report_errors(inst, errorIllegalTag, 77, true), errorIllegalTag);
    // No stream has been run, so the operator and position in the message are still zero; the last
    // line shows the position passed in.
    EXPECT_EQ(env.take_err(),
              "PCL XL error\n    Subsystem:  KERNEL\n    Error:      IllegalTag\n    Operator:   0x00\n"
              "    Position:   0\nfile position of error = 77\n");
}

TEST(PxlScale, RoundsCoefficientsThatMoveTheFarEdgeLittle) {
    // What counts is the shift at the far edge. Here it is 0.000167 * 2400, about 0.4 of a unit,
    // and the scale becomes 1; over 6600 it is about 1.1 and the scale is kept.
    EXPECT_EQ(px_adjust_scale(1.000167, 2400), 1.0);
    EXPECT_EQ(px_adjust_scale(1.000167, 6600), 1.000167);
    // The sign survives: the shift is 0.00001 * 5000 = 0.05, so the value goes to -1 and not to 1.
    EXPECT_EQ(px_adjust_scale(-0.99999, 5000), -1.0);
    EXPECT_EQ(px_adjust_scale(0.5, 2), 0.5);
    // Even a scale of one half is rounded when the extent is tiny: 0.5 * 0.5 moves the edge by
    // 0.25, while over 2 units it moves by 1.
    EXPECT_EQ(px_adjust_scale(0.5, 0.5), 1.0);
}

TEST(PxlMedia, PaperNamesByPjlComparison) {
    // Names match in either case. An unknown name gives 0, which is also the code of the default
    // media.
    EXPECT_EQ(px_paper_string_to_media("A4"), 2);
    EXPECT_EQ(px_paper_string_to_media("jis b5"), 11);
    EXPECT_EQ(px_paper_string_to_media("JISEXEC"), 21);
    EXPECT_EQ(px_paper_string_to_media("tabloid"), 0);
}

TEST(PxlWarnings, ReplaceAppendAndOverflow) {
    px_state_t pxs{};
    px_reset_errors(&pxs);
    px_record_warning("UndefinedFontNotRemoved one", false, &pxs);
    px_record_warning("IllegalOrientation", true, &pxs);
    // With false, the earlier warning that starts with the same word is removed and the new one
    // goes to the end. With true a repeat is simply appended, so IllegalOrientation appears twice.
    px_record_warning("UndefinedFontNotRemoved two", false, &pxs);
    px_record_warning("IllegalOrientation", true, &pxs);
    // Built with an explicit length because the text contains zeros. The 1 taken off is the
    // terminator the compiler adds to the literal.
    EXPECT_EQ(std::string(pxs.warnings, pxs.warning_length),
              std::string("IllegalOrientation\0UndefinedFontNotRemoved two\0IllegalOrientation\0",
                          sizeof "IllegalOrientation\0UndefinedFontNotRemoved two\0IllegalOrientation\0" - 1));
    px_reset_errors(&pxs);
    const std::string w(99, 'w');   // 100 bytes with its end
    int stored = 0;
    while (px_record_warning(w.c_str(), true, &pxs) == 0) ++stored;
    // Five warnings of 100 bytes fill 500; the sixth is refused whole, and the length stays at
    // 500.
    EXPECT_EQ(stored, 5);
    EXPECT_EQ(pxs.warning_length, 500u);
}

// 600 units per inch on a 600 dpi page: the coefficients are exactly 1 (user
// y runs down the page as device y does).
class PxlInstance600 : public PxlInstance {
protected:
    int page_dpi() const override { return 600; }
};

TEST_F(PxlInstance600, UnitsMatchingTheResolutionAreExact) {
    ASSERT_EQ(begin([](pxl_job& j) { j.ub(0).attr(pxaMediaSize).op(pxtBeginPage); }), std::vector<int>{0});
    const kq_matrix m = ctm();
    // Compared for equality on purpose: 600 dots over 600 units must come out as exactly 1, with
    // no rounding error left in the matrix.
    EXPECT_EQ(m.xx, 1.0f);
    EXPECT_EQ(m.yy, 1.0f);
    EXPECT_EQ(m.xy, 0.0f);
    EXPECT_EQ(m.yx, 0.0f);
}

class PxlWithoutFonts : public PxlInstance {
protected:
    bool with_fonts() const override { return false; }
};

TEST_F(PxlWithoutFonts, SessionFailsWithoutResidentFonts) {
    env.take_err();
    pxl_job j;
    j.begin_session();
    // The implicit session has already failed at the binding byte with its result dropped. The -1
    // seen here comes from the stream's own BeginSession.
    EXPECT_EQ(feed(stream(j)), std::vector<int>{-1});
    const std::string err = env.take_err();
    // The text is searched for and not compared whole, since both attempts to start a session may
    // write to the error output.
    EXPECT_NE(err.find("Fatal error - no resident fonts\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace corvane
