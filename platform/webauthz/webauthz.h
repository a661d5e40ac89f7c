/*
 * webauthz: HTTP authentication for the tunnel and the proxy CONNECT.
 *
 * Reads what a proxy or a web server answered (status, the schemes it
 * demands, an NTLM challenge, the body length) and writes complete
 * authorization header lines (Basic, NTLM type 1 and type 3). A header line
 * is "Proxy-Authorization: ..." when for_proxy is 1, "Authorization: ..."
 * otherwise, and always ends with CR LF. Writers return the length written,
 * or -1 when the output does not hold the line or an argument is unusable
 * (the output is then the empty text when out_size is at least 1). NULL
 * names and passwords are empty ones; names and passwords of more than 512
 * bytes (UTF-8) are refused.
 *
 * Loaded by libconduo.so at run time (os_load_library(WEBAUTHZ_LIBRARY_FILE),
 * from the folder that holds libconduo.so); every call works on its
 * arguments only, so any thread may call it. Passwords are used for the one
 * call and never kept.
 */
#ifndef WEBAUTHZ_H
#define WEBAUTHZ_H

/* The file that the Windows heritage knows as "webauthz.dll". */
#define WEBAUTHZ_LIBRARY_FILE "libwebauthz.so"

#ifdef __cplusplus
extern "C" {
#endif

/* The status code of the reply's status line ("HTTP/1.x NNN ..."), or -1. */
int webauthz_get_response_status(const char *reply);

/* Non-zero when the reply demands that scheme: a 407 with a
 * "Proxy-Authenticate:" line of the scheme (proxy), a 401 with a
 * "WWW-Authenticate:" line of it (web server). Header names and scheme
 * names compare without regard to case; a line may list several
 * challenges ("Negotiate, NTLM"), and there may be several lines. Only the
 * header is read, up to its blank line. */
int webauthz_is_proxy_ntlm_auth_required(const char *reply);
int webauthz_is_proxy_basic_auth_required(const char *reply);
int webauthz_is_server_ntlm_auth_required(const char *reply);
int webauthz_is_server_basic_auth_required(const char *reply);

/* "<Proxy->Authorization: Basic base64(user:password)\r\n", the texts
 * taken as UTF-8; -1 for a user name with a colon, which the server would
 * split wrongly. */
int webauthz_create_basic_response_header(int for_proxy, const char *user, const char *password, char *out,
                                          int out_size);

/* "<Proxy->Authorization: NTLM base64(type-1 message)\r\n"; the message
 * names the workstation and the domain (as given, OEM). */
int webauthz_create_ntlm_type_1_response_header(int for_proxy, const char *host, const char *domain, char *out,
                                                int out_size);

/* The base64 text of the NTLM type-2 message that the reply carries in its
 * "Proxy-Authenticate: NTLM ..." or "WWW-Authenticate: NTLM ..." line,
 * terminated; its length, or -1 (output empty) when there is none. */
int webauthz_get_ntlm_challenge(const char *reply, char *out, int out_size);

/* The 8-byte server challenge of a type-2 message given as base64 text
 * (padding may be left out); 8, or -1 when the text is no type-2 message
 * (no base64, shorter than 32 bytes, wrong signature or type) or out_size
 * is below 8. */
int webauthz_get_ntlm_nonce(const char *challenge, unsigned char *out, int out_size);

/* The value of the reply's Content-Length line; 0 when it has none or its
 * value is no decimal count that fits an int. */
int webauthz_get_content_length(const char *reply);

/* "<Proxy->Authorization: NTLM base64(type-3 message)\r\n" answering the
 * 8-byte server challenge `nonce` (nonce_size must be 8) with NTLMv2 and
 * LMv2 responses computed from user, password and domain, a random client
 * challenge and the clock's time stamp; names in UTF-16LE. */
int webauthz_create_ntlm_type_3_response_header(int for_proxy, const char *user, const char *password,
                                                const char *host, const char *domain, const unsigned char *nonce,
                                                int nonce_size, char *out, int out_size);

/* The same, answering a whole type-2 message given as base64 text (as
 * webauthz_get_ntlm_challenge wrote it). With use_target_info 1 the NTLMv2
 * response carries the challenge's target information (and its time stamp
 * when present), as servers that check it expect; with 0 it carries none.
 * -1 when the text is no type-2 message or, with use_target_info 1, its
 * target information lies outside it or is no closed list. A challenge that
 * offers only OEM gets the names as given. */
int webauthz_create_ntlm_type_3_response_header_ex(int for_proxy, const char *user, const char *password,
                                                   const char *host, const char *domain, const char *challenge,
                                                   char *out, int out_size, int use_target_info);

#ifdef __cplusplus
}
#endif

#endif
