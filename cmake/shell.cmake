# The shell: one library per subsystem. The Win32 build compiles it as C++03, the device
# compiler's language, and treats its warnings as errors, so that the shell stays warning-free
# against the system's own windows.h.
function(tesk_subsystem name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(ts_${name} STATIC ${_src})
  target_include_directories(ts_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(ts_${name} PUBLIC ${ARGN})
  if(WIN32)
    set_target_properties(ts_${name} PROPERTIES CXX_STANDARD 98 CXX_EXTENSIONS OFF)  # C++03
    target_compile_options(ts_${name} PRIVATE -Werror)
  endif()
endfunction()

tesk_subsystem(common)
tesk_subsystem(flash ts_common)
tesk_subsystem(toc ts_flash ts_common)
tesk_subsystem(identity ts_toc ts_flash ts_common)
tesk_subsystem(osupdate ts_identity ts_toc ts_flash ts_common)
tesk_subsystem(appupdate ts_identity ts_common)
tesk_subsystem(storage ts_common)
tesk_subsystem(startup ts_osupdate ts_identity ts_appupdate ts_storage ts_common)
