#include "desktop/library/library_records.hpp"

namespace desktop {

std::string serialize_import_list(const ImportList& job) { return base::json::to_string(job); }

}  // namespace desktop
