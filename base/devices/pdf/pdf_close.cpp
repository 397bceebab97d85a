// Closing the PDF writer: everything written only once, in a fixed order
// that makes every recorded position valid — the last page, the page
// dictionaries, the remaining resources, the page tree, the catalog, the
// named objects, the asides copied behind the main output, and finally the
// cross-reference table and trailer built from the xref temporary file.
//
// Close goes on after an error and returns the first one, so every
// temporary file is closed and removed whatever happened.
#include <cstring>
#include <initializer_list>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_mark.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_xmp.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/stream/filter_ascii.h"
#include "base/stream/filter_lzw.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

namespace {

void keep_first(int* code, int c) {
    if (*code >= 0 && c < 0) *code = c;
}

// The output position of object `id` from its xref entry; -12 on a short
// read.  *punwritten: the entry is 0, a number reserved and never written.
int read_xref_entry(kx_device_pdf* pdev, std::int64_t asides_base, std::int64_t* ppos,
                    bool* punwritten = nullptr) {
    std::int64_t pos;
    if (std::fread(&pos, sizeof pos, 1, pdev->xref_file.file) != 1) return_error(kq_error_ioerror);
    if (punwritten) *punwritten = pos == 0;
    const auto u = static_cast<std::uint64_t>(pos);
    if (u & pdf_aside_bit) pos = static_cast<std::int64_t>(u & ~pdf_aside_bit) + asides_base;
    *ppos = pos;
    return 0;
}

}  // namespace

// The end of the cross-reference subsection that starts at `start`: the
// first number at or after it whose object was reserved and never written,
// or next_id.  -12 on a short read of the xref file.
std::int64_t find_end_xref_section(kx_device_pdf* pdev, std::int64_t start, std::int64_t asides_base) {
    pdf_xref_flush(pdev);
    kp_fseek_64(pdev->xref_file.file, (start - pdev->FirstObjectNumber) * 8, SEEK_SET);
    for (std::int64_t i = start; i < pdev->next_id; ++i) {
        std::int64_t pos = 0;
        bool unwritten = false;
        const int code = read_xref_entry(pdev, asides_base, &pos, &unwritten);
        if (code < 0) return code;
        // An entry of 0 (not the body's start: after a prolog the first
        // object lies exactly there).
        if (unwritten) return i;
    }
    return pdev->next_id;
}

namespace {

// Entries start .. end - 1 as "%010ld 00000 n \n".
int write_xref_entries(kx_device_pdf* pdev, std::int64_t start, std::int64_t end,
                       std::int64_t asides_base) {
    stream* s = pdev->output_stream;
    pdf_xref_flush(pdev);
    kp_fseek_64(pdev->xref_file.file, (start - pdev->FirstObjectNumber) * 8, SEEK_SET);
    for (std::int64_t i = start; i < end; ++i) {
        std::int64_t pos = 0;
        const int code = read_xref_entry(pdev, asides_base, &pos);
        if (code < 0) return code;
        char line[32];
        std::snprintf(line, sizeof line, "%010ld 00000 n \n",
                      static_cast<long>(pos - pdev->procset_length));
        stream_puts(s, line);
    }
    return 0;
}

// Whether number `id` was reserved and never written; -12 on a short read.
int xref_entry_unwritten(kx_device_pdf* pdev, std::int64_t id, std::int64_t asides_base) {
    pdf_xref_flush(pdev);
    kp_fseek_64(pdev->xref_file.file, (id - pdev->FirstObjectNumber) * 8, SEEK_SET);
    std::int64_t pos = 0;
    bool unwritten = false;
    const int code = read_xref_entry(pdev, asides_base, &pos, &unwritten);
    return code < 0 ? code : unwritten ? 1 : 0;
}

int write_xref_and_trailer(kx_device_pdf* pdev, std::int64_t asides_base, std::int64_t root_id,
                           std::int64_t info_id, std::int64_t encrypt_id) {
    stream* s = pdev->output_stream;
    const std::int64_t first = pdev->FirstObjectNumber;
    // The table, and /Size, end at the last number written: numbers only
    // reserved past it (a page never drawn) are not objects of the file.
    std::int64_t size = pdev->next_id;
    while (size > first) {
        const int unwritten = xref_entry_unwritten(pdev, size - 1, asides_base);
        if (unwritten < 0) return unwritten;
        if (!unwritten) break;
        --size;
    }
    std::int64_t end = find_end_xref_section(pdev, first, asides_base);
    if (end < 0) return static_cast<int>(end);
    if (end > size) end = size;
    const std::int64_t xref = pdf_stell(pdev);
    if (first == 1) {
        pprintld1(s, "xref\n0 %ld\n0000000000 65535 f \n", static_cast<long>(end));
    } else {
        pprintld2(s, "xref\n0 1\n0000000000 65535 f \n%ld %ld\n", static_cast<long>(first),
                  static_cast<long>(end - first));
    }
    int code = write_xref_entries(pdev, first, end, asides_base);
    if (code < 0) return code;
    while (end < size) {
        // Past the run of numbers never written.
        std::int64_t start = end + 1;
        for (;;) {
            const int unwritten = xref_entry_unwritten(pdev, start, asides_base);
            if (unwritten < 0) return unwritten;
            if (!unwritten) break;
            ++start;   // the last number below `size` was written
        }
        end = find_end_xref_section(pdev, start, asides_base);
        if (end < 0) return static_cast<int>(end);
        if (end > size) end = size;
        pprintld2(s, "%ld %ld\n", static_cast<long>(start), static_cast<long>(end - start));
        code = write_xref_entries(pdev, start, end, asides_base);
        if (code < 0) return code;
    }
    stream_puts(s, "trailer\n");
    pprintld3(s, "<< /Size %ld /Root %ld 0 R /Info %ld 0 R\n", static_cast<long>(size),
              static_cast<long>(root_id), static_cast<long>(info_id));
    stream_puts(s, "/ID [");
    s_write_ps_string(s, pdev->file_id, sizeof pdev->file_id, 0);
    s_write_ps_string(s, pdev->file_id, sizeof pdev->file_id, 0);
    stream_puts(s, "]\n");
    if (encrypt_id > 0) pprintld1(s, "/Encrypt %ld 0 R ", static_cast<long>(encrypt_id));
    stream_puts(s, ">>\n");
    pprintld1(s, "startxref\n%ld\n%%%%EOF\n", static_cast<long>(xref - pdev->procset_length));
    return 0;
}

void free_named_dict(cos_dict_t** ppcd, const char* cname) {
    if (!*ppcd) return;
    cos_dict_objects_delete(*ppcd);
    cos_free(*ppcd, cname);
    *ppcd = nullptr;
}

}  // namespace

int pdf_close(kx_device* dev) {
    auto* pdev = static_cast<kx_device_pdf*>(dev);
    int code = 0;
    const bool opened = pdev->Catalog && pdev->Info && pdev->Pages && pdev->pages &&
                        pdev->substream_stack && pdev->text && pdev->output_stream;
    if (opened) {
        // 1. The numbers the trailer refers to.
        const std::int64_t root_id = pdev->Catalog->object_number;
        const std::int64_t info_id = pdev->Info->object_number;
        // Forms a pdfmark began and never ended are left unfinished, so that
        // the page and the document can be.
        keep_first(&code, pdfmark_abandon_forms(pdev));
        // 2. A pending page, or a blank one when none was completed.
        bool trailing = false;
        if (pdev->context != PDF_IN_NONE && pdev->next_page > 0) {
            keep_first(&code, pdf_close_page(pdev, 1));
            trailing = true;
        } else if (pdev->next_page == 0) {
            const int c = pdf_open_page(pdev, PDF_IN_STREAM);
            if (c < 0) {
                code = c;
                goto cleanup;
            }
            keep_first(&code, pdf_close_page(pdev, 1));
        }
        const bool dsc = pdev->ForOPDFRead && pdev->ProduceDSC;
        // 3. Page dictionaries.
        if (!dsc) {
            for (int p = 1; p <= pdev->next_page; ++p) keep_first(&code, pdf_write_page(pdev, p));
        }
        // 4, 5, 6. Statistics and the resources not yet written.
        if (pdev->PrintStatistics) pdf_print_resource_statistics(pdev);
        for (const int t : {rt_xobject, rt_group, rt_soft_mask}) {
            keep_first(&code, pdf_write_resource_objects(pdev, t));
            pdf_free_resource_objects(pdev, t);
        }
        keep_first(&code, pdf_close_text_document(pdev));
        keep_first(&code, pdf_write_resource_objects(pdev, rt_cmap));
        pdf_free_resource_objects(pdev, rt_cmap);
        if (!dsc) {
            if (pdev->resources_first) pdf_reverse_resource_chain(pdev, rt_page);
            keep_first(&code, pdf_write_resource_objects(pdev, rt_page));
            pdf_free_resource_objects(pdev, rt_page);
        }
        pdf_free_resource_objects(pdev, rt_other);
        // 7, 8. Document structure.
        if (dsc) {
            pdev->Info->object_number = 0;
        } else {
            stream* s = pdev->output_stream;
            pdf_open_obj(pdev, pdev->Pages->object_number, rt_pages_tree);
            stream_puts(s, "<< /Type /Pages /Kids [\n");
            // Marks after the last output page make a page that is
            // written but not shown.
            if (trailing) pdev->next_page--;
            for (int p = 1; p <= pdev->next_page; ++p)
                pprintld1(s, "%ld 0 R\n", static_cast<long>(pdf_page_id(pdev, p)));
            pprintd1(s, "] /Count %d\n", pdev->next_page);
            pdev->doc_dsc_info.orientation = pdev->doc_dsc_info.viewing_orientation = -1;
            pdev->text_rotation.Rotate = pdf_dominant_rotation(&pdev->text_rotation);
            pdf_print_orientation(pdev, nullptr);
            keep_first(&code, cos_dict_elements_write(pdev->Pages, pdev));
            stream_puts(s, ">>\n");
            pdf_end_obj(pdev, rt_pages_tree);
            // Outlines: the open levels closed from the deepest, then the root.
            if (pdev->outlines_id) {
                while (pdev->outline_depth > 0) keep_first(&code, pdfmark_close_outline(pdev));
                keep_first(&code, pdfmark_close_outline(pdev));
                pdf_open_obj(pdev, pdev->outlines_id, rt_outline);
                pprintd1(s, "<< /Count %d", pdev->outlines_open);
                pprintld2(s, " /First %ld 0 R /Last %ld 0 R >>\n",
                          static_cast<long>(pdev->outline_levels[0].first.id),
                          static_cast<long>(pdev->outline_levels[0].last.id));
                pdf_end_obj(pdev, rt_outline);
            }
            for (const pdf_article_t* part = pdev->articles; part; part = part->next)
                keep_first(&code, pdfmark_write_article(pdev, part));
            if (pdev->Dests) keep_first(&code, cos_write_object(pdev->Dests, pdev, rt_dests));
            keep_first(&code, pdfmark_end_pagelabels(pdev));
            if (pdev->page_labels)
                keep_first(&code, cos_write_object(pdev->page_labels, pdev, rt_page_labels));
            // The metadata stream, referred to from the catalog.
            keep_first(&code, pdf_document_metadata(pdev));
            std::int64_t threads_id = 0;
            if (pdev->articles) {
                threads_id = pdf_begin_obj(pdev, rt_thread);
                stream_puts(s, "[ ");
                while (pdev->articles) {
                    pdf_article_t* part = pdev->articles;
                    pdev->articles = part->next;
                    pprintld1(s, "%ld 0 R\n", static_cast<long>(part->contents->object_number));
                    cos_free(part->contents, "pdf_close(article contents)");
                    kq_free_object(pdev->output_memory, part, "pdf_close(article)");
                }
                stream_puts(s, "]\n");
                pdf_end_obj(pdev, rt_thread);
            }
            pdf_open_obj(pdev, pdev->Catalog->object_number, rt_catalog);
            stream_puts(s, "<<");
            pprintld1(s, "/Type /Catalog /Pages %ld 0 R\n",
                      static_cast<long>(pdev->Pages->object_number));
            if (pdev->outlines_id)
                pprintld1(s, "/Outlines %ld 0 R\n", static_cast<long>(pdev->outlines_id));
            if (threads_id)
                pprintld1(s, "/Threads %ld 0 R\n", static_cast<long>(threads_id));
            if (pdev->Dests)
                pprintld1(s, "/Dests %ld 0 R\n", static_cast<long>(pdev->Dests->object_number));
            if (pdev->page_labels)
                pprintld1(s, "/PageLabels << /Nums  %ld 0 R >>\n",
                          static_cast<long>(pdev->page_labels->object_number));
            keep_first(&code, cos_dict_elements_write(pdev->Catalog, pdev));
            stream_puts(s, ">>\n");
            pdf_end_obj(pdev, rt_catalog);
            if (pdev->Dests) {
                cos_free(pdev->Dests, "pdf_close(Dests)");
                pdev->Dests = nullptr;
            }
            if (pdev->page_labels) {
                cos_free(pdev->page_labels, "pdf_close(PageLabels)");
                pdev->page_labels = nullptr;
            }
            if (pdev->current_label) cos_free(pdev->current_label, "pdf_close(current label)");
            pdev->current_label = nullptr;
            // The named-object pass must not write these again.
            pdev->Catalog->object_number = 0;
            pdev->Pages->object_number = 0;
            for (int p = 0; p < pdev->num_pages; ++p) {
                if (pdev->pages[p].Page) pdev->pages[p].Page->object_number = 0;
            }
        }
        // 9. Named objects (among them the document information).
        keep_first(&code, pdf_write_named_objects(pdev));
        // Numbers reserved with a position and never written become null
        // objects: their entries would otherwise point into other objects.
        // (Numbers only reserved ahead, entry 0, end a subsection instead.)
        if (!pdev->ids_opened_lost && !dsc) {
            std::FILE* xf = pdev->xref_file.file;
            pdf_xref_flush(pdev);
            const std::int64_t here = kp_ftell_64(xf);
            for (std::int64_t id = pdev->FirstObjectNumber; id < pdev->next_id; ++id) {
                if (pdf_obj_was_opened(pdev, id)) continue;
                std::int64_t entry = 0;
                kp_fseek_64(xf, (id - pdev->FirstObjectNumber) * 8, SEEK_SET);
                if (std::fread(&entry, sizeof entry, 1, xf) != 1 || entry == 0) continue;
                pdf_open_separate(pdev, id, rt_none);
                stream_puts(pdev->output_stream, "null\n");
                pdf_end_separate(pdev, rt_none);
            }
            kp_fseek_64(xf, here, SEEK_SET);
        }
        // 13. The Encrypt dictionary, written in the clear.
        std::int64_t encrypt_id = 0;
        if (!dsc) keep_first(&code, pdf_write_encrypt_dict(pdev, &encrypt_id));
        // 10. The DSC header and prolog of the PostScript form.
        if (dsc) keep_first(&code, ps2write_dsc_header(pdev, pdev->next_page));
        // 11. The asides behind the main output.
        const std::int64_t asides_base = pdf_stell(pdev);
        sflush(pdev->asides_file.strm);
        std::FILE* af = pdev->asides_file.file;
        const std::int64_t asides_size = kp_ftell_64(af);
        kp_fseek_64(af, 0, SEEK_SET);
        keep_first(&code, pdf_copy_data(pdev->output_stream, af, asides_size, nullptr));
        // 14. Cross-reference table and trailer.
        if (!dsc) keep_first(&code, write_xref_and_trailer(pdev, asides_base, root_id, info_id, encrypt_id));
        // 12. The PostScript form's pages and trailer.
        if (dsc) keep_first(&code, ps2write_write_pages(pdev));
    }
cleanup:
    // 15. Records, named objects, pages; pdfmark state not written.
    while (pdev->articles) {
        pdf_article_t* part = pdev->articles;
        pdev->articles = part->next;
        cos_free(part->contents, "pdf_close(article contents)");
        kq_free_object(pdev->output_memory, part, "pdf_close(article)");
    }
    for (pdf_outline_level_t& level : pdev->outline_levels) {
        if (level.last.action) cos_free(level.last.action, "pdf_close(outline)");
        level.last.action = nullptr;
    }
    if (pdev->Dests) cos_free(pdev->Dests, "pdf_close(Dests)");
    if (pdev->page_labels) cos_free(pdev->page_labels, "pdf_close(PageLabels)");
    if (pdev->current_label) cos_free(pdev->current_label, "pdf_close(current label)");
    pdev->Dests = pdev->page_labels = pdev->current_label = nullptr;
    pdf_free_all_resource_records(pdev);
    // The named-image stack refers to named objects: it goes first.
    if (pdev->ni_stack) cos_free(pdev->ni_stack, "pdf_close(NI stack)");
    if (pdev->namespace_stack) cos_free(pdev->namespace_stack, "pdf_close(Namespace stack)");
    pdev->ni_stack = pdev->namespace_stack = nullptr;
    if (pdev->local_named_objects == pdev->global_named_objects) pdev->local_named_objects = nullptr;
    free_named_dict(&pdev->local_named_objects, "pdf_close(local_named_objects)");
    free_named_dict(&pdev->global_named_objects, "pdf_close(global_named_objects)");
    pdev->Catalog = pdev->Info = nullptr;
    if (pdev->Pages) {
        cos_free(pdev->Pages, "pdf_close(Pages)");
        pdev->Pages = nullptr;
    }
    if (pdev->pages) {
        for (int p = 0; p < pdev->num_pages; ++p) {
            if (pdev->pages[p].Page) cos_free(pdev->pages[p].Page, "pdf_close(page)");
            if (pdev->pages[p].Annots) cos_free(pdev->pages[p].Annots, "pdf_close(Annots)");
        }
        kq_free_object(pdev->output_memory, pdev->pages, "pages");
        pdev->pages = nullptr;
    }
    pdev->num_pages = 0;
    if (pdev->substream_stack) {
        kq_free_object(pdev->output_memory, pdev->substream_stack, "pdf_open");
        pdev->substream_stack = nullptr;
    }
    pdf_text_data_free(pdev->output_memory, pdev->text);
    pdev->text = nullptr;
    pdf_remember_clip_path(pdev, nullptr);
    if (pdev->ids_opened) kq_free_object(pdev->output_memory, pdev->ids_opened, "pdf_ids_opened");
    pdev->ids_opened = nullptr;
    pdev->ids_opened_size = 0;
    pdev->ids_opened_lost = 0;
    // 16, 17. The filters between the output stream and the file (the
    // document digest), then the output itself.
    if (pdev->output_stream) {
        // The self-reading form ends with an end-of-job byte, after the
        // data its prolog's encoders (if still open) have encoded.
        if (pdev->ForOPDFRead && pdev->OPDFReadProcsetPath.size != 0 && !pdev->ProduceDSC) {
            while (pdev->output_stream->target &&
                   (pdev->output_stream->state->filter_class == &s_LZWE_template ||
                    pdev->output_stream->state->filter_class == &s_A85E_template))
                keep_first(&code, pdf_close_top_filter(&pdev->output_stream));
            sputc(pdev->output_stream, 0x04);
        }
        // Every filter is closed and freed even when one fails to write.
        while (pdev->output_stream->target)
            keep_first(&code, pdf_close_top_filter(&pdev->output_stream));
    }
    keep_first(&code, kdev_vector_close_file(pdev));
    // 18. A pdfmark destination past the last page.
    if (pdev->max_referred_page >= pdev->next_page + 1) {
        emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
        errprintf(pdev->memory, "ERROR: A pdfmark destination page %d points beyond the last page %d.\n",
                  pdev->max_referred_page, pdev->next_page);
    }
    psdf_release_params(pdev);
    pdf_release_params(pdev);
    // 19.
    return pdf_close_files(pdev, code);
}

}  // namespace corvane
