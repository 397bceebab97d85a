// Tests of pdfmark requests: the dispatcher's checks, outlines, links and
// their actions, destinations, article threads, page labels, document
// information and view, and whole documents read back by qpdf and poppler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_mark.h"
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

// Drives the PDF writer with pdfmark requests and checks the device's state and the file it
// produces. A typical test opens a document, sends requests with mark(), draws pages with page(),
// closes with finish() and then searches the returned bytes with the string helpers. Requests
// without a page of their own act on the page being drawn, so where page() stands among them
// decides where a link, label or bead ends up. Object numbers are read from the open device before
// finish() and looked up in the bytes afterwards. The helpers share the device pointer and the
// path of the last opened document; expect_clean() reads that path, so it has to follow finish().
// Checks by external tools run only where the tool is installed.
class PdfMark : public pdf_device_fixture {
protected:
    // The writer at 720 dpi; "[10 0 0 10 0 0]" is the default space.
    kx_device_pdf* open_doc(const char* name, const std::function<void(kx_device_pdf*)>& setup = {}) {
        // Kept for finish() and expect_clean(), so a second open_doc() in the same test moves both
        // of them to the new document.
        file = path(name);
        // The digest is switched off before the caller's setup runs, so setup has the last word on
        // every field. An empty setup is skipped because calling an empty std::function throws.
        return open_device(file, [&](kx_device_pdf* d) {
            d->compute_document_digest = 0;
            if (setup) setup(d);
        });
    }
    // One request through the "pdfmark" parameter: operands, then the
    // operator name (last); its result.
    int mark(std::vector<std::string> words, const char* ctm = "[10 0 0 10 0 0]") {
        // The request goes to whatever pdev points to, so a test that does not use open_doc() has
        // to set pdev first. The default matrix is 720 / 72 = 10 device units to the point.
        return testing::pdft_pdfmark(pdev, env.mem(), std::move(words), ctm);
    }
    // Draws one small filled square and ends the page, so the next request without a page of its
    // own belongs to the following page. A failed ASSERT here leaves only this helper; the calling
    // test goes on.
    void page() {
        ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        write("0 0 10 10 re f\n");
        ASSERT_EQ(pdev->procs.output_page(pdev, 1, 0), 0);
    }
    // Closes the document; its bytes.
    std::string finish(int expect_code = 0) {
        // The close comes before the read because the cross-reference table and trailer are
        // written at the end. A wrong result code is reported, yet the bytes are still returned
        // for the checks that follow.
        EXPECT_EQ(close_device(), expect_code);
        return pdft_slurp(file);
    }
    // Passes without checking anything when qpdf is not installed. Otherwise both the exit code
    // and the text count: a file that qpdf can read but warns about fails too.
    void expect_clean() {
        if (!pdft_have("qpdf")) return;
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
        EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    }
    // The body of object `id` in the file.
    static std::string obj(const std::string& pdf, std::int64_t id) {
        // The leading line feed keeps a short number from matching the tail of a longer one: the
        // search for object 3 does not stop at "13 0 obj".
        const std::string head = "\n" + std::to_string(id) + " 0 obj\n";
        const std::size_t at = pdf.find(head);
        // A missing object yields a marker text instead of an empty string, so a later comparison
        // fails with the number in its message.
        if (at == std::string::npos) return "<missing " + std::to_string(id) + ">";
        const std::size_t from = at + head.size();
        return pdf.substr(from, pdf.find("endobj", from) - from);
    }
    // The object whose body contains `text`.
    static std::string obj_with(const std::string& pdf, const std::string& text) {
        // Takes the first occurrence, so `text` must be spelled as the writer puts it, as in
        // "/Title(Parent)" without a space, and must be specific enough to hit the wanted object
        // first.
        const std::size_t at = pdf.find(text);
        if (at == std::string::npos) return "<none with " + text + ">";
        // Goes back to the nearest object header before the text; 7 is the length of " 0 obj\n",
        // so the body starts right after it.
        const std::size_t from = pdf.rfind(" 0 obj\n", at) + 7;
        return pdf.substr(from, pdf.find("endobj", at) - from);
    }
    // The object number of the first reference that directly follows `key`, or -1 when there is
    // none. Digits must come next after optional spaces, so "/F" does not match "/First 5 0 R" and
    // "/P" does not match "/Parent 5 0 R". The key is used as a regular expression.
    static std::int64_t num(const std::string& body, const std::string& key) {
        std::smatch m;
        if (!std::regex_search(body, m, std::regex(key + " *(\\d+) 0 R"))) return -1;
        return std::stoll(m[1]);
    }
    // The number a page has or will have: tests ask for pages not yet drawn and find the page
    // under that number in the finished file.
    std::int64_t page_id(int p) { return pdf_page_id(pdev, p); }
    // The text without white space, for comparing serialised objects.
    static std::string squash(const std::string& s) {
        std::string out;
        // White space inside strings goes too, so "(a b)" becomes "(ab)". The cast is needed
        // because isspace() is undefined for negative char values.
        for (const char c : s) {
            if (!std::isspace(static_cast<unsigned char>(c))) out += c;
        }
        return out;
    }
    // Both sides are squashed, so a test can write an object with natural spacing whatever the
    // writer's own spacing is. Gaps between numbers vanish as well: "[1 0 0]" is compared as
    // "[100]".
    static bool has(const std::string& body, const std::string& text) {
        return squash(body).find(squash(text)) != std::string::npos;
    }
    std::string file;
};

// Feeds one request per row to the same open document and compares the result codes. An unknown
// operator with a good matrix returns 0, whereas the same operator with a three-number matrix
// gives a range error, which shows the order of the checks.
TEST_F(PdfMark, TheDispatcherChecksRequestsBeforeRunningThem) {
    open_doc("dispatch.pdf");
    // The operator is the last word of each row and the operands stand before it, mostly as key
    // and value pairs. A one-word row is an operator without operands.
    const struct {
        std::vector<std::string> words;
        const char* ctm;
        int code;
    } cases[] = {
        {{"/A", "1", "NOSUCHOP"}, "[10 0 0 10 0 0]", 0},
        {{"/Title", "(x)", "NOSUCHOP"}, "[1 0 0]", kq_error_rangecheck},       // matrix first
        {{"/Title", "(x)", "DOCINFO"}, "[10 0 0 10 0]", kq_error_rangecheck},  // five numbers
        {{"/Title", "(x)", "DOCINFO"}, "[10 0 0 10 0 nan]", kq_error_rangecheck},
        {{"/Title", "DP"}, "[10 0 0 10 0 0]", kq_error_rangecheck},   // odd count
        {{"/Title", "MP"}, "[10 0 0 10 0 0]", 0},                     // odd allowed
        {{"/Tag", "<</MCID 0>>", "BDC"}, "[10 0 0 10 0 0]", 0},
        {{"StPopAll"}, "[10 0 0 10 0 0]", 0},
        {{"/Title", "(x", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},       // cut string
        {{"/Title", "(a) (b)", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},  // two values
        {{"/Title", "[1 2", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "{{A}}", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},    // brace left over
        {{"(Title)", "(x)", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},     // key not a name
        {{"/_objdef", "A", "/Rect", "[0 0 1 1]", "ANN"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        // Words no reader knows never reach the output; numbers, the
        // keywords of values and words inside object names do.
        {{"/Title", "e8", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "[~Fit]", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "<</S /URI I>>", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "[1 0 obj]", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "1e5", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Title", "[1.2.3 --1 .]", "DOCINFO"}, "[10 0 0 10 0 0]", kq_error_rangecheck},
        {{"/Words", "[true false null -1 +.5 3. 2 0 R {a name}]", "DOCINFO"}, "[10 0 0 10 0 0]", 0},
    };
    // All rows share one document, so a refused request must leave the device able to take the
    // next one.
    for (const auto& c : cases) {
        EXPECT_EQ(mark(c.words, c.ctm), c.code) << c.words[c.words.size() - 2] << " " << c.ctm;
    }
    // Nothing of the refused requests was stored.
    EXPECT_EQ(cos_dict_find_c_key(pdev->Info, "/Title"), nullptr);
    // A matrix text of 200 bytes is refused whatever it holds.
    EXPECT_EQ(mark({"NOSUCHOP"}, ("[10 0 0 10 0 0]" + std::string(185, ' ')).c_str()),
              kq_error_rangecheck);
    // The matrix text is 15 characters long, so 185 spaces make 200 bytes and are refused, while
    // 184 make 199 and pass. The two calls together pin the limit from both sides.
    EXPECT_EQ(mark({"NOSUCHOP"}, ("[10 0 0 10 0 0]" + std::string(184, ' ')).c_str()), 0);
    // Every operator of the table is found by its name, and only by it.
    int rows = 0;
    // The table ends with a row whose name is null. The expected count has to be changed along
    // with the table whenever an operator is added or removed.
    for (const pdfmark_name* p = mark_names; p->mname; ++p) ++rows;
    EXPECT_EQ(rows, 42);
    // The text has four letters but the length says three, so the comparison must go by the
    // length: reading on would see "ANNX" and miss the match.
    const kq_param_string ann{reinterpret_cast<const std::uint8_t*>("ANNX"), 3, 0};
    EXPECT_EQ(pdf_key_eq(&ann, "ANN"), 1);
    // A proper prefix is not a match; the lengths have to agree as well as the letters.
    EXPECT_EQ(pdf_key_eq(&ann, "AN"), 0);
    finish();
}

// The device is copied from its prototype and never opened. A known operator then gives an
// undefined error, while an unknown one is still ignored with 0, so the open state matters only
// once an operator has been found.
TEST_F(PdfMark, RequestsOnADeviceNeverOpenedAreRefused) {
    kx_device* d = nullptr;
    ASSERT_EQ(kq_copydevice(&d, &kq_pdfwrite_device, env.mem()), 0);
    // Set by hand because open_doc(), which would open the device, is not used here.
    pdev = static_cast<kx_device_pdf*>(d);
    EXPECT_EQ(mark({"/Title", "(x)", "DOCINFO"}), kq_error_undefined);
    EXPECT_EQ(mark({"NOSUCHOP"}), 0);
}

// Two limits are told apart by their codes: text longer than 20 bytes is a limit error even when
// its value would be 1, while a value above 2147483647 or text that is no number is a range error.
TEST_F(PdfMark, IntegersAreReadFromBoundedText) {
    const struct {
        const char* text;
        int code;
        int value;
    } cases[] = {
        {"42", 0, 42},
        {"-7", 0, -7},
        {"2147483647", 0, 2147483647},
        {"2147483648", kq_error_rangecheck, 0},
        {"abc", kq_error_rangecheck, 0},
        {"", kq_error_rangecheck, 0},
        {"00000000000000000001", 0, 1},                     // 20 bytes
        {"000000000000000000001", kq_error_limitcheck, 0},  // 21 bytes
    };
    for (const auto& c : cases) {
        // The length is passed explicitly, so the empty text arrives as zero bytes and must be
        // refused rather than read as 0.
        const kq_param_string s{reinterpret_cast<const std::uint8_t*>(c.text),
                                static_cast<std::uint32_t>(std::strlen(c.text)), 0};
        int v = 0;
        EXPECT_EQ(pdfmark_scan_int(&s, &v), c.code) << c.text;
        // The value is compared only after success; the 0 in the failing rows is just a filler.
        if (c.code == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Page 1 is finished first, so page 2 is current when the items are made. /Count gives the number
// of direct children to come, and the level closes by itself once they have arrived, so the order
// of the requests alone forms the tree.
TEST_F(PdfMark, OutlinesCountTheirChildrenAndCloseTheirLevels) {
    open_doc("outline.pdf");
    page();
    // A count of 2 opens a level for the next two items, A and B. The depth is 1 after A and back
    // to 0 after B.
    ASSERT_EQ(mark({"/Title", "(Parent)", "/Count", "2", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(A)", "OUT"}), 0);
    EXPECT_EQ(pdev->outline_depth, 1);
    ASSERT_EQ(mark({"/Title", "(B)", "/Page", "1", "OUT"}), 0);
    EXPECT_EQ(pdev->outline_depth, 0);   // the level closed itself after its second child
    // The sign says the item is shown closed and the magnitude that two direct children follow.
    // These are C and D; C1 belongs to C's own level and does not use up one of the two places.
    ASSERT_EQ(mark({"/Title", "(Shut)", "/Count", "-2", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(C)", "/Count", "1", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(C1)", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(D)", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(Last)", "OUT"}), 0);
    // Shut's descendants do not count among the open items.
    EXPECT_EQ(pdev->outlines_open, 5);
    // Taken before the close. Page 2 has a number because items point at it, although only page 1
    // is drawn in this document.
    const std::int64_t p1 = page_id(1), p2 = page_id(2);
    const std::int64_t root = pdev->outlines_id;
    const std::string pdf = finish();
    const std::string root_body = obj(pdf, root);
    EXPECT_NE(root_body.find("<< /Count 5 /First "), std::string::npos) << root_body;
    const std::string parent = obj_with(pdf, "/Title(Parent)");
    EXPECT_NE(parent.find("/Count 2 "), std::string::npos) << parent;
    // The tree is walked through the links of the file rather than by title, so wrong /First,
    // /Last, /Next or /Prev numbers show up as the wrong item.
    const std::string a = obj(pdf, num(parent, "/First"));
    const std::string b = obj(pdf, num(parent, "/Last"));
    EXPECT_NE(a.find("/Title(A)"), std::string::npos) << a;
    EXPECT_NE(b.find("/Title(B)"), std::string::npos) << b;
    EXPECT_EQ(num(a, "/Next"), num(parent, "/Last"));
    EXPECT_EQ(num(b, "/Prev"), num(parent, "/First"));
    EXPECT_EQ(num(a, "/Parent"), num(b, "/Parent"));
    // An item without a destination goes to the current page.
    EXPECT_TRUE(has(a, "/Dest [" + std::to_string(p2) + " 0 R /XYZ null null null]")) << a;
    EXPECT_TRUE(has(b, "/Dest [" + std::to_string(p1) + " 0 R /XYZ null null null]")) << b;
    // Closed: its count is negative and grows with the open grandchild.
    const std::string shut = obj_with(pdf, "/Title(Shut)");
    // The request said -2; C1, open beneath C, raises the magnitude to 3, as C, C1 and D would all
    // appear if Shut were opened.
    EXPECT_NE(shut.find("/Count -3 "), std::string::npos) << shut;
    const std::string c = obj_with(pdf, "/Title(C)");
    EXPECT_NE(c.find("/Count 1 "), std::string::npos) << c;
    // D is the last child of its level. Last comes after it in the requests but is a sibling of
    // Shut, so D must not link to it.
    EXPECT_EQ(obj_with(pdf, "/Title(D)").find("/Next"), std::string::npos);
    expect_clean();
    if (pdft_have("qpdf")) {
        // Items are listed with their kids before their own title: what
        // comes before a title and after the previous sibling's belongs to it.
        const std::string json = pdft_run("qpdf --json --json-key=outlines '" + file + "'").second;
        std::vector<std::string> titles;
        const std::regex title_re("\"title\": \"([A-Za-z0-9]+)\"");
        for (std::sregex_iterator it(json.begin(), json.end(), title_re), e; it != e; ++it)
            titles.push_back((*it)[1]);
        EXPECT_EQ(titles, (std::vector<std::string>{"A", "B", "Parent", "C1", "C", "D", "Shut", "Last"}))
            << json;
        // qpdf reports the state it derives from the sign of /Count: negative for Shut, positive
        // for Parent.
        EXPECT_TRUE(std::regex_search(json, std::regex("\"open\": false,\\s*\"title\": \"Shut\"")));
        EXPECT_TRUE(std::regex_search(json, std::regex("\"open\": true,\\s*\"title\": \"Parent\"")));
    }
}

// Each item promises one child, which is itself a parent, so the depth rises by one per request.
// With the top level, depth 31 makes 32 levels, and one more is refused.
TEST_F(PdfMark, OutlinesNestAtMost32Levels) {
    open_doc("deep.pdf");
    for (int i = 0; i < 31; ++i) ASSERT_EQ(mark({"/Title", "(n)", "/Count", "1", "OUT"}), 0) << i;
    EXPECT_EQ(pdev->outline_depth, 31);
    EXPECT_EQ(mark({"/Title", "(deeper)", "/Count", "1", "OUT"}), kq_error_limitcheck);
    // An item without /Count opens no level, so it is accepted at the deepest one. It completes
    // its parent, which completes the next parent in turn, until the depth falls from 31 to 0. The
    // refused request before it must have left no level behind.
    EXPECT_EQ(mark({"/Title", "(leaf)", "OUT"}), 0);
    EXPECT_EQ(pdev->outline_depth, 0);   // every level closed by its one child
    finish();
    expect_clean();
}

// Covers how a destination gets its page and view: the current page and /XYZ with nulls by
// default, a number or /Next for the page, and a bracketed array for the view. The requests come
// while page 2 is current, so /Next means page 3.
TEST_F(PdfMark, DestinationsNameTheirPagesAndViews) {
    open_doc("dests.pdf");
    page();   // page 2 is being drawn
    ASSERT_EQ(mark({"/Dest", "/Here", "DEST"}), 0);
    ASSERT_EQ(mark({"/Dest", "/Ahead", "/Page", "/Next", "/View", "[/Fit]", "DEST"}), 0);
    // The name is given as a string here but is stored as the key /Str, like the others.
    ASSERT_EQ(mark({"/Dest", "(Str)", "/View", "[/FitH 100]", "DEST"}), 0);
    // A key beyond page and view turns the plain array into a dictionary: the array moves under /D
    // and /Extra stands beside it.
    ASSERT_EQ(mark({"/Dest", "/Rich", "/Page", "1", "/Extra", "true", "DEST"}), 0);
    // The view needs both brackets: this request lacks the closing one and the next lacks the
    // opening one. The refused views share the name /Bad, so one search at the end covers them
    // all.
    EXPECT_EQ(mark({"/Dest", "/Bad", "/View", "[/Fit", "DEST"}), kq_error_rangecheck);
    EXPECT_EQ(mark({"/Dest", "/Bad", "/View", "/Fit]", "DEST"}), kq_error_rangecheck);
    EXPECT_EQ(mark({"/Page", "1", "DEST"}), kq_error_rangecheck);   // no /Dest
    // The view is 77 characters long and gives a range error, unlike the overlong /Rect in the
    // link test, which gives a limit error.
    EXPECT_EQ(mark({"/Dest", "/Bad", "/View", "[/XYZ " + std::string(70, '1') + "]", "DEST"}),
              kq_error_rangecheck);
    const std::int64_t p1 = page_id(1), p2 = page_id(2), p3 = page_id(3);
    // Draws page 2 and stops there, so the destination /Ahead is left pointing at a page that does
    // not exist. The close must warn about it and still succeed.
    page();
    // Read while the device is open; it leads to the dictionary in the finished file.
    const std::int64_t dests = pdev->Dests->object_number;
    const std::string pdf = finish();
    const std::string d = obj(pdf, dests);
    EXPECT_TRUE(has(d, "/Here [" + std::to_string(p2) + " 0 R /XYZ null null null]")) << d;
    EXPECT_TRUE(has(d, "/Ahead [" + std::to_string(p3) + " 0 R /Fit]")) << d;
    EXPECT_TRUE(has(d, "/Str [" + std::to_string(p2) + " 0 R /FitH 100]")) << d;
    EXPECT_TRUE(has(d, "/Rich<</D [" + std::to_string(p1) + " 0 R /XYZ null null null] /Extra true>>")) << d;
    EXPECT_EQ(d.find("/Bad"), std::string::npos);
    // Page 3 was named and never drawn.
    EXPECT_NE(env.err().find("ERROR: A pdfmark destination page 3 points beyond the last page 2.\n"),
              std::string::npos) << env.err();
    expect_clean();
}

// In both cases one page is drawn and the request is made on page 2, which never is. The first
// link also names page 3; the second is a named object, whose page is missing.
TEST_F(PdfMark, NumbersReservedForPagesNeverDrawnEndNoTable) {
    // A request may reserve numbers for a page that is never drawn, after
    // every number that is written: the table and /Size end at the last
    // object of the file.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"a link to a page ahead", {"/Rect", "[0 0 10 10]", "/Page", "3", "LNK"}},
        {"a named link on the page not drawn", {"/_objdef", "{o}", "/Rect", "[0 0 10 10]", "LNK"}},
    };
    for (const auto& [what, words] : cases) {
        // Puts the case's description into every failure message of this round, since the checks
        // are the same for both.
        SCOPED_TRACE(what);
        open_doc("reserved.pdf");
        page();
        ASSERT_EQ(mark(words), 0);
        const std::string pdf = finish();
        // Finds the highest number among the objects that are really in the file, independently of
        // what the cross-reference table claims.
        std::int64_t highest = 0;
        const std::regex object("\n(\\d+) 0 obj\n");
        for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), object); it != std::sregex_iterator(); ++it)
            highest = std::max<std::int64_t>(highest, std::stoll((*it)[1]));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Size (\\d+)"))) << pdf;
        // /Size is one more than the highest object number, because numbering starts with the free
        // entry 0. A number reserved but not written must not raise it.
        EXPECT_EQ(std::stoll(m[1]), highest + 1);
        // A subsection header is its first number and its count; a count of 0 would announce
        // entries that do not follow.
        EXPECT_FALSE(std::regex_search(pdf, std::regex("\n\\d+ 0\n"))) << "an empty subsection";
        expect_clean();
    }
}

// All the requests come before page(), so the accepted ones belong to page 1. The refused ones
// must add nothing, which the count of references in the page's /Annots confirms at the end.
TEST_F(PdfMark, LinksCarryTheirActions) {
    open_doc("links.pdf");
    const std::int64_t p1 = page_id(1);
    // At 720 dpi "[20 0 0 20 0 0]" doubles every length of default space.
    const char* twice = "[20 0 0 20 0 0]";
    // The link points into another file, where destinations give the page as an index from 0, so
    // /Page 3 becomes /D [2 /Fit]. The doubling matrix turns the rectangle into [0 0 200 40].
    ASSERT_EQ(mark({"/Rect", "[0 0 100 20]", "/Action", "/GoToR", "/File", "(other.pdf)", "/Page", "3",
                    "/View", "[/Fit]", "LNK"}, twice), 0);
    ASSERT_EQ(mark({"/Rect", "[0 20 100 40]", "/Action", "<< /S /URI /URI (http://example.com/a) >>",
                    "LNK"}), 0);
    ASSERT_EQ(mark({"/Rect", "[0 40 100 60]", "/Action", "/Launch", "/File", "(run.sh)", "LNK"}), 0);
    // The border scales with the matrix too, including the dash array: [1 1 2 [3 1]] becomes [2 2
    // 4 [6 2]]. The string destination becomes the name /chap1.
    ASSERT_EQ(mark({"/Rect", "[0 60 100 80]", "/Dest", "(chap1)", "/Border", "[1 1 2 [3 1]]", "LNK"}, twice), 0);
    // The longer keys are accepted inside an action and written in the short form: /Subtype as /S
    // and /Dest as /D.
    ASSERT_EQ(mark({"/Rect", "[0 80 100 99]", "/Action", "<< /Subtype /GoTo /Dest (a b) >>", "LNK"}), 0);
    // After C++ escaping, the text holds \n, \012 and an escaped backslash followed by the letter
    // n. The first two are line ends and are written as \r; the third must stay as it is, so the
    // escapes have to be read from left to right.
    ASSERT_EQ(mark({"/Rect", "[0 0 10 10]", "/Contents", "(one\\ntwo\\012three\\\\n)",
                    "/Color", "[1 0 0]", "/Title", "(Note)", "ANN"}), 0);
    // A dictionary action cut short, or with a key that is not a name.
    EXPECT_EQ(mark({"/Rect", "[0 0 1 1]", "/Action", "<< /S /URI /URI (x) 5 >>", "LNK"}), kq_error_rangecheck);
    // A rectangle needs four numbers, and a border on the next line at least three.
    EXPECT_EQ(mark({"/Rect", "[0 0 1]", "LNK"}), kq_error_rangecheck);
    EXPECT_EQ(mark({"/Rect", "[0 0 1 1]", "/Border", "[1 1]", "LNK"}), kq_error_rangecheck);
    // 102 characters with the brackets: too long is a limit error, unlike the malformed rectangle
    // above.
    EXPECT_EQ(mark({"/Rect", "[" + std::string(100, '1') + "]", "LNK"}), kq_error_limitcheck);
    // A source page beyond reach is refused.
    EXPECT_EQ(mark({"/Rect", "[0 0 1 1]", "/SrcPg", "999999", "LNK"}), kq_error_rangecheck);
    page();
    const std::string pdf = finish();
    const std::string gotor = obj_with(pdf, "/GoToR");
    EXPECT_TRUE(has(gotor, "/Rect [0 0 200 40]")) << gotor;
    EXPECT_TRUE(has(gotor, "/A <</Type /Action /S /GoToR /D [2 /Fit] /F (other.pdf)>>")) << gotor;
    EXPECT_TRUE(has(gotor, "/Subtype /Link")) << gotor;
    // The opening parenthesis selects the value of the URI; the same key also appears as the
    // action's type.
    const std::string uri = obj_with(pdf, "/URI(http");
    EXPECT_TRUE(has(uri, "/A <</S /URI /URI (http://example.com/a)>>")) << uri;
    const std::string launch = obj_with(pdf, "/Launch");
    EXPECT_TRUE(has(launch, "/A <</Type /Action /S /Launch /F (run.sh)>>")) << launch;
    const std::string named = obj_with(pdf, "/Dest/chap1");
    EXPECT_TRUE(has(named, "/Border [2 2 4[6 2 ]]")) << named;
    // A string that cannot be a name stays a string destination.
    const std::string goto_ = obj_with(pdf, "/D(a b)");
    EXPECT_TRUE(has(goto_, "/A <</S /GoTo /D (a b)>>")) << goto_;
    // An annotation made with ANN and no /Subtype is written as a text annotation, which is how
    // this one is found.
    const std::string note = obj_with(pdf, "/Subtype/Text");
    EXPECT_TRUE(has(note, "/Contents (one\\rtwo\\rthree\\\\n)")) << note;
    EXPECT_TRUE(has(note, "/C [1 0 0] /T (Note)")) << note;
    // Six annotations on the page, by reference.
    const std::string pg = obj(pdf, p1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pg, m, std::regex("/Annots ?\\[([^\\]]*)\\]"))) << pg;
    // Squashing turns a reference such as "12 0 R" into "120R" and the pattern into "r". Six
    // letters and nothing else mean six references and no annotation written directly into the
    // array.
    EXPECT_EQ(std::regex_replace(squash(m[1]), std::regex("\\d+0R"), "r"), "rrrrrr") << pg;
    expect_clean();
    if (pdft_have("pdfinfo")) {
        // poppler finds the URI.
        const auto urls = pdft_run("pdfinfo -url '" + file + "'");
        EXPECT_NE(urls.second.find("http://example.com/a"), std::string::npos) << urls.second;
    }
}

// With PDF/A on, an annotation without suitable flags meets the policy. Policy 0 gives up PDF/A
// and keeps the annotation, 1 drops the annotation and still returns 0, and 2 fails the request.
// The unknown policy 7 acts like 0 with a message of its own. An annotation with /F 4 is accepted
// even under policy 2.
TEST_F(PdfMark, AnnotationsUnderPdfaFollowThePolicy) {
    const struct {
        int policy;
        const char* flags;
        int code;
        const char* message;
        bool added;
        int pdfa_after;
    } cases[] = {
        {0, nullptr, 0, "not permitted in PDF/A, reverting to normal PDF output\n", true, 0},
        {1, nullptr, 0, "annotation will not be present in output file\n", false, 1},
        {2, "0", kq_error_invalidfont, "not permitted in PDF/A, aborting conversion\n", false, 1},
        {7, nullptr, 0, "unrecognised PDFACompatibilityLevel,\nreverting to normal PDF output\n", true, 0},
        {2, "4", 0, nullptr, true, 1},
        {1, "/x", 0, "Annotation has an invalid /Flags attribute\n", false, 1},
    };
    // Each row opens a document of its own, because policy 0 turns PDF/A off for the rest of the
    // document.
    for (const auto& c : cases) {
        open_doc("pdfa.pdf", [&](kx_device_pdf* d) {
            d->PDFA = 1;
            d->PDFACompatibilityPolicy = c.policy;
        });
        // Removes anything printed while opening, so the case without a message can demand an
        // empty error output.
        env.clear_output();
        std::vector<std::string> words = {"/Rect", "[0 0 10 10]"};
        // A null leaves /F out altogether, which is a different case from "/F 0".
        if (c.flags) {
            words.push_back("/F");
            words.push_back(c.flags);
        }
        words.push_back("ANN");
        EXPECT_EQ(mark(words), c.code) << c.policy;
        if (c.message) {
            EXPECT_NE(env.err().find(c.message), std::string::npos) << env.err();
        } else {
            EXPECT_EQ(env.err(), "");
        }
        // The page's list exists only once an annotation has been added, so its presence tells
        // kept from dropped. It has to be read before the close.
        EXPECT_EQ(pdev->pages[0].Annots != nullptr, c.added) << c.policy;
        EXPECT_EQ(pdev->PDFA, c.pdfa_after) << c.policy;
        finish();
    }
}

// Articles with the same title are linked in the order of the requests. Story gets three beads, on
// pages 1, 2 and 1 again through /Page, and Alone gets one on page 2. The beads of a thread form a
// ring: /N leads to the next and /V to the previous.
TEST_F(PdfMark, ArticlesWithOneTitleFormOneCircularThread) {
    open_doc("threads.pdf");
    ASSERT_EQ(mark({"/Title", "(Story)", "/Rect", "[0 0 10 10]", "/Author", "(Me)", "ARTICLE"}), 0);
    page();
    ASSERT_EQ(mark({"/Title", "(Story)", "/Rect", "[0 10 10 20]", "ARTICLE"}), 0);
    ASSERT_EQ(mark({"/Title", "(Story)", "/Rect", "[0 20 10 30]", "/Page", "1", "ARTICLE"}), 0);
    ASSERT_EQ(mark({"/Title", "(Alone)", "/Rect", "[5 5 6 6]", "ARTICLE"}), 0);
    EXPECT_EQ(mark({"/Title", "(Story)", "ARTICLE"}), kq_error_rangecheck);   // no /Rect
    EXPECT_EQ(mark({"/Rect", "[0 0 1 1]", "ARTICLE"}), kq_error_rangecheck);   // no /Title
    // Draws page 2 so that both pages that carry beads exist.
    page();
    const std::string pdf = finish();
    const std::string story = obj_with(pdf, "/Title(Story)");
    EXPECT_TRUE(has(story, "/Author (Me)")) << story;
    // /F in the thread leads to its first bead, and the others are reached from there by /N. The
    // ring closes when the third bead's /N gives this number again.
    const std::int64_t b1 = num(story, "/F");
    const std::string bead1 = obj(pdf, b1);
    const std::int64_t b2 = num(bead1, "/N");
    const std::string bead2 = obj(pdf, b2);
    const std::int64_t b3 = num(bead2, "/N");
    const std::string bead3 = obj(pdf, b3);
    EXPECT_EQ(num(bead3, "/N"), b1) << bead3;
    // The ring read backwards: the first bead's predecessor is the last one.
    EXPECT_EQ(num(bead1, "/V"), b3) << bead1;
    EXPECT_EQ(num(bead2, "/V"), b1) << bead2;
    EXPECT_EQ(num(bead3, "/V"), b2) << bead3;
    EXPECT_TRUE(has(bead1, "/R[0 0 10 10]")) << bead1;
    EXPECT_EQ(num(bead3, "/P"), num(bead1, "/P"));   // /Page 1
    EXPECT_NE(num(bead2, "/P"), num(bead1, "/P"));
    // One bead: its own neighbour.
    const std::string alone = obj_with(pdf, "/Title(Alone)");
    const std::int64_t a1 = num(alone, "/F");
    EXPECT_EQ(num(obj(pdf, a1), "/N"), a1);
    EXPECT_EQ(num(obj(pdf, a1), "/V"), a1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Threads (\\d+) 0 R")));
    const std::string threads = obj(pdf, std::stoll(m[1]));
    // One reference for each title, not for each bead: four articles make two threads.
    EXPECT_EQ(std::regex_replace(squash(threads), std::regex("\\d+0R"), "r"), "[rr]") << threads;
    expect_clean();
}

// A label range in PDF runs until the next entry starts, so a label for one page needs an entry
// after it to end it. Five pages are drawn and the third is labelled.
TEST_F(PdfMark, APageLabelNamesExactlyItsPage) {
    open_doc("labels.pdf");
    page();
    page();
    ASSERT_EQ(mark({"/Label", "(iii)", "PAGELABEL"}), 0);   // page index 2
    page();
    page();
    page();
    const std::string pdf = finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/PageLabels << /Nums  (\\d+) 0 R >>")));
    // The empty entry at index 3 ends "iii" there. Index 4 needs no entry, because the empty range
    // that starts at 3 covers it.
    EXPECT_EQ(squash(obj(pdf, std::stoll(m[1]))), "[0<<>>1<<>>2<</P(iii)>>3<<>>]");
    expect_clean();
    if (pdft_have("qpdf")) {
        const std::string json = pdft_run("qpdf --json --json-key=pagelabels '" + file + "'").second;
        EXPECT_TRUE(std::regex_search(json, std::regex("\"index\": 2,\\s*\"label\": \\{\\s*\"/P\": \"u:iii\""))) << json;
    }
    // Before PDF 1.3 there are no page labels.
    open_doc("labels13.pdf", [](kx_device_pdf* d) { d->CompatibilityLevel = 1.2; });
    // The request succeeds, so that input with labels still converts, but nothing is stored.
    EXPECT_EQ(mark({"/Label", "(i)", "PAGELABEL"}), 0);
    EXPECT_EQ(pdev->page_labels, nullptr);
    finish();
}

// Document information, the opening view and page entries go to different objects of the file.
// Producers are checked in memory one after the other; the rest is read from the finished file.
TEST_F(PdfMark, DocumentInformationViewAndPageEntries) {
    open_doc("info.pdf");
    ASSERT_EQ(mark({"/Title", "(The Title)", "/Author", "(An Author)", "DOCINFO"}), 0);
    // The default producer arrives as a PDF string with its parentheses. Dropping only the first
    // character leaves a tail that closes whatever text is put before it.
    char producer[256];
    pdf_store_default_Producer(producer);
    const std::string ours = std::string(producer).substr(1);   // without "("
    // A producer string naming Distiller, in any letter case, gets ours in place of its last part.
    // "(Distiller+x)" keeps "(Distiller+", while "(Distiller+)", with nothing after the plus,
    // keeps "(Distiller". Without a plus nothing is kept. Other strings, and the name /Distiller,
    // are stored unchanged. An empty `stored` stands for the default alone.
    const struct {
        const char* given;
        std::string stored;
    } producers[] = {
        {"(Acrobat Distiller 9.0 + Tool)", "(Acrobat Distiller 9.0 + " + ours},
        {"(acrobat DISTILLER)", "(" + ours},
        {"(Distiller+x)", "(Distiller+" + ours},
        {"(Distiller+)", "(Distiller" + ours},
        {"(Distiller ( + x))", ""},
        {"(My Writer)", "(My Writer)"},
        {"/Distiller", "/Distiller"},
    };
    for (const auto& p : producers) {
        ASSERT_EQ(mark({"/Producer", p.given, "DOCINFO"}), 0) << p.given;
        // Each request replaces the entry of the one before, so the dictionary always shows the
        // result of the current row.
        const cos_value_t* v = cos_dict_find_c_key(pdev->Info, "/Producer");
        ASSERT_NE(v, nullptr);
        // The value is counted text, so the length is given rather than relying on a terminating
        // zero.
        const std::string got(reinterpret_cast<const char*>(v->contents.chars.data), v->contents.chars.size);
        if (p.stored.empty()) {
            // Keeping the text before the "+" would leave a string open: ours alone.
            EXPECT_EQ(got, std::string(producer)) << p.given;
        } else {
            EXPECT_EQ(got, p.stored) << p.given;
        }
    }
    // The last value wins: pdfinfo must show this one and none from the table.
    ASSERT_EQ(mark({"/Producer", "(Plain)", "DOCINFO"}), 0);
    ASSERT_EQ(mark({"/PageMode", "/UseOutlines", "DOCVIEW"}), 0);
    // /Page and /View are combined into /OpenAction, while /PageLayout goes into the catalog as it
    // is, next to the /PageMode of the earlier request.
    ASSERT_EQ(mark({"/Page", "2", "/View", "[/Fit]", "/PageLayout", "/OneColumn", "DOCVIEW"}), 0);
    // Applies to the current page only, which is page 1 here; page 2 must come out without it.
    ASSERT_EQ(mark({"/Rotate", "90", "PAGE"}), 0);
    ASSERT_EQ(mark({"/Extra", "(tree)", "PAGES"}), 0);
    EXPECT_EQ(mark({"/Rotate", "PAGES"}), kq_error_rangecheck);
    // Asked for before either page is drawn; the pages take these numbers when they are written.
    const std::int64_t p1 = page_id(1), p2 = page_id(2);
    page();
    page();
    const std::int64_t root = pdev->Catalog->object_number;
    const std::string pdf = finish();
    const std::string cat = obj(pdf, root);
    EXPECT_TRUE(has(cat, "/PageMode /UseOutlines")) << cat;
    EXPECT_TRUE(has(cat, "/OpenAction [" + std::to_string(p2) + " 0 R /Fit] /PageLayout /OneColumn")) << cat;
    EXPECT_TRUE(has(obj(pdf, p1), "/Rotate 90")) << obj(pdf, p1);
    EXPECT_FALSE(has(obj(pdf, p2), "/Rotate 90"));
    expect_clean();
    if (pdft_have("pdfinfo")) {
        const auto info = pdft_run("pdfinfo '" + file + "'");
        EXPECT_NE(info.second.find("Title:           The Title"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Author:          An Author"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Producer:        Plain"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Page rot:        90"), std::string::npos) << info.second;
    }
}

// Combines the structures in one document to show that they do not disturb one another. The
// requests are spread over three pages, so each has to reach the right page by its place in the
// sequence or by /Page.
TEST_F(PdfMark, AThreePageDocumentWithEveryStructureReadsBack) {
    open_doc("whole.pdf");
    ASSERT_EQ(mark({"/Title", "(Whole Document)", "/Author", "(Test Author)", "/Subject", "(marks)",
                    "DOCINFO"}), 0);
    ASSERT_EQ(mark({"/Title", "(Chapter 1)", "/Count", "1", "OUT"}), 0);
    ASSERT_EQ(mark({"/Title", "(Section 1.1)", "/Page", "2", "/View", "[/XYZ 0 700 null]", "OUT"}), 0);
    // Refers to the destination by name before the next request defines it. The name is written as
    // it stands, so the order does not matter.
    ASSERT_EQ(mark({"/Title", "(Chapter 2)", "/Dest", "/ch2", "OUT"}), 0);
    ASSERT_EQ(mark({"/Dest", "/ch2", "/Page", "3", "/View", "[/Fit]", "DEST"}), 0);
    // A destination can also be a named object; it must appear in the destination list all the
    // same.
    ASSERT_EQ(mark({"/_objdef", "{intro}", "/Dest", "/intro", "/Page", "1", "DEST"}), 0);
    ASSERT_EQ(mark({"/Rect", "[72 700 300 720]", "/Page", "3", "/View", "[/Fit]", "/Border", "[0 0 1]",
                    "LNK"}), 0);
    // {ThisPage} is replaced by a reference where it is a value, as in /P, but is left alone
    // inside the string.
    ASSERT_EQ(mark({"/_objdef", "{note}", "/Rect", "[72 600 100 620]", "/Contents", "(On {ThisPage})",
                    "/P", "{ThisPage}", "ANN"}), 0);
    ASSERT_EQ(mark({"/Title", "(Thread)", "/Rect", "[72 72 540 720]", "ARTICLE"}), 0);
    ASSERT_EQ(mark({"/Label", "(A-1)", "PAGELABEL"}), 0);
    page();
    ASSERT_EQ(mark({"/Title", "(Thread)", "/Rect", "[72 72 540 720]", "ARTICLE"}), 0);
    page();
    // The label given on page 1 must not run on to page 2, and this one starts at index 2.
    ASSERT_EQ(mark({"/Label", "(C)", "PAGELABEL"}), 0);
    ASSERT_EQ(mark({"/Rect", "[72 700 300 720]", "/Action", "<< /S /URI /URI (https://example.org/) >>",
                    "LNK"}), 0);
    const std::int64_t p1 = page_id(1);
    page();
    const std::string pdf = finish();
    // The named annotation is written with the named objects; its page
    // refers to it, and it to its page ("{ThisPage}" inside a string stays text).
    const std::string note = obj_with(pdf, "/Contents(On {ThisPage})");
    EXPECT_EQ(num(note, "/P"), p1) << note;
    // Recovers the annotation's number from the file: the digits between the last line feed and
    // the object header before its text.
    const std::size_t at = pdf.rfind(" 0 obj\n", pdf.find("/Contents(On {ThisPage})"));
    const std::string note_id = pdf.substr(pdf.rfind('\n', at) + 1, at - pdf.rfind('\n', at) - 1);
    // The line feed in front keeps the number from matching the end of a longer one, and the
    // bracket behind says that the reference closes the page's array.
    EXPECT_NE(obj(pdf, p1).find("\n" + note_id + " 0 R]"), std::string::npos) << note_id << obj(pdf, p1);
    expect_clean();
    if (pdft_have("pdfinfo")) {
        const auto info = pdft_run("pdfinfo '" + file + "'");
        EXPECT_EQ(info.first, 0) << info.second;
        EXPECT_NE(info.second.find("Title:           Whole Document"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Author:          Test Author"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Pages:           3"), std::string::npos) << info.second;
        const auto dests = pdft_run("pdfinfo -dests '" + file + "'");
        // Each line shows the page, the view and the name, so this ties ch2 to page 3 and the next
        // one ties intro to page 1 with the default view.
        EXPECT_TRUE(std::regex_search(dests.second, std::regex("\\b3 \\[ Fit +\\] \"ch2\""))) << dests.second;
        EXPECT_TRUE(std::regex_search(dests.second, std::regex("\\b1 \\[ XYZ.*\\] \"intro\""))) << dests.second;
    }
    if (pdft_have("qpdf")) {
        const std::string json = pdft_run("qpdf --json --json-key=outlines --json-key=pagelabels '" + file + "'").second;
        std::vector<std::string> titles;
        const std::regex title_re("\"title\": \"([A-Za-z0-9. ]+)\"");
        for (std::sregex_iterator it(json.begin(), json.end(), title_re), e; it != e; ++it)
            titles.push_back((*it)[1]);
        // A child's title comes before its parent's in this output, hence Section 1.1 first.
        EXPECT_EQ(titles, (std::vector<std::string>{"Section 1.1", "Chapter 1", "Chapter 2"})) << json;
        EXPECT_TRUE(std::regex_search(json, std::regex("\"destpageposfrom1\": 2,[\\s\\S]*\"title\": \"Section 1.1\""))) << json;
        EXPECT_TRUE(std::regex_search(json, std::regex("\"index\": 0,\\s*\"label\": \\{\\s*\"/P\": \"u:A-1\""))) << json;
        // Page 2 has no label of its own. The empty entry that ends "A-1" is shown by qpdf with a
        // start value of 1.
        EXPECT_TRUE(std::regex_search(json, std::regex("\"index\": 1,\\s*\"label\": \\{\\s*\"/St\": 1\\s*\\}"))) << json;
        EXPECT_TRUE(std::regex_search(json, std::regex("\"index\": 2,\\s*\"label\": \\{\\s*\"/P\": \"u:C\""))) << json;
    }
    if (pdft_have("pdftotext")) {
        // The page content survives the structure around it.
        const auto text = pdft_run("pdftotext -l 1 '" + file + "' -");
        EXPECT_EQ(text.first, 0) << text.second;
    }
}

// ---- Named objects, forms and pass-through ----------------------------------------------

TEST_F(PdfMark, NamedObjectsAreMadeAndFilledUntilWritten) {
    open_doc("objects.pdf");
    // A name mentioned before it is defined keeps its number.
    ASSERT_EQ(mark({"{Catalog}", "/Later", "{d}", ".PUTDICT"}), 0);
    // Kept to compare with the object found after the steps. Lookup uses the name with its braces,
    // so the length of {d} is 3.
    cos_object_t* fwd = nullptr;
    const kq_param_string dname{reinterpret_cast<const std::uint8_t*>("{d}"), 3, 0};
    ASSERT_EQ(pdf_find_named(pdev, &dname, &fwd), 0);
    const std::int64_t d_id = fwd->object_number;
    // The array {a} grows as follows: PUT at 3 gives three nulls and (x), the interval at 4 adds
    // /y and [1 2] at indexes 4 and 5, and APPEND puts {d} at 6. The stream {s} joins its two
    // pieces of text and accepts nothing after CLOSE.
    const struct {
        std::vector<std::string> words;
        int code;
    } steps[] = {
        {{"/_objdef", "{d}", "/type", "/dict", "OBJ"}, 0},
        {{"/_objdef", "{d}", "/type", "/dict", "OBJ"}, 0},                           // same kind again
        {{"/_objdef", "{d}", "/type", "/array", "OBJ"}, kq_error_rangecheck},        // another kind
        {{"/type", "/dict", "OBJ"}, kq_error_rangecheck},                            // no name
        {{"/_objdef", "{x}", "/type", "/thing", "OBJ"}, kq_error_rangecheck},
        {{"/_objdef", "{x}", "/kind", "/dict", "OBJ"}, kq_error_rangecheck},
        {{"/_objdef", "{a}", "/type", "/array", "OBJ"}, 0},
        {{"{a}", "3", "(x)", "PUT"}, 0},                                             // three nulls first
        {{"{a}", "-1", "(x)", "PUT"}, kq_error_rangecheck},
        {{"{a}", "2000000000", "(x)", "PUT"}, kq_error_rangecheck},                  // beyond the bound
        {{"{a}", "3", "PUT"}, kq_error_rangecheck},
        {{"{d}", "0", "(x)", "PUT"}, kq_error_typecheck},
        {{"{nobody}", "0", "(x)", "PUT"}, kq_error_typecheck},                       // a forward reference
        {{"{a}", "4", "/y", "[1 2]", ".PUTINTERVAL"}, 0},
        {{"{a}", "-2", "/y", ".PUTINTERVAL"}, kq_error_rangecheck},
        {{"{a}", "{d}", "APPEND"}, 0},
        {{"{d}", "/K", "1", "/L", "(m)", ".PUTDICT"}, 0},
        {{"{d}", "/K", ".PUTDICT"}, kq_error_rangecheck},
        {{"{a}", "/K", "1", ".PUTDICT"}, kq_error_typecheck},
        {{"/_objdef", "{s}", "/type", "/stream", "OBJ"}, 0},
        {{"{s}", "/Extra", "true", ".PUTDICT"}, 0},
        {{"{s}", "hello, ", "stream", ".PUTSTREAM"}, 0},
        {{"{s}", ".PUTSTREAM"}, kq_error_rangecheck},
        {{"{d}", "data", ".PUTSTREAM"}, kq_error_typecheck},
        {{"{s}", "CLOSE"}, 0},
        {{"{s}", "more", ".PUTSTREAM"}, kq_error_rangecheck},                        // closed
        {{"{s}", "CLOSE"}, kq_error_rangecheck},
        {{"/_objdef", "{img}", "NI"}, 0},
        {{"/_objdef", "{img2}", "/A", "1", "NI"}, kq_error_rangecheck},
        {{"{Catalog}", "/Arr", "{a}", "/Str", "{s}", ".PUTDICT"}, 0},
    };
    for (const auto& st : steps) {
        EXPECT_EQ(mark(st.words), st.code) << st.words[0] << " " << st.words.back();
    }
    cos_object_t* d = nullptr;
    ASSERT_EQ(pdf_find_named(pdev, &dname, &d), 0);
    // Defining {d} filled in the object made by the earlier mention instead of replacing it, so
    // references already stored, such as /Later in the catalog, stay right.
    EXPECT_EQ(d, fwd);
    EXPECT_EQ(d->object_number, d_id);
    // {img} waits on the named-image stack; the refused {img2} is not needed for this to hold.
    EXPECT_EQ(cos_array_element_first(pdev->ni_stack) != nullptr, true);
    const std::int64_t root = pdev->Catalog->object_number;
    page();
    const std::string pdf = finish();
    const std::string cat = obj(pdf, root);
    EXPECT_EQ(num(cat, "/Later"), d_id) << cat;
    const std::string arr = obj(pdf, num(cat, "/Arr"));
    EXPECT_EQ(squash(arr), squash("[null null null (x) /y [1 2] " + std::to_string(d_id) + " 0 R]")) << arr;
    EXPECT_TRUE(has(obj(pdf, d_id), "<</K 1 /L (m)>>")) << obj(pdf, d_id);
    const std::int64_t sid = num(cat, "/Str");
    EXPECT_TRUE(has(obj(pdf, sid), "/Extra true")) << obj(pdf, sid);
    expect_clean();
    if (pdft_have("qpdf")) {
        // qpdf undoes the stream's filters first, so the text is compared whatever compression was
        // chosen.
        const auto data = pdft_run("qpdf --show-object=" + std::to_string(sid) +
                                   " --filtered-stream-data '" + file + "'");
        EXPECT_EQ(data.second, "hello, stream");
    }
}

// A named object lives as long as its namespace, but the catalog refers to {inner} beyond that.
// Popping therefore has to write the object under its number before the name disappears.
TEST_F(PdfMark, NamespacePopWritesItsObjectsFirst) {
    open_doc("namespace.pdf");
    EXPECT_EQ(mark({"NamespacePop"}), kq_error_rangecheck);   // nothing pushed
    EXPECT_EQ(mark({"/A", "1", "NamespacePush"}), kq_error_rangecheck);
    ASSERT_EQ(mark({"NamespacePush"}), 0);
    ASSERT_EQ(mark({"/_objdef", "{inner}", "/type", "/dict", "OBJ"}), 0);
    ASSERT_EQ(mark({"{inner}", "/Depth", "1", ".PUTDICT"}), 0);
    // {never} is not defined anywhere. The catalog keeps a reference without an object, which PDF
    // readers treat as null, so the file must still check without warnings.
    ASSERT_EQ(mark({"{Catalog}", "/Inner", "{inner}", "/Undefined", "{never}", ".PUTDICT"}), 0);
    const kq_param_string iname{reinterpret_cast<const std::uint8_t*>("{inner}"), 7, 0};
    cos_object_t* inner = nullptr;
    ASSERT_EQ(pdf_find_named(pdev, &iname, &inner), 0);
    const std::int64_t id = inner->object_number;
    // Shows that the object was not written yet, so the same test after the pop proves that the
    // pop did it.
    EXPECT_FALSE(pdf_obj_was_opened(pdev, id));
    ASSERT_EQ(mark({"NamespacePop"}), 0);
    EXPECT_TRUE(pdf_obj_was_opened(pdev, id));   // written before the namespace went
    // The name is gone while the object's number stays valid in the file.
    EXPECT_EQ(pdf_find_named(pdev, &iname, &inner), kq_error_undefined);
    const std::string pdf = finish();
    EXPECT_TRUE(has(obj(pdf, id), "<</Depth 1>>")) << obj(pdf, id);
    expect_clean();
}

// Two names are pushed as images and the upper one, {i}, is then bound to a form in two ways. The
// stack must keep both places, with only {a} still pointing to an object.
TEST_F(PdfMark, ANamePendingAsAnImageCanBeBoundToAFormInstead) {
    // The object a name had is freed when the name is bound to a form; the
    // named-image stack must not keep it.
    struct binding {
        const char* what;
        std::vector<std::vector<std::string>> requests;
    };
    const std::vector<binding> bindings = {
        {"PostScript XObject", {{"/_objdef", "{i}", "/DataSource", "(c)", "PS"}}},
        {"form", {{"/_objdef", "{i}", "/BBox", "[0 0 10 10]", "BP"}, {"EP"}}},
    };
    // Both names are looked up with their braces, three bytes each.
    const kq_param_string aname{reinterpret_cast<const std::uint8_t*>("{a}"), 3, 0};
    const kq_param_string iname{reinterpret_cast<const std::uint8_t*>("{i}"), 3, 0};
    for (const binding& b : bindings) {
        SCOPED_TRACE(b.what);
        open_doc("ni-rebound.pdf");
        ASSERT_EQ(mark({"/_objdef", "{a}", "NI"}), 0);
        ASSERT_EQ(mark({"/_objdef", "{i}", "NI"}), 0);
        // The form takes two requests, BP and EP, and the PostScript object one. Either way {i} is
        // complete before it is looked up.
        for (const auto& r : b.requests) ASSERT_EQ(mark(r), 0) << r.back();
        cos_object_t* a = nullptr;
        cos_object_t* i = nullptr;
        ASSERT_EQ(pdf_find_named(pdev, &aname, &a), 0);
        ASSERT_EQ(pdf_find_named(pdev, &iname, &i), 0);
        EXPECT_EQ(i->kind_procs, &cos_stream_procs);
        EXPECT_TRUE(i->form_flag);
        // {i}'s place on the stack holds no object now; {a} keeps its own.
        std::vector<const cos_value_t*> pending;
        std::int64_t index;
        const cos_value_t* v;
        // The call returns the following element but fills in the value of the one it was given,
        // so the value is stored after `e` has moved on and the last element is not lost.
        for (const cos_array_element_t* e = cos_array_element_first(pdev->ni_stack); e;) {
            e = cos_array_element_next(e, &index, &v);
            pending.push_back(v);
        }
        // Both places are still there: the binding empties a place on the stack and does not
        // remove it.
        ASSERT_EQ(pending.size(), 2u);
        EXPECT_NE(pending[0]->kind, COS_VALUE_OBJECT);   // the top: {i}'s
        ASSERT_EQ(pending[1]->kind, COS_VALUE_OBJECT);
        EXPECT_EQ(pending[1]->contents.object, a);
        page();
        finish();
        expect_clean();
    }
}

// Records a form between BP and EP, shows it twice with SP and checks the objects in the file and,
// with poppler, the pixels. The refusals in between must leave no form open, which the stack depth
// shows.
TEST_F(PdfMark, AFormIsRecordedOnceAndShownTwice) {
    open_doc("form.pdf");
    EXPECT_EQ(mark({"EP"}), kq_error_unregistered);   // no form open
    // An all-zero matrix has no inverse, so the form cannot be set up. The depth checked next must
    // be 0, as nothing may stay open after the failure.
    EXPECT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 100 100]", "BP"}, "[0 0 0 0 0 0]"),
              kq_error_undefinedresult);
    EXPECT_EQ(pdev->substream_stack_depth, 0);
    EXPECT_EQ(mark({"/BBox", "[0 0 100 100]", "BP"}), kq_error_rangecheck);   // no name
    EXPECT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 100]", "BP"}), kq_error_rangecheck);
    // A forward reference to the form from the catalog.
    ASSERT_EQ(mark({"{Catalog}", "/TheForm", "{f}", ".PUTDICT"}), 0);
    ASSERT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 100 100]", "BP"}), 0);
    EXPECT_EQ(pdev->substream_stack_depth, 1);
    // Goes into the form and not the page, because BP has redirected the output until EP.
    write("1 0 0 rg 0 0 100 100 re f\n");
    EXPECT_EQ(mark({"{f}", "SP"}), kq_error_rangecheck);   // not finished
    ASSERT_EQ(mark({"EP"}), 0);
    EXPECT_EQ(pdev->substream_stack_depth, 0);
    ASSERT_EQ(mark({"{f}", "SP"}), 0);
    // Shows the same form again, moved by 2000 units; at 720 dpi that is 200 points to the right.
    ASSERT_EQ(mark({"{f}", "SP"}, "[10 0 0 10 2000 0]"), 0);
    // A named stream and a named image dictionary beside it.
    ASSERT_EQ(mark({"/_objdef", "{s}", "/type", "/stream", "OBJ"}), 0);
    ASSERT_EQ(mark({"{s}", "0 0 1 rg", ".PUTSTREAM"}), 0);
    // Being a finished stream is not enough: only one recorded as a form can be shown.
    EXPECT_EQ(mark({"{s}", "SP"}), kq_error_rangecheck);   // not a form
    ASSERT_EQ(mark({"/_objdef", "{im}", "NI"}), 0);
    ASSERT_EQ(mark({"{Catalog}", "/S", "{s}", "/Im", "{im}", ".PUTDICT"}), 0);
    const std::int64_t root = pdev->Catalog->object_number;
    page();
    const std::string pdf = finish();
    const std::int64_t form_id = num(obj(pdf, root), "/TheForm");
    const std::string form = obj(pdf, form_id);
    EXPECT_TRUE(has(form, "/Subtype /Form")) << form;
    // The box is kept in device units, 100 times 10, and the form's matrix of 0.1 scales it back.
    EXPECT_TRUE(has(form, "/BBox [0 0 1000 1000]")) << form;
    EXPECT_TRUE(has(form, "/Matrix [0.1 0 0 0.1 0 0]")) << form;
    // The resource name is R followed by the object number, so both the name and the reference
    // must carry the number of the form.
    EXPECT_TRUE(std::regex_search(pdf, std::regex("/R" + std::to_string(form_id) + "\\s+" +
                                                  std::to_string(form_id) + " 0 R")))
        << "the page's resources name the form";
    expect_clean();
    if (pdft_have("pdftoppm")) {
        // At 72 dpi a pixel is one point, so the positions of the two copies can be read directly
        // as columns 0 and 200.
        const auto ppm = pdft_run("pdftoppm -r 72 '" + file + "' '" + path("form") + "'");
        ASSERT_EQ(ppm.first, 0) << ppm.second;
        const std::string img = pdft_slurp(path("form-1.ppm"));
        // "P6\n612 792\n255\n" then RGB rows from the top.
        const std::size_t start = img.size() - std::size_t{612} * 792 * 3;
        // Each copy is 100 units or 10 points square, about 100 pixels. The tolerance leaves room
        // for edge pixels and for the square that page() paints in the same corner.
        int red_left = 0, red_right = 0, other = 0;
        for (int y = 0; y < 792; ++y) {
            for (int x = 0; x < 612; ++x) {
                const std::size_t at = start + (std::size_t{792} * 0 + static_cast<std::size_t>(y) * 612 + static_cast<std::size_t>(x)) * 3;
                const auto r = static_cast<unsigned char>(img[at]);
                const auto g = static_cast<unsigned char>(img[at + 1]);
                const auto b = static_cast<unsigned char>(img[at + 2]);
                // Red pixels are split at column 100, halfway between nothing and the second copy
                // at 200.
                if (r > 200 && g < 60 && b < 60) {
                    (x < 100 ? red_left : red_right)++;
                    // Rows count from the top, so the bottom 10 points are rows 782 to 791. Red
                    // above them, or in columns 10 to 199 or from 210 on, belongs to neither copy.
                    if (y < 782 || (x >= 10 && x < 200) || x >= 210) ++other;
                }
            }
        }
        EXPECT_NEAR(red_left, 100, 10);
        EXPECT_NEAR(red_right, 100, 10);
        EXPECT_EQ(other, 0);
    }
}

// Short unnamed PostScript is written into the page itself; anything longer than 100 bytes, named
// or with a /Level1 form becomes an XObject. Compression is off so that the page's operators and
// the XObjects' text can be searched directly.
TEST_F(PdfMark, PostScriptPassesThroughInlineOrAsAnXObject) {
    open_doc("ps.pdf", [](kx_device_pdf* d) {
        d->params.CompressPages = 0;
        d->CompressFonts = 0;
    });
    // The parentheses count: 98 letters make 100 bytes and stay inline, 99 make 101 and do not.
    const std::string at100 = "(" + std::string(98, 'a') + ")";
    const std::string at101 = "(" + std::string(99, 'b') + ")";
    ASSERT_EQ(mark({"/DataSource", at100, "PS"}), 0);
    ASSERT_EQ(mark({"/DataSource", at101, "PS"}), 0);
    ASSERT_EQ(mark({"/_objdef", "{named}", "/DataSource", "(c)", "PS"}), 0);
    ASSERT_EQ(mark({"/DataSource", "(level 2)", "/Level1", "(level 1)", "PS"}), 0);
    // Clears earlier output so that the message looked for can only come from the next request.
    env.clear_output();
    EXPECT_EQ(mark({"/DataSource", "/NotAString", "PS"}), kq_error_rangecheck);
    EXPECT_NE(env.err().find("base/kdevpdfm(1160): bad PS passthrough: /NotAString\n"), std::string::npos)
        << env.err();
    EXPECT_EQ(mark({"/Level1", "(x)", "PS"}), kq_error_rangecheck);   // no /DataSource
    EXPECT_EQ(mark({"/DataSource", "(x)", "/Level1", "3", "PS"}), kq_error_rangecheck);
    page();
    const std::string pdf = finish();
    EXPECT_NE(pdf.find(at100 + " PS\n"), std::string::npos);
    EXPECT_EQ(pdf.find(at101 + " PS"), std::string::npos);
    // The longer one, the named one and the one with a level-1 form are XObjects.
    std::smatch m;
    std::string rest = pdf;
    int does = 0;
    // Counts the XObjects used in the page by cutting off the text up to each match and searching
    // the rest. The bodies are still looked up in the whole file.
    while (std::regex_search(rest, m, std::regex("/R(\\d+) Do\n"))) {
        const std::string x = obj(pdf, std::stoll(m[1]));
        EXPECT_TRUE(has(x, "/Type /XObject /Subtype /PS")) << x;
        ++does;
        rest = m.suffix();
    }
    // The 101-byte text, the named one and the one with /Level1; the refused requests have left
    // none.
    EXPECT_EQ(does, 3);
    // The stream holds the text without the parentheses of the string that carried it.
    EXPECT_NE(pdf.find(std::string(99, 'b') + "\n"), std::string::npos);
    const std::string with1 = obj_with(pdf, "\nlevel 2\n");
    const std::int64_t l1 = num(with1, "/Level1");
    EXPECT_NE(obj(pdf, l1).find("\nlevel 1\n"), std::string::npos) << obj(pdf, l1);
    expect_clean();
}

// A form without EP must not swallow the rest of the document. It is tested with two nested forms
// at a page end and with one more at the close.
TEST_F(PdfMark, AFormLeftOpenIsDroppedAtThePageEndAndAtTheClose) {
    open_doc("open-form.pdf");
    // Saved so that the device can be put back after a shortage of levels is simulated. The name
    // {f} must still be usable after the refusal, as the next BP shows.
    const std::uint64_t mask = pdev->used_mask;
    pdev->used_mask = std::uint64_t{1} << 63;   // no room for another level
    EXPECT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 10 10]", "BP"}), kq_error_limitcheck);
    pdev->used_mask = mask;
    ASSERT_EQ(mark({"/_objdef", "{f}", "/BBox", "[0 0 10 10]", "BP"}), 0);
    ASSERT_EQ(mark({"/_objdef", "{g}", "/BBox", "[0 0 10 10]", "BP"}), 0);
    EXPECT_EQ(pdev->substream_stack_depth, 2);
    page();   // ends inside both forms
    EXPECT_EQ(pdev->substream_stack_depth, 0);
    // The page end has already closed both forms, so EP finds none and gives the same error as
    // without any BP.
    EXPECT_EQ(mark({"EP"}), kq_error_unregistered);
    ASSERT_EQ(mark({"/_objdef", "{h}", "/BBox", "[0 0 10 10]", "BP"}), 0);
    finish();   // ... and the close inside another
    expect_clean();
}

// Gives each kind of structure a string starting with "Hidden", so a single search of the raw file
// finds any that was left unencrypted. The strings must then come back when qpdf opens the file
// with the user password.
TEST_F(PdfMark, StructureOfAnEncryptedDocumentReadsBackWithThePassword) {
    if (!pdft_have("qpdf")) GTEST_SKIP() << "qpdf missing";
    open_doc("secret.pdf", [&](kx_device_pdf* d) {
        // The list is filled in write mode, switched to read mode, handed to the device and
        // released. The switch has to come before the device reads its parameters.
        kq_c_param_list list{};
        kq_c_param_list_write(&list, env.mem());
        const auto str = [](const char* t) {
            return kq_param_string{reinterpret_cast<const std::uint8_t*>(t),
                                   static_cast<std::uint32_t>(std::strlen(t)), 0};
        };
        const kq_param_string o = str("o"), u = str("u");
        const int bits = 128, r = 3;
        param_write_string(&list, "OwnerPassword", &o);
        param_write_string(&list, "UserPassword", &u);
        param_write_int(&list, "KeyLength", &bits);
        param_write_int(&list, "EncryptionR", &r);
        kq_c_param_list_read(&list);
        EXPECT_EQ(kdev_pdf_put_params(d, &list), 0);
        kq_c_param_list_release(&list);
    });
    ASSERT_EQ(mark({"/Title", "(Hidden Bookmark)", "OUT"}), 0);
    ASSERT_EQ(mark({"/Rect", "[0 0 10 10]", "/Contents", "(Hidden note)", "ANN"}), 0);
    ASSERT_EQ(mark({"/Title", "(Hidden thread)", "/Rect", "[0 0 10 10]", "ARTICLE"}), 0);
    ASSERT_EQ(mark({"/Label", "(Hidden label)", "PAGELABEL"}), 0);
    ASSERT_EQ(mark({"/Dest", "/d", "/Title", "(Hidden dest)", "DEST"}), 0);
    page();
    const std::string pdf = finish();
    EXPECT_EQ(pdf.find("Hidden"), std::string::npos);   // no string in the clear
    const auto check = pdft_run("qpdf --check --password=u '" + file + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    const std::string json = pdft_run("qpdf --password=u --json --json-key=outlines --json-key=pagelabels '" +
                                      file + "'").second;
    EXPECT_NE(json.find("\"title\": \"Hidden Bookmark\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"/P\": \"u:Hidden label\""), std::string::npos) << json;
    // Writes a decrypted, uncompressed copy to standard output, which brings back the strings that
    // the JSON above does not show.
    const std::string qdf = pdft_run("qpdf --password=u --decrypt --qdf '" + file + "' -").second;
    EXPECT_NE(qdf.find("(Hidden note)"), std::string::npos);
    EXPECT_NE(qdf.find("(Hidden thread)"), std::string::npos);
    EXPECT_NE(qdf.find("(Hidden dest)"), std::string::npos);
}

// Goes through the four combinations of binary or text output and Flate or LZW compression. In
// text output the ASCII85 filter is named first, because a reader undoes the filters in the order
// listed.
TEST_F(PdfMark, NamedStreamsAreEncodedAsTheDeviceAllows) {
    const struct {
        int binary, flate;
        const char* filters;
    } cases[] = {
        {1, 1, "/Filter/FlateDecode"},
        {1, 0, "/Filter/LZWDecode"},
        {0, 1, "/Filter[/ASCII85Decode/FlateDecode]"},
        {0, 0, "/Filter[/ASCII85Decode/LZWDecode]"},
    };
    std::string data;
    // 300 lines make 8590 bytes, so the split at 5000 below gives two pieces, both with data in
    // them.
    for (int i = 0; i < 300; ++i) data += "line " + std::to_string(i) + " of the named stream\n";
    for (const auto& c : cases) {
        open_doc("stream.pdf", [&](kx_device_pdf* d) {
            d->params.UseFlateCompression = c.flate;
            d->params.ASCII85EncodePages = !c.binary;   // a text-only output
        });
        ASSERT_EQ(mark({"/_objdef", "{s}", "/type", "/stream", "OBJ"}), 0);
        // The pieces are appended in order to one stream, so the encoder has to carry on across
        // the join.
        ASSERT_EQ(mark({"{s}", data.substr(0, 5000), data.substr(5000), ".PUTSTREAM"}), 0);
        ASSERT_EQ(mark({"{Catalog}", "/S", "{s}", ".PUTDICT"}), 0);
        const std::int64_t root = pdev->Catalog->object_number;
        const std::string pdf = finish();
        const std::int64_t sid = num(obj(pdf, root), "/S");
        EXPECT_TRUE(has(obj(pdf, sid), c.filters)) << obj(pdf, sid).substr(0, 80);
        expect_clean();
        if (pdft_have("qpdf")) {
            const auto got = pdft_run("qpdf --show-object=" + std::to_string(sid) +
                                      " --filtered-stream-data '" + file + "'");
            // Compares the whole data but prints only the filter and the length on failure, not
            // the thousands of bytes.
            EXPECT_TRUE(got.second == data) << c.filters << " " << got.second.size();
        }
    }
}

}  // namespace
}  // namespace corvane
