# The Win32 build: the shell compiled against the system's windows.h, warnings as errors, and
# tesk-win32.exe, the shell on the real file system calls with the device model behind the
# device names.
include(${CMAKE_SOURCE_DIR}/cmake/device_model.cmake)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)

include(${CMAKE_SOURCE_DIR}/cmake/shell.cmake)

# zlib for the journal's page checksums: Debian's libz-mingw-w64-dev.
find_library(TESK_WIN32_ZLIB NAMES libz.a z REQUIRED)
find_path(TESK_WIN32_ZLIB_INCLUDE zlib.h REQUIRED)
# toml++ is header-only: the host's copy, without the rest of the host's include folder.
find_path(TESK_TOMLPP_DIR toml++/toml.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
file(CREATE_LINK ${TESK_TOMLPP_DIR}/toml++ ${CMAKE_BINARY_DIR}/host-headers/toml++ SYMBOLIC)

file(GLOB _win32_src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/win32/*.cpp)
# The report lines of a boot, shared with `tesk boot`.
set(_win32_report ${CMAKE_SOURCE_DIR}/tools/braille.cpp ${CMAKE_SOURCE_DIR}/tools/terminal.cpp)
add_executable(tesk-win32 ${TESK_DEVICE_MODEL} ${_win32_src} ${_win32_report})
target_include_directories(tesk-win32 PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated
                           ${TESK_WIN32_ZLIB_INCLUDE})
target_include_directories(tesk-win32 SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/host-headers)
target_compile_definitions(tesk-win32 PRIVATE TOML_HEADER_ONLY=0 TOML_EXCEPTIONS=0)
target_link_libraries(tesk-win32 PRIVATE ts_startup ${TESK_WIN32_ZLIB})
# One file that runs under any Wine prefix: no runtime DLLs of the toolchain beside it. The
# main thread reserves the stack a device thread has, 64 KiB, so that a shell that needs more
# fails here too.
target_link_options(tesk-win32 PRIVATE -static -municode -Wl,--stack,65536)

# The platform's file calls tried one by one on the system's own implementation (probe/).
add_executable(platform-probe ${CMAKE_SOURCE_DIR}/probe/probe.cpp ${CMAKE_SOURCE_DIR}/probe/win32_main.cpp)
target_include_directories(platform-probe PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_compile_options(platform-probe PRIVATE -Werror)
target_link_options(platform-probe PRIVATE -static -municode)
