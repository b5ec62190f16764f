// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The benchmark: times every workload with Google Benchmark, repetitions of
// all workloads interleaved in random order so that a change of machine
// load touches an operation and its floor alike, then prints each
// operation's ratio to its floor (the ratio of the fastest repetitions, and
// of the medians) beside the instructions that callgrind counts for one
// call of each (bench/callgrind.sh), which stay the same on a busy machine.
//
//   build/default/bench/ostrel_bench                 # the table
//   build/default/bench/ostrel_bench --counts=false  # timings only
//   build/default/bench/ostrel_bench --workload=decode/largest/16 --iterations=200
//                                                    # one workload alone, for callgrind
// Google Benchmark's own flags (--benchmark_repetitions=N, ...) override
// the defaults below.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <ostrel.h>

#include "workload.h"

// The loop that callgrind counts: it toggles collection on entering it,
// found by this name (bench/callgrind.sh).
extern "C" void ostrel_bench_loop(void (*run)(const void *), const void *ctx, long n);
extern "C" [[gnu::noinline]] void ostrel_bench_loop(void (*run)(const void *), const void *ctx, long n) {
    for (long i = 0; i < n; ++i) run(ctx);
}

namespace ostrel::bench {

QuietStdout::QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

QuietStdout::~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

namespace {

struct Options {
    std::string workload;  // run this one alone
    long iterations = 200;
    bool list = false;
    bool counts = true;
};

// Takes the benchmark's own flags out of argv, leaving Google Benchmark's.
Options take_options(int *argc, char **argv) {
    Options o;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--workload=", 0) == 0) o.workload = a.substr(11);
        else if (a.rfind("--iterations=", 0) == 0) o.iterations = std::atol(a.c_str() + 13);
        else if (a == "--list_workloads") o.list = true;
        else if (a == "--counts=false") o.counts = false;
        else argv[kept++] = argv[i];
    }
    *argc = kept;
    return o;
}

std::vector<Workload> all_workloads() {
    std::vector<Workload> all = codec_workloads();
    for (Workload &w : exchange_workloads()) all.push_back(w);
    return all;
}

// One workload, warmed up, then |n| calls inside the counted loop.
int run_alone(const std::vector<Workload> &all, const Options &o) {
    for (const Workload &w : all) {
        if (w.name != o.workload) continue;
        QuietStdout quiet;
        for (int i = 0; i < 3; ++i) w.run(w.ctx);
        ostrel_bench_loop(w.run, w.ctx, o.iterations);
        return 0;
    }
    std::fprintf(stderr, "no workload %s\n", o.workload.c_str());
    return 2;
}

// Collects the time of every repetition; shows nothing while it runs.
class Collector : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
    // The fastest and the median repetition, in ns; 0 when none ran.
    double fastest(const std::string &name) const { return pick(name, false); }
    double median(const std::string &name) const { return pick(name, true); }
    size_t repetitions(const std::string &name) const {
        const auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second.size();
    }

private:
    double pick(const std::string &name, bool middle) const {
        const auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        std::vector<double> t = it->second;
        std::sort(t.begin(), t.end());
        if (!middle) return t.front();
        const size_t n = t.size();
        return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
    }
    std::map<std::string, std::vector<double>> times_;
};

// Instructions per call of each workload, from bench/callgrind.sh run on
// this very executable; empty when valgrind is not there.
std::map<std::string, double> count_instructions() {
    std::map<std::string, double> counts;
    const std::string cmd = std::string("bash '") + OSTREL_BENCH_CALLGRIND + "' /proc/" + std::to_string(getpid()) +
                            "/exe 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return counts;
    char name[128];
    double n = 0;
    while (std::fscanf(p, "%127s %lf", name, &n) == 2) counts[name] = n;
    pclose(p);
    return counts;
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

void print_table(const std::vector<Workload> &all, const Collector &c, const std::map<std::string, double> &ir) {
    std::printf("\n%-20s %4s %10s %10s %8s %8s %6s %12s\n", "workload", "reps", "min ns", "median ns", "min x",
                "median x", "aim", "instructions");
    for (const Workload &w : all) {
        const auto counted = ir.find(w.name);
        const double instructions = counted == ir.end() ? 0 : counted->second;
        const double fmin = c.fastest(w.name), fmed = c.median(w.name);
        std::printf("%-20s %4zu %10.0f %10.0f", w.name.c_str(), c.repetitions(w.name), fmin, fmed);
        if (w.baseline.empty()) {
            std::printf(" %8s %8s %6s %12.0f\n", "", "", "", instructions);
            continue;
        }
        const double rmin = ratio(fmin, c.fastest(w.baseline)), rmed = ratio(fmed, c.median(w.baseline));
        std::printf(" %8.2f %8.2f %6.2f %12.0f  %s\n", rmin, rmed, w.aim, instructions,
                    rmed <= w.aim ? "met" : "NOT MET");
    }
    std::printf("x: time ratio to the floor or peer above (fastest repetitions; medians); the aim is for the\n"
                "median.  instructions: of one call, by callgrind (string instructions count once per\n"
                "repeat, so the floors' memcpy and memset count about one per byte).\n");
}

// Google Benchmark's flags, with interleaved repetitions unless given.
std::vector<char *> benchmark_args(int argc, char **argv) {
    static char reps[] = "--benchmark_repetitions=15";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char min_time[] = "--benchmark_min_time=0.05";
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!given) args.insert(args.end(), {reps, interleave, min_time});
    return args;
}

}  // namespace
}  // namespace ostrel::bench

int main(int argc, char **argv) {
    using namespace ostrel::bench;
    const Options o = take_options(&argc, argv);
    const std::vector<Workload> all = all_workloads();
    if (o.list) {
        for (const Workload &w : all) std::printf("%s\n", w.name.c_str());
        return 0;
    }
    if (!o.workload.empty()) return run_alone(all, o);

    std::vector<char *> args = benchmark_args(argc, argv);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    for (const Workload &w : all)
        benchmark::RegisterBenchmark(w.name.c_str(), [&w](benchmark::State &state) {
            for (auto _ : state) w.run(w.ctx);
        });
    Collector collector;
    {
        QuietStdout quiet;
        benchmark::RunSpecifiedBenchmarks(&collector);
    }
    std::map<std::string, double> counts;
    if (o.counts) counts = count_instructions();
    print_table(all, collector, counts);
    benchmark::Shutdown();
    return 0;
}
