// pdfmark requests of the PDF writer: document structure that drawing
// cannot produce (annotations and links, outlines, article threads, named
// destinations, document information and view, page labels), and named
// objects, forms and PostScript pass-through built piece by piece.
//
// A request is the value of the "pdfmark" device parameter: an array of
// strings holding the operands, then the current transformation matrix as
// text, then the operator name.  `pdfmark_process` finds the operator in
// `mark_names` and runs it; the operators build COS objects that the page
// and document writers output later.
#pragma once

#include <cstdint>

#include "base/devices/pdf/cos.h"
#include "base/geom/fixed.h"
#include "base/geom/matrix.h"
#include "base/param/param_list.h"

namespace corvane {

// ---- Article threads ------------------------------------------------------------

struct pdf_bead_t {
    std::int64_t id;             // object number of the bead
    std::int64_t article_id;     // the thread's object number
    std::int64_t prev_id, next_id;
    std::int64_t page_id;        // 0 when unknown
    kq_rect rect;                // default space
};

struct pdf_article_t {
    pdf_article_t* next;
    cos_dict_t* contents;        // the thread information; its number is the thread's
    pdf_bead_t first;
    pdf_bead_t last;
};
static_assert(std::is_trivially_copyable_v<pdf_article_t>);
extern const kq_struct_type_t st_pdf_article;   // "pdf_article_t"

// ---- Operators -------------------------------------------------------------------

using pdfmark_proc_t = int (*)(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                               const kq_matrix* pctm, const kq_param_string* objname);

// Option bits of an operator.
enum : int {
    PDFMARK_NAMEABLE = 1,     // "/_objdef" {name} may name the object
    PDFMARK_ODD_OK = 2,       // an odd operand count is allowed
    PDFMARK_KEEP_NAME = 4,    // the first operand is not name-substituted
    PDFMARK_NO_REFS = 8,      // no operand is name-substituted
    PDFMARK_TRUECTM = 16,     // the matrix is passed as given
};

struct pdfmark_name {
    const char* mname;
    pdfmark_proc_t proc;
    int options;
};
// The 42 operators, ended by a null name.
extern const pdfmark_name mark_names[];

// Runs one request; an operator not in the table is ignored (0).
int pdfmark_process(kx_device_pdf* pdev, const kq_param_string_array* pma);

// ---- Supporting operations -------------------------------------------------------

// 1 when the string's bytes are exactly the text.
int pdf_key_eq(const kq_param_string* pcs, const char* str);
// 1 and the value of the first pair (keys at even positions) whose key is
// `key`, else 0 and an empty string.
int pdfmark_find_key(const char* key, const kq_param_string* pairs, std::uint32_t count,
                     kq_param_string* pstr);
// 0 and the number; -13 for a text over 20 bytes, -15 when it is not an int.
int pdfmark_scan_int(const kq_param_string* pstr, int* pvalue);
int pdfmark_put_pair(cos_dict_t* pcd, const kq_param_string* pair);
int pdfmark_put_c_pair(cos_dict_t* pcd, const char* key, const kq_param_string* pvalue);
// -15 for an odd count; else each pair in order, stopping at the first failure.
int pdfmark_put_pairs(cos_dict_t* pcd, const kq_param_string* pairs, std::uint32_t count);
// The 1-based page a "/Page" value names (none: the current page; "/Next",
// "/Prev"; a number; 0 when unreadable); raises max_referred_page.
int pdfmark_page_number(kx_device_pdf* pdev, const kq_param_string* pnstr);

// ---- At document close -------------------------------------------------------------

// Writes the deepest open outline level's last item and closes the level.
int pdfmark_close_outline(kx_device_pdf* pdev);
// Writes a thread's first and last beads, linked in a ring, and the thread.
int pdfmark_write_article(kx_device_pdf* pdev, const pdf_article_t* part);
// Flushes the pending page label.
int pdfmark_end_pagelabels(kx_device_pdf* pdev);

// ---- Object, form and pass-through operators (pdf_mark_objects.cpp) -------------------

int pdfmark_PS(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_BP(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_EP(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_SP(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_OBJ(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_PUT(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_PUTDICT(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_PUTINTERVAL(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_PUTSTREAM(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_APPEND(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_CLOSE(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_NamespacePush(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_NamespacePop(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);
int pdfmark_NI(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*, const kq_param_string*);

// Leaves every substream still open (forms begun by BP and never ended),
// their names freed; the first failure.  At page end and document close.
int pdfmark_abandon_forms(kx_device_pdf* pdev);
// Begins a form: the page opened, an XObject substream entered with its
// /Resources dictionary, the resource named and used nowhere yet.
int start_XObject(kx_device_pdf* pdev, int unused, cos_stream_t** ppcs);
// Gives a finished form its name (none: it is numbered, or replaced by an
// equal one, and written at once); *ppres may become that equal resource.
int pdfmark_bind_named_object(kx_device_pdf* pdev, const kq_param_string* objname,
                              pdf_resource_t** ppres);
// 1 for a literal string "(...)"; else 0 after the "bad PS passthrough" message.
int ps_source_ok(const kq_memory_t* mem, const kq_param_string* psource);
// The string without its parentheses, then "\n"; its length minus one.
int pdfmark_write_ps(stream* s, const kq_param_string* psource);

}  // namespace corvane
