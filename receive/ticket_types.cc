/*
 * Binds the two counts of Checking to keys that may be missing.
 */
#include "receive/ticket_types.h"

namespace tarlume {

void json_fields(json::Fields& f, Checking& c) {
  f.name("Checking");
  f.defaulted("done", c.done);
  f.defaulted("total", c.total);
}

}  // namespace tarlume
