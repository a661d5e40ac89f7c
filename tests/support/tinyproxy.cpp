#include "tinyproxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback.h"

namespace test_support {

Tinyproxy::Tinyproxy(const Options &options) {
  // The free port is found by binding and closing, so another program may
  // take it first: then tinyproxy cannot listen, and the next port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(options, closed_port())) return;
  }
  ADD_FAILURE() << "tinyproxy did not start:\n" << log() << (process_ ? process_->Output() : "");
  port_ = 0;
}

Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::log() const { return read_file(dir_.file("tinyproxy.log")); }

bool Tinyproxy::Start(const Options &options, uint16_t port) {
  std::string config = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 64\n"
                       "LogLevel Info\n"
                       "LogFile \"" +
                       dir_.file("tinyproxy.log") + "\"\n";
  if (!options.basicUser.empty()) config += "BasicAuth " + options.basicUser + " " + options.basicPassword + "\n";
  write_file(dir_.file("tinyproxy.conf"), config);
  write_file(dir_.file("tinyproxy.log"), "");
  process_.reset();
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = log();
    if (text.find("Accepting connections") != std::string::npos) {
      port_ = port;
      return true;
    }
    // Start-up failures go to standard error ("Could not create listening
    // sockets.", "Unable to parse config file. Not starting.").
    const std::string &errors = process_->Output();
    if (errors.find("Could not") != std::string::npos || errors.find("Not starting") != std::string::npos)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace test_support
