# cmake -DPROJECT=<dir> -DARGUMENTS=<|-separated list> -DMESSAGE=<text> -DWORK=<dir>
#       -DGENERATOR=<name> -DMAKE_PROGRAM=<its tool> [-DINSTALL_FROM=<imgseal build>]
#       [-DFOREIGN=<alone|first>]
#       -P expect_configure.cmake
#
# Configures PROJECT in WORK/build with ARGUMENTS. An empty MESSAGE asks for a
# success; otherwise the configure must fail and say MESSAGE (CMake's line
# wrapping aside). "%<" in MESSAGE stands for "$<", which add_test would
# evaluate. With INSTALL_FROM, that build of imgseal is installed into
# WORK/prefix first and named in CMAKE_PREFIX_PATH. With FOREIGN, it is also
# installed into WORK/foreign with its tool made one for another machine, as
# a target's root file system holds it; that prefix is named alone, or first.
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
string(REPLACE "%<" "$<" MESSAGE "${MESSAGE}")
file(REMOVE_RECURSE "${WORK}")
function(install_into prefix)
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${INSTALL_FROM}" --prefix "${prefix}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing ${INSTALL_FROM} into ${prefix} failed:\n${output}")
  endif()
endfunction()
if(INSTALL_FROM)
  install_into("${WORK}/prefix")
  set(prefixes "${WORK}/prefix")
  if(FOREIGN)
    install_into("${WORK}/foreign")
    # An ELF header the kernel refuses to run (ENOEXEC), where the shell then
    # takes the file for a script and stops on it, as with an aarch64 tool.
    string(ASCII 127 elf_magic)
    file(WRITE "${WORK}/foreign/bin/imgseal" "${elf_magic}ELF (the imgseal of another machine)\n")
    if(FOREIGN STREQUAL "alone")
      set(prefixes "${WORK}/foreign")
    else()
      set(prefixes "${WORK}/foreign" "${WORK}/prefix")
    endif()
  endif()
  string(REPLACE ";" "\\;" prefixes "${prefixes}")
  list(APPEND ARGUMENTS "-DCMAKE_PREFIX_PATH=${prefixes}")
  # Only these prefixes: an imgseal installed on this machine (the Debian
  # package) would otherwise be found once they decline. The build tool is
  # then named, as the system's paths no longer find it.
  list(APPEND ARGUMENTS "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
       -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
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
