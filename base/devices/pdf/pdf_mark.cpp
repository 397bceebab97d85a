// pdfmark requests: the dispatcher and its operator table, and the
// document-structure operators — annotations and links, outlines, article
// threads, named destinations, document view and information, page tree and
// page entries, page labels — with what the document close needs of them.
//
// Operand values come from the job.  Every operand that can end up in the
// output is checked to be one well-formed value before anything is stored,
// and texts read into fixed buffers are bounded copies, so a request either
// stores PDF that parses or fails.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "base/core/diag.h"
#include "base/core/errors.h"
#include "base/core/lib_ctx.h"
#include "base/core/string_match.h"
#include "base/devices/pdf/pdf_mark.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/memory/memory.h"
#include "base/param/param_print.h"
#include "base/stream/stream.h"
#include "base/stream/stream_print.h"

namespace corvane {

// The allocator needs this descriptor when pdfmark_ARTICLE creates a new article record in the
// device's output memory.
const kq_struct_type_t st_pdf_article = kq_make_struct_type<pdf_article_t>("pdf_article_t");

namespace {

// How far past the current page a pdfmark may name a page: the page table
// is grown to reach it.
constexpr std::int64_t pdfmark_max_page_ahead = 65536;

const std::uint8_t* pm_bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// The result points at the caller's characters and copies nothing, so the text must outlive it.
// That matters for the local destination buffer in pdfmark_put_ao_pairs.
kq_param_string pm_string(const char* s) {
    return kq_param_string{pm_bytes(s), static_cast<std::uint32_t>(std::strlen(s)), 1};
}

// A NUL-terminated copy of at most `cap` - 1 bytes; false when longer.
bool pm_copy(char* buf, std::size_t cap, const kq_param_string* pstr) {
    // One byte is kept back for the terminator: a 24-byte buffer takes 23 bytes of text and
    // refuses 24.
    if (pstr->size >= cap) return false;
    // An empty operand may carry a null data pointer, which must not be handed to memcpy.
    if (pstr->size) std::memcpy(buf, pstr->data, pstr->size);
    buf[pstr->size] = 0;
    return true;
}

// The text goes through "%s" rather than serving as the format, so a percent sign in it would
// print as it stands.
void pm_message(kx_device_pdf* pdev, const char* text) {
    emprintf_program_ident(pdev->memory, kq_program_name(), kq_revision_number());
    errprintf(pdev->memory, "%s", text);
}

// The text "%g" gives for v, appended at buf[*plen]; false when it would not fit.
bool pm_append_g(char* buf, std::size_t cap, std::size_t* plen, double v, const char* after) {
    char num[pprint_double_max];
    const int n = pprint_format_double(num, v);
    const std::size_t a = std::strlen(after);
    // The number and the text after it are measured together before either is copied. A refusal
    // therefore leaves the buffer and *plen unchanged, and the >= keeps room for the terminator.
    if (*plen + static_cast<std::size_t>(n) + a >= cap) return false;
    std::memcpy(buf + *plen, num, static_cast<std::size_t>(n));
    *plen += static_cast<std::size_t>(n);
    std::memcpy(buf + *plen, after, a);
    *plen += a;
    buf[*plen] = 0;
    return true;
}

bool pm_append(char* buf, std::size_t cap, std::size_t* plen, const char* text) {
    const std::size_t a = std::strlen(text);
    if (*plen + a >= cap) return false;
    // Copying a + 1 bytes brings the terminator along, so the buffer is a complete string after
    // each call.
    std::memcpy(buf + *plen, text, a + 1);
    *plen += a;
    return true;
}

// A run of regular characters the output can carry as it is: a number
// (sign, digits and at most one point, no exponent), true, false, null, or
// the R of a reference.  Any other word would be a token no reader knows.
bool pm_is_pdf_word(const std::uint8_t* tok, std::size_t n) {
    // The token must hold at least one byte, because w[0] is read without a length test. "-.5" and
    // "12" pass; "1e5", "1.2.3" and a lone "+" do not.
    const std::string_view w(reinterpret_cast<const char*>(tok), n);
    if (w == "true" || w == "false" || w == "null" || w == "R") return true;
    std::size_t i = w[0] == '+' || w[0] == '-' ? 1 : 0;
    bool digits = false, point = false;
    for (; i < n; ++i) {
        if (w[i] >= '0' && w[i] <= '9') {
            digits = true;
        } else if (w[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // A sign or a point alone gets this far without a digit and is refused here.
    return digits;
}

// One complete value (a token, or a balanced composite) and nothing else
// but white space.
bool pm_one_value(const kq_param_string* pstr) {
    // Works in two passes. The first scans one token or composite and then requires the text to
    // end; the second walks the same text token by token to check what the composite scan accepts
    // too easily.
    const std::uint8_t* p = pstr->data;
    const std::uint8_t* const end = p + pstr->size;
    const std::uint8_t* tok;
    if (pdf_scan_token_composite(&p, end, &tok) != 1) return false;
    // A second token means the operand holds more than one value: "1 2" stops here, while "[1 2]"
    // was consumed whole by the scan above.
    if (pdf_scan_token(&p, end, &tok) != 0) return false;
    // The scanner lets a string run to the end of the text: every string
    // inside must be closed.  Words outside object names ("{...}", replaced
    // by references) must be words of the output.
    int braces = 0;
    // Scanning restarts at the beginning, so strings and words nested in arrays and dictionaries
    // are checked too.
    for (p = pstr->data;;) {
        if (pdf_scan_token(&p, end, &tok) != 1) return true;
        const auto n = static_cast<std::size_t>(p - tok);
        switch (*tok) {
        case '(':
            // An unclosed "(abc" would swallow whatever the output places after it, so the token
            // has to be exactly one closed literal string.
            if (!pdf_is_one_literal_string(tok, static_cast<std::uint32_t>(n))) return false;
            break;
        // Inside braces the word test is switched off, because the word is an object name that
        // pdf_replace_names deals with later. "{page1}" is accepted here, a bare page1 is not.
        case '{': ++braces; break;
        case '}': --braces; break;
        case '/': case '<': case '>': case '[': case ']': break;
        default:
            if (braces == 0 && !pm_is_pdf_word(tok, n)) return false;
            break;
        }
    }
}

// After names were replaced: every token well formed and no brace left
// (a name that could not be resolved would otherwise reach the output).
bool pm_no_braces(const kq_param_string* pstr) {
    // Runs on the text pdf_replace_names returned. pm_one_value has to let braces through, so this
    // second check is what keeps a leftover name out of a handler's hands.
    const std::uint8_t* p = pstr->data;
    const std::uint8_t* const end = p + pstr->size;
    for (;;) {
        const std::uint8_t* tok;
        const int code = pdf_scan_token(&p, end, &tok);
        if (code == 0) return true;
        if (code < 0) return false;
        if (*tok == '{' || *tok == '}') return false;
    }
}

// A key of a dictionary entry: one name token.
bool pm_is_name(const kq_param_string* pstr) {
    // The leading slash alone does not settle it: "/A 1" starts like a name but holds two tokens,
    // which pm_one_value refuses.
    return pstr->size >= 1 && pstr->data[0] == '/' && pm_one_value(pstr);
}

// A literal string "(...)" and nothing else.
bool pm_is_literal(const kq_param_string* pstr) {
    // The shortest accepted string is "()". The size test comes first so that data[0] is not read
    // from an empty operand.
    return pstr->size >= 2 && pstr->data[0] == '(' && pdf_is_one_literal_string(pstr->data, pstr->size);
}

bool pm_finite(double v) { return std::isfinite(v); }

// Adds b to a keeping the result inside an int.
int pm_sat_add(int a, int b) {
    // The sum is formed in long long, where two ints cannot overflow, and is clamped afterwards:
    // INT_MAX plus 1 stays INT_MAX instead of wrapping to a negative count.
    const long long r = static_cast<long long>(a) + b;
    return r > INT_MAX ? INT_MAX : r < INT_MIN ? INT_MIN : static_cast<int>(r);
}

// The object number of a 1-based page a pdfmark named; 0 when it cannot
// be numbered (below 1, or so far ahead that the page table would be
// grown for a name alone).
std::int64_t pdfmark_page_id(kx_device_pdf* pdev, int page) {
    // next_page is widened to 64 bits before the addition, so the limit cannot overflow. With
    // next_page 0, page 65536 is still accepted and 65537 gives 0.
    if (page < 1 || page > std::int64_t{pdev->next_page} + pdfmark_max_page_ahead) return 0;
    return pdf_page_id(pdev, page);
}

}  // namespace

// ---- Supporting operations ---------------------------------------------------------------

int pdf_key_eq(const kq_param_string* pcs, const char* str) {
    // Compares length first and then bytes, with case significant; callers include the leading
    // slash in the key. The n == 0 test avoids a memcmp on a possibly null pointer.
    const std::size_t n = std::strlen(str);
    return pcs->size == n && (n == 0 || std::memcmp(pcs->data, str, n) == 0);
}

// The first matching key wins, and an unpaired last operand is not looked at. The result is
// exactly 0 or 1, which lets pdfmark_make_dest add two results to count the keys present. After a
// miss, *pstr is null and empty, which pdfmark_page_number reads as the current page.
int pdfmark_find_key(const char* key, const kq_param_string* pairs, std::uint32_t count,
                     kq_param_string* pstr) {
    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        if (pdf_key_eq(&pairs[i], key)) {
            *pstr = pairs[i + 1];
            return 1;
        }
    }
    *pstr = kq_param_string{nullptr, 0, 0};
    return 0;
}

int pdfmark_scan_int(const kq_param_string* pstr, int* pvalue) {
    // Twenty characters are enough for the sign and digits of a 64-bit number; longer text is a
    // limitcheck.
    char buf[21];
    if (!pm_copy(buf, sizeof buf, pstr)) return_error(kq_error_limitcheck);
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look bad.
    errno = 0;
    const long v = std::strtol(buf, &end, 10);
    // long can be wider than int, so the int range is tested apart from ERANGE. Text after the
    // digits is accepted: "12 0 R" gives 12. On failure *pvalue keeps its old value, which
    // pdfmark_OUT relies on for its zero default.
    if (end == buf || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return_error(kq_error_rangecheck);
    *pvalue = static_cast<int>(v);
    return 0;
}

int pdfmark_put_pair(cos_dict_t* pcd, const kq_param_string* pair) {
    // A key that is not a name would break the dictionary it goes into.
    if (!pm_is_name(&pair[0])) return_error(kq_error_rangecheck);
    // Just the key is checked here. For the operators defined in this file, the dispatcher has
    // already passed the value through pm_one_value.
    return cos_dict_put_string(pcd, pair[0].data, pair[0].size, pair[1].data, pair[1].size);
}

int pdfmark_put_c_pair(cos_dict_t* pcd, const char* key, const kq_param_string* pvalue) {
    return cos_dict_put_c_key_string(pcd, key, pvalue->data, pvalue->size);
}

// Pairs are stored one at a time, so those before a failing pair remain in the dictionary when the
// error is returned.
int pdfmark_put_pairs(cos_dict_t* pcd, const kq_param_string* pairs, std::uint32_t count) {
    if (count & 1) return_error(kq_error_rangecheck);
    for (std::uint32_t i = 0; i < count; i += 2) {
        const int code = pdfmark_put_pair(pcd, &pairs[i]);
        if (code < 0) return code;
    }
    return 0;
}

int pdfmark_page_number(kx_device_pdf* pdev, const kq_param_string* pnstr) {
    // next_page is the 0-based index of the current page, so adding 1 gives its 1-based number.
    // With next_page 4 the current page is 5, /Next is 6 and /Prev is 4.
    int page = pdev->next_page + 1;
    if (pnstr->data == nullptr || pnstr->size == 0) {
        // the current page
    } else if (pdf_key_eq(pnstr, "/Next")) {
        ++page;
    } else if (pdf_key_eq(pnstr, "/Prev")) {
        // On the first page this yields 0, which pdfmark_make_dest turns into a null page.
        --page;
    } else if (pdfmark_scan_int(pnstr, &page) < 0) {
        // A failed scan leaves page at the current page, so it has to be set to 0 here for the
        // callers to see that no page was named. Numbers that do scan are returned unchecked;
        // pdfmark_page_id applies the range.
        page = 0;
    }
    if (page > pdev->max_referred_page) pdev->max_referred_page = page;
    return page;
}

namespace {

// ---- Rectangles and destinations -------------------------------------------------------------

int pdfmark_scan_rect(kq_rect* prect, const kq_param_string* str, const kq_matrix* pctm) {
    // Room for 100 characters of operand plus the three bytes of " 0" and its terminator.
    char chars[100 + 3];
    if (str->size > 100) return_error(kq_error_limitcheck);
    std::memcpy(chars, str->data, str->size);
    // sscanf does not report whether a literal after its last conversion matched. The added 0 is a
    // fifth number that is reached only once the "]" has matched, so "[0 0 10 20" without its
    // bracket counts 4 and is refused.
    std::memcpy(chars + str->size, " 0", 3);
    double x0, y0, x1, y1;
    int end_check;
    if (std::sscanf(chars, "[%lg %lg %lg %lg]%d", &x0, &y0, &x1, &y1, &end_check) != 5)
        return_error(kq_error_rangecheck);
    // "%lg" also reads inf and nan, and neither can be written as a PDF number.
    if (!pm_finite(x0) || !pm_finite(y0) || !pm_finite(x1) || !pm_finite(y1))
        return_error(kq_error_rangecheck);
    // The two corners are transformed separately and keep the order given, so p need not be the
    // lower left one after a flip or a turn.
    kq_point_transform(x0, y0, pctm, &prect->p);
    kq_point_transform(x1, y1, pctm, &prect->q);
    return 0;
}

// "[%g %g %g %g]" of the two corners; false when it would not fit 99 characters.
bool pdfmark_make_rect(char str[100], const kq_rect* prect) {
    // Each append is tried only if the one before it fitted. After false, str holds a terminated
    // but incomplete text that must not be used.
    std::size_t len = 0;
    str[0] = 0;
    return pm_append(str, 100, &len, "[") && pm_append_g(str, 100, &len, prect->p.x, " ") &&
           pm_append_g(str, 100, &len, prect->p.y, " ") &&
           pm_append_g(str, 100, &len, prect->q.x, " ") &&
           pm_append_g(str, 100, &len, prect->q.y, "]");
}

// The longest destination text; buffers for it are declared one byte larger for the terminator.
constexpr std::size_t pdfmark_max_dest = 80;

// The destination text of the page and view keys of the pairs into dstr
// (at most 80 characters); the number of the keys present, or a failure.
int pdfmark_make_dest(char dstr[pdfmark_max_dest + 1], kx_device_pdf* pdev, const char* Page_key,
                      const char* View_key, const kq_param_string* pairs, std::uint32_t count,
                      bool RequirePage) {
    kq_param_string page_string, view_string;
    // present is 0, 1 or 2 and becomes the result. A missing page means the current one, and a
    // missing view gets the default below. On 0 without RequirePage the text written names no
    // page, so the caller has to test the result before using it.
    const int present = pdfmark_find_key(Page_key, pairs, count, &page_string) +
                        pdfmark_find_key(View_key, pairs, count, &view_string);
    int page = 0;
    if (present || RequirePage) page = pdfmark_page_number(pdev, &page_string);
    if (view_string.size == 0) view_string = pm_string("[/XYZ null null null]");
    char start[40];
    if (page == 0) {
        // Reached for a page that did not parse, for /Prev on the first page, and when no page was
        // looked up at all.
        std::strcpy(start, "[null ");
    } else {
        kq_param_string action;
        if (pdfmark_find_key("/Action", pairs, count, &action) && pdf_key_eq(&action, "/GoToR")) {
            // The target of /GoToR lies in another file, where an object reference of this one
            // means nothing, so the page is given as a 0-based index: page 3 becomes "[2 ".
            std::snprintf(start, sizeof start, "[%d ", page - 1);
        } else {
            const std::int64_t id = pdfmark_page_id(pdev, page);
            // The page reads as a number but lies below 1 or beyond the permitted distance ahead,
            // so there is no object to refer to.
            if (id <= 0) return_error(kq_error_rangecheck);
            std::snprintf(start, sizeof start, "[%ld 0 R ", static_cast<long>(id));
        }
    }
    const std::size_t len = std::strlen(start);
    // The view's own opening bracket is dropped when the parts are joined: "[12 0 R " has 8 bytes
    // and "[/Fit]" has 6, giving the 13 characters of "[12 0 R /Fit]". Testing the plain sum
    // therefore leaves room to spare.
    if (len + view_string.size > pdfmark_max_dest) return_error(kq_error_limitcheck);
    // The page part supplies the opening bracket and the view supplies the closing one, so a view
    // that is not bracketed at both ends would give a broken array.
    if (view_string.size < 2 || view_string.data[0] != '[' ||
        view_string.data[view_string.size - 1] != ']')
        return_error(kq_error_rangecheck);
    std::memcpy(dstr, start, len);
    std::memcpy(dstr + len, view_string.data + 1, view_string.size - 1);
    dstr[len + view_string.size - 1] = 0;
    return present;
}

// A destination given as a literal string "(name)" becomes the name
// "/name": 1 and the name in buf, 0 when the string stays as it is.  Only
// a string whose bytes are all name characters is turned into a name (any
// other string is itself a valid destination, a name of it would not be).
int pdfmark_coerce_dest(const kq_param_string* dstr, char* buf, std::size_t cap) {
    // "(Chapter1)" is 10 bytes and becomes the 9 characters "/Chapter1". An empty "()" stays a
    // string because a bare slash would name nothing.
    if (dstr->size < 3 || dstr->data[0] != '(' || dstr->data[dstr->size - 1] != ')') return 0;
    if (dstr->size + 1 > cap) return 0;
    for (std::uint32_t i = 1; i + 1 < dstr->size; ++i) {
        const std::uint8_t c = dstr->data[i];
        // Delimiters would end the name early, "#" begins an escape inside names, and a backslash
        // begins one in the string being converted. The c <= ' ' test has to come first: strchr
        // finds its own terminator when asked for a zero byte.
        if (c <= ' ' || c >= 127 || std::strchr("()<>[]{}/%\\#", c)) return 0;
    }
    buf[0] = '/';
    std::memcpy(buf + 1, dstr->data + 1, dstr->size - 2);
    buf[dstr->size - 1] = 0;
    return 1;
}

// Puts a destination under `key`, as a name when it is marked for coercion
// and can be one.
int pdfmark_put_dest(cos_dict_t* pcd, const char* key, const kq_param_string* dest, bool coerce) {
    // A string too long for this buffer is not an error: pdfmark_coerce_dest returns 0 and the
    // destination is stored as the job gave it.
    char buf[256];
    if (coerce && pdfmark_coerce_dest(dest, buf, sizeof buf))
        return cos_dict_put_string_copy(pcd, key, buf);
    return pdfmark_put_c_pair(pcd, key, dest);
}

// ---- Annotation and outline entries ------------------------------------------------------------

struct ao_params_t {
    kx_device_pdf* pdev;
    const char* subtype;   // default subtype, or none
    // pdfmark_put_ao_pairs writes this from /SrcPg, and pdfmark_annot then uses it to choose the
    // page that lists the annotation.
    long src_pg;           // 0-based source page, -1 when not given
};

// /Contents: each "\n" or "\012" escape of the stored literal string
// becomes "\r".
int pdfmark_fix_contents(cos_dict_t* pcd) {
    // Edits the stored value in place, so /Contents must already be in the dictionary; a missing
    // or non-scalar entry is an error. Rewriting in place works because each replacement is no
    // longer than what it replaces.
    auto* pcv = const_cast<cos_value_t*>(cos_dict_find_c_key(pcd, "/Contents"));
    if (!pcv || pcv->kind != COS_VALUE_SCALAR) return_error(kq_error_ioerror);
    auto* data = const_cast<std::uint8_t*>(pcv->contents.chars.data);
    const std::uint32_t size = pcv->contents.chars.size;
    // A value that does not open with a parenthesis, such as a hex string, has no backslash
    // escapes to convert.
    if (size < 2 || data[0] != '(') return 0;
    std::uint32_t o = 0;
    for (std::uint32_t i = 0; i < size;) {
        if (data[i] == '\\' && i + 1 < size) {
            if (data[i + 1] == 'n') {
                data[o++] = '\\';
                data[o++] = 'r';
                i += 2;
                continue;
            }
            // The octal form shrinks from four bytes to two: the 8 bytes of "(a\012b)" become the
            // 6 of "(a\rb)". The bound on i keeps the look-ahead inside the string.
            if (i + 3 < size && data[i + 1] == '0' && data[i + 2] == '1' && data[i + 3] == '2') {
                data[o++] = '\\';
                data[o++] = 'r';
                i += 4;
                continue;
            }
            // Both bytes of any other escape are consumed in one round. In an escaped backslash
            // followed by n, the second backslash is thus not taken for the start of a newline
            // escape.
            data[o++] = data[i++];   // the escaped byte is copied with it
        }
        data[o++] = data[i++];
    }
    if (o < size) {
        // The string is returned to the dictionary's own memory at its new length; if the resize
        // gives null, the old pointer stays in use with the shorter size.
        std::uint8_t* shrunk = kq_resize_string(cos_object_memory(pcd), data, size, o,
                                                "pdfmark_put_ao_pairs");
        if (shrunk) pcv->contents.chars.data = shrunk;
        pcv->contents.chars.size = o;
    }
    return 0;
}

// /Border [h v w] or [h v w [dash...]]: the radii and width (and dashes)
// are distances transformed into default space.
int pdfmark_put_border(cos_dict_t* pcd, const kq_param_string* value, const kq_matrix* pctm) {
    char chars[100 + 1];
    if (value->size > 100) return_error(kq_error_limitcheck);
    // Cannot fail here, since the size was limited to 100 and the buffer holds 101.
    pm_copy(chars, sizeof chars, value);
    double h, v, w;
    if (std::sscanf(chars, "[%lg %lg %lg", &h, &v, &w) != 3) return_error(kq_error_rangecheck);
    if (!pm_finite(h) || !pm_finite(v) || !pm_finite(w)) return_error(kq_error_rangecheck);
    // The sscanf above stops after the third number and says nothing about the bracket, so its
    // presence is tested separately.
    if (!std::strchr(chars + 1, ']')) return_error(kq_error_rangecheck);
    kq_point hv, wd;
    kq_distance_transform(h, v, pctm, &hv);
    // The width is carried as a vertical distance. With an upright or quarter-turn matrix one
    // component of the result is zero, so the magnitude of their sum is the scaled width: 10 units
    // at a scale of 0.1 give 1.
    kq_distance_transform(0, w, pctm, &wd);
    char bstr[101];
    std::size_t len = 0;
    bstr[0] = 0;
    // ok collects the outcome of all the appends, including those of the dash loop, and is tested
    // once at the end, before anything is stored.
    bool ok = pm_append(bstr, sizeof bstr, &len, "[") &&
              pm_append_g(bstr, sizeof bstr, &len, std::fabs(hv.x), " ") &&
              pm_append_g(bstr, sizeof bstr, &len, std::fabs(hv.y), " ") &&
              pm_append_g(bstr, sizeof bstr, &len, std::fabs(wd.x + wd.y), "");
    // A dash array is the bracket inside the value.
    if (const char* dash = std::strchr(chars + 1, '[')) {
        // With an identity matrix, "[0 0 1 [3 2]]" comes out as "[0 0 1[3 2 ]]"; the space left
        // after the last dash does no harm in PDF.
        ok = ok && pm_append(bstr, sizeof bstr, &len, "[");
        const char* p = dash + 1;
        for (;;) {
            char* next = nullptr;
            const double d = std::strtod(p, &next);
            // strtod leaves next at p when no number follows, which is how the closing bracket
            // ends the list.
            if (next == p || !pm_finite(d)) break;
            kq_point dd;
            kq_distance_transform(0, d, pctm, &dd);
            ok = ok && pm_append_g(bstr, sizeof bstr, &len, std::fabs(dd.x + dd.y), " ");
            p = next;
        }
        ok = ok && pm_append(bstr, sizeof bstr, &len, "]");
    }
    ok = ok && pm_append(bstr, sizeof bstr, &len, "]");
    if (!ok) return_error(kq_error_limitcheck);
    return cos_dict_put_string_copy(pcd, "/Border", bstr);
}

// An action given as a dictionary text "<< /Key value ... >>".
int pdfmark_parse_action(kx_device_pdf* pdev, cos_dict_t* adict, const kq_param_string* Action,
                         const kq_param_string* URI) {
    int code;
    // The separate /URI operand is stored first, before the entries of the dictionary text are
    // read.
    if (URI->size) {
        if ((code = pdfmark_put_c_pair(adict, "/URI", URI)) < 0) return code;
        if ((code = cos_dict_put_c_strings(adict, "/S", "/URI")) < 0) return code;
    }
    // Skips the opening "<<"; the caller has made sure the text begins with it and is longer than
    // three bytes.
    const std::uint8_t* scan = Action->data + 2;
    const std::uint8_t* const end = Action->data + Action->size;
    const std::uint8_t* key;
    (void)pdev;
    for (;;) {
        code = pdf_scan_token(&scan, end, &key);
        // Running out of text counts as a failure too, because a complete dictionary leaves the
        // loop through its ">>".
        if (code <= 0) return_error(kq_error_rangecheck);
        if (*key != '/') break;
        // Key and value are views into the action's text, measured from where the scanner started
        // the token to where it stopped.
        const kq_param_string k{key, static_cast<std::uint32_t>(scan - key), 0};
        const std::uint8_t* value;
        // The composite scan takes a nested array or dictionary as one value, so names inside it
        // are not mistaken for keys of the action.
        code = pdf_scan_token_composite(&scan, end, &value);
        if (code != 1) return_error(kq_error_rangecheck);
        const kq_param_string v{value, static_cast<std::uint32_t>(scan - value), 0};
        // pdfmark spellings are turned into the PDF action keys: /Dest becomes /D, /File becomes
        // /F and /Subtype becomes /S. Other keys keep their names.
        if (pdf_key_eq(&k, "/Dest") || pdf_key_eq(&k, "/D")) {
            code = pdfmark_put_dest(adict, "/D", &v, true);
        } else if (pdf_key_eq(&k, "/File")) {
            code = pdfmark_put_c_pair(adict, "/F", &v);
        } else if (pdf_key_eq(&k, "/Subtype")) {
            code = pdfmark_put_c_pair(adict, "/S", &v);
        } else {
            code = cos_dict_put_string(adict, k.data, k.size, v.data, v.size);
        }
        if (code < 0) return code;
    }
    // The loop also ends on any token that is not a name, so this checks that the token was really
    // the closing ">>".
    if (scan - key != 2 || key[0] != '>' || key[1] != '>') return_error(kq_error_rangecheck);
    return 0;
}

int pdfmark_put_ao_pairs(kx_device_pdf* pdev, cos_dict_t* pcd, const kq_param_string* pairs,
                         std::uint32_t count, const kq_matrix* pctm, ao_params_t* params,
                         bool for_outline) {
    // Runs in two stages. Keys that stand alone are stored as they are met, while action, file,
    // URI, destination and subtype are only collected, because their meaning depends on each other
    // and the job may give them in any order. Entries stored before a failure remain in pcd, so
    // the caller has to discard or keep the whole dictionary.
    kq_param_string Action{nullptr, 0, 0}, File{nullptr, 0, 0}, URI{nullptr, 0, 0},
        Dest{nullptr, 0, 0};
    kq_param_string Subtype = params && params->subtype ? pm_string(params->subtype)
                                                        : kq_param_string{nullptr, 0, 0};
    const kq_param_string* ActionPair = nullptr;
    bool coerce_dest = false;
    // Dest may point into this buffer until the end of the function, so it cannot be moved into
    // the loop that fills it.
    char dest[pdfmark_max_dest + 1];
    int code = 0;

    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        const kq_param_string* pair = &pairs[i];
        long src_pg;
        char num[24];
        // An outline passes no params, and an unreadable number fails the test. In both cases the
        // pair falls through the chain and is stored like any other key.
        if (params && pdf_key_eq(&pair[0], "/SrcPg") && pm_copy(num, sizeof num, &pair[1]) &&
            std::sscanf(num, "%ld", &src_pg) == 1) {
            // The job counts pages from 1: /SrcPg 3 gives index 2. A value of 0 gives -1, the same
            // as not given.
            params->src_pg = src_pg - 1;
        } else if (!for_outline && pdf_key_eq(&pair[0], "/Color")) {
            code = pdfmark_put_c_pair(pcd, "/C", &pair[1]);
        } else if (!for_outline && pdf_key_eq(&pair[0], "/Title")) {
            code = pdfmark_put_c_pair(pcd, "/T", &pair[1]);
        } else if (pdf_key_eq(&pair[0], "/Action") || pdf_key_eq(&pair[0], "/A")) {
            Action = pair[1];
            ActionPair = pair;
        } else if (pdf_key_eq(&pair[0], "/File")) {
            File = pair[1];
        } else if (pdf_key_eq(&pair[0], "/URI")) {
            URI = pair[1];
        } else if (pdf_key_eq(&pair[0], "/Subtype")) {
            Subtype = pair[1];
        } else if (pdf_key_eq(&pair[0], "/Dest")) {
            Dest = pair[1];
            coerce_dest = true;
        } else if (pdf_key_eq(&pair[0], "/Page") || pdf_key_eq(&pair[0], "/View")) {
            // pdfmark_make_dest looks up both keys itself, so when /Page and /View are both
            // present the first one met builds the destination and the second finds it done. An
            // explicit /Dest seen earlier also takes precedence.
            if (Dest.size == 0) {
                code = pdfmark_make_dest(dest, pdev, "/Page", "/View", pairs, count, false);
                if (code < 0) return code;
                Dest = pm_string(dest);
                if (for_outline) coerce_dest = false;
            }
        } else if (pdf_key_eq(&pair[0], "/Contents")) {
            // The pair has to be stored first, because pdfmark_fix_contents rewrites the copy in
            // the dictionary and not the operand.
            code = pdfmark_put_pair(pcd, pair);
            if (code >= 0) code = pdfmark_fix_contents(pcd);
        } else if (pdf_key_eq(&pair[0], "/Rect")) {
            kq_rect rect;
            char rstr[100];
            code = pdfmark_scan_rect(&rect, &pair[1], pctm);
            if (code < 0) return code;
            // The corners are finite, but their printed form can still be too long for the buffer.
            if (!pdfmark_make_rect(rstr, &rect)) return_error(kq_error_limitcheck);
            code = cos_dict_put_string_copy(pcd, "/Rect", rstr);
        } else if (pdf_key_eq(&pair[0], "/Border")) {
            code = pdfmark_put_border(pcd, &pair[1], pctm);
        } else if (for_outline && pdf_key_eq(&pair[0], "/Count")) {
            // the outline code reads it
        } else {
            code = pdfmark_put_pair(pcd, pair);
        }
        if (code < 0) return code;
    }

    // Evaluated after the loop, so a /Subtype from the job has already replaced the operator's
    // default.
    const bool link = !for_outline && pdf_key_eq(&Subtype, "/Link");
    const bool had_action = Action.size != 0;
    if (had_action) {
        // A link keeps its destination beside an action only for /GoTo, or for /GoToR together
        // with a file. In the other cases the action alone decides where it leads.
        if (link && !pdf_key_eq(&Action, "/GoTo") &&
            !(File.size && pdf_key_eq(&Action, "/GoToR")))
            Dest = kq_param_string{nullptr, 0, 0};
        if ((File.size || Dest.size || URI.size) &&
            (pdf_key_eq(&Action, "/Launch") || (pdf_key_eq(&Action, "/GoToR") && File.size) ||
             pdf_key_eq(&Action, "/Article"))) {
            // The new dictionary is ours until it has been put under /A; on any failure before
            // that it is freed here.
            cos_dict_t* adict = cos_dict_alloc(pdev, "action dict");
            if (!adict) return_error(kq_error_vmerror);
            if (!for_outline) code = cos_dict_put_c_strings(adict, "/Type", "/Action");
            if (code >= 0) {
                if (pdf_key_eq(&Action, "/Article")) {
                    // An article action is written as a /Thread action, and a string destination
                    // then stays a string instead of becoming a name.
                    code = cos_dict_put_c_strings(adict, "/S", "/Thread");
                    coerce_dest = false;
                } else {
                    code = pdfmark_put_c_pair(adict, "/S", &Action);
                }
            }
            if (code >= 0 && Dest.size) {
                code = pdfmark_put_dest(adict, "/D", &Dest, coerce_dest);
                // Clearing Dest, and File further down, keeps the code after this block from
                // writing them a second time beside the action.
                Dest = kq_param_string{nullptr, 0, 0};
            }
            if (code >= 0 && File.size) code = pdfmark_put_c_pair(adict, "/F", &File);
            if (code >= 0 && URI.size) {
                code = pdfmark_put_c_pair(adict, "/URI", &URI);
                if (code >= 0) code = cos_dict_put_c_strings(adict, "/S", "/URI");
            }
            if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/A", adict);
            if (code < 0) {
                cos_free(adict, "action dict");
                return code;
            }
            File = kq_param_string{nullptr, 0, 0};
        } else if (Action.size > 3 && Action.data[0] == '<' && Action.data[1] == '<') {
            // An action spelled out as a dictionary is parsed into one of our own, under the same
            // ownership rule as above.
            cos_dict_t* adict = cos_dict_alloc(pdev, "action dict");
            if (!adict) return_error(kq_error_vmerror);
            code = pdfmark_parse_action(pdev, adict, &Action, &URI);
            if (code >= 0) code = cos_dict_put_c_key_object(pcd, "/A", adict);
            if (code < 0) {
                cos_free(adict, "action dict");
                return code;
            }
        } else {
            char ref[30];
            int a, b;
            char r = 0;
            // What remains is stored only if it is /GoTo or a reference such as "12 0 R", under
            // whichever of /Action and /A the job used. The third conversion must read an R, so
            // three plain numbers do not qualify.
            if (pdf_key_eq(&Action, "/GoTo") ||
                (pm_copy(ref, sizeof ref, &Action) && std::sscanf(ref, "%d %d %c", &a, &b, &r) == 3 &&
                 r == 'R')) {
                code = pdfmark_put_pair(pcd, ActionPair);
                if (code < 0) return code;
            }
        }
    }
    if (Dest.size) {
        code = pdfmark_put_dest(pcd, "/Dest", &Dest, coerce_dest);
    } else if (for_outline && !had_action) {
        // An outline item with neither action nor destination leads to the current page, so that
        // selecting it still goes somewhere.
        const std::int64_t id = pdfmark_page_id(pdev, pdev->next_page + 1);
        if (id <= 0) return_error(kq_error_rangecheck);
        char d[60];
        std::snprintf(d, sizeof d, "[%ld 0 R /XYZ null null null]", static_cast<long>(id));
        code = cos_dict_put_string_copy(pcd, "/Dest", d);
    }
    // Still set only when no keyword action above has taken the file.
    if (code >= 0 && File.size) code = pdfmark_put_c_pair(pcd, "/File", &File);
    if (code >= 0 && Subtype.size) code = pdfmark_put_c_pair(pcd, "/Subtype", &Subtype);
    return code;
}

// ---- Annotations -------------------------------------------------------------------------------

int pdfmark_annot(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                  const kq_matrix* pctm, const kq_param_string* objname, const char* subtype) {
    // A PDF/A file needs annotations that print, so this is tested before anything is allocated or
    // stored. The compatibility policy then chooses between dropping the annotation, failing, and
    // giving up PDF/A.
    if (pdev->PDFA != 0) {
        kq_param_string f;
        long flags = 0;
        const int found = pdfmark_find_key("/F", pairs, count, &f);
        if (found) {
            char num[24];
            if (!pm_copy(num, sizeof num, &f) || std::sscanf(num, "%ld", &flags) != 1) {
                pm_message(pdev, "Annotation has an invalid /Flags attribute\n");
                // An unreadable value counts as no flags at all and so fails the print test that
                // follows.
                flags = 0;
            }
        }
        // 4 is the Print bit of the annotation flags: /F 4 and /F 28 pass, /F 2 does not. A
        // missing /F is treated as non-printing.
        if (!found || !(flags & 4)) {
            switch (pdev->PDFACompatibilityPolicy) {
            case 1:
                pm_message(pdev, "Annotation set to non-printing,\n not permitted in PDF/A, annotation will not be present in output file\n");
                // Success is returned so that the job continues without this annotation.
                return 0;
            case 2:
                pm_message(pdev, "Annotation set to non-printing,\n not permitted in PDF/A, aborting conversion\n");
                return_error(kq_error_invalidfont);
            case 0:
                pm_message(pdev, "Annotation set to non-printing,\n not permitted in PDF/A, reverting to normal PDF output\n");
                // With PDFA cleared, later annotations skip this test altogether.
                pdev->PDFA = 0;
                pdev->pdfax_abandoned = 1;
                break;
            default:
                pm_message(pdev, "Annotation set to non-printing,\n not permitted in PDF/A, unrecognised PDFACompatibilityLevel,\nreverting to normal PDF output\n");
                pdev->PDFA = 0;
                pdev->pdfax_abandoned = 1;
                break;
            }
        }
    }
    cos_dict_t* annot = nullptr;
    int code = pdf_make_named_dict(pdev, objname, &annot, true);
    if (code < 0) return code;
    const bool unnamed = objname == nullptr;
    // An unnamed annotation is ours until written; a named one belongs to
    // its namespace.
    auto fail = [&](int c) {
        if (unnamed) cos_free(annot, "pdfmark_annot");
        return c;
    };
    code = cos_dict_put_c_strings(annot, "/Type", "/Annot");
    if (code < 0) return fail(code);
    ao_params_t params{pdev, subtype, -1};
    code = pdfmark_put_ao_pairs(pdev, annot, pairs, count, pctm, &params, false);
    if (code < 0) return fail(code);
    // A source page from the job takes precedence over the current page. Both are 0-based here,
    // whereas pdfmark_page_id counts from 1.
    const long page_index = params.src_pg >= 0 ? params.src_pg : pdev->next_page;
    // The first test keeps the + 1 from overflowing an int. The call is made for its effect as
    // well: it makes the page table reach that page, so it must come before pages is indexed.
    if (page_index > INT_MAX - 1 || pdfmark_page_id(pdev, static_cast<int>(page_index) + 1) <= 0)
        return fail(kq_note_error(kq_error_rangecheck));
    pdf_page_t* page = &pdev->pages[page_index];
    if (!page->Annots) {
        // The array is created with the page's first annotation, so a page without any has none.
        page->Annots = cos_array_alloc(pdev, "pdfmark_annot");
        if (!page->Annots) return fail(kq_note_error(kq_error_vmerror));
    }
    // The page's /Annots refers to the annotation by its number: a named
    // annotation may be written and freed with its namespace before the
    // page is.
    char ref[32];
    // Formatted before the block below, which frees an unnamed annotation and its object number
    // with it.
    std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(annot->object_number));
    if (unnamed) {
        // Nothing else can refer to an unnamed annotation, so it is written at once and freed
        // whether or not the write succeeded. After a failed write no reference is added to the
        // page.
        code = cos_write_object(annot, pdev, rt_annotation);
        cos_free(annot, "pdfmark_annot");
        if (code < 0) return code;
    }
    cos_value_t v;
    return cos_array_add(page->Annots,
                         cos_string_value(&v, pm_bytes(ref), static_cast<std::uint32_t>(std::strlen(ref))));
}

// ---- Outlines ----------------------------------------------------------------------------------

// The level's last item's count added into its parent's, away from zero.
void pdfmark_adjust_parent_count(pdf_outline_level_t* plevel) {
    // Reads the level above, so it must not be called for level 0; both callers test the depth
    // first.
    pdf_outline_level_t* parent = plevel - 1;
    const int count = plevel->last.count;
    // A negative count marks a closed item, whose descendants are not visible and add nothing to
    // the parent. With a last count of 3, a parent at 2 becomes 5 and a closed parent at -2
    // becomes -5, so the parent's sign survives.
    if (count > 0) {
        parent->last.count = parent->last.count < 0 ? pm_sat_add(parent->last.count, -count)
                                                    : pm_sat_add(parent->last.count, count);
    }
}

int pdfmark_write_outline(kx_device_pdf* pdev, pdf_outline_node_t* pnode, std::int64_t next_id) {
    // An item is written one step late, when its successor arrives or its level closes, because
    // /Next and the totals of its children are not known earlier. Ids and counts of 0 mean absent
    // and are left out.
    pdf_open_separate(pdev, pnode->id, rt_outline);
    stream* s = pdev->output_stream;
    int code = 0;
    stream_puts(s, "<< ");
    if (pnode->action) {
        // The dictionary's entries are written straight into the item's own object, so it takes
        // that object's number.
        pnode->action->object_number = pnode->id;
        code = cos_dict_elements_write(pnode->action, pdev);
    }
    if (pnode->count) pprintd1(s, "/Count %d ", pnode->count);
    pprintld1(s, "/Parent %ld 0 R\n", static_cast<long>(pnode->parent_id));
    if (pnode->prev_id) pprintld1(s, "/Prev %ld 0 R\n", static_cast<long>(pnode->prev_id));
    if (next_id) pprintld1(s, "/Next %ld 0 R\n", static_cast<long>(next_id));
    if (pnode->first_id)
        pprintld2(s, "/First %ld 0 R /Last %ld 0 R\n", static_cast<long>(pnode->first_id),
                  static_cast<long>(pnode->last_id));
    stream_puts(s, ">>\n");
    // The object is closed even if its entries failed to write, and the first error is the one
    // returned.
    const int c = pdf_end_separate(pdev, rt_outline);
    if (code >= 0) code = c;
    if (pnode->action) {
        cos_free(pnode->action, "pdfmark_write_outline");
        // The node outlives this call in the level table; clearing the pointer prevents a second
        // use or free of the dictionary.
        pnode->action = nullptr;
    }
    return code;
}

}  // namespace

int pdfmark_close_outline(kx_device_pdf* pdev) {
    // Closes the deepest open level: its last item is written without a successor, and the level's
    // results are passed up to the parent item, which is still waiting in the level above. At
    // depth 0 it writes the item and leaves the depth alone.
    const int depth = pdev->outline_depth;
    pdf_outline_level_t* plevel = &pdev->outline_levels[depth];
    int code = 0;
    // A level may be closed before any child has arrived, and then there is no item to write.
    if (plevel->last.id) code = pdfmark_write_outline(pdev, &plevel->last, 0);
    if (depth > 0) {
        // The parent is not written yet, so its /Last can still be filled in here.
        plevel[-1].last.last_id = plevel->last.id;
        pdfmark_adjust_parent_count(plevel);
        // Undoes the increment pdfmark_OUT made when it opened this level under a closed item. The
        // test works because adjusting the count never changes its sign.
        if (plevel[-1].last.count < 0) pdev->closed_outline_depth--;
        pdev->outline_depth--;
    }
    return code;
}

namespace {

int pdfmark_OUT(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                const kq_matrix* pctm, const kq_param_string*) {
    int depth = pdev->outline_depth;
    pdf_outline_level_t* plevel = &pdev->outline_levels[depth];
    int sub_count = 0;
    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        // If /Count occurs more than once the last readable one holds; an unreadable one changes
        // nothing.
        if (pdf_key_eq(&pairs[i], "/Count")) pdfmark_scan_int(&pairs[i + 1], &sub_count);
    }
    // A nonzero count opens another level below this one. Testing for room first means a refusal
    // leaves the outline state untouched.
    if (sub_count != 0 && depth == pdf_max_outline_depth - 1) return_error(kq_error_limitcheck);
    cos_dict_t* action = cos_dict_alloc(pdev, "pdfmark_OUT");
    if (!action) return_error(kq_error_vmerror);
    int code = pdfmark_put_ao_pairs(pdev, action, pairs, count, pctm, nullptr, true);
    if (code < 0) {
        cos_free(action, "pdfmark_OUT");
        return code;
    }
    // The root's number is taken with the first item, so a document without outlines uses none.
    if (pdev->outlines_id == 0) pdev->outlines_id = pdf_obj_ref(pdev);
    pdf_outline_node_t node{};
    node.id = pdf_obj_ref(pdev);
    // Top-level items hang from the outline root, the others from the last item of the level
    // above.
    node.parent_id = depth == 0 ? pdev->outlines_id : plevel[-1].last.id;
    node.prev_id = plevel->last.id;
    node.count = sub_count;
    node.action = action;
    if (plevel->first.id == 0) {
        plevel->first = node;
        // first keeps only the ids. The action dictionary belongs to the copy in last, so dropping
        // it here prevents two owners.
        plevel->first.action = nullptr;
        if (depth > 0) plevel[-1].last.first_id = node.id;
        node.prev_id = 0;
    } else {
        // The previous item's count must reach the parent now, since last is about to be
        // overwritten and would otherwise be missing from the parent's total.
        if (depth > 0) pdfmark_adjust_parent_count(plevel);
        // The new item's id is the /Next the previous one was waiting for. If the write fails, the
        // level state is still brought up to date and the error is returned at the end.
        code = pdfmark_write_outline(pdev, &plevel->last, node.id);
    }
    plevel->last = node;
    plevel->left--;
    // Items below a closed ancestor are not visible and are left out of this total.
    if (!pdev->closed_outline_depth) pdev->outlines_open++;
    if (sub_count != 0) {
        pdev->outline_depth++;
        ++plevel;
        // left counts the children still to come, so the sign is dropped: /Count -3 waits for
        // three. INT_MIN has no positive counterpart and is replaced by INT_MAX.
        plevel->left = sub_count < 0 ? (sub_count == INT_MIN ? INT_MAX : -sub_count) : sub_count;
        plevel->first = pdf_outline_node_t{};
        plevel->last = pdf_outline_node_t{};
        if (sub_count < 0) pdev->closed_outline_depth++;
    } else {
        // One item can complete several levels. If A announces one child B, and B one child C,
        // then C brings the level of B's children to 0 and closes it, and A's level, already at 0
        // since B, closes next.
        while (pdev->outline_depth > 0 && pdev->outline_levels[pdev->outline_depth].left == 0) {
            const int c = pdfmark_close_outline(pdev);
            if (code >= 0) code = c;
        }
    }
    return code;
}

// ---- Articles -----------------------------------------------------------------------------------

int pdfmark_write_bead(kx_device_pdf* pdev, const pdf_bead_t* pbead) {
    char rstr[100];
    // Keeps the object well formed should the text not fit; pdfmark_ARTICLE has already refused
    // such rectangles.
    if (!pdfmark_make_rect(rstr, &pbead->rect)) std::strcpy(rstr, "[0 0 0 0]");
    pdf_open_separate(pdev, pbead->id, rt_article);
    stream* s = pdev->output_stream;
    pprintld3(s, "<</T %ld 0 R/V %ld 0 R/N %ld 0 R", static_cast<long>(pbead->article_id),
              static_cast<long>(pbead->prev_id), static_cast<long>(pbead->next_id));
    // A page that could not be numbered has id 0, and the bead is written without /P.
    if (pbead->page_id != 0) pprintld1(s, "/P %ld 0 R", static_cast<long>(pbead->page_id));
    pprints1(s, "/R%s>>\n", rstr);
    return pdf_end_separate(pdev, rt_article);
}

int pdfmark_ARTICLE(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                    const kq_matrix* pctm, const kq_param_string*) {
    kq_param_string title, rectstr, page_string;
    if (!pdfmark_find_key("/Title", pairs, count, &title) ||
        !pdfmark_find_key("/Rect", pairs, count, &rectstr))
        return_error(kq_error_rangecheck);
    kq_rect rect;
    int code = pdfmark_scan_rect(&rect, &rectstr, pctm);
    if (code < 0) return code;
    char rcheck[100];
    // Tested before any bead is linked, so an unprintable rectangle fails the request without
    // touching the thread.
    if (!pdfmark_make_rect(rcheck, &rect)) return_error(kq_error_limitcheck);
    const std::int64_t bead_id = pdf_obj_ref(pdev);

    // Beads belong to the same thread when their titles match byte for byte. The same text spelled
    // once as a literal and once as a hex string makes two threads.
    pdf_article_t* part = pdev->articles;
    for (; part; part = part->next) {
        const cos_value_t* a_title = cos_dict_find_c_key(part->contents, "/Title");
        if (a_title && a_title->kind == COS_VALUE_SCALAR &&
            a_title->contents.chars.size == title.size &&
            std::memcmp(a_title->contents.chars.data, title.data, title.size) == 0)
            break;
    }
    if (!part) {
        kq_memory_t* mem = pdev->output_memory;
        part = kq_alloc_struct_object<pdf_article_t>(mem, &st_pdf_article,
                                                     "pdfmark_ARTICLE(article)");
        cos_dict_t* contents = cos_dict_alloc(pdev, "pdfmark_ARTICLE(contents)");
        // Both allocations are tried before the test, so either may have succeeded and each is
        // released on its own.
        if (!part || !contents) {
            if (part) kq_free_object(mem, part, "pdfmark_ARTICLE(article)");
            if (contents) cos_free(contents, "pdfmark_ARTICLE(contents)");
            return_error(kq_error_vmerror);
        }
        code = pdfmark_put_c_pair(contents, "/Title", &title);
        if (code < 0) {
            kq_free_object(mem, part, "pdfmark_ARTICLE(article)");
            cos_free(contents, "pdfmark_ARTICLE(contents)");
            return code;
        }
        // Numbered now, because beads are written long before the thread object and refer to it by
        // this number.
        contents->object_number = pdf_obj_ref(pdev);
        part->contents = contents;
        part->next = pdev->articles;
        pdev->articles = part;
    }
    // The newest bead waits in last until its successor is known, and the first waits in first
    // until the document closes. For beads 10, 11 and 12: 10 moves to first; 11 sets its next and
    // fills last; 12 completes 11, which is then written, and takes its place.
    if (part->last.id) {
        part->last.next_id = bead_id;
        code = pdfmark_write_bead(pdev, &part->last);
    } else {
        part->first.next_id = bead_id;
    }
    // The bead before this one: the last written one, or the first bead
    // while the thread has only that one.
    part->last.prev_id = part->last.id ? part->last.id : part->first.id;
    part->last.id = bead_id;
    part->last.article_id = part->contents->object_number;
    part->last.next_id = 0;
    part->last.rect = rect;
    pdfmark_find_key("/Page", pairs, count, &page_string);
    part->last.page_id = pdfmark_page_id(pdev, pdfmark_page_number(pdev, &page_string));
    // The remaining pairs, /Title among them, go into the thread's information dictionary rather
    // than the bead.
    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        if (pdf_key_eq(&pairs[i], "/Rect") || pdf_key_eq(&pairs[i], "/Page")) continue;
        const int c = pdfmark_put_pair(part->contents, &pairs[i]);
        if (c < 0) return c;
    }
    // The first bead is parked here because its /V has to name the final bead. An empty last then
    // tells the next call that the thread has a single bead.
    if (part->first.id == 0) {
        part->first = part->last;
        part->last = pdf_bead_t{};
    }
    return code;
}

}  // namespace

int pdfmark_write_article(kx_device_pdf* pdev, const pdf_article_t* part) {
    // A copy is changed, so the ring can be closed while the caller's record stays as it was.
    pdf_article_t art = *part;
    int code = 0;
    if (art.last.id == 0) {
        // A lone bead is both its own successor and its own predecessor.
        art.first.prev_id = art.first.next_id = art.first.id;
    } else {
        // Joins the ends into a ring, as PDF requires of beads: the first points back to the last
        // and the last points on to the first.
        art.first.prev_id = art.last.id;
        art.last.next_id = art.first.id;
        code = pdfmark_write_bead(pdev, &art.last);
    }
    int c = pdfmark_write_bead(pdev, &art.first);
    if (code >= 0) code = c;
    pdf_open_separate(pdev, art.contents->object_number, rt_article);
    stream* s = pdev->output_stream;
    // The thread object names its first bead, and the pairs collected in contents become its /I
    // dictionary.
    pprintld1(s, "<</F %ld 0 R/I<<", static_cast<long>(art.first.id));
    c = cos_dict_elements_write(art.contents, pdev);
    if (code >= 0) code = c;
    stream_puts(s, ">> >>\n");
    c = pdf_end_separate(pdev, rt_article);
    return code >= 0 ? c : code;
}

namespace {

// ---- Destinations, view, information, pages ----------------------------------------------------

int pdfmark_DEST(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                 const kq_matrix*, const kq_param_string* objname) {
    kq_param_string key;
    if (!pdfmark_find_key("/Dest", pairs, count, &key)) return_error(kq_error_rangecheck);
    char keybuf[256];
    // From here key may point into keybuf, which lives until the function returns.
    if (pdfmark_coerce_dest(&key, keybuf, sizeof keybuf)) key = pm_string(keybuf);
    // The key of an entry of /Dests is a name.
    if (!pm_is_name(&key)) return_error(kq_error_rangecheck);
    char dest[pdfmark_max_dest + 1];
    // RequirePage is set, so a request without /Page is taken as the current page. Any failure is
    // reported as a rangecheck, whatever its own code was.
    if (pdfmark_make_dest(dest, pdev, "/Page", "/View", pairs, count, true) < 0)
        return_error(kq_error_rangecheck);
    if (!pdev->Dests) {
        pdev->Dests = cos_dict_alloc(pdev, "pdfmark_DEST(Dests)");
        if (!pdev->Dests) return_error(kq_error_vmerror);
        // Numbered on creation so that other objects can refer to the dictionary before it is
        // written.
        pdev->Dests->object_number = pdf_obj_ref(pdev);
    }
    // Keys besides the three standard ones need somewhere to go, which decides between a bare
    // array and a dictionary holding the array under /D.
    bool others = false;
    for (std::uint32_t i = 0; i + 1 < count; i += 2) {
        if (!pdf_key_eq(&pairs[i], "/Dest") && !pdf_key_eq(&pairs[i], "/Page") &&
            !pdf_key_eq(&pairs[i], "/View"))
            others = true;
    }
    cos_value_t value;
    if (objname || others) {
        cos_dict_t* ddict = nullptr;
        // The dictionary form is used for a named destination, even one without further keys, and
        // for an unnamed one with extra keys.
        int code = pdf_make_named_dict(pdev, objname, &ddict, false);
        if (code < 0) return code;
        code = cos_dict_put_string_copy(ddict, "/D", dest);
        for (std::uint32_t i = 0; code >= 0 && i + 1 < count; i += 2) {
            if (!pdf_key_eq(&pairs[i], "/Dest") && !pdf_key_eq(&pairs[i], "/Page") &&
                !pdf_key_eq(&pairs[i], "/View"))
                code = pdfmark_put_pair(ddict, &pairs[i]);
        }
        if (objname) {
            // A named dictionary belongs to its namespace: /Dests refers to
            // it by number, so it is written as its own object.
            if (ddict->object_number == 0) ddict->object_number = pdf_obj_ref(pdev);
            // Tested after the number is assigned, so a named dictionary that failed halfway still
            // has one. It is not freed here, as its namespace owns it.
            if (code < 0) return code;
            char ref[32];
            std::snprintf(ref, sizeof ref, "%ld 0 R", static_cast<long>(ddict->object_number));
            return cos_dict_put_string(pdev->Dests, key.data, key.size, pm_bytes(ref),
                                       static_cast<std::uint32_t>(std::strlen(ref)));
        }
        if (code >= 0) code = cos_dict_put(pdev->Dests, key.data, key.size, cos_object_value(&value, ddict));
        // An unnamed dictionary is ours until /Dests has taken it.
        if (code < 0) cos_free(ddict, "pdfmark_DEST");
        return code;
    }
    return cos_dict_put(pdev->Dests, key.data, key.size,
                        cos_string_value(&value, pm_bytes(dest), static_cast<std::uint32_t>(std::strlen(dest))));
}

int pdfmark_DOCVIEW(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                    const kq_matrix*, const kq_param_string*) {
    if (count & 1) return_error(kq_error_rangecheck);
    char dest[pdfmark_max_dest + 1];
    int code = pdfmark_make_dest(dest, pdev, "/Page", "/View", pairs, count, false);
    if (code < 0) return code;
    // Here code is the number of destination keys found. With none, the text in dest means nothing
    // and the pairs go to the catalog unchanged.
    if (code == 0) return pdfmark_put_pairs(pdev->Catalog, pairs, count);
    code = cos_dict_put_string_copy(pdev->Catalog, "/OpenAction", dest);
    for (std::uint32_t i = 0; code >= 0 && i < count; i += 2) {
        // /Page and /View are already expressed by /OpenAction and are not catalog keys.
        if (!pdf_key_eq(&pairs[i], "/Page") && !pdf_key_eq(&pairs[i], "/View"))
            code = pdfmark_put_pair(pdev->Catalog, &pairs[i]);
    }
    return code;
}

// A /Producer value naming the distiller, as text or in UTF-16BE.
bool pdfmark_names_distiller(const kq_param_string* v) {
    // Both patterns are tried with the same parameters, and either match is enough. The length of
    // the first leaves out its terminator; the second is an array without one.
    string_match_params smp = string_match_params_default;
    smp.ignore_case = 1;
    static const char pattern8[] = "*Distiller*";
    static const std::uint8_t pattern16[20] = {'*', 0, 'D', 0, 'i', 0, 's', 0, 't', 0,
                                               'i', 0, 'l', 0, 'l', 0, 'e', 0, 'r', '*'};
    return string_match(v->data, v->size, pm_bytes(pattern8), sizeof pattern8 - 1, &smp) ||
           string_match(v->data, v->size, pattern16, sizeof pattern16, &smp);
}

int pdfmark_put_producer(kx_device_pdf* pdev, const kq_param_string* pair) {
    const kq_param_string* v = &pair[1];
    // A value that is not a literal string, or that does not match, is stored as the job gave it.
    if (!pm_is_literal(v) || !pdfmark_names_distiller(v)) return pdfmark_put_pair(pdev->Info, pair);
    // keep is the number of leading bytes retained. Without a "+" in the value only the
    // parenthesis is kept and the default producer replaces the whole text.
    std::uint32_t keep = 1;   // the opening parenthesis
    // Searches backwards, so the last "+" decides: what precedes it is kept and what follows is
    // replaced.
    for (std::uint32_t j = v->size; j-- > 0;) {
        if (v->data[j] != '+') continue;
        // Two or more bytes after the "+" mean that text follows it, not just the closing
        // parenthesis: "(Tool + Distiller 4)" keeps "(Tool + ".
        if (v->size - (j + 1) >= 2) {
            keep = j + 1;
            while (keep < v->size && v->data[keep] == ' ') ++keep;
        } else {
            // Here the "+" stands right before the end and is dropped with it: "(Distiller+)"
            // keeps "(Distiller".
            keep = j;
        }
        break;
    }
    char producer[256];
    pdf_store_default_Producer(producer);
    // The default is itself a literal string; its opening parenthesis is left out because the kept
    // part already begins with one.
    const std::uint32_t plen = static_cast<std::uint32_t>(std::strlen(producer)) - 1;
    kq_memory_t* mem = pdev->memory;
    std::uint8_t* buf = kq_alloc_string(mem, keep + plen, "Producer");
    if (!buf) return_error(kq_error_vmerror);
    // The kept part may end inside an inner parenthesis: "(a (b+ Distiller))" leaves "(a (b+ ",
    // which the default's single closing parenthesis cannot complete. The test below then falls
    // back to the default alone.
    std::memcpy(buf, v->data, keep);
    std::memcpy(buf + keep, producer + 1, plen);
    int code;
    // What is kept of the job's text must leave one string.
    if (pdf_is_one_literal_string(buf, keep + plen))
        code = cos_dict_put_c_key_string(pdev->Info, "/Producer", buf, keep + plen);
    else
        code = cos_dict_put_string_copy(pdev->Info, "/Producer", producer);
    kq_free_string(mem, buf, keep + plen, "Producer");
    return code;
}

int pdfmark_DOCINFO(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                    const kq_matrix*, const kq_param_string*) {
    if (count & 1) return_error(kq_error_rangecheck);
    for (std::uint32_t i = 0; i < count; i += 2) {
        // /Producer alone gets special treatment. Pairs stored before a failing one stay in the
        // information dictionary.
        const int code = pdf_key_eq(&pairs[i], "/Producer") ? pdfmark_put_producer(pdev, &pairs[i])
                                                           : pdfmark_put_pair(pdev->Info, &pairs[i]);
        if (code < 0) return code;
    }
    return 0;
}

int pdfmark_PAGES(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                  const kq_matrix*, const kq_param_string*) {
    return pdfmark_put_pairs(pdev->Pages, pairs, count);
}

int pdfmark_PAGE(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                 const kq_matrix*, const kq_param_string*) {
    cos_dict_t* page = pdf_current_page_dict(pdev);
    if (!page) return_error(kq_error_vmerror);
    return pdfmark_put_pairs(page, pairs, count);
}

// ---- Page labels ---------------------------------------------------------------------------

int pdfmark_add_pagelabel(kx_device_pdf* pdev, const kq_param_string* label) {
    // A label is held in current_label until a label for another page, or the final call with a
    // null label, moves it to the array. The array alternates 0-based page indexes and label
    // dictionaries, in ascending order of page.
    cos_dict_t* dict = nullptr;
    int code;
    if (label) {
        if (!pdev->page_labels) {
            pdev->page_labels = cos_array_alloc(pdev, "pdfmark_add_pagelabel(PageLabels)");
            if (!pdev->page_labels) return_error(kq_error_vmerror);
            pdev->page_labels->object_number = pdf_obj_ref(pdev);
            // An empty label for page 0 is set pending, so the array starts at the first page even
            // if the job labels a later one first.
            pdev->current_label_page = 0;
            pdev->current_label = cos_dict_alloc(pdev, "pdfmark_add_pagelabel(first)");
            if (!pdev->current_label) return_error(kq_error_vmerror);
        }
        dict = cos_dict_alloc(pdev, "pdfmark_add_pagelabel(dict)");
        if (!dict) return_error(kq_error_vmerror);
        // The new dictionary is complete before the pending one is flushed, so a bad label leaves
        // the pending one in place.
        code = pdfmark_put_c_pair(dict, "/P", label);
        if (code < 0) {
            cos_free(dict, "pdfmark_add_pagelabel(dict)");
            return code;
        }
    }
    // A second label for the same page skips the flush and simply replaces the pending one.
    if (!label || pdev->next_page != pdev->current_label_page) {
        if (pdev->current_label) {
            code = cos_array_add_int(pdev->page_labels, pdev->current_label_page);
            if (code >= 0) code = cos_array_add_object(pdev->page_labels, pdev->current_label);
            if (code < 0) {
                if (dict) cos_free(dict, "pdfmark_add_pagelabel(dict)");
                return code;
            }
            // The array owns the dictionary now; clearing the pointer keeps the cos_free below
            // from releasing it.
            pdev->current_label = nullptr;
        }
        // An entry in the array holds until the next one, while a job's label is meant for its own
        // page. With labels at indexes 2 and 5, an empty dictionary is therefore added at 3.
        // Labels on neighbouring pages, a difference of 1, need none.
        if (pdev->page_labels && pdev->next_page - pdev->current_label_page > 1) {
            cos_dict_t* tmp = cos_dict_alloc(pdev, "pdfmark_add_pagelabel(tmp)");
            code = tmp ? cos_array_add_int(pdev->page_labels, pdev->current_label_page + 1)
                       : kq_note_error(kq_error_vmerror);
            if (code >= 0) code = cos_array_add_object(pdev->page_labels, tmp);
            if (code < 0) {
                if (tmp) cos_free(tmp, "pdfmark_add_pagelabel(tmp)");
                if (dict) cos_free(dict, "pdfmark_add_pagelabel(dict)");
                return code;
            }
        }
    }
    // Still set only when the label was replaced on its own page without being flushed.
    if (pdev->current_label) cos_free(pdev->current_label, "pdfmark_add_pagelabel(current_label)");
    pdev->current_label = dict;
    pdev->current_label_page = pdev->next_page;
    return 0;
}

int pdfmark_PAGELABEL(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                      const kq_matrix*, const kq_param_string*) {
    kq_param_string label;
    // Page labels came with PDF 1.3. For older output, or without /Label, the request is accepted
    // and does nothing.
    if (pdev->CompatibilityLevel < 1.3 || !pdfmark_find_key("/Label", pairs, count, &label)) return 0;
    return pdfmark_add_pagelabel(pdev, &label);
}

// ---- Annotations and the do-nothing operators --------------------------------------------------

int pdfmark_ANN(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                const kq_matrix* pctm, const kq_param_string* objname) {
    // /Text is a default; a /Subtype from the job overrides it.
    return pdfmark_annot(pdev, pairs, count, pctm, objname, "/Text");
}

int pdfmark_LNK(kx_device_pdf* pdev, kq_param_string* pairs, std::uint32_t count,
                const kq_matrix* pctm, const kq_param_string* objname) {
    // Starting from /Link also brings in the rules for links in pdfmark_put_ao_pairs, unless the
    // job gives another subtype.
    return pdfmark_annot(pdev, pairs, count, pctm, objname, "/Link");
}

// Marked content and structure: accepted, nothing written.
int pdfmark_accept(kx_device_pdf*, kq_param_string*, std::uint32_t, const kq_matrix*,
                   const kq_param_string*) {
    return 0;
}

}  // namespace

// To be called once the last page is counted: it flushes the pending label and, where pages follow
// the labelled one, ends its range.
int pdfmark_end_pagelabels(kx_device_pdf* pdev) { return pdfmark_add_pagelabel(pdev, nullptr); }

// Searched from the top by exact name, with the null entry ending the search. The options steer
// the dispatcher: NAMEABLE takes out an /_objdef pair, ODD_OK permits an odd number of operands,
// KEEP_NAME exempts the first operand from name replacement, NO_REFS skips value checks and
// replacement, and TRUECTM leaves the matrix unscaled.
const pdfmark_name mark_names[] = {
    {"ANN",            pdfmark_ANN,             PDFMARK_NAMEABLE},
    {"LNK",            pdfmark_LNK,             PDFMARK_NAMEABLE},
    {"OUT",            pdfmark_OUT,             0},
    {"ARTICLE",        pdfmark_ARTICLE,         0},
    {"DEST",           pdfmark_DEST,            PDFMARK_NAMEABLE},
    {"PS",             pdfmark_PS,              PDFMARK_NAMEABLE},
    {"PAGES",          pdfmark_PAGES,           0},
    {"PAGE",           pdfmark_PAGE,            0},
    {"PAGELABEL",      pdfmark_PAGELABEL,       0},
    {"DOCINFO",        pdfmark_DOCINFO,         0},
    {"DOCVIEW",        pdfmark_DOCVIEW,         0},
    {"BP",             pdfmark_BP,              PDFMARK_NAMEABLE | PDFMARK_TRUECTM},
    {"EP",             pdfmark_EP,              0},
    {"SP",             pdfmark_SP,              PDFMARK_ODD_OK | PDFMARK_KEEP_NAME | PDFMARK_TRUECTM},
    {"OBJ",            pdfmark_OBJ,             PDFMARK_NAMEABLE},
    {"PUT",            pdfmark_PUT,             PDFMARK_ODD_OK | PDFMARK_KEEP_NAME},
    {".PUTDICT",       pdfmark_PUTDICT,         PDFMARK_ODD_OK | PDFMARK_KEEP_NAME},
    {".PUTINTERVAL",   pdfmark_PUTINTERVAL,     PDFMARK_ODD_OK | PDFMARK_KEEP_NAME},
    {".PUTSTREAM",     pdfmark_PUTSTREAM,       PDFMARK_ODD_OK | PDFMARK_KEEP_NAME | PDFMARK_NO_REFS},
    {"APPEND",         pdfmark_APPEND,          PDFMARK_KEEP_NAME},
    {"CLOSE",          pdfmark_CLOSE,           PDFMARK_ODD_OK | PDFMARK_KEEP_NAME},
    {"NamespacePush",  pdfmark_NamespacePush,   0},
    {"NamespacePop",   pdfmark_NamespacePop,    0},
    {"NI",             pdfmark_NI,              PDFMARK_NAMEABLE},
    {"MP",             pdfmark_accept,          PDFMARK_ODD_OK},
    {"DP",             pdfmark_accept,          0},
    {"BMC",            pdfmark_accept,          PDFMARK_ODD_OK},
    {"BDC",            pdfmark_accept,          0},
    {"EMC",            pdfmark_accept,          0},
    {"StRoleMap",      pdfmark_accept,          0},
    {"StClassMap",     pdfmark_accept,          0},
    {"StPNE",          pdfmark_accept,          PDFMARK_NAMEABLE},
    {"StBookmarkRoot", pdfmark_accept,          0},
    {"StPush",         pdfmark_accept,          0},
    {"StPop",          pdfmark_accept,          0},
    {"StPopAll",       pdfmark_accept,          0},
    {"StBMC",          pdfmark_accept,          0},
    {"StBDC",          pdfmark_accept,          0},
    {"StOBJ",          pdfmark_accept,          0},
    {"StAttr",         pdfmark_accept,          0},
    {"StStore",        pdfmark_accept,          0},
    {"StRetrieve",     pdfmark_accept,          0},
    {nullptr,          nullptr,                 0},
};
// Includes the terminating entry, so adding or removing an operator means changing this number as
// well.
static_assert(sizeof mark_names / sizeof mark_names[0] == 43);

// ---- The dispatcher ------------------------------------------------------------------------

int pdfmark_process(kx_device_pdf* pdev, const kq_param_string_array* pma) {
    const kq_param_string* const pts = pma->data;
    const std::uint32_t size = pma->size;
    // The request ends with two fixed texts, the matrix and then the operator name, and the
    // operands come before them.
    if (size < 2) return_error(kq_error_rangecheck);
    const kq_param_string* const pnm = &pts[size - 1];
    kq_matrix ctm;
    {
        char cstr[200];
        if (!pm_copy(cstr, sizeof cstr, &pts[size - 2]) ||
            std::sscanf(cstr, "[%g %g %g %g %g %g]", &ctm.xx, &ctm.xy, &ctm.yx, &ctm.yy, &ctm.tx,
                        &ctm.ty) != 6)
            return_error(kq_error_rangecheck);
        // An infinity or nan here would spread into every coordinate transformed later.
        for (const float f : {ctm.xx, ctm.xy, ctm.yx, ctm.yy, ctm.tx, ctm.ty}) {
            if (!std::isfinite(f)) return_error(kq_error_rangecheck);
        }
    }
    const pdfmark_name* pmn = mark_names;
    for (; pmn->mname; ++pmn) {
        if (pdf_key_eq(pnm, pmn->mname)) break;
    }
    // An unknown operator is ignored and reported as success, so it does not stop the job.
    if (!pmn->mname) return 0;
    // Without an open document there is nowhere to put anything.
    if (!pdev->Catalog || !pdev->Info || !pdev->Pages || !pdev->pages)
        return_error(kq_error_undefined);
    const int options = pmn->options;
    if (!(options & PDFMARK_TRUECTM)) {
        // Turns device units into the default user space of 72 to the inch. At a resolution of 720
        // the scale is 0.1, and a tx of 7200 becomes 720.
        const double xscale = 72.0 / pdev->HWResolution[0];
        const double yscale = 72.0 / pdev->HWResolution[1];
        ctm.xx = static_cast<float>(ctm.xx * xscale);
        ctm.xy = static_cast<float>(ctm.xy * yscale);
        ctm.yx = static_cast<float>(ctm.yx * xscale);
        ctm.yy = static_cast<float>(ctm.yy * yscale);
        ctm.tx = static_cast<float>(ctm.tx * xscale);
        ctm.ty = static_cast<float>(ctm.ty * yscale);
    }
    std::uint32_t count = size - 2;
    if ((count & 1) && !(options & PDFMARK_ODD_OK)) return_error(kq_error_rangecheck);
    // Every operand that can reach the output is one well-formed value
    // (stream data of .PUTSTREAM is written as bytes, not as values).
    if (!(options & PDFMARK_NO_REFS)) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // Done on the job's text while object names still stand in braces; the replaced texts
            // are checked again by pm_no_braces.
            if (!pm_one_value(&pts[i])) return_error(kq_error_rangecheck);
        }
    }
    const kq_param_string* objname = nullptr;
    kq_param_string objname_str;
    // The value count means no such pair. Indexes refer to the operands as the job passed them.
    std::uint32_t skip = count;   // index of the "/_objdef" pair left out
    if ((options & PDFMARK_NAMEABLE) && count > 0) {
        // Only key positions are examined and the first hit is taken, so a value that happens to
        // read "/_objdef" does not count.
        for (std::uint32_t i = 0; i + 1 < count; i += 2) {
            if (pdf_key_eq(&pts[i], "/_objdef")) {
                objname_str = pts[i + 1];
                if (!pdf_objname_is_valid(objname_str.data, objname_str.size))
                    return_error(kq_error_rangecheck);
                objname = &objname_str;
                skip = i;
                break;
            }
        }
    }
    kq_memory_t* mem = pdev->memory;
    const std::uint32_t n = objname ? count - 2 : count;
    auto* pairs = static_cast<kq_param_string*>(
        kq_alloc_bytes(mem, static_cast<std::uint32_t>(sizeof(kq_param_string) * (n ? n : 1)),
                       "pdfmark_process(pairs)"));
    if (!pairs) return_error(kq_error_vmerror);
    // The handlers get this private copy because the array in pma is const and name replacement
    // has to overwrite entries.
    for (std::uint32_t i = 0, j = 0; i < count; ++i) {
        if (objname && (i == skip || i == skip + 1)) continue;
        pairs[j++] = pts[i];
    }
    count = n;
    int code = 0;
    std::uint32_t replaced_upto = 0;
    if (!(options & PDFMARK_NO_REFS)) {
        // Selects the operands in which names are replaced. With plain key and value pairs these
        // are the values at 1, 3, 5 and so on. An odd count has no pair structure, so each operand
        // is visited, except the first when it is the name of the object to act on.
        const std::uint32_t start = (options & PDFMARK_KEEP_NAME) ? 1 : (options & PDFMARK_ODD_OK) ? 0 : 1;
        const std::uint32_t step = (options & PDFMARK_ODD_OK) ? 1 : 2;
        for (std::uint32_t i = start; i < count; i += step) {
            kq_param_string replaced;
            code = pdf_replace_names(pdev, &pairs[i], &replaced);
            if (code < 0) break;
            // A changed data pointer is the sign that a new text was allocated; otherwise the
            // entry still shows the job's own bytes.
            const bool made = replaced.data != pairs[i].data;
            pairs[i] = replaced;
            if (!made) pairs[i].persistent = 0;   // not ours to free
            // Advanced before the brace check, so that a text refused there is still freed below.
            replaced_upto = i + 1;
            if (!pm_no_braces(&pairs[i])) {
                code = kq_note_error(kq_error_rangecheck);
                break;
            }
        }
    }
    // The handler runs only when all replacements succeeded, and the cleanup below follows either
    // way.
    if (code >= 0) code = pmn->proc(pdev, pairs, count, &ctm, objname);
    // The texts the name replacement made.
    for (std::uint32_t i = 0; i < replaced_upto; ++i) {
        // Entries the loop stepped over, such as keys, still point at the job's data and must not
        // be freed. Behind a removed /_objdef pair the source index is two higher: with skip at 2,
        // pairs[1] came from pts[1] and pairs[2] from pts[4].
        if (pairs[i].persistent && pairs[i].data != pts[i + (objname && i >= skip ? 2 : 0)].data)
            kq_free_string(pdev->output_memory, const_cast<std::uint8_t*>(pairs[i].data),
                           pairs[i].size, "pdf_replace_names");
    }
    kq_free_object(mem, pairs, "pdfmark_process(pairs)");
    return code;
}

}  // namespace corvane
