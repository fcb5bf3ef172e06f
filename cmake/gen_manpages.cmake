# Writes the manual pages with the built tool itself and gzips a copy of each
# for installing. Run in script mode:
#   cmake -DVORNADM=<binary> -DGZIP=<gzip> -DOUT=<folder> -P gen_manpages.cmake
# The folder is emptied first, so that a page of a removed command does not
# linger and get installed.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND "${VORNADM}" gen -m
  WORKING_DIRECTORY "${OUT}"
  RESULT_VARIABLE status
  OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vornadm gen -m failed: ${status}")
endif()
file(GLOB pages "${OUT}/*")
if(NOT pages)
  message(FATAL_ERROR "vornadm gen -m wrote no page into ${OUT}")
endif()
foreach(page IN LISTS pages)
  # -n leaves the name and time out of the archive, so that the same page
  # gives the same bytes.
  execute_process(
    COMMAND "${GZIP}" -9 -n -k -f "${page}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${status}")
  endif()
endforeach()
file(TOUCH "${OUT}.stamp")
