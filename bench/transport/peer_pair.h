// A pair socket of a peer library (ZeroMQ, NNG), as the benchmark drives
// it: one end listens, the other dials; both send and receive.
#pragma once

#include <memory>
#include <string>

namespace bench {

class PairSocket {
 public:
  virtual ~PairSocket() = default;
  // Listens on `address` ("inproc://NAME", "tcp://127.0.0.1:0" for a port
  // of the system's choice, "ipc://PATH"); the address to dial.
  virtual bool Listen(const std::string &address, std::string *dialAddress) = 0;
  virtual bool Dial(const std::string &address) = 0;
  // 1 done, 0 timed out (the socket waits a second at most), -1 failed.
  virtual int Send(const char *data, int size) = 0;
  // The message stays valid until the next Receive.
  virtual int Receive(const char **data, long long *size) = 0;
  // Receives one message and sends it back as it is.
  virtual int Echo() = 0;
  virtual std::string Error() const = 0;
};

// What one measurement shares between its two ends: ZeroMQ's inproc
// transport works only within one context.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual std::unique_ptr<PairSocket> Open() = 0;  // NULL when the library fails
};

std::unique_ptr<PeerSession> new_zeromq_session();
std::unique_ptr<PeerSession> new_nng_session();

}  // namespace bench
