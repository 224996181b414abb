// What a device folder's fs/ may hold: files and folders, as the device's FAT volumes do. A
// symbolic link there would lead the simulator's calls out of the device folder, and a FIFO, a
// socket or a device node is nothing a flash disk holds; a file with a second name elsewhere
// would change there too. Every command that boots a device or checks one refuses such a
// folder before it writes anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tesk {

struct ForeignEntry {
  std::string rel;   // below fs/, "/" between the parts
  std::string kind;  // "a symbolic link to ../x", "a fifo", ...
};

// The entries of `fsRoot` that are neither a folder nor a file of one name, found without
// following a link, in name order; the first `keep` of them, and their number in *total. Below
// the depth at which the device's paths end (259 units) nothing is looked at: the device
// cannot reach it.
std::vector<ForeignEntry> ForeignEntries(const std::filesystem::path& fsRoot, size_t keep, size_t* total);

// Failure (status 3) naming the first few such entries of `device`/fs and how to replace
// them, or when fs/ itself is a link; nothing when fs/ is missing (the caller's own check of
// the folder says so).
void RefuseForeignEntries(const std::filesystem::path& device);

}  // namespace tesk
