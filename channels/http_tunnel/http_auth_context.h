// CHttpAuthContext: what one HTTP request lane needs to pass a proxy and to
// authenticate against a proxy or the web server. It loads libwebauthz.so,
// holds the proxy and web-server credentials of the communication
// attributes, the web server's host and port from the owner's connection
// string, and the lane's authentication mode; it writes POST headers that
// carry an authorization line and runs the proxy CONNECT handshakes.
//
// The handshakes block the calling loop thread: each wait for the proxy is
// bounded by "proxy_connection_time_out" seconds (default 20) and every
// reply header by 64 KiB, of which its 2048-byte buffer keeps the start
// (the NTLM challenge's header is kept whole).
// Failures leave as CPfChanException without a report of their own; the
// lane's connect step reports them.
//
// Credentials are never logged; the password texts are wiped when freed.
#pragma once

#include <cstdint>

#include <conduo/command_analyzer.h>

#include "platform/library.h"
#include "platform/sockets.h"
#include "platform/webauthz/webauthz.h"

class CHttpAuthContext {
 public:
  // Authentication modes, written by the lane.
  static constexpr int kModeNone = 0;
  static constexpr int kModeServer = 1;
  static constexpr int kModeProxy = 2;
  static constexpr int kModeServerViaProxy = 3;

  static constexpr int kTextSize = 2048;  // requests, replies, header lines, challenges
  static constexpr int kNonceSize = 8;
  static constexpr int kHostNameSize = 1024;

  // Exception codes of the proxy exchanges.
  static constexpr int kSendFailed = -59944;
  static constexpr int kReplyTimedOut = -59943;
  static constexpr int kReplyReadFailed = -59941;
  static constexpr int kConnectRefused = -59945;

  CHttpAuthContext() = default;
  ~CHttpAuthContext() { Cleanup(); }
  CHttpAuthContext(const CHttpAuthContext &) = delete;
  CHttpAuthContext &operator=(const CHttpAuthContext &) = delete;

  // Fills the context from the owner's connection string and the
  // attributes it names, and loads the library. Reports nothing: missing
  // attributes give empty credentials (domains "dummy"). IsLoaded tells
  // whether the library and all of its entry points are there;
  // AttributesRefused whether the attribute source was refused, so that
  // the lane must not be opened.
  void Init(const CConduoCommandAnalyzer &analyzer);
  // Unloads the library and frees the texts; a second call does nothing.
  void Cleanup();
  bool IsLoaded() const;
  bool AttributesRefused() const { return attributesRefused; }

  // A POST header with an authorization line chosen by the mode, written
  // into `out` (kTextSize bytes, always terminated).
  void BuildBasicRequest(char *out, const char *path, int contentLength);
  void BuildNtlmType1Request(char *out, const char *path, int contentLength);
  void BuildNtlmType3Request(char *out, const unsigned char *nonce, const char *path, int contentLength);
  // The POST header in the direct form ("POST /path", Host without port) or
  // the proxy form ("POST http://host/path"; the port follows the host in
  // both places when it is not the scheme's own).
  void WritePost(char *out, bool proxyForm, const char *path, int contentLength, const char *authorizationLine);
  // The 8-byte server nonce of the NTLM challenge that `reply` carries
  // (zeros when it carries none).
  void GetNtlmNonce(const char *reply, unsigned char *nonce);

  // The CONNECT without credentials; anything but 200 raises -59945.
  void ConnectPlain(SOCKET s);
  // "CONNECT host:port" with the authorization line (may be ""), sent whole.
  void SendConnect(SOCKET s, const char *authorizationLine);

  // The whole CONNECT handshake with proxy credentials on a connected
  // socket; returns once the proxy answered 200.
  void ConnectWithBasic(SOCKET s);
  void ConnectWithNtlm(SOCKET s);
  void SendConnectNtlmType1(SOCKET s);
  // The nonce of the challenge anywhere in the reply's header, then its
  // body of Content-Length bytes taken from the socket (less when the
  // stream ends or a wait runs out first: the type-3 reply tells).
  void ReadNtlmChallenge(SOCKET s, unsigned char *nonce);
  void SendConnectNtlmType3(SOCKET s, const unsigned char *nonce);

  // Reads one reply header, up to and including its blank line and no
  // byte further, whatever its length up to 64 KiB (past it: -59945 with
  // the status line); `buffer` keeps its first size - 1 bytes, terminated.
  void ReadProxyReply(SOCKET s, char *buffer, int size);
  // True when the reply passed a proxy ("Via:") and the mode is not 3.
  bool HasViaHeader(const char *reply) const;

  // The web server's Host text, "" when the string names none.
  const char *ServerHost() const { return serverHost ? serverHost : ""; }
  // Refreshes the local host name before a scheme is chosen.
  void RefreshLocalHostName();

  // Entry points of libwebauthz.so, in lookup order; NULL while absent.
  decltype(&webauthz_get_response_status) getResponseStatus = nullptr;
  decltype(&webauthz_is_proxy_ntlm_auth_required) isProxyNtlmAuthRequired = nullptr;
  decltype(&webauthz_is_proxy_basic_auth_required) isProxyBasicAuthRequired = nullptr;
  decltype(&webauthz_is_server_ntlm_auth_required) isServerNtlmAuthRequired = nullptr;
  decltype(&webauthz_is_server_basic_auth_required) isServerBasicAuthRequired = nullptr;
  decltype(&webauthz_create_basic_response_header) createBasicResponseHeader = nullptr;
  decltype(&webauthz_create_ntlm_type_1_response_header) createNtlmType1ResponseHeader = nullptr;
  decltype(&webauthz_get_ntlm_challenge) getNtlmChallenge = nullptr;
  decltype(&webauthz_get_ntlm_nonce) getNtlmNonce = nullptr;
  decltype(&webauthz_get_content_length) getContentLength = nullptr;
  decltype(&webauthz_create_ntlm_type_3_response_header) createNtlmType3ResponseHeader = nullptr;

  // Read by the lane: the target of its inner connection and of the plain
  // CONNECT, and the two switches.
  char *proxyName = nullptr;
  char *proxyPort = nullptr;  // text, as the attribute holds it
  char *serverHost = nullptr;
  uint16_t serverPort = 0;
  int proxyOn = 0;
  int sslOn = 0;
  // Written by the lane.
  int authMode = kModeNone;
  char localHostName[kHostNameSize] = {};

 private:
  // Reads the final CONNECT reply; anything but 200 raises -59945.
  void ExpectConnected(SOCKET s);

  os_library_t library = nullptr;
  char *proxyDomain = nullptr;
  char *proxyUser = nullptr;
  char *proxyPassword = nullptr;
  char *serverDomain = nullptr;
  char *serverUser = nullptr;
  char *serverPassword = nullptr;
  bool attributesRefused = false;
};

// Sends the terminated text whole (without the terminator), again after
// each partial send; raises -59944 when a send takes nothing.
void http_send_all(SOCKET s, const char *text);
