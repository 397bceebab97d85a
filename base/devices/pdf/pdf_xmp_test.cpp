// Tests of the XMP metadata packet: the exact bytes for fixed document
// information and a fixed clock, escaping, string decoding, dates, UUIDs,
// the Unicode conversions, and whole files read back by poppler and qpdf
// (with and without encryption).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/devices/pdf/pdf_security.h"
#include "base/devices/pdf/pdf_test_support.h"
#include "base/devices/pdf/pdf_xmp.h"
#include "base/param/c_param_list.h"

namespace corvane {
namespace {

using testing::pdf_device_fixture;
using testing::pdft_have;
using testing::pdft_run;
using testing::pdft_slurp;

// The pointer is into the string's own storage, so the string must outlive its use; a temporary
// passed as a call argument lasts until that call returns.
const std::uint8_t* xmpt_bytes(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// What a writer procedure makes of some bytes.
std::string xmpt_written(void (*proc)(stream*, const std::uint8_t*, std::uint32_t),
                         const std::string& in, kq_memory_t* mem) {
    // The longest escape is six characters for one byte ("&quot;", "&#159;"), and the attribute
    // writer adds two quotes, so eight per byte plus 16 leaves room to spare.
    std::vector<std::uint8_t> buf(in.size() * 8 + 16);
    stream s;
    s_init(&s, mem);
    swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
    proc(&s, xmpt_bytes(in), static_cast<std::uint32_t>(in.size()));
    sflush(&s);
    // The length comes from the stream position rather than from a terminator, so the result holds
    // just what was written even if it contains a zero byte.
    return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(stell(&s)));
}

// Drives the packet writer and the string decoder straight into memory, without closing a file. A
// test must call open_device first, because the helpers work on the open device and its Info
// dictionary.
class PdfXmp : public pdf_device_fixture {
protected:
    // Keys carry their leading slash and values are the source text of PDF literal strings, with
    // parentheses and backslash escapes, because the decoding under test starts from that form. A
    // failed assertion leaves this helper but not the calling test.
    void info(const char* key, const std::string& value) {
        ASSERT_EQ(cos_dict_put_c_key_string(pdev->Info, key, xmpt_bytes(value),
                                            static_cast<std::uint32_t>(value.size())),
                  0);
    }
    // The packet with the node bytes 01 02 03 aa bb cc; its result in *pcode.
    std::string packet(int* pcode = nullptr) {
        // A fixed node takes the place of the output digest, so the last group of the UUID is
        // 010203aabbcc and the packet can be compared byte for byte.
        static const std::uint8_t node[6] = {0x01, 0x02, 0x03, 0xaa, 0xbb, 0xcc};
        std::vector<std::uint8_t> buf(16384);
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
        const int code = pdf_write_document_metadata(pdev, node, &s);
        // A caller that passes pcode takes over the check of the result. Otherwise a nonzero code
        // fails the test, though the text written so far is still returned.
        if (pcode) {
            *pcode = code;
        } else {
            EXPECT_EQ(code, 0);
        }
        sflush(&s);
        return std::string(reinterpret_cast<const char*>(buf.data()),
                           static_cast<std::size_t>(stell(&s)));
    }
    std::string translated(const std::string& value, int* pcode) {
        // One input byte can grow to three UTF-8 bytes through a code map, or to a six-character
        // reference such as "&#195;"; twelve per byte covers both.
        std::vector<std::uint8_t> buf(value.size() * 12 + 16);
        stream s;
        s_init(&s, env.mem());
        swrite_string(&s, buf.data(), static_cast<std::uint32_t>(buf.size()));
        *pcode = pdf_xmp_write_translated(pdev, &s, xmpt_bytes(value),
                                          static_cast<std::uint32_t>(value.size()), pdf_xml_data_write);
        // This runs after a failed decoding as well, so the returned text is whatever had been
        // written by then; tests of failures look at the code and ignore the text.
        sflush(&s);
        return std::string(reinterpret_cast<const char*>(buf.data()),
                           static_cast<std::size_t>(stell(&s)));
    }
};

// Compares the entire packet, so a change to spacing, line ends, quoting or the order of the parts
// fails here. /Creator and /Keywords are left unset on purpose of coverage: the first gives the
// "UnknownApplication" default, the second leaves the producer as an attribute instead of an
// element.
TEST_F(PdfXmp, ThePacketIsExactForFixedInformationAndClock) {
    open_device(path("x.pdf"));
    info("/Producer", "(Test Producer)");
    info("/Title", "(A & B)");
    info("/Author", "(Jo)");
    info("/CreationDate", "(D:20260301120000+01'00')");
    info("/ModDate", "(D:20260302130405Z)");
    // The fixed clock opened the device at 2026-03-01 12:00:00 UTC.
    const std::string uuid = "b82c2000-4d82-11fc-8000-010203aabbcc";
    // The padding ahead of the closing xpacket line is two lines of 72 blanks, and it is part of
    // the comparison.
    const std::string blanks(72, ' ');
    const std::string expect =
        "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
        "<?adobe-xap-filters esc=\"CRLF\"?>\n"
        "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='XMP toolkit 2.9.1-13, framework 1.6'>\n"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#' "
        "xmlns:iX='http://ns.adobe.com/iX/1.0/'>\n"
        "<rdf:Description rdf:about='" + uuid + "' xmlns:pdf='http://ns.adobe.com/pdf/1.3/' "
        "pdf:Producer='Test Producer'/>\n"
        "<rdf:Description rdf:about='" + uuid + "' xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
        "<xmp:ModifyDate>2026-03-02T13:04:05Z</xmp:ModifyDate>\n"
        "<xmp:CreateDate>2026-03-01T12:00:00+01:00</xmp:CreateDate>\n"
        "<xmp:CreatorTool>UnknownApplication</xmp:CreatorTool></rdf:Description>\n"
        "<rdf:Description rdf:about='" + uuid + "' xmlns:xapMM='http://ns.adobe.com/xap/1.0/mm/' "
        "xapMM:DocumentID='" + uuid + "'/>\n"
        "<rdf:Description rdf:about='" + uuid + "' xmlns:dc='http://purl.org/dc/elements/1.1/' "
        "dc:format='application/pdf'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>A &amp; B"
        "</rdf:li></rdf:Alt></dc:title><dc:creator><rdf:Seq><rdf:li>Jo</rdf:li></rdf:Seq>"
        "</dc:creator></rdf:Description>\n"
        "</rdf:RDF>\n</x:xmpmeta>\n" + blanks + "\n" + blanks + "\n<?xpacket end='w'?>";
    EXPECT_EQ(packet(), expect);
}

// Takes three packets from one device, changing a setting between them, so each check must be read
// against the state set just before its packet.
TEST_F(PdfXmp, KeywordsPdfaAndGivenUuidsChangeTheirParts) {
    open_device(path("k.pdf"));
    info("/Keywords", "(k1 <k2>)");
    info("/Subject", "(S)");
    std::string p = packet();
    // With keywords the producer is an element too.
    EXPECT_NE(p.find("xmlns:pdf='http://ns.adobe.com/pdf/1.3/'><pdf:Producer>"), std::string::npos) << p;
    EXPECT_NE(p.find("</pdf:Producer>\n<pdf:Keywords>k1 &lt;k2&gt;</pdf:Keywords>\n</rdf:Description>\n"),
              std::string::npos);
    EXPECT_NE(p.find("<dc:description><rdf:Seq><rdf:li>S</rdf:li></rdf:Seq></dc:description>"),
              std::string::npos);
    // No /Title was given, so the default text has to appear in its place.
    EXPECT_NE(p.find("<rdf:li xml:lang='x-default'>Untitled</rdf:li>"), std::string::npos);
    EXPECT_EQ(p.find("pdfaid"), std::string::npos);
    // A given document UUID is used (escaped) for the document only.
    static const char given[] = "uuid:'mine'";
    // The length 11 counts the characters of uuid:'mine' without the terminator. The two
    // apostrophes matter: the value goes into an attribute delimited by apostrophes, so unescaped
    // they would end it early.
    pdev->DocumentUUID = {reinterpret_cast<const std::uint8_t*>(given), 11, 1};
    p = packet();
    EXPECT_NE(p.find("xapMM:DocumentID='uuid:&apos;mine&apos;'"), std::string::npos) << p;
    EXPECT_NE(p.find("rdf:about='b82c2000-"), std::string::npos);
    // PDF/A: every rdf:about empty, the identification last.
    pdev->PDFA = 1;
    p = packet();
    // Both settings are put back before the checks, so the rest of the test and the fixture's
    // close do not run with PDF/A or the given UUID. The packet has already been taken into p.
    pdev->PDFA = 0;
    pdev->DocumentUUID = {nullptr, 0, 0};
    // The derived UUID begins with b82c2000, so this pattern would match if one rdf:about had kept
    // it.
    EXPECT_EQ(p.find("rdf:about='b"), std::string::npos);
    EXPECT_NE(p.find("</rdf:Description>\n<rdf:Description rdf:about='' "
                     "xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/' pdfaid:part='1' "
                     "pdfaid:conformance='B'/></rdf:RDF>\n"),
              std::string::npos)
        << p;
}

TEST_F(PdfXmp, EscapingAndDecodingOfDocumentStrings) {
    open_device(path("e.pdf"));
    // Rows cover markup characters, control and stray bytes, complete UTF-8 of two to four bytes,
    // and broken sequences. In the third row 0x9F is a continuation byte with no lead byte, so it
    // becomes the decimal reference &#159;.
    const struct {
        std::string in, out;
    } escapes[] = {
        {"A & B", "A &amp; B"},
        {"<\"'>", "&lt;&quot;&apos;&gt;"},
        {std::string("\x01\t\x7f\x9f", 4), "&#1;&#9;&#127;&#159;"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Bytes that are no complete UTF-8 sequence become references: a
        // lead byte cannot carry markup with it.
        {"\xC3<x", "&#195;&lt;x"},
        {"end \xE2\x82", "end &#226;&#130;"},
        {"caf\xE9 \xA0", "caf&#233; &#160;"},
    };
    for (const auto& e : escapes) {
        EXPECT_EQ(xmpt_written(pdf_xml_data_write, e.in, env.mem()), e.out) << e.in;
    }
    EXPECT_EQ(xmpt_written(pdf_xml_attribute_value_data, "a'b", env.mem()), "'a&apos;b'");

    // The C++ source doubles the backslashes: the decoder sees \101. An octal escape takes at most
    // three digits, so \1012 is "A" followed by "2", while \7z ends at the first non-digit. \501
    // is 321, and 321 - 256 = 65, "A". In the last row the escapes are resolved before the FE FF
    // mark is recognised; D83D DE00 then joins into U+1F600, and "&" is escaped after decoding.
    const struct {
        std::string in, out;
    } decodes[] = {
        {"a\\(b\\)\\\\c", "a(b)\\c"},
        {"\\n\\r\\t\\b\\f", "&#10;&#13;&#9;&#8;&#12;"},
        {"\\101\\1012\\7z\\q", "AA2&#7;zq"},
        {"\\501", "A"},                       // three digits, modulo 256
        {"x\\", "x&#0;"},                     // a backslash last gives a zero byte
        {"\\376\\377\\000A\\000&\\330\\075\\336\\000", "A&amp;\xF0\x9F\x98\x80"},   // UTF-16BE
    };
    for (const auto& d : decodes) {
        int code = 0;
        EXPECT_EQ(translated(d.in, &code), d.out) << d.in;
        EXPECT_EQ(code, 0) << d.in;
    }
    // An unpaired surrogate in UTF-16 fails.
    int code = 0;
    // After the byte order mark comes D800 with no second half, so the UTF-16 conversion fails and
    // the decoder reports a range error.
    translated("\\376\\377\\330\\000", &code);
    EXPECT_EQ(code, kq_error_rangecheck);

    // A code map: 0x41 -> U+4E00 (three UTF-8 bytes for one input byte),
    // 0x42 -> unmapped, anything from 0x43 on is outside the map.
    std::vector<int> map(0x43, 0x20);
    // The map has 0x43 entries, so the last valid code is 0x42. Codes not set here give 0x20,
    // which is why the space in the test string comes out as a space.
    map[0x41] = 0x4E00;
    map[0x42] = -1;
    pdev->DSCEncodingToUnicode = {map.data(), static_cast<std::uint32_t>(map.size()), 0};
    // Each "A" becomes the three bytes E4 B8 80, and the unmapped "B" becomes "?" without failing
    // the call.
    EXPECT_EQ(translated("AAB ", &code), "\xE4\xB8\x80\xE4\xB8\x80? ");
    EXPECT_EQ(code, 0);
    // "C" is 0x43, equal to the size of the map and so the first code outside it; unlike an
    // unmapped code, this is an error.
    translated("AC", &code);
    EXPECT_EQ(code, kq_error_rangecheck);
    // The device was pointed at the local vector's storage, so it is detached before the vector
    // goes away.
    pdev->DSCEncodingToUnicode = {nullptr, 0, 0};
}

// A date without a time gets no zone, while a time without a zone gets "Z". An offset given in
// hours alone stays that way, and the "D:" prefix may be missing.
TEST(PdfXmpDates, PdfDatesBecomeIso8601) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"D:2026", "2026"},
        {"D:202603", "2026-03"},
        {"D:20260301", "2026-03-01"},
        {"D:202603011205", "2026-03-01T12:05Z"},
        {"D:20260301120530", "2026-03-01T12:05:30Z"},
        {"D:20260301120530Z", "2026-03-01T12:05:30Z"},
        {"D:20260301120530Z00'00'", "2026-03-01T12:05:30Z"},
        {"D:20260301120530-05", "2026-03-01T12:05:30-05"},
        {"D:20260301120530+01'00'", "2026-03-01T12:05:30+01:00"},
        {"20260301120530-08'30'", "2026-03-01T12:05:30-08:30"},
    };
    for (const auto& c : cases) {
        // The result replaces the input and can be longer than it: the full form
        // 2026-03-01T12:05:30+01:00 takes 25 characters. 40 bytes leave room for that.
        char dt[40];
        char work[40];
        const int n = static_cast<int>(std::strlen(c.in));
        // The terminator is left out, so the conversion has to rely on the length it is given, and
        // the result is likewise read by the returned length.
        std::memcpy(dt, c.in, static_cast<std::size_t>(n));
        const int len = pdf_xmp_convert_time(dt, n, work, sizeof work);
        EXPECT_EQ(std::string(dt, static_cast<std::size_t>(len)), c.out) << c.in;
    }
}

// The timestamp is split from its low end: 0x0123456789abcdef gives 89abcdef, then 4567, then the
// low 12 bits of 0123 behind the version digit, 1123. The top four bits are dropped, so ffff
// becomes 1fff. The sequence keeps 14 bits under the variant bit: 0x1234 becomes 9234 and 0x3fff
// becomes bfff.
TEST(PdfXmpUuid, VersionOneUuidsWithTheDigestAsNode) {
    const std::uint8_t node[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    const struct {
        std::uint64_t t;
        int seq;
        const char* out;
    } cases[] = {
        {0x0123456789abcdefULL, 0, "89abcdef-4567-1123-8000-deadbeef0001"},
        {0xffffffffffffffffULL, 0x3fff, "ffffffff-ffff-1fff-bfff-deadbeef0001"},
        {0, 0x1234, "00000000-0000-1000-9234-deadbeef0001"},
    };
    for (const auto& c : cases) {
        char buf[40];
        pdf_make_uuid(node, c.t, c.seq, buf, sizeof buf);
        EXPECT_STREQ(buf, c.out);
    }
    // Nine bytes hold the first eight digits and the terminator, so a short buffer must give a cut
    // but terminated string.
    char small[9];
    pdf_make_uuid(node, 0, 0, small, sizeof small);
    EXPECT_STREQ(small, "00000000");
}

// The converters move the caller's source and target pointers, so the tests reset both before a
// call and afterwards read from them how far the conversion got.
TEST(PdfXmpUnicode, ConversionsFollowTheStandardRules) {
    // UTF-16 to UTF-8: a pair, an unpaired low surrogate (strict: stops
    // there; lenient: passed on), a high surrogate at the end, no room.
    const UTF16 text[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00};
    UTF8 out[16];
    const UTF16* s = text;
    UTF8* t = out;
    // Five units become ten bytes: one, two and three for the first three characters, and four for
    // the surrogate pair.
    ASSERT_EQ(ConvertUTF16toUTF8(&s, text + 5, &t, out + 16, strictConversion), conversionOK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(t - out)),
              "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    const UTF16 lone[] = {0x41, 0xDC00, 0x42};
    s = lone;
    t = out;
    EXPECT_EQ(ConvertUTF16toUTF8(&s, lone + 3, &t, out + 16, strictConversion), sourceIllegal);
    // On failure the source pointer rests on the offending unit and the target pointer just behind
    // the last complete character, so a caller can tell what was converted.
    EXPECT_EQ(s, lone + 1);
    EXPECT_EQ(t, out + 1);
    s = lone;
    t = out;
    EXPECT_EQ(ConvertUTF16toUTF8(&s, lone + 3, &t, out + 16, lenientConversion), conversionOK);
    // One byte for each letter and three for the lone surrogate, encoded as if it were an ordinary
    // character.
    EXPECT_EQ(t - out, 5);
    s = text + 3;
    t = out;
    // A high surrogate as the last unit is reported as exhausted rather than illegal, even in
    // strict mode, since its second half might still follow.
    EXPECT_EQ(ConvertUTF16toUTF8(&s, text + 4, &t, out + 16, strictConversion), sourceExhausted);
    s = text;
    t = out;
    // "A" and "é" use three of the four bytes, leaving one where the euro sign needs three. No
    // part of a character is written, and the source stays in front of it.
    EXPECT_EQ(ConvertUTF16toUTF8(&s, text + 5, &t, out + 4, strictConversion), targetExhausted);
    EXPECT_EQ(s, text + 2);   // "A" and "é" fit, the euro sign does not
    EXPECT_EQ(t, out + 3);

    // Round trips through UTF-32 and back, and UTF-8 checks.
    const UTF32 cps[] = {0x24, 0x7FF, 0xFFFD, 0x10000, 0x10FFFF};
    UTF8 u8[32];
    const UTF32* c32 = cps;
    UTF8* p8 = u8;
    // The code points sit at the edges of the encoded lengths, taking 1, 2, 3, 4 and 4 bytes, or
    // 14 in all.
    ASSERT_EQ(ConvertUTF32toUTF8(&c32, cps + 5, &p8, u8 + 32, strictConversion), conversionOK);
    UTF16 u16[16];
    const UTF8* q8 = u8;
    UTF16* p16 = u16;
    ASSERT_EQ(ConvertUTF8toUTF16(&q8, p8, &p16, u16 + 16, strictConversion), conversionOK);
    EXPECT_EQ(p16 - u16, 7);   // two pairs
    UTF32 back[8];
    const UTF16* q16 = u16;
    UTF32* p32 = back;
    ASSERT_EQ(ConvertUTF16toUTF32(&q16, p16, &p32, back + 8, strictConversion), conversionOK);
    // The count is asserted first because the comparison below reads five elements of back, which
    // would be uninitialised if fewer had been written.
    ASSERT_EQ(p32 - back, 5);
    EXPECT_EQ(std::memcmp(back, cps, sizeof cps), 0);
    UTF32 again[8];
    q8 = u8;
    p32 = again;
    ASSERT_EQ(ConvertUTF8toUTF32(&q8, p8, &p32, again + 8, strictConversion), conversionOK);
    EXPECT_EQ(std::memcmp(again, cps, sizeof cps), 0);
    UTF16 pairs[8];
    c32 = cps;
    p16 = pairs;
    ASSERT_EQ(ConvertUTF32toUTF16(&c32, cps + 5, &p16, pairs + 8, strictConversion), conversionOK);
    // Compares the seven units that were produced; the rest of both arrays was never written. The
    // direct route from UTF-32 must agree with the one through UTF-8.
    EXPECT_EQ(std::memcmp(pairs, u16, 7 * sizeof(UTF16)), 0);

    // The illegal rows each break a different rule: C0 AF and E0 80 AF are overlong forms of "/",
    // ED A0 80 encodes the surrogate D800, F4 90 80 80 is 110000 and lies above 10FFFF, C3 lacks
    // its second byte, and 80 is a continuation byte without a lead.
    const struct {
        std::string bytes;
        bool legal;
    } seqs[] = {{"A", true},          {"\xC3\xA9", true},     {"\xC0\xAF", false},
                {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
                {"\xF0\x9F\x98\x80", true}, {"\xC3", false},     {"\x80", false}};
    for (const auto& q : seqs) {
        const UTF8* b = xmpt_bytes(q.bytes);
        EXPECT_EQ(isLegalUTF8Sequence(b, b + q.bytes.size()), q.legal) << q.bytes;
    }
    // Ill-formed UTF-8 stops the conversion where it is.
    const std::string bad = "ab\xC0\xAF";
    q8 = xmpt_bytes(bad);
    p16 = u16;
    EXPECT_EQ(ConvertUTF8toUTF16(&q8, q8 + bad.size(), &p16, u16 + 16, strictConversion), sourceIllegal);
    // The two letters before the ill-formed sequence have been converted and remain in the target.
    EXPECT_EQ(p16 - u16, 2);
}

// Whole documents: the stream's presence, poppler's reading of it, and
// the same packet through RC4 encryption.
class PdfXmpFile : public PdfXmp {
protected:
    // Writes a one-page document through the full open and close path and returns its name. The
    // title is set between the two because the packet is built at close. A password turns on
    // encryption with a 128-bit key and revision 3.
    std::string write_doc(const char* name, double level, bool dsc_info,
                          const char* user_password = nullptr) {
        const std::string file = path(name);
        open_device(file, [&](kx_device_pdf* d) {
            d->CompatibilityLevel = level;
            d->ParseDSCCommentsForDocInfo = dsc_info ? 1 : 0;
            if (user_password) {
                kq_c_param_list l{};
                kq_c_param_list_write(&l, env.mem());
                const kq_param_string o{reinterpret_cast<const std::uint8_t*>("o"), 1, 0};
                const kq_param_string u{reinterpret_cast<const std::uint8_t*>(user_password),
                                        static_cast<std::uint32_t>(std::strlen(user_password)), 0};
                int key_length = 128, r = 3;
                param_write_string(&l, "OwnerPassword", &o);
                param_write_string(&l, "UserPassword", &u);
                param_write_int(&l, "KeyLength", &key_length);
                param_write_int(&l, "EncryptionR", &r);
                // The list is filled in write mode and must be switched to read mode before the
                // device can take its parameters from it.
                kq_c_param_list_read(&l);
                EXPECT_EQ(kdev_pdf_put_params(d, &l), 0);
                kq_c_param_list_release(&l);
            }
        });
        info("/Title", "(\\376\\377\\000T\\000\\351\\000&)");   // UTF-16: "Té&"
        EXPECT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
        write("0 0 10 10 re f\n");
        EXPECT_EQ(close_device(), 0);
        return file;
    }
    // Cuts the packet out of surrounding text, both markers included; 19 is the length of the end
    // marker. An empty result means that a marker was not found.
    static std::string packet_of(const std::string& meta) {
        const auto b = meta.find("<?xpacket begin");
        const auto e = meta.find("<?xpacket end='w'?>");
        if (b == std::string::npos || e == std::string::npos) return {};
        return meta.substr(b, e + 19 - b);
    }
};

TEST_F(PdfXmpFile, OnlyFromPdf14WithDocumentInformationFromTheJob) {
    // Each pair fails one of the two conditions and meets the other, so neither the version nor
    // the document-information setting is enough alone.
    for (const auto& c : {std::make_pair(1.3, true), std::make_pair(1.4, false)}) {
        const std::string pdf = pdft_slurp(write_doc("none.pdf", c.first, c.second));
        EXPECT_EQ(pdf.find("/Metadata"), std::string::npos) << c.first;
        EXPECT_EQ(pdf.find("xpacket"), std::string::npos);
    }
    const std::string pdf = pdft_slurp(write_doc("meta.pdf", 1.4, true));
    // The trailing blank picks out the key with its reference in the catalog, while /Type/Metadata
    // belongs to the stream itself. The title is then found in the raw file, which needs the
    // stream to be stored uncompressed.
    EXPECT_NE(pdf.find("/Metadata "), std::string::npos);
    EXPECT_NE(pdf.find("/Type/Metadata"), std::string::npos);
    EXPECT_NE(pdf.find("<rdf:li xml:lang='x-default'>T\xC3\xA9&amp;</rdf:li>"), std::string::npos);
}

TEST_F(PdfXmpFile, AStringThatCannotBeDecodedWritesNoPacket) {
    // A title byte outside the code map fails the packet: the close reports
    // it, and the file has no metadata stream rather than a cut packet.
    static const int map[2] = {0x41, 0x42};
    // The map has two entries, so code 1 decodes to "B" and code 2 is the first outside it: the
    // failure comes in the middle of the title, when part of the packet has already been produced.
    const std::string file = path("bad.pdf");
    open_device(file, [](kx_device_pdf* d) {
        d->ParseDSCCommentsForDocInfo = 1;
        d->DSCEncodingToUnicode = {map, 2, 1};
    });
    info("/Title", "(\\001\\002)");
    ASSERT_EQ(pdf_open_page(pdev, PDF_IN_STREAM), 0);
    write("0 0 10 10 re f\n");
    EXPECT_EQ(close_device(), kq_error_rangecheck);
    const std::string pdf = pdft_slurp(file);
    EXPECT_EQ(pdf.find("xpacket"), std::string::npos);
    EXPECT_EQ(pdf.find("/Metadata"), std::string::npos);
    if (pdft_have("qpdf")) {
        // The close reported an error, yet the file must still be complete and well formed.
        const auto check = pdft_run("qpdf --check '" + file + "'");
        EXPECT_EQ(check.first, 0) << check.second;
    }
}

TEST_F(PdfXmpFile, PopplerReadsThePacketInTheClearAndThroughEncryption) {
    if (!pdft_have("pdfinfo") || !pdft_have("qpdf")) GTEST_SKIP() << "pdfinfo or qpdf missing";
    const std::string plain = write_doc("plain.pdf", 1.4, true);
    const auto meta = pdft_run("pdfinfo -meta '" + plain + "'");
    ASSERT_EQ(meta.first, 0) << meta.second;
    const std::string packet = packet_of(meta.second);
    ASSERT_FALSE(packet.empty()) << meta.second;
    EXPECT_NE(packet.find("T\xC3\xA9&amp;"), std::string::npos);
    // The node of both UUIDs comes from the digest of the output.
    const auto about = packet.find("rdf:about='");
    ASSERT_NE(about, std::string::npos);
    // 11 is the length of the searched text up to and including the apostrophe, and a UUID has 36
    // characters. The first 24 depend on the clock and the sequence; the last 12 are the node.
    const std::string uuid = packet.substr(about + 11, 36);
    EXPECT_EQ(uuid.substr(0, 24), "b82c2000-4d82-11fc-8000-");
    EXPECT_NE(uuid.substr(24), "000000000000");
    EXPECT_NE(packet.find("xapMM:DocumentID='" + uuid + "'"), std::string::npos);
    const auto check = pdft_run("qpdf --check '" + plain + "'");
    EXPECT_EQ(check.first, 0) << check.second;
    EXPECT_EQ(check.second.find("WARNING"), std::string::npos) << check.second;
    if (pdft_have("xmllint")) {
        std::FILE* f = std::fopen(path("packet.xml").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(packet.data(), 1, packet.size(), f);
        std::fclose(f);
        const auto lint = pdft_run("xmllint --noout '" + path("packet.xml") + "'");
        EXPECT_EQ(lint.first, 0) << lint.second;
        EXPECT_EQ(lint.second, "");
    }

    const std::string secret = write_doc("secret.pdf", 1.4, true, "u");
    // Searches the raw bytes: finding the marker would mean that the stream had been left out of
    // the encryption.
    EXPECT_EQ(pdft_slurp(secret).find("xpacket"), std::string::npos) << "metadata in the clear";
    const auto smeta = pdft_run("pdfinfo -meta -upw u '" + secret + "'");
    ASSERT_EQ(smeta.first, 0) << smeta.second;
    const std::string spacket = packet_of(smeta.second);
    ASSERT_FALSE(spacket.empty()) << smeta.second;
    // The same packet but for the node, a digest of different output.
    EXPECT_EQ(spacket.size(), packet.size());
    EXPECT_NE(spacket.find("T\xC3\xA9&amp;"), std::string::npos);
    const auto scheck = pdft_run("qpdf --check --password=u '" + secret + "'");
    EXPECT_EQ(scheck.first, 0) << scheck.second;
}

}  // namespace
}  // namespace corvane
