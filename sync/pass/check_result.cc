/*
 * Writes a check's counts in one chained writer call; the keys are spelled out here, so renaming a
 * struct field leaves the JSON unchanged.
 */
#include "sync/pass/check_result.h"

namespace tarlume {

void json_write(json::Writer& w, const CheckResult& r) {
  w.begin_object()
      .field("damagedHere", r.damaged_here)
      .field("damagedOnServer", r.damaged_on_server)
      .field("different", r.different)
      .field("filesChecked", r.files_checked)
      .field("matching", r.matching)
      .field("mismatches", r.mismatches)
      .field("notCompared", r.not_compared)
      .field("waiting", r.waiting)
      .end_object();
}

}  // namespace tarlume
