// NNG pair sockets (version 1 of the protocol): inproc, tcp on the loopback
// address, ipc.
#include <nng/nng.h>
#include <nng/protocol/pair1/pair.h>

#include "peer_pair.h"

namespace bench {

namespace {

// Drives an NNG pair1 socket through the PairSocket calls, with a session that makes a new socket
// for each Open and returns null when that fails. One end must Listen first and hand the address
// it gets back to the end that Dials. The result of opening, listening, dialling, sending or
// receiving is kept in error_, from which Error() makes its text. A message taken by Receive is
// owned here until the next Receive or the destructor frees it.
class NngPair : public PairSocket {
 public:
  NngPair() {
    valid_ = (error_ = nng_pair1_open(&socket_)) == 0;
    if (!valid_) return;
    nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, 1000);
    nng_socket_set_ms(socket_, NNG_OPT_SENDTIMEO, 1000);
  }
  ~NngPair() override {
    if (message_) nng_msg_free(message_);
    if (valid_) nng_close(socket_);
  }
  bool Valid() const { return valid_; }

  bool Listen(const std::string &address, std::string *dialAddress) override {
    nng_listener listener;
    if ((error_ = nng_listen(socket_, address.c_str(), &listener, 0)) != 0) return false;
    *dialAddress = address;
    // The system has chosen the port, so the dialler needs the bound one: with port 40001, the
    // ":0" at the end becomes ":40001".
    if (address.rfind("tcp://", 0) == 0) {
      int port = 0;
      if ((error_ = nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port)) != 0) return false;
      *dialAddress = address.substr(0, address.rfind(':') + 1) + std::to_string(port);
    }
    return true;
  }

  bool Dial(const std::string &address) override { return (error_ = nng_dial(socket_, address.c_str(), nullptr, 0)) == 0; }

  int Send(const char *data, int size) override {
    return Result(nng_send(socket_, const_cast<char *>(data), static_cast<size_t>(size), 0));
  }

  int Receive(const char **data, long long *size) override {
    if (message_) nng_msg_free(message_);
    // Cleared at once, so that a failed receive leaves no freed message for the destructor to free
    // again.
    message_ = nullptr;
    int result = Result(nng_recvmsg(socket_, &message_, 0));
    if (result == 1) {
      *data = static_cast<const char *>(nng_msg_body(message_));
      *size = static_cast<long long>(nng_msg_len(message_));
    }
    return result;
  }

  int Echo() override {
    nng_msg *message = nullptr;
    int result = Result(nng_recvmsg(socket_, &message, 0));
    if (result != 1) return result;
    result = Result(nng_sendmsg(socket_, message, 0));  // a sent message belongs to NNG
    // After a failed send the message still belongs to the caller.
    if (result != 1) nng_msg_free(message);
    return result;
  }

  std::string Error() const override { return std::string("NNG: ") + nng_strerror(error_); }

 private:
  int Result(int rc) {
    error_ = rc;
    return rc == 0 ? 1 : rc == NNG_ETIMEDOUT ? 0 : -1;
  }

  nng_socket socket_ = NNG_SOCKET_INITIALIZER;
  bool valid_ = false;
  int error_ = 0;
  nng_msg *message_ = nullptr;
};

class NngSession : public PeerSession {
 public:
  std::unique_ptr<PairSocket> Open() override {
    auto socket = std::make_unique<NngPair>();
    if (!socket->Valid()) return nullptr;
    return socket;
  }
};

}  // namespace

std::unique_ptr<PeerSession> new_nng_session() { return std::make_unique<NngSession>(); }

}  // namespace bench
