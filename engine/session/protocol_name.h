// Display names of routes: the protocol a report names for a route's label.
#pragma once

#include <string>
#include <string_view>

namespace tarlume {

// "Tarlume (UDP)" for "udp...", "HTTPS..." for "https...", "Tarlume protocol (<t>)"
// for "ssh...", "Tarlume (TCP)<rest>" for "TCP<rest>", else "Tarlume (TCP)". The text
// is trimmed first. Fails: never. Thread: any.
std::string protocol_name(std::string_view route);

}  // namespace tarlume
