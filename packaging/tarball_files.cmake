# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the tarball's files are
# staged, before they are packed: the binary must be static (no NEEDED
# entry, no interpreter), and every entry gets the same time stamp and
# permissions whatever the folder, the time and the umask of the build.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()

set(binary "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_IMGSEAL_BINDIR}/imgseal")
execute_process(COMMAND "${CPACK_IMGSEAL_READELF}" -d -l "${binary}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status ERROR_VARIABLE dynamic)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CPACK_IMGSEAL_READELF} -d -l ${binary} failed:\n${dynamic}")
endif()
if(dynamic MATCHES "\\(NEEDED\\)|program interpreter")
  message(FATAL_ERROR "The tarball is for a static build (cmake --workflow --preset static); "
                      "this imgseal loads shared libraries:\n${dynamic}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake")
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" OR path STREQUAL binary)
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "touch could not date the staged files")
endif()
