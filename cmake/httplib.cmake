# cpp-httplib, looked for once for the whole tree. The tool itself never
# uses it: the loopback servers of the unit tests do, and a module leaves
# those tests out when it is missing (if(TARGET vornadm_httplib)). vorn-local
# and the black-box tests cannot do without it and say so through
# vornadm_require_httplib.
#
# Defines, when cpp-httplib is there, the interface target vornadm_httplib:
# the header-only library and the threads its servers run on.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(CPP_HTTPLIB_FOUND)
  find_package(Threads REQUIRED)
  add_library(vornadm_httplib INTERFACE)
  target_link_libraries(vornadm_httplib
    INTERFACE PkgConfig::CPP_HTTPLIB Threads::Threads)
endif()

# vornadm_require_httplib(WHAT): ends the configuration with an error naming
# WHAT and the Debian package when cpp-httplib is missing.
function(vornadm_require_httplib what)
  if(NOT TARGET vornadm_httplib)
    message(FATAL_ERROR
      "${what} needs cpp-httplib (Debian package libcpp-httplib-dev)")
  endif()
endfunction()
