/*
 * Runs the far end of a measurement as a second copy of the program and exchanges text lines with
 * it over two pipes. ChildProcess spawns and reaps that copy; inside it, run_child looks up the
 * role by name and the role answers through the parent namespace, with both sides using the same
 * line reader and writer. The stamped payloads, stream check and clock result judge what arrived
 * and how fast. Processor placement travels in an environment variable, so set_placement must run
 * before a child is started or either end is placed.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

extern char **environ;

namespace bench {

namespace {

// The child's ends of the two pipes.
constexpr int kFromParentFd = 3;
constexpr int kToParentFd = 4;
// Every 16th message is compared byte by byte; the others by size, number
// and their last 8 bytes, so that checking costs every contender alike and
// little.
constexpr uint64_t kFullCheckEvery = 16;

// The size shifts the pattern by its low 8 bits, so 1024 and 65536 share one. Byte 8 of a 16-byte
// message is (8 * 131 + 16) & 0xff = 40.
char filler_byte(int size, std::size_t at) { return static_cast<char>((at * 131 + static_cast<unsigned>(size)) & 0xff); }

// Reads one line from `fd` into `line`, keeping what follows it in
// `pending`; false on timeout, end of file or error.
bool read_line(int fd, std::string *pending, std::string *line, int timeoutMs) {
  int64_t deadline = now_ns() + int64_t{timeoutMs} * 1000000;
  for (;;) {
    // The buffer is searched before polling: one read can bring several lines, and poll no longer
    // reports bytes that have already left the pipe. A buffered line is therefore returned even
    // with a timeout of 0.
    std::size_t end = pending->find('\n');
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is worked out afresh on each pass, so interrupts and partial lines cannot stretch
    // the total beyond timeoutMs.
    int ready = poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_line(int fd, const std::string &text) {
  std::string line = text + "\n";
  const char *at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A pipe may take only part of the line, hence the loop. With SIGPIPE ignored, as main
    // arranges, a reader that has gone shows up here as an error and a false result.
    ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Filled by register_child and read by run_child. A spawned child begins main afresh with an empty
// table, so the roles must be registered there too before run_child is called.
std::map<std::string, ChildMain> &children() {
  static std::map<std::string, ChildMain> table;
  return table;
}

}  // namespace

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int ms_until(int64_t deadlineNs) {
  // Whole milliseconds, rounded down: 2,999,999 ns left gives 2, and anything under a millisecond
  // already counts as expired. The upper clamp keeps the result within the int that poll takes.
  int64_t left = (deadlineNs - now_ns()) / 1000000;
  return left < 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

long long arg_number(const std::vector<std::string> &args, std::size_t index) {
  if (index >= args.size()) {
    std::fprintf(stderr, "child: argument %zu missing\n", index);
    // The nonzero exit status makes Finish return false in the parent.
    std::exit(2);
  }
  char *end = nullptr;
  long long value = std::strtoll(args[index].c_str(), &end, 10);
  if (!end || *end) {
    std::fprintf(stderr, "child: argument %zu is no number: %s\n", index, args[index].c_str());
    std::exit(2);
  }
  return value;
}

Payload::Payload(int size) : bytes_(static_cast<std::size_t>(size < 8 ? 8 : size)) {
  for (std::size_t i = 8; i < bytes_.size(); ++i) bytes_[i] = filler_byte(size, i);
}

const char *Payload::Stamp(uint64_t sequence) {
  // Only the first 8 bytes change between messages. The returned pointer is the same buffer each
  // time, so the next Stamp overwrites the previous message.
  std::memcpy(bytes_.data(), &sequence, sizeof sequence);
  return bytes_.data();
}

StreamCheck::StreamCheck(int size) : size_(size), filler_(static_cast<std::size_t>(size)) {
  for (std::size_t i = 8; i < filler_.size(); ++i) filler_[i] = filler_byte(size, i);
}

bool StreamCheck::Take(const char *data, long long length) {
  if (!error_.empty()) return false;
  char why[160];
  uint64_t sequence = 0;
  // The length must be checked first, because the later comparisons read size_ bytes from data. A
  // message that fails leaves next_ where it was.
  if (length != size_) {
    std::snprintf(why, sizeof why, "message %llu: %lld bytes, expected %d", static_cast<unsigned long long>(next_),
                  length, size_);
  } else if (std::memcpy(&sequence, data, sizeof sequence), sequence != next_) {
    std::snprintf(why, sizeof why, "message %llu arrived where %llu was due", static_cast<unsigned long long>(sequence),
                  static_cast<unsigned long long>(next_));
  } else if (std::memcmp(data + size_ - 8, filler_.data() + size_ - 8, 8) != 0 ||
             (next_ % kFullCheckEvery == 0 && std::memcmp(data + 8, filler_.data() + 8, size_ - 8) != 0)) {
    std::snprintf(why, sizeof why, "message %llu: its bytes differ from those sent",
                  static_cast<unsigned long long>(next_));
  } else {
    ++next_;
    return true;
  }
  error_ = why;
  return false;
}

Outcome StreamClock::Result(const StreamCheck &check) const {
  // A content fault is reported ahead of a wrong count, since it names the message that went
  // wrong.
  if (!check.Ok()) return Outcome::Failed(check.Error());
  if (arrived_ != expected_ || expected_ <= start_) {
    return Outcome::Failed("received " + std::to_string(arrived_) + " of " + std::to_string(expected_) + " messages");
  }
  Outcome o;
  o.ok = true;
  // With 300 expected, start_ is 31, so 269 messages are counted over the time from arrival 31 to
  // arrival 300. At least one message must follow the starting one, or there is no interval to
  // divide by.
  o.messages = expected_ - start_;  // those after the one that started the clock
  o.seconds = static_cast<double>(last_ - first_) / 1e9;
  return o;
}

// ---- placement -------------------------------------------------------------

namespace {

constexpr char kPlacementVariable[] = "CONDUO_BENCH_PLACEMENT";

bool parse_cpus(const std::string &list, cpu_set_t *set) {
  CPU_ZERO(set);
  std::size_t at = 0;
  while (at < list.size()) {
    char *end = nullptr;
    long cpu = std::strtol(list.c_str() + at, &end, 10);
    if (end == list.c_str() + at || cpu < 0 || cpu >= CPU_SETSIZE) return false;
    CPU_SET(static_cast<int>(cpu), set);
    at = static_cast<std::size_t>(end - list.c_str());
    if (at < list.size() && list[at++] != ',') return false;
  }
  // An empty list sets no processor and is refused here.
  return CPU_COUNT(set) > 0;
}

// 0 near, 1 far; false when the placement is "none" or not set.
bool placement_set(int which, cpu_set_t *set) {
  const char *placement = std::getenv(kPlacementVariable);
  if (!placement || std::strcmp(placement, "none") == 0) return false;
  std::string s = placement;
  // "1,2:3,4" splits into "1,2" for the near end and "3,4" for the far end.
  std::size_t colon = s.find(':');
  if (colon == std::string::npos) return false;
  return parse_cpus(which == 0 ? s.substr(0, colon) : s.substr(colon + 1), set);
}

void place(int which) {
  cpu_set_t set;
  // A refused affinity call is ignored, and the thread then stays on the processors it had.
  if (placement_set(which, &set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace

bool set_placement(const std::string &placement) {
  if (placement != "none") {
    std::size_t colon = placement.find(':');
    cpu_set_t near, far;
    if (colon == std::string::npos || !parse_cpus(placement.substr(0, colon), &near) ||
        !parse_cpus(placement.substr(colon + 1), &far))
      return false;
  }
  // "none" is stored as well, replacing any value inherited from the caller's environment.
  return setenv(kPlacementVariable, placement.c_str(), 1) == 0;
}

std::string default_placement() {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return "none";
  // Processors 1 to 4 must all be in this process's own affinity mask, not merely present in the
  // machine.
  for (int cpu = 1; cpu <= 4; ++cpu)
    if (!CPU_ISSET(cpu, &mine)) return "none";
  return "1,2:3,4";  // not processor 0, which takes most interrupts
}

void place_near_end() { place(0); }
void place_far_end() { place(1); }

std::thread far_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    // Placed from inside the new thread, before the body runs, because the call affects only the
    // calling thread.
    place_far_end();
    body();
  });
}

// ---- the far process -------------------------------------------------------

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that it does not remain as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  if (toChild_ >= 0) close(toChild_);
  if (fromChild_ >= 0) close(fromChild_);
}

bool ChildProcess::Start(const std::vector<std::string> &args) {
  int down[2], up[2];
  // Close-on-exec keeps the original pipe ends out of spawned programs. A stray copy of a write
  // end would keep the reader from seeing end of file.
  if (pipe2(down, O_CLOEXEC) != 0) return false;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]);
    close(down[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, down[0], kFromParentFd);  // dup2 clears close-on-exec
  posix_spawn_file_actions_adddup2(&actions, up[1], kToParentFd);

  std::vector<std::string> all = {program_path(), "--child"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of `all`, which must not change or go away before posix_spawn
  // returns.
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int failed = posix_spawn(&pid_, program_path().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept up[1], Receive would wait for its timeout
  // instead of seeing end of file when the child exits.
  close(down[0]);
  close(up[1]);
  toChild_ = down[1];
  fromChild_ = up[0];
  // Keeps Finish and the destructor from signalling a process that was never started; the
  // destructor still closes the pipe ends.
  if (failed) pid_ = -1;
  return !failed;
}

bool ChildProcess::Send(const std::string &line) { return toChild_ >= 0 && write_line(toChild_, line); }

bool ChildProcess::Receive(std::string *line, int timeoutMs) {
  return fromChild_ >= 0 && read_line(fromChild_, &pending_, line, timeoutMs);
}

bool ChildProcess::Finish(int timeoutMs) {
  if (pid_ <= 0) return false;
  int64_t deadline = now_ns() + int64_t{timeoutMs} * 1000000;
  int status = 0;
  for (;;) {
    // Polled about once a millisecond, because waitpid itself takes no timeout.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return false;
    if (ms_until(deadline) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    usleep(1000);
  }
  // The child is reaped and its number may be reused, so the destructor must not kill it.
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace parent {

bool Send(const std::string &line) { return write_line(kToParentFd, line); }

bool Receive(std::string *line, int timeoutMs) {
  // Kept between calls because a read may bring in the start of later lines. It has no lock, so
  // only one thread at a time may receive.
  static std::string pending;
  return read_line(kFromParentFd, &pending, line, timeoutMs);
}

}  // namespace parent

namespace {
std::string g_programPath = "/proc/self/exe";
}  // namespace

void set_program_path(const char *argv0) {
  char resolved[PATH_MAX];
  // When argv0 does not resolve to a file, such as a bare name found through PATH, the
  // /proc/self/exe default stays.
  if (argv0 && realpath(argv0, resolved)) g_programPath = resolved;
}

const std::string &program_path() { return g_programPath; }

void register_child(const std::string &name, ChildMain main) { children()[name] = std::move(main); }

int run_child(const std::vector<std::string> &argv) {
  if (argv.empty()) return 2;
  auto found = children().find(argv[0]);
  if (found == children().end()) {
    std::fprintf(stderr, "child: no role %s\n", argv[0].c_str());
    return 2;
  }
  // A child outlives no parent: it ends when the parent dies.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Catches a parent that died before the prctl call took effect, which would send no signal; the
  // orphan then has process 1 as its parent.
  if (getppid() == 1) return 2;
  place_far_end();  // threads it starts (ZeroMQ's, NNG's) share the set
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  return found->second(args);
}

}  // namespace bench
