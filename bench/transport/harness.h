// The pieces every contender of the transport benchmark shares: the work
// to do, the measured outcome, stamped payloads whose order and bytes the
// receiver checks, the clock, and a second copy of this program as the far
// process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// One measurement: `count` messages of `size` bytes. A round trip first
// runs `warmup` unmeasured exchanges.
struct Work {
  int size = 16;
  long long count = 0;
  long long warmup = 0;
  int deadlineMs = 120000;  // the whole measurement, start-up included
};

// What a measurement found. Throughput: `messages` arrived `seconds` after
// the first one. Round trip: one sample per exchange, in microseconds.
struct Outcome {
  bool ok = false;
  std::string error;
  long long messages = 0;
  double seconds = 0;
  std::vector<double> roundTripsUs;

  bool unavailable = false;  // not built into this library: no failure

  static Outcome Failed(std::string why) {
    Outcome o;
    o.error = std::move(why);
    return o;
  }
  static Outcome Unavailable(std::string why) {
    Outcome o = Failed(std::move(why));
    o.unavailable = true;
    return o;
  }
};

// Monotonic nanoseconds.
int64_t now_ns();

// A message of `size` (at least 8) bytes: a sequence number in its first 8
// bytes, then a filler that depends on the size.
class Payload {
 public:
  explicit Payload(int size);
  const char *Stamp(uint64_t sequence);  // the message for that number
  const char *Data() const { return bytes_.data(); }
  int Size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<char> bytes_;
};

// Checks the messages of one stream: each must have the expected size,
// the next sequence number and the filler. The first fault is kept.
class StreamCheck {
 public:
  explicit StreamCheck(int size);
  bool Take(const char *data, long long length);  // false once anything was wrong
  uint64_t Next() const { return next_; }
  bool Ok() const { return error_.empty(); }
  const std::string &Error() const { return error_; }

 private:
  int size_;
  uint64_t next_ = 0;
  std::vector<char> filler_;
  std::string error_;
};

// Receiver-side throughput clock for a stream of `expected` messages. It
// starts once the first tenth has arrived and stops at the last message:
// neither process start nor connection set-up, nor the first pass through
// cold memory, is counted. Only those two read the clock.
class StreamClock {
 public:
  explicit StreamClock(long long expected) : expected_(expected), start_(expected / 10 + 1) {}
  void Arrived() {
    ++arrived_;
    if (arrived_ == start_) first_ = now_ns();
    if (arrived_ == expected_) last_ = now_ns();
  }
  long long Arrivals() const { return arrived_; }
  bool Done() const { return arrived_ >= expected_; }
  Outcome Result(const StreamCheck &check) const;

 private:
  long long expected_;
  long long start_;  // the arrival that starts the clock
  long long arrived_ = 0;
  int64_t first_ = 0;
  int64_t last_ = 0;
};

// This program started again as the far end: `--child NAME ARGS...`. The
// child reads lines from its parent on one pipe and writes lines to it on
// another; it is killed when it outlives its deadline or its parent object.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool Start(const std::vector<std::string> &args);
  bool Send(const std::string &line);
  // False on timeout or when the child has gone.
  bool Receive(std::string *line, int timeoutMs);
  // Waits for the child to exit with status 0, killing it after timeoutMs.
  bool Finish(int timeoutMs);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
};

// The child's side of those pipes.
namespace parent {
bool Send(const std::string &line);
bool Receive(std::string *line, int timeoutMs);
}  // namespace parent

// The program's own file, from argv[0] (set first thing in main): what the
// children run. (/proc/self/exe would name valgrind's tool under valgrind.)
void set_program_path(const char *argv0);
const std::string &program_path();

// A child entry point: the arguments after its name; the exit status.
using ChildMain = std::function<int(const std::vector<std::string> &args)>;
void register_child(const std::string &name, ChildMain main);
int run_child(const std::vector<std::string> &argv);  // argv after "--child"

// Where the two ends run: the measuring end on one set of processors, the
// far end (a thread or a child process) on another, so that every
// contender meets the same placement and a run does not depend on where
// the system happened to start a thread. `placement` is "NEAR:FAR" with each a
// comma-separated list of processor numbers, or "none"; it reaches the
// children through the environment.
bool set_placement(const std::string &placement);
std::string default_placement();  // "1,2:3,4" where there are enough processors, else "none"
void place_near_end();             // the calling thread
void place_far_end();              // the calling thread
// A thread of the far end.
std::thread far_thread(std::function<void()> body);

// Deadline helper: milliseconds left until `deadline_ns`, never below 0.
int ms_until(int64_t deadlineNs);

// A number argument of a child; aborts the child on nonsense.
long long arg_number(const std::vector<std::string> &args, std::size_t index);

}  // namespace bench
