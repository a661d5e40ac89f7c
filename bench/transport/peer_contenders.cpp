// The peers doing conduo's work: ZeroMQ and NNG pair sockets, inproc
// between two threads, tcp and ipc between two processes. One end listens
// and measures, the other dials and sends or echoes.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "contenders.h"
#include "peer_pair.h"

namespace bench {

namespace {

struct Library {
  const char *name;  // also the prefix of its child roles
  Column column;
  std::unique_ptr<PeerSession> (*newSession)();
};

const Library kLibraries[] = {
    {"zeromq", Column::ZeroMQ, new_zeromq_session},
    {"nng", Column::NNG, new_nng_session},
};

const Library *library_named(const std::string &name) {
  for (const Library &library : kLibraries)
    if (name == library.name) return &library;
  return nullptr;
}

// Sends until done, riding out the socket's one-second timeouts.
int send_until(PairSocket &socket, const char *data, int size, int64_t deadline) {
  for (;;) {
    int result = socket.Send(data, size);
    if (result != 0 || ms_until(deadline) == 0) return result;
  }
}

// The far end of a throughput run: dials and streams `count` messages;
// `beforeClose` runs once they are all sent.
std::string send_stream(PeerSession &session, const std::string &address, int size, long long count,
                        int64_t deadline, const std::function<void()> &beforeClose) {
  std::unique_ptr<PairSocket> socket = session.Open();
  if (!socket) return "cannot open a socket";
  if (!socket->Dial(address)) return "dial " + address + ": " + socket->Error();
  Payload payload(size);
  std::string failed;
  for (long long i = 0; i < count && failed.empty(); ++i) {
    if (send_until(*socket, payload.Stamp(static_cast<uint64_t>(i)), size, deadline) != 1)
      failed = "send " + std::to_string(i) + ": " + socket->Error();
  }
  if (beforeClose) beforeClose();
  return failed;
}

// The far end of a round trip: dials and echoes `total` messages; the last
// echo may still be on its way when `beforeClose` runs.
std::string echo(PeerSession &session, const std::string &address, long long total, int64_t deadline,
                 const std::function<void()> &beforeClose) {
  std::unique_ptr<PairSocket> socket = session.Open();
  if (!socket) return "cannot open a socket";
  if (!socket->Dial(address)) return "dial " + address + ": " + socket->Error();
  for (long long echoed = 0; echoed < total;) {
    int result = socket->Echo();
    if (result < 0) return "echo: " + socket->Error();
    if (result == 1) ++echoed;
    if (ms_until(deadline) == 0) return "echoed " + std::to_string(echoed) + " of " + std::to_string(total);
  }
  beforeClose();
  return "";
}

// The far end as a thread (inproc) or as a child process; `done` tells a
// streaming far end that everything has arrived.
class FarEnd {
 public:
  ~FarEnd() {
    if (thread_.joinable()) Finish(0);
  }
  bool StartThread(std::function<std::string(const std::function<void()> &)> body) {
    thread_ = far_thread([this, body] { failed_ = body([this] { doneSeen_.wait(); }); });
    return true;
  }
  bool StartChild(const std::vector<std::string> &args) { return child_.Start(args); }
  // The near end has all it needs; true when the far end did its part.
  bool Finish(int timeoutMs) {
    if (thread_.joinable()) {
      done_.set_value();
      thread_.join();
      return failed_.empty();
    }
    child_.Send("end");
    return child_.Finish(timeoutMs);
  }
  const std::string &Failed() const { return failed_; }

 private:
  std::thread thread_;
  std::promise<void> done_;
  std::shared_future<void> doneSeen_ = done_.get_future().share();
  std::string failed_;
  ChildProcess child_;
};

enum class PeerTransport { Inproc, Tcp, Ipc };

// The measuring end of one run: listens on a fresh address, then starts the
// far end, a thread for inproc (ZeroMQ's inproc needs the same context),
// else a child process.
class NearEnd {
 public:
  using InThread = std::function<std::string(PeerSession &, const std::string &address, int64_t deadline,
                                             const std::function<void()> &beforeClose)>;

  NearEnd(const Library &library, PeerTransport transport, const Work &work)
      : session_(library.newSession()), deadline_(now_ns() + int64_t{work.deadlineMs} * 1000000) {
    static int made = 0;
    const std::string unique = std::to_string(getpid()) + "-" + std::to_string(made++);
    std::string listenAt = transport == PeerTransport::Tcp      ? "tcp://127.0.0.1:0"
                           : transport == PeerTransport::Inproc ? "inproc://conduo-bench-" + unique
                                                                : "ipc://" + (ipcPath_ = "/tmp/conduo-bench-" + unique);
    socket_ = session_->Open();
    if (!socket_) {
      failed_ = "cannot open a socket";
    } else if (!socket_->Listen(listenAt, &address_)) {
      failed_ = "listen " + listenAt + ": " + socket_->Error();
    }
  }
  ~NearEnd() {
    if (!ipcPath_.empty()) unlink(ipcPath_.c_str());
  }

  // `childArgs` follow the role and the address.
  bool Start(PeerTransport transport, const InThread &inThread, const std::string &role,
             const std::vector<std::string> &childArgs) {
    if (!failed_.empty()) return false;
    bool started;
    if (transport == PeerTransport::Inproc) {
      started = far_.StartThread([this, inThread](const std::function<void()> &beforeClose) {
        return inThread(*session_, address_, deadline_, beforeClose);
      });
    } else {
      std::vector<std::string> args = {role, address_};
      args.insert(args.end(), childArgs.begin(), childArgs.end());
      started = far_.StartChild(args);
    }
    if (!started) failed_ = "cannot start the far end";
    return started;
  }

  PairSocket &Socket() { return *socket_; }
  int64_t Deadline() const { return deadline_; }
  const std::string &Failed() const { return failed_; }

  // The outcome once the far end has done its part.
  Outcome Finish(Outcome outcome) {
    if (!failed_.empty()) return Outcome::Failed(failed_);
    bool farDone = far_.Finish(ms_until(deadline_) + 1000);
    if (!farDone && outcome.ok)
      outcome = Outcome::Failed("the far end failed" + (far_.Failed().empty() ? "" : ": " + far_.Failed()));
    return outcome;
  }

 private:
  // In this order: the far end goes before the socket, the socket before
  // the session (ZeroMQ's context).
  std::unique_ptr<PeerSession> session_;
  std::unique_ptr<PairSocket> socket_;
  std::string address_;
  std::string ipcPath_;
  int64_t deadline_;
  std::string failed_;
  FarEnd far_;
};

Outcome throughput(const Library &library, PeerTransport transport, const Work &work) {
  NearEnd near(library, transport, work);
  near.Start(
      transport,
      [&](PeerSession &session, const std::string &address, int64_t deadline, const std::function<void()> &beforeClose) {
        return send_stream(session, address, work.size, work.count, deadline, beforeClose);
      },
      std::string(library.name) + "-send", {std::to_string(work.size), std::to_string(work.count)});
  StreamCheck check(work.size);
  StreamClock clock(work.count);
  std::string failed;
  while (near.Failed().empty() && failed.empty() && !clock.Done() && ms_until(near.Deadline()) > 0) {
    const char *data;
    long long size;
    int result = near.Socket().Receive(&data, &size);
    if (result < 0) failed = "receive: " + near.Socket().Error();
    if (result != 1) continue;
    clock.Arrived();
    if (!check.Take(data, size)) break;
  }
  return near.Finish(failed.empty() ? clock.Result(check) : Outcome::Failed(failed));
}

Outcome round_trip(const Library &library, PeerTransport transport, const Work &work) {
  NearEnd near(library, transport, work);
  const long long total = work.warmup + work.count;
  near.Start(
      transport,
      [&](PeerSession &session, const std::string &address, int64_t deadline, const std::function<void()> &beforeClose) {
        return echo(session, address, total, deadline, beforeClose);
      },
      std::string(library.name) + "-echo", {std::to_string(total)});
  Payload payload(work.size);
  StreamCheck check(work.size);
  Outcome outcome;
  for (long long i = 0; i < total && near.Failed().empty() && outcome.error.empty(); ++i) {
    int64_t sentAt = now_ns();
    if (send_until(near.Socket(), payload.Stamp(static_cast<uint64_t>(i)), work.size, near.Deadline()) != 1) {
      outcome.error = "send: " + near.Socket().Error();
      break;
    }
    const char *data;
    long long size;
    int result = 0;
    while (result == 0 && ms_until(near.Deadline()) > 0) result = near.Socket().Receive(&data, &size);
    int64_t arrived = now_ns();
    if (result != 1) {
      outcome.error = "receive: " + near.Socket().Error();
    } else if (!check.Take(data, size)) {
      outcome.error = check.Error();
    } else if (i >= work.warmup) {
      outcome.roundTripsUs.push_back(static_cast<double>(arrived - sentAt) / 1e3);
    }
  }
  outcome.ok = outcome.error.empty();
  return near.Finish(outcome);
}

// ---- the far process ---------------------------------------------------------

int child_send(const Library &library, const std::vector<std::string> &args) {
  // address size count
  std::unique_ptr<PeerSession> session = library.newSession();
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed =
      send_stream(*session, args.at(0), static_cast<int>(arg_number(args, 1)), arg_number(args, 2), deadline, [] {
        std::string line;
        parent::Receive(&line, 600000);  // "end": the parent has everything
      });
  if (!failed.empty()) std::fprintf(stderr, "%s sender: %s\n", library.name, failed.c_str());
  return failed.empty() ? 0 : 1;
}

int child_echo(const Library &library, const std::vector<std::string> &args) {
  // address total
  std::unique_ptr<PeerSession> session = library.newSession();
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed = echo(*session, args.at(0), arg_number(args, 1), deadline, [] {
    std::string line;
    parent::Receive(&line, 600000);  // "end"
  });
  if (!failed.empty()) std::fprintf(stderr, "%s echo: %s\n", library.name, failed.c_str());
  return failed.empty() ? 0 : 1;
}

void add_library(const Library &library, const char *shownName, std::vector<Contender> *all) {
  register_child(std::string(library.name) + "-send",
                 [&library](const std::vector<std::string> &args) { return child_send(library, args); });
  register_child(std::string(library.name) + "-echo",
                 [&library](const std::vector<std::string> &args) { return child_echo(library, args); });
  struct {
    Group group;
    PeerTransport transport;
    const char *suffix;
  } const transports[] = {
      {Group::LinkList, PeerTransport::Inproc, " inproc"},
      {Group::Tcp, PeerTransport::Tcp, " tcp"},
      {Group::SharedMemory, PeerTransport::Ipc, " ipc"},
  };
  for (const auto &t : transports) {
    PeerTransport transport = t.transport;
    const Library *lib = &library;
    all->push_back({t.group, library.column, std::string(shownName) + t.suffix,
                    [=](const Work &w) { return throughput(*lib, transport, w); },
                    [=](const Work &w) { return round_trip(*lib, transport, w); }});
  }
}

}  // namespace

void add_zeromq_contenders(std::vector<Contender> *all) { add_library(*library_named("zeromq"), "ZeroMQ", all); }

void add_nng_contenders(std::vector<Contender> *all) { add_library(*library_named("nng"), "NNG", all); }

}  // namespace bench
