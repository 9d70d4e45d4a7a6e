# cmake -DPROJECT=<dir> -DARGUMENTS=<|-separated list> -DMESSAGE=<text> -DWORK=<dir>
#       -DGENERATOR=<name> [-DINSTALL_FROM=<imgseal build>] -P expect_configure.cmake
#
# Configures PROJECT in WORK/build with ARGUMENTS. An empty MESSAGE asks for a
# success; otherwise the configure must fail and say MESSAGE (CMake's line
# wrapping aside). With INSTALL_FROM, that build of imgseal is installed into
# WORK/prefix first and named in CMAKE_PREFIX_PATH.
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
file(REMOVE_RECURSE "${WORK}")
if(INSTALL_FROM)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${INSTALL_FROM}" --prefix "${WORK}/prefix"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing ${INSTALL_FROM} into ${WORK}/prefix failed:\n${output}")
  endif()
  list(APPEND ARGUMENTS "-DCMAKE_PREFIX_PATH=${WORK}/prefix")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PROJECT}" -B "${WORK}/build" -G "${GENERATOR}" ${ARGUMENTS}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(MESSAGE STREQUAL "")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "configuring ${PROJECT} with ${ARGUMENTS} failed:\n${output}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "configuring ${PROJECT} with ${ARGUMENTS} succeeded; it must stop with "
                      "'${MESSAGE}':\n${output}")
endif()
string(REGEX REPLACE "[ \t\n]+" " " flat "${output}")
string(FIND "${flat}" "${MESSAGE}" at)
if(at LESS 0)
  message(FATAL_ERROR "configuring ${PROJECT} with ${ARGUMENTS} failed without saying "
                      "'${MESSAGE}':\n${output}")
endif()
message(STATUS "configuring stopped as it should, saying '${MESSAGE}'")
