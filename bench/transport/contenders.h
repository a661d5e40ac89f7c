// The contenders of the transport benchmark: conduo's channels, the peers
// doing the same work, and the raw limits, each a throughput and a
// round-trip measurement of one Work.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

// The rows of the table: where the two ends live and what joins them.
enum class Group { LinkList, Tcp, SharedMemory };
// The columns.
enum class Column { Conduo, ZeroMQ, NNG, Raw };

struct Contender {
  Group group;
  Column column;
  std::string name;  // "ZeroMQ ipc"
  std::function<Outcome(const Work &)> throughput;
  std::function<Outcome(const Work &)> roundTrip;
};

// Each file adds its contenders and registers the child roles it needs.
void add_conduo_contenders(std::vector<Contender> *all);
void add_zeromq_contenders(std::vector<Contender> *all);
void add_nng_contenders(std::vector<Contender> *all);
void add_raw_contenders(std::vector<Contender> *all);

// The median and 99th percentile of `samples` (sorted in place).
double percentile(std::vector<double> *samples, double fraction);

}  // namespace bench
