# The deployment a build carries: the assignment servers the client asks
# for user IDs and work, and the web addresses it shows in its banner and
# status page. A project sets these when it configures its build, so that
# its package points at its own servers without any client.cfg edits; a
# [deployment] section in client.cfg still overrides the two servers.
#
# The values end up in the client's requests, in C string literals and in
# an HTML page, so each is checked here and a bad one stops the configure:
#   servers    HOST or HOST:PORT, a host of letters, digits, "." and "-"
#              (at most 255 characters) and a port of 1..65535
#   web pages  http:// followed by a host, an optional port and a path of
#              URL characters: no blanks, quotes, angle brackets,
#              backslashes or control characters, and no "?" or "#" (the
#              client appends its own paths and queries); the home page
#              ends in "/".
set(TVX_PRIMARY_SERVER "localhost:8080" CACHE STRING
    "Primary assignment server the client asks first, HOST[:PORT] (port 8080 when none is given)")
set(TVX_SECONDARY_SERVER "localhost:80" CACHE STRING
    "Secondary assignment server the client asks when the primary fails, HOST[:PORT] (port 80 when none is given)")
set(TVX_HOME_PAGE "http://www.tarvex.example/" CACHE STRING
    "Project home page, an http:// address ending in /, shown in the client's banner and status page")
set(TVX_STATS_URL "http://stats.tarvex.example/cgi-bin/main.py" CACHE STRING
    "Statistics script the status page links to, an http:// address without a query")

# Splits a HOST[:PORT] value into <prefix>_HOST and <prefix>_PORT, or stops
# the configure with what is wrong with it.
function(tvx_deployment_server variable default_port prefix)
  set(value "${${variable}}")
  if(NOT value MATCHES "^([A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)(:([0-9]+))?$")
    message(FATAL_ERROR
      "${variable}: \"${value}\" is not HOST or HOST:PORT "
      "(a host of letters, digits, '.' and '-', a port of 1 to 65535)")
  endif()
  set(host "${CMAKE_MATCH_1}")
  set(port "${CMAKE_MATCH_4}")
  string(LENGTH "${host}" host_length)
  if(host_length GREATER 255)
    message(FATAL_ERROR "${variable}: the host \"${host}\" is longer than 255 characters")
  endif()
  if(port STREQUAL "")
    set(port ${default_port})
  elseif(NOT port MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?$" OR port GREATER 65535)
    message(FATAL_ERROR "${variable}: \"${port}\" in \"${value}\" is not a port from 1 to 65535")
  endif()
  set(${prefix}_HOST "${host}" PARENT_SCOPE)
  set(${prefix}_PORT "${port}" PARENT_SCOPE)
endfunction()

# Stops the configure unless the variable holds a safe http:// address;
# `ending` is a regular expression the address must also match.
function(tvx_deployment_url variable ending what)
  set(value "${${variable}}")
  set(host_part "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[1-9][0-9]?[0-9]?[0-9]?[0-9]?)?")
  set(path_chars "A-Za-z0-9._~/%!$&()*+,;=:@-")
  if(NOT value MATCHES "^http://${host_part}(/[${path_chars}]*)?$")
    message(FATAL_ERROR
      "${variable}: \"${value}\" is not a plain http:// address "
      "(http://HOST[:PORT]/PATH with no blanks, quotes, <, >, \\, ?, # or control characters)")
  endif()
  if(value MATCHES "^http://[^/:]+:([0-9]+)" AND CMAKE_MATCH_1 GREATER 65535)
    message(FATAL_ERROR "${variable}: \"${value}\" has a port above 65535")
  endif()
  if(NOT value MATCHES "${ending}")
    message(FATAL_ERROR "${variable}: \"${value}\" ${what}")
  endif()
endfunction()

tvx_deployment_server(TVX_PRIMARY_SERVER 8080 TVX_DEPLOY_PRIMARY)
tvx_deployment_server(TVX_SECONDARY_SERVER 80 TVX_DEPLOY_SECONDARY)
tvx_deployment_url(TVX_HOME_PAGE "^http://[^/]+/(.*/)?$" "must end in \"/\"")
tvx_deployment_url(TVX_STATS_URL "^http://[^/]+/.*[^/]$" "must name a script: a path that does not end in \"/\"")
string(REGEX REPLACE "/$" "" TVX_DEPLOY_HOME_PAGE_BARE "${TVX_HOME_PAGE}")

message(STATUS "Deployment built in:")
message(STATUS "  primary assignment server    ${TVX_DEPLOY_PRIMARY_HOST}:${TVX_DEPLOY_PRIMARY_PORT} (TVX_PRIMARY_SERVER)")
message(STATUS "  secondary assignment server  ${TVX_DEPLOY_SECONDARY_HOST}:${TVX_DEPLOY_SECONDARY_PORT} (TVX_SECONDARY_SERVER)")
message(STATUS "  home page                    ${TVX_HOME_PAGE} (TVX_HOME_PAGE)")
message(STATUS "  statistics script            ${TVX_STATS_URL} (TVX_STATS_URL)")
message(STATUS "  core key record              ${TVX_CORE_KEY} (TVX_CORE_KEY)")

# One generated header holds them all; every layer from local up sees it.
configure_file("${CMAKE_SOURCE_DIR}/local/deployment_values.h.in"
               "${CMAKE_BINARY_DIR}/generated/deployment_values.h" @ONLY)
target_include_directories(tvx_local PUBLIC "${CMAKE_BINARY_DIR}/generated")
