// The thread's last system error, read by the error road to refine and
// describe a failure. Socket wrappers store it in Winsock numbering (the
// errno values mapped below); the shared-memory and link-list code stores
// errno itself. Every wrapper clears it before its call, so a report made
// where no call failed carries error 0.
#pragma once

int WSAGetLastError();
void WSASetLastError(int error);
int GetLastError();  // the same value as WSAGetLastError
void SetLastError(int error);

// Winsock numbers: EAGAIN 10035, ECONNREFUSED 10061, ... `connecting`: an
// EINPROGRESS of a non-blocking connect is 10035 (WSAEWOULDBLOCK) as well.
// A value without a Winsock counterpart is returned unchanged.
int winsock_error_from_errno(int error, bool connecting = false);
// getaddrinfo results: 11001 host not found, 11002 try again, 11003 no
// recovery, 11004 no data.
int winsock_error_from_resolver(int gaiError);

// The system's own text for an errno value (FormatMessage's part on
// Windows), written into `buffer`; false, with an empty text, when the
// system knows no such error.
bool system_error_text(int error, char *buffer, unsigned size);
