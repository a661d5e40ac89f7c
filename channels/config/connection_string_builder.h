// CConnectionStringBuilder writes connection strings item by item, in the
// format that CConduoCommandAnalyzer reads: "(-key=value)" and "(-flag)",
// appended in the order of the calls, with no separator.
//
// What the builder writes reads back unchanged. An item is left out whole,
// and the refusal logged at level 1, when it would not fit into the 1023
// characters of the text, or when its value holds what the analyzer would
// read as other items: a blank, tab or line end, a parenthesis or square
// bracket (parentheses are allowed in the nested string of AddExtraCmdLine,
// square brackets nowhere), or a leading "-" that the store takes for a key.
#pragma once

class CConnectionStringBuilder {
 public:
  CConnectionStringBuilder();

  const char *GetString() const { return m_text; }

  void AddServerType(int type);
  void AddServerPort(int port);
  void AddAllowedMsgSize(int size);
  void AddAllowedMsgsNum(int count);
  // 1 and 2 go under server_fd_primary, 3 and 4 under server_fd_secondary,
  // any other value nowhere.
  void AddServerFd(int state);
  void AddHttpSecondaryChannel(int value);
  void AddHttpNdPort(int port);
  void AddHttpDummyPort(int port);
  void AddHttpPort(int port);
  void AddHttpsPort(int port);
  void AddLlServerIndex(int index);
  void AddClientNumber(int number);

  void AddProxyConfigurationOn();
  void AddHttpConfigurationOn();
  void AddHttpsConfigurationOn();
  void AddTcpTunnelConfigurationOn();
  void AddSharedMemoryNotGlobal();
  void AddUseDefaultConfigurationPath();

  // These four write nothing for NULL or "".
  void AddServerName(const char *name);
  void AddServerFullName(const char *name);
  void AddServerIpName(const char *name);
  void AddGuidIdentifier(const char *guid);
  // These write "" as an empty value; a NULL text cannot be carried.
  void AddConfigurePath(const char *path);
  void AddHttpSectionName(const char *name);
  void AddHttpAcceptorName(const char *name);
  void AddUserExtraData(const char *data);
  // A whole connection string as the value of extra_cmd_line, its
  // parentheses written as square brackets. One level of nesting.
  void AddExtraCmdLine(const char *nested);

 private:
  void AddInteger(const char *key, int value);
  void AddText(const char *key, const char *text);
  // Appends "(-key)" for a NULL value, else "(-key=value)"; a nested value
  // has its parentheses written as square brackets.
  void Append(const char *key, const char *value, bool nested);

  char m_text[1024];
};

// How a host text is written: as server_name, server_full_name or
// server_ip_name.
enum HostStringKind { kHostName = 1, kHostFullName = 2, kHostIpAddress = 3 };

// kHostName without a "." (also for "" and NULL), kHostIpAddress when all
// else is decimal digits, kHostFullName otherwise.
int classify_host_string(const char *host);
