// Resources of the PDF writer: everything a page refers to by name (colour
// spaces, graphics states, patterns, shadings, images and forms, fonts) and
// every shared object written once (glyph procedures, font descriptors,
// groups, soft masks, functions, page contents in the PostScript mode).
//
// A resource owns a COS object, lives in one of 16 hash chains of its type
// (chosen from the graphics-library id it was made from), carries its name
// "R" + object number and a bit set of the pages and substreams that use
// it.  Resources are found again by id, shared when an equal object exists
// already, and written into the asides file at page end, when memory is
// tight, or at close.
#include <cstdio>
#include <cstring>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/devices/pdf/cos.h"
#include "base/devices/pdf/pdf_colorspace.h"
#include "base/devices/pdf/pdf_font.h"
#include "base/devices/pdf/pdf_image_writer.h"
#include "base/devices/pdf/pdf_pattern.h"
#include "base/devices/pdf/pdf_text.h"
#include "base/devices/pdf/pdf_text_seam.h"
#include "base/param/param_print.h"
#include "base/stream/stream_print.h"

namespace corvane {

// Puts each new resource record on two singly linked lists at once: one through `next`, normally a
// hash chain of its type, and the device-wide last_resource list through `prev`, newest first.
// Lookups, sharing and page dictionaries walk the chains, while the final freeing walks
// last_resource. A record can outlive its COS object and can leave its chain long before it is
// freed, so walkers test `object` for null. Two bulk operations borrow `next` as a mark by
// pointing a record at itself. Numbers may be given late: an object numbered -1 is neither listed
// for a page nor written by the bulk writer.
const kq_struct_type_t st_pdf_resource = kq_make_struct_type<pdf_resource_t>("pdf_resource_t");

// Indexed by resource type, in step with the structure table below. A null entry means
// pdf_begin_resource writes no dictionary opening for that type.
const char* const pdf_resource_type_names[NUM_RESOURCE_TYPES] = {
    "/ColorSpace", "/ExtGState", "/Pattern", "/Shading", "/XObject", nullptr, "/Font",
    nullptr,       "/Font",      "/CMap",    "/FontDescriptor", "/Group", "/Mask", nullptr,
    nullptr,
};

// The type-specific records of the later resource kinds begin with a
// pdf_resource_t; until they exist those types use the common record.
const kq_struct_type_t* const pdf_resource_type_structs[NUM_RESOURCE_TYPES] = {
    &st_pdf_color_space, &st_pdf_resource, &st_pdf_pattern, &st_pdf_resource, &st_pdf_x_object,
    &st_pdf_resource, &st_pdf_font_resource, &st_pdf_char_proc, &st_pdf_font_resource, &st_pdf_resource,
    &st_pdf_resource, &st_pdf_resource, &st_pdf_resource, &st_pdf_resource, &st_pdf_resource,
};

namespace {

// Types at or past the end of the tables share the rt_other chains, so any index made here is
// valid for both tables and for pdev->resources.
int pdf_chain_type(int rtype) { return rtype >= NUM_RESOURCE_TYPES ? rt_other : rtype; }

// Adding rid / 16 spreads ids that are multiples of 16, which would otherwise share chain 0: 16
// gives 17 & 15 = 1, and 32 gives 34 & 15 = 2. The mask keeps the result in 0 to 15.
int pdf_chain_index(std::uint64_t rid) { return static_cast<int>((rid + rid / 16) & 15); }

// Unlinks `pres` from whichever chain of the type holds it.
void pdf_unlink_from_chain(kx_device_pdf* pdev, pdf_resource_t* pres, int rtype) {
    // Looks through all the chains of the type instead of computing one from the rid, so it does
    // not depend on the record's rid. A record that is in none of them is left as it is.
    for (pdf_resource_t*& head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t** pp = &head; *pp; pp = &(*pp)->next) {
            if (*pp == pres) {
                *pp = pres->next;
                pres->next = nullptr;
                return;
            }
        }
    }
}

void pdf_unlink_from_all(kx_device_pdf* pdev, pdf_resource_t* pres) {
    // Walking the address of each link lets the newest record, held by last_resource itself, be
    // removed like any other. The search is linear in the number of resources.
    for (pdf_resource_t** pp = &pdev->last_resource; *pp; pp = &(*pp)->prev) {
        if (*pp == pres) {
            *pp = pres->prev;
            return;
        }
    }
}

void pdf_free_record(kx_device_pdf* pdev, pdf_resource_t* pres, const char* cname) {
    // The object may already be gone, freed after writing or handed over to the named objects.
    // Neither list is touched here, so the caller must see that no link to the record stays in
    // use.
    if (pres->object) {
        cos_free(pres->object, cname);
        pres->object = nullptr;
    }
    kq_free_object(pdev->memory, pres, cname);
}

}  // namespace

// Returns the address of the chain head, not the head, so that callers can insert or move a record
// to the front.
pdf_resource_t** pdf_resource_chain(kx_device_pdf* pdev, int rtype, std::uint64_t rid) {
    return &pdev->resources[pdf_chain_type(rtype)][pdf_chain_index(rid)];
}

// An id of 0 takes a new object number; another value is adopted as it stands. Number and name are
// set together, so the name R12 in page content goes with object 12. The record must already have
// its object.
std::int64_t pdf_reserve_object_id(kx_device_pdf* pdev, pdf_resource_t* pres, std::int64_t id) {
    if (id == 0) id = pdf_obj_ref(pdev);
    pres->object->object_number = id;
    std::snprintf(pres->rname, sizeof pres->rname, "R%ld", static_cast<long>(id));
    return id;
}

// Needs a record whose object has not been freed; gives -1 while no number is reserved.
std::int64_t pdf_resource_id(const pdf_resource_t* pres) { return pres->object->object_number; }

// A negative id leaves the object unnumbered with an empty name, to be numbered later, for example
// by pdf_substitute_resource; 0 reserves a new number and a positive id is one the caller already
// holds. Both allocations are done before anything is linked, so a failure leaves the lists
// unchanged.
int pdf_alloc_aside(kx_device_pdf* pdev, pdf_resource_t** plist, const kq_struct_type_t* pst,
                    pdf_resource_t** ppres, std::int64_t id) {
    if (!pst) pst = &st_pdf_resource;
    kq_memory_t* mem = pdev->memory;
    auto* pres = static_cast<pdf_resource_t*>(kq_alloc_struct(mem, pst, "pdf_alloc_aside(resource)"));
    if (!pres) return_error(kq_error_vmerror);
    // Clears the size given by the structure type, not just the common part, so fields of a longer
    // record such as a pattern's substitute start out null.
    std::memset(static_cast<void*>(pres), 0, pst->ssize);
    cos_object_t* object = cos_object_alloc(pdev, "pdf_alloc_aside(object)");
    if (!object) {
        kq_free_object(mem, pres, "pdf_alloc_aside(resource)");
        return_error(kq_error_vmerror);
    }
    pres->object = object;
    object->resource = pres;
    if (id < 0) {
        object->object_number = -1;
        pres->rname[0] = 0;
    } else {
        pdf_reserve_object_id(pdev, pres, id);
    }
    pres->next = *plist;
    *plist = pres;
    pres->prev = pdev->last_resource;
    pdev->last_resource = pres;
    pres->rid = 0;
    pres->named = 0;
    pres->global = 0;
    // A new resource counts at once as used by the current page or substream, so
    // pdf_store_page_resources lists it without a further mark.
    pres->where_used = pdev->used_mask;
    *ppres = pres;
    return 0;
}

// The chain is picked from the rid, and the rid is stored afterwards because pdf_alloc_aside
// resets it to 0. The two must agree, or pdf_find_resource_by_kq_id would search the wrong chain.
int pdf_alloc_resource(kx_device_pdf* pdev, int rtype, std::uint64_t rid, pdf_resource_t** ppres,
                       std::int64_t id) {
    const int t = pdf_chain_type(rtype);
    const int code = pdf_alloc_aside(pdev, pdf_resource_chain(pdev, t, rid),
                                     pdf_resource_type_structs[t], ppres, id);
    if (code < 0) return code;
    (*ppres)->rid = rid;
    return 0;
}

// Opens the separate object first, as its number becomes the resource's number. On success it
// stays open and the caller ends it with the same kind; on failure it is ended here.
int pdf_begin_aside(kx_device_pdf* pdev, pdf_resource_t** plist, const kq_struct_type_t* pst,
                    pdf_resource_t** ppres, int kind) {
    const std::int64_t id = pdf_begin_separate(pdev, kind);
    const int code = pdf_alloc_aside(pdev, plist, pst, ppres, id);
    if (code < 0) pdf_end_separate(pdev, kind);
    return code;
}

int pdf_begin_resource_body(kx_device_pdf* pdev, int rtype, std::uint64_t rid,
                            pdf_resource_t** ppres) {
    const int t = pdf_chain_type(rtype);
    // The kind passed on is the caller's rtype, not the folded t, so a type past the tables still
    // reaches pdf_begin_separate unchanged.
    const int code = pdf_begin_aside(pdev, pdf_resource_chain(pdev, t, rid),
                                     pdf_resource_type_structs[t], ppres, rtype);
    if (code < 0) return code;
    (*ppres)->rid = rid;
    return 0;
}

// For a type with a name, the caller receives an open dictionary to continue and close: a font
// numbered 12 starts as <</Type/Font/Name/R12. For the others nothing is written and the caller
// supplies the opening too.
int pdf_begin_resource(kx_device_pdf* pdev, int rtype, std::uint64_t rid, pdf_resource_t** ppres) {
    const int code = pdf_begin_resource_body(pdev, rtype, rid, ppres);
    if (code < 0) return code;
    const char* name = rtype < NUM_RESOURCE_TYPES ? pdf_resource_type_names[rtype] : nullptr;
    if (name) {
        stream* s = pdev->output_stream;
        pprints1(s, "<</Type%s", name);
        pprintld1(s, "/Name/R%ld", static_cast<long>(pdf_resource_id(*ppres)));
    }
    return 0;
}

// A hit moves to the front of its chain, so the order of a chain changes during lookups, and code
// walking that chain must not call this in its loop. If several records share a rid, the one
// nearest the front is returned.
pdf_resource_t* pdf_find_resource_by_kq_id(kx_device_pdf* pdev, int rtype, std::uint64_t rid) {
    pdf_resource_t** head = pdf_resource_chain(pdev, rtype, rid);
    for (pdf_resource_t** pp = head; *pp; pp = &(*pp)->next) {
        pdf_resource_t* pres = *pp;
        if (pres->rid != rid) continue;
        if (pp != head) {
            // Recently used resources are found first next time.
            *pp = pres->next;
            pres->next = *head;
            *head = pres;
        }
        return pres;
    }
    return nullptr;
}

// The chain depends on the rid, not on the object number, so every chain of the type has to be
// searched.
pdf_resource_t* pdf_find_resource_by_resource_id(kx_device_pdf* pdev, int rtype, std::int64_t id) {
    for (pdf_resource_t* head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t* pres = head; pres; pres = pres->next) {
            if (pres->object && pres->object->object_number == id) return pres;
        }
    }
    return nullptr;
}

// The test for callers to whom equality of the COS objects is enough.
int nocheck(kx_device_pdf*, pdf_resource_t*, pdf_resource_t*) { return 1; }

// Returns 1 with *ppres changed to the first equal resource the test accepts, 0 with *ppres
// unchanged, or a negative error from either comparison. The candidate itself is normally in the
// chains already and is passed over.
int pdf_find_same_resource(kx_device_pdf* pdev, int rtype, pdf_resource_t** ppres,
                           pdf_resource_test_t test) {
    pdf_resource_t* pres = *ppres;
    cos_object_t* pco = pres->object;
    for (pdf_resource_t* head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t* other = head; other; other = other->next) {
            if (other == pres || !other->object) continue;
            // The equality procedure belongs to one kind of COS object, so objects of other kinds
            // are ruled out before it is called.
            if (other->object->kind_procs != pco->kind_procs) continue;
            int code = pco->kind_procs->equal(other->object, pco, pdev);
            if (code < 0) return code;
            if (!code) continue;
            code = test(pdev, pres, other);
            if (code < 0) return code;
            if (code) {
                *ppres = other;
                return 1;
            }
        }
    }
    return 0;
}

// Returns 0 when an equal resource replaced the candidate and 1 when the candidate was kept, the
// reverse of pdf_find_same_resource. After a 0 the old record has been freed, so the caller must
// use *ppres and drop other pointers to it.
int pdf_substitute_resource(kx_device_pdf* pdev, pdf_resource_t** ppres, int rtype,
                            pdf_resource_test_t test, bool write) {
    pdf_resource_t* pres = *ppres;
    pdf_resource_t* found = pres;
    const int code = pdf_find_same_resource(pdev, rtype, &found, test ? test : nocheck);
    if (code < 0) return code;
    if (code > 0) {
        // Cancelling works on the object and forgetting frees both object and record, so they must
        // run in this order.
        pdf_cancel_resource(pdev, pres, rtype);
        pdf_forget_resource(pdev, pres, rtype);
        *ppres = found;
        return 0;
    }
    // A resource that has its number keeps it: a second number would stay
    // reserved and never written.
    if (pres->object->object_number <= 0) pdf_reserve_object_id(pdev, pres, 0);
    // Without `write` the object stays pending, and a later pdf_write_resource_objects puts it out
    // under the number reserved above.
    if (write) {
        const int wcode = cos_write_object(pres->object, pdev, rtype);
        if (wcode < 0) return wcode;
        // Keeps the page-end pass from writing the object a second time.
        pres->object->written_flag = 1;
    }
    return 1;
}

// Makes a resource vanish from the output while its record stays linked: with no usage bits no
// page lists it, and an object flagged as written is skipped by pdf_write_resource_objects. An
// object that is already gone needs nothing more.
void pdf_cancel_resource(kx_device_pdf*, pdf_resource_t* pres, int rtype) {
    pres->where_used = 0;
    cos_object_t* pco = pres->object;
    if (!pco) return;
    pco->written_flag = 1;
    if ((rtype == rt_xobject || rtype == rt_other || rtype == rt_char_proc || rtype > rt_object) &&
        pco->kind_procs == &cos_stream_procs)
        cos_stream_release_pieces(pco);
    cos_release(pco, "pdf_cancel_resource");
}

// Both unlinkings read the record's links, so they come before the freeing. Pointers to the record
// held elsewhere are invalid afterwards.
void pdf_forget_resource(kx_device_pdf* pdev, pdf_resource_t* pres, int rtype) {
    pdf_unlink_from_all(pdev, pres);
    pdf_unlink_from_chain(pdev, pres, rtype);
    pdf_free_record(pdev, pres, "pdf_forget_resource");
}

// Each list is linked one way only, so unlinking records singly would search last_resource again
// for each. Two passes do it with one walk of each list. `cond` is called while the record is
// still in its chain and must not change that chain.
void pdf_drop_resources(kx_device_pdf* pdev, int rtype,
                        int (*cond)(kx_device_pdf*, pdf_resource_t*)) {
    // Unlink the chosen ones from their chains, marking each with a link
    // to itself; then free the marked records of the all-resources list.
    for (pdf_resource_t*& head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t** pp = &head; *pp;) {
            pdf_resource_t* pres = *pp;
            if (cond(pdev, pres)) {
                *pp = pres->next;
                // A record in a proper chain never links to itself, so the mark needs no field of
                // its own. It leaves `prev` intact for the second pass.
                pres->next = pres;
            } else {
                pp = &pres->next;
            }
        }
    }
    for (pdf_resource_t** pp = &pdev->last_resource; *pp;) {
        pdf_resource_t* pres = *pp;
        if (pres->next == pres) {
            *pp = pres->prev;
            // The record is off both lists by now, its chain in the first pass and this list just
            // above.
            pdf_free_record(pdev, pres, "pdf_drop_resources");
        } else {
            pp = &pres->prev;
        }
    }
}

// Writes what is pending for the type and frees nothing, so it can be called after every page. The
// first error ends the walk and is returned.
int pdf_write_resource_objects(kx_device_pdf* pdev, int rtype) {
    int code = 0;
    for (pdf_resource_t* head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t* pres = head; pres && code >= 0; pres = pres->next) {
            cos_object_t* pco = pres->object;
            // Named objects are held back here unless ForOPDFRead is set.
            if (!pco || pco->written_flag || (pres->named && !pdev->ForOPDFRead)) continue;
            // An object that never got a number is not referred to.
            if (pco->object_number <= 0) continue;
            code = cos_write_object(pco, pdev, rtype);
        }
        if (code < 0) break;
    }
    return code;
}

// Frees objects but not records: a record leaves its chain, so lookups no longer find it, yet
// remains on last_resource until pdf_free_all_resource_records. Named resources keep both object
// and chain.
int pdf_free_resource_objects(kx_device_pdf* pdev, int rtype) {
    for (pdf_resource_t*& head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t** pp = &head; *pp;) {
            pdf_resource_t* pres = *pp;
            if (pres->named) {
                pp = &pres->next;
                continue;
            }
            *pp = pres->next;
            pres->next = nullptr;
            if (pres->object) {
                cos_free(pres->object, "pdf_free_resource_objects");
                pres->object = nullptr;
            }
        }
    }
    return 0;
}

// The link to the next record is read after `proc` returns, so `proc` must neither free nor unlink
// the record it is given. The first error stops the walk.
int pdf_finish_resources(kx_device_pdf* pdev, int rtype,
                         int (*proc)(kx_device_pdf* pdev, pdf_resource_t* pres)) {
    for (pdf_resource_t* head : pdev->resources[pdf_chain_type(rtype)]) {
        for (pdf_resource_t* pres = head; pres; pres = pres->next) {
            const int code = proc(pdev, pres);
            if (code < 0) return code;
        }
    }
    return 0;
}

// An error in one type does not keep the others from being written or the memory from being freed;
// the first error is kept and returned at the end. Writing and finishing the font descriptors both
// need the objects, so they come before any freeing.
int pdf_write_and_free_all_resource_objects(kx_device_pdf* pdev) {
    int code = 0;
    for (int t = 0; t < NUM_RESOURCE_TYPES; ++t) {
        const int c = pdf_write_resource_objects(pdev, t);
        if (code >= 0 && c < 0) code = c;
    }
    const int c = pdf_finish_resources(pdev, rt_font_descriptor,
                                       pdf_release_FontDescriptor_components);
    if (code >= 0 && c < 0) code = c;
    // The objects go newest first, as at the document's end: an object may
    // hold another, older one as a value (an image its colour space), and
    // freeing the holder reads the held object's number.  Each resource to
    // go leaves its chain marked (next pointing to itself); resources kept
    // out of the chains by the caller stay.
    for (int t = 0; t < NUM_RESOURCE_TYPES; ++t) {
        for (pdf_resource_t*& head : pdev->resources[pdf_chain_type(t)]) {
            for (pdf_resource_t** pp = &head; *pp;) {
                pdf_resource_t* pres = *pp;
                if (pres->named) {
                    pp = &pres->next;
                    continue;
                }
                *pp = pres->next;
                pres->next = pres;
            }
        }
    }
    for (pdf_resource_t* pres = pdev->last_resource; pres; pres = pres->prev) {
        // Passes over records that were not marked above, such as named ones still in their
        // chains.
        if (pres->next != pres) continue;
        // The mark must be cleared because the record stays on last_resource: pdf_drop_resources
        // would later take a self-link for its own mark and free the record.
        pres->next = nullptr;
        if (pres->object) {
            cos_free(pres->object, "pdf_free_resource_objects");
            pres->object = nullptr;
        }
    }
    // The bitmap font that takes new glyphs went with the fonts: the next
    // glyph opens another.
    if (pdf_bitmap_fonts_t* pbfs = pdf_bitmap_fonts_of(pdev)) {
        pbfs->open_font = nullptr;
        pbfs->use_open_font = 0;
    }
    return code;
}

// Only chain 0 is reversed, which is where resources with rid 0 gather, since (0 + 0) & 15 is 0.
// Insertion at the front leaves them newest first, so reversing puts them in order of creation if
// no lookup has moved any.
void pdf_reverse_resource_chain(kx_device_pdf* pdev, int rtype) {
    pdf_resource_t*& head = pdev->resources[pdf_chain_type(rtype)][0];
    pdf_resource_t* prev = nullptr;
    while (head) {
        pdf_resource_t* next = head->next;
        head->next = prev;
        prev = head;
        head = next;
    }
    head = prev;
}

// Writes one dictionary for each listed type, naming the resources whose usage bits meet the
// current used_mask, and leaves its object number in the page record. After a write error the
// remaining types are still handled, and the first error is returned.
int pdf_store_page_resources(kx_device_pdf* pdev, pdf_page_t* page, bool clear_usage) {
    static const int types[] = {rt_color_space, rt_ext_gstate, rt_pattern,
                                rt_shading,     rt_xobject,    rt_font};
    int code = 0;
    for (const int t : types) {
        page->resource_ids[t] = 0;
        bool begun = false;
        for (pdf_resource_t* head : pdev->resources[t]) {
            for (pdf_resource_t* pres = head; pres; pres = pres->next) {
                if (!(pres->where_used & pdev->used_mask) || !pres->object ||
                    pres->object->object_number == -1)
                    continue;
                if (!begun) {
                    // Opened only at the first resource found, so a type the page does not use
                    // gets no empty dictionary and its id stays 0.
                    page->resource_ids[t] = pdf_begin_separate(pdev, t);
                    stream_puts(pdev->output_stream, "<<");
                    begun = true;
                }
                stream* s = pdev->output_stream;
                pprints1(s, "/%s\n", pres->rname);
                pprintld1(s, "%ld 0 R", static_cast<long>(pres->object->object_number));
                // Removes just the current bits: usage 13 with mask 4 becomes 9. Bits of other
                // pages or substreams survive.
                if (clear_usage) pres->where_used -= pres->where_used & pdev->used_mask;
            }
        }
        if (begun) {
            stream_puts(pdev->output_stream, ">>\n");
            pdf_end_separate(pdev, t);
            // The objects follow once the dictionary has been ended, so they do not land inside
            // it. Fonts are only listed here; pdf_write_and_free_all_resource_objects covers their
            // type as well.
            if (t != rt_font) {
                const int c = pdf_write_resource_objects(pdev, t);
                if (code >= 0 && c < 0) code = c;
            }
        }
    }
    page->procsets = pdev->procsets;
    return code;
}

// Counts the records still in chains, so resources whose objects were written and freed do not
// appear.
void pdf_print_resource_statistics(kx_device_pdf* pdev) {
    for (int t = 0; t < NUM_RESOURCE_TYPES; ++t) {
        int count = 0;
        for (pdf_resource_t* head : pdev->resources[t]) {
            for (pdf_resource_t* pres = head; pres; pres = pres->next) ++count;
        }
        errprintf(pdev->memory, "Resource type %d (%s) has %d instances.\n", t,
                  pdf_resource_type_names[t] ? pdf_resource_type_names[t] : "", count);
    }
}

void pdf_free_all_resource_records(kx_device_pdf* pdev) {
    while (pdf_resource_t* pres = pdev->last_resource) {
        // The link is taken before the record is freed, since it lives in the record.
        pdev->last_resource = pres->prev;
        // An object that became a named object belongs to the named-object
        // dictionary, which frees it.
        if (pres->named == pdf_resource_named_object) pres->object = nullptr;
        pdf_free_record(pdev, pres, "pdf_resource_t");
    }
    // The heads and links still point at freed records until this point, so nothing may look up a
    // resource between the loop above and this one.
    for (auto& chains : pdev->resources) {
        for (pdf_resource_t*& head : chains) head = nullptr;
    }
}

}  // namespace corvane
