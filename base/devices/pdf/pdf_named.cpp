// Named objects: "{Name}" texts of pdfmark operands bound to COS objects.
// New names go into the current namespace (`local_named_objects`); lookups
// try it and then the document-wide dictionary, where "{Catalog}" and
// "{DocInfo}" live.  A name mentioned before it is defined becomes a
// generic object with a number (a forward reference), so that every
// mention refers to the same object whether or not it is ever defined.
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"

namespace corvane {

namespace {

// How far past the current page a page name may point.
constexpr std::int64_t pdf_max_page_ahead = 65536;

// The page number of "{Page<digits>}" (7 to 17 bytes), read from a
// bounded, NUL-terminated copy: 1 and the number, 0 when the name is not
// of that form, -15 when the number overflows an int.
int named_page_number(const kq_param_string* pname, int* ppage) {
    // The shortest match is one digit, as in "{Page1}" at 7 bytes; the longest is a sign and ten
    // digits at 17 bytes, which with the NUL exactly fills text[18].
    if (pname->size < 7 || pname->size > 17) return 0;
    char text[18];
    std::memcpy(text, pname->data, pname->size);
    text[pname->size] = 0;
    if (std::strncmp(text, "{Page", 5) != 0 || text[pname->size - 1] != '}') return 0;
    const char* p = text + 5;
    bool negative = false;
    // A minus sign is remembered and applied at the end, so "{Page-3}" yields -3. A sign without
    // digits is not a page name and returns 0, which lets the caller treat the text as an ordinary
    // name.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p == '}') return 0;
    long long value = 0;
    // The closing brace was checked above, so it ends the loop. The range test runs after each
    // digit, so value stays far below the limit of long long: 2147483648 is refused at its tenth
    // digit.
    for (; *p != '}'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return_error(kq_error_rangecheck);
    }
    *ppage = static_cast<int>(negative ? -value : value);
    return 1;
}

bool name_is(const kq_param_string* pname, const char* text) {
    const std::size_t n = std::strlen(text);
    return pname->size == n && std::memcmp(pname->data, text, n) == 0;
}

}  // namespace

// Looks up without ever creating an object. A malformed name gives kq_error_rangecheck and an
// absent one kq_error_undefined; pdf_refer_named depends on that difference. *ppco is set only on
// success.
int pdf_find_named(kx_device_pdf* pdev, const kq_param_string* pname, cos_object_t** ppco) {
    if (!pdf_objname_is_valid(pname->data, pname->size)) return_error(kq_error_rangecheck);
    const cos_value_t* pvalue = nullptr;
    if (pdev->local_named_objects)
        pvalue = cos_dict_find(pdev->local_named_objects, pname->data, pname->size);
    if (!pvalue && pdev->global_named_objects)
        pvalue = cos_dict_find(pdev->global_named_objects, pname->data, pname->size);
    // A local entry of a non-object kind still hides a global entry of the same name, because the
    // global dictionary is tried only when the local lookup finds nothing.
    if (!pvalue || (pvalue->kind != COS_VALUE_OBJECT && pvalue->kind != COS_VALUE_RESOURCE))
        return_error(kq_error_undefined);
    *ppco = pvalue->contents.object;
    return 0;
}

// Returns 0 when the name leads to an existing object or a page, 1 when a forward reference was
// just created for it, and a negative code on error. Page names never become forward references.
int pdf_refer_named(kx_device_pdf* pdev, const kq_param_string* pname, cos_object_t** ppco) {
    int code = pdf_find_named(pdev, pname, ppco);
    if (code != kq_error_undefined) return code;
    int page_number = 0;
    code = named_page_number(pname, &page_number);
    if (code < 0) return code;
    if (code == 0) {
        // next_page is one less than the number of the current page. With next_page at 4,
        // "{ThisPage}" is 5, "{NextPage}" is 6 and "{PrevPage}" is 4; on the first page
        // "{PrevPage}" comes to 0 and is undefined.
        int offset = -1;
        if (name_is(pname, "{ThisPage}")) offset = 1;
        else if (name_is(pname, "{NextPage}")) offset = 2;
        else if (name_is(pname, "{PrevPage}")) offset = 0;
        if (offset < 0) {
            code = pdf_create_named(pdev, pname, &cos_generic_procs, ppco, 0);
            return code < 0 ? code : 1;
        }
        page_number = pdev->next_page + offset;
        if (page_number <= 0) return_error(kq_error_undefined);
        char text[18];
        const int n = std::snprintf(text, sizeof text, "{Page%d}", page_number);
        if (n > 0 && n < static_cast<int>(sizeof text)) {
            const kq_param_string pn{reinterpret_cast<const std::uint8_t*>(text),
                                     static_cast<std::uint32_t>(n), 0};
            // The relative name is rewritten as "{Page5}" and looked up once more, so an object
            // bound explicitly to that name wins over the page table, just as it does when the
            // text is written out in full.
            code = pdf_find_named(pdev, &pn, ppco);
            if (code != kq_error_undefined) return code;
        }
    }
    // A page table reaching far past the pages drawn would be made for a
    // name alone: such a page cannot be numbered.
    if (page_number > std::int64_t{pdev->next_page} + pdf_max_page_ahead)
        return_error(kq_error_rangecheck);
    // This must precede the read of pages[]: a number that yields no id stops here instead of
    // becoming an index. Page numbers start at 1 and the table at 0, hence the subtraction.
    if (pdf_page_id(pdev, page_number) <= 0) return_error(kq_error_rangecheck);
    *ppco = pdev->pages[page_number - 1].Page;
    return 0;
}

// Since the lookup goes through pdf_refer_named, an unknown name leaves a generic forward
// reference in the namespace even though the call then fails with kq_error_typecheck, unless
// cotype is itself the generic kind.
int pdf_get_named(kx_device_pdf* pdev, const kq_param_string* pname, const cos_kind_procs* cotype,
                  cos_object_t** ppco) {
    const int code = pdf_refer_named(pdev, pname, ppco);
    if (code < 0) return code;
    if ((*ppco)->kind_procs != cotype) return_error(kq_error_typecheck);
    return code;
}

// The id selects the numbering: -1 leaves the object without a number (stored as 0), 0 draws a
// fresh number, and other values are taken as given. With a null pname the object is entered in no
// dictionary, so *ppco is the only handle to it.
int pdf_create_named(kx_device_pdf* pdev, const kq_param_string* pname,
                     const cos_kind_procs* cotype, cos_object_t** ppco, std::int64_t id) {
    cos_object_t* pco = cos_object_alloc(pdev, "pdf_create_named");
    if (!pco) return_error(kq_error_vmerror);
    if (cotype != &cos_generic_procs) cos_become(pco, cotype);
    pco->object_number = id == -1 ? 0 : id == 0 ? pdf_obj_ref(pdev) : id;
    if (pname) {
        cos_value_t value;
        const int code = cos_dict_put(pdev->local_named_objects, pname->data, pname->size,
                                      cos_object_value(&value, pco));
        // The object is not in the dictionary at this point, so it has to be freed here, and *ppco
        // stays untouched.
        if (code < 0) {
            cos_free(pco, "pdf_create_named");
            return code;
        }
    }
    *ppco = pco;
    return 0;
}

int pdf_create_named_dict(kx_device_pdf* pdev, const kq_param_string* pname, cos_dict_t** ppcd,
                          std::int64_t id) {
    return pdf_create_named(pdev, pname, &cos_dict_procs, ppcd, id);
}

// Defines a name. The result is 1 for a new object and 0 when an earlier mention had already
// created it; a null pname always makes a new anonymous object.
int pdf_make_named(kx_device_pdf* pdev, const kq_param_string* pname, const cos_kind_procs* cotype,
                   cos_object_t** ppco, bool assign_id) {
    if (!pname) {
        const int code = pdf_create_named(pdev, nullptr, cotype, ppco, assign_id ? 0 : -1);
        return code < 0 ? code : 1;
    }
    cos_object_t* pco;
    const int code = pdf_refer_named(pdev, pname, &pco);
    if (code < 0) return code;
    // Only a generic object is still open to definition. One that already has a kind was defined
    // before, and a second definition is refused rather than replacing it.
    if (pco->kind_procs != &cos_generic_procs) return_error(kq_error_rangecheck);
    if (assign_id && pco->object_number == 0) pco->object_number = pdf_obj_ref(pdev);
    // The object changes kind in place, so pointers and "n 0 R" references handed out while it was
    // a forward reference now lead to the definition.
    cos_become(pco, cotype);
    *ppco = pco;
    return code;
}

int pdf_make_named_dict(kx_device_pdf* pdev, const kq_param_string* pname, cos_dict_t** ppcd,
                        bool assign_id) {
    return pdf_make_named(pdev, pname, &cos_dict_procs, ppcd, assign_id);
}

// Finds the next "{name}" in [scan, end), sets *pchars to its opening brace and returns the
// position just after its closing brace. When none is left, *pchars and the result are both end
// and *ppco is null. Scanning has a side effect: an unknown name becomes a forward reference.
const std::uint8_t* pdfmark_next_object(const std::uint8_t* scan, const std::uint8_t* end,
                                        const std::uint8_t** pchars, cos_object_t** ppco,
                                        kx_device_pdf* pdev) {
    for (;;) {
        const std::uint8_t* left;
        int code = pdf_scan_token(&scan, end, &left);
        if (code == 0) break;
        if (code < 0) {
            ++scan;   // past the malformed byte
            continue;
        }
        if (left[0] != '{') continue;
        // The token scan may have stopped anywhere after the brace, so go back to it and let the
        // composite scan take the whole braced text.
        scan = left;
        code = pdf_scan_token_composite(&scan, end, &left);
        if (code <= 0) {
            if (code == 0 || scan >= end) break;
            ++scan;
            continue;
        }
        const kq_param_string name{left, static_cast<std::uint32_t>(scan - left), 0};
        cos_object_t* pco;
        code = pdf_refer_named(pdev, &name, &pco);
        // A name that fails to resolve, such as "{PrevPage}" on the first page, is passed over,
        // and the search goes on behind it. The caller then sees it as plain text.
        if (code == 0 || code == 1) {
            *pchars = left;
            *ppco = pco;
            return scan;
        }
    }
    *pchars = end;
    *ppco = nullptr;
    return end;
}

// Works in two passes, one to measure and one to write. With {a} as object 12, "/A {a}" measures 3
// bytes of text plus 8 for " 12 0 R ", so 11 bytes are allocated and filled.
int pdf_replace_names(kx_device_pdf* pdev, const kq_param_string* from, kq_param_string* to) {
    const std::uint8_t* const start = from->data;
    const std::uint8_t* const end = start + from->size;
    std::size_t size = 0;
    bool any = false;
    char ref[32];
    for (const std::uint8_t* scan = start; scan < end;) {
        const std::uint8_t* sname;
        cos_object_t* pco;
        const std::uint8_t* next = pdfmark_next_object(scan, end, &sname, &pco, pdev);
        // sname is the start of the name, or end when there is none, so this counts the plain text
        // before a name and also the tail after the last one.
        size += static_cast<std::size_t>(sname - scan);
        if (pco) {
            size += static_cast<std::size_t>(std::snprintf(
                ref, sizeof ref, " %ld 0 R ", static_cast<long>(pco->object_number)));
            any = true;
        }
        scan = next;
    }
    // Without names the result shares the input's bytes, so it lives no longer than they do.
    // Otherwise it is a new string from output_memory. The persistent field is 1 either way and
    // does not tell the two apart.
    if (!any) {
        *to = *from;
        to->persistent = 1;
        return 0;
    }
    // Replacement can lengthen the text: "{a}" has 3 bytes, while the shortest reference, " 1 0 R
    // ", has 7. The sum is therefore kept in size_t and checked before it is narrowed to 32 bits.
    if (size > UINT32_MAX) return_error(kq_error_limitcheck);
    auto* out = kq_alloc_string(pdev->output_memory, static_cast<std::uint32_t>(size),
                                "pdf_replace_names");
    if (!out) return_error(kq_error_vmerror);
    std::size_t len = 0;
    // The second pass meets the same names as the first, now all defined.
    for (const std::uint8_t* scan = start; scan < end;) {
        const std::uint8_t* sname;
        cos_object_t* pco;
        const std::uint8_t* next = pdfmark_next_object(scan, end, &sname, &pco, pdev);
        std::size_t n = static_cast<std::size_t>(sname - scan);
        // The buffer holds exactly the measured size with no room for a NUL, so each copy is cut
        // to the space that remains.
        if (n > size - len) n = size - len;
        std::memcpy(out + len, scan, n);
        len += n;
        if (pco) {
            const int r = std::snprintf(ref, sizeof ref, " %ld 0 R ",
                                        static_cast<long>(pco->object_number));
            n = static_cast<std::size_t>(r) < size - len ? static_cast<std::size_t>(r) : size - len;
            std::memcpy(out + len, ref, n);
            len += n;
        }
        scan = next;
    }
    to->data = out;
    to->size = static_cast<std::uint32_t>(len);
    to->persistent = 1;
    return 0;
}

// Succeeds only when the record carries the named-object mark and points back to this very object;
// otherwise nothing changes and the namespace keeps the object.
bool pdf_named_image_to_resource(cos_object_t* pco) {
    pdf_resource_t* pres = pco->resource;
    if (!pres || pres->named != pdf_resource_named_object || pres->object != pco) return false;
    pres->named = 1;   // still kept and not written in bulk, now owned
    return true;
}

// Looks only in the current namespace and, unlike pdf_refer_named, creates nothing for an unknown
// name.
bool pdf_name_has_open_image(const kx_device_pdf* pdev, const kq_param_string* pname) {
    if (!pname || !pname->data || !pdev->local_named_objects) return false;
    const cos_value_t* v = cos_dict_find(pdev->local_named_objects, pname->data, pname->size);
    return v && (v->kind == COS_VALUE_OBJECT || v->kind == COS_VALUE_RESOURCE) &&
           v->contents.object->image_open_flag;
}

bool pdf_namespace_has_open_image(const kx_device_pdf* pdev) {
    if (!pdev->local_named_objects) return false;
    for (const cos_element_t* e = pdev->local_named_objects->elements; e; e = e->next) {
        const auto* pcde = static_cast<const cos_dict_element_t*>(e);
        if ((pcde->value.kind == COS_VALUE_OBJECT || pcde->value.kind == COS_VALUE_RESOURCE) &&
            pcde->value.contents.object->image_open_flag)
            return true;
    }
    return false;
}

namespace {

// The named images of a namespace about to be freed go to their resource
// records; every name for them is cleared, so the namespace frees none.
void hand_over_named_images(cos_dict_t* pcd) {
    for (cos_element_t* e = pcd->elements; e; e = e->next) {
        auto* pcde = static_cast<cos_dict_element_t*>(e);
        if (pcde->value.kind != COS_VALUE_OBJECT && pcde->value.kind != COS_VALUE_RESOURCE)
            continue;
        cos_object_t* pco = pcde->value.contents.object;
        if (!pdf_named_image_to_resource(pco)) continue;
        // Starting at e is enough: an earlier entry for the same object would have triggered the
        // handover itself. The entries stay in the list, but as strings they no longer lead the
        // deletion that follows to the object.
        for (cos_element_t* f = e; f; f = f->next) {
            auto* other = static_cast<cos_dict_element_t*>(f);
            if ((other->value.kind == COS_VALUE_OBJECT || other->value.kind == COS_VALUE_RESOURCE) &&
                other->value.contents.object == pco)
                cos_c_string_value(&other->value, "null");
        }
    }
}

}  // namespace

// Saves the current dictionary and then the image stack, and pdf_pop_namespace takes them back in
// reverse. The new pair is installed only after both allocations succeed, so a failure leaves the
// current namespace in force.
int pdf_push_namespace(kx_device_pdf* pdev) {
    cos_value_t v;
    int code = cos_array_add(pdev->namespace_stack, cos_object_value(&v, pdev->local_named_objects));
    if (code < 0) return code;
    code = cos_array_add(pdev->namespace_stack, cos_object_value(&v, pdev->ni_stack));
    if (code < 0) {
        cos_array_unadd(pdev->namespace_stack, &v);
        return code;
    }
    cos_dict_t* local = cos_dict_alloc(pdev, "pdf_push_namespace(local_named_objects)");
    cos_array_t* ni = cos_array_alloc(pdev, "pdf_push_namespace(NI_stack)");
    if (!local || !ni) {
        if (local) cos_free(local, "pdf_push_namespace(local_named_objects)");
        if (ni) cos_free(ni, "pdf_push_namespace(NI_stack)");
        // Two values were pushed, so two must come off; otherwise a later pop would restore a
        // namespace that was never left.
        cos_array_unadd(pdev->namespace_stack, &v);
        cos_array_unadd(pdev->namespace_stack, &v);
        return_error(kq_error_vmerror);
    }
    pdev->local_named_objects = local;
    pdev->ni_stack = ni;
    return 0;
}

// Fails without touching the current namespace when nothing is saved; pdf_write_named_objects uses
// that failure as the end of its loop.
int pdf_pop_namespace(kx_device_pdf* pdev) {
    cos_value_t nis;
    cos_value_t nos;
    int code = cos_array_unadd(pdev->namespace_stack, &nis);
    if (code < 0) return code;
    code = cos_array_unadd(pdev->namespace_stack, &nos);
    if (code < 0) {
        // Put the image stack back, so that the saved values stay in pairs.
        cos_array_add(pdev->namespace_stack, &nis);
        return code;
    }
    // The namespace's numbered objects have been written by now (a
    // namespace is written before it is popped); they go with it rather
    // than stay behind unreachable.
    // The named-image stack refers to objects of the namespace: it goes first.
    cos_free(pdev->ni_stack, "pdf_pop_namespace(NI_stack)");
    // Must come before the objects are deleted, or resource records would be left pointing at
    // freed images.
    hand_over_named_images(pdev->local_named_objects);
    cos_dict_objects_delete(pdev->local_named_objects);
    cos_free(pdev->local_named_objects, "pdf_pop_namespace(local_named_objects)");
    pdev->local_named_objects = nos.contents.object;
    pdev->ni_stack = nis.contents.object;
    return 0;
}

namespace {

int write_named_object(void* client_data, const std::uint8_t*, std::uint32_t,
                       const cos_value_t* v) {
    auto* pdev = static_cast<kx_device_pdf*>(client_data);
    if (v->kind != COS_VALUE_OBJECT && v->kind != COS_VALUE_RESOURCE) return 0;
    cos_object_t* pco = v->contents.object;
    // An object numbered 0 cannot be the target of a reference, and the flag keeps an object bound
    // to two names from being written twice.
    if (!pco->object_number || pco->written_flag) return 0;
    if (pco->kind_procs == &cos_generic_procs) {
        // Referred to, never defined: a null object keeps the references valid.
        pdf_open_separate(pdev, pco->object_number, 5);
        stream_puts(pdev->output_stream, "null\n");
        pco->written_flag = 1;
        return pdf_end_separate(pdev, 5);
    }
    return cos_write_object(pco, pdev, 5);
}

struct named_write_state {
    kx_device_pdf* pdev;
    int first_error;
};

// Returns 0 even after a failure, so that one bad object does not keep the rest from being
// written. Only the first error is kept: results of 0, -12 and -15 leave -12.
int write_named_object_keep(void* client_data, const std::uint8_t* key, std::uint32_t size,
                            const cos_value_t* v) {
    auto* st = static_cast<named_write_state*>(client_data);
    const int code = write_named_object(st->pdev, key, size, v);
    if (code < 0 && st->first_error >= 0) st->first_error = code;
    return 0;
}

int write_named_dict(kx_device_pdf* pdev, const cos_dict_t* pcd) {
    named_write_state st{pdev, 0};
    cos_dict_forall(pcd, &st, write_named_object_keep);
    return st.first_error;
}

}  // namespace

// pdf_pop_namespace deletes objects without writing them, so a caller that pops a namespace itself
// must call this first.
int pdf_write_namespace(kx_device_pdf* pdev, const cos_dict_t* pcd) { return write_named_dict(pdev, pcd); }

// Unwinds from the innermost namespace outwards, writing each one before the pop destroys it.
// Errors do not stop the work; the first is returned at the end.
int pdf_write_named_objects(kx_device_pdf* pdev) {
    int code = 0;
    auto keep = [&code](int c) {
        if (c < 0 && code >= 0) code = c;
    };
    for (;;) {
        cos_dict_t* local = pdev->local_named_objects;
        // The outermost local dictionary may be the global one itself, which is left for the
        // single write after the loop.
        if (local && local != pdev->global_named_objects) {
            keep(write_named_dict(pdev, local));
        }
        if (pdf_pop_namespace(pdev) < 0) break;
    }
    keep(write_named_dict(pdev, pdev->global_named_objects));
    return code;
}

}  // namespace corvane
