# The part of sim/ that does not need the host's file system: the NAND chip, the drivers, the
# journal and fault plan, the storage manager, the device folder and its device.toml, the summary
# printed after a boot. Both the host's simulator and tesk-win32.exe are built on it.
set(TESK_DEVICE_MODEL device.cpp device_calls.cpp drivers.cpp nand.cpp folder.cpp toml.cpp boot_summary.cpp)
list(TRANSFORM TESK_DEVICE_MODEL PREPEND ${CMAKE_SOURCE_DIR}/sim/)
