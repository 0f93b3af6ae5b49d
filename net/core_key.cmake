# Compiles the public key record named by TVX_CORE_KEY into the net layer.
# The record's bytes become a generated source; the file is a configure
# dependency, so a changed key file regenerates the source and rebuilds the
# client with the new key.
if(NOT EXISTS "${TVX_CORE_KEY}")
  message(FATAL_ERROR "TVX_CORE_KEY: no key record at ${TVX_CORE_KEY}")
endif()
file(SIZE "${TVX_CORE_KEY}" tvx_core_key_size)
if(NOT tvx_core_key_size EQUAL 176)
  message(FATAL_ERROR
    "TVX_CORE_KEY: ${TVX_CORE_KEY} holds ${tvx_core_key_size} bytes; "
    "the client carries a public key record of exactly 176 bytes (1024-bit key)")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TVX_CORE_KEY}")

file(READ "${TVX_CORE_KEY}" tvx_core_key_hex HEX)
# Sixteen bytes a line keeps the generated source readable.
set(tvx_core_key_bytes "")
foreach(line_start RANGE 0 351 32)
  string(SUBSTRING "${tvx_core_key_hex}" ${line_start} 32 tvx_core_key_line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" " 0x\\1," tvx_core_key_line "${tvx_core_key_line}")
  string(APPEND tvx_core_key_bytes "   ${tvx_core_key_line}\n")
endforeach()
set(TVX_CORE_KEY_NAME "${TVX_CORE_KEY}")
set(TVX_CORE_KEY_BYTES "${tvx_core_key_bytes}")
configure_file("${CMAKE_SOURCE_DIR}/net/core_key_record.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/core_key_record.cpp" @ONLY)
target_sources(tvx_net PRIVATE "${CMAKE_BINARY_DIR}/generated/core_key_record.cpp")
