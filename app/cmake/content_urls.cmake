# The launcher's content servers (WREN_CONTENT_URL): one address, or several mirrors of one store
# separated by spaces, in order of preference. The game's executable comes from them and Play runs
# it, so each transport must be authenticated: https, or plain http to this machine only
# (127.0.0.1, localhost or [::1], the engine's loopback rule).
#
# check_content_urls(VALUE): stops the configuration with an error naming the first address that
# is neither, or saying that there is none.
function(check_content_urls value)
  string(REGEX REPLACE "[ \t]+" ";" urls "${value}")
  list(REMOVE_ITEM urls "")
  if(urls STREQUAL "")
    message(FATAL_ERROR "WREN_CONTENT_URL names no content server")
  endif()
  foreach(url IN LISTS urls)
    if(NOT url MATCHES "^https://[^/?#]+"
       AND NOT url MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
      message(FATAL_ERROR "WREN_CONTENT_URL must be https URLs (plain http only to 127.0.0.1 or localhost): ${url}")
    endif()
  endforeach()
endfunction()

# Run as a script (cmake -DWREN_CONTENT_URL=... -P content_urls.cmake), it only checks the value.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  check_content_urls("${WREN_CONTENT_URL}")
  message(STATUS "content servers usable: ${WREN_CONTENT_URL}")
endif()
