// The PJL parser and environment: line framing over the input window,
// SET/DEFAULT/INITIALIZE and the job start, form lines, symbol sets, font
// sources and the permanent soft-font registry.
#include "pl/pjl_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pl/testing/pjl_fixture.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using testing::pjl_fixture;

// Feeds PJL text through the fixture's `feed` and reads the result back with `var` for the current
// table and `default_var` for the defaults. The return value and the unread count together show
// where parsing stopped and why. Other tests write rows of the font tables directly, or call the
// pjl_ functions on `state`, and then look at what changed. Within a test the tables and the
// soft-font registry carry over from step to step, so the order of calls matters;
// pjl_set_init_from_defaults plays the job start that discards SET values.
class pjl_parser : public pjl_fixture {};

// ---- Framing ----------------------------------------------------------------

TEST_F(pjl_parser, lines_are_executed_until_a_line_that_is_not_pjl)
{
    // Two line endings are covered, a bare LF and a CR LF. The escape that follows starts a line
    // that is not PJL, so the result is 1 and the window must still hold that line from its first
    // byte.
    const std::string job = "@PJL SET COPIES=2\n@PJL SET DUPLEX=ON\r\n\033E rest of the page data";
    std::size_t unread = 0;
    EXPECT_EQ(feed(job, &unread), 1);
    EXPECT_EQ(unread, std::string("\033E rest of the page data").size());
    EXPECT_EQ(var("copies"), "2");
    EXPECT_EQ(var("duplex"), "ON");   // the carriage return ends the word
}

TEST_F(pjl_parser, prefix_test_is_case_sensitive_and_blank_lines_end_pjl)
{
    // The unread counts equal the full input lengths: 18 bytes for the lower-case prefix, 19 with
    // one extra byte in front. A rejected line is therefore left whole, including the newline or
    // blank that caused the rejection.
    struct {
        const char* input;
        std::size_t unread;
    } cases[] = {
        {"@pjl SET COPIES=9\n", 18},
        {"\n@PJL SET COPIES=9\n", 19},
        {" @PJL SET COPIES=9\n", 19},
    };
    for (const auto& c : cases) {
        std::size_t unread = 0;
        EXPECT_EQ(feed(c.input, &unread), 1) << c.input;
        EXPECT_EQ(unread, c.unread) << c.input;
        EXPECT_EQ(var("copies"), "1") << c.input;
    }
}

TEST_F(pjl_parser, partial_exit_sequence_or_prefix_at_the_end_is_kept)
{
    // `kept` is the length of the tail that could still grow into an exit sequence or "@PJL". In
    // the fourth case the finished SET line is consumed and just the 3 bytes after it remain. The
    // result is 0, not 1, because such a tail does not yet prove that PJL has ended.
    struct {
        std::string first;
        std::size_t kept;
    } cases[] = {
        {"\033%-12", 5},
        {"\033%-12345", 8},
        {"@PJ", 3},
        {"@PJL SET COPIES=1\n\033%-", 3},
        {"@PJL SET COPIES=1\n@", 1},
    };
    for (const auto& c : cases) {
        std::size_t unread = 0;
        EXPECT_EQ(feed(c.first, &unread), 0) << c.first;
        ASSERT_EQ(unread, c.kept) << c.first;
        // The kept bytes come back at the front of the next refill and make
        // a complete command with the new data.
        const std::string kept = c.first.substr(c.first.size() - c.kept);
        // The whole sequence is 9 bytes, so the longest unfinished tail is the 8 bytes of the
        // second case. The first kept byte tells which of the two beginnings has to be completed:
        // a kept "@" gets "PJL" appended, a kept 3-byte escape start gets "12345X".
        const std::string full_uel = "\033%-12345X";
        std::string next;
        if (kept[0] == '\033')
            next = kept + full_uel.substr(kept.size()) + "@PJL SET COPIES=4\n";
        else
            next = kept + std::string("@PJL").substr(kept.size()) + " SET COPIES=4\n";
        EXPECT_EQ(feed(next, &unread), 0) << c.first;
        EXPECT_EQ(unread, 0u);
        EXPECT_EQ(var("copies"), "4") << c.first;
        // Without this reset the 4 stored here would still be there in the next round, and its
        // check could pass even if the completed command had been ignored.
        pjl_set(state, "copies", "1", false);
    }
}

TEST_F(pjl_parser, exit_sequences_between_lines_are_skipped)
{
    std::size_t unread = 0;
    // Two sequences in a row stand before the command and one after it. The last is consumed as
    // well before the non-PJL text is reported, so 3 bytes are unread and not 12.
    EXPECT_EQ(feed("\033%-12345X\033%-12345X@PJL SET COPIES=3\n\033%-12345XPCL", &unread), 1);
    EXPECT_EQ(unread, 3u);
    EXPECT_EQ(var("copies"), "3");
}

TEST_F(pjl_parser, a_line_is_cut_at_80_characters)
{
    // The 80-character limit counts the command too: 80 - 21 leaves room for 59 of the 100 X's.
    // The other 41 are dropped up to the line end and must not be taken for a new line, which the
    // COPIES setting behind them shows.
    const std::string head = "@PJL SET PERSONALITY=";   // 21 characters
    const std::string line = head + std::string(100, 'X') + "\n@PJL SET COPIES=5\n";
    EXPECT_EQ(feed(line), 0);
    EXPECT_EQ(var("personality"), std::string(80 - head.size(), 'X'));
    EXPECT_EQ(var("copies"), "5");   // the next line is parsed normally
}

TEST_F(pjl_parser, a_line_split_across_calls_is_joined)
{
    // The unfinished line is consumed and held in the state, so the second call supplies just the
    // rest. The split falls inside the variable name, so neither part could be executed alone.
    EXPECT_EQ(feed("@PJL SET PA"), 0);
    EXPECT_EQ(feed("PER=A4\n"), 0);
    EXPECT_EQ(var("paper"), "A4");
}

// ---- Commands -----------------------------------------------------------------

TEST_F(pjl_parser, set_changes_the_job_default_changes_both)
{
    feed("@PJL SET COPIES=2\n");
    EXPECT_EQ(var("copies"), "2");
    EXPECT_EQ(default_var("copies"), "1");
    // SET left the default at 1, so the job start brings 1 back. After DEFAULT below, the same
    // call keeps 3, because both tables were written.
    pjl_set_init_from_defaults(state);
    EXPECT_EQ(var("copies"), "1");

    feed("@PJL DEFAULT COPIES=3\n");
    EXPECT_EQ(var("copies"), "3");
    EXPECT_EQ(default_var("copies"), "3");
    pjl_set_init_from_defaults(state);
    EXPECT_EQ(var("copies"), "3");
}

TEST_F(pjl_parser, initialize_restores_factory_defaults_but_not_the_job)
{
    // The last SET makes the current and default COPIES differ (7 and 3), so the checks after
    // INITIALIZE can tell which table was touched. The current table changes just when the next
    // job start copies the defaults.
    feed("@PJL DEFAULT COPIES=3\n@PJL DEFAULT PAPER=A4\n@PJL SET COPIES=7\n");
    feed("@PJL INITIALIZE\n");
    EXPECT_EQ(default_var("copies"), "1");
    EXPECT_EQ(default_var("paper"), "letter");
    EXPECT_EQ(var("copies"), "7");
    EXPECT_EQ(var("paper"), "A4");
    pjl_set_init_from_defaults(state);
    EXPECT_EQ(var("copies"), "1");
    // DEFAULT PAPER=A4 had also changed the default form lines, so INITIALIZE has to restore that
    // derived value along with the paper; 60 belongs to letter.
    EXPECT_EQ(var("formlines"), "60");
}

TEST_F(pjl_parser, reset_copies_the_defaults_into_the_job)
{
    feed("@PJL DEFAULT COPIES=3\n@PJL SET COPIES=5\n@PJL SET PAPER=A4\n");
    // RESET has no keyword: the line is an unknown command and changes nothing.
    feed("@PJL RESET\n");
    EXPECT_EQ(var("copies"), "5");
    // Called directly, since no command line leads to this action. It undoes both SET lines:
    // COPIES goes to the changed default 3, not to the factory value 1, and PAPER to the untouched
    // default.
    pjl_reset_environment(state);
    EXPECT_EQ(var("copies"), "3");
    EXPECT_EQ(var("paper"), "letter");
}

TEST_F(pjl_parser, words_before_the_variable_are_skipped_and_keywords_are_not_variables)
{
    feed("@PJL SET LPARM:PCL SYMSET=ROMAN8\n");
    EXPECT_EQ(var("symset"), "ROMAN8");
    // DISKLOCK is a token of its own as well as a variable name. The scanner yields the keyword,
    // so SET finds no variable and the value stays "off".
    feed("@PJL SET DISKLOCK=ON\n");
    EXPECT_EQ(var("disklock"), "off");
    // Four lines that must leave COPIES alone: an unknown variable, a missing equal sign, an empty
    // value, and INQUIRE, which changes nothing. An empty value is thus ignored, not stored as an
    // empty string.
    feed("@PJL SET NOSUCHVAR=1\n@PJL SET COPIES 4\n@PJL SET COPIES=\n@PJL INQUIRE COPIES\n");
    EXPECT_EQ(var("copies"), "1");
}

TEST_F(pjl_parser, enter_language_sets_the_language_as_written)
{
    // Blanks around the equal sign are accepted. The second command shows that the value keeps its
    // letter case, although names are compared without regard to case.
    feed("@PJL ENTER LANGUAGE = PCLXL\n");
    EXPECT_EQ(var("language"), "PCLXL");
    feed("@PJL ENTER LANGUAGE=pcl\n");
    EXPECT_EQ(var("language"), "pcl");
}

TEST_F(pjl_parser, variable_names_ignore_letter_case)
{
    feed("@PJL SET Paper=legal\n");
    EXPECT_EQ(var("PAPER"), "legal");
    EXPECT_EQ(var("paper"), "legal");
    EXPECT_EQ(pjl_get_envvar(state, "nosuchvar"), nullptr);
}

TEST_F(pjl_parser, paper_and_orientation_set_form_lines)
{
    // The counts agree with six lines per inch on the page length less one inch: letter (11 - 1) x
    // 6 = 60, legal (14 - 1) x 6 = 78, and landscape letter, 8.5 inches high, 45.
    struct {
        const char* line;
        const char* formlines;
    } cases[] = {
        {"@PJL SET PAPER=A4\n", "64"},
        {"@PJL SET PAPER=LEGAL\n", "78"},
        {"@PJL SET PAPER=A5\n", "44"},              // 43.6 rounds up
        {"@PJL SET PAPER=NOSUCHPAPER\n", "60"},     // counts as letter
        {"@PJL SET ORIENTATION=LANDSCAPE\n", "45"}, // letter width
        {"@PJL SET ORIENTATION=PORTRAIT\n", "60"},
    };
    for (const auto& c : cases) {
        // Starts each case from the default paper and orientation; otherwise the orientation cases
        // would be computed for the paper set just before them.
        pjl_set_init_from_defaults(state);
        feed(c.line);
        EXPECT_EQ(var("formlines"), c.formlines) << c.line;
        EXPECT_EQ(default_var("formlines"), "60") << c.line;
    }
    // DEFAULT must recompute the form lines in both tables, whereas the SET cases above left the
    // default at 60.
    feed("@PJL DEFAULT PAPER=A3\n");
    EXPECT_EQ(var("formlines"), "93");
    EXPECT_EQ(default_var("formlines"), "93");
}

// ---- Symbol sets ------------------------------------------------------------------

TEST_F(pjl_parser, symbol_set_names_map_to_pcl_ids)
{
    // An id is number x 32 + letter - 64. ROMAN8 is 8U: 8 x 32 + 85 - 64 = 277, and ISO60 is 0D: 0
    // + 68 - 64 = 4. The lower-case "isol1" shows that names ignore letter case.
    struct {
        const char* name;
        int id;
    } cases[] = {
        {"ROMAN8", 277}, {"PC8", 341}, {"ISO60", 4}, {"isol1", 14}, {"PC8TK", 308},
        {"VNINTL", 426}, {"WIN30", -1}, {"GB2312", -1}, {"NOSUCH", -1}, {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pjl_map_pjl_sym_to_pcl_sym(c.name), c.id) << c.name;
    // SET does not check the name against the symbol-set map: WIN30 has no PCL id but is stored as
    // the value all the same, so readers of "symset" must be ready for -1 from the mapping.
    feed("@PJL SET SYMSET=WIN30\n");
    EXPECT_EQ(var("symset"), "WIN30");
}

// ---- Font sources -------------------------------------------------------------

class pjl_fontsource : public pjl_fixture {
protected:
    // Returns the directory with a trailing slash, the form the tests compare with. Without a file
    // the directory exists but is empty, a different case from a missing one.
    std::string make_font_dir(const char* name, bool with_file)
    {
        std::filesystem::create_directories(top / name);
        if (with_file)
            write_file(top / name / "font.ttf", "x");
        return (top / name).string() + "/";
    }
};

TEST_F(pjl_fontsource, first_directory_holding_files_is_the_path)
{
    const std::string empty = make_font_dir("empty", false);
    const std::string full = make_font_dir("full", true);
    // The usable directory comes last, so the search has to pass both an empty and a missing one.
    const std::string list = empty + ";" + (top / "missing/").string() + ";" + full;
    std::snprintf(state->font_envir[1].pathname, sizeof state->font_envir[1].pathname, "%s", list.c_str());
    const char* path = pjl_fontsource_to_path(state, "c");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path), full);

    // When no directory qualifies, the row must keep its text, so that a later lookup can still
    // find fonts added in the meantime.
    std::snprintf(state->font_envir[2].pathname, sizeof state->font_envir[2].pathname, "%s", empty.c_str());
    EXPECT_EQ(pjl_fontsource_to_path(state, "C1"), nullptr);
    EXPECT_EQ(std::string(state->font_envir[2].pathname), empty);   // unchanged
    EXPECT_EQ(pjl_fontsource_to_path(state, "Z9"), nullptr);
}

TEST_F(pjl_fontsource, pclfontsource_serves_every_designator)
{
    const std::string full = make_font_dir("env", true);
    // The variable is read during pjl_process_init, so the fixture's state is replaced by one
    // created while it is set. The lookups below run after it is unset and so depend on the
    // state's own copy.
    pjl_process_destroy(state, env.mem());
    ::setenv("PCLFONTSOURCE", full.c_str(), 1);
    state = pjl_process_init(env.mem());
    ::unsetenv("PCLFONTSOURCE");
    ASSERT_NE(state, nullptr);
    for (const char* d : {"C1", "I", "nosuch"}) {
        const char* path = pjl_fontsource_to_path(state, d);
        ASSERT_NE(path, nullptr) << d;
        EXPECT_EQ(std::string(path), full) << d;
    }
}

TEST_F(pjl_fontsource, reset_marks_sources_with_fonts_and_next_source_walks_back)
{
    const std::string full = make_font_dir("full", true);
    // Only the default row gets the path. The font number marked there reaches the current table
    // through the job start below, which the search for the next source relies on.
    std::snprintf(state->font_defaults[2].pathname, sizeof state->font_defaults[2].pathname, "%s", full.c_str());
    pjl_reset_fontsource_fontnumbers(state);
    EXPECT_EQ(std::string(state->font_defaults[2].fontnumber), "0");
    EXPECT_EQ(std::string(state->font_defaults[1].fontnumber), "");
    pjl_set_init_from_defaults(state);

    // From M2 (row 6) back to C1 (row 2), the nearest earlier source with fonts.
    pjl_set(state, "fontsource", "M2", true);
    pjl_set_next_fontsource(state);
    EXPECT_EQ(var("fontsource"), "C1");
    // The move is written to the default table too, not just to the current one.
    EXPECT_EQ(default_var("fontsource"), "C1");
    // From C (row 1) there is none earlier with fonts: the first row.
    pjl_set(state, "fontsource", "C", false);
    pjl_set_next_fontsource(state);
    EXPECT_EQ(var("fontsource"), "I");
    // An unknown source searches from the end.
    pjl_set(state, "fontsource", "Q", false);
    pjl_set_next_fontsource(state);
    EXPECT_EQ(var("fontsource"), "C1");
}

// ---- Permanent soft fonts ------------------------------------------------------

TEST_F(pjl_parser, soft_font_numbers_are_handed_out_lowest_first_until_full)
{
    // Expects the registry to be empty at the start, because the first number handed out must be
    // 0. The value 256 is no font number but the sign that 0-255 are all taken.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(pjl_register_permanent_soft_font_addition(state), i);
    EXPECT_EQ(pjl_register_permanent_soft_font_addition(state), 256);
    EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, 17), 0);
    EXPECT_EQ(pjl_register_permanent_soft_font_addition(state), 17);
}

TEST_F(pjl_parser, soft_font_deletion_checks_its_number)
{
    // Covers the first number past the range and negative ones. A rejected number and a valid but
    // unregistered one both return 0; the message is what tells them apart.
    for (int bad : {256, 1000, -1, -100000})
        EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, bad), 0) << bad;
    EXPECT_THAT(env.take_err(), HasSubstr("pjparse:pjl_register_permanent_soft_font_deletion() bad font number\n"));
    EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, 3), 0);   // not registered
}

TEST_F(pjl_parser, deleting_the_selected_soft_font_resets_source_s)
{
    // A non-empty font number marks a source as holding fonts. Both tables are filled so that the
    // later checks can see both being cleared.
    std::snprintf(state->font_defaults[4].fontnumber, 4, "0");
    std::snprintf(state->font_envir[4].fontnumber, 4, "0");
    for (int i = 0; i < 3; ++i)
        pjl_register_permanent_soft_font_addition(state);   // 0, 1, 2
    pjl_set(state, "fontsource", "s", false);
    pjl_set(state, "fontnumber", "1", false);
    // The reset depends on the selected number being the highest one registered, not on which
    // number is deleted: with 0, 1 and 2 taken and 1 selected, nothing is reset.
    EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, 0), 0);   // 2 is the highest, not 1
    EXPECT_FALSE(pjl_permanent_soft_font_registered(0));
    EXPECT_EQ(std::string(state->font_envir[4].fontnumber), "0");
    pjl_set(state, "fontnumber", "2", false);
    // Deletes 1 while 2 is selected. Since 2 is the highest number left, source S is reset and its
    // font number is emptied in both tables.
    EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, 1), 1);   // 2 is the highest left
    EXPECT_EQ(std::string(state->font_envir[4].fontnumber), "");
    EXPECT_EQ(std::string(state->font_defaults[4].fontnumber), "");

    pjl_set(state, "fontsource", "I", false);
    EXPECT_EQ(pjl_register_permanent_soft_font_deletion(state, 2), 0);   // not source S
}

}  // namespace
}  // namespace corvane
