// Reads a start request as the counterpart started over SSH receives it: the
// hexadecimal text of the command line, then its JSON with the settings in it.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/ssh/boot_request.h"

namespace tarlume::testpeer {

// Reads the request's JSON text: "v" 1, "op" "recv" or "send", and every member the
// writer writes (the settings' fourteen among them); unknown keys are skipped. A rate
// written as null (not finite) reads as infinite, an "expect_rate" null as none.
// Fails: the JSON decoder's errors; "unknown boot request version <v>"; "unknown boot
// request op '<op>'"; "unknown rate policy '<p>'". Thread: any.
Result<BootRequest> boot_request_read(std::string_view text);

// The same from its hexadecimal form.
// Fails: "the boot request is not hexadecimal"; boot_request_read's failures.
// Thread: any.
Result<BootRequest> boot_request_from_hex(std::string_view hex);

}  // namespace tarlume::testpeer
