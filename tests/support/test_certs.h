// Certificates made for a test by the openssl command, in a temporary folder:
// a test authority, certificates it signs for a server and a client, and
// a second authority that nothing trusts.
#pragma once

#include <string>

#include "stage.h"

namespace test_support {

class TestCerts {
 public:
  static constexpr const char *kKeyPassPhrase = "correct horse 42";

  TestCerts();  // throws std::runtime_error when openssl fails

  std::string caFile() const { return dir_.file("ca.pem"); }
  // localhost and 127.0.0.1, signed by the test authority.
  std::string serverKey() const { return dir_.file("server.key"); }
  std::string serverCert() const { return dir_.file("server.pem"); }
  // The same key, encrypted with kKeyPassPhrase.
  std::string serverEncryptedKey() const { return dir_.file("server-enc.key"); }
  // wrong.example only.
  std::string otherHostKey() const { return dir_.file("other.key"); }
  std::string otherHostCert() const { return dir_.file("other.pem"); }
  // *.conduo.test.
  std::string wildcardKey() const { return dir_.file("wildcard.key"); }
  std::string wildcardCert() const { return dir_.file("wildcard.pem"); }
  // localhost, signed by an authority that is not trusted.
  std::string untrustedKey() const { return dir_.file("untrusted.key"); }
  std::string untrustedCert() const { return dir_.file("untrusted.pem"); }
  // A client certificate signed by the test authority.
  std::string clientKey() const { return dir_.file("client.key"); }
  std::string clientCert() const { return dir_.file("client.pem"); }

  const std::string &folder() const { return dir_.path(); }

  // The test authority becomes the trust store of OpenSSL in this process
  // (SSL_CERT_FILE); call before the SSL library makes its contexts.
  void TrustTestAuthority() const;

  // One shared set per test program.
  static const TestCerts &Get();

 private:
  void Run(const std::string &command) const;
  void MakeAuthority(const std::string &name);
  void MakeLeaf(const std::string &name, const std::string &authority, const std::string &subject,
                const std::string &extensions);

  TempDir dir_;
  int serial_ = 0x1000;
};

}  // namespace test_support
