// Named objects of the PDF writer: "{Name}" texts of pdfmark operands bound
// to COS objects in a document-wide dictionary and a stack of namespaces,
// page names resolved to page dictionaries, names rewritten into indirect
// references; and the token scanner those rewrites use.
#pragma once

#include <cstdint>

#include "base/devices/pdf/cos.h"
#include "base/param/param_list.h"

namespace corvane {

// ---- Tokens (pdf_scan.cpp) -------------------------------------------------------

// One token of [*pscan, end): 1 with its start in *ptoken and *pscan past
// it; 0 when only white space is left (both at end); -15 for a malformed
// token, *pscan then at the malformed token's first byte.
int pdf_scan_token(const std::uint8_t** pscan, const std::uint8_t* end,
                   const std::uint8_t** ptoken);
// One complete value: a token, or "<<", "[" or "{" with everything up to
// its matching close.  1 with the first token's start; 0 at the end of the
// text; -15 for an unmatched close, a value cut by the end of the text or a
// malformed token, *pscan then where the scan stopped.
int pdf_scan_token_composite(const std::uint8_t** pscan, const std::uint8_t* end,
                             const std::uint8_t** ptoken);
// At least two bytes, "{" first, and the first "}" is the last byte.
int pdf_objname_is_valid(const std::uint8_t* data, std::uint32_t size);
// 1 when the text, white space aside, is exactly one terminated literal
// string.
int pdf_is_one_literal_string(const std::uint8_t* data, std::uint32_t size);

// ---- Named objects (pdf_named.cpp) ----------------------------------------------------

// The local namespace, then the global one; -15 invalid name, -21 unknown.
int pdf_find_named(kx_device_pdf* pdev, const kq_param_string* pname, cos_object_t** ppco);
// 0 found (or a page), 1 a new forward reference; -15 invalid name or a
// page without an object number; -21 a relative page name before page 1.
int pdf_refer_named(kx_device_pdf* pdev, const kq_param_string* pname, cos_object_t** ppco);
// As pdf_refer_named; -20 when the object is not of kind `cotype`.
int pdf_get_named(kx_device_pdf* pdev, const kq_param_string* pname, const cos_kind_procs* cotype,
                  cos_object_t** ppco);
// A new object of the kind numbered by `id` (0 a new number, -1 none,
// else that number), entered into the local namespace under the name when
// there is one.  0 or -25.
int pdf_create_named(kx_device_pdf* pdev, const kq_param_string* pname,
                     const cos_kind_procs* cotype, cos_object_t** ppco, std::int64_t id);
int pdf_create_named_dict(kx_device_pdf* pdev, const kq_param_string* pname, cos_dict_t** ppcd,
                          std::int64_t id);
// Defines a name: 1 for an unnamed new object, else the resolution's 0 or
// 1; -15 when the name already has a kind.
int pdf_make_named(kx_device_pdf* pdev, const kq_param_string* pname, const cos_kind_procs* cotype,
                   cos_object_t** ppco, bool assign_id);
int pdf_make_named_dict(kx_device_pdf* pdev, const kq_param_string* pname, cos_dict_t** ppcd,
                        bool assign_id);
// The next name in braces that names an object: returns the position after
// it with *pchars at its "{" and *ppco the object; at the end of the text
// returns `end` with *pchars = end and *ppco = null.
const std::uint8_t* pdfmark_next_object(const std::uint8_t* scan, const std::uint8_t* end,
                                        const std::uint8_t** pchars, cos_object_t** ppco,
                                        kx_device_pdf* pdev);
// Every object name of `from` replaced by " %ld 0 R "; `to` is `from`
// itself when nothing was replaced, else a new string of output_memory
// ("pdf_replace_names").  0 or -25.
int pdf_replace_names(kx_device_pdf* pdev, const kq_param_string* from, kq_param_string* to);
// A named image's stream is its resource record's object but belongs to
// the named-object dictionary (pdf_resource_named_object).  When the
// dictionary lets it go, the record, which page resources and the search
// for equal images still read, takes it over and frees it with the other
// records.  True when `pco` was such a stream and is now the record's.
bool pdf_named_image_to_resource(cos_object_t* pco);
// An image begun under a pending name (NI) writes into the named object at
// its end.  Until then the object must stay: a request that would bind its
// name in the current namespace to another object (PS, EP), or pop the
// namespace that holds it, is refused.  True when `pname` names such an
// object in the current namespace.
bool pdf_name_has_open_image(const kx_device_pdf* pdev, const kq_param_string* pname);
// True when the current namespace holds an object an image is being written
// into.
bool pdf_namespace_has_open_image(const kx_device_pdf* pdev);
int pdf_push_namespace(kx_device_pdf* pdev);
// -15 when no namespace is pushed.
int pdf_pop_namespace(kx_device_pdf* pdev);
// The numbered, unwritten objects of one namespace dictionary, names never
// defined as null objects; the first failure, after writing all that can be.
int pdf_write_namespace(kx_device_pdf* pdev, const cos_dict_t* pcd);
// At document close: the numbered, unwritten objects of each namespace from
// the innermost out, popping as it goes, then the global ones; names that
// were referred to but never defined become null objects.  The first
// failure, after writing all that can be written.
int pdf_write_named_objects(kx_device_pdf* pdev);

}  // namespace corvane
