// The benchmark harness behind bench/run.
//
// Every goal is a ratio to a baseline measured in this same run: raw socketpair streams,
// fan-out, ping-pong and connect/accept storms, and a bare thread that wakes every 10 ms.
// Throughput and latency figures run in short rounds, each hub measurement right after its
// baseline; a figure's value is the median of its per-round ratios.
//
// Usage: zelvo-bench [--out results.json] [--rounds N]
//        zelvo-bench --child <role> ...   (child processes; see bench_raw.h, bench_hub.h)
#include <fcntl.h>
#include <libgen.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_hub.h"
#include "bench/bench_raw.h"
#include "bench/bench_readers.h"
#include "bench/bench_util.h"

using namespace bench;

namespace {

// One row of the results. Without a value it shows as n/a; with a value but an empty goal it is
// information. In both cases pass stays false, so a false pass alone does not mean that a goal was
// missed.
struct Figure {
    std::string name;
    bool hasValue = false;
    double value = 0;
    std::string unit;
    std::string goal;  // text, e.g. ">= 0.3"
    bool pass = false;
    std::string note;
    std::map<std::string, double> detail;
};

// A raw reference value. It is NAN when no round of that measurement succeeded, and then becomes
// null in the JSON.
struct Baseline {
    std::string name;
    double value;
    std::string unit;
};

// Both lists are filled by main in the order the groups run, which is also the order of the table
// and the JSON file.
std::vector<Figure> g_figures;
std::vector<Baseline> g_baselines;

// The attribute lets the compiler check the arguments against the format. Progress goes to stderr
// and so stays apart from the table on stdout.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Adds a figure with a goal and judges it at once. A value that is NAN or infinite counts as not
// measured and is not compared. An operator other than the four below leaves pass false.
void AddFigure(const std::string& name, double value, const std::string& unit,
               const std::string& goalOp, double goal, std::string note = {},
               std::map<std::string, double> detail = {}) {
    Figure f;
    f.name = name;
    f.unit = unit;
    f.note = std::move(note);
    f.detail = std::move(detail);
    char g[64];
    // Builds the text the table shows, for example ">= 0.5" from ">=" and 0.5. The AddBlocked
    // calls in main write the same text by hand, so a goal changed in one place must be changed in
    // the other.
    std::snprintf(g, sizeof(g), "%s %g", goalOp.c_str(), goal);
    f.goal = g;
    f.hasValue = std::isfinite(value);
    f.value = value;
    if (f.hasValue) {
        if (goalOp == ">=") f.pass = value >= goal;
        if (goalOp == "<=") f.pass = value <= goal;
        if (goalOp == "<") f.pass = value < goal;
        // An exact comparison of doubles is enough here: the one figure that uses it is a whole
        // count set against 0.
        if (goalOp == "==") f.pass = value == goal;
    }
    if (!f.hasValue && f.note.empty()) f.note = "the measurement did not complete";
    g_figures.push_back(f);
}

// A figure without a goal: measured and shown, never passed or failed.
void AddInfo(const std::string& name, double value, const std::string& unit, std::string note,
             std::map<std::string, double> detail) {
    Figure f;
    f.name = name;
    f.unit = unit;
    f.note = std::move(note);
    f.detail = std::move(detail);
    f.hasValue = std::isfinite(value);
    f.value = value;
    if (!f.hasValue && f.note.empty()) f.note = "the measurement did not complete";
    g_figures.push_back(f);
}

// Adds a row for a figure that could not be measured because its precondition failed. The row
// keeps its unit and goal, so the set of names stays comparable between runs, and why becomes its
// note.
void AddBlocked(const std::string& name, const std::string& unit, const std::string& goal,
                const std::string& why) {
    Figure f;
    f.name = name;
    f.unit = unit;
    f.goal = goal;
    f.note = why;
    g_figures.push_back(f);
}

// NAN when the baseline is 0, negative or itself NAN, since b > 0 is false for each of them. A
// failed baseline thus yields no ratio instead of an infinite one, and Series::Add drops it.
double Ratio(double a, double b) { return b > 0 ? a / b : NAN; }

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v) {
    // JSON has no NAN or infinity, so null stands for them. Six significant digits are kept:
    // 1234567 is written as 1.23457e+06.
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.6g", v);
    return buf;
}

// The cores this process may run on (bench/run --cores narrows them with taskset); the
// machine's count when the affinity cannot be read.
long RunCores() {
    cpu_set_t set;
    // The set has a fixed size, and the call fails when the kernel's own mask is larger; the count
    // of online processors is then used.
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return sysconf(_SC_NPROCESSORS_ONLN);
    return CPU_COUNT(&set);
}

// Builds the whole document in memory and writes it in one go. "cpus" is what the machine has
// online, "cores" what this process may use. The commas depend on the index, because JSON allows
// none after the last element.
void WriteJson(const std::string& path, int rounds, double seconds) {
    std::ostringstream js;
    js << "{\n  \"rounds\": " << rounds << ",\n  \"cpus\": " << sysconf(_SC_NPROCESSORS_ONLN)
       << ",\n  \"cores\": " << RunCores() << ",\n  \"seconds\": " << JsonNumber(seconds)
       << ",\n  \"figures\": [\n";
    for (size_t i = 0; i < g_figures.size(); ++i) {
        const Figure& f = g_figures[i];
        js << "    {\"name\": " << JsonString(f.name)
           << ", \"value\": " << (f.hasValue ? JsonNumber(f.value) : "null")
           << ", \"unit\": " << JsonString(f.unit) << ", \"goal\": " << JsonString(f.goal)
           << ", \"pass\": " << (f.pass ? "true" : "false");
        if (!f.note.empty()) js << ", \"note\": " << JsonString(f.note);
        if (!f.detail.empty()) {
            js << ", \"detail\": {";
            bool first = true;
            // The map is sorted by key, so the details come out in the same order on each run,
            // whatever order they were given in.
            for (const auto& [k, v] : f.detail) {
                js << (first ? "" : ", ") << JsonString(k) << ": " << JsonNumber(v);
                first = false;
            }
            js << "}";
        }
        js << "}" << (i + 1 < g_figures.size() ? "," : "") << "\n";
    }
    js << "  ],\n  \"baselines\": [\n";
    for (size_t i = 0; i < g_baselines.size(); ++i) {
        const Baseline& b = g_baselines[i];
        js << "    {\"name\": " << JsonString(b.name) << ", \"value\": " << JsonNumber(b.value)
           << ", \"unit\": " << JsonString(b.unit) << "}" << (i + 1 < g_baselines.size() ? "," : "")
           << "\n";
    }
    js << "  ]\n}\n";
    std::ofstream(path) << js.str();
}

void PrintTable() {
    std::printf("\n%-34s %14s %-12s %-10s %s\n", "figure", "value", "unit", "goal", "result");
    std::printf("%s\n", std::string(86, '-').c_str());
    for (const Figure& f : g_figures) {
        char v[32] = "-";
        if (f.hasValue) std::snprintf(v, sizeof(v), "%.4g", f.value);
        // The order of the tests matters: a missing value is looked at first, so a blocked figure
        // reads n/a and not FAIL, and an empty goal next, so a figure for information reads "-".
        const char* result = !f.hasValue ? "n/a" : f.goal.empty() ? "-" : f.pass ? "pass" : "FAIL";
        std::printf("%-34s %14s %-12s %-10s %s\n", f.name.c_str(), v, f.unit.c_str(),
                    f.goal.c_str(), result);
        if (!f.note.empty()) std::printf("    note: %s\n", f.note.c_str());
    }
    std::printf("\nbaselines (medians of the rounds):\n");
    for (const Baseline& b : g_baselines) {
        std::printf("  %-40s %14.4g %s\n", b.name.c_str(), b.value, b.unit.c_str());
    }
}

// Median of the values a round-function appended.
struct Series {
    std::vector<double> v;
    void Add(double x) {
        // Drops NAN, and also 0, which the raw measurements return for a failed run. The median is
        // therefore taken over the rounds that worked: if one of five fails, over four, where
        // Median picks the lower of the two middle values.
        if (std::isfinite(x) && x > 0) v.push_back(x);
    }
    // NAN, not the 0 that Median gives for an empty sample, because 0 would pass a "<=" goal
    // although nothing was measured.
    double Med() const { return v.empty() ? NAN : Median(v); }
};

// A fan-out figure: 1 KiB direct writes to `receivers` connections in 10 processes, each
// round right after the raw fan-out to as many readers.
struct FanoutSeries {
    // The first two fields are set by position in main's initializers, so their order must stay.
    int receivers;
    uint64_t perReader;
    Series raw, hub, ratio;
    // Totals over the rounds, not medians; they go into the detail of the figure.
    uint64_t refused = 0, delivered = 0;

    void Round(bool withHub) {
        // The raw run comes first and also serves the baseline table, so it is made even without a
        // hub. Its result is kept in base so that the ratio pairs two runs of the same round.
        const double base = RawFanoutRate(1024, receivers, 10, perReader);
        raw.Add(base);
        if (!withHub) return;
        RateResult h = DirectWriteRate(1024, receivers, 10, perReader, 2, false);
        hub.Add(h.rate);
        refused += h.refused;
        delivered += h.delivered;
        ratio.Add(Ratio(h.rate, base));
    }
    std::map<std::string, double> Detail() const {
        return {{"hub_deliveries_per_s", hub.Med()},
                {"raw_deliveries_per_s", raw.Med()},
                {"delivered_all_rounds", static_cast<double>(delivered)},
                {"refused_all_rounds", static_cast<double>(refused)}};
    }
};

std::string SelfDir() {
    char buf[4096];
    // readlink adds no terminator and cuts a long path silently; the size less one leaves room for
    // the zero written below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    // dirname may change buf and return a pointer into it. The conversion to std::string copies
    // the text before buf goes out of scope.
    return dirname(buf);
}

// Instructions per dispatch under callgrind; NAN when it could not be counted. subscribers
// 0: a message every client subscribes to; otherwise one that so many clients subscribe to.
double DispatchInstructions(const std::string& dir, int clients, int calls, int subscribers,
                            std::string& err) {
    // The third argument is left out when subscribers is 0, because its mere presence switches
    // zelvo-bench-dispatch from a message for all clients to one for a chosen number of them.
    const std::string args = std::to_string(clients) + " " + std::to_string(calls) +
                             (subscribers > 0 ? " " + std::to_string(subscribers) : "");
    // The name carries both counts, so the runs of the two growth figures do not overwrite each
    // other: 1000 clients give callgrind.1000.0 in one and callgrind.1000.10 in the other. The log
    // file is shared and holds the last run.
    const std::string out =
        dir + "/callgrind." + std::to_string(clients) + "." + std::to_string(subscribers);
    const std::string cmd =
        "valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=" + out + " " +
        SelfDir() + "/zelvo-bench-dispatch " + args + " >" + dir + "/callgrind.log 2>&1";
    // valgrind passes on the exit status of the program it runs, and zelvo-bench-dispatch returns
    // 1 when the number of writes is not subscribers times calls. A dispatch that reached the
    // wrong number of clients thus counts as a failed run too.
    if (std::system(cmd.c_str()) != 0) {
        err = "callgrind run failed (see " + dir + "/callgrind.log)";
        return NAN;
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            // The first total found is divided by calls. The program's additional warm-up call is
            // not collected, so it must not be counted in the divisor: a total of 2000000 over 20
            // calls is 100000 instructions per dispatch.
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / calls;
        }
    }
    err = "no totals in the callgrind output";
    return NAN;
}

// A growth figure: instructions per dispatch at each {clients, calls} of runs (in its
// detail), and the ratio of those at `to` clients to those at `from`.
void DispatchFigure(const std::string& dir, const std::string& name, double goal,
                    const std::string& note, const std::vector<std::pair<int, int>>& runs,
                    int subscribers, int from, int to) {
    // Shared by the runs and overwritten by a later failure. An error in a run that is not part of
    // the ratio still replaces the note.
    std::string err;
    std::map<std::string, double> d;
    const auto key = [](int clients) {
        return "instructions_per_dispatch_" + std::to_string(clients);
    };
    for (const auto& [clients, calls] : runs) {
        d[key(clients)] = DispatchInstructions(dir, clients, calls, subscribers, err);
    }
    // from and to must be among the client counts in runs, because operator[] would insert 0 for a
    // count that is not there. If either run failed, its NAN carries through the ratio and the
    // figure shows as not measured.
    AddFigure(name, Ratio(d[key(to)], d[key(from)]), "x", "<=", goal, err.empty() ? note : err, d);
}

// Runs one child role; the result becomes the exit status, which WaitChild compares with 0. The
// arguments are laid out as SpawnChild builds them: the role is argv[2] and its own arguments
// start at argv[3].
int ChildMain(int argc, char** argv) {
    const std::string role = argv[2];
    std::vector<std::string> args(argv + 3, argv + argc);
    // Counts the descriptors the parent passed, which sit without a gap from 4 up. This holds
    // because Spawn closes everything beyond them, so the count has to come before the child opens
    // a descriptor of its own.
    int nfds = 0;
    while (fcntl(4 + nfds, F_GETFD) >= 0) ++nfds;
    if (role == "rawread") return ChildRawRead(args, 4, nfds);
    if (role == "rawstamp") return ChildRawStamp(args, 4, nfds);
    // The echo and one-way roles serve a single socket, which is the first one passed, descriptor
    // 4.
    if (role == "echo") return ChildEcho(4, false);
    if (role == "stampecho") return ChildEcho(4, true);
    if (role == "oneway") return ChildOneWay(4);
    if (role == "rawconnect") return ChildRawConnect(args);
    if (role == "hubclient") return ChildHubClient(args);
    if (role == "ipcreader") return ChildIpcReader(args);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the setup below, or a child would start a hub and make a temporary
    // directory of its own.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
    std::string outPath = "results.json";
    int rounds = 5;
    std::string only;
    unsigned ioThreads = 0;
    // Options are read in pairs of name and value. A name at the very end without a value is
    // ignored, and so is an unknown name together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--out") == 0) outPath = argv[i + 1];
        // atoi gives 0 for text that is no number, so "--rounds x" runs one round.
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
        if (std::strcmp(argv[i], "--io-threads") == 0)
            ioThreads = static_cast<unsigned>(std::max(0, std::atoi(argv[i + 1])));
    }
    // A comma-separated list of groups (direct, clients, queued, dispatch, idle, memory,
    // storm, ingest); empty: all of them.
    auto wanted = [&only](const char* group) {
        if (only.empty()) return true;
        // The commas around the list and the name make whole names match: "direct,idle" becomes
        // ",direct,idle,", which contains ",idle," but not ",id,". A misspelt group matches
        // nothing and is skipped without a message.
        const std::string list = "," + only + ",";
        return list.find("," + std::string(group) + ",") != std::string::npos;
    };
    const int64_t start = NowNs();
    // Comes before the hub starts, as the tests with 1000 and 10000 connections need many
    // descriptors. Children started later inherit the raised limit.
    RaiseFdLimit();
    // A write to a peer that has gone then returns EPIPE instead of ending the whole run.
    signal(SIGPIPE, SIG_IGN);

    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/zelvo-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    std::string error;
    // A hub that does not start does not end the run: the raw baselines and the dispatch figures
    // are still taken, and the figures that need the hub are listed as blocked with this error.
    const bool hub = HubStart(dir, ioThreads, error);
    if (!hub) Log("hub not started: %s", error.c_str());
    const std::string noHub = "the hub could not be started: " + error;

    // --- 1, 2: direct writes against raw streams and round trips ------------------------
    Series raw64One, raw64Coal, raw1kOne, raw1kCoal, raw64kOne, raw64kCoal;
    Series rawRttP50, rawRttP99, rawOneWayP50, rawWatchedP50, rawLegP50;
    // These hold the ratio of each round, which is not the ratio of the medians. With hub rates
    // 50, 90, 40 against raw rates 100, 100, 50 the ratios are 0.5, 0.9 and 0.8, median 0.8, while
    // the medians 50 and 100 would give 0.5. Pairing within a round cancels a slow spell of the
    // machine that hits both runs.
    Series r1k, r64k, rLat50, rLat50Rtt, rLat99;
    Series hub1k, hub64k, hubLat50, hubLat99;
    uint64_t oneRefused = 0;
    // 100 readers times 4000 messages and 1000 readers times 400 are both 400000 deliveries, so
    // the two sizes do the same amount of delivering per round. The empty braces stand for raw,
    // hub and ratio.
    FanoutSeries fan100{100, 4000, {}, {}, {}};
    FanoutSeries fan1000{1000, 400, {}, {}, {}};
    for (int round = 0; wanted("direct") && round < rounds; ++round) {
        Log("round %d/%d: streams", round + 1, rounds);
        raw64One.Add(RawStreamRate(64, false, 100000));
        raw64Coal.Add(RawStreamRate(64, true, 200000));
        raw1kOne.Add(RawStreamRate(1024, false, 100000));
        // Kept in a variable because the hub run that follows is divided by this very result.
        // Moving other work between the two would weaken the pairing.
        const double c1k = RawStreamRate(1024, true, 200000);
        raw1kCoal.Add(c1k);
        if (hub) {
            RateResult h = DirectWriteRate(1024, 1, 1, 100000, 2, true);
            hub1k.Add(h.rate);
            oneRefused += h.refused;
            r1k.Add(Ratio(h.rate, c1k));
        }
        // At this size the baseline is the run with one write per message: a 65536-byte message
        // with its 4-byte length already exceeds one coalesced write, so gathering messages has
        // nothing to gain.
        const double o64k = RawStreamRate(65536, false, 4000);
        raw64kOne.Add(o64k);
        raw64kCoal.Add(RawStreamRate(65536, true, 4000));
        if (hub) {
            RateResult h = DirectWriteRate(65536, 1, 1, 4000, 2, true);
            hub64k.Add(h.rate);
            r64k.Add(Ratio(h.rate, o64k));
        }
        fan100.Round(hub);
        fan1000.Round(hub);
        // If this fails, the sample is empty and Quantile returns 0; Series::Add drops that, and
        // Ratio turns it into NAN, so a failed baseline leaves no trace in the medians.
        std::vector<double> rtt = RawRoundTrips(1024, 2000);
        const double rtt50 = Quantile(rtt, 0.5), rtt99 = Quantile(rtt, 0.99);
        rawRttP50.Add(rtt50);
        rawRttP99.Add(rtt99);
        std::vector<double> oneWay = RawOneWays(1024, 2000);
        const double oneWay50 = oneWay.empty() ? NAN : Quantile(oneWay, 0.5);
        rawOneWayP50.Add(oneWay50);
        std::vector<double> watched = RawOneWays(1024, 2000, true);
        if (!watched.empty()) rawWatchedP50.Add(Quantile(watched, 0.5));
        std::vector<double> legs = RawRoundTripForwardLegs(1024, 2000);
        if (!legs.empty()) rawLegP50.Add(Quantile(legs, 0.5));
        if (hub) {
            std::vector<double> lat = DirectWriteLatencies(1024, 2000);
            // A sample cut short is left out whole, since the quantiles of a partial run would not
            // be comparable with those of the 2000 raw trips.
            if (lat.size() == 2000) {
                const double l50 = Quantile(lat, 0.5), l99 = Quantile(lat, 0.99);
                hubLat50.Add(l50);
                hubLat99.Add(l99);
                // Like with like: the raw one-way is the same loop to a reader waiting in
                // epoll, as every hub client does, in this same round.
                rLat50.Add(Ratio(l50, oneWay50));
                rLat50Rtt.Add(Ratio(l50, rtt50));
                rLat99.Add(Ratio(l99, rtt99));
            }
        }
    }
    if (wanted("direct"))
        g_baselines = {
            {"raw one-write 64 B", raw64One.Med(), "msg/s"},
            {"raw coalesced 64 B", raw64Coal.Med(), "msg/s"},
            {"raw one-write 1 KiB", raw1kOne.Med(), "msg/s"},
            {"raw coalesced 1 KiB", raw1kCoal.Med(), "msg/s"},
            {"raw one-write 64 KiB", raw64kOne.Med(), "msg/s"},
            {"raw coalesced 64 KiB", raw64kCoal.Med(), "msg/s"},
            {"raw fan-out 1 KiB to 100 readers", fan100.raw.Med(), "deliveries/s"},
            {"raw fan-out 1 KiB to 1000 readers", fan1000.raw.Med(), "deliveries/s"},
            {"raw round trip 1 KiB p50", rawRttP50.Med() / 1e3, "us"},
            {"raw round trip 1 KiB p99", rawRttP99.Med() / 1e3, "us"},
            {"raw one-way 1 KiB p50, measured as the hub's", rawOneWayP50.Med() / 1e3, "us"},
            {"raw one-way 1 KiB p50, sender watched by epoll", rawWatchedP50.Med() / 1e3, "us"},
            {"raw round trip's forward leg 1 KiB p50", rawLegP50.Med() / 1e3, "us"}};
    if (hub && wanted("direct")) {
        // The hub is held to half the coalesced raw rate at 1 KiB. The value is the median of the
        // per-round ratios; the rates in the detail are separate medians, so dividing them need
        // not give the value exactly.
        AddFigure("direct_write_1k_one_client", r1k.Med(), "x raw", ">=", 0.5,
                  "vs raw coalesced 1 KiB; host threads retry a write the transport refuses",
                  {{"hub_msgs_per_s", hub1k.Med()},
                   {"raw_coalesced_msgs_per_s", raw1kCoal.Med()},
                   {"refused_writes_all_rounds", static_cast<double>(oneRefused)}});
        AddFigure(
            "direct_write_64k_one_client", r64k.Med(), "x raw", ">=", 0.9,
            "vs raw one-write 64 KiB",
            {{"hub_msgs_per_s", hub64k.Med()}, {"raw_one_write_msgs_per_s", raw64kOne.Med()}});
        AddFigure("direct_write_1k_fanout_100", fan100.ratio.Med(), "x raw", ">=", 0.5,
                  "deliveries/s vs raw coalesced fan-out; refused = writes the transport refused",
                  fan100.Detail());
        AddFigure("direct_write_1k_fanout_1000", fan1000.ratio.Med(), "x raw", ">=", 0.5,
                  "1000 receivers in 10 processes, vs raw coalesced fan-out to 1000 readers",
                  fan1000.Detail());
        // Shared by the next two figures, which set the same hub latency against two different
        // baselines.
        const std::map<std::string, double> latency = {
            {"hub_p50_us", hubLat50.Med() / 1e3},
            {"raw_rtt_p50_us", rawRttP50.Med() / 1e3},
            {"raw_one_way_p50_us", rawOneWayP50.Med() / 1e3},
            {"raw_one_way_vs_raw_rtt", Ratio(rawOneWayP50.Med(), rawRttP50.Med())},
            {"raw_one_way_watched_p50_us", rawWatchedP50.Med() / 1e3},
            {"raw_rtt_forward_leg_p50_us", rawLegP50.Med() / 1e3}};
        AddFigure("direct_write_latency_p50", rLat50.Med(), "x raw 1-way", "<=", 1.05,
                  "one way, host call to client receipt, vs the raw 1 KiB one way p50 to a reader "
                  "waiting in epoll, by the same loop in the same round",
                  latency);
        AddInfo("direct_write_latency_p50_vs_rtt", rLat50Rtt.Med(), "x raw rtt",
                "the same one way p50 vs the whole raw 1 KiB round trip p50", latency);
        // The divisor here is the raw round trip, two directions, and not the raw one-way time of
        // the p50 figure above, so the two ratios cannot be compared with each other.
        AddFigure(
            "direct_write_latency_p99", rLat99.Med(), "x raw rtt", "<=", 1.5,
            "one way p99 vs raw 1 KiB round trip p99",
            {{"hub_p99_us", hubLat99.Med() / 1e3}, {"raw_rtt_p99_us", rawRttP99.Med() / 1e3}});
    } else if (wanted("direct")) {
        for (const char* n : {"direct_write_1k_one_client", "direct_write_64k_one_client",
                              "direct_write_1k_fanout_100", "direct_write_1k_fanout_1000"}) {
            // "direct_write_" is 13 characters long, so n[13] is the first character of the size:
            // '6' for the 64k figure, whose goal is 0.9, and '1' for the others. Renaming a figure
            // can break this choice.
            AddBlocked(n, "x raw", n[13] == '6' ? ">= 0.9" : ">= 0.5", noHub);
        }
        AddBlocked("direct_write_latency_p50", "x raw 1-way", "<= 1.05", noHub);
        AddBlocked("direct_write_latency_p99", "x raw rtt", "<= 1.5", noHub);
    }

    // --- client libraries: packets per second one reader process receives ------------
    if (hub && wanted("clients")) {
        Log("client libraries: 1 KiB direct writes to the C++ and the Python clients");
        const ReaderRates r = ClientReaderRates(rounds, 100000);
        const std::map<std::string, double> d = {{"cxx_client_packets_per_s", r.cxx},
                                                 {"python_asyncio_packets_per_s", r.pyAsync},
                                                 {"python_blocking_packets_per_s", r.pyBlocking}};
        // ClientReaderRates reports 0 for a reader without a successful round; NAN makes the row
        // show n/a instead of a rate of zero.
        AddInfo("client_receive_1k_cxx", r.cxx > 0 ? r.cxx : NAN, "msg/s",
                "CIpcClient::Receive in one process, host direct writes of 1 KiB", d);
        AddInfo("client_receive_1k_python_asyncio", r.pyAsync > 0 ? r.pyAsync : NAN, "msg/s",
                r.error.empty() ? "zelvo.aio.AsyncClient, async for, same rounds as the C++ client"
                                : r.error,
                d);
        AddInfo("client_receive_1k_python_vs_cxx", Ratio(r.pyAsync, r.cxx), "x C++",
                "the asyncio client's rate over the C++ client's", d);
    } else if (wanted("clients")) {
        AddBlocked("client_receive_1k_python_asyncio", "msg/s", "", noHub);
    }

    // --- 4: queued path at its designed rate --------------------------------------------
    if (hub && wanted("queued")) {
        Log("queued path: 1000 subscribed clients, 200 messages/s");
        QueuedResult q = QueuedPath(1000, 10, 600, 200);
        // The kernel's part of the figure: the same deliveries as one pass makes, from a
        // plain writer with no queue to wait in.
        std::vector<double> raw = RawPacedFanout(128, 1000, 10, 300, 2, 10000000);
        // The raw run sends 2 messages every 10 ms, which is the same 200 a second as the hub run,
        // to the same 1000 receivers. Its samples are nanoseconds, and 1e6 of them make a
        // millisecond.
        const double rawP99 = raw.empty() ? NAN : Quantile(raw, 0.99) / 1e6;
        const std::map<std::string, double> d = {
            {"p50_ms", q.p50Ms},
            {"raw_paced_fanout_p99_ms", rawP99},
            {"published_per_s", q.publishedPerSec},
            {"worker_iterations_per_s", q.loopsPerSec},
            {"expected_deliveries", static_cast<double>(q.expected)},
            {"received_deliveries", static_cast<double>(q.received)}};
        std::string note = q.received == q.expected ? "" : "some deliveries were missing";
        char floor[160];
        std::snprintf(floor, sizeof(floor),
                      "the wait for the worker's pass (up to 10 ms) and the delivery; a plain "
                      "writer's delivery of one pass takes %.3g ms at p99",
                      rawP99);
        // A note about missing deliveries takes the place of the explanation of the floor, because
        // a quantile over the deliveries that did arrive would otherwise look complete.
        AddFigure("queued_publish_to_receive_p99", q.ok ? q.p99Ms : NAN, "ms", "<", 12,
                  note.empty() ? floor : note, d);
        AddFigure("queued_worker_cpu", q.ok ? q.workerCpuPercent : NAN, "% core", "<=", 3, note, d);
    } else if (wanted("queued")) {
        AddBlocked("queued_publish_to_receive_p99", "ms", "< 12", noHub);
        AddBlocked("queued_worker_cpu", "% core", "<= 3", noHub);
    }

    // --- 5: dispatch cost growth ---------------------------------------------------------
    if (wanted("dispatch")) {
        // Needs no hub and is therefore not tied to it: each count comes from a separate process
        // under callgrind. Counting instructions instead of time makes a handful of calls enough.
        // A goal of 11 for ten times the clients allows a tenth more than linear growth; 1.5 for a
        // hundred times the clients demands a nearly flat cost.
        Log("dispatch cost under callgrind");
        // Every client takes the message: the cost grows with the list.
        DispatchFigure(dir, "dispatch_cost_growth_1000_to_10000", 11,
                       "instructions per HandleSendMsg of a 1 KiB typed message offered to every "
                       "client (callgrind)",
                       {{10, 20}, {100, 20}, {1000, 5}, {10000, 2}}, 0, 1000, 10000);
        // 10 clients take it: the cost follows them, not the crowd.
        DispatchFigure(dir, "dispatch_by_index_growth_1000_to_100000", 1.5,
                       "instructions per HandleSendMsg of a 1 KiB typed message that 10 of the "
                       "clients subscribe to (callgrind)",
                       {{1000, 20}, {10000, 20}, {100000, 20}}, 10, 1000, 100000);
    }

    // --- 6: idle -------------------------------------------------------------------------
    if (hub && wanted("idle")) {
        Log("idle: 100 connections, 10 s");
        IdleResult idle = Idle(100, 10);
        // A failed run is passed on as NAN, so it shows as not measured; zeros left in the result
        // could otherwise meet a "<=" goal.
        AddFigure("idle_cpu_vs_bare_10ms_thread",
                  idle.ok ? Ratio(idle.hubCpuMs, idle.bareCpuMs) : NAN, "x", "<=", 1.2,
                  idle.threads,
                  {{"hub_cpu_ms", idle.hubCpuMs}, {"bare_thread_cpu_ms", idle.bareCpuMs}});
        // A single wakeup of the transport within the 10 seconds fails this goal. The note lists
        // idle.threads, as for the figure above.
        AddFigure("idle_transport_wakeups",
                  idle.ok ? static_cast<double>(idle.transportWakeups) : NAN, "wakeups/10s",
                  "==", 0, idle.threads);
    } else if (wanted("idle")) {
        AddBlocked("idle_cpu_vs_bare_10ms_thread", "x", "<= 1.2", noHub);
        AddBlocked("idle_transport_wakeups", "wakeups/10s", "== 0", noHub);
    }

    // --- 7: memory ---------------------------------------------------------------------
    if (hub && wanted("memory")) {
        Log("memory: 1000 and 10000 idle connections, slow reader");
        // The limit is 64 KiB for each connection, so 10000 connections may take up to 655360000
        // bytes together.
        AddFigure("rss_per_idle_connection_1000", RssPerConnection(1000, 10), "B", "<=", 65536);
        AddFigure("rss_per_idle_connection_10000", RssPerConnection(10000, 10), "B", "<=", 65536);
        SlowReaderResult s = SlowReader();
        // Growth is judged against the output bound of the stuck client: with a bound of 1000000
        // bytes, growth up to 1100000 passes.
        AddFigure("slow_reader_peak_growth", s.ok ? Ratio(s.growthBytes, s.boundBytes) : NAN,
                  "x bound", "<=", 1.1,
                  "peak RSS growth with one stuck client among 10 served, over its output bound",
                  {{"growth_bytes", s.growthBytes}, {"output_bound_bytes", s.boundBytes}});
    } else if (wanted("memory")) {
        AddBlocked("rss_per_idle_connection_1000", "B", "<= 65536", noHub);
        AddBlocked("rss_per_idle_connection_10000", "B", "<= 65536", noHub);
        AddBlocked("slow_reader_peak_growth", "x bound", "<= 1.1", noHub);
    }

    // --- 8: connection storm -----------------------------------------------------------
    if (wanted("storm")) {
        Series rawStorm, hubStorm, rStorm;
        // Three rounds whatever --rounds says.
        for (int round = 0; round < 3; ++round) {
            Log("storm round %d/3", round + 1);
            const double raw = RawConnectStormSeconds(dir, 1000, 10);
            rawStorm.Add(raw);
            if (hub) {
                // The same 1000 connections from 10 processes as the raw run just before. A raw
                // run that failed gives 0, and the ratio of that round is then dropped.
                const double h = HubConnectStormSeconds(1000, 10);
                hubStorm.Add(h);
                rStorm.Add(Ratio(h, raw));
            }
        }
        // Appended even when there is no hub, and after the direct group has set its list. Seconds
        // times 1e3 are milliseconds.
        g_baselines.push_back({"raw 1000 connect/accept", rawStorm.Med() * 1e3, "ms"});
        if (hub) {
            AddFigure("connection_storm_1000", rStorm.Med(), "x raw", "<=", 3, "",
                      {{"hub_ms", hubStorm.Med() * 1e3}, {"raw_ms", rawStorm.Med() * 1e3}});
        } else {
            AddBlocked("connection_storm_1000", "x raw", "<= 3", noHub);
        }
    }

    // --- 3: ingest, last: the raw queue it fills drains at the worker's rate ------------
    if (wanted("ingest")) {
        Series ing1, ing10, r1, r10, raw, acc1, lost1, acc10, lost10, paced;
        uint64_t drops1 = 0, drops10 = 0;
        for (int round = 0; round < rounds; ++round) {
            Log("ingest round %d/%d", round + 1, rounds);
            // One raw run serves as the base of both ratios of the round, with one client and with
            // ten. It is the run with one write per message, not the coalesced one.
            const double base = RawStreamRate(1024, false, 100000);
            raw.Add(base);
            if (hub) {
                RateResult a = IngestRate(1, 50000, 1024);
                ing1.Add(a.rate);
                // What the hub run reports as refused is summed over the rounds and shown as drops
                // of the raw queue; the rates beside it are medians.
                drops1 += a.refused;
                r1.Add(Ratio(a.rate, base));
                acc1.Add(a.acceptedPerSec);
                lost1.Add(a.lostPerSec);
                RateResult b = IngestRate(10, 10000, 1024);
                ing10.Add(b.rate);
                drops10 += b.refused;
                r10.Add(Ratio(b.rate, base));
                acc10.Add(b.acceptedPerSec);
                lost10.Add(b.lostPerSec);
            }
        }
        if (hub) {
            // Paced: once, 1000 packets from one client at the worker's pace (about 5 s).
            RateResult p = IngestRate(1, 1000, 1024, true);
            // A series with a single value: its median is that value, and a rate of 0 from a
            // failed run becomes NAN, as for the other figures.
            paced.Add(p.acceptedPerSec);
            AddFigure("ingest_1k_one_client", r1.Med(), "x raw", ">=", 0.8,
                      "packets/s into the data callback vs raw one-write 1 KiB, the "
                      "connection's share lifted; the raw queue's bound refuses most (lost)",
                      {{"hub_packets_per_s", ing1.Med()},
                       {"raw_one_write_msgs_per_s", raw.Med()},
                       {"accepted_per_s", acc1.Med()},
                       {"lost_per_s", lost1.Med()},
                       {"raw_queue_drops_all_rounds", static_cast<double>(drops1)}});
            AddFigure("ingest_1k_ten_clients", r10.Med(), "x raw", ">=", 0.8,
                      "10 client processes, shares lifted; packets/s into the data callback",
                      {{"hub_packets_per_s", ing10.Med()},
                       {"raw_one_write_msgs_per_s", raw.Med()},
                       {"accepted_per_s", acc10.Med()},
                       {"lost_per_s", lost10.Med()},
                       {"raw_queue_drops_all_rounds", static_cast<double>(drops10)}});
            // The goal of 150 leaves room below the worker's pace of about 200 a second, at which
            // 1000 packets take about 5 s. The number lost is put in the detail and is not part of
            // the goal.
            AddFigure("ingest_1k_paced_accepted_per_s", paced.Med(), "packets/s", ">=", 150,
                      "one client, 1000 packets, its share held: slowed to the worker's pace "
                      "(about 200 a second), nothing lost",
                      {{"lost_per_s", p.lostPerSec}, {"lost", static_cast<double>(p.refused)}});
        } else {
            AddBlocked("ingest_1k_one_client", "x raw", ">= 0.8", noHub);
            AddBlocked("ingest_1k_ten_clients", "x raw", ">= 0.8", noHub);
            AddBlocked("ingest_1k_paced_accepted_per_s", "packets/s", ">= 150", noHub);
        }
    }

    // The hub is stopped before the clock is read, so the reported seconds include its shutdown.
    HubStop();
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    WriteJson(outPath, rounds, seconds);
    PrintTable();
    std::printf(
        "\n%zu figures, %d passed on %ld cores; %.0f s; written to %s (hub log: %s/hub.log)\n",
        g_figures.size(),
        static_cast<int>(std::count_if(g_figures.begin(), g_figures.end(),
                                       [](const Figure& f) { return f.pass; })),
        RunCores(), seconds, outPath.c_str(), dir.c_str());
    // Missed goals do not change the exit status; a caller has to look at the "pass" fields in the
    // JSON file.
    return 0;
}
