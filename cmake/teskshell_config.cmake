# Values agreed between the shell and the drivers, and the tags this build accepts in an OS
# image trailer. They reach the code through one generated header, teskshell_config.h, written
# into TESK_CONFIG_DIR. Included by CMakeLists.txt; also runs alone, for a build without CMake:
#   cmake -DTESK_CONFIG_DIR=out [-DTESK_PRODUCT_TAG=...] -P cmake/teskshell_config.cmake
set(TESK_FLAG_ON "0x00005A5A" CACHE STRING "FLAG_ON: region write flags, application flag, SysInfoMarker (upper 16 bits zero)")
set(TESK_UPDATE_MODE_ON "0x0000A55A" CACHE STRING "UPDATE_MODE_ON: power driver update mode")
set(TESK_COMPANY_TAG "TESK" CACHE STRING "expected company tag of the OS image trailer (4 ASCII characters)")
set(TESK_PRODUCT_TAG "R718C" CACHE STRING "expected product tag of the OS image trailer (5 ASCII characters)")
string(LENGTH "${TESK_COMPANY_TAG}" _company_len)
string(LENGTH "${TESK_PRODUCT_TAG}" _product_len)
if(NOT _company_len EQUAL 4 OR NOT _product_len EQUAL 5)
  message(FATAL_ERROR "TESK_COMPANY_TAG must have 4 characters and TESK_PRODUCT_TAG 5")
endif()
if(NOT TESK_CONFIG_DIR)
  message(FATAL_ERROR "TESK_CONFIG_DIR: the folder to write teskshell_config.h into")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/teskshell_config.h.in ${TESK_CONFIG_DIR}/teskshell_config.h @ONLY)
