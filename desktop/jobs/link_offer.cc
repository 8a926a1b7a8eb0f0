#include "desktop/jobs/link_offer.h"

namespace tarlume {
namespace {

constexpr std::string_view kExistingNames[] = {"folder", "file", "partial"};
constexpr std::string_view kCompareNames[] = {"ask",         "checking",   "different", "disabled",
                                              "unavailable", "not-stored", "unknown"};

}  // namespace

std::span<const std::string_view> json_enum_names(OfferExisting) { return kExistingNames; }
std::span<const std::string_view> json_enum_names(OfferCompare) { return kCompareNames; }

void json_write(json::Writer& w, const OfferItem& item) {
  w.begin_object()
      .field("path", item.path)
      .field("name", item.name)
      .field("folder", item.folder)
      .field("size", item.size)
      .field("files", item.files)
      .end_object();
}

void json_write(json::Writer& w, const LinkOffer& offer) {
  w.begin_object()
      .field("id", offer.id)
      .field("ticket", offer.ticket)
      .field("local", offer.local)
      .field("firstTime", offer.first_time)
      .field("continues", offer.continues)
      .field("resuming", offer.resuming)
      .field("existing", offer.existing)
      // The page reads the key in every offer; the record of the local file beside the
      // server's copy is not kept here yet, so there is never one to show.
      .field("clash", offer.clash)
      .field("compare", offer.compare)
      .field("progress", offer.progress)
      .field("starting", offer.starting)
      .field("items", offer.items)
      .field("total", offer.total)
      .field("fileCount", offer.file_count);
  write_receive_entry(w, offer.receive);
  w.end_object();
}

}  // namespace tarlume
