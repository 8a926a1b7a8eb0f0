// Tells the server that the client stopped a ticket's transfer, so that it stops its own
// side of the lane at once instead of waiting for a time-out.
#pragma once

#include "base/result.h"
#include "engine/ticket/ticket.h"
#include "version/server_client.h"

namespace tarlume {

// POST .../stop with the ticket header, time limit 5 s and {"lane": <first lane id>,
// "reason": "canceled" or "paused"}; answers the reply's "stopped" (read as
// {"stopped": bool}, or its array form). A ticket without lane ids sends nothing and
// answers false, and so does a 404: a server that no longer knows the ticket has
// nothing to stop.
// Fails: describe_request_error's Unreached when no reply came; the ticket reply errors
// (Refused, Mismatch) of every other error status; "<address> answered in a way this
// version does not understand" over the cause for a 2xx body without "stopped".
// Thread: any; blocks for up to about 5 s.
Result<bool> ticket_stop(const ServerClient& client, const Ticket& ticket, bool cancelled);

}  // namespace tarlume
