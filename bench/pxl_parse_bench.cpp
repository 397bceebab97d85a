// Tokenising speed of the PCL XL stream parser beside the PCL5 parser.
//
// PCL XL: a 64 MB job of pages of paths (cursor moves, line and curve paths
// with their points as embedded data), attributes of many kinds (colours as
// real arrays, boxes, text as arrays) and images whose rows arrive as data
// blocks, parsed with the operators as stand-ins that only take their data.
// PCL5: a 64 MB job of raster rows and cursor moves, parsed with commands
// that do nothing.  Both are read through an 8192-byte buffer as the
// driver reads its input.  Prints both rates in MB/s of processor time (the
// medians of 5 repetitions) and PCL XL's rate over PCL5's (the bar: at
// least 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/memory/heap.h"
#include "pcl/pcl_parser.h"
#include "pcl/pcl_state.h"
#include "pclxl/pxl_operators.h"
#include "pclxl/pxl_parser.h"
#include "pclxl/testing/pxl_job.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t job_size = std::size_t{64} << 20;
constexpr std::uint32_t buffer_size = 8192;

// ---- The PCL XL job -------------------------------------------------------------

bytes pxl_page() {
    testing::pxl_job j;
    j.ub(ePortraitOrientation).attr(pxaOrientation).ub(0).attr(pxaMediaSize).op(pxtBeginPage);
    bytes points(64);
    for (std::size_t i = 0; i < points.size(); ++i) points[i] = static_cast<std::uint8_t>((i * 37) % 200);
    bytes row(1200);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 11);
    for (int k = 0; k < 40; ++k) {
        j.array(pxt_real32_array, {0.1 * (k % 10), 0.5, 1.0}).attr(pxaRGBColor).op(pxtSetBrushSource);
        j.us(static_cast<std::uint16_t>(3 + k % 5)).attr(pxaPenWidth).op(pxtSetPenWidth);
        j.op(pxtNewPath).ssp(static_cast<std::int16_t>(100 + k), 200).attr(pxaPoint).op(pxtSetCursor);
        j.ub(32).attr(pxaNumberOfPoints).ub(eSByte).attr(pxaPointType).op(pxtLineRelPath).data(points);
        j.ssp(1, 2).attr(pxaControlPoint1).ssp(30, 40).attr(pxaControlPoint2).ssp(50, -60).attr(pxaEndPoint);
        j.op(pxtBezierRelPath).op(pxtCloseSubPath).op(pxtPaintPath);
        j.box(pxt_uint16_box, {10, 20, 3000, 4000}).attr(pxaBoundingBox).op(pxtRectangle);
        j.string("The quick brown fox jumps over the lazy dog").attr(pxaTextData).op(pxtText);
        j.ub(eDirectPixel).attr(pxaColorMapping).ub(e8Bit).attr(pxaColorDepth).us(400).attr(pxaSourceWidth);
        j.us(8).attr(pxaSourceHeight).usp(400, 8).attr(pxaDestinationSize).op(pxtBeginImage);
        for (int b = 0; b < 4; ++b) {
            j.us(static_cast<std::uint16_t>(2 * b)).attr(pxaStartLine).us(2).attr(pxaBlockHeight);
            j.ub(eNoCompression).attr(pxaCompressMode).op(pxtReadImage).data(row);
        }
        j.op(pxtEndImage);
    }
    j.end_page();
    return j.data();
}

bytes pxl_job_bytes() {
    testing::pxl_job head;
    head.begin_session();
    bytes job = head.data();
    const bytes page = pxl_page();
    while (job.size() + page.size() < job_size) job.insert(job.end(), page.begin(), page.end());
    testing::pxl_job tail;
    tail.end_session().uel();
    job.insert(job.end(), tail.data().begin(), tail.data().end());
    return job;
}

// ---- The PCL5 job -----------------------------------------------------------------

bytes pcl5_job_bytes() {
    std::string page = "\033E\033*t600R\033&l0O";
    for (int band = 0; band < 50; ++band) {
        page += "\033*p" + std::to_string(300 + band) + "x" + std::to_string(band * 120) + "Y\033*r1A";
        for (int y = 0; y < 40; ++y) {
            const int n = 120 + (y * 7) % 80;
            page += "\033*b2m" + std::to_string(n) + "W";
            for (int i = 0; i < n; ++i) page += static_cast<char>((i * 13 + y) & 0xFF);
        }
        page += "\033*rB\033&a" + std::to_string(band * 10) + "h+120V";
    }
    page += "\f";
    bytes job;
    while (job.size() + page.size() < job_size) job.insert(job.end(), page.begin(), page.end());
    return job;
}

long pcl_commands_run = 0;
int pcl_nothing(pcl_args_t*, pcl_state_t*) {
    ++pcl_commands_run;
    return 0;
}
const pcl_command_definition_t cmd_plain = {pcl_nothing, pca_neg_ok | pca_big_ok | pca_raster_graphics};
const pcl_command_definition_t cmd_data = {pcl_nothing, pca_neg_error | pca_big_error | pca_byte_data |
                                                            pca_raster_graphics};

// ---- Feeding ------------------------------------------------------------------------

// Reads the job as the driver's input cursor does: into an 8192-byte
// buffer, offered to the parser whole; what a call leaves unread moves to
// the front and is offered again with the next bytes.
// Returns the bytes consumed.
template <class Process>
std::size_t feed(const bytes& job, Process&& process) {
    static std::vector<std::uint8_t> storage(buffer_size);
    std::uint8_t* const buffer = storage.data();
    std::size_t pos = 0, have = 0;
    for (;;) {
        const std::size_t n = std::min<std::size_t>(buffer_size - have, job.size() - pos);
        std::memcpy(buffer + have, job.data() + pos, n);
        pos += n;
        have += n;
        if (have == 0) break;
        pl_read_window_t w;
        pl_read_window_set(&w, buffer, static_cast<std::uint32_t>(have));
        const int code = process(&w);
        const auto used = static_cast<std::size_t>(w.ptr + 1 - buffer);
        if (code < 0) return pos - have + used;
        if (used == 0 && n == 0) break;
        std::memmove(buffer, buffer + used, have - used);
        have -= used;
    }
    return pos - have;
}

const bytes& pxl_job() {
    static const bytes job = pxl_job_bytes();
    return job;
}
const bytes& pcl5_job() {
    static const bytes job = pcl5_job_bytes();
    return job;
}

void BM_pxl_parse(benchmark::State& state) {
    kq_malloc_memory_t* mem = kq_malloc_init();
    const bytes& job = pxl_job();
    px_parser_state_t* st = px_process_alloc(mem);
    px_state_t pxs{};
    pxs.memory = mem;
    // The parser alone: every operator is its recording stand-in.
    px_operator_procs_override = px_recording_operators;
    int last = 0;
    for (auto _ : state) {
        px_process_init(st, false);
        pxs.data_source_open = false;
        const std::size_t used = feed(job, [&](pl_read_window_t* w) { return last = px_process(st, &pxs, w); });
        if (last != px_end_of_language || used != job.size() || st->operator_count < 100000)
            state.SkipWithError("the job did not parse");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.size()));
    px_operator_procs_override = nullptr;
    px_process_release(st);
    kq_malloc_release(mem);
}

void BM_pcl5_parse(benchmark::State& state) {
    kq_malloc_memory_t* mem = kq_malloc_init();
    const bytes& job = pcl5_job();
    auto pcs = std::make_unique<pcl_state_t>();
    pcs->memory = mem;
    pcl_parser_state_t pst{};
    if (pcl_init_command_index(&pst, pcs.get()) < 0) state.SkipWithError("no command index");
    pcl_define_escape_command('E', &cmd_plain, &pst);
    pcl_define_control_command('\f', &cmd_plain, &pst);
    for (const char* gc : {"tR", "pX", "pY", "rA", "rB", "rC", "bM", "lO", "aH", "aV"})
        pcl_define_class_command(gc[0] == 'l' || gc[0] == 'a' ? '&' : '*', gc[0], gc[1], &cmd_plain, &pst);
    pcl_define_class_command('*', 'b', 'W', &cmd_data, &pst);
    for (auto _ : state) {
        pcl_process_init(&pst);
        pcl_commands_run = 0;
        int worst = 0;
        const std::size_t used = feed(job, [&](pl_read_window_t* w) {
            const int code = pcl_process(&pst, pcs.get(), w);
            worst = std::min(worst, code);
            return code;
        });
        if (worst < 0 || used != job.size() || pcl_commands_run < 100000) state.SkipWithError("the job did not parse");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * job.size()));
    pcl_parser_shutdown(&pst, mem);
    kq_malloc_release(mem);
}

BENCHMARK(BM_pxl_parse)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_pcl5_parse)->Unit(benchmark::kMillisecond)->Repetitions(5);

// Keeps each benchmark's median processor time per iteration (the machine
// may be shared: wall time counts the waits for a processor).
class rate_reporter : public benchmark::ConsoleReporter {
public:
    double pxl_ms = 0, pcl5_ms = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            if (r.run_name.function_name == "BM_pxl_parse") pxl_ms = r.GetAdjustedCPUTime();
            if (r.run_name.function_name == "BM_pcl5_parse") pcl5_ms = r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.pxl_ms > 0 && reporter.pcl5_ms > 0) {
        const double pxl = double(pxl_job().size()) / (1 << 20) / (reporter.pxl_ms / 1000.0);
        const double pcl5 = double(pcl5_job().size()) / (1 << 20) / (reporter.pcl5_ms / 1000.0);
        std::printf("PCL XL parser: %.1f MB/s (%zu-byte job)\n", pxl, pxl_job().size());
        std::printf("PCL5 parser:   %.1f MB/s (%zu-byte job)\n", pcl5, pcl5_job().size());
        std::printf("PCL XL / PCL5 bytes per second = %.2f (bar: at least 1)\n", pxl / pcl5);
    }
    benchmark::Shutdown();
    return 0;
}
