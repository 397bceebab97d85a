// Robustness of the PCL5 parser: random, truncated and oversized input fed
// in random pieces (as the driver does, unread bytes carried over) must end
// without a crash or an endless loop (the fixture checks for leaks after
// the instance is freed), and the outcome of a valid
// job must not depend on how it is cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pcl/pcl_gstate.h"
#include "pcl/testing/pcl_fixture.h"

namespace corvane::testing {
namespace {

// The parser alone: the instance is built from the recording modules.
class pcl_parser_fuzz_test : public pcl_rec_instance_fixture {
protected:
    pcl_parser_fuzz_test() { modules = pcl_rec_init_table; }
    // Feeds `data` in pieces of random size; a negative result flushes to the
    // end of the job as the driver does.  Returns the number of process calls.
    int feed(const std::string& data, std::mt19937& rng)
    {
        std::vector<std::uint8_t> buf;
        std::size_t pos = 0;
        int calls = 0;
        bool flushing = false;
        pl_init_job(inst);
        while (pos < data.size() || !buf.empty()) {
            const std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % 64);
            buf.insert(buf.end(), data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
            pos += n;
            pl_read_window_t w;
            pl_read_window_set(&w, buf.data(), static_cast<std::uint32_t>(buf.size()));
            const int code = flushing ? pl_flush_to_eoj(inst, &w) : pl_process(inst, &w);
            ++calls;
            if (code < 0)
                flushing = true;
            if (flushing && code == 1)
                flushing = false, w.ptr += 9;
            buf.erase(buf.begin(), buf.begin() + (w.ptr + 1 - buf.data()));
            if (n == 0 && !buf.empty())
                break;   // input over, a partial sequence stays unread
            EXPECT_LT(calls, 1000000);
            if (calls >= 1000000)
                break;
        }
        pl_process_eof(inst);
        pl_dnit_job(inst);
        return calls;
    }
};

// The same, with the interpreter's own modules: job, page and cursor
// commands with random values (page ejects, huge moves, resets) must end.
class pcl_modules_fuzz_test : public pcl_parser_fuzz_test {
protected:
    pcl_modules_fuzz_test() { modules = pcl_init_table; }
};

TEST_F(pcl_modules_fuzz_test, RandomCommandsEnd)
{
    std::mt19937 rng(2024);
    const char* const heads[] = {"\033&l", "\033&a", "\033&k", "\033*p", "\033&u", "\033&f", "\033*c", "\033*t"};
    const char finals[] = "ACDEFGHLMOPRSTUVWXYZ";
    const char* const values[] = {"0", "1", "2", "3", "-1", "-50", "+7", "26", "59", "99999", "4000000000", "0.5",
                                  "-12345", "2147483648"};
    for (int round = 0; round < 200; ++round) {
        std::string job;
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) {
            switch (rng() % 6) {
            case 0:
                job += "\r\n\f\t\b"[rng() % 5];
                break;
            case 1:
                job += "\033E";
                break;
            default:
                job += std::string(heads[rng() % 8]) + values[rng() % 14] + finals[rng() % 20];
                break;
            }
        }
        feed(job, rng);
    }
}

TEST_F(pcl_parser_fuzz_test, RandomInputEnds)
{
    std::mt19937 rng(12345);
    const std::string alphabet = "\033\033\033%&()*!/0123456789-+. @AHOWXYZabhlopw\f\r\n\x0e\x81\xff";
    for (int round = 0; round < 300; ++round) {
        std::string job;
        const std::size_t len = rng() % 400;
        for (std::size_t i = 0; i < len; ++i)
            job += (rng() % 8 == 0) ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
        feed(job, rng);
    }
}

TEST_F(pcl_parser_fuzz_test, TruncatedJobsEnd)
{
    std::mt19937 rng(7);
    const std::string job = "\033&l1o2a3H\033*b5Wvwxyz\033q\033*p-5X\033Yk\033Zm\033&a40000C\033*b99999Wab";
    for (std::size_t k = 0; k <= job.size(); ++k)
        feed(job.substr(0, k), rng);
}

TEST_F(pcl_parser_fuzz_test, HugeCountsAndDigits)
{
    std::mt19937 rng(99);
    feed("\033*b4294967295W" + std::string(1000, 'x'), rng);
    feed("\033*b99999999999999999999999W" + std::string(1000, 'x'), rng);   // wraps, then skipped or read
    feed("\033&a" + std::string(5000, '9') + "." + std::string(5000, '9') + "C", rng);
}

TEST_F(pcl_parser_fuzz_test, CutsDoNotChangeTheOutcome)
{
    const std::string job = "ab\033&l1o2a3H\033*b5Wvwxyz\033q\033*p-5X\033Yk\r\033Zm\033&a40000Ccd\f";
    std::mt19937 rng(3);
    feed(job, rng);
    const std::string log = pcl_log();
    const std::string text = pcl_text_log();
    for (int round = 0; round < 50; ++round) {
        pcl_log().clear();
        pcl_text_log().clear();
        feed(job, rng);
        std::string l = pcl_log();
        for (std::size_t p; (p = l.find(" heap")) != std::string::npos;)
            l.erase(p, 5);
        std::string expected = log;
        for (std::size_t p; (p = expected.find(" heap")) != std::string::npos;)
            expected.erase(p, 5);
        EXPECT_EQ(l, expected);
        // Text runs may be split differently; compare the bytes.
        EXPECT_EQ(pcl_text_log(), text);
    }
}

}  // namespace
}  // namespace corvane::testing
