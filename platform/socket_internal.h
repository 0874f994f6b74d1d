// Inside the platform layer only: how the socket, event-selection and error
// files reach into each other.
#pragma once

#include "platform/platform.h"

namespace tvx::plat::detail {

void SetLastSocketError(int wsaCode);  // socket_errors.cpp

// sockets.cpp
int SocketFd(const Socket* s);
NetEvent* SocketSelection(const Socket* s);
void SocketSetSelection(Socket* s, NetEvent* n);
bool SocketIsConnecting(const Socket* s);
bool SocketIsConnected(const Socket* s);
bool SocketIsListening(const Socket* s);
void SocketConnectDone(Socket* s, bool succeeded);
// Bytes the last receive left to read (0 when not known); the system says 1
// also when nothing is left but the peer has closed.
int SocketLeftToRead(const Socket* s);
// The errno of a non-blocking connect that failed at once (0: none); the
// socket stays connecting until FD_CONNECT reports it.
int SocketConnectError(const Socket* s);

// net_event.cpp
void NetEventArm(NetEvent* n, uint32_t bits);
void NetEventDetach(NetEvent* n);

}  // namespace tvx::plat::detail
