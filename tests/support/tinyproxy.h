// A real HTTP proxy for tests: tinyproxy on 127.0.0.1, started on a free
// port with a configuration generated in a folder of its own, and stopped
// when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "stage.h"

namespace test_support {

class Tinyproxy {
 public:
  struct Options {
    std::string basicUser;  // with a password: the proxy demands Basic credentials
    std::string basicPassword;
  };
  // Fails the current test (port() then 0) when tinyproxy does not start.
  explicit Tinyproxy(const Options &options = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy &) = delete;
  Tinyproxy &operator=(const Tinyproxy &) = delete;

  uint16_t port() const { return port_; }
  std::string log() const;  // what the proxy logged so far

 private:
  bool Start(const Options &options, uint16_t port);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace test_support
