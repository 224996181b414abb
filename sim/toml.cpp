// toml++ compiled once, here. Out of sim/folder.cpp, the fuzz build leaves the library's parser
// without coverage hooks: fuzz_device_toml tests our reader of the table, not toml++.
#if !defined(TOML_HEADER_ONLY) || TOML_HEADER_ONLY
#error "teskshim builds toml++ with TOML_HEADER_ONLY=0, for every file that includes it"
#endif
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
