// Tells systemd (a Type=notify service) when the server is ready, what it is
// doing and that it stops. Outside systemd these do nothing.
#pragma once

#include <string>

namespace ServiceNotify {
// Serving: alone once it listens; a cluster node once it has joined the cluster.
void Ready();
// A line for "systemctl status".
void Status(const std::string& strStatus);
void Stopping();
}  // namespace ServiceNotify
