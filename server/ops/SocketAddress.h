// Socket addresses as the server takes and shows them: numeric IPv4 and IPv6
// only, never a name (looking one up would block the loop).
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace SocketAddress {
// strAddress, a numeric IPv4 or IPv6 address, with nPort; false for anything else.
bool Parse(const std::string& strAddress, uint16_t nPort, sockaddr_storage& addr, socklen_t& nLen);
bool IsNumeric(const std::string& strAddress);
// The address alone, as text; empty for other families.
std::string Text(const sockaddr* pAddr);
uint16_t Port(const sockaddr* pAddr);
// "ADDRESS:PORT" of a peer, "local" for other families.
std::string Peer(const sockaddr* pAddr);
// A non-blocking listening socket on addr (an IPv6 address means IPv6 alone),
// with the address it is bound to in bound; -1 with strError set on failure.
int Listen(const sockaddr_storage& addr, socklen_t nLen, int nBacklog, sockaddr_storage& bound, std::string& strError);
}  // namespace SocketAddress
