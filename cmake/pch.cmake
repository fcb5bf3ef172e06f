# Precompiled headers: the third-party headers most translation units
# include (nlohmann/json, GoogleTest, cpp-httplib) cost more to parse than
# much of the code that includes them. Each group below is one precompiled
# header, made once by a tiny target of its own and reused by every target
# of the group. GCC takes a precompiled header only where it was made with
# the same options and defines, so a group holds targets that compile with
# the same flags: the owner links the same interface targets to get them
# (GTest's GTEST_HAS_PTHREAD, cpp-httplib's CPPHTTPLIB_*_SUPPORT). A
# mismatch never breaks the build: GCC then reads the headers as text, and
# says so (-Winvalid-pch, which CMake adds).
#
# On in the test build only. The Release build compiles every file exactly as
# written, which keeps each file including what it uses and leaves its code
# generation as it was; the fuzz build uses clang.
#
# Include before the targets are defined, and call vornadm_apply_pch() once
# after: it names them.

if(VORNADM_TESTS AND NOT VORNADM_FUZZ)
  set(vornadm_pch_default ON)
else()
  set(vornadm_pch_default OFF)
endif()
option(VORNADM_PCH "Precompile the heavy third-party headers" ${vornadm_pch_default})

set(vornadm_pch_std_headers
  <algorithm> <chrono> <cstdint> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <sstream>
  <string> <string_view> <thread> <utility> <vector>)
set(vornadm_pch_test_headers <gmock/gmock.h> <gtest/gtest.h>)

# vornadm_pch_group(NAME HEADERS ... LIBS ...): the owner target
# vornadm_pch_NAME, compiled with the flags that LIBS bring.
function(vornadm_pch_group name)
  cmake_parse_arguments(G "" "" "HEADERS;LIBS" ${ARGN})
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cc)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The owner of the precompiled header ${name}.\n")
  endif()
  add_library(vornadm_pch_${name} OBJECT ${source})
  target_link_libraries(vornadm_pch_${name} PRIVATE ${G_LIBS})
  target_precompile_headers(vornadm_pch_${name} PRIVATE ${G_HEADERS})
endfunction()

# vornadm_use_pch(GROUP TARGETS ...): the targets that exist reuse GROUP's
# precompiled header.
function(vornadm_use_pch group)
  foreach(target IN LISTS ARGN)
    # A test's sources compile in its object library (vornadm_add_test).
    if(TARGET ${target}_objects)
      set(target ${target}_objects)
    endif()
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM vornadm_pch_${group})
    endif()
  endforeach()
endfunction()

function(vornadm_apply_pch)
  if(NOT VORNADM_PCH)
    return()
  endif()

  # The libraries and the tool, and the wings of vorn-local that serve
  # nothing: no GoogleTest, no cpp-httplib.
  vornadm_pch_group(lib
    HEADERS ${vornadm_pch_std_headers} <nlohmann/json.hpp>
    LIBS nlohmann_json::nlohmann_json)
  vornadm_use_pch(lib
    vornadm vornadm_auth vornadm_cli vornadm_codec vornadm_commands
    vornadm_docker vornadm_env vornadm_harness vornadm_http
    vornadm_http_testing vornadm_hub vornadm_json vornadm_log vornadm_rpc
    vornadm_settings vornadm_upload
    vornadm_local_state vornadm_local_build)

  # vorn-local: cpp-httplib with its TLS, no GoogleTest.
  vornadm_pch_group(local
    HEADERS ${vornadm_pch_std_headers} <nlohmann/json.hpp> <httplib.h>
    LIBS nlohmann_json::nlohmann_json vornadm_httplib)
  vornadm_use_pch(local vornadm_local_net vornadm_local_run vornadm_local_api
    vorn-local)

  if(NOT VORNADM_TESTS)
    return()
  endif()

  # Unit tests without a loopback server.
  vornadm_pch_group(test
    HEADERS ${vornadm_pch_std_headers} <nlohmann/json.hpp>
      ${vornadm_pch_test_headers}
    LIBS nlohmann_json::nlohmann_json GTest::gmock GTest::gtest_main)
  vornadm_use_pch(test
    base_test cli_test codec_test commands_test env_test json_test log_test
    pack_test settings_test demo_journey_test)

  # Tests with cpp-httplib servers.
  vornadm_pch_group(test_httplib
    HEADERS ${vornadm_pch_std_headers} <nlohmann/json.hpp>
      ${vornadm_pch_test_headers} <httplib.h>
    LIBS nlohmann_json::nlohmann_json vornadm_httplib GTest::gmock
      GTest::gtest_main)
  vornadm_use_pch(test_httplib
    auth_test docker_test http_test hub_test rpc_test upload_test
    blackbox_test local_test)
endfunction()
