// The HP-GL/2 parser: mnemonic scanning, number syntax, the typed readers,
// skipping by mode and personality, buffer cuts at every byte, and random
// input.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/testing/test_env.h"
#include "pcl/hpgl/hpgl_commands.h"
#include "pcl/pcl_state.h"
#include "pcl/testing/hpgl_stand_ins.h"

namespace corvane::testing {
namespace {

std::string& hpgl_log()
{
    static std::string log;
    return log;
}

std::string format_args(const hpgl_parser_state_t* pgls)
{
    std::string s;
    for (int i = 0; i < pgls->arg_count; ++i) {
        char buf[64];
        const hpgl_argument_t& a = pgls->args[i];
        if (a.is_real)
            std::snprintf(buf, sizeof buf, " %gr", a.v.r);
        else
            std::snprintf(buf, sizeof buf, " %d", a.v.i);
        s += buf;
    }
    return s;
}

void record(const char* mnemonic, const hpgl_parser_state_t* pgls)
{
    std::string& log = hpgl_log();
    if (!log.empty())
        log += "; ";
    log += mnemonic;
    log += format_args(pgls);
}

// Test commands in cells no real mnemonic uses: the typed readers, and a
// command that fails.
std::string reader_result;
int read_c_int(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    int v = 7;
    const int got = hpgl_arg_c_int(pcs->memory, pgls, &v);
    reader_result = std::to_string(got) + ":" + std::to_string(v);
    return 0;
}
int read_int(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    std::int32_t v = 7;
    const int got = hpgl_arg_int(pcs->memory, pgls, &v);
    reader_result = std::to_string(got) + ":" + std::to_string(v);
    return 0;
}
int read_c_real(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double v = 7;
    const int got = hpgl_arg_c_real(pcs->memory, pgls, &v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%.1f", got, v);
    reader_result = buf;
    return 0;
}
int read_real(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    double v = 7;
    const int got = hpgl_arg_units(pcs->memory, pgls, &v);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d:%.3f", got, v);
    reader_result = buf;
    return 0;
}
int runs_of_failing = 0;
int failing(hpgl_parser_state_t* pgls, pcl_state_t* pcs)
{
    ++runs_of_failing;
    while (hpgl_arg(pcs->memory, pgls)) {
    }
    return -15;
}
const hpgl_command_def_t read_c_int_def = {read_c_int, 15};
const hpgl_command_def_t read_int_def = {read_int, 15};
const hpgl_command_def_t read_c_real_def = {read_c_real, 15};
const hpgl_command_def_t read_real_def = {read_real, 15};
const hpgl_command_def_t failing_def = {failing, 15};
const hpgl_command_list_t test_commands[] = {
    {'Z', 'I', &read_c_int_def}, {'Z', 'J', &read_int_def}, {'Z', 'R', &read_c_real_def},
    {'Z', 'S', &read_real_def},  {'Z', 'F', &failing_def},  {0, 0, nullptr},
};

class hpgl_parse_test : public env_fixture {
protected:
    void SetUp() override
    {
        pcs = pcl_state_t{};
        pcs.memory = env.mem();
        pcs.personality = pcl5c;
        ASSERT_EQ(hpgl_init_command_index(&pgls, env.mem()), 0);
        for (const hpgl_command_list_t* list : hpgl_stand_in_lists)
            ASSERT_EQ(hpgl_define_commands(list, pgls), 0);
        ASSERT_EQ(hpgl_define_commands(test_commands, pgls), 0);
        hpgl_log().clear();
        hpgl_stand_in_report = record;
    }
    void TearDown() override
    {
        hpgl_stand_in_report = nullptr;
        hpgl_free_command_index(pgls, env.mem());
        env_fixture::TearDown();
    }

    // Feeds the pieces one after another as the PCL parser would; an ESC
    // is logged as "<ESC>" and stepped over.  The first error is returned.
    int feed(const std::vector<std::string>& pieces)
    {
        for (const std::string& piece : pieces) {
            pl_read_window_t w;
            pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(piece.data()),
                               static_cast<std::uint32_t>(piece.size()));
            for (int guard = 0;; ++guard) {
                if (guard > 1000000)
                    return -999;   // no progress: an endless loop
                const int code = hpgl_process(pgls, &pcs, &w);
                if (code < 0)
                    return code;
                if (code == 1) {
                    if (w.ptr >= w.limit || w.ptr[1] != 0x1b)
                        return -998;   // not left on the byte before an ESC
                    ++w.ptr;
                    record("<ESC>", &empty);
                    continue;
                }
                if (w.ptr != w.limit)
                    return -997;   // 0 must mean the buffer is used up
                break;
            }
        }
        return 0;
    }
    std::string run(const std::string& input)
    {
        hpgl_log().clear();
        hpgl_process_init(pgls);
        EXPECT_EQ(feed({input}), 0) << input;
        return hpgl_log();
    }

    pcl_state_t pcs;
    hpgl_parser_state_t* pgls = nullptr;
    hpgl_parser_state_t empty{};
};

TEST_F(hpgl_parse_test, MnemonicsAndNumbers)
{
    struct Case {
        const char* input;
        const char* log;
    };
    const Case cases[] = {
        {"pa10,20;", "PA 10 20"},
        {"P A10,20;", "PA 10 20"},
        {"P,A10,20;", "PA 10 20"},
        {"P;A10,20;", ""},
        {"PA10-20;", "PA 10 -20"},
        {"PA1.5.5;", "PA 1.5r 0.5r"},
        {"PA-1.5.5;", "PA -1.5r 0.5r"},
        {"PA.5;", "PA 0.5r"},
        {"PA1,,,2;", "PA 1 2"},
        {"PA +5 -0;", "PA 5 0"},
        {"PA1\n2\t3;", "PA 123"},
        {"PA2147483647;", "PA 2147483647"},
        {"SP99999999999;", "SP"},
        {"SP2147483648;PU;", "SP; PU"},
        {"PA10 20PU30;", "PA 10 20; PU 30"},
        // A command at the end of the input waits for what follows.
        {"PA;PU;IN", "PA; PU"},
        {"QZPA1;", "PA 1"},
        {"P\x80" "A1;PU;", "PU"},
        {"PA1\033PU;", "PA 1; <ESC>; PU"},
        {"LA1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25;PU;",
         "LA 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21; PU"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.input), c.log) << c.input;
}

TEST_F(hpgl_parse_test, TypedReaders)
{
    struct Case {
        const char* input;
        const char* result;
    };
    const Case cases[] = {
        {"ZI40000.7;", "1:32767"},
        {"ZI-40000.9;", "1:-32768"},
        {"ZI-3.9;", "1:-3"},
        {"ZI;", "0:7"},
        {"ZJ2147483647;", "1:2147483647"},
        {"ZJ-2147483647;", "1:-2147483647"},
        {"ZJ4.9;", "1:4"},
        {"ZJ9e99;", "1:9"},
        {"ZR-40000;", "1:-32768.0"},
        {"ZR40000;", "1:32767.0"},
        {"ZR12.5;", "1:12.5"},
        {"ZS1073741824;", "1:1073741824.000"},
        {"ZS.125;", "1:0.125"},
        {"ZS;", "0:7.000"},
    };
    for (const Case& c : cases) {
        reader_result.clear();
        run(c.input);
        EXPECT_EQ(reader_result, c.result) << c.input;
    }
    EXPECT_TRUE(current_units_out_of_range(1073741824.0));
    EXPECT_FALSE(current_units_out_of_range(1073741823.0));
    EXPECT_FALSE(current_units_out_of_range(-1073741824.0));
    EXPECT_TRUE(current_units_out_of_range(-1073741825.0));
}

// Polygon mode, lost mode and the personality skip commands; the skipped
// command's numbers are scanned as ordinary bytes.
TEST_F(hpgl_parse_test, SkippedCommands)
{
    pcs.g.polygon_mode = 1;
    EXPECT_EQ(run("SP2;PA1;CI5;"), "PA 1; CI 5");
    pcs.g.polygon_mode = 0;
    pcs.g.lost_mode = 0;
    EXPECT_EQ(run("CI5;PA1;EA1,2;EP;"), "PA 1; EP");
    pcs.g.lost_mode = 1;
    pcs.personality = rtl;
    EXPECT_EQ(run("FI1;PS1,2;FN2;SB1;"), "PS 1 2");
    pcs.personality = pcl5e;
    EXPECT_EQ(run("FI1;PS1,2;EC;RP;"), "FI 1");
}

TEST_F(hpgl_parse_test, EscapeStopsBeforeTheEsc)
{
    const std::string input = "PA1,2;\033%0A";
    pl_read_window_t w;
    pl_read_window_set(&w, reinterpret_cast<const std::uint8_t*>(input.data()),
                       static_cast<std::uint32_t>(input.size()));
    EXPECT_EQ(hpgl_process(pgls, &pcs, &w), 1);
    EXPECT_EQ(pl_read_window_avail(&w), 4u);
    EXPECT_EQ(w.ptr[1], 0x1b);
    EXPECT_EQ(hpgl_log(), "PA 1 2");
    // An ESC inside the numbers ends them and the command.
    EXPECT_EQ(run("PA10\033%0A"), "PA 10; <ESC>");
    // A pending first letter is dropped by the ESC.
    EXPECT_EQ(run("P\033A1;"), "<ESC>");
}

// Every mnemonic with numbers of every form, cut into two buffers at every
// byte and into single bytes, gives the same calls as in one buffer.
TEST_F(hpgl_parse_test, CutsAtEveryByte)
{
    std::string plot;
    int k = 0;
    for (const hpgl_command_list_t* list : hpgl_stand_in_lists)
        for (const hpgl_command_list_t* e = list; e->char1; ++e, ++k) {
            plot += e->char1;
            plot += (k % 3) ? e->char2 : static_cast<char>(e->char2 + ('a' - 'A'));
            switch (k % 5) {
            case 0: plot += "10,-20.5,.25"; break;
            case 1: plot += " 1 2\n3 ;"; break;
            case 2: plot += "-7.5+8"; break;
            case 3: plot += ";"; break;
            default: plot += "123456,1,,2"; break;
            }
        }
    plot += ";\033E";
    for (const int personality : {int{pcl5c}, int{rtl}}) {
        pcs.personality = personality;
        const std::string whole = run(plot);
        // Every mnemonic but the three of the other personalities ran.
        int calls = 0;
        for (char c : whole)
            calls += c == ';';
        EXPECT_EQ(calls, 70) << whole;   // 70 commands and the ESC: 70 separators
        for (std::size_t cut = 0; cut <= plot.size(); ++cut) {
            hpgl_log().clear();
            hpgl_process_init(pgls);
            ASSERT_EQ(feed({plot.substr(0, cut), plot.substr(cut)}), 0);
            ASSERT_EQ(hpgl_log(), whole) << "cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char c : plot)
            bytes.emplace_back(1, c);
        hpgl_log().clear();
        hpgl_process_init(pgls);
        ASSERT_EQ(feed(bytes), 0);
        EXPECT_EQ(hpgl_log(), whole);
    }
}

// A failing command's error is returned at once; the command is not run
// again by the next call.
TEST_F(hpgl_parse_test, CommandErrorIsReturnedOnce)
{
    runs_of_failing = 0;
    hpgl_log().clear();
    EXPECT_EQ(feed({"ZF1,2;PA"}), -15);
    EXPECT_EQ(runs_of_failing, 1);
    EXPECT_EQ(feed({"1;"}), 0);
    EXPECT_EQ(runs_of_failing, 1);
    EXPECT_EQ(hpgl_log(), "");
}

TEST_F(hpgl_parse_test, IndexAndInternalInvocation)
{
    // 73 mnemonics plus the five test commands, one definition number each.
    EXPECT_EQ(pgls->num_definitions, 78);
    // Registering a list again changes nothing.
    EXPECT_EQ(hpgl_define_commands(hpgl_poly_stand_ins, pgls), 0);
    EXPECT_EQ(pgls->num_definitions, 78);
    const hpgl_command_def_t* sp = hpgl_lookup_command(pgls, 's', 'P');
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->flags, 12);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'P', 'A')->flags, 13);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'L', 'B')->flags, 15);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'W', 'G')->flags, 14);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'R', 'P')->flags, 4);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'F', 'N')->flags, 8);
    EXPECT_EQ(hpgl_lookup_command(pgls, 'Q', 'Q'), nullptr);

    // A prepared argument list: exactly these numbers, no input read.
    hpgl_parser_state_t args{};
    hpgl_args_setup(&args);
    hpgl_args_add_int(&args, 2);
    hpgl_args_add_real(&args, 0.5);
    EXPECT_EQ(hpgl_call(&args, &pcs, sp), 0);
    EXPECT_EQ(hpgl_log(), "SP 2 0.5r");
}

// Random bytes, truncated plots and huge numbers in random pieces: every
// call returns, consumes its buffer (or stops at an ESC) and leaks nothing.
TEST_F(hpgl_parse_test, RandomAndTruncatedInput)
{
    std::mt19937 rng(65);
    const char* const words[] = {"PA", "pd", "SP", "LA", "BP", "PE", "LB", "IN", "SC", "RO",
                                 ";", ",", " ", "-", "+", ".", "\n", "\033", "99999999999999",
                                 "2147483647", "-2147483648", "1e9", "0.0000001", "P", "A"};
    for (int round = 0; round < 400; ++round) {
        std::string input;
        const int n = static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            if (rng() % 4 == 0)
                input += static_cast<char>(rng() % 256);
            else if (rng() % 3 == 0)
                input += std::to_string(static_cast<int>(rng()) % 100000);
            else
                input += words[rng() % (sizeof words / sizeof words[0])];
        }
        // Truncate at a random point, then cut the rest into random pieces.
        input.resize(input.empty() ? 0 : rng() % (input.size() + 1));
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t len = 1 + rng() % 17;
            pieces.push_back(input.substr(at, len));
            at += len;
        }
        pcs.personality = static_cast<int>(rng() % 3);
        pcs.g.polygon_mode = static_cast<int>(rng() % 2);
        pcs.g.lost_mode = static_cast<int>(rng() % 2);
        hpgl_process_init(pgls);
        const int code = feed(pieces);
        ASSERT_TRUE(code == 0 || code == -15) << "code " << code << " for input of " << input.size();
    }
}

}  // namespace
}  // namespace corvane::testing
