// ZeroMQ pair sockets: inproc, tcp on the loopback address, ipc.
#include <zmq.h>

#include <cerrno>

#include "peer_pair.h"

namespace bench {

namespace {

// Wraps one ZMQ_PAIR socket together with a single message buffer that Receive and Echo share, so
// the bytes Receive hands out last only until the next call of either.
class ZeromqPair : public PairSocket {
 public:
  explicit ZeromqPair(void *context) : socket_(zmq_socket(context, ZMQ_PAIR)) {
    // Runs before the early return because the destructor closes the message even when no socket
    // was created.
    zmq_msg_init(&message_);
    if (!socket_) return;
    // Bounds each blocking send or receive to one second; expiry gives EAGAIN, which Result turns
    // into 0.
    int timeoutMs = 1000;
    int linger = 0;  // a sender closes only once its peer has everything
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_setsockopt(socket_, ZMQ_SNDTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
  }
  ~ZeromqPair() override {
    zmq_msg_close(&message_);
    if (socket_) zmq_close(socket_);
  }
  bool Valid() const { return socket_ != nullptr; }

  bool Listen(const std::string &address, std::string *dialAddress) override {
    if (zmq_bind(socket_, address.c_str()) != 0) return false;
    char bound[256];
    size_t size = sizeof bound;
    if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size) != 0) return false;
    *dialAddress = bound;  // with the port that the system chose
    return true;
  }

  bool Dial(const std::string &address) override { return zmq_connect(socket_, address.c_str()) == 0; }

  int Send(const char *data, int size) override { return Result(zmq_send(socket_, data, size, 0)); }

  int Receive(const char **data, long long *size) override {
    int result = Result(zmq_msg_recv(&message_, socket_, 0));
    if (result == 1) {
      *data = static_cast<const char *>(zmq_msg_data(&message_));
      *size = static_cast<long long>(zmq_msg_size(&message_));
    }
    return result;
  }

  // Sends back the very message it received, without copying the payload. A 0 can also mean that
  // the receive worked and the send timed out.
  int Echo() override {
    int result = Result(zmq_msg_recv(&message_, socket_, 0));
    return result == 1 ? Result(zmq_msg_send(&message_, socket_, 0)) : result;
  }

  std::string Error() const override { return std::string("ZeroMQ: ") + zmq_strerror(zmq_errno()); }

 private:
  // Maps byte counts to 1, so an empty message (rc 0) still counts as success; a timeout or
  // interrupted call gives 0, other errors -1.
  static int Result(int rc) { return rc >= 0 ? 1 : zmq_errno() == EAGAIN || zmq_errno() == EINTR ? 0 : -1; }

  void *socket_;
  zmq_msg_t message_;
};

class ZeromqSession : public PeerSession {
 public:
  ZeromqSession() : context_(zmq_ctx_new()) {}
  ~ZeromqSession() override {
    // Blocks until every socket of the context is closed, so the pairs from Open must be destroyed
    // before the session.
    if (context_) zmq_ctx_term(context_);
  }
  std::unique_ptr<PairSocket> Open() override {
    if (!context_) return nullptr;
    auto socket = std::make_unique<ZeromqPair>(context_);
    if (!socket->Valid()) return nullptr;
    return socket;
  }

 private:
  void *context_;
};

}  // namespace

std::unique_ptr<PeerSession> new_zeromq_session() { return std::make_unique<ZeromqSession>(); }

}  // namespace bench
