# The release launcher reads no setting from the environment: no WREN_TEST_ name is in its
# program, while the test build (the control: the names are findable this way) has each of them.
#   cmake -DRELEASE=wren-sagas -DTEST_BUILD=wren-sagas-test -DNAMES=A;B -P release_build_settings.cmake
foreach(required RELEASE TEST_BUILD NAMES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "release_build_settings: ${required} is not set")
  endif()
endforeach()
file(STRINGS "${RELEASE}" found REGEX "WREN_TEST_")
if(found)
  message(FATAL_ERROR "the release launcher names test settings: ${found}")
endif()
foreach(name IN LISTS NAMES)
  file(STRINGS "${TEST_BUILD}" found REGEX "${name}")
  if(NOT found)
    message(FATAL_ERROR "the test build does not name ${name}")
  endif()
endforeach()
message(STATUS "the release launcher names no test setting")
