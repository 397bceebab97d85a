// Property test of the PJL parser over hostile input: random bytes, random
// mixtures of PJL words, and every truncation of valid jobs, fed in random
// chunks the way the input cursor delivers them.  Each call must return
// promptly with a known result, consume within its window, keep the line
// inside its 80 characters and allocate nothing (the heap's use returns to
// its baseline).  File commands land in the test's temporary volumes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pl/pjl_parser.h"
#include "pl/testing/pjl_fixture.h"

namespace corvane {
namespace {

using testing::pjl_fixture;

class pjl_fuzz : public pjl_fixture {
protected:
    void SetUp() override
    {
        pjl_fixture::SetUp();
        feed("@PJL FSINIT VOLUME=\"0:\"\n@PJL FSINIT VOLUME=\"1:\"\n");
        heap_after_setup = env.heap_used();
    }

    // Delivers `input` like the driver: windows of random size, bytes left
    // unread come back at the front of the next window, a non-PJL line is
    // handed on (here: skipped to its end, as a language would consume it).
    void run(const std::string& input, std::mt19937& rng)
    {
        std::string pending;
        std::size_t at = 0;
        int calls = 0;
        const int call_limit = static_cast<int>(input.size()) * 2 + 16;
        while (calls++ < call_limit) {
            const std::size_t chunk = std::uniform_int_distribution<std::size_t>(1, 64)(rng);
            const std::size_t take = std::min(chunk, input.size() - at);
            pending += input.substr(at, take);
            at += take;
            const bool at_end = at == input.size();
            if (pending.empty())
                break;
            pl_read_window_t w;
            const auto* data = reinterpret_cast<const std::uint8_t*>(pending.data());
            pl_read_window_set(&w, data, static_cast<std::uint32_t>(pending.size()));
            const int code = pjl_process(state, &w);
            ASSERT_TRUE(code == 0 || code == 1 || code == -1) << code;
            ASSERT_GE(w.ptr, data - 1);
            ASSERT_LE(w.ptr, w.limit);
            ASSERT_EQ(w.limit, data - 1 + pending.size());
            ASSERT_GE(state->pos, 0);
            ASSERT_LE(state->pos, pjl_line_max);
            std::size_t consumed = static_cast<std::size_t>(w.ptr - (data - 1));
            if (code == 1) {
                // A language takes the line; PJL resumes after it.
                const std::size_t nl = pending.find('\n', consumed);
                consumed = nl == std::string::npos ? pending.size() : nl + 1;
            }
            pending.erase(0, consumed);
            if (at_end && consumed == 0)
                break;   // no progress possible at the end of the input
        }
        ASSERT_LE(calls, call_limit) << "no progress";
    }

    std::int64_t heap_after_setup = 0;
};

const std::vector<std::string> words = {
    "@PJL", "@pjl", " ", "  ", "\t", "=", "\n", "\r\n", "\"", "\"0:\\", "\"1:\\", "\\..", "\\", "0:",
    "SET", "DEFAULT", "INITIALIZE", "ENTER", "RESET", "INQUIRE", "DINQUIRE", "FSDOWNLOAD", "FSAPPEND",
    "FSDELETE", "FSDIRLIST", "FSINIT", "FSMKDIR", "FSQUERY", "FSUPLOAD", "FORMAT:BINARY", "NAME",
    "SIZE", "VOLUME", "ENTRY", "COUNT", "OFFSET", "DISKLOCK", "PAPER", "ORIENTATION", "LANDSCAPE",
    "COPIES", "FORMLINES", "LANGUAGE", "PCLXL", "A4", "defaultpaper", "SYMSET", "-1", "0", "3", "17",
    "2147483648", "999999999999", "\033%-12345X", "\033%-123", "\033E", "x", "f\"", "\"", "\xff",
    std::string(90, 'Z'),
};

TEST_F(pjl_fuzz, random_bytes)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 600)(rng);
        std::string input(n, '\0');
        for (char& c : input)
            c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        // Half the rounds start like PJL so that the line parser is reached.
        if (round % 2 == 0)
            input = "@PJL " + input;
        ASSERT_NO_FATAL_FAILURE(run(input, rng)) << round;
        pjl_set_init_from_defaults(state);
    }
    EXPECT_LE(env.heap_used(), heap_after_setup);
}

TEST_F(pjl_fuzz, random_pjl_words)
{
    std::mt19937 rng(777);
    const std::size_t word_count = words.size();
    for (int round = 0; round < 1500; ++round) {
        std::string input;
        const int lines = std::uniform_int_distribution<int>(1, 6)(rng);
        for (int l = 0; l < lines; ++l) {
            input += "@PJL ";
            const int n = std::uniform_int_distribution<int>(0, 10)(rng);
            for (int i = 0; i < n; ++i)
                input += words[std::uniform_int_distribution<std::size_t>(0, word_count - 1)(rng)];
            if (std::uniform_int_distribution<int>(0, 3)(rng))
                input += "\n";
        }
        ASSERT_NO_FATAL_FAILURE(run(input, rng)) << round;
        pjl_set_init_from_defaults(state);
    }
    EXPECT_LE(env.heap_used(), heap_after_setup);
}

TEST_F(pjl_fuzz, every_truncation_of_valid_jobs)
{
    const std::string jobs[] = {
        "\033%-12345X@PJL SET PAPER=A4\r\n@PJL ENTER LANGUAGE=PCLXL\n) HP-PCL XL",
        "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\t.bin\" SIZE=12\nhello world!@PJL SET COPIES=2\n",
        "@PJL FSAPPEND FORMAT:BINARY NAME=\"1:\\t.bin\" SIZE=3\nabc@PJL FSDIRLIST NAME=\"1:\" ENTRY=1 COUNT=5\n",
        "@PJL FSMKDIR NAME=\"0:\\d\"\n@PJL FSDELETE NAME=\"0:\\t.bin\"\n@PJL DEFAULT ORIENTATION=LANDSCAPE\n",
    };
    std::mt19937 rng(4242);
    for (const std::string& job : jobs) {
        for (std::size_t cut = 0; cut <= job.size(); ++cut) {
            ASSERT_NO_FATAL_FAILURE(run(job.substr(0, cut), rng)) << cut;
            // A download cut short leaves its file open: the next job would
            // go on writing it, so finish the state as a new run would.
            pjl_process_destroy(state, env.mem());
            state = pjl_process_init(env.mem());
            ASSERT_NE(state, nullptr);
        }
    }
    EXPECT_LE(env.heap_used(), heap_after_setup);
}

}  // namespace
}  // namespace corvane
