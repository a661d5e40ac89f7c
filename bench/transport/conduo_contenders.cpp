// conduo's channels through the C interface: the link list between two
// threads, TCP and shared memory between two processes. A channel carries
// one direction, so a round trip uses two: each end has a server, and a
// client on the other end's server.
#include <sched.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "contenders.h"

namespace bench {

namespace {

// Channel types in the numbering of conduo_create_server. round_trip also passes the number as
// text to the "conduo-echo" child, so both ends use the same type.
constexpr unsigned kLinkList = 6;
constexpr unsigned kTcp = 0;
constexpr unsigned kSharedMemory = 2;
constexpr int kNoRoom = -11;  // post: not queued, try again; receive: nothing waits

// Holds the first report only; empty means that nothing was reported, which no_server relies on.
struct Errors {
  std::string first;
};

// Error callback for servers and clients, with data pointing to an Errors. Later reports are
// dropped, so a follow-up error cannot hide the first cause. A null text becomes an empty one.
void keep_error(void *data, int code, const char *text) {
  auto *errors = static_cast<Errors *>(data);
  if (errors->first.empty()) errors->first = "error " + std::to_string(code) + ": " + (text ? text : "");
}

// A link-list receive can answer -11 while messages wait (its visit takes
// the snapshot that the next one serves): a second miss ends a drain there.
int misses_that_mean_empty(unsigned type) { return type == kLinkList ? 2 : 1; }

// TCP asks for port 0, so no fixed port is needed; the other end gets the actual address from the
// server's info string.
const char *connection_string(unsigned type) { return type == kTcp ? "(-server_port=0)" : ""; }

// Posts one message, trying again while the channel has no room for it.
int post(conduo_client_t *client, const char *data, int length, int64_t deadline) {
  for (;;) {
    int result = conduo_post_message(client, data, length);
    // The deadline matters only while there is no room: a message is tried at least once, and a
    // success after the deadline still counts. Past it, -11 goes back to the caller as a failure.
    // Any other result returns at once.
    if (result != kNoRoom || now_ns() > deadline) return result;
    // Gives the receiver a chance to run and make room, which matters when both ends share a core.
    sched_yield();
  }
}

// The calling thread's wait/response loop, registered for the library.
class ThreadLoop {
 public:
  ThreadLoop() : loop_(ivo_response_loop_create()) {
    if (loop_) conduo_pt_init(loop_);
  }
  // Undoes the constructor in reverse, as the library is registered with the loop until
  // conduo_pt_uninit. The registration belongs to a thread, so the object must end on the thread
  // that made it. Functions here declare it first, so it outlives their servers and clients.
  ~ThreadLoop() {
    if (!loop_) return;
    conduo_pt_uninit();
    ivo_response_loop_destroy(loop_);
  }
  // A copy would destroy the same loop a second time.
  ThreadLoop(const ThreadLoop &) = delete;
  ThreadLoop &operator=(const ThreadLoop &) = delete;
  ivo_response_loop_t *get() const { return loop_; }

 private:
  ivo_response_loop_t *loop_;
};

// Takes every waiting message, calling `take` (data, length) for each,
// until `misses` receives in a row find none or `take` answers false.
template <typename Take>
void drain(conduo_server_t *server, int misses, Take take) {
  char *data;
  // With misses of 2, the results message, -11, message, -11, -11 take two messages and end at the
  // fifth call.
  for (int missed = 0; missed < misses;) {
    int n = conduo_receive_message_ex(server, &data);
    if (n < 0) {
      ++missed;
      continue;
    }
    // Only misses in a row count, so a message starts the count again.
    missed = 0;
    // Stopping early leaves the remaining messages where they are.
    if (!take(data, n)) return;
  }
}

// Tells an absent transport from a broken one: no report gives Unavailable, a report gives Failed
// with its text.
Outcome no_server(unsigned type, const Errors &errors) {
  // A type without a transport in this build gives NULL without a report.
  if (errors.first.empty()) return Outcome::Unavailable("channel type " + std::to_string(type) + " is not built in");
  return Outcome::Failed("server: " + errors.first);
}

// ---- throughput ------------------------------------------------------------

struct Receiver {
  Receiver(const Work &work, int misses) : check(work.size), clock(work.count), misses(misses) {}
  conduo_server_t *server = nullptr;
  StreamCheck check;
  StreamClock clock;
  int misses;
};

int receive_stream(void *arg) {
  auto *r = static_cast<Receiver *>(arg);
  drain(r->server, r->misses, [r](const char *data, int n) {
    // The arrival is noted before the content is checked, so checking a message does not delay its
    // own timestamp.
    r->clock.Arrived();
    return r->check.Take(data, n);
  });
  return 0;
}

// Streams `count` messages to the server of `info`; "" or what failed.
// `beforeClose` runs once everything is posted.
std::string send_stream(const std::string &info, int size, long long count, int64_t deadline,
                        const std::function<void()> &beforeClose) {
  Errors errors;
  conduo_client_t *client = conduo_open_client(info.c_str(), &errors, keep_error);
  if (!client) return "open: " + errors.first;
  // Each message is stamped with its index from 0, in posting order, for the StreamCheck at the
  // receiver.
  Payload payload(size);
  std::string failed;
  for (long long i = 0; i < count && failed.empty(); ++i) {
    int result = post(client, payload.Stamp(static_cast<uint64_t>(i)), size, deadline);
    // Ends the loop at the first failure and names the message. A channel that stayed full past
    // the deadline shows up here as -11.
    if (result != 0) failed = "post " + std::to_string(i) + ": " + std::to_string(result) + " " + errors.first;
  }
  // Runs after a failed post as well, but not when the client could not be opened. The child
  // process uses it to keep its client open until the parent says "end".
  if (beforeClose) beforeClose();
  conduo_close_client(client);
  return failed;
}

// Receives on this thread's loop while a thread or a child process sends. The receiver's verdict
// is formed first; then the sender is waited for, and its failure can turn a good outcome into a
// failed one.
Outcome throughput(unsigned type, bool farProcess, const Work &work) {
  ThreadLoop loop;
  Errors errors;
  Receiver r(work, misses_that_mean_empty(type));
  r.server = conduo_create_server(type, connection_string(type), 0, 0, &r, receive_stream, &errors, keep_error);
  if (!r.server) return no_server(type, errors);
  const std::string info = conduo_get_server_info_string(r.server);
  // Widening before the multiplication matters: 5000 ms is 5000000000 ns, more than 32 bits hold.
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;

  ChildProcess child;
  std::thread sender;
  std::string senderFailed;
  bool started = true;
  if (farProcess) {
    // The order is the one child_send reads: info, size, count.
    started = child.Start({"conduo-send", info, std::to_string(work.size), std::to_string(work.count)});
  } else {
    // The lambda refers to locals of this function, so the thread has to be joined before they go.
    sender = far_thread([&] { senderFailed = send_stream(info, work.size, work.count, deadline, nullptr); });
  }
  // Each turn waits at most 50 ms, so a bad message, a failed sender or the deadline is noticed
  // even when nothing arrives.
  while (started && !r.clock.Done() && r.check.Ok() && senderFailed.empty() && ms_until(deadline) > 0)
    ivo_response_loop_run_once(loop.get(), 50);

  Outcome outcome = r.clock.Result(r.check);
  if (farProcess) {
    // Releases the child, which holds its client open until this line; sent after a failed run
    // too.
    child.Send("end");
    // The child gets the time left plus one second. A failure found on this side is kept, as it
    // says more than the exit status.
    if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the sender failed");
  } else {
    // The join ends even if receiving stopped early, because post gives up on a full channel at
    // the deadline.
    sender.join();
    if (!senderFailed.empty()) outcome = Outcome::Failed("sender: " + senderFailed);
  }
  if (!started) outcome = Outcome::Failed("cannot start the sender");
  // Deleted last, when the sender no longer has a client on it.
  conduo_delete_server(r.server);
  return outcome;
}

// ---- round trip --------------------------------------------------------------

// The measuring end: posts one message, waits for its echo, posts the next.
struct Pinger {
  Pinger(const Work &work) : work(work), payload(work.size), check(work.size) {}
  // Only a reference, so the Work must outlive the Pinger; round_trip's parameter does.
  const Work &work;
  conduo_server_t *server = nullptr;
  conduo_client_t *client = nullptr;
  Errors clientErrors;
  std::string peerInfo;  // the first message: the echo end's info string
  bool peerKnown = false;
  Payload payload;
  StreamCheck check;
  long long sent = 0;
  long long received = 0;
  // One value is enough, because only one message is in flight at a time.
  int64_t sentAt = 0;
  int misses = 1;
  std::vector<double> samples;
  std::string failed;

  long long Total() const { return work.warmup + work.count; }
  // Called once by round_trip to start, then by take_echo after each echo. The time is taken
  // before the post, so the call itself is part of the sample. There is no retry here: any result
  // but 0, -11 included, fails the run.
  void Ping() {
    sentAt = now_ns();
    int result = conduo_post_message(client, payload.Stamp(static_cast<uint64_t>(sent)), work.size);
    if (result != 0) failed = "post: " + std::to_string(result) + " " + clientErrors.first;
    ++sent;
  }
};

int take_echo(void *arg) {
  auto *p = static_cast<Pinger *>(arg);
  drain(p->server, p->misses, [p](const char *data, int n) {
    // Read first, so neither the check nor storing the sample adds to the trip.
    int64_t arrived = now_ns();
    // The info string is not an echo: it is copied out and left out of both the check and the
    // counts.
    if (!p->peerKnown) {
      p->peerInfo.assign(data, static_cast<std::size_t>(n));
      p->peerKnown = true;
      return true;
    }
    if (!p->check.Take(data, n)) {
      p->failed = p->check.Error();
      return false;
    }
    // With a warmup of 100, echoes 0 to 99 are dropped and echo 100 gives the first sample.
    // Nanoseconds become microseconds.
    if (p->received++ >= p->work.warmup) p->samples.push_back(static_cast<double>(arrived - p->sentAt) / 1e3);
    // The next message leaves from inside the callback. With a total of 3, round_trip sends the
    // first, this line the other two, and the third echo sends nothing.
    if (p->sent < p->Total() && p->failed.empty()) p->Ping();
    return true;
  });
  return 0;
}

// The echoing end: its own server, and a client on the pinger's server
// through which it first sends its info string, then every message back.
struct Echo {
  conduo_server_t *server = nullptr;
  conduo_client_t *back = nullptr;
  long long echoed = 0;
  int misses = 1;
  int64_t deadline = 0;
  std::string failed;
};

int echo_back(void *arg) {
  auto *e = static_cast<Echo *>(arg);
  drain(e->server, e->misses, [e](const char *data, int n) {
    int result = post(e->back, data, n, e->deadline);
    // The text ends the loop in run_echo, and returning false below ends the drain.
    if (result != 0) e->failed = "echo post: " + std::to_string(result);
    ++e->echoed;
    return result == 0;
  });
  return 0;
}

std::string run_echo(unsigned type, const std::string &pingerInfo, long long total, int64_t deadline) {
  ThreadLoop loop;
  Errors errors;
  Echo e;
  e.misses = misses_that_mean_empty(type);
  e.deadline = deadline;
  e.server = conduo_create_server(type, connection_string(type), 0, 0, &e, echo_back, &errors, keep_error);
  if (!e.server) return "echo server: " + errors.first;
  // Opened before the loop first runs, as echo_back posts through it.
  e.back = conduo_open_client(pingerInfo.c_str(), &errors, keep_error);
  if (!e.back) {
    conduo_delete_server(e.server);
    return "echo client: " + errors.first;
  }
  const char *info = conduo_get_server_info_string(e.server);
  // Goes out before any echo can: the pinger has no address to post to until this arrives. The
  // length leaves out the terminating zero.
  int result = post(e.back, info, static_cast<int>(std::string(info).size()), deadline);
  if (result != 0) e.failed = "posting the info string: " + std::to_string(result);
  while (e.failed.empty() && e.echoed < total && ms_until(deadline) > 0) ivo_response_loop_run_once(loop.get(), 50);
  // Reaching the deadline short of the total is a failure too, for example "echoed 12 of 100".
  if (e.failed.empty() && e.echoed < total) e.failed = "echoed " + std::to_string(e.echoed) + " of " + std::to_string(total);
  conduo_close_client(e.back);
  conduo_delete_server(e.server);
  return e.failed;
}

// Runs in two phases on one loop: first it waits for the echo end's info string, then it opens a
// client with it and pings. take_echo serves both phases.
Outcome round_trip(unsigned type, bool farProcess, const Work &work) {
  ThreadLoop loop;
  Errors errors;
  Pinger p(work);
  p.misses = misses_that_mean_empty(type);
  p.server = conduo_create_server(type, connection_string(type), 0, 0, &p, take_echo, &errors, keep_error);
  if (!p.server) return no_server(type, errors);
  const std::string info = conduo_get_server_info_string(p.server);
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;

  ChildProcess child;
  std::thread echo;
  std::string echoFailed;
  bool started = true;
  if (farProcess) {
    // The child must be given warmup and count together, or it would stop echoing too soon.
    started = child.Start({"conduo-echo", std::to_string(type), info, std::to_string(p.Total())});
  } else {
    echo = far_thread([&] { echoFailed = run_echo(type, info, p.Total(), deadline); });
  }
  // Evaluated again before each turn of the loop, so a failure at either end or the deadline stops
  // both phases.
  auto running = [&] { return started && p.failed.empty() && echoFailed.empty() && ms_until(deadline) > 0; };
  while (running() && !p.peerKnown) ivo_response_loop_run_once(loop.get(), 50);
  if (running()) {
    p.client = conduo_open_client(p.peerInfo.c_str(), &p.clientErrors, keep_error);
    if (p.client) {
      // Starts the chain; from here the loop only has to turn while take_echo sends the rest.
      p.Ping();
      while (running() && p.received < p.Total()) ivo_response_loop_run_once(loop.get(), 50);
    } else {
      p.failed = "client: " + p.clientErrors.first;
    }
  }

  // The most specific reason wins: a failed start, then an error seen by the pinger, then missing
  // echoes. Samples are handed over only when all arrived.
  Outcome outcome;
  if (!started) {
    outcome = Outcome::Failed("cannot start the echo end");
  } else if (!p.failed.empty()) {
    outcome = Outcome::Failed(p.failed);
  } else if (p.received < p.Total()) {
    outcome = Outcome::Failed("received " + std::to_string(p.received) + " of " + std::to_string(p.Total()) + " echoes");
  } else {
    outcome.ok = true;
    outcome.roundTripsUs = std::move(p.samples);
  }
  if (farProcess) {
    if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the echo end failed");
  } else {
    // run_echo checks the same deadline, so the join ends. Its error replaces the outcome above,
    // since it may explain missing echoes.
    echo.join();
    if (!echoFailed.empty()) outcome = Outcome::Failed(echoFailed);
  }
  if (p.client) conduo_close_client(p.client);
  conduo_delete_server(p.server);
  return outcome;
}

// ---- the far process ---------------------------------------------------------

int child_send(const std::vector<std::string> &args) {
  // info size count
  conduo_pp_init();
  // The parent's deadline is not passed on; one hour is the child's own limit.
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed = send_stream(args.at(0), static_cast<int>(arg_number(args, 1)), arg_number(args, 2), deadline, [] {
    std::string line;
    parent::Receive(&line, 600000);  // "end": the parent has everything
  });
  conduo_pp_uninit();
  if (!failed.empty()) std::fprintf(stderr, "conduo sender: %s\n", failed.c_str());
  // The exit status is how the parent's Finish learns of the failure; the text goes to stderr.
  return failed.empty() ? 0 : 1;
}

int child_echo(const std::vector<std::string> &args) {
  // type info total
  conduo_pp_init();
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed =
      run_echo(static_cast<unsigned>(arg_number(args, 0)), args.at(1), arg_number(args, 2), deadline);
  conduo_pp_uninit();
  if (!failed.empty()) std::fprintf(stderr, "conduo echo: %s\n", failed.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace

void add_conduo_contenders(std::vector<Contender> *all) {
  // These names must match the first argument that throughput and round_trip give to
  // ChildProcess::Start.
  register_child("conduo-send", child_send);
  register_child("conduo-echo", child_echo);
  struct {
    Group group;
    const char *name;
    unsigned type;
    bool farProcess;
  } const channels[] = {
      {Group::LinkList, "conduo link list", kLinkList, false},
      {Group::Tcp, "conduo TCP", kTcp, true},
      {Group::SharedMemory, "conduo shared memory", kSharedMemory, true},
  };
  for (const auto &c : channels) {
    // Copied into locals so that the lambdas below capture plain values; they are called after the
    // table is gone.
    unsigned type = c.type;
    bool farProcess = c.farProcess;
    all->push_back({c.group, Column::Conduo, c.name,
                    [=](const Work &w) { return throughput(type, farProcess, w); },
                    [=](const Work &w) { return round_trip(type, farProcess, w); }});
  }
}

}  // namespace bench
