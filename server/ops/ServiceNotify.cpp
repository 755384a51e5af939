/*
 * Sends the service's state to systemd through sd_notify; the 0 keeps NOTIFY_SOCKET set for later
 * calls.
 */
#include "server/ops/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace ServiceNotify {
void Ready()
{
    ::sd_notify(0, "READY=1\nSTATUS=serving");
}

void Status(const std::string& strStatus)
{
    ::sd_notify(0, ("STATUS=" + strStatus).c_str());
}

void Stopping()
{
    ::sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}
}  // namespace ServiceNotify
