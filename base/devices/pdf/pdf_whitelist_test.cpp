// The embedding white list: its rows and the name test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/devices/pdf/pdf_font.h"

namespace corvane {
namespace {

int pdfwl_listed(const std::string& name) { return IsInWhiteList(name.data(), static_cast<int>(name.size())); }

// Letters folded to lower case, other bytes as unsigned values.
int pdfwl_fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int pdfwl_compare_folded(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = pdfwl_fold(static_cast<unsigned char>(*a));
        const int cb = pdfwl_fold(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

TEST(PdfWhitelist, NamesAreMatchedByLeadingPartWithSpacesSkipped) {
    const struct {
        const char* name;
        int listed;
    } cases[] = {
        {"Times New Roman Bold", 1},   // the row "Times" begins it
        {"TimesNewRoman", 1},          // spaces do not count
        {"Times  New Roman", 1},
        {"Tim", 1},                    // begins the row "Times"
        {"", 1},
        {"Arial", 0},
        {"helvetica", 0},              // letter case counts
        {"Helvetica", 1},
        {"HelveticaNeue-Light", 1},
        {"Minion Pro", 1},
        {"Zipty Do", 1},
        {"Zz", 0},
        {"Arnold B\366cklin", 1},   // one ISO 8859-1 byte
        {"Arnold Bocklin", 1},         // the row "Arno" begins it
        {"Trump Mediaval", 0},         // 0xE4 is not "a"
        {"Trump Medi\xe4val Bold", 1},
        {"Orgnica", 0},
        // Any single letter that begins some row is listed: the rule as it
        // stands lets a one-letter name through.
        {"A", 1},
        {"Q", 1},
        {"X", 0},                      // no row begins with X
    };
    for (const auto& c : cases) EXPECT_EQ(pdfwl_listed(c.name), c.listed) << '"' << c.name << '"';
    // The given length bounds the name, not a terminating byte.
    EXPECT_EQ(IsInWhiteList("Arialxx", 5), 0);
    EXPECT_EQ(IsInWhiteList("TimXYZ", 3), 1);
    EXPECT_EQ(IsInWhiteList("Arial", -1), 1);
}

TEST(PdfWhitelist, TableHas463SortedRowsEndingInZeros) {
    int rows = 0;
    for (int i = 0; i < PDF_EMBEDDING_WHITELIST_ROWS; ++i) {
        const char* row = _EmbeddingWhiteList[i];
        const std::size_t n = std::strlen(row);
        if (n > 0) ++rows;
        EXPECT_LE(n, 26u) << i;
        for (std::size_t k = n; k < sizeof _EmbeddingWhiteList[i]; ++k) {
            if (row[k] != 0) {
                ADD_FAILURE() << "row " << i << " not zero after its name";
                break;
            }
        }
        if (i > 0) {
            EXPECT_LE(pdfwl_compare_folded(_EmbeddingWhiteList[i - 1], row), 0)
                << _EmbeddingWhiteList[i - 1] << " before " << row;
        }
    }
    EXPECT_EQ(rows, 463);
    EXPECT_STREQ(_EmbeddingWhiteList[0], "Aachen");
    EXPECT_STREQ(_EmbeddingWhiteList[462], "Zipty Do");
    // The rows with a byte above 0x7F: exactly the four Latin-1 names.
    std::string high;
    for (const auto& row : _EmbeddingWhiteList) {
        for (const char* p = row; *p; ++p) {
            if (static_cast<unsigned char>(*p) > 0x7F) high += *p;
        }
    }
    EXPECT_EQ(high, "\xf6\xfc\xe1\xe4");
}

}  // namespace
}  // namespace corvane
