# cmake -DSETTINGS=<file> -DGENERATOR=<generator> -DSOURCE_DIR=<dir> -DBINARY_DIR=<dir>
#       -P host_tool_configure.cmake
#
# Configures the host build of the tool (host_tool.cmake) in BINARY_DIR with
# the cache SETTINGS, unless it was configured with these very settings
# already: its own build runs CMake again when one of its files changes.
set(record "${BINARY_DIR}/imgseal-host-settings.cmake")
file(READ "${SETTINGS}" wanted)
if(EXISTS "${BINARY_DIR}/CMakeCache.txt" AND EXISTS "${record}")
  file(READ "${record}" configured)
  if(configured STREQUAL wanted)
    return()
  endif()
endif()
file(REMOVE "${record}")
# A folder configured with another generator, as one from before the host
# build took a single-config generator, is configured afresh.
if(EXISTS "${BINARY_DIR}/CMakeCache.txt")
  file(STRINGS "${BINARY_DIR}/CMakeCache.txt" generator_line REGEX "^CMAKE_GENERATOR:INTERNAL=")
  if(NOT generator_line STREQUAL "CMAKE_GENERATOR:INTERNAL=${GENERATOR}")
    file(REMOVE_RECURSE "${BINARY_DIR}/CMakeCache.txt" "${BINARY_DIR}/CMakeFiles")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -C "${SETTINGS}" -G "${GENERATOR}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "imgseal: configuring the host build of the tool in ${BINARY_DIR} failed")
endif()
file(WRITE "${record}" "${wanted}")
