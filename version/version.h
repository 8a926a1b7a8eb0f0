// The program's version and the product site it points users at: one definition for
// every text that names them.
#pragma once

#include <string>
#include <string_view>

#include "base/release.h"

namespace tarlume {

// The commit this program was built from: seven lower-case hex digits, "0000000" for a
// build outside git. Not part of the identity text.
// Fails: never. Thread: any.
std::string_view build_id();

// The product site's https origin (no path), fixed at build time; a build that also
// builds the tests takes TARLUME_SITE_ORIGIN from the environment when it is set.
// Fails: never. Thread: any.
std::string site_origin();

}  // namespace tarlume
