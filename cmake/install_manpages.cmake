# Installs the gzipped pages of VORNADM_MAN_DIR, each into
# share/man/man<section> for the section its name ends in
# (vornadm-build.3.gz into man3), so that man finds every page it links to.
file(GLOB pages "${VORNADM_MAN_DIR}/*.gz")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${VORNADM_MAN_DIR}; build first")
endif()
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  string(REGEX REPLACE "^.*[.]([^.]+)[.]gz$" "\\1" section "${name}")
  file(INSTALL "${page}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/man/man${section}")
endforeach()
