// The job driver's loop, driven with recording interpreters and devices:
// language selection, PJL mode, universal exit language sequences, the error
// flush, the page range, device changes, standard input and tear-down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/core/diag.h"
#include "base/memory/heap.h"
#include "base/param/c_param_list.h"
#include "base/param/param_list.h"
#include "pl/testing/driver_fixture.h"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string uel = "\033%-12345X";

using driver_test = driver_fixture;

TEST_F(driver_test, NoArgumentsPrintsUsageVersionAndDeviceList)
{
    // Twenty devices: 8 names on the first line, 9 on the next.
    static const std::vector<kx_device> protos = [] {
        static std::vector<std::string> names;
        for (int i = 0; i < 20; ++i)
            names.push_back((i < 10 ? "d0" : "d") + std::to_string(i));
        std::vector<kx_device> v;
        for (const std::string& n : names)
            v.push_back(make_rec_device(n.c_str()));
        return v;
    }();
    std::vector<const kx_device*> list;
    for (const kx_device& d : protos)
        list.push_back(&d);
    list.push_back(nullptr);

    std::vector<std::string> args = {"corvane"};
    char* argv[] = {args[0].data(), nullptr};
    const pl_main_setup_t setup = {rec_pdl_list, list.data(), env.mem()};
    EXPECT_EQ(pl_main_run(1, argv, &setup), -1);

    const pl_characteristics_t* pjl = pl_characteristics(&pjl_implementation);
    const std::string expected =
        "Usage: corvane [option* file]+...\n"
        "Options: -dNOPAUSE -E[#] -h -L<PCL|PCLXL> -K<maxK> -l<PCL5C|PCL5E|RTL> -Z...\n"
        "         -sDEVICE=<dev> -g<W>x<H> -r<X>[x<Y>] -d{First|Last}Page=<#>\n"
        "         -sOutputFile=<file> (-s<option>=<string> | -d<option>[=<value>])*\n"
        "         -J<PJL commands> -sPAPERSIZE=<paper> --help --version\n"
        "Version: " + std::string(pjl->version) + "\n"
        "Build date: " + std::string(pjl->build_date) + "\n"
        "Devices: d00 d01 d02 d03 d04 d05 d06 d07\n"
        " d08 d09 d10 d11 d12 d13 d14 d15 d16\n"
        " d17 d18 d19\n"
        "Default device (without -sDEVICE): d00\n";
    EXPECT_EQ(env.err(), expected);
    EXPECT_EQ(log(), "");
}

TEST_F(driver_test, OneJobRunsFromSelectionToTearDown)
{
    EXPECT_EQ(run({"-dNOPAUSE", file("a", "\033Eab")}), 0);
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Eab; "
              "PCL eof; PCL dnit_job; PCL remove_device; close rec");
    EXPECT_EQ(env.err(), "");
}

// Which interpreter takes the data after PJL: -L, then PJL "language"
// (exact), then the auto-sense strings, then the first of the list.
TEST_F(driver_test, LanguageSelection)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string data;
        const char* language;
    };
    const Case cases[] = {
        {"PCL auto-sense", {}, "\033Exyz", "PCL"},
        {"PCL XL auto-sense", {}, ") HP-PCL XL;1;1\n", "PCLXL"},
        {"anything else", {}, "hello", "PCL"},
        {"too few bytes for the PCL XL string", {}, ") HP-PCL", "PCL"},
        {"PJL language beats auto-sense", {}, "@PJL ENTER LANGUAGE = PCLXL\n\033Exyz", "PCLXL"},
        {"PJL language compares exactly", {}, "@PJL SET LANGUAGE = pclxl\nhello", "PCL"},
        {"-L beats everything", {"-LPCLXL"}, "@PJL ENTER LANGUAGE = PCL\n\033Exyz", "PCLXL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver_log().clear();
        std::vector<std::string> args = c.options;
        args.push_back("-dNOPAUSE");
        args.push_back(file("job", c.data));
        EXPECT_EQ(run(args), 0);
        EXPECT_THAT(log(), HasSubstr(std::string("; ") + c.language + " init_job"));
        const char* other = std::string(c.language) == "PCL" ? "PCLXL" : "PCL";
        EXPECT_THAT(log(), Not(HasSubstr(std::string(other) + " init_job")));
    }
}

TEST_F(driver_test, PjlOnlyInputSelectsNoLanguageAndOpensNoDevice)
{
    const std::string pjl_only = file("pjl", uel + "@PJL SET COPIES = 2\n@PJL COMMENT hello\n" + uel);
    EXPECT_EQ(run({"-dNOPAUSE", pjl_only}), 0);
    EXPECT_EQ(log(), "");
    // The next file is read as usual.
    EXPECT_EQ(run({"-dNOPAUSE", pjl_only, file("b", "\033E\f")}), 0);
    EXPECT_THAT(log(), HasSubstr("PCL page out @100"));
    EXPECT_EQ(env.err(), "");
}

// A universal exit language sequence ends the PCL job; PJL takes the rest of
// the same buffer and ENTER LANGUAGE switches to PCL XL for the next job.
// The device moves to the new instance without being opened again.
TEST_F(driver_test, ExitSequenceHandsOverToPjlAndSwitchesLanguage)
{
    const std::string job = "\033Eone" + uel + "@PJL ENTER LANGUAGE = PCLXL\n) HP-PCL XL;two" + uel;
    EXPECT_EQ(run({"-dNOPAUSE", file("job", job)}), 0);
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Eone; PCL exit; "
              "PCL dnit_job; PCL remove_device; PCLXL set_device rec res=100 personality=PCL; PCLXL init_job; "
              "PCLXL data ) HP-PCL XL;two; PCLXL exit; PCLXL dnit_job; PCLXL remove_device; close rec");
}

// An error flushes to the next universal exit language sequence, also across
// refills of the buffer; PJL then resumes and a language is chosen afresh.
TEST_F(driver_test, InterpreterErrorFlushesToEndOfJob)
{
    const std::string skipped(20000, 'z');   // more than two buffers
    const std::string job = "\033Eab!cd" + skipped + uel + "@PJL\n\033Eok";
    const std::string path = file("job", job);
    // The job's output is lost: the run ends with status 1.
    EXPECT_EQ(run({"-dNOPAUSE", path}), pl_main_output_lost);
    EXPECT_EQ(env.err(), "Warning interpreter exited with error code -15\nFlushing to end of job\n");
    // The error is reported at the position of the sequence (the next unread byte).
    const std::string position = std::to_string(job.find(uel));
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Eab; PCL error -15; "
              "PCL report -15 at " + position + "; PCL dnit_job; PCL init_job; PCL data Eok; PCL eof; PCL dnit_job; "
              "PCL remove_device; close rec");
}

// After the flush the input ends in PJL (a sequence at its very end, or PJL
// lines after it): no language job is left open.
TEST_F(driver_test, ErrorFlushEndingInPjlStartsNoJob)
{
    for (const std::string& tail : {uel, uel + "@PJL COMMENT done\n"}) {
        driver_log().clear();
        EXPECT_EQ(run({"-dNOPAUSE", file("job", "\033Eab!cd" + tail)}), pl_main_output_lost);
        EXPECT_EQ(log(),
                  "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Eab; "
                  "PCL error -15; PCL report -15 at 7; PCL dnit_job; PCL remove_device; close rec");
    }
}

TEST_F(driver_test, ErrorReportLevelForcesTheReport)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-E1", file("job", "\033E!")}), pl_main_output_lost);
    EXPECT_THAT(log(), HasSubstr("PCL report -15 at 3 forced"));
}

TEST_F(driver_test, ErrorFlushThatReachesEndOfFileEndsTheFile)
{
    EXPECT_EQ(run({"-dNOPAUSE", file("a", "\033E!rest"), file("b", "more")}), pl_main_output_lost);
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data E; PCL error -15; "
              "PCL report -15 at 7; "
              "PCL dnit_job; PCL init_job; PCL data more; PCL eof; PCL dnit_job; PCL remove_device; close rec");
}

// A file that ends inside a job runs process_eof and ends the job; the next
// file starts in PJL mode with the same interpreter and device, which only
// get the parameters again.
TEST_F(driver_test, FileEndingInsideAJob)
{
    EXPECT_EQ(run({"-dNOPAUSE", file("a", "\033Eabc"), file("b", "def")}), 0);
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Eabc; PCL eof; "
              "PCL dnit_job; PCL init_job; PCL data def; PCL eof; PCL dnit_job; PCL remove_device; close rec");
}

TEST_F(driver_test, StandardInputAsDash)
{
    set_stdin("\033Efrom stdin");
    EXPECT_EQ(run({"-dNOPAUSE", "-"}), 0);
    EXPECT_THAT(log(), HasSubstr("PCL data Efrom stdin; PCL eof"));
    // Standard input stays open for the library.
    EXPECT_EQ(std::fgetc(stdin_file), EOF);
}

TEST_F(driver_test, PauseAfterEachPageReadsOneCharacter)
{
    set_stdin("xyz");
    EXPECT_EQ(run({file("job", "\033E\f\f")}), 0);
    EXPECT_EQ(env.err(),
              "End of page 1, press <enter> to continue.\nEnd of page 2, press <enter> to continue.\n");
    EXPECT_EQ(std::fgetc(stdin_file), 'z');
}

TEST_F(driver_test, FirstPageSkipsEarlierPages)
{
    // Without a viewer the skipped pages keep the device resolution.
    EXPECT_EQ(run({"-dNOPAUSE", "-dFirstPage=3", file("job", "\033E\f\f\f\f")}), 0);
    EXPECT_THAT(log(), HasSubstr("PCL page skip @100; PCL page skip @100; PCL page out @100; PCL page out @100; PCL eof"));

    // With PJL "viewer" on they are drawn at 10 dpi; page 2's end restores
    // the resolution for page 3.
    driver_log().clear();
    // The resolution goes to the device as a parameter: the recording
    // device, which keeps no page memory to resize, is closed and opened
    // again each time.
    EXPECT_EQ(run({"-dNOPAUSE", "-dFirstPage=3", file("job", "@PJL SET VIEWER = ON\n\033E\f\f\f\f")}), 0);
    EXPECT_THAT(log(), HasSubstr("PCL set_device rec res=100 personality=PCL; close rec; open rec; PCL init_job"));
    EXPECT_THAT(log(), HasSubstr("PCL page skip @10; close rec; open rec; PCL page skip @10; PCL page out @100; "
                                 "PCL page out @100; PCL eof"));
}

// An interpreter that draws on a real printer: "A" asks for an A4 page,
// and each printed page is filled black to its edges and output.
int drawing_process(pl_interp_instance_t* instance, pl_read_window_t* window)
{
    rec_instance* ri = rec(instance);
    while (window->ptr < window->limit) {
        const std::uint8_t* next = window->ptr + 1;
        const auto avail = static_cast<std::uint32_t>(window->limit - window->ptr);
        if (*next == 0x1b && rec_partial_uel(next, avail) > 0) {
            if (avail < rec_uel_length)
                return 0;
            window->ptr += rec_uel_length;
            return kq_error_InterpreterExit;
        }
        ++window->ptr;
        kx_device* dev = ri->device;
        if (*next == 'A') {
            kq_c_param_list list{};
            kq_c_param_list_write(&list, dev->memory);
            const float a4[2] = {595, 842};
            int code = param_write_float_values(&list, "PageSize", a4, 2, 0);
            kq_c_param_list_read(&list);
            if (code >= 0)
                code = kq_putdeviceparams(dev, &list);
            kq_c_param_list_release(&list);
            if (code < 0)
                return code;
        } else if (*next == '\f') {
            const int action = ri->pre_page(instance, ri->closure);
            if (action < 0)
                return action;
            if (action == 0) {
                int code = dev->procs.fill_rectangle(dev, 0, 0, dev->width, dev->height, 1);
                if (code >= 0)
                    code = dev->procs.output_page(dev, 1, 1);
                if (code < 0)
                    return code;
            }
            ri->post_page(instance, ri->closure);
        }
    }
    return 0;
}

// Pages skipped at a viewer's 10 dpi whose page size changes there: the
// page memory is then made for 10 dpi, and the first printed page, back at
// the device's resolution, must get memory of its own size (it used to be
// drawn over the small buffer), in full and through the band list.
TEST_F(driver_test, PageMemoryFollowsTheResolutionOfSkippedPages)
{
    static const pl_interp_procs_t drawing = [] {
        pl_interp_procs_t p = make_rec_procs([](const pl_interp_procs_t*) { return &rec_pcl_characteristics; });
        p.process = drawing_process;
        return p;
    }();
    static const pl_interp_procs_t* const drawing_list[] = {&drawing, nullptr};
    const std::string job = file("job", "@PJL SET VIEWER = ON\n\033EA\f\f");
    for (const char* memory : {"-dMaxBitmap=2000000000", "-dMaxBitmap=10000"}) {
        SCOPED_TRACE(memory);
        const std::string out = (dir / "p%d.pbm").string();
        ASSERT_EQ(run({"-dNOPAUSE", "-sDEVICE=pbmraw", "-r75", memory, "-dFirstPage=2", "-sOutputFile=" + out, job},
                      drawing_list, nullptr),
                  0);
        std::ifstream f(dir / "p1.pbm", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A4 at 75 dpi, black to its edges: rows of 620 pixels, 77 bytes
        // and the 4 pixels of a last one.
        const std::string size = "\n620 877\n";
        const std::size_t at = bytes.find(size);
        ASSERT_NE(at, std::string::npos) << bytes.substr(0, 80);
        std::string page;
        for (int y = 0; y < 877; ++y)
            page += std::string(77, '\xff') + '\xf0';
        EXPECT_TRUE(bytes.substr(at + size.size()) == page);
        EXPECT_FALSE(std::filesystem::exists(dir / "p2.pbm"));
    }
}

// The page past LastPage fails its end of page: the job is flushed, quietly
// and with status 0 (the pages asked for are out).
TEST_F(driver_test, LastPageEndsTheJobWithTheFlush)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-dLastPage=2", file("job", "\033E\f\f\flost" + uel + "@PJL\nnext")}), 0);
    EXPECT_EQ(env.err(), "");
    EXPECT_THAT(log(), HasSubstr("PCL page out @100; PCL page out @100; PCL error -1; PCL dnit_job"));
    EXPECT_THAT(log(), Not(HasSubstr("PCL report")));
    EXPECT_THAT(log(), Not(HasSubstr("lost")));
    EXPECT_THAT(log(), HasSubstr("PCL dnit_job; PCL init_job; PCL data next; PCL eof"));
}

// What PJL has in progress at the end of a file ends there: a download left
// open keeps the bytes that arrived, a refused huge download stops skipping,
// and the next file reaches its interpreter intact.
TEST_F(driver_test, PjlDownloadsNeverReachIntoTheNextFile)
{
    const std::string init = "@PJL FSINIT VOLUME=\"0:\"\n";
    struct Case {
        const char* what;
        std::string first;
        std::string volume_file;   // what "0:\\f" holds afterwards, "-" for none
        const char* warning;
    };
    const Case cases[] = {
        {"download left open", init + "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\f\" SIZE=100\nfirst", "first",
         "warning file download ended early, 95 bytes missing\n"},
        {"refused huge download", init + "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\f\" SIZE=2147483647\nfirst",
         "-", "warning file size 2147483647 refused"},
        {"refused download ended by an exit sequence",
         init + "@PJL FSDOWNLOAD FORMAT:BINARY NAME=\"0:\\f\" SIZE=2147483647\nskipped" + uel + "\033Ekept",
         "-", "warning file size 2147483647 refused"},
        {"normal job", init + "\033Ejob", "-", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver_log().clear();
        env.clear_output();
        std::filesystem::remove_all(dir / "v0");
        EXPECT_EQ(run({"-dNOPAUSE", file("a", c.first), file("b", "\033Enext\f")}), 0);
        EXPECT_THAT(log(), HasSubstr("PCL init_job; PCL data Enext; PCL page out @100; PCL eof"));
        EXPECT_THAT(log(), Not(HasSubstr("first")));
        EXPECT_THAT(log(), Not(HasSubstr("skipped")));
        const std::filesystem::path f = dir / "v0" / "f";
        if (c.volume_file == "-") {
            EXPECT_FALSE(std::filesystem::exists(f));
        } else {
            std::ifstream in(f, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.volume_file);
        }
        if (c.warning)
            EXPECT_THAT(env.err(), HasSubstr(c.warning));
        else
            EXPECT_EQ(env.err(), "");
    }
    EXPECT_THAT(log(), HasSubstr("PCL data Ejob"));
    driver_log().clear();
    EXPECT_EQ(run({"-dNOPAUSE", file("a", cases[2].first)}), 0);
    EXPECT_THAT(log(), HasSubstr("PCL data Ekept"));
}

// "-sDEVICE=" between files: at the next selection the old device is taken
// out, closed and freed, and the new one opened and installed.
TEST_F(driver_test, DeviceChangeBetweenFiles)
{
    EXPECT_EQ(run({"-dNOPAUSE", file("a", "\033Ea"), "-sDEVICE=other", file("b", "\033Eb")}), 0);
    EXPECT_EQ(log(),
              "open rec; PCL set_device rec res=100 personality=PCL; PCL init_job; PCL data Ea; PCL eof; PCL dnit_job; "
              "PCL remove_device; close rec; open other; PCL set_device other res=100 personality=PCL; "
              "PCL init_job; PCL data Eb; PCL eof; PCL dnit_job; PCL remove_device; close other");
}

TEST_F(driver_test, DeviceNamedTwiceBeforeAnyFileIsNotLeaked)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-sDEVICE=other", "-sDEVICE=rec", file("a", "\033Ea")}), 0);
    EXPECT_THAT(log(), HasSubstr("open rec; PCL set_device rec"));
    EXPECT_THAT(log(), Not(HasSubstr("open other")));
}

TEST_F(driver_test, SettingsReachTheDeviceAndInstance)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-lRTL", "-r50", "-sOutputFile=|cat", file("a", "\033Ea")}), 0);
    // The command line's output file may name a command.
    EXPECT_THAT(log(), HasSubstr("OutputFile |cat from command line"));
    EXPECT_THAT(log(), HasSubstr("PCL set_device rec res=50 personality=RTL"));
}

// Without -sDEVICE the first device of the list takes the pages; when it
// keeps no file, an OutputFile given is named as unused, once.
TEST_F(driver_test, DefaultDeviceThatWritesNoFileIsNamed)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-sOutputFile=out.pbm", file("a", "\033Ea"), file("b", "\033Eb")}), 0);
    EXPECT_EQ(env.take_err(), "No -sDEVICE given: the default device rec writes no file, OutputFile is not used.\n");
    EXPECT_EQ(run({"-dNOPAUSE", "-sDEVICE=rec", "-sOutputFile=out.pbm", file("a", "\033Ea")}), 0);
    EXPECT_EQ(run({"-dNOPAUSE", "-sOutputFile=nul:", file("a", "\033Ea")}), 0);
    EXPECT_EQ(env.take_err(), "");
}

// A device that cannot be closed at the end (its file cannot be finished)
// has lost output: status 1, after the whole run.
TEST_F(driver_test, DeviceThatFailsToCloseLosesOutput)
{
    rec_close_result = kq_error_ioerror;
    const int status = run({"-dNOPAUSE", "-sDEVICE=rec", file("a", "\033Ea\f")});
    rec_close_result = 0;
    EXPECT_EQ(status, pl_main_output_lost);
    EXPECT_EQ(env.take_err(), "Unable to finish the output file: error code -12 (ioerror).\n");
    EXPECT_THAT(log(), HasSubstr("PCL page out @100; PCL eof; PCL dnit_job; PCL remove_device; close rec"));
}

TEST_F(driver_test, FatalErrorsEndTheRunWithMinusOne)
{
    EXPECT_EQ(run({"-dNOPAUSE", (dir / "missing").string()}), -1);
    EXPECT_EQ(env.take_err(),
              "Unable to open " + (dir / "missing").string() + " for reading: No such file or directory.\n");
    // A directory opens but is no input.
    EXPECT_EQ(run({"-dNOPAUSE", dir.string()}), -1);
    EXPECT_EQ(env.take_err(), "Unable to open " + dir.string() + " for reading: Is a directory.\n");
    EXPECT_EQ(log(), "");

    // No interpreter at all.
    static const pl_interp_procs_t* const empty[] = {nullptr};
    EXPECT_EQ(run({"-dNOPAUSE", file("a", "\033Ea")}, empty), -1);
    EXPECT_EQ(env.take_err(), "No language interpreter is available.\n");

    // An @-file that cannot be read is an error, not the end of the input.
    EXPECT_EQ(run({"-dNOPAUSE", "@" + (dir / "nope").string(), file("a", "\033Ea")}), -1);
    EXPECT_EQ(env.take_err(), "Unable to open command line file " + (dir / "nope").string() + "\n");
    EXPECT_THAT(log(), Not(HasSubstr("init_job")));
}

TEST_F(driver_test, OptionErrorPrintsUsage)
{
    EXPECT_EQ(run({"-sDEVICE=nosuch", file("a", "x")}), -1);
    EXPECT_THAT(env.err(), ::testing::StartsWith("Unknown device name nosuch.\nUsage: corvane [option* file]+...\n"));
    EXPECT_THAT(env.err(), HasSubstr("Devices: rec other\n"));
}

TEST_F(driver_test, HeapLimitApplies)
{
    const std::int64_t old = env.heap_record()->limit;
    EXPECT_EQ(run({"-K100000", "-dNOPAUSE", file("a", "\033Ea")}), 0);
    EXPECT_EQ(env.heap_record()->limit, 100000 * 1024);
    env.heap_record()->limit = old;
}

TEST_F(driver_test, DebugFlagReportsFinalTime)
{
    EXPECT_EQ(run({"-dNOPAUSE", "-ZA:", file("a", "\033E\f")}), 0);
    EXPECT_THAT(env.err(), ::testing::MatchesRegex("%  done : time = [0-9.e+-]+, pages = 1\n"
                                                   "% Final time time = [0-9.e+-]+, pages = 1\n"));
    kq_debug_clear_all();
}

}  // namespace
}  // namespace corvane::testing
