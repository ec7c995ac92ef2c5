#include "desktop/library/library_records.hpp"

namespace desktop {

std::string serialize_import_list(const ImportList& job) { return base::json::to_string(job); }

std::string track_ref_key(const TrackRef& ref) { return (ref.kind == "youtube" ? "yt-" : "au-") + ref.id; }

}  // namespace desktop
