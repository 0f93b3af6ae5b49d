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
# The development key is public: anyone can sign a core that a client built
# with it runs. Whether this build carries it is decided by the bytes, not
# the file name, so a copy of the development record is caught too. A later
# packaging step reads the answer from the cache (TVX_CORE_KEY_IS_DEVELOPMENT)
# or from core-key-kind.txt in the build tree ("development" or "project").
file(READ "${CMAKE_SOURCE_DIR}/deploy/dev-core-key.pub" tvx_dev_core_key_hex HEX)
if(tvx_core_key_hex STREQUAL tvx_dev_core_key_hex)
  set(tvx_core_key_is_dev ON)
  set(tvx_core_key_kind development)
  set(TVX_CORE_KEY_IS_DEV_TEXT true)
  message(STATUS "Core key record: ${TVX_CORE_KEY} -- the published development key: for testing only")
else()
  set(tvx_core_key_is_dev OFF)
  set(tvx_core_key_kind project)
  set(TVX_CORE_KEY_IS_DEV_TEXT false)
  message(STATUS "Core key record: ${TVX_CORE_KEY} -- a project key")
endif()
set(TVX_CORE_KEY_IS_DEVELOPMENT ${tvx_core_key_is_dev} CACHE INTERNAL
    "Whether the compiled key record is the published development key" FORCE)
file(WRITE "${CMAKE_BINARY_DIR}/core-key-kind.txt" "${tvx_core_key_kind}\n")

set(TVX_CORE_KEY_NAME "${TVX_CORE_KEY}")
set(TVX_CORE_KEY_BYTES "${tvx_core_key_bytes}")
configure_file("${CMAKE_SOURCE_DIR}/net/core_key_record.cpp.in"
               "${CMAKE_BINARY_DIR}/generated/core_key_record.cpp" @ONLY)
target_sources(tvx_net PRIVATE "${CMAKE_BINARY_DIR}/generated/core_key_record.cpp")
