// Encoding and decoding of certificate information replies, each beside its
// floor for the same size: one memcpy of the payload plus one memset of the
// record array, the least that turning a payload into records can cost.
// The codec's trace lines go to /dev/null while it is measured.  After the
// runs, the ratio of each operation to its floor is printed.
//
//   build/default/bench/certinfo_bench [--benchmark_repetitions=5 ...]
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <ostrel.h>

// Builds three sets of certificate records, packs each once into a reply payload, and times
// encoding, decoding and the floor over the same data. main completes the vector of cases before
// registering benchmarks that hold pointers into it, so the vector must neither grow nor go away
// until the runs end. RatioReporter collects the times by benchmark name, and those names pair
// each operation with its floor when the ratios are printed. Codec calls run with standard output
// redirected, and the report is printed with it restored. The two callbacks here ignore their
// message and return 0.
int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
int kiv_cert_rcb_process_response(msg_handle *) { return 0; }

namespace {

// Writes printable characters from '!' to '~', so no NUL cuts the text short, and leaves at least
// the last byte zero even when len reaches size. The seed shifts the pattern so that neighbouring
// fields differ: seed 1 begins with '@' (33 + 31) and 'G' (33 + 38), seed 2 with '_' (33 + 62).
void set_text(char *field, size_t size, size_t len, unsigned seed) {
    std::memset(field, 0, size);
    for (size_t i = 0; i < len && i + 1 < size; ++i) field[i] = static_cast<char>('!' + (seed * 31 + i * 7) % 94);
}

// Every text and file name as long as its field allows, five methods, ten
// CAs and a full first CA name: the largest entry, 3516 bytes.
kiv_cert_info largest(unsigned seed) {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    r.info_word_1 = seed;
    r.ca_count = CA_FILES_MAX;
    r.revoke_check_methods.count = REVOKE_CHECK_METHODS_MAX;
    for (unsigned j = 0; j < REVOKE_CHECK_METHODS_MAX; ++j) r.revoke_check_methods.methods[j] = j + 1;
    // The length is the array's full size, so the name is raw bytes with no terminator; the values
    // wrap at 256.
    r.first_ca_name_len = sizeof r.first_ca_name;
    for (size_t i = 0; i < sizeof r.first_ca_name; ++i) r.first_ca_name[i] = static_cast<uint8_t>(seed + i);
    set_text(r.long_text, sizeof r.long_text, CERT_INFO_LONG_TEXT_SIZE - 1, seed);
    set_text(r.short_text_1, sizeof r.short_text_1, CERT_INFO_SHORT_TEXT_SIZE - 1, seed + 1);
    set_text(r.short_text_2, sizeof r.short_text_2, CERT_INFO_SHORT_TEXT_SIZE - 1, seed + 2);
    set_text(r.mid_text_1, sizeof r.mid_text_1, CERT_INFO_MID_TEXT_SIZE - 1, seed + 3);
    set_text(r.mid_text_2, sizeof r.mid_text_2, CERT_INFO_MID_TEXT_SIZE - 1, seed + 4);
    for (unsigned k = 0; k < CA_FILES_MAX; ++k)
        set_text(r.ca_files[k], sizeof r.ca_files[k], CERT_INFO_CA_FILE_SIZE - 1, seed + 5 + k);
    return r;
}

// Short texts, two methods, a 96-byte CA name and two CA files, as the
// service typically sends.
kiv_cert_info typical(unsigned seed) {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    r.info_word_1 = seed;
    r.ca_count = 2;
    r.revoke_check_methods.count = 2;
    r.revoke_check_methods.methods[0] = 1;
    r.revoke_check_methods.methods[1] = 2;
    r.first_ca_name_len = 96;
    for (size_t i = 0; i < 96; ++i) r.first_ca_name[i] = static_cast<uint8_t>(seed + i);
    set_text(r.long_text, sizeof r.long_text, 60, seed);
    set_text(r.short_text_1, sizeof r.short_text_1, 20, seed + 1);
    set_text(r.short_text_2, sizeof r.short_text_2, 6, seed + 2);
    set_text(r.mid_text_1, sizeof r.mid_text_1, 44, seed + 3);
    set_text(r.mid_text_2, sizeof r.mid_text_2, 23, seed + 4);
    set_text(r.ca_files[0], sizeof r.ca_files[0], 11, seed + 5);
    set_text(r.ca_files[1], sizeof r.ca_files[1], 16, seed + 6);
    return r;
}

// Sends standard output to /dev/null for its lifetime.
class TraceToNull {
public:
    TraceToNull() {
        // Text buffered so far must reach the real output now, or it would later be flushed into
        // /dev/null.
        std::fflush(stdout);
        // The duplicate keeps the original output open while descriptor 1 is replaced, and the
        // destructor restores from it. Redirecting the descriptor also catches writes that bypass
        // stdio.
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~TraceToNull() {
        // Trace lines still buffered are flushed while descriptor 1 points at /dev/null; after the
        // dup2 they would appear in the report.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    TraceToNull(const TraceToNull &) = delete;
    TraceToNull &operator=(const TraceToNull &) = delete;

private:
    int saved_;
};

struct Case {
    std::string name;
    std::vector<kiv_cert_info> records;
    std::vector<uint8_t> payload;
};

// Packs n records made with seeds 0 to n - 1 and keeps a copy of the reply, so decode is fed
// exactly what the encoder produces. A packing failure aborts, since the case would have no
// payload to measure.
Case make_case(const std::string &name, kiv_cert_info (*make)(unsigned), unsigned n) {
    Case c{name, {}, {}};
    for (unsigned i = 0; i < n; ++i) c.records.push_back(make(i));
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    TraceToNull quiet;
    if (pack_cert_info_to_reply(c.records.data(), static_cast<int32_t>(n), &reply, &len) != 0) std::abort();
    c.payload.assign(reply, reply + len);
    std::free(reply);
    return c;
}

void floor_of(benchmark::State &state, const Case *c) {
    // Both buffers are allocated before the loop, so the floor times only the copy and the clear.
    std::vector<uint8_t> copy(c->payload.size());
    std::vector<kiv_cert_info> array(c->records.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), c->payload.data(), c->payload.size());
        std::memset(static_cast<void *>(array.data()), 0, array.size() * sizeof(kiv_cert_info));
        // Without these barriers the compiler could drop both writes, as nothing reads their
        // results.
        benchmark::DoNotOptimize(copy.data());
        benchmark::DoNotOptimize(array.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->payload.size()));
}

void encode(benchmark::State &state, const Case *c) {
    TraceToNull quiet;
    for (auto _ : state) {
        uint8_t *reply = nullptr;
        uint32_t len = 0;
        if (pack_cert_info_to_reply(c->records.data(), static_cast<int32_t>(c->records.size()), &reply, &len) != 0)
            state.SkipWithError("encoding failed");
        benchmark::DoNotOptimize(reply);
        // Freeing inside the loop counts the release as part of the operation and keeps memory
        // from growing with the iterations.
        std::free(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->payload.size()));
}

void decode(benchmark::State &state, const Case *c) {
    TraceToNull quiet;
    for (auto _ : state) {
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        if (unpack_cert_info_from_reply(c->payload.data(), static_cast<uint32_t>(c->payload.size()), &records, &n) !=
            0)
            state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(records);
        std::free(records);
    }
    // Counted in payload bytes, as in the floor and encode, so the three throughputs compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->payload.size()));
}

// The console report, remembering each benchmark's time: the median of
// its repetitions when there are several, else its one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            // Repetitions also yield aggregates such as the mean and standard deviation; only the
            // median is kept. Single runs overwrite one another, so t.single ends up holding the
            // last.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                Time &t = times_[run.run_name.function_name];
                if (median) t.median = run.GetAdjustedRealTime();
                else t.single = run.GetAdjustedRealTime();
            }
        }
    }

    void print_ratios(const std::vector<Case> &cases) const {
        std::printf("\nRatio to the floor (memcpy of the payload + memset of the record array):\n");
        for (const Case &c : cases) {
            // A benchmark that was filtered out or failed has time 0, and its ratio is then
            // skipped. A floor of 1000 ns and a decode of 2300 ns print 2.30.
            const double floor = time_of("floor/" + c.name);
            for (const char *op : {"encode/", "decode/"}) {
                const double t = time_of(op + c.name);
                if (floor > 0 && t > 0) std::printf("  %-20s %6.2f\n", (op + c.name).c_str(), t / floor);
            }
        }
        std::printf("Aim: decode/largest/16 within 2.50.\n");
        std::fflush(stdout);
    }

private:
    struct Time {
        double median = 0;
        double single = 0;
    };

    double time_of(const std::string &name) const {
        const auto it = times_.find(name);
        if (it == times_.end()) return 0;
        return it->second.median > 0 ? it->second.median : it->second.single;
    }

    std::map<std::string, Time> times_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so anything left is unknown and
    // ends the program before the cases are built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::vector<Case> cases = {make_case("largest/1", largest, 1), make_case("largest/16", largest, 16),
                                     make_case("typical/16", typical, 16)};
    for (const Case &c : cases) {
        benchmark::RegisterBenchmark(("floor/" + c.name).c_str(), floor_of, &c);
        benchmark::RegisterBenchmark(("encode/" + c.name).c_str(), encode, &c);
        benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), decode, &c);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios(cases);
    benchmark::Shutdown();
    return 0;
}
