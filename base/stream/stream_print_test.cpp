// Formatted output: substitution, "%%", chaining over one format, and
// numbers written without exponents and with '.' in any locale.
#include "base/stream/stream_print.h"

#include <cfloat>
#include <climits>
#include <clocale>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A write stream into a local buffer, read back as a string.
class string_out {
public:
    // Initialises the stream without a memory manager, then points it at buf_. The order matters,
    // since swrite_string sets up the stream that s_init has prepared.
    string_out() {
        s_init(&s_, nullptr);
        swrite_string(&s_, buf_, sizeof(buf_));
    }
    stream* s() { return &s_; }
    // The bytes sit in buf_ with no NUL behind them, so the length comes from stell, which counts
    // from the buffer's start.
    std::string text() const { return std::string(reinterpret_cast<const char*>(buf_), stell(&s_)); }

private:
    std::uint8_t buf_[2048];
    stream s_;
};

// Formats one value through a fresh stream. The character at the returned pointer must be 0, which
// shows that the whole format was used up.
std::string g(double v) {
    string_out out;
    EXPECT_EQ(*pprintg1(out.s(), "%g", v), 0);
    return out.text();
}

struct g_case {
    double v;
    const char* text;
};
// Values on both sides of each branch in pprint_format_double. For 999999.5, six significant
// digits round to "1e+06", so the exponent branch rewrites it in full with one decimal. -0.0 skips
// the integer path because its sign bit is set, and 0.0001 is the smallest power of ten that "%g"
// still writes without an exponent.
const g_case g_cases[] = {
    {0.5, "0.5"},
    {100, "100"},
    {1e20, "100000000000000000000.0"},
    {1.5e-7, "0.00000015"},
    {-2e-9, "-0.00000000"},
    {0, "0"},
    {-3.25, "-3.25"},
    {123456, "123456"},
    {1234567, "1234567.0"},   // seven digits: "%g" would use an exponent
    {999999, "999999"},
    {-999999, "-999999"},
    {1e6, "1000000.0"},
    {999999.5, "999999.5"},
    {-0.0, "-0"},
    {0.0001, "0.0001"},
    {0.00001234, "0.00001234"},
    {1.0 / 3, "0.333333"},
};

TEST(StreamPrint, NumbersAreWrittenWithoutExponents) {
    for (const auto& c : g_cases) EXPECT_EQ(g(c.v), c.text) << "value " << c.v;
    // The widest number fits: the largest double in full with one decimal.
    const std::string max = g(DBL_MAX);
    // 309 integer digits, the '.' and one decimal make 311; the minus sign below adds one more.
    EXPECT_EQ(max.size(), 311u);
    EXPECT_EQ(max.substr(0, 6), "179769");
    EXPECT_EQ(max.substr(max.size() - 2), ".0");
    EXPECT_EQ(g(-DBL_MAX).size(), 312u);
}

// Under a locale whose decimal separator is ',' the output keeps '.'.
TEST(StreamPrint, NumbersIgnoreTheLocaleDecimalSeparator) {
    // Copied into a string because a later setlocale call may overwrite the text that the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    const char* comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8", "de_DE"};
    const char* found = nullptr;
    for (const char* name : comma_locales) {
        // A non-null result means that the locale is already in effect; a failed attempt changes
        // nothing, so skipping below needs no restore.
        if (std::setlocale(LC_NUMERIC, name)) {
            found = name;
            break;
        }
    }
    if (!found) GTEST_SKIP() << "no locale with a ',' decimal separator is installed";
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
    // Proves that the C library really prints ',' here; without this the loop below could pass and
    // show nothing.
    EXPECT_STREQ(probe, "0,5") << "the locale " << found << " is in effect for the C library";
    for (const auto& c : g_cases) EXPECT_EQ(g(c.v), c.text) << "value " << c.v << " under " << found;
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(StreamPrint, SubstitutionChainingAndPercent) {
    // Lambdas without captures convert to plain function pointers, so each row can build its own
    // stream and check the returned pointer itself.
    struct print_case {
        std::string (*run)();
        const char* text;
    } cases[] = {
        {[] {
             string_out o;
             EXPECT_EQ(*pprintd1(o.s(), "a%%b%d%%c", 5), 0);
             return o.text();
         },
         "a%b5%c"},
        {[] {
             string_out o;
             EXPECT_EQ(*pprintd4(o.s(), "%d %d %d %d R\n", 1, -22, INT_MAX, INT_MIN), 0);
             return o.text();
         },
         "1 -22 2147483647 -2147483648 R\n"},
        {[] {
             string_out o;
             // The expected limits are those of a 64-bit long.
             EXPECT_EQ(*pprintld3(o.s(), "<%ld|%ld|%ld>", 0L, LONG_MAX, LONG_MIN), 0);
             return o.text();
         },
         "<0|9223372036854775807|-9223372036854775808>"},
        {[] {
             string_out o;
             EXPECT_EQ(*pprints3(o.s(), "/%s %s%s", "Name", "(x)", "!"), 0);
             return o.text();
         },
         "/Name (x)!"},
        {[] {
             string_out o;
             EXPECT_EQ(*pprintg6(o.s(), "[%g %g %g %g %g %g] cm\n", 1, 0, 0, 1, 0.5, 1e20), 0);
             return o.text();
         },
         "[1 0 0 1 0.5 100000000000000000000.0] cm\n"},
        {[] {
             string_out o;
             EXPECT_EQ(*pprintg2(o.s(), "%g %g", 2.5, -1), 0);
             // A second format on the same stream carries on where the first one stopped, so the
             // three calls join into one text.
             EXPECT_EQ(*pprintg3(o.s(), " %g,%g,%g", 1, 2, 3), 0);
             EXPECT_EQ(*pprintg4(o.s(), " %g%g%g%g", 4, 5, 6, 7), 0);
             return o.text();
         },
         "2.5 -1 1,2,3 4567"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.text);
}

// Each call stops at the next specifier, so mixed kinds chain over one format.
TEST(StreamPrint, MixedKindsChainOverOneFormat) {
    string_out o;
    const char* fmt = "%d 0 obj\n<< /Length %ld /Filter /%s /Decode [%g %g] >>\n";
    const char* fp = pprintd1(o.s(), fmt, 12);
    EXPECT_EQ(std::string(fp, 3), "%ld");
    EXPECT_EQ(o.text(), "12 0 obj\n<< /Length ");
    // The kind must match the specifier's length: pprintd1 would skip just "%l" and leave the 'd'
    // to be written as text.
    fp = pprintld1(o.s(), fp, 4096L);
    fp = pprints1(o.s(), fp, "FlateDecode");
    fp = pprintg2(o.s(), fp, 1, 0);
    EXPECT_EQ(*fp, 0);
    EXPECT_EQ(o.text(), "12 0 obj\n<< /Length 4096 /Filter /FlateDecode /Decode [1 0] >>\n");
}

// A format that ends early or with a lone '%' is never read past its end.
TEST(StreamPrint, ShortFormatsStopAtTheirEnd) {
    string_out o;
    // With no specifier the value is dropped and the text alone is written.
    EXPECT_EQ(*pprintd1(o.s(), "no specifier", 1), 0);
    const char* trailing = "x%";
    // The specifier counts as two characters, but the NUL after '%' stops the skip after one, so
    // the result points at the NUL.
    EXPECT_EQ(pprintg1(o.s(), trailing, 2.0), trailing + 2);
    EXPECT_EQ(o.text(), "no specifierx2");
}

}  // namespace
}  // namespace corvane
