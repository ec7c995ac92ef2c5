#pragma once
// The one-time migration of the older JSON files into the library database,
// and the schema upgrade.
#include <filesystem>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace desktop {

// Brings the database to the current version: nothing at 2, the recording
// tables at 1, the older JSON files (with a verified backup) at 0. Any other
// version is refused with nothing changed. The backup folder is named
// "library-backup-<uuid>" once version 1 is stored, "….incomplete" before;
// a migration from 0 first removes the incomplete ones earlier attempts left.
base::Result<void> migrate_library(const std::filesystem::path& data_dir);
// The values of one older file as the migration reads and checks them: a
// JSON array for the four collection files, one record a line for
// "listens.jsonl", one record for a file of the "offline" or "imports"
// folder (`name` is the folder's).
base::Result<base::json::Array> read_legacy_collection(std::string_view name, std::string_view bytes);
// Version 1 to 2 in one transaction on an open connection.
base::Result<void> upgrade_library_schema(base::sqlite::Connection& db);
// Creates `destination` as a new file, writes and flushes the bytes, reads the
// file back and compares.
base::Result<void> write_verified_copy(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace desktop
