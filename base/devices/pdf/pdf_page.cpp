// Pages of the PDF writer: the page records and their numbers, opening a
// page's contents, ending a page (once per copy when copies are recorded),
// and the page dictionary written at close.
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_mark.h"
#include "base/devices/pdf/pdf_shading.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Keeps a table of page records and carries each page from its first content to its dictionary.
// Drawing code opens contents through pdf_open_page; pdf_output_page then ends the page, and
// pdf_close_page copies the device's page state into one record per recorded copy and resets it
// for the next page. pdf_write_page later turns a record into a page object. Page numbers start at
// 1 while the table starts at 0, and pdf_page_id is the gate that enlarges the table and reserves
// the object number, so it is called before a record is used.
double round_box_coord(double v) { return static_cast<int>(v * 100 + 0.5) / 100.0; }

// Returns the angle with the highest count, or -1 when all counts are zero or the last slot, which
// stands for no single angle, wins. Only a strictly greater count replaces the best, so a tie goes
// to the earlier slot: counts of 7, 7, 0, 0, 0 give 0.
int pdf_dominant_rotation(const pdf_text_rotation* ptr) {
    static const int angles[5] = {0, 90, 180, 270, -1};
    int best = -1;
    std::int64_t best_count = 0;
    for (int i = 0; i < 5; ++i) {
        if (ptr->counts[i] > best_count) {
            best = i;
            best_count = ptr->counts[i];
        }
    }
    return best < 0 ? -1 : angles[best];
}

// A null page selects the document-wide values. Writes nothing when rotation is switched off or
// when neither the DSC comments nor the text gives a direction.
void pdf_print_orientation(kx_device_pdf* pdev, const pdf_page_t* page) {
    if (pdev->params.AutoRotatePages == arp_None) return;
    const pdf_page_dsc_info* dsc = page ? &page->dsc_info : &pdev->doc_dsc_info;
    // The viewing orientation takes precedence over the plain orientation, and -1 means that
    // neither was given.
    const int d = dsc->viewing_orientation >= 0 ? dsc->viewing_orientation
                  : dsc->orientation >= 0       ? dsc->orientation
                                                : -1;
    const pdf_text_rotation* rot = page ? &page->text_rotation : &pdev->text_rotation;
    const int rotate = rot->Rotate;
    if (page) {
        if (rotate < 0 && d < 0) return;
    } else if (pdev->params.AutoRotatePages != arp_All && d < 0) {
        return;
    }
    int angle;
    // The DSC orientation fixes the axis, and the text rotation may only choose between the two
    // directions along it. With d at 0, a text rotation of 180 is kept but 90 is overruled and
    // gives 0; with d at 1, text at 270 is kept and text at 0 gives 90. Values 2 and 3 become 180
    // and 270 whatever the text says.
    switch (d) {
    case 0: angle = rotate == 0 || rotate == 180 ? rotate : 0; break;
    case 1: angle = rotate == 90 || rotate == 270 ? rotate : 90; break;
    case 2:
    case 3: angle = d * 90; break;
    default:
        if (rotate < 0) return;
        angle = rotate;
    }
    pprintd1(pdev->output_stream, "/Rotate %d", angle);
}

// Returns the object number of a page, creating its dictionary on first use, or 0 for a number
// below 1 or when memory or the size limit stops it. Growing may move the table, so page pointers
// obtained earlier must not be used after a call that enlarges it.
std::int64_t pdf_page_id(kx_device_pdf* pdev, int page_num) {
    if (page_num < 1) return 0;
    // The test is >= so that one record past page_num exists: with 50 entries, asking for page 50
    // enlarges the table, and pdf_current_page can then use index 50. The new size is the larger
    // of twice the old and page_num + 10, so page 50 gives 100 entries, and page 200 asked of a
    // table of 100 gives 210.
    if (page_num >= pdev->num_pages) {
        const std::int64_t want = std::int64_t{pdev->num_pages} * 2 > std::int64_t{page_num} + 10
                                      ? std::int64_t{pdev->num_pages} * 2
                                      : std::int64_t{page_num} + 10;
        // A page number from a pdfmark name can be huge: a table whose size
        // does not fit the allocator's sizes is refused, never truncated.
        if (static_cast<std::uint64_t>(want) * sizeof(pdf_page_t) > UINT32_MAX) return 0;
        const int new_num = static_cast<int>(want);
        auto* pages = static_cast<pdf_page_t*>(
            kq_resize_object(pdev->output_memory, pdev->pages,
                             static_cast<std::uint32_t>(sizeof(pdf_page_t) * new_num),
                             "pdf_page_id(resize pages)"));
        if (!pages) return 0;
        // Only the added tail is cleared, since existing records keep their contents. The zeros
        // mark the new pages as having no dictionary.
        std::memset(static_cast<void*>(pages + pdev->num_pages), 0,
                    sizeof(pdf_page_t) * (new_num - pdev->num_pages));
        pdev->pages = pages;
        pdev->num_pages = new_num;
    }
    pdf_page_t* page = &pdev->pages[page_num - 1];
    if (!page->Page) {
        page->Page = cos_dict_alloc(pdev, "pdf_page_id");
        if (!page->Page) return 0;
        // The page tree may refer to the page before it is written.
        page->Page->object_number = pdf_obj_forward_ref(pdev);
    }
    return page->Page->object_number;
}

// The page being built is the one after the last finished page, so its zero-based index equals
// next_page. The pointer is valid only until the table grows.
pdf_page_t* pdf_current_page(kx_device_pdf* pdev) { return &pdev->pages[pdev->next_page]; }

cos_dict_t* pdf_current_page_dict(kx_device_pdf* pdev) {
    // The id is requested first because that call may move the table and creates the dictionary
    // returned below.
    if (pdf_page_id(pdev, pdev->next_page + 1) <= 0) return nullptr;
    return pdf_current_page(pdev)->Page;
}

// The page record and the document start are needed only when no context is open. Within a page,
// this just switches the contents to the requested context.
int pdf_open_page(kx_device_pdf* pdev, pdf_context context) {
    if (pdev->context == PDF_IN_NONE) {
        if (pdf_page_id(pdev, pdev->next_page + 1) == 0) return_error(kq_error_vmerror);
        const int code = pdf_open_document(pdev);
        if (code < 0) return code;
    }
    return pdf_open_contents(pdev, context);
}

// Buffered bytes must reach the files before the error flags mean anything, so all streams are
// flushed first. The output file is flushed again at the end because flushing output_stream can
// hand it more bytes. Needs all the temporary files to be open.
int pdf_ferror(kx_device_pdf* pdev) {
    std::fflush(pdev->output_file);
    std::fflush(pdev->xref_file.file);
    sflush(pdev->output_stream);
    sflush(pdev->asides_file.strm);
    sflush(pdev->streams_file.strm);
    sflush(pdev->pictures_file.strm);
    std::fflush(pdev->output_file);
    return std::ferror(pdev->output_file) || std::ferror(pdev->xref_file.file) ||
           std::ferror(pdev->asides_file.file) || std::ferror(pdev->streams_file.file) ||
           std::ferror(pdev->pictures_file.file);
}

// Called at the end of opening and after each page. It clears the device's state for the page, not
// the page records, which have to survive until they are written.
void pdf_reset_page(kx_device_pdf* pdev) {
    pdev->page_dsc_info = pdf_page_dsc_info_initial;
    pdev->contents_id = 0;
    pdf_reset_graphics(pdev);
    pdev->procsets = 0;
    for (pdf_resource_t*& slot : pdev->cs_Patterns) slot = nullptr;
    if (pdev->text) pdf_reset_text_page(pdev->text);
    // The remembered path and the written clip id are reset together, so the next page starts with
    // no clip path in force.
    pdf_remember_clip_path(pdev, nullptr);
    pdev->written_clip_id = pdev->unclipped_id;
}

// When DoNumCopies is set, num_copies decides how many page records are made; otherwise exactly
// one is made. A count of 3 gives three pages that share the same contents, and a count below 1
// gives none, though the contents are still closed and the page state is reset.
int pdf_close_page(kx_device_pdf* pdev, int num_copies) {
    int code = pdf_open_document(pdev);
    if (code < 0) return code;
    // Every page of the PostScript form has contents.
    if (pdev->ForOPDFRead && pdev->context == PDF_IN_NONE) {
        code = pdf_open_page(pdev, PDF_IN_STREAM);
        if (code < 0) return code;
    }
    code = pdf_close_contents(pdev, true);
    if (code < 0) {
        // Contents ended although their end failed to be written (a full
        // disk): the page is lost, and the next one starts afresh rather
        // than finding these contents still open.
        if (pdev->context == PDF_IN_NONE) pdf_reset_page(pdev);
        return code;
    }
    const int copies = pdev->DoNumCopies ? (num_copies < 1 ? 0 : num_copies) : 1;
    for (int i = 0; i < copies; ++i) {
        const bool last = i == copies - 1;
        // next_page advances before the record is filled, so from here on this page counts as
        // finished and its index is page_num - 1.
        const int page_num = ++pdev->next_page;
        if (pdf_page_id(pdev, page_num) == 0) return_error(kq_error_vmerror);
        pdf_page_t* page = &pdev->pages[page_num - 1];
        page->MediaBox.x = pdev->MediaSize[0];
        page->MediaBox.y = pdev->MediaSize[1];
        // All copies point to the same contents object, so the page's drawing is stored once.
        page->contents_id = pdev->contents_id;
        page->NumCopies_set = pdev->NumCopies_set;
        page->NumCopies = pdev->NumCopies;
        code = pdf_store_page_resources(pdev, page, last);
        if (code < 0) return code;
        code = pdf_write_resource_objects(pdev, rt_function);
        if (code < 0) return code;
        // Shadings are dropped only after the last copy, since each earlier copy still has to
        // store the page's resources.
        if (last) pdf_drop_written_shadings(pdev);
        if (pdev->MaxViewerMemorySize <= 9999999) {
            if (pdev->ForOPDFRead) {
                // The reader may drop its resources after this page.
                pdf_resource_t* pres = pdf_find_resource_by_resource_id(pdev, rt_page, pdev->contents_id);
                if (pres && pres->object) {
                    code = cos_dict_put_c_strings(pres->object, "/.CleanResources", "/All");
                    if (code < 0) return code;
                }
            }
            code = pdf_close_text_document(pdev);
            if (code < 0) return code;
            // The DSC form writes each page's content inside its page
            // section at close: those stay out of the asides.
            const bool keep_pages = pdev->ForOPDFRead && pdev->ProduceDSC;
            pdf_resource_t* pages[NUM_RESOURCE_CHAINS];
            // The page chains are hidden from the call that writes and frees all resources by
            // emptying them for its duration. They are put back before the status is tested, so an
            // error does not lose them.
            if (keep_pages) {
                std::memcpy(pages, pdev->resources[rt_page], sizeof pages);
                std::memset(pdev->resources[rt_page], 0, sizeof pages);
            }
            code = pdf_write_and_free_all_resource_objects(pdev);
            if (keep_pages) std::memcpy(pdev->resources[rt_page], pages, sizeof pages);
            if (code < 0) return code;
        }
        code = pdf_close_text_page(pdev);
        if (code < 0) return code;
        // Only the page-by-page mode judges each page by its own text. In the other modes the page
        // gets -1, while its counts are still added to the document totals below.
        page->text_rotation.Rotate = pdev->params.AutoRotatePages == arp_PageByPage
                                         ? pdf_dominant_rotation(&page->text_rotation)
                                         : -1;
        for (int k = 0; k < 5; ++k) pdev->text_rotation.counts[k] += page->text_rotation.counts[k];
        page->dsc_info = pdev->page_dsc_info;
        // A negative value means the page gave no orientation of its own, so the document's value
        // is used.
        if (page->dsc_info.orientation < 0) page->dsc_info.orientation = pdev->doc_dsc_info.orientation;
        if (page->dsc_info.viewing_orientation < 0)
            page->dsc_info.viewing_orientation = pdev->doc_dsc_info.viewing_orientation;
        const double* bb = page->dsc_info.bounding_box;
        // A box with no width or no height, or with its corners reversed, counts as not given and
        // is replaced by the document's box.
        if (bb[0] >= bb[2] || bb[1] >= bb[3])
            std::memcpy(page->dsc_info.bounding_box, pdev->doc_dsc_info.bounding_box,
                        sizeof page->dsc_info.bounding_box);
        if (pdf_ferror(pdev)) return_error(kq_error_ioerror);
    }
    pdf_reset_page(pdev);
    if (pdf_ferror(pdev)) return_error(kq_error_ioerror);
    return 0;
}

int pdf_output_page(kx_device* dev, int num_copies, int flush) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    // A page cannot end inside a form a pdfmark began: the form is dropped.
    int code = pdfmark_abandon_forms(pdev);
    if (code < 0) return code;
    code = pdf_close_page(pdev, num_copies);
    if (code < 0) return code;
    if (pdf_ferror(pdev)) return_error(kq_error_ioerror);
    return kx_finish_output_page(dev, num_copies, flush);
}

int pdf_write_page(kx_device_pdf* pdev, int page_num) {
    // Asking for the id first makes sure that the record and its dictionary exist before the table
    // is indexed.
    const std::int64_t page_id = pdf_page_id(pdev, page_num);
    if (page_id == 0) return_error(kq_error_vmerror);
    pdf_page_t* page = &pdev->pages[page_num - 1];
    // Sizes are rounded to hundredths: 595.276 becomes 59528.1 after scaling and adding a half, is
    // cut to 59528 and comes out as 595.28. The boxes below are derived from these rounded values,
    // so they agree with the MediaBox.
    const double W = round_box_coord(page->MediaBox.x);
    const double H = round_box_coord(page->MediaBox.y);
    pdf_open_obj(pdev, page_id, rt_page);
    stream* s = pdev->output_stream;
    pprintg2(s, "<</Type/Page/MediaBox [0 0 %g %g]\n", W, H);
    if (pdev->PDFX) {
        double T[4] = {0, 0, W, H};
        bool trim_given = false;
        if (const cos_value_t* v = cos_dict_find_c_key(page->Page, "/TrimBox")) {
            if (v->kind == COS_VALUE_SCALAR || v->kind == COS_VALUE_CONST) {
                char text[100];
                // The stored value has a length and is copied with a terminator for sscanf; at
                // most 99 characters are used so that the zero fits in the array.
                const std::uint32_t n = v->contents.chars.size < 99 ? v->contents.chars.size : 99;
                std::memcpy(text, v->contents.chars.data, n);
                text[n] = 0;
                trim_given = std::sscanf(text, "[ %lg %lg %lg %lg ]", &T[0], &T[1], &T[2], &T[3]) == 4;
            }
        }
        const kq_param_float_array& to = pdev->PDFXTrimBoxToMediaBoxOffset;
        // The offsets are in the order left, right, top, bottom, while a box is left, bottom,
        // right, top, which is why the indexes cross. For a 612 by 792 page, offsets 10, 20, 30,
        // 40 give a trim box of 10 40 592 762. One negative offset disables the whole set.
        if (!trim_given && to.size >= 4 && to.data[0] >= 0 && to.data[1] >= 0 && to.data[2] >= 0 &&
            to.data[3] >= 0) {
            T[0] = to.data[0];
            T[1] = to.data[3];
            T[2] = W - to.data[1];
            T[3] = H - to.data[2];
        }
        const kq_param_float_array& bo = pdev->PDFXBleedBoxToTrimBoxOffset;
        bool bleed = false;
        double B[4] = {0, 0, W, H};
        // The media box choice wins over the offsets and leaves B at the full page. Otherwise B
        // grows outward from the trim box: offsets of 5 around 10 40 592 762 give 5 35 597 767.
        if (pdev->PDFXSetBleedBoxToMediaBox) {
            bleed = true;
        } else if (bo.size >= 4 && bo.data[0] >= 0 && bo.data[1] >= 0 && bo.data[2] >= 0 &&
                   bo.data[3] >= 0) {
            bleed = true;
            B[0] = T[0] - bo.data[0];
            B[1] = T[1] - bo.data[3];
            B[2] = T[2] + bo.data[1];
            B[3] = T[3] + bo.data[2];
        }
        // Boxes already in the page's dictionary are written with its other entries near the end,
        // so writing them here too would repeat the key. An ArtBox also suppresses the TrimBox.
        if (!cos_dict_find_c_key(page->Page, "/TrimBox") && !cos_dict_find_c_key(page->Page, "/ArtBox"))
            pprintg4(s, "/TrimBox [%g %g %g %g]\n", T[0], T[1], T[2], T[3]);
        if (bleed && !cos_dict_find_c_key(page->Page, "/BleedBox"))
            pprintg4(s, "/BleedBox [%g %g %g %g]\n", B[0], B[1], B[2], B[3]);
    }
    pdf_print_orientation(pdev, page);
    pprintld1(s, "/Parent %ld 0 R\n", static_cast<long>(pdev->Pages->object_number));
    if (pdev->ForOPDFRead && page->NumCopies_set)
        pprintld1(s, "/NumCopies %ld\n", static_cast<long>(page->NumCopies));
    if (page->group_id > 0) pprintld1(s, "/Group %ld 0 R\n", static_cast<long>(page->group_id));
    stream_puts(s, "/Resources<</ProcSet[/PDF");
    if (page->procsets & ImageB) stream_puts(s, " /ImageB");
    if (page->procsets & ImageC) stream_puts(s, " /ImageC");
    if (page->procsets & ImageI) stream_puts(s, " /ImageI");
    if (page->procsets & Text) stream_puts(s, " /Text");
    stream_puts(s, "]\n");
    // Resource types with a zero id were not used by the page, and types without a name have no
    // key to write, so both are skipped.
    for (int t = 0; t <= rt_font; ++t) {
        if (page->resource_ids[t] && pdf_resource_type_names[t]) {
            stream_puts(s, pdf_resource_type_names[t]);
            pprintld1(s, " %ld 0 R\n", static_cast<long>(page->resource_ids[t]));
        }
    }
    stream_puts(s, ">>\n");
    int code = 0;
    // Annotations are written inside the page object, then freed and nulled, so the record no
    // longer owns them even if the write failed.
    if (page->Annots) {
        stream_puts(s, "/Annots");
        code = cos_write(page->Annots, pdev, page_id);
        cos_free(page->Annots, "pdf_write_page(Annots)");
        page->Annots = nullptr;
    }
    if (page->contents_id != 0)
        pprintld1(s, "/Contents %ld 0 R\n", static_cast<long>(page->contents_id));
    // The remaining entries go straight into the dictionary that is still open. The first error is
    // kept, but the object is closed in either case, so the output does not stop in the middle of
    // an object.
    const int c = cos_dict_elements_write(page->Page, pdev);
    if (code >= 0 && c < 0) code = c;
    stream_puts(s, ">>\n");
    pdf_end_obj(pdev, rt_page);
    return code;
}

}  // namespace corvane
