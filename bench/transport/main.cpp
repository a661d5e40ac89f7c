// transport_bench: conduo's link list, TCP and shared-memory channels side
// by side with ZeroMQ and NNG pair sockets doing the same work and with the
// raw limits of the machine, in one run: throughput (one sender streaming
// to one receiver) and round trip (one message in flight) for messages of
// 16 B, 1 KiB and 64 KiB. Prints one table and writes it as JSON.
//
//   transport_bench [--smoke] [--json FILE] [--only TEXT] [--sizes 16,1024,65536]
//                   [--messages N] [--round-trips N] [--repeat N] [--cpus NEAR:FAR]
//
// --smoke runs tiny counts once (a check that everything runs and delivers,
// not a measurement); --only keeps the contenders whose name or row holds
// TEXT ("conduo", "ZeroMQ ipc", "link list");
// the counts apply to every size; each measurement runs --repeat times (3),
// the throughput taken from the median run, the round trips pooled; --cpus
// places the measuring end and the far end on two sets of processors
// ("1,2:3,4" by default, "none" to leave it to the system). The far ends are
// this program started again with --child.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <conduo/conduo.h>

#include "contenders.h"

namespace bench {

double percentile(std::vector<double> *samples, double fraction) {
  if (samples->empty()) return 0;
  std::sort(samples->begin(), samples->end());
  std::size_t at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples->size()))) - 1;
  return (*samples)[std::min(at, samples->size() - 1)];
}

namespace {

struct Options {
  bool smoke = false;
  std::string json;
  std::string only;
  std::vector<int> sizes = {16, 1024, 65536};
  long long messages = 0;    // 0: by size
  long long roundTrips = 0;  // 0: by size
  int repeat = 3;
  std::string placement;  // "" for the default
};

// The counts of a full run: large enough for a steady stream and a stable
// 99th percentile, small enough that the slowest peer finishes in seconds.
Work throughput_work(const Options &o, int size) {
  Work w;
  w.size = size;
  w.count = o.smoke ? 300 : o.messages ? o.messages : size >= 65536 ? 30000 : 300000;
  w.deadlineMs = o.smoke ? 30000 : 180000;
  return w;
}

Work round_trip_work(const Options &o, int size) {
  Work w;
  w.size = size;
  w.count = o.smoke ? 50 : o.roundTrips ? o.roundTrips : size >= 65536 ? 3000 : 10000;
  w.warmup = o.smoke ? 5 : std::max<long long>(w.count / 10, 10);
  w.deadlineMs = o.smoke ? 30000 : 180000;
  return w;
}

// One contender at one size, over all repetitions: the throughput is the
// median repetition's, the round trips are pooled. A failed repetition
// fails the cell.
struct Cell {
  bool ran = false;
  Outcome throughput;
  Outcome roundTrip;
  std::vector<double> rates;    // messages per second, one per repetition
  std::vector<double> samples;  // round trips of every repetition
  double messagesPerSecond = 0;
  double bytesPerSecond = 0;
  double medianUs = 0;
  double p99Us = 0;
  std::string name;
};

const char *group_name(Group g) {
  switch (g) {
    case Group::LinkList:
      return "link list";
    case Group::Tcp:
      return "TCP loopback";
    case Group::SharedMemory:
      return "shared memory";
  }
  return "?";
}

const char *group_where(Group g) { return g == Group::LinkList ? "two threads" : "two processes"; }

const char *column_name(Column c) {
  switch (c) {
    case Column::Conduo:
      return "conduo";
    case Column::ZeroMQ:
      return "ZeroMQ";
    case Column::NNG:
      return "NNG";
    case Column::Raw:
      return "raw";
  }
  return "?";
}

const Column kColumns[] = {Column::Conduo, Column::ZeroMQ, Column::NNG, Column::Raw};
const Column kPeers[] = {Column::ZeroMQ, Column::NNG, Column::Raw};
const Group kGroups[] = {Group::LinkList, Group::Tcp, Group::SharedMemory};

using Key = std::tuple<Group, int, Column>;

std::string size_text(int size) {
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

std::string rate_text(double v) {
  char t[32];
  if (v >= 1e6) {
    std::snprintf(t, sizeof t, "%.2f M", v / 1e6);
  } else if (v >= 1e3) {
    std::snprintf(t, sizeof t, "%.1f k", v / 1e3);
  } else {
    std::snprintf(t, sizeof t, "%.0f", v);
  }
  return t;
}

std::string number_text(double v) {
  char t[32];
  std::snprintf(t, sizeof t, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  return t;
}

// One measured figure of a cell, or what stands in its place.
std::string figure(const Cell *cell, int measure) {
  if (!cell || !cell->ran) return "";
  const Outcome &o = measure < 2 ? cell->throughput : cell->roundTrip;
  if (!o.ok) return o.unavailable ? "n/a" : "FAIL";
  switch (measure) {
    case 0:
      return rate_text(cell->messagesPerSecond);
    case 1:
      return number_text(cell->bytesPerSecond / 1e6);
    case 2:
      return number_text(cell->medianUs);
    default:
      return number_text(cell->p99Us);
  }
}

double value(const Cell *cell, int measure) {
  if (!cell || !cell->ran) return 0;
  const Outcome &o = measure < 2 ? cell->throughput : cell->roundTrip;
  if (!o.ok) return 0;
  const double values[] = {cell->messagesPerSecond, cell->bytesPerSecond, cell->medianUs, cell->p99Us};
  return values[measure];
}

const char *const kMeasures[] = {"msg/s", "MB/s", "rt p50 us", "rt p99 us"};

void print_table(const std::map<Key, Cell> &cells, const std::vector<int> &sizes, bool smoke) {
  auto find = [&](Group g, int size, Column c) -> const Cell * {
    auto it = cells.find({g, size, c});
    return it == cells.end() ? nullptr : &it->second;
  };
  std::printf("\nconduo and its peers on this machine, one run%s\n", smoke ? " (smoke counts: not a measurement)" : "");
  std::printf("throughput: one sender streaming to one receiver, timed after the first tenth;"
              " rt: round trip, one message in flight\n");
  std::printf("conduo/peer: above 1 is better for msg/s and MB/s, below 1 for round trips\n");
  std::printf("\n%-15s %-7s %-10s %10s %10s %10s %10s %10s %10s %10s\n", "transport", "size", "measure", "conduo",
              "ZeroMQ", "NNG", "raw", "c/ZeroMQ", "c/NNG", "c/raw");
  for (Group g : kGroups) {
    bool any = false;
    for (int size : sizes)
      for (Column c : kColumns) any = any || find(g, size, c);
    if (!any) continue;
    // Which contender stands in each column of this group.
    std::string legend;
    for (Column c : kColumns) {
      for (int size : sizes) {
        const Cell *cell = find(g, size, c);
        if (!cell) continue;
        legend += (legend.empty() ? "" : " | ") + cell->name;
        break;
      }
    }
    std::printf("-- %s, %s: %s\n", group_name(g), group_where(g), legend.c_str());
    for (int size : sizes) {
      for (int m = 0; m < 4; ++m) {
        const Cell *conduo = find(g, size, Column::Conduo);
        std::printf("%-15s %-7s %-10s", m == 0 ? group_name(g) : "", m == 0 ? size_text(size).c_str() : "",
                    kMeasures[m]);
        for (Column c : kColumns) std::printf(" %10s", figure(find(g, size, c), m).c_str());
        for (Column c : kPeers) {
          double mine = value(conduo, m);
          double theirs = value(find(g, size, c), m);
          char ratio[32] = "";
          if (mine > 0 && theirs > 0) std::snprintf(ratio, sizeof ratio, "%.2f", mine / theirs);
          std::printf(" %10s", ratio);
        }
        std::printf("\n");
      }
    }
  }
  bool failures = false;
  for (const auto &[key, cell] : cells) {
    for (const Outcome *o : {&cell.throughput, &cell.roundTrip}) {
      if (!cell.ran || o->ok) continue;
      if (!failures) std::printf("\nnot measured:\n");
      failures = true;
      std::printf("  %s, %s, %s: %s\n", cell.name.c_str(), size_text(std::get<1>(key)).c_str(),
                  o == &cell.throughput ? "throughput" : "round trip", o->error.c_str());
    }
  }
  std::fflush(stdout);
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  char t[40];
  std::snprintf(t, sizeof t, "%.6g", v);
  return t;
}

bool write_json(const std::string &path, const std::map<Key, Cell> &cells, const std::vector<int> &sizes,
                const Options &o) {
  // The folders on the way are made as needed.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  std::FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  char host[256] = "";
  gethostname(host, sizeof host);
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  std::fprintf(f,
               "{\n  \"host\": %s,\n  \"when\": %s,\n  \"processors\": %ld,\n  \"smoke\": %s,\n  \"repeat\": %d,\n"
               "  \"placement\": %s,\n",
               json_string(host).c_str(), json_string(when).c_str(), sysconf(_SC_NPROCESSORS_ONLN),
               o.smoke ? "true" : "false", o.repeat, json_string(o.placement).c_str());
  std::fprintf(f, "  \"rows\": [");
  const char *keys[] = {"msgs_per_s", "bytes_per_s", "rt_p50_us", "rt_p99_us"};
  bool firstRow = true;
  for (Group g : kGroups) {
    for (int size : sizes) {
      std::string row;
      for (Column c : kColumns) {
        auto it = cells.find({g, size, c});
        if (it == cells.end() || !it->second.ran) continue;
        const Cell &cell = it->second;
        row += std::string(row.empty() ? "" : ",") + "\n      " + json_string(column_name(c)) +
               ": {\"name\": " + json_string(cell.name) + ", \"throughput_messages\": " +
               std::to_string(throughput_work(o, size).count) +
               ", \"round_trips\": " + std::to_string(round_trip_work(o, size).count);
        for (int m = 0; m < 4; ++m) {
          const Outcome &out = m < 2 ? cell.throughput : cell.roundTrip;
          row += std::string(", \"") + keys[m] + "\": " + (out.ok ? json_number(value(&cell, m)) : "null");
        }
        if (!cell.throughput.ok) row += ", \"throughput_error\": " + json_string(cell.throughput.error);
        if (!cell.roundTrip.ok) row += ", \"round_trip_error\": " + json_string(cell.roundTrip.error);
        row += "}";
      }
      if (row.empty()) continue;
      std::string ratios;
      auto conduo = cells.find({g, size, Column::Conduo});
      for (Column c : kPeers) {
        auto peer = cells.find({g, size, c});
        if (conduo == cells.end() || peer == cells.end()) continue;
        std::string one;
        for (int m = 0; m < 4; ++m) {
          double mine = value(&conduo->second, m), theirs = value(&peer->second, m);
          one += std::string(one.empty() ? "" : ", ") + "\"" + keys[m] +
                 "\": " + (mine > 0 && theirs > 0 ? json_number(mine / theirs) : "null");
        }
        ratios += std::string(ratios.empty() ? "" : ", ") + "\"conduo/" + column_name(c) + "\": {" + one + "}";
      }
      std::fprintf(f, "%s\n    {\"transport\": %s, \"where\": %s, \"size\": %d,%s,\n      \"ratios\": {%s}}",
                   firstRow ? "" : ",", json_string(group_name(g)).c_str(), json_string(group_where(g)).c_str(), size,
                   row.c_str(), ratios.c_str());
      firstRow = false;
    }
  }
  std::fprintf(f, "\n  ]\n}\n");
  return std::fclose(f) == 0;
}

// build/bin/transport_bench writes build/bench/transport_bench.json.
std::string default_json_path() {
  const std::string &path = program_path();
  if (path.find('/') == std::string::npos) return "transport_bench.json";
  std::string bin = path.substr(0, path.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/bench/transport_bench.json";
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v = nullptr;
    if (a == "--smoke") {
      o->smoke = true;
    } else if (a == "--json" && (v = next())) {
      o->json = v;
    } else if (a == "--only" && (v = next())) {
      o->only = v;
    } else if (a == "--messages" && (v = next())) {
      o->messages = std::atoll(v);
    } else if (a == "--round-trips" && (v = next())) {
      o->roundTrips = std::atoll(v);
    } else if (a == "--cpus" && (v = next())) {
      o->placement = v;
    } else if (a == "--repeat" && (v = next())) {
      o->repeat = std::atoi(v);
    } else if (a == "--sizes" && (v = next())) {
      o->sizes.clear();
      for (const char *at = v; *at;) {
        char *end;
        long size = std::strtol(at, &end, 10);
        if (end == at || size < 8 || size > 1 << 20) return false;
        o->sizes.push_back(static_cast<int>(size));
        at = *end == ',' ? end + 1 : end;
        if (*end && *end != ',') return false;
      }
    } else {
      return false;
    }
  }
  if (o->json.empty()) o->json = default_json_path();
  if (o->smoke) o->repeat = 1;
  if (o->placement.empty()) o->placement = default_placement();
  if (!set_placement(o->placement)) return false;
  return !o->sizes.empty() && o->repeat >= 1;
}

}  // namespace

}  // namespace bench

int main(int argc, char **argv) {
  using namespace bench;
  set_program_path(argv[0]);
  signal(SIGPIPE, SIG_IGN);  // a far end that died must fail its measurement, not end the run
  std::vector<Contender> contenders;
  add_conduo_contenders(&contenders);
  add_zeromq_contenders(&contenders);
  add_nng_contenders(&contenders);
  add_raw_contenders(&contenders);
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child(std::vector<std::string>(argv + 2, argv + argc));

  Options options;
  if (!parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--smoke] [--json FILE] [--only TEXT] [--sizes 16,1024,65536] [--messages N] "
                 "[--round-trips N] [--repeat N] [--cpus NEAR:FAR|none]\n",
                 argv[0]);
    return 2;
  }

  place_near_end();
  conduo_pp_init();
  std::map<Key, Cell> cells;
  bool failed = false;
  // Repetitions go round all contenders of a row, so that what the machine
  // does meanwhile falls on them alike.
  for (Group g : kGroups) {
    for (int size : options.sizes) {
      for (int rep = 0; rep < options.repeat; ++rep) {
        for (const Contender &c : contenders) {
          if (c.group != g) continue;
          if (!options.only.empty() && c.name.find(options.only) == std::string::npos &&
              std::string(group_name(g)).find(options.only) == std::string::npos)
            continue;
          Cell &cell = cells[{g, size, c.column}];
          cell.name = c.name;
          cell.ran = true;
          Outcome t = c.throughput(throughput_work(options, size));
          if (t.ok) cell.rates.push_back(static_cast<double>(t.messages) / t.seconds);
          if (rep == 0 || !t.ok) cell.throughput = t;
          Outcome r = c.roundTrip(round_trip_work(options, size));
          if (r.ok) cell.samples.insert(cell.samples.end(), r.roundTripsUs.begin(), r.roundTripsUs.end());
          if (rep == 0 || !r.ok) cell.roundTrip = std::move(r);
          std::fprintf(stderr, "%-24s %7s  %d/%d  %12s msg/s  rt p50 %s us\n", c.name.c_str(), size_text(size).c_str(),
                       rep + 1, options.repeat, t.ok ? rate_text(cell.rates.back()).c_str() : "-",
                       cell.roundTrip.ok ? number_text(percentile(&cell.samples, 0.5)).c_str() : "-");
        }
      }
    }
  }
  for (auto &[key, cell] : cells) {
    if (cell.throughput.ok) {
      cell.messagesPerSecond = percentile(&cell.rates, 0.5);
      cell.bytesPerSecond = cell.messagesPerSecond * std::get<1>(key);
    }
    if (cell.roundTrip.ok) {
      cell.medianUs = percentile(&cell.samples, 0.5);
      cell.p99Us = percentile(&cell.samples, 0.99);
    }
    for (const Outcome *o : {&cell.throughput, &cell.roundTrip}) failed = failed || (!o->ok && !o->unavailable);
  }
  conduo_pp_uninit();

  print_table(cells, options.sizes, options.smoke);
  if (!write_json(options.json, cells, options.sizes, options)) {
    std::fprintf(stderr, "cannot write %s\n", options.json.c_str());
    return 1;
  }
  std::printf("\nwritten to %s\n", options.json.c_str());
  return failed ? 1 : 0;
}
