// The raw limits: what the machine does without any library.
//  - TCP: a plain blocking loop over a loopback socket, one send per frame
//    (the 4-byte big-endian length and the body in one buffer), with the
//    socket buffers conduo's TCP channel asks for; the receiver reads
//    large blocks and cuts the frames out of them.
//  - A ring: the bytes copied into a single-producer single-consumer ring
//    of records and copied out again, both ends spinning; between two
//    threads, and between two processes through shared memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "contenders.h"
#include "platform/copy_bytes.h"

namespace bench {

namespace {

// ---- TCP ---------------------------------------------------------------------

constexpr int kSocketBuffer = 256 * 1024;  // conduo's tcp_buffer_size default
// Room for many small frames in one recv. It also bounds a frame: FrameReader refuses a body above
// 1048576 - 4 = 1048572 bytes.
constexpr std::size_t kReadBlock = 1 << 20;

// Owns one descriptor and closes it on every return path; a negative value stands for none.
// Copying is deleted, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// With a one-second limit a blocked call comes back with EAGAIN, so that the loops around it can
// look at their deadline. A deadline may thus be overrun by about a second.
void set_timeouts(int fd) {
  timeval second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
int tcp_listen(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads the choice back
  // into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 5) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits for the child to dial. On Linux the receive timeout also limits accept4, so a child that
// never connects cannot block this end for good.
int tcp_accept(int listener, int64_t deadline) {
  set_timeouts(listener);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      set_timeouts(fd);
      return fd;
    }
    // EAGAIN is the one-second timeout and EINTR a signal: both try again until the deadline.
    // Other errors end the wait at once.
    if ((errno != EAGAIN && errno != EINTR) || ms_until(deadline) == 0) return -1;
  }
}

// Returns a connected socket for the caller to close, or -1. The parent listens before it starts
// the child, so the connection can wait in the backlog until accept4 is called.
int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  set_timeouts(fd);
  return fd;
}

// send may take only a part, so the loop goes on from there: with 100 bytes to go and 60 taken,
// the next call offers the last 40. After false a part of the frame may already be out, so no
// further frame can follow on that stream.
bool send_all(int fd, const char *data, std::size_t length, int64_t deadline) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an error here; otherwise SIGPIPE would end the
    // process.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && ms_until(deadline) > 0) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// A frame: the 4-byte big-endian length, then a stamped payload.
class Frame {
 public:
  // All frames of a run have the same size, so the prefix is written once. A size of 5 gives 9
  // bytes, of which the first four are 0, 0, 0, 5.
  explicit Frame(int size) : payload_(size), bytes_(4 + static_cast<std::size_t>(size)) {
    uint32_t length = htonl(static_cast<uint32_t>(size));
    std::memcpy(bytes_.data(), &length, 4);
  }
  // Only the body changes between frames. The result points into this object's buffer, so the next
  // Stamp overwrites it.
  const char *Stamp(uint64_t sequence) {
    std::memcpy(bytes_.data() + 4, payload_.Stamp(sequence), bytes_.size() - 4);
    return bytes_.data();
  }
  std::size_t Size() const { return bytes_.size(); }

 private:
  Payload payload_;
  std::vector<char> bytes_;
};

// Cuts frames out of what a blocking socket delivers, reading large blocks.
class FrameReader {
 public:
  // The descriptor is borrowed: the caller's Fd must stay open as long as the reader is used.
  explicit FrameReader(int fd) : fd_(fd), buffer_(kReadBlock) {}
  // 1 with the next frame's body, 0 when the peer closed, -1 on failure.
  int Next(const char **body, long long *length, int64_t deadline) {
    for (;;) {
      // The unread bytes lie from start_ up to end_. One recv may bring several frames, and later
      // calls return those without a system call.
      std::size_t held = end_ - start_;
      if (held >= 4) {
        uint32_t n;
        std::memcpy(&n, buffer_.data() + start_, 4);
        n = ntohl(n);
        // Such a frame could never be held whole, and the loop would run out of room to read into.
        if (n > buffer_.size() - 4) return -1;
        if (held >= 4 + std::size_t{n}) {
          *body = buffer_.data() + start_ + 4;
          *length = n;
          // The body now counts as read but stays in place until the next call, which may move or
          // overwrite it. A body of 100 bytes moves start_ by 104.
          start_ += 4 + n;
          return 1;
        }
      }
      // Only a partial frame is held here: move it to the front when the
      // room behind it might not take the largest frame.
      if (start_ == end_) {
        // Nothing is held, so the whole block becomes free without moving a byte.
        start_ = end_ = 0;
      } else if (buffer_.size() - end_ < 4 + 65536) {
        // At the front a partial frame leaves room for its rest, since its full size fits the
        // buffer. This matters because a recv of length 0 would return 0 and look like a closed
        // peer.
        Compact();
      }
      ssize_t n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      // A timeout goes round again with the partial frame kept; once the deadline has passed it
      // falls through to -1.
      if (n < 0 && (errno == EINTR || errno == EAGAIN) && ms_until(deadline) > 0) continue;
      if (n <= 0) return n == 0 ? 0 : -1;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  void Compact() {
    // memmove, because the old and the new place can overlap.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Measures one direction, with this end reading. The listener comes first, because the child needs
// its port as an argument and dials as soon as it runs.
Outcome tcp_throughput(const Work &work) {
  int port;
  Fd listener(tcp_listen(&port));
  if (listener.get() < 0) return Outcome::Failed(std::string("listen: ") + std::strerror(errno));
  // Milliseconds to nanoseconds, widened first: 5000 * 1000000 does not fit in 32 bits.
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;
  ChildProcess child;
  if (!child.Start({"raw-tcp-send", std::to_string(port), std::to_string(work.size), std::to_string(work.count)}))
    return Outcome::Failed("cannot start the sender");
  Fd connection(tcp_accept(listener.get(), deadline));
  if (connection.get() < 0) return Outcome::Failed("accept failed");
  FrameReader reader(connection.get());
  StreamCheck check(work.size);
  StreamClock clock(work.count);
  std::string failed;
  while (!clock.Done()) {
    const char *body;
    long long length;
    if (reader.Next(&body, &length, deadline) != 1) {
      failed = "the stream ended early";
      break;
    }
    // Called before the check, so that checking this frame does not delay its arrival mark.
    clock.Arrived();
    if (!check.Take(body, length)) break;
  }
  Outcome outcome = failed.empty() ? clock.Result(check) : Outcome::Failed(failed);
  // A sender that has sent everything waits for this word with its connection still open. Finish
  // then gets the time left plus a second, and its failure replaces only a good outcome, so that
  // an earlier error stays visible.
  child.Send("end");
  if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the sender failed");
  return outcome;
}

// One frame is under way at a time: the next goes out after the last echo has been read and
// checked. The first `warmup` trips are checked but not recorded, so a warmup of 100 and a count
// of 1000 make 1100 trips and 1000 samples.
Outcome tcp_round_trip(const Work &work) {
  int port;
  Fd listener(tcp_listen(&port));
  if (listener.get() < 0) return Outcome::Failed(std::string("listen: ") + std::strerror(errno));
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;
  const long long total = work.warmup + work.count;
  ChildProcess child;
  if (!child.Start({"raw-tcp-echo", std::to_string(port), std::to_string(total)}))
    return Outcome::Failed("cannot start the echo end");
  Fd connection(tcp_accept(listener.get(), deadline));
  if (connection.get() < 0) return Outcome::Failed("accept failed");
  FrameReader reader(connection.get());
  Frame frame(work.size);
  StreamCheck check(work.size);
  Outcome outcome;
  for (long long i = 0; i < total && outcome.error.empty(); ++i) {
    int64_t sentAt = now_ns();
    if (!send_all(connection.get(), frame.Stamp(static_cast<uint64_t>(i)), frame.Size(), deadline)) {
      outcome.error = "send failed";
      break;
    }
    const char *body;
    long long length;
    if (reader.Next(&body, &length, deadline) != 1) {
      outcome.error = "the echo did not come";
    } else if (!check.Take(body, length)) {
      outcome.error = check.Error();
    } else if (i >= work.warmup) {
      // Nanoseconds to microseconds: 12500 becomes 12.5.
      outcome.roundTripsUs.push_back(static_cast<double>(now_ns() - sentAt) / 1e3);
    }
  }
  outcome.ok = outcome.error.empty();
  child.Send("end");
  if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the echo end failed");
  return outcome;
}

int child_tcp_send(const std::vector<std::string> &args) {
  // port size count
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  Fd fd(tcp_connect(static_cast<int>(arg_number(args, 0))));
  if (fd.get() < 0) return 1;
  Frame frame(static_cast<int>(arg_number(args, 1)));
  const long long count = arg_number(args, 2);
  for (long long i = 0; i < count; ++i)
    if (!send_all(fd.get(), frame.Stamp(static_cast<uint64_t>(i)), frame.Size(), deadline)) return 1;
  std::string line;
  // Returning would close the socket, so the wait keeps it open while the parent reads what is
  // still under way.
  parent::Receive(&line, 600000);  // "end"
  return 0;
}

// Sends each frame back straight from the reader's buffer, before Next may overwrite it. The total
// has to include the warm-up trips, as the parent waits for their echoes too.
int child_tcp_echo(const std::vector<std::string> &args) {
  // port total
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  Fd fd(tcp_connect(static_cast<int>(arg_number(args, 0))));
  if (fd.get() < 0) return 1;
  FrameReader reader(fd.get());
  const long long total = arg_number(args, 1);
  for (long long i = 0; i < total; ++i) {
    const char *body;
    long long length;
    if (reader.Next(&body, &length, deadline) != 1) return 1;
    // The frame is sent back whole: its length precedes the body in the buffer.
    if (!send_all(fd.get(), body - 4, static_cast<std::size_t>(length) + 4, deadline)) return 1;
  }
  std::string line;
  parent::Receive(&line, 600000);  // "end"
  return 0;
}

// ---- the ring ----------------------------------------------------------------

constexpr uint64_t kRingBytes = 1 << 20;  // about conduo's default shared-memory region

// One direction: records of a 4-byte length and the bytes, each padded to
// 4 bytes, wrapping at the end. Positions only grow. Each end keeps the
// other's position as last seen and looks again only when that is not
// enough, so that the two cache lines move between the cores rarely.
struct Ring {
  // The writer's two fields share one 64-byte line and the reader's two the next, so an end that
  // works from its remembered position does not disturb the other.
  alignas(64) std::atomic<uint64_t> head{0};  // bytes written
  uint64_t tailSeen = 0;                      // the writer's
  alignas(64) std::atomic<uint64_t> tail{0};  // bytes read
  uint64_t headSeen = 0;                      // the reader's
  // The ring holds positions and no pointers, since two processes may map it at different
  // addresses.
  alignas(64) char data[kRingBytes];
};

// Both directions, as two threads or two processes share them.
struct RingPair {
  // Each ring has one writer and one reader in a run. A round trip uses both; a throughput run
  // uses `out` alone, with the far end writing and the measuring end reading.
  Ring out;   // from the measuring end
  Ring back;  // to it
};

// A length of 5 takes 4 + 8 = 12 bytes, a length of 8 also 12, a length of 0 just 4. Writer and
// reader must both advance by this size, or the reader would take body bytes for a length.
uint64_t record_size(int length) { return 4 + ((static_cast<uint64_t>(length) + 3) & ~uint64_t{3}); }

// Calls ready() before the first pause and after each further one; the callers refresh their
// remembered position inside it. The clock is looked at only once in 65536 rounds, to keep the
// wait itself tight.
template <typename Ready>
bool spin_until(Ready ready, int64_t deadline) {
  for (unsigned spins = 1; !ready(); ++spins) {
    __builtin_ia32_pause();
    if ((spins & 0xffff) == 0 && ms_until(deadline) == 0) return false;
  }
  return true;
}

// With the copy conduo uses (platform/copy_bytes.h), so that the limit does
// not fall into the slow road of memcpy on some alignments.
void copy_in(Ring &ring, uint64_t at, const char *from, std::size_t n) {
  // Positions grow without end, so the remainder gives the place. With 10 bytes at offset 1048568,
  // 8 go before the end and 2 to the start; without a wrap the second copy has length 0.
  std::size_t offset = at % kRingBytes;
  std::size_t first = std::min<std::size_t>(n, kRingBytes - offset);
  copy_bytes(ring.data + offset, from, first);
  copy_bytes(ring.data, from + first, n - first);
}

// Splits at the same place as copy_in; `to` must have room for n bytes.
void copy_out(const Ring &ring, uint64_t at, char *to, std::size_t n) {
  std::size_t offset = at % kRingBytes;
  std::size_t first = std::min<std::size_t>(n, kRingBytes - offset);
  copy_bytes(to, ring.data + offset, first);
  copy_bytes(to + first, ring.data, n - first);
}

// Only the writer changes head, so it may load its own value relaxed. A record larger than the
// whole ring never fits: the call waits out the deadline and returns false.
bool ring_write(Ring &ring, const char *data, int length, int64_t deadline) {
  const uint64_t need = record_size(length);
  const uint64_t head = ring.head.load(std::memory_order_relaxed);
  // head - tailSeen is the space in use as last seen. An old tailSeen can only make the ring look
  // fuller than it is, so unread bytes are not overwritten. With head 1048576 and tailSeen 0
  // nothing is free, and a record of 12 bytes waits until tail reaches 12.
  if (kRingBytes - (head - ring.tailSeen) < need &&
      !spin_until([&] { return kRingBytes - (head - (ring.tailSeen = ring.tail.load(std::memory_order_acquire))) >= need; },
                  deadline))
    return false;
  uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(ring.data + head % kRingBytes, &n, 4);  // a multiple of 4 before the end: never split
  copy_in(ring, head + 4, data, static_cast<std::size_t>(length));
  // Stored last and with release: a reader that sees the new head also sees the length and the
  // bytes. Stored earlier, it could expose a half-written record.
  ring.head.store(head + need, std::memory_order_release);
  return true;
}

// The next record's length, copied into `out`; -1 on timeout.
long long ring_read(Ring &ring, char *out, int64_t deadline) {
  const uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  // Equal positions mean an empty ring as last seen. If several records came since, one look finds
  // them all, and the next calls take them without loading head again.
  if (ring.headSeen == tail &&
      !spin_until([&] { return (ring.headSeen = ring.head.load(std::memory_order_acquire)) != tail; }, deadline))
    return -1;
  uint32_t n;
  std::memcpy(&n, ring.data + tail % kRingBytes, 4);
  // `out` must have room for whatever length the record carries.
  copy_out(ring, tail + 4, out, n);
  // Only after the copy, because the writer may reuse the space as soon as it sees the new tail.
  ring.tail.store(tail + record_size(static_cast<int>(n)), std::memory_order_release);
  return n;
}

// A RingPair in this process, or in shared memory that a child opens by name.
class RingSpace {
 public:
  // The field initializers set all positions to 0, so both rings start empty. Null when the memory
  // cannot be had.
  static std::unique_ptr<RingSpace> InProcess() {
    auto space = std::unique_ptr<RingSpace>(new RingSpace);
    space->pair_ = new (std::nothrow) RingPair;
    return space->pair_ ? std::move(space) : nullptr;
  }
  static std::unique_ptr<RingSpace> Shared(const std::string &name, bool create) {
    auto space = std::unique_ptr<RingSpace>(new RingSpace);
    // O_EXCL makes creation fail when the name exists, so the creator starts from a new, empty
    // object. The child opens without it and must be started after the creator has returned from
    // here.
    int fd = shm_open(name.c_str(), O_RDWR | (create ? O_CREAT | O_EXCL : 0), 0600);
    if (fd < 0) return nullptr;
    // Set only once the open has succeeded: a name that was already taken is not removed, while a
    // failure further down still unlinks the new one. The opening side keeps no name, so the
    // unlinking is left to the creator.
    if (create) space->name_ = name;
    // A new object has length 0, and touching a mapping past its end would raise SIGBUS.
    if (create && ftruncate(fd, sizeof(RingPair)) != 0) {
      close(fd);
      return nullptr;
    }
    void *view = mmap(nullptr, sizeof(RingPair), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor.
    close(fd);
    if (view == MAP_FAILED) return nullptr;
    space->mapped_ = true;
    space->pair_ = static_cast<RingPair *>(view);  // zero-filled: both rings empty
    return space;
  }
  ~RingSpace() {
    if (mapped_) {
      munmap(pair_, sizeof(RingPair));
    } else {
      // Also reached when Shared fails before mapping; pair_ is then null and delete does nothing.
      delete pair_;
    }
    if (!name_.empty()) shm_unlink(name_.c_str());
  }
  RingPair &get() { return *pair_; }

 private:
  RingSpace() = default;
  RingPair *pair_ = nullptr;
  bool mapped_ = false;
  std::string name_;
};

// The process id keeps runs apart and the counter the rings within one: the names of process 4711
// end in -4711-0, then -4711-1.
std::string ring_name() {
  static std::atomic<int> made{0};
  return "/conduo-bench-ring-" + std::to_string(getpid()) + "-" + std::to_string(made++);
}

// Returns once the last record is in the ring, when the reader may still have many to take.
std::string ring_send(RingPair &pair, int size, long long count, int64_t deadline) {
  Payload payload(size);
  for (long long i = 0; i < count; ++i)
    if (!ring_write(pair.out, payload.Stamp(static_cast<uint64_t>(i)), size, deadline)) return "the ring stayed full";
  return "";
}

std::string ring_echo(RingPair &pair, long long total, int64_t deadline) {
  // As large as the ring, so a record that fitted there fits here.
  std::vector<char> buffer(kRingBytes);
  for (long long i = 0; i < total; ++i) {
    long long n = ring_read(pair.out, buffer.data(), deadline);
    if (n < 0) return "nothing came to echo";
    if (!ring_write(pair.back, buffer.data(), static_cast<int>(n), deadline)) return "the ring stayed full";
  }
  return "";
}

// Measures one direction, with this end reading `out`. The far end is a child that opens the ring
// by name, or a thread that uses the same object.
Outcome ring_throughput(bool farProcess, const Work &work) {
  std::string name = ring_name();
  std::unique_ptr<RingSpace> space = farProcess ? RingSpace::Shared(name, true) : RingSpace::InProcess();
  if (!space) return Outcome::Failed(std::string("ring: ") + std::strerror(errno));
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;
  ChildProcess child;
  std::thread sender;
  std::string senderFailed;
  if (farProcess) {
    if (!child.Start({"raw-ring-send", name, std::to_string(work.size), std::to_string(work.count)}))
      return Outcome::Failed("cannot start the sender");
  } else {
    // The thread uses locals of this function by reference, so it must be joined before they go.
    // The early return above belongs to the process case, where no thread has been started.
    sender = far_thread([&] { senderFailed = ring_send(space->get(), work.size, work.count, deadline); });
  }
  std::vector<char> buffer(static_cast<std::size_t>(work.size));
  StreamCheck check(work.size);
  StreamClock clock(work.count);
  while (!clock.Done()) {
    long long n = ring_read(space->get().out, buffer.data(), deadline);
    // Leaving early does not hang the join below: a sending thread that finds the ring full gives
    // up at the same deadline.
    if (n < 0) break;
    clock.Arrived();
    if (!check.Take(buffer.data(), n)) break;
  }
  Outcome outcome = clock.Result(check);
  if (farProcess) {
    // No "end" is needed, unlike with TCP: the records stay in the shared memory after the sender
    // has exited.
    if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the sender failed");
  } else {
    sender.join();
    // Read after the join, since the thread writes it.
    if (!senderFailed.empty()) outcome = Outcome::Failed(senderFailed);
  }
  return outcome;
}

// As in the TCP round trip, one record is under way at a time, here written to `out` and read from
// `back`. Both ends count `total` records, warm-up included, so the far end finishes by itself.
Outcome ring_round_trip(bool farProcess, const Work &work) {
  std::string name = ring_name();
  std::unique_ptr<RingSpace> space = farProcess ? RingSpace::Shared(name, true) : RingSpace::InProcess();
  if (!space) return Outcome::Failed(std::string("ring: ") + std::strerror(errno));
  const int64_t deadline = now_ns() + int64_t{work.deadlineMs} * 1000000;
  const long long total = work.warmup + work.count;
  ChildProcess child;
  std::thread echo;
  std::string echoFailed;
  if (farProcess) {
    if (!child.Start({"raw-ring-echo", name, std::to_string(total)})) return Outcome::Failed("cannot start the echo end");
  } else {
    echo = far_thread([&] { echoFailed = ring_echo(space->get(), total, deadline); });
  }
  Payload payload(work.size);
  std::vector<char> buffer(static_cast<std::size_t>(work.size));
  StreamCheck check(work.size);
  Outcome outcome;
  for (long long i = 0; i < total && outcome.error.empty(); ++i) {
    int64_t sentAt = now_ns();
    if (!ring_write(space->get().out, payload.Stamp(static_cast<uint64_t>(i)), work.size, deadline)) {
      outcome.error = "the ring stayed full";
      break;
    }
    long long n = ring_read(space->get().back, buffer.data(), deadline);
    // Taken before the check, so that the sample leaves out the checking.
    int64_t arrived = now_ns();
    if (n < 0) {
      outcome.error = "the echo did not come";
    } else if (!check.Take(buffer.data(), n)) {
      outcome.error = check.Error();
    } else if (i >= work.warmup) {
      outcome.roundTripsUs.push_back(static_cast<double>(arrived - sentAt) / 1e3);
    }
  }
  outcome.ok = outcome.error.empty();
  if (farProcess) {
    if (!child.Finish(ms_until(deadline) + 1000) && outcome.ok) outcome = Outcome::Failed("the echo end failed");
  } else {
    echo.join();
    if (!echoFailed.empty()) outcome = Outcome::Failed(echoFailed);
  }
  return outcome;
}

int child_ring_send(const std::vector<std::string> &args) {
  // name size count
  std::unique_ptr<RingSpace> space = RingSpace::Shared(args.at(0), false);
  if (!space) return 1;
  // The arguments carry no deadline, so the child takes an hour of its own; the parent's Finish
  // has the shorter limit.
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed = ring_send(space->get(), static_cast<int>(arg_number(args, 1)), arg_number(args, 2), deadline);
  if (!failed.empty()) std::fprintf(stderr, "ring sender: %s\n", failed.c_str());
  return failed.empty() ? 0 : 1;
}

// The exit code tells the parent whether every record was echoed; the reason goes to stderr.
int child_ring_echo(const std::vector<std::string> &args) {
  // name total
  std::unique_ptr<RingSpace> space = RingSpace::Shared(args.at(0), false);
  if (!space) return 1;
  int64_t deadline = now_ns() + int64_t{3600} * 1000000000;
  std::string failed = ring_echo(space->get(), arg_number(args, 1), deadline);
  if (!failed.empty()) std::fprintf(stderr, "ring echo: %s\n", failed.c_str());
  return failed.empty() ? 0 : 1;
}

}  // namespace

// The names registered here must match the first argument given to child.Start in the runs above,
// and each function reads its arguments in the order given there. The thread variant of the ring
// needs no child role.
void add_raw_contenders(std::vector<Contender> *all) {
  register_child("raw-tcp-send", child_tcp_send);
  register_child("raw-tcp-echo", child_tcp_echo);
  register_child("raw-ring-send", child_ring_send);
  register_child("raw-ring-echo", child_ring_echo);
  all->push_back({Group::LinkList, Column::Raw, "raw ring, 2 threads", [](const Work &w) { return ring_throughput(false, w); },
                  [](const Work &w) { return ring_round_trip(false, w); }});
  all->push_back({Group::Tcp, Column::Raw, "raw send/recv", tcp_throughput, tcp_round_trip});
  all->push_back({Group::SharedMemory, Column::Raw, "raw ring, 2 processes",
                  [](const Work &w) { return ring_throughput(true, w); },
                  [](const Work &w) { return ring_round_trip(true, w); }});
}

}  // namespace bench
