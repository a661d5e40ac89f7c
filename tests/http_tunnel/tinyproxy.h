// A real tinyproxy (Debian's /usr/bin/tinyproxy) for the HTTP tunnel tests:
// started in the foreground on a free port of 127.0.0.1 with a generated
// configuration, optionally with Basic authentication, and stopped with
// the object. Tinyproxy adds "Via:" to what it relays, passes CONNECT to
// any port, and answers 407 with "Proxy-Authenticate: Basic" when
// credentials are configured and missing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "loopback.h"
#include "stage.h"

namespace http_test {

class Tinyproxy {
 public:
  static constexpr const char *kProgram = "/usr/bin/tinyproxy";

  static bool Available() { return access(kProgram, X_OK) == 0; }

  // Empty user: no authentication. `extra`: more configuration lines
  // ("ConnectPort 1\n"). Throws std::runtime_error when no attempt comes up.
  explicit Tinyproxy(const std::string &user = "", const std::string &password = "", const std::string &extra = "") {
    for (int attempt = 0; attempt < 10; ++attempt) {
      port_ = test_support::closed_port();
      std::string config = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n" +
                           "LogLevel Info\nAllow 127.0.0.1\n";
      if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
      config += extra;
      test_support::write_file(dir_.file("tinyproxy.conf"), config);
      process_ = std::make_unique<test_support::ChildProcess>(
          std::vector<std::string>{kProgram, "-d", "-c", dir_.file("tinyproxy.conf")});
      if (process_->WaitFor("Accepting connections", 5000)) return;
      process_.reset();  // the port was taken meanwhile: another one
    }
    throw std::runtime_error("tinyproxy does not start");
  }

  uint16_t port() const { return port_; }
  // What tinyproxy logged so far.
  const std::string &Log() { return process_->Output(); }

 private:
  test_support::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<test_support::ChildProcess> process_;
};

}  // namespace http_test
