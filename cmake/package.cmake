# The Debian packages of `make package` (cpack -G DEB in the Release build):
#   vornadm_<version>_amd64.deb     the tool, its manual pages, the shell
#                                    completion and the README; depends on
#                                    the C library only
#   vorn-local_<version>_amd64.deb  the local Brenvik cloud
# Each carries the copyright and changelog files that Debian asks of every
# package.

if(PROJECT_VERSION)
  set(VORNADM_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/commands/root.h version_line
       REGEX "kToolVersion\\[\\] = \"")
  string(REGEX MATCH "\"([^\"]+)\"" _ "${version_line}")
  set(VORNADM_PACKAGE_VERSION ${CMAKE_MATCH_1})
endif()
set(VORNADM_PACKAGE_CONTACT "vornadm maintainers <vornadm@brenvik.example>")

# The changelog of a native package, gzipped as Debian ships it.
set(doc_dir ${PROJECT_BINARY_DIR}/doc)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${doc_dir}/changelog
  "vornadm (${VORNADM_PACKAGE_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${VORNADM_PACKAGE_VERSION}.\n\n"
  " -- ${VORNADM_PACKAGE_CONTACT}  ${changelog_date}\n")
add_custom_command(
  OUTPUT ${doc_dir}/changelog.gz
  COMMAND ${VORNADM_GZIP} -9 -n -k -f ${doc_dir}/changelog
  DEPENDS ${doc_dir}/changelog
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${doc_dir}/changelog.gz)

foreach(component IN ITEMS vornadm local)
  if(component STREQUAL "local")
    set(package vorn-local)
  else()
    set(package vornadm)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
                ${doc_dir}/changelog.gz
    DESTINATION share/doc/${package} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${package}.lintian-overrides
    DESTINATION share/lintian/overrides RENAME ${package}
    COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION share/doc/vornadm COMPONENT vornadm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornadm)
set(CPACK_PACKAGE_VERSION ${VORNADM_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORNADM_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Symbols are of no use to a user and make lintian refuse the package.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vornadm local)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://console.brenvik.example")

set(CPACK_DEBIAN_VORNADM_PACKAGE_NAME vornadm)
string(CONCAT CPACK_COMPONENT_VORNADM_DESCRIPTION
  "command-line client of the Brenvik cloud\n"
  "vornadm manages vorn apps on the Brenvik cloud: log in with an account or\n"
  "an access key, register apps, build them from a source folder or push a\n"
  "Docker image, pick the production version, scale, start, stop and\n"
  "upgrade instances, and read run and build logs. The one executable needs\n"
  "nothing but the C library.")
set(CPACK_DEBIAN_LOCAL_PACKAGE_NAME vorn-local)
set(CPACK_DEBIAN_LOCAL_PACKAGE_SECTION devel)
string(CONCAT CPACK_COMPONENT_LOCAL_DESCRIPTION
  "local Brenvik cloud for trying and testing vornadm\n"
  "vorn-local serves the account, hub, log and upload services of the\n"
  "Brenvik cloud on the loopback ports that vornadm --local talks to, with\n"
  "its state in SQLite. It is meant for trying the tool and for testing\n"
  "scripts in CI, not for production.")
include(CPack)
