/*
 * Makes keys and certificates by running the openssl command through the shell, all inside one
 * temporary folder that is removed with the object. The constructor writes the request
 * configuration first, then the authorities, then the leaves, since each step reads files of the
 * one before. Commands go through Run, which collects their output in a log and throws on a
 * non-zero status.
 */
#include "test_certs.h"

#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace {
// Keeps the shell from expanding the * of a wildcard name or splitting at spaces; the text itself
// must hold no single quote.
std::string quoted(const std::string &text) { return "'" + text + "'"; }
}  // namespace

TestCerts::TestCerts() {
  write_file(dir_.file("req.cnf"), "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n");
  MakeAuthority("ca");
  MakeAuthority("rogue");
  MakeLeaf("server", "ca", "/CN=localhost", "subjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = serverAuth");
  MakeLeaf("other", "ca", "/CN=wrong.example", "subjectAltName = DNS:wrong.example\nextendedKeyUsage = serverAuth");
  MakeLeaf("wildcard", "ca", "/CN=*.conduo.test", "subjectAltName = DNS:*.conduo.test\nextendedKeyUsage = serverAuth");
  // Carries the same names as the server certificate, so only the signer can make a check of it
  // fail.
  MakeLeaf("untrusted", "rogue", "/CN=localhost",
           "subjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = serverAuth");
  MakeLeaf("client", "ca", "/CN=conduo test client", "extendedKeyUsage = clientAuth");
  // Encrypts the existing key instead of making a new one, so it still matches serverCert().
  Run("openssl pkey -in " + quoted(serverKey()) + " -aes256 -passout " + quoted(std::string("pass:") + kKeyPassPhrase) +
      " -out " + quoted(serverEncryptedKey()));
}

void TestCerts::Run(const std::string &command) const {
  std::string line = command + " >>" + quoted(dir_.file("openssl.log")) + " 2>&1";
  if (std::system(line.c_str()) != 0)
    throw std::runtime_error("failed: " + command + "\n" + read_file(dir_.file("openssl.log")));
}

void TestCerts::MakeAuthority(const std::string &name) {
  Run("openssl req -x509 -config " + quoted(dir_.file("req.cnf")) +
      " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + quoted(dir_.file(name + ".key")) +
      " -out " + quoted(dir_.file(name + ".pem")) + " -subj '/CN=conduo test authority " + name + "'" +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

void TestCerts::MakeLeaf(const std::string &name, const std::string &authority, const std::string &subject,
                         const std::string &extensions) {
  std::string ext = dir_.file(name + ".ext");
  // The section name must match the -extensions v3 argument below.
  write_file(ext, "[v3]\nbasicConstraints = CA:FALSE\n" + extensions + "\n");
  Run("openssl req -new -config " + quoted(dir_.file("req.cnf")) +
      " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quoted(dir_.file(name + ".key")) + " -out " +
      quoted(dir_.file(name + ".csr")) + " -subj " + quoted(subject));
  // The decimal digits of the counter follow 0x: it starts at 4096, so the first leaf gets 0x4097.
  // Leaves of one authority need distinct serials.
  Run("openssl x509 -req -days 2 -set_serial 0x" + std::to_string(++serial_) + " -in " +
      quoted(dir_.file(name + ".csr")) + " -CA " + quoted(dir_.file(authority + ".pem")) + " -CAkey " +
      quoted(dir_.file(authority + ".key")) + " -extfile " + quoted(ext) + " -extensions v3 -out " +
      quoted(dir_.file(name + ".pem")));
}

void TestCerts::TrustTestAuthority() const {
  // The variables point into dir_, so this object must outlive their use.
  setenv("SSL_CERT_FILE", caFile().c_str(), 1);
  setenv("SSL_CERT_DIR", dir_.path().c_str(), 1);  // a folder without hashed links: nothing else is trusted
}

const TestCerts &TestCerts::Get() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static TestCerts certs;
  return certs;
}

}  // namespace test_support
