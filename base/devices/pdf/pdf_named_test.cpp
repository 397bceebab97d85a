// Tests of the pdfmark token scanner and the named objects of the writer:
// token and composite tables, names across namespaces, page names, names
// rewritten into references, and a document whose undefined names still
// give a file that qpdf accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_named.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/param/c_param_list.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The pointer borrows the string's own buffer, so the string has to stay alive and unchanged for
// as long as the scan or the parameter string built on it is in use.
const std::uint8_t* pdfnm_bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The tokens of a text, or "ERR" in place of the token that failed (and
// the scan stops there).
std::vector<std::string> pdfnm_tokens(const std::string& text, bool composite) {
    std::vector<std::string> out;
    // The scanner advances this pointer itself, so each round of the loop starts where the last
    // token ended.
    const std::uint8_t* p = pdfnm_bytes(text);
    const std::uint8_t* const end = p + text.size();
    for (;;) {
        const std::uint8_t* tok = nullptr;
        const int code = composite ? pdf_scan_token_composite(&p, end, &tok)
                                   : pdf_scan_token(&p, end, &tok);
        if (code < 0) {
            // A negative result has to be -15, the one failure the scanner reports. "ERR" then
            // closes the list, so a row such as {"a", "ERR"} also states how many tokens came out
            // before the failure.
            EXPECT_EQ(code, kq_error_rangecheck);
            out.push_back("ERR");
            break;
        }
        if (code == 0) {
            // A result of 0 also promises that trailing white space was consumed, which is why the
            // scan pointer has to sit at the end here.
            EXPECT_EQ(p, end);
            break;
        }
        EXPECT_LE(p, end);
        // The text from the token's start to the scan position leaves out the white space skipped
        // before it but keeps what lies inside: "[1 [2] 3] x" read as composites gives "[1 [2] 3]"
        // with its blanks.
        out.emplace_back(reinterpret_cast<const char*>(tok), static_cast<std::size_t>(p - tok));
    }
    return out;
}

// The rows fix where a token stops. A hex string keeps its inner blank, "/Name/B" splits at the
// second slash, and an escaped or nested parenthesis does not end a literal string. A byte such as
// 0x04 or 0x85 ends the token before it and is then malformed itself, so "ab\x85z" gives "ab" and
// the error.
TEST(PdfScan, TokensOfEachKindAndTheMalformedOnes) {
    using V = std::vector<std::string>;
    // The rows with NUL bytes need an explicit length, because a plain literal would stop at the
    // first NUL. The length 13 takes in the literal's closing NUL, while 7 leaves it out. After a
    // NUL, a name runs to the next NUL and may hold a blank, as "/we ird" does; "/open" has no NUL
    // to end it and is malformed.
    const struct {
        std::string text;
        V tokens;
    } cases[] = {
        {"  \t\r\n\f", {}},
        {"12 R /Name/B", {"12", "R", "/Name", "/B"}},
        {"<< /A [1 2] >>", {"<<", "/A", "[", "1", "2", "]", ">>"}},
        {"<41 42>{A}", {"<41 42>", "{", "A", "}"}},
        {"(a\\)b (c) d)x", {"(a\\)b (c) d)", "x"}},
        {"(esc \\\\)(x", {"(esc \\\\)", "(x"}},   // unterminated: runs to the end
        {"/", {"/"}},
        {std::string("a\0\0/we ird\0b", 13), {"a", "/we ird", "b"}},
        {"%c", {"ERR"}},
        {"a )", {"a", "ERR"}},
        {"> x", {"ERR"}},
        {"x <", {"x", "ERR"}},
        {"<41 42", {"ERR"}},
        {std::string("\0\0/open", 7), {"ERR"}},
        {"a\x04", {"a", "ERR"}},
        {"ab\x85z", {"ab", "ERR"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pdfnm_tokens(c.text, false), c.tokens) << c.text;
    }
}

// Matching goes by tokens, not by characters: the "}" inside "(})" belongs to a string and closes
// nothing, and in "<414>>>" the first ">" ends the hex string and leaves ">>" for the dictionary.
// A value that fails gives "ERR" alone, without the part already scanned, as in "[1 %] 2]".
TEST(PdfScan, CompositesRunToTheirMatchingClose) {
    using V = std::vector<std::string>;
    const struct {
        std::string text;
        V values;
    } cases[] = {
        {"[1 [2] 3] x", {"[1 [2] 3]", "x"}},
        {" << /A <414>>> {B}", {"<< /A <414>>>", "{B}"}},
        {"<3e>{Name}", {"<3e>", "{Name}"}},   // a hex string then a name: two values
        {"{A (}) }", {"{A (}) }"}},
        {"] x", {"ERR"}},
        {"[1 2", {"ERR"}},
        {"[1 %] 2]", {"ERR"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pdfnm_tokens(c.text, true), c.values) << c.text;
    }
}

TEST(PdfScan, ObjectNamesAndLiteralStrings) {
    // "{A}}" is refused because its first "}" is not its last byte, while the empty name "{}"
    // meets the rule with exactly two bytes.
    const struct {
        const char* text;
        int valid;
    } names[] = {{"{A}", 1}, {"{}", 1}, {"{", 0}, {"A}", 0}, {"{A}}", 0}, {"{A}B", 0}, {"", 0}};
    for (const auto& n : names) {
        EXPECT_EQ(pdf_objname_is_valid(reinterpret_cast<const std::uint8_t*>(n.text),
                                       static_cast<std::uint32_t>(std::strlen(n.text))),
                  n.valid)
            << n.text;
    }
    // The token scanner accepts an unterminated string as a token that runs to the end, so "(open"
    // and "(a\\)", whose only close is escaped, show that this test also demands the closing
    // parenthesis. White space around the string is allowed; a second token is not.
    const struct {
        const char* text;
        int one;
    } strings[] = {{"(Title)", 1},   {" (A \\) B) ", 1}, {"(a(b)c)", 1}, {"()", 1},
                   {"(open", 0},     {"(a\\)", 0},       {"(a) (b)", 0}, {"Title", 0},
                   {"(a) x", 0},     {"<4142>", 0},      {"", 0}};
    for (const auto& s : strings) {
        EXPECT_EQ(pdf_is_one_literal_string(reinterpret_cast<const std::uint8_t*>(s.text),
                                            static_cast<std::uint32_t>(std::strlen(s.text))),
                  s.one)
            << s.text;
    }
}

class PdfNamed : public pdf_device_fixture {
protected:
    // The result points at the caller's characters and counts them without the terminating NUL.
    // The braces are part of the name and have to be in the argument.
    static kq_param_string pname(const char* s) {
        return {reinterpret_cast<const std::uint8_t*>(s), static_cast<std::uint32_t>(std::strlen(s)),
                1};
    }
    // Unlike find, this enters an unknown name as a forward reference and takes an object number
    // for it, so a test that must leave the namespace unchanged has to call find.
    int refer(const char* s, cos_object_t** ppco) {
        const kq_param_string n = pname(s);
        return pdf_refer_named(pdev, &n, ppco);
    }
    int find(const char* s, cos_object_t** ppco) {
        const kq_param_string n = pname(s);
        return pdf_find_named(pdev, &n, ppco);
    }
    std::string replace(const std::string& in) {
        const kq_param_string from{pdfnm_bytes(in), static_cast<std::uint32_t>(in.size()), 0};
        kq_param_string to{};
        EXPECT_EQ(pdf_replace_names(pdev, &from, &to), 0);
        std::string out(reinterpret_cast<const char*>(to.data), to.size);
        // The operand goes in with persistent 0, so the 1 expected here has to be set by
        // pdf_replace_names, also when it hands back the operand's own text.
        EXPECT_EQ(to.persistent, 1);
        // The data pointer tells who owns the text. When it equals the operand's, the bytes belong
        // to the std::string and must not be freed here; otherwise they are a new string of
        // output_memory. The copy in `out` is made before the release.
        if (to.data != from.data)
            kq_free_string(pdev->output_memory, const_cast<std::uint8_t*>(to.data), to.size,
                           "pdf_replace_names");
        return out;
    }
    // Looks the name up without creating it, so a name that the tested call failed to enter shows
    // up as a failure instead of quietly getting a number here.
    std::int64_t number_of(const char* s) {
        cos_object_t* pco = nullptr;
        EXPECT_EQ(find(s, &pco), 0) << s;
        return pco ? pco->object_number : -1;
    }
};

TEST_F(PdfNamed, CatalogAndDocInfoAreSeenInEveryNamespaceLocalNamesOnlyInTheirOwn) {
    open_device(path("ns.pdf"));
    cos_object_t* pco = nullptr;
    // Each round checks first and pushes afterwards, so the two names are looked up with 0, 1 and
    // 2 namespaces pushed, and the loop leaves three pushed for the rest of the test.
    for (int depth = 0; depth < 3; ++depth) {
        ASSERT_EQ(find("{Catalog}", &pco), 0);
        EXPECT_EQ(pco, pdev->Catalog);
        ASSERT_EQ(find("{DocInfo}", &pco), 0);
        EXPECT_EQ(pco, pdev->Info);
        ASSERT_EQ(pdf_push_namespace(pdev), 0);
    }
    // Three levels deep: a name made here shadows nothing outside.
    cos_dict_t* inner = nullptr;
    const kq_param_string l = pname("{Local}");
    ASSERT_EQ(pdf_make_named_dict(pdev, &l, &inner, true), 1);   // a new name
    EXPECT_GT(inner->object_number, 0);
    ASSERT_EQ(find("{Local}", &pco), 0);
    EXPECT_EQ(pco, inner);
    ASSERT_EQ(cos_write_object(inner, pdev, 5), 0);   // what NamespacePop does first
    ASSERT_EQ(pdf_pop_namespace(pdev), 0);
    // The same lookup succeeded before the pop, so the name went with its namespace and was not
    // moved outwards.
    EXPECT_EQ(find("{Local}", &pco), kq_error_undefined);
    EXPECT_EQ(find("{Catalog}", &pco), 0);
    ASSERT_EQ(pdf_pop_namespace(pdev), 0);
    ASSERT_EQ(pdf_pop_namespace(pdev), 0);
    // Nothing pushed any more: a pop fails and leaves the namespace alone.
    cos_dict_t* local = pdev->local_named_objects;
    EXPECT_EQ(pdf_pop_namespace(pdev), kq_error_rangecheck);
    EXPECT_EQ(pdev->local_named_objects, local);
    EXPECT_EQ(find("{DocInfo}", &pco), 0);
    // Without braces the text is no name at all, which gives -15 and not the -21 of a well-formed
    // name that nobody entered.
    EXPECT_EQ(find("bad", &pco), kq_error_rangecheck);
}

TEST_F(PdfNamed, PageNamesResolveToPageDictionaries) {
    open_device(path("pages.pdf"));
    cos_object_t* pco = nullptr;
    // With next_page still 0 the current page is page 1, stored at index 0. The previous page
    // would be page 0, which does not exist, and {Page2} is the same dictionary as {NextPage}.
    ASSERT_EQ(refer("{ThisPage}", &pco), 0);
    ASSERT_NE(pdev->pages, nullptr);
    EXPECT_EQ(pco, pdev->pages[0].Page);
    EXPECT_EQ(refer("{PrevPage}", &pco), kq_error_undefined);   // page 0
    ASSERT_EQ(refer("{NextPage}", &pco), 0);
    EXPECT_EQ(pco, pdev->pages[1].Page);
    ASSERT_EQ(refer("{Page2}", &pco), 0);
    EXPECT_EQ(pco, pdev->pages[1].Page);
    ASSERT_EQ(refer("{Page65536}", &pco), 0);   // the farthest ahead of page 1
    EXPECT_EQ(pco, pdev->pages[65535].Page);
    // Taken after the valid lookups, which may use up numbers of their own, so that the comparison
    // below covers the refused names alone.
    const std::int64_t before = pdev->next_id;
    // These names have a number after "Page", but one outside the accepted range: zero, negative,
    // one past the limit of 65536, or far beyond it. They fail with -15 and do not fall back to
    // forward references.
    for (const char* bad : {"{Page99999999999}", "{Page0}", "{Page-3}", "{Page2147483647}",
                            "{Page9999999}", "{Page65537}"}) {
        EXPECT_EQ(refer(bad, &pco), kq_error_rangecheck) << bad;
    }
    EXPECT_EQ(pdev->next_id, before);   // no object made for a bad page
    // Not page names: ordinary forward references.
    EXPECT_EQ(refer("{Page2x}", &pco), 1);
    EXPECT_EQ(refer("{Page}", &pco), 1);
    // A name defined as {Page1} wins over the page itself.
    pdev->next_page = 1;
    cos_dict_t* mine = nullptr;
    const kq_param_string p1 = pname("{Page1}");
    ASSERT_EQ(pdf_create_named_dict(pdev, &p1, &mine, 0), 0);
    // With next_page at 1 the current page is page 2, so {PrevPage} means page 1, and the object
    // entered under {Page1} is found before the page's own dictionary.
    ASSERT_EQ(refer("{PrevPage}", &pco), 0);
    EXPECT_EQ(pco, mine);
}

TEST_F(PdfNamed, NamesBecomeReferencesOutsideStrings) {
    open_device(path("replace.pdf"));
    const std::string a = replace("[{A} 0]");
    const long na = static_cast<long>(number_of("{A}"));
    // The two blanks before the 0 are the one that ends the replacement and the one that stood
    // after "{A}" in the operand.
    EXPECT_EQ(a, "[ " + std::to_string(na) + " 0 R  0]");
    // Once mentioned, every mention has the same number; a string is one
    // token, so a name inside it stays.
    const std::string b = replace("({A} in text) {A}{B} {A}");
    const long nb = static_cast<long>(number_of("{B}"));
    EXPECT_NE(na, nb);
    const std::string ra = " " + std::to_string(na) + " 0 R ";
    EXPECT_EQ(b, "({A} in text) " + ra + " " + std::to_string(nb) + " 0 R  " + ra);
    // Known names; a value in braces that is no name (a nested one) and an
    // unterminated one stay as they are.
    const long nc = static_cast<long>(pdev->Catalog->object_number);
    EXPECT_EQ(replace("/Root {Catalog} {x {y}} {open"),
              "/Root  " + std::to_string(nc) + " 0 R  {x {y}} {open");
    cos_object_t* pco = nullptr;
    // The lookup fails because the nested braces were passed over as one value; had {y} been taken
    // for a name, it would now exist as a forward reference.
    EXPECT_EQ(find("{y}", &pco), kq_error_undefined);
    // No name at all: the operand itself comes back.
    const std::string plain = "<< /Title (T) >>";
    // Calls the function directly, since the helper returns a copy and the point here is that the
    // very same pointer comes back.
    const kq_param_string from{pdfnm_bytes(plain), static_cast<std::uint32_t>(plain.size()), 0};
    kq_param_string to{};
    ASSERT_EQ(pdf_replace_names(pdev, &from, &to), 0);
    EXPECT_EQ(to.data, from.data);
    EXPECT_EQ(to.size, from.size);
}

TEST_F(PdfNamed, KindsAreCheckedWhenNamesAreDefinedAndFetched) {
    open_device(path("kinds.pdf"));
    cos_object_t* pco = nullptr;
    const kq_param_string d = pname("{D}");
    ASSERT_EQ(pdf_refer_named(pdev, &d, &pco), 1);   // a forward reference
    const std::int64_t id = pco->object_number;
    cos_dict_t* pcd = nullptr;
    // The result is 0 because the object already exists. It is given its kind in place and keeps
    // its number, so references written before the definition remain right.
    ASSERT_EQ(pdf_make_named_dict(pdev, &d, &pcd, true), 0);   // found, now defined
    EXPECT_EQ(pcd, pco);
    EXPECT_EQ(pcd->object_number, id);
    // The first definition gave the object a kind, and a name that has one cannot be defined
    // again.
    EXPECT_EQ(pdf_make_named_dict(pdev, &d, &pcd, true), kq_error_rangecheck);
    EXPECT_EQ(pdf_get_named(pdev, &d, &cos_dict_procs, &pco), 0);
    EXPECT_EQ(pdf_get_named(pdev, &d, &cos_array_procs, &pco), kq_error_typecheck);
    // Unnamed objects: a number only when asked for.
    cos_object_t* anon = nullptr;
    ASSERT_EQ(pdf_make_named(pdev, nullptr, &cos_array_procs, &anon, false), 1);
    EXPECT_EQ(anon->object_number, 0);
    // An object without a name is entered in no namespace, so nothing else releases it and the
    // test has to.
    cos_free(anon, "test");
    ASSERT_EQ(pdf_make_named(pdev, nullptr, &cos_array_procs, &anon, true), 1);
    EXPECT_GT(anon->object_number, id);
    cos_free(anon, "test");
}

TEST_F(PdfNamed, UndefinedNamesAreWrittenAsNullObjectsAndTheFilePasses) {
    const std::string file = path("forward.pdf");
    open_device(file);
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    write("0 0 10 10 re f\n");
    // {Never} is referred to from the catalog and never defined; {Inner} is
    // defined in a namespace that is still pushed at close.
    const std::string root = replace("[{Never} {Def}]");
    ASSERT_EQ(cos_dict_put_c_key_string(pdev->Catalog, "/Extra",
                                        pdfnm_bytes(root), static_cast<std::uint32_t>(root.size())),
              0);
    const long never = static_cast<long>(number_of("{Never}"));
    // Defining the forward reference {Def} gives it its kind and keeps its
    // number.
    cos_dict_t* def = nullptr;
    const kq_param_string dn = pname("{Def}");
    const std::int64_t def_id = number_of("{Def}");
    ASSERT_EQ(pdf_make_named_dict(pdev, &dn, &def, true), 0);
    EXPECT_EQ(def->object_number, def_id);
    ASSERT_EQ(cos_dict_put_c_strings(def, "/Kind", "/Defined"), 0);
    // Two levels are pushed and the outer one stays empty, so the close has to work through both
    // before it reaches the global names.
    ASSERT_EQ(pdf_push_namespace(pdev), 0);
    ASSERT_EQ(pdf_push_namespace(pdev), 0);
    cos_dict_t* inner = nullptr;
    const kq_param_string in = pname("{Inner}");
    ASSERT_EQ(pdf_make_named_dict(pdev, &in, &inner, true), 1);
    ASSERT_EQ(cos_dict_put_c_strings(inner, "/Kind", "/Inner"), 0);
    // Copied out before the close, which writes and pops the namespace that holds the object.
    const long inner_id = static_cast<long>(inner->object_number);
    EXPECT_EQ(close_device(), 0);
    const std::string pdf = pdft_slurp(file);
    // The text of the file is searched because PDF treats a reference to an absent object as null
    // too; a reader's answer alone would not prove that the object was written.
    EXPECT_NE(pdf.find(std::to_string(never) + " 0 obj\nnull\nendobj"), std::string::npos) << pdf;
    EXPECT_NE(pdf.find(std::to_string(def_id) + " 0 obj\n<</Kind/Defined>>"), std::string::npos) << pdf;
    EXPECT_NE(pdf.find(std::to_string(inner_id) + " 0 obj\n<</Kind/Inner>>"), std::string::npos);
    if (pdft_have("qpdf")) {
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
        EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
        const auto show = pdft_run("qpdf --show-object=" + std::to_string(never) + " '" + file + "'");
        EXPECT_EQ(show.second, "null\n");
    }
}

TEST_F(PdfNamed, DscDocInfoValuesMustBeOneLiteralString) {
    open_device(path("dsc.pdf"), [](kx_device_pdf* d) { d->ParseDSCCommentsForDocInfo = 1; });
    // Keys and values alternate. The first pair holds a proper string with escaped parentheses,
    // the second an unterminated one, the third two strings in a row.
    const char* items[] = {"Title", "(A \\(good\\) title)", "Creator", "(unterminated",
                           "For",   "(two) (strings)"};
    std::vector<kq_param_string> strs;
    for (const char* p : items) strs.push_back(pname(p));
    const kq_param_string_array a{strs.data(), static_cast<std::uint32_t>(strs.size()), 0};
    kq_c_param_list list{};
    kq_c_param_list_write(&list, env.mem());
    EXPECT_EQ(param_write_string_array(&list, "DSC", &a), 0);
    // The list is filled in its write state and has to be switched to reading before the device
    // can take parameters from it.
    kq_c_param_list_read(&list);
    // Unusable values are dropped, not reported: the call returns 0 although two of the three
    // pairs are refused.
    EXPECT_EQ(kdev_pdf_put_params(pdev, &list), 0);
    kq_c_param_list_release(&list);
    const cos_value_t* t = cos_dict_find_c_key(pdev->Info, "/Title");
    ASSERT_NE(t, nullptr);
    // The stored value is the literal string as it was given, with its parentheses and
    // backslashes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->contents.chars.data),
                          t->contents.chars.size),
              "(A \\(good\\) title)");
    EXPECT_EQ(cos_dict_find_c_key(pdev->Info, "/Creator"), nullptr);
    EXPECT_EQ(cos_dict_find_c_key(pdev->Info, "/Author"), nullptr);
}

}  // namespace
}  // namespace corvane
