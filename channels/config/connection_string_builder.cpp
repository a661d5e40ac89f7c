/*
 * Builds the text of a connection string in one fixed buffer. The public Add methods choose a key
 * and pass the value down, directly or through AddInteger and AddText, to Append, which alone adds
 * to m_text. Append checks the value and the remaining room before it touches the buffer, so the
 * text stays well formed and terminated after each call. A refusal is logged but not returned, so
 * a caller notices it only in GetString. classify_host_string stands apart and tells which kind of
 * host key suits a text.
 */
#include "config/connection_string_builder.h"

#include <cstdio>
#include <cstring>

#include "runtime/debug_log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether a value comes back from the analyzer as it was written. Blanks
// split tokens; parentheses and square brackets are rewritten by the
// analyzer (a nested string may hold parentheses, since they travel as
// brackets); a value "-x" would be read as the key x.
bool travels(const char *value, bool nested) {
  // A minus before a digit passes, so AddInteger can carry "-5"; a lone "-" passes too, while "-x"
  // and "--" do not.
  if (value[0] == '-' && value[1] && (value[1] < '0' || value[1] > '9')) return false;
  for (const char *c = value; *c; ++c) {
    if (is_blank(*c) || *c == '[' || *c == ']') return false;
    if (!nested && (*c == '(' || *c == ')')) return false;
  }
  return true;
}

}  // namespace

// The cleared buffer makes an unused builder return "" and gives the strlen in Append a terminator
// to find.
CConnectionStringBuilder::CConnectionStringBuilder() { std::memset(m_text, 0, sizeof m_text); }

void CConnectionStringBuilder::Append(const char *key, const char *value, bool nested) {
  if (value && !travels(value, nested)) {
    conduo_debug_log(this, 1, "connection string item %s left out: its value cannot be carried\n", key);
    return;
  }
  std::size_t used = std::strlen(m_text);
  std::size_t keyLength = std::strlen(key);
  std::size_t valueLength = value ? std::strlen(value) : 0;
  std::size_t itemLength = 3 + keyLength + (value ? 1 + valueLength : 0);  // "(-" key ["=" value] ")"
  // Room is counted without the final NUL. `used` is at most 1023, so the unsigned subtraction
  // cannot wrap, and an item that fills the buffer exactly is still taken. Key http_port with
  // value 80 needs 3 + 9 + 1 + 2 = 15 characters.
  if (itemLength > sizeof m_text - 1 - used) {
    conduo_debug_log(this, 1, "connection string item %s left out: it does not fit in %zu characters\n", key,
                     sizeof m_text - 1);
    return;
  }
  char *out = m_text + used;
  *out++ = '(';
  *out++ = '-';
  std::memcpy(out, key, keyLength);
  out += keyLength;
  if (value) {
    *out++ = '=';
    // Each character is replaced by exactly one, so the length computed above still holds. A
    // nested "(-server_port=80)" ends up as "(-extra_cmd_line=[-server_port=80])".
    for (const char *c = value; *c; ++c) *out++ = !nested ? *c : *c == '(' ? '[' : *c == ')' ? ']' : *c;
  }
  *out++ = ')';
  *out = '\0';
}

void CConnectionStringBuilder::AddInteger(const char *key, int value) {
  // The longest 32-bit value, -2147483648, takes 11 characters and a NUL, so nothing is cut.
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", value);
  Append(key, digits, false);
}

void CConnectionStringBuilder::AddText(const char *key, const char *text) {
  // NULL has to stop here, because Append would take it for a flag and write "(-key)".
  if (text) Append(key, text, false);
}

void CConnectionStringBuilder::AddServerType(int type) { AddInteger("server_type", type); }
void CConnectionStringBuilder::AddServerPort(int port) { AddInteger("server_port", port); }
void CConnectionStringBuilder::AddAllowedMsgSize(int size) { AddInteger("allowed_msg_size", size); }
void CConnectionStringBuilder::AddAllowedMsgsNum(int count) { AddInteger("allowed_msgs_num", count); }

void CConnectionStringBuilder::AddServerFd(int state) {
  if (state == 1 || state == 2) AddInteger("server_fd_primary", state);
  else if (state == 3 || state == 4) AddInteger("server_fd_secondary", state);
}

void CConnectionStringBuilder::AddHttpSecondaryChannel(int value) { AddInteger("http_secondary_channel", value); }
void CConnectionStringBuilder::AddHttpNdPort(int port) { AddInteger("http_nd_port", port); }
void CConnectionStringBuilder::AddHttpDummyPort(int port) { AddInteger("http_dummy_port", port); }
void CConnectionStringBuilder::AddHttpPort(int port) { AddInteger("http_port", port); }
void CConnectionStringBuilder::AddHttpsPort(int port) { AddInteger("https_port", port); }
void CConnectionStringBuilder::AddLlServerIndex(int index) { AddInteger("ll_server_index", index); }
void CConnectionStringBuilder::AddClientNumber(int number) { AddInteger("ClientNumber", number); }

void CConnectionStringBuilder::AddProxyConfigurationOn() { Append("proxy_configuration_on", nullptr, false); }
void CConnectionStringBuilder::AddHttpConfigurationOn() { Append("http_configuration_on", nullptr, false); }
void CConnectionStringBuilder::AddHttpsConfigurationOn() { Append("https_configuration_on", nullptr, false); }
void CConnectionStringBuilder::AddTcpTunnelConfigurationOn() { Append("tcp_tunnel_configuration_on", nullptr, false); }
void CConnectionStringBuilder::AddSharedMemoryNotGlobal() { Append("shared_memory_not_global", nullptr, false); }
void CConnectionStringBuilder::AddUseDefaultConfigurationPath() {
  Append("use_default_configuration_path", nullptr, false);
}

void CConnectionStringBuilder::AddServerName(const char *name) {
  // Without the test for "", AddText would write the empty item "(-server_name=)".
  if (name && *name) AddText("server_name", name);
}
void CConnectionStringBuilder::AddServerFullName(const char *name) {
  if (name && *name) AddText("server_full_name", name);
}
void CConnectionStringBuilder::AddServerIpName(const char *name) {
  if (name && *name) AddText("server_ip_name", name);
}
void CConnectionStringBuilder::AddGuidIdentifier(const char *guid) {
  if (guid && *guid) AddText("guid_identifier", guid);
}

void CConnectionStringBuilder::AddConfigurePath(const char *path) { AddText("configure_path", path); }
void CConnectionStringBuilder::AddHttpSectionName(const char *name) { AddText("http_section_name", name); }
void CConnectionStringBuilder::AddHttpAcceptorName(const char *name) { AddText("http_acceptor_name", name); }
void CConnectionStringBuilder::AddUserExtraData(const char *data) { AddText("user_extra_data", data); }

void CConnectionStringBuilder::AddExtraCmdLine(const char *nested) {
  if (nested) Append("extra_cmd_line", nested, true);
}

int classify_host_string(const char *host) {
  // "a" gives kHostName, "a.b" gives kHostFullName at its first letter, and "1.2" passes the whole
  // loop and gives kHostIpAddress. Only the characters decide, not the number of groups or their
  // range.
  if (!host || !std::strchr(host, '.')) return kHostName;
  for (const char *c = host; *c; ++c) {
    if (*c != '.' && (*c < '0' || *c > '9')) return kHostFullName;
  }
  return kHostIpAddress;
}
