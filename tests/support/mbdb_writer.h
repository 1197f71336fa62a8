#pragma once
// Writes the file manifest of backups made by iOS 5 to 9 ("Manifest.mbdb") from its records, by
// the layout the reader expects, so that tests and fuzz seeds can make old backups of any shape.

#include <string>
#include <vector>

#include "lexora/backup/manifest_mbdb.h"

namespace casebind::test {

// The header and every record, in order.
std::string manifest_mbdb_bytes(const std::vector<lexora::MbdbRecord>& records);

// A regular file's record of `size` bytes, with the usual owner and times.
lexora::MbdbRecord mbdb_file(const std::string& domain, const std::string& relative_path, std::uint64_t size);

}  // namespace casebind::test
