// A stand-in for libsekwire.so that appends a line for each call to the file
// named by RECORDING_SEKWIRE_LOG, so that tests see what the library hands
// to the SSL library. RECORDING_SEKWIRE_INIT and RECORDING_SEKWIRE_CERTIFICATE
// give the results of qSSL_init and qSSL_set_certificate (default 0).
// A pass phrase is recorded only as matching RECORDING_SEKWIRE_PASS or not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sekwire.h"

#define RECORDED extern "C" __attribute__((visibility("default")))

struct qssl_session {
  int socket;
};

namespace {

int global_token;

void record(const std::string &line) {
  const char *path = std::getenv("RECORDING_SEKWIRE_LOG");
  if (!path) return;
  if (std::FILE *f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int result_of(const char *variable) {
  const char *v = std::getenv(variable);
  return v ? std::atoi(v) : 0;
}

std::string text(const char *s) { return s ? s : "(null)"; }

// Not std::to_string: its table is a unique symbol, which would keep this
// library from ever being unloaded.
std::string number(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

}  // namespace

RECORDED void *qSSL_global_init(void) {
  record("global_init");
  return &global_token;
}

RECORDED int qSSL_global_term(void *global) {
  record(global == &global_token ? "global_term" : "global_term of another context");
  return 0;
}

RECORDED int qSSL_set_socket_io(qssl_io_fn send, qssl_io_fn recv) {
  record(send && recv ? "set_socket_io" : "set_socket_io of none");
  return 0;
}

RECORDED int qSSL_set_private_key_pass(const char *passPhrase) {
  const char *expected = std::getenv("RECORDING_SEKWIRE_PASS");
  record(expected && passPhrase && std::strcmp(expected, passPhrase) == 0 ? "set_pass expected" : "set_pass other");
  return 0;
}

RECORDED int qSSL_init(qssl_session_t *session, int socket, int flags) {
  record("init socket=" + number(socket) + " flags=" + number(flags));
  int result = result_of("RECORDING_SEKWIRE_INIT");
  if (result == 0) *session = new qssl_session{socket};
  return result;
}

RECORDED int qSSL_set_certificate(qssl_session_t, const char *keyFile, const char *certificateFile) {
  record("set_certificate " + text(keyFile) + " " + text(certificateFile));
  return result_of("RECORDING_SEKWIRE_CERTIFICATE");
}

RECORDED int qSSL_connect(qssl_session_t, const char *host) {
  record("connect " + text(host));
  return 0;
}

RECORDED int qSSL_accept(qssl_session_t) {
  record("accept");
  return 0;
}

RECORDED int qSSL_read(qssl_session_t, char *, int length) {
  record("read " + number(length));
  return 0;
}

RECORDED int qSSL_write(qssl_session_t, const char *, int length) {
  record("write " + number(length));
  return length;
}

RECORDED int qSSL_pending(qssl_session_t) {
  record("pending");
  return 0;
}

RECORDED int qSSL_cleanup(qssl_session_t session) {
  record("cleanup");
  delete session;
  return 0;
}

RECORDED const char *qSSL_get_last_error_string(qssl_session_t) {
  record("get_last_error_string");
  return "recorded error";
}

RECORDED int DestroyLibrary(void) {
  record("DestroyLibrary");
  return 0;
}
