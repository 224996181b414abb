// The device folder of the command line:
//   DEVICE/device.toml  the hardware (NAND geometry and bad blocks, driver answers, partition,
//                       clock, file copies, absent drivers)
//   DEVICE/fs/          the device's file system
//   DEVICE/nand.img     the raw NAND, every page as 2048 data bytes then 8 spare bytes
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim/nand.h"
#include "sim/sim.h"

namespace sim {

// Reads device.toml text into *out (keys left out keep their defaults). False with a message
// naming the key on unknown tables or keys, wrong types and values out of range.
bool ParseDeviceToml(const std::string& text, DeviceConfig* out, std::string* error);

// device.toml text for a configuration, every key written and commented.
std::string DeviceTomlText(const DeviceConfig& config);

// "" when `file` is a regular file, a link to one, or not there; else why the device's hardware
// cannot be read from it. Its kind is looked at before it is opened: a fifo would hold the
// reader until a writer came.
std::string NotAFile(const std::filesystem::path& file);

// A device over `dir`: its device.toml, fs/ as the root, and nand.img, which the chip works on
// in place (`mode`: WriteThrough for a boot, so that a stopped process leaves what a power cut
// would; CopyOnWrite for a tool that only reads). nullptr with a message when something is
// missing or wrong. `adjust`, when given, changes the configuration read before the device is
// made (the command line's overrides).
std::unique_ptr<Device> OpenDeviceFolder(const std::filesystem::path& dir, std::string* error,
                                         ImageMode mode = ImageMode::CopyOnWrite,
                                         const std::function<void(DeviceConfig&)>& adjust = nullptr);

// Writes the device's NAND to dir/nand.img (only synced when the chip works on that file
// WriteThrough). A folder that does not hold the device yet also gets device.toml (when
// missing) and a copy of the device's file system as fs/.
bool SaveDeviceFolder(const Device& device, const std::filesystem::path& dir, std::string* error);

}  // namespace sim
