// What the socket channels say about a server: the description a client
// puts into its error reports, the lookup of the server's address from the
// names of an info string, and the host items a server writes into its
// own info string.
#pragma once

#include <netinet/in.h>

#include <conduo/command_analyzer.h>

#include "config/connection_string_builder.h"
#include "platform/sockets.h"

// "[description]" of the server the analyzer names (GetServerInfoString),
// cut to fit the 1024 characters of a client's infoText.
void describe_server(const CConduoCommandAnalyzer &analyzer, char (&infoText)[1024]);

// Where the trace lines of failed lookups come from: a source name and the
// line numbers of the three traces.
struct ResolveTrace {
  const char *source;
  int nameLine;
  int fullNameLine;
  int ipLine;
};

// The address of the first of server_name, server_full_name and
// server_ip_name that gives one, tried in this order; each that does not is
// traced at level 5 (an absent name as ""). False when none does: the
// thread's last error is then the last resolver error, 0 when no name was
// looked up.
bool resolve_server_address(const CConduoCommandAnalyzer &analyzer, const ResolveTrace &trace, in_addr *out);

// Appends server_name (this host's name), server_full_name (its official
// name), server_ip_name (its first address) and server_port (the local port
// of `s`, host order). 0, or the code of the step that failed: -59919
// (getsockname), -59920 (gethostname), -59921 (the host's lookup), with its
// error left as the thread's last error.
int append_host_items(CConnectionStringBuilder &info, SOCKET s);
