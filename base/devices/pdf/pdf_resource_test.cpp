// Tests of the PDF writer's resources, resource dictionaries, asides and
// substreams.
#include <gtest/gtest.h>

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

// Builds small resources by hand and checks how the PDF device hashes, shares, lists, writes and
// frees them, and how nested content streams are entered and left. The helpers and tests work on
// the base fixture's pdev, so a device has to be opened before a resource is made, a chain walked
// or the asides read. Data goes in through dict_resource or as raw operators through write, and
// comes back as chain order, as text from the asides or page stream, or as the finished PDF. The
// last test also runs external programs and examines rendered pixels.
class PdfResources : public pdf_device_fixture {
protected:
    // Page content stays uncompressed, so operators and dictionaries can be searched for as plain
    // text.
    kx_device_pdf* open_plain(const char* name = "r.pdf") {
        return open_device(path(name), [](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            d->params.CompressPages = 0;
        });
    }
    // A resource whose object is a dictionary holding /K value.
    pdf_resource_t* dict_resource(int type, std::uint64_t rid, const char* value,
                                  std::int64_t id = -1) {
        pdf_resource_t* pres = nullptr;
        EXPECT_EQ(pdf_alloc_resource(pdev, type, rid, &pres, id), 0);
        EXPECT_EQ(cos_become(pres->object, &cos_dict_procs), 0);
        EXPECT_EQ(cos_dict_put_c_strings(pres->object, "/K", value), 0);
        return pres;
    }
    // Head first, following next; index is the hash slot, not the resource id. The result is a
    // snapshot, so a later lookup, which may reorder the chain, needs a new call.
    std::vector<pdf_resource_t*> chain(int type, int index) {
        std::vector<pdf_resource_t*> v;
        for (pdf_resource_t* r = pdev->resources[type][index]; r; r = r->next) v.push_back(r);
        return v;
    }
    // The flush comes first because the file is read back by name, and bytes still in the stream's
    // buffer would be absent from it.
    std::string asides() {
        sflush(pdev->asides_file.strm);
        return pdft_slurp(pdev->asides_file.file_name);
    }
};

TEST_F(PdfResources, ChainsAreChosenByIdAndALookupMovesToTheHead) {
    open_plain();
    // (16 + 16/16) & 15 = 1 and (1 + 0) & 15 = 1; 33 -> (33 + 2) & 15 = 3.
    pdf_resource_t* a = dict_resource(rt_xobject, 16, "1");
    pdf_resource_t* b = dict_resource(rt_xobject, 1, "2");
    pdf_resource_t* c = dict_resource(rt_xobject, 33, "3");
    pdf_resource_t* d = dict_resource(rt_xobject, 239, "4");   // (239 + 14) & 15 = 13
    pdf_resource_t* e = dict_resource(rt_xobject, 0, "5");
    EXPECT_EQ(chain(rt_xobject, 1), (std::vector<pdf_resource_t*>{b, a}));
    EXPECT_EQ(chain(rt_xobject, 3), (std::vector<pdf_resource_t*>{c}));
    EXPECT_EQ(chain(rt_xobject, 13), (std::vector<pdf_resource_t*>{d}));
    EXPECT_EQ(chain(rt_xobject, 0), (std::vector<pdf_resource_t*>{e}));
    // A third one in chain 1; finding the last moves it first, finding the
    // head changes nothing.
    pdf_resource_t* f = dict_resource(rt_xobject, 17, "6");   // (17 + 1) & 15 = 2: not chain 1
    EXPECT_EQ(chain(rt_xobject, 2), (std::vector<pdf_resource_t*>{f}));
    pdf_resource_t* g = dict_resource(rt_xobject, 32, "7");   // (32 + 2) & 15 = 2
    pdf_resource_t* h = dict_resource(rt_xobject, 2, "8");    // 2
    EXPECT_EQ(chain(rt_xobject, 2), (std::vector<pdf_resource_t*>{h, g, f}));
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_xobject, 17), f);
    EXPECT_EQ(chain(rt_xobject, 2), (std::vector<pdf_resource_t*>{f, h, g}));
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_xobject, 17), f);
    EXPECT_EQ(chain(rt_xobject, 2), (std::vector<pdf_resource_t*>{f, h, g}));
    // Id 18 hashes to (18 + 1) & 15 = 3, where c with id 33 sits, so a null result shows that the
    // ids themselves are compared and not just the slot.
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_xobject, 18), nullptr);
    // Types 15 and above live with type 5.
    pdf_resource_t* other = dict_resource(rt_none, 0, "9");
    EXPECT_EQ(chain(rt_other, 0).front(), other);
    // By object number.
    pdf_reserve_object_id(pdev, g, 0);
    EXPECT_EQ(pdf_find_resource_by_resource_id(pdev, rt_xobject, g->object->object_number), g);
    EXPECT_EQ(std::string(g->rname), "R" + std::to_string(g->object->object_number));
    // The all-resources list holds the newest first.
    EXPECT_EQ(pdev->last_resource, other);
}

// Substitution returns 1 when the resource stays as a new one and 0 when an equal one was found,
// in which case the caller's pointer is redirected to the earlier resource.
TEST_F(PdfResources, EqualResourcesShareOneObject) {
    open_plain();
    pdf_resource_t* a = dict_resource(rt_color_space, 0, "/DeviceRGB");
    ASSERT_EQ(pdf_substitute_resource(pdev, &a, rt_color_space, nullptr, false), 1);
    const std::int64_t id = a->object->object_number;
    EXPECT_GT(id, 0);
    pdf_resource_t* b = dict_resource(rt_color_space, 0, "/DeviceRGB");
    pdf_resource_t* c = dict_resource(rt_color_space, 0, "/DeviceGray");
    // Remembers the address from before the call, since substitution overwrites b. It is only
    // compared afterwards, never dereferenced, because the duplicate has left the chain.
    pdf_resource_t* b_in = b;
    ASSERT_EQ(pdf_substitute_resource(pdev, &b, rt_color_space, nullptr, false), 0);
    EXPECT_EQ(b, a);
    EXPECT_NE(b_in, a);
    // Passing true also writes the object straight away, which is what written_flag confirms
    // below.
    ASSERT_EQ(pdf_substitute_resource(pdev, &c, rt_color_space, nullptr, true), 1);
    EXPECT_NE(c->object->object_number, id);
    EXPECT_EQ(c->object->written_flag, 1);
    // Only a and c remain: the duplicate b was taken out of the chain when a replaced it.
    EXPECT_EQ(chain(rt_color_space, 0).size(), 2u);
    // A test that refuses keeps them apart.
    pdf_resource_t* d = dict_resource(rt_color_space, 0, "/DeviceRGB");
    // The callback has the last word on two resources with equal contents. Returning 0 rejects the
    // match, so d stays separate although its value equals that of a.
    ASSERT_EQ(pdf_substitute_resource(pdev, &d, rt_color_space,
                                      [](kx_device_pdf*, pdf_resource_t*, pdf_resource_t*) { return 0; },
                                      false),
              1);
    EXPECT_NE(d, a);
}

TEST_F(PdfResources, PageResourceDictionariesListWhatThePageUses) {
    open_plain();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    pdf_resource_t* x1 = dict_resource(rt_xobject, 0, "1", 0);
    pdf_resource_t* x2 = dict_resource(rt_xobject, 0, "2", 0);
    dict_resource(rt_pattern, 0, "3");   // no number: not listed, no dictionary
    pdf_resource_t* unused = dict_resource(rt_xobject, 0, "4", 0);
    // Allocation on an open page already marks a resource as used there, as x1 and x2 show by
    // being listed without further help. Clearing the bits makes this one look unused.
    unused->where_used = 0;
    pdf_page_t page{};
    pdev->procsets = ImageB | Text;
    ASSERT_EQ(pdf_store_page_resources(pdev, &page, true), 0);
    EXPECT_EQ(page.resource_ids[rt_font], 0);
    EXPECT_EQ(page.resource_ids[rt_pattern], 0);
    EXPECT_EQ(page.resource_ids[rt_color_space], 0);
    ASSERT_GT(page.resource_ids[rt_xobject], 0);
    EXPECT_EQ(page.procsets, ImageB | Text);
    const std::string n1 = std::to_string(x1->object->object_number);
    const std::string n2 = std::to_string(x2->object->object_number);
    // The dictionary, then the objects it names, written aside; the usage
    // bits of the page cleared.
    const std::string a = asides();
    // x2 precedes x1 because the chain has the newest at its head and the dictionary follows it.
    // The unused resource is absent from the dictionary although it shares the chain.
    EXPECT_NE(a.find(std::to_string(page.resource_ids[rt_xobject]) + " 0 obj\n<</" + x2->rname +
                     "\n" + n2 + " 0 R/" + x1->rname + "\n" + n1 + " 0 R>>\nendobj\n"),
              std::string::npos)
        << a;
    EXPECT_NE(a.find(n1 + " 0 obj\n<</K 1>>"), std::string::npos) << a;
    EXPECT_EQ(x1->where_used, 0u);
    EXPECT_EQ(unused->object->written_flag, 1);   // written with its type, used or not
}

TEST_F(PdfResources, WithDoNumCopiesThePageBitStaysUntilTheLastCopy) {
    const std::string file = path("copies.pdf");
    open_device(file, [](kx_device_pdf* d) { d->DoNumCopies = 1; });
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    pdf_resource_t* x = dict_resource(rt_ext_gstate, 0, "0.5", 0);
    // Asks for three copies of the one page, which become three entries in pdev->pages. Clearing
    // the usage bit after the first copy would leave the other two without the resource.
    ASSERT_EQ(pdev->procs.output_page(pdev, 3, 0), 0);
    // Each copy's page lists the resource, so the bit was there for all three.
    for (int p = 0; p < 3; ++p) EXPECT_GT(pdev->pages[p].resource_ids[rt_ext_gstate], 0) << p;
    EXPECT_EQ(x->where_used & pdev->used_mask, 0u);
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    std::size_t lists = 0;
    // The trailing space restricts the match to the key followed by its value. Stepping at by one
    // after a hit keeps find from returning the same place again.
    for (std::size_t at = 0; (at = pdf.find("/ExtGState ", at)) != std::string::npos; ++at) ++lists;
    EXPECT_EQ(lists, 3u);
    if (pdft_have("qpdf")) {
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

TEST_F(PdfResources, ResourceEntriesAndProcedureSets) {
    open_plain();
    cos_dict_t* res = cos_dict_alloc(pdev, "test");
    pdf_resource_t* x = dict_resource(rt_xobject, 0, "1", 0);
    ASSERT_EQ(pdf_add_resource(pdev, res, "/XObject", x), 0);
    ASSERT_EQ(pdf_add_resource(pdev, nullptr, "/XObject", x), 0);   // no dictionary: nothing
    ASSERT_EQ(pdf_add_procsets(res, ImageB | ImageI | Text), 0);
    ASSERT_EQ(cos_dict_put_c_strings(res, "/Font", "5 0 R"), 0);
    // /Font already holds a plain value instead of a dictionary, so there is nothing to add the
    // entry to. The call fails and leaves the value as it was, as the text below shows.
    EXPECT_EQ(pdf_add_resource(pdev, res, "/Font", x), kq_error_unregistered);
    std::uint8_t buf[256];
    stream s;
    s_init(&s, nullptr);
    swrite_string(&s, buf, sizeof buf);
    stream* save = pdev->output_stream;
    // cos_write sends its text to the device's output stream, so a stream over buf stands in for
    // it. The old stream must be put back, as both s and buf are local to this test.
    pdev->output_stream = &s;
    cos_write(res, pdev, 0);
    pdev->output_stream = save;
    const std::string n = std::to_string(x->object->object_number);
    // Entries appear in the order they were added. /PDF leads the procedure sets without having
    // been asked for.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(stell(&s))),
              "<</XObject<</R" + n + " " + n + " 0 R\n>>\n/ProcSet [/PDF/ImageB/ImageI/Text]\n/Font 5 0 R>>");
    // This dictionary was allocated on its own and belongs to no resource chain, so the test has
    // to free it.
    cos_free(res, "test");
}

TEST_F(PdfResources, ForgettingAndDroppingUnlinkEverywhere) {
    open_plain();
    pdf_resource_t* a = dict_resource(rt_shading, 5, "1");
    pdf_resource_t* b = dict_resource(rt_shading, 5, "2");
    pdf_resource_t* c = dict_resource(rt_shading, 5, "3");
    // Removes the middle one of three, so both lists must be joined across the gap: the hash chain
    // through next and the all-resources list through prev, which leads to older records.
    pdf_forget_resource(pdev, b, rt_shading);
    EXPECT_EQ(chain(rt_shading, 5), (std::vector<pdf_resource_t*>{c, a}));
    EXPECT_EQ(pdev->last_resource, c);
    EXPECT_EQ(c->prev, a);
    // A nonzero result from the callback drops the resource. Only c, whose /K is 3, qualifies, and
    // as it was also the newest, last_resource has to fall back to a.
    pdf_drop_resources(pdev, rt_shading, [](kx_device_pdf*, pdf_resource_t* r) {
        return cos_dict_find_c_key(r->object, "/K")->contents.chars.data[0] == '3' ? 1 : 0;
    });
    EXPECT_EQ(chain(rt_shading, 5), (std::vector<pdf_resource_t*>{a}));
    EXPECT_EQ(pdev->last_resource, a);
    // Freeing objects keeps the records listed, named ones keep their object.
    a->named = 1;
    pdf_resource_t* d = dict_resource(rt_shading, 5, "4");
    pdf_free_resource_objects(pdev, rt_shading);
    EXPECT_EQ(chain(rt_shading, 5), (std::vector<pdf_resource_t*>{a}));
    EXPECT_EQ(d->object, nullptr);
    EXPECT_EQ(pdev->last_resource, d);
}

TEST_F(PdfResources, ABegunResourceIsWrittenAsideAndEverythingCanBeFlushed) {
    open_plain();
    pdf_resource_t* gs = nullptr;
    ASSERT_EQ(pdf_begin_resource(pdev, rt_ext_gstate, 7, &gs), 0);
    EXPECT_EQ(pdev->output_stream, pdev->asides_file.strm);
    // pdf_begin_resource leaves the dictionary open after /Type and /Name, so the caller adds its
    // own keys and closes it before ending the resource.
    write(">>\n");
    pdf_end_resource(pdev, rt_ext_gstate);
    // The body was written directly to the stream, so the object is marked as written by hand
    // before everything is flushed below.
    gs->object->written_flag = 1;
    const std::string n = std::to_string(gs->object->object_number);
    EXPECT_NE(asides().find(n + " 0 obj\n<</Type/ExtGState/Name/R" + n + ">>\nendobj\n"),
              std::string::npos);
    EXPECT_EQ(pdf_find_resource_by_kq_id(pdev, rt_ext_gstate, 7), gs);
    // Resources without an id: reversed, the oldest comes first.
    pdf_resource_t* p1 = dict_resource(rt_page, 0, "1", 0);
    pdf_resource_t* p2 = dict_resource(rt_page, 0, "2", 0);
    // New resources go in at the head, so the chain was p2, p1 before this call.
    pdf_reverse_resource_chain(pdev, rt_page);
    EXPECT_EQ(chain(rt_page, 0), (std::vector<pdf_resource_t*>{p1, p2}));
    // Everything written, then every object freed.
    ASSERT_EQ(pdf_write_and_free_all_resource_objects(pdev), 0);
    EXPECT_EQ(p1->object, nullptr);
    EXPECT_EQ(gs->object, nullptr);
    const std::string a = asides();
    // Objects are written in chain order, so after the reversal the older one comes first.
    EXPECT_LT(a.find("<</K 1>>"), a.find("<</K 2>>"));
}

TEST_F(PdfResources, PrintedStatisticsCountEachType) {
    open_plain();
    dict_resource(rt_font, 0, "1");
    // Ids 0 and 3 fall into different slots, so a count of 2 requires adding up the chains of the
    // type.
    dict_resource(rt_font, 3, "2");
    // Discards whatever was printed before, leaving only the statistics in the next capture.
    env.take_err();
    pdf_print_resource_statistics(pdev);
    const std::string err = env.take_err();
    EXPECT_NE(err.find("Resource type 0 (/ColorSpace) has 0 instances.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Resource type 6 (/Font) has 2 instances.\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Resource type 14 () has 0 instances.\n"), std::string::npos) << err;
}

// ---- Substreams -----------------------------------------------------------------------

TEST_F(PdfResources, ElevenSubstreamsNestAndATwelfthIsRefused) {
    open_plain();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    // With no substream open there is nothing to leave, and the call reports an error without
    // disturbing the page.
    EXPECT_EQ(pdf_exit_substream(pdev), kq_error_unregistered);
    stream* page_stream = pdev->output_stream;
    pdf_resource_t* pres = nullptr;
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &pres, true, false), 0) << i;
        EXPECT_EQ(pdev->accumulating_substream_resource, pres);
        // Each level starts afresh in stream context with no procedure sets, whatever the
        // enclosing level had.
        EXPECT_EQ(pdev->context, PDF_IN_STREAM);
        EXPECT_EQ(pdev->procsets, 0);
    }
    EXPECT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &pres, true, false), kq_error_unregistered);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(pdf_exit_substream(pdev), 0) << i;
    // Exactly eleven exits succeed, so the refused twelfth entry left no level behind on the
    // stack.
    EXPECT_EQ(pdf_exit_substream(pdev), kq_error_unregistered);
    EXPECT_EQ(pdev->output_stream, page_stream);
    EXPECT_EQ(pdev->accumulating_substream_resource, nullptr);
}

TEST_F(PdfResources, AfterASubstreamThePageGoesOnAsIfThereHadBeenNone) {
    // Produces the same page with or without a form in the middle and returns its bytes. The page
    // is interrupted inside a text block, where a wrongly restored context would show up as extra
    // operators.
    const auto page_bytes = [this](bool with_form, const char* name) {
        open_plain(name);
        EXPECT_EQ(pdf_open_page(pdev, PDF_IN_TEXT), 0);
        write("(a) Tj\n");
        pdev->procsets |= ImageC;
        if (with_form) {
            pdf_resource_t* pres = nullptr;
            EXPECT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &pres, true, true), 0);
            write("0 0 1 rg\nq 0 0 10 10 re f Q\n");
            // A saved viewer state and an open text block are left pending on purpose, so that
            // leaving the substream has to close both.
            EXPECT_EQ(pdf_save_viewer_state(pdev, pdev->output_stream), 0);
            EXPECT_EQ(pdf_open_contents(pdev, PDF_IN_TEXT), 0);
            EXPECT_EQ(pdf_exit_substream(pdev), 0);
            EXPECT_EQ(pdev->context, PDF_IN_TEXT);
            // Entering reset the sets to 0, so finding ImageC again shows that the page's own
            // value was brought back.
            EXPECT_EQ(pdev->procsets, ImageC | Text);
            // The form's own levels were closed inside it.
            const std::int64_t n = pres->object->object_number;
            EXPECT_EQ(pdf_substitute_resource(pdev, &pres, rt_xobject, nullptr, true), 1);
            EXPECT_EQ(pres->object->object_number, n);
            const std::string a = asides();
            EXPECT_NE(a.find(std::to_string(n) + " 0 obj\n"), std::string::npos) << a;
            EXPECT_NE(a.find("/FlateDecode"), std::string::npos) << a;
        }
        write("(b) Tj\n");
        EXPECT_EQ(pdf_open_contents(pdev, PDF_IN_STREAM), 0);
        // Read before closing, since closing goes on to complete the file, and the form's object
        // would then make the two runs differ.
        const std::string out = output_so_far();
        close_device();
        return out;
    };
    const std::string plain = page_bytes(false, "plain.pdf");
    const std::string with = page_bytes(true, "with.pdf");
    EXPECT_EQ(with, plain);
    EXPECT_NE(plain.find("(a) Tj\n(b) Tj\nET\nQ\n"), std::string::npos);
}

TEST_F(PdfResources, AFailedExitStillRestoresTheEnclosingStream) {
    open_plain();
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    stream* page_stream = pdev->output_stream;
    pdf_resource_t* pres = nullptr;
    ASSERT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &pres, true, true), 0);
    write("0 0 10 10 re f\n");
    // The aside's filters lost (as after a failure inside the substream):
    // leaving still comes back to the page.
    stream* top = pdev->output_stream;
    // Points the device back at the page while the substream is still on the stack. The exit then
    // cannot finish the aside, so its filters are closed by hand further down, from top to the
    // streams file beneath them.
    pdev->output_stream = page_stream;
    EXPECT_LT(pdf_exit_substream(pdev), 0);
    EXPECT_EQ(pdev->output_stream, page_stream);
    EXPECT_EQ(pdev->substream_stack_depth, 0);
    while (top && top != pdev->streams_file.strm) pdf_close_top_filter(&top);
    write("1 1 5 5 re f\n");
}

// ---- A form drawn twice, checked by qpdf and poppler ----------------------------------------

TEST_F(PdfResources, AFormUsedTwiceWithAColourSpaceDrawsTwice) {
    if (!pdft_have("qpdf") || !pdft_have("pdftoppm")) GTEST_SKIP() << "qpdf or pdftoppm missing";
    const std::string file = path("form.pdf");
    open_device(file);
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    // A colour space resource: red through an indexed space.
    pdf_resource_t* cs = nullptr;
    ASSERT_EQ(pdf_alloc_resource(pdev, rt_color_space, 0, &cs, -1), 0);
    ASSERT_EQ(cos_become(cs->object, &cos_array_procs), 0);
    // The palette has two RGB entries, so the highest index is 1: index 0 is black and index 1 is
    // ff0000.
    for (const char* v : {"/Indexed", "/DeviceRGB", "1", "<000000ff0000>"})
        ASSERT_EQ(cos_array_add_c_string(cs->object, v), 0);
    ASSERT_EQ(pdf_substitute_resource(pdev, &cs, rt_color_space, nullptr, false), 1);
    // The form: a 100 x 100 square in device pixels.
    pdf_resource_t* form = nullptr;
    ASSERT_EQ(pdf_enter_substream(pdev, rt_xobject, 0, &form, true, true), 0);
    write("0 0 100 100 re f\n");
    // The substream supplies only the content, so the keys that make it a form are added here. The
    // bounding box equals the square and therefore clips nothing from it.
    cos_dict_t* fd = cos_stream_dict(form->object);
    ASSERT_EQ(cos_dict_put_c_strings(fd, "/Type", "/XObject"), 0);
    ASSERT_EQ(cos_dict_put_c_strings(fd, "/Subtype", "/Form"), 0);
    ASSERT_EQ(cos_dict_put_c_strings(fd, "/BBox", "[0 0 100 100]"), 0);
    ASSERT_EQ(pdf_exit_substream(pdev), 0);
    ASSERT_EQ(pdf_substitute_resource(pdev, &form, rt_xobject, nullptr, false), 1);
    // The operators that draw the form are written as raw text, which marks nothing, so the usage
    // bit is set by hand. Without it the page's dictionary could omit the form and its name would
    // not resolve.
    form->where_used |= pdev->used_mask;
    // The page: the colour, then the form at two places.
    const std::string f = form->rname;
    // The colour is set outside any q and Q, and the form sets none itself, so both drawings
    // inherit it.
    write(("/" + std::string(cs->rname) + " cs 1 sc\n").c_str());
    // The offsets are in device pixels: 500 becomes 50 points, 3000 becomes 300 and 6000 becomes
    // 600. Each q and Q pair keeps the first shift from adding to the second.
    write(("q 1 0 0 1 500 500 cm /" + f + " Do Q\nq 1 0 0 1 3000 6000 cm /" + f + " Do Q\n").c_str());
    ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    ASSERT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    EXPECT_NE(pdf.find("/ColorSpace "), std::string::npos);
    EXPECT_NE(pdf.find("/XObject "), std::string::npos);
    const auto check = pdft_run("qpdf --check '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    // At 72 dpi a device pixel is a tenth of a point: two red 10 x 10 squares,
    // at (50, 50) and (300, 600) points from the bottom left.
    ASSERT_EQ(pdft_run("pdftoppm -r 72 '" + file + "' '" + dir + "/pg'").first, 0);
    const std::string ppm = pdft_slurp(dir + "/pg-1.ppm");
    ASSERT_EQ(ppm.rfind("P6\n612 792\n255\n", 0), 0u);
    // The header checked above is 3 + 8 + 4 = 15 bytes long; after it come three bytes per pixel.
    const std::string px = ppm.substr(15);
    const auto at = [&](int x, int y_from_bottom) {
        // Rows are stored from the top while PDF counts from the bottom, hence the flip. For (55,
        // 55) the row is 791 - 55 = 736 and the offset (736 * 612 + 55) * 3 = 1351461.
        const std::size_t i = (static_cast<std::size_t>(791 - y_from_bottom) * 612 + x) * 3;
        return std::string{px[i], px[i + 1], px[i + 2]};
    };
    // Braced lists keep the zero bytes; a string literal would end at the first of them.
    const std::string red = {'\xff', '\0', '\0'}, white = {'\xff', '\xff', '\xff'};
    EXPECT_EQ(at(55, 55), red);
    EXPECT_EQ(at(305, 605), red);
    EXPECT_EQ(at(200, 200), white);
    // The first square covers x from 50 to 59, so 65 lies just to its right and must be unpainted.
    EXPECT_EQ(at(65, 55), white);
    int red_pixels = 0;
    for (std::size_t i = 0; i + 2 < px.size(); i += 3) red_pixels += px.compare(i, 3, red) == 0;
    // Two squares of 10 x 10 pixels give 200. Their edges fall on pixel boundaries, so no partly
    // covered pixels blur the count.
    EXPECT_EQ(red_pixels, 200);
}

}  // namespace
}  // namespace corvane
