# The test core_link_boundary: fails when the report quor_check_core_links
# wrote at configure time (LINKS) names any link out of core/'s bounds.
if(NOT EXISTS "${LINKS}")
  message(FATAL_ERROR "${LINKS} is missing: configure the build again")
endif()
file(READ "${LINKS}" report)
if(NOT report STREQUAL "")
  message(FATAL_ERROR "core/ libraries may link only core/, platform/ and outside/:\n${report}")
endif()
message(STATUS "core/ libraries link only core/, platform/ and outside/")
