# cmake -DPROJECT=<dir> -DMODE=<package|subdirectory> -DWORK=<dir> -DGENERATOR=<name>
#       -DCRC_OF_STDIN=<tool> [-DINSTALL_FROM=<imgseal build>] [-DARGUMENTS=<|-separated list>]
#       -P consumer_builds.cmake
#
# The firmware project PROJECT (cmake_consumer/), as .ci/steps/consumer.sh
# builds it in its main case: copied into WORK/src, configured with MODE and
# ARGUMENTS, and built in WORK/build. With INSTALL_FROM, that build of
# imgseal is installed into WORK/prefix first and named in CMAKE_PREFIX_PATH.
# The image's own target makes its payload first; after a whole build every
# image the project makes is one of those its expected-images-<config>.txt
# names, and each holds the header that file gives it, its CRC from
# CRC_OF_STDIN (the tests' reference table, no code of the tool's), then its
# payload; a second build runs neither the payload step nor the tool.
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
file(REMOVE_RECURSE "${WORK}")
file(COPY "${PROJECT}/" DESTINATION "${WORK}/src")
set(src "${WORK}/src")
set(build "${WORK}/build")

# run(<what> <command>...): the command's output in `output`; a failure stops
# the test with it.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

if(INSTALL_FROM)
  run("installing ${INSTALL_FROM} into ${WORK}/prefix" "${CMAKE_COMMAND}" --install "${INSTALL_FROM}"
      --prefix "${WORK}/prefix")
  list(APPEND ARGUMENTS "-DCMAKE_PREFIX_PATH=${WORK}/prefix")
endif()
run("configuring ${src} with ${ARGUMENTS}" "${CMAKE_COMMAND}" -S "${src}" -B "${build}" -G "${GENERATOR}"
    "-DIMGSEAL_CONSUMER_MODE=${MODE}" ${ARGUMENTS})

# The configuration built: a multi-config generator's first, or the build type.
file(STRINGS "${build}/CMakeCache.txt" types REGEX "^CMAKE_CONFIGURATION_TYPES:")
file(STRINGS "${build}/CMakeCache.txt" type REGEX "^CMAKE_BUILD_TYPE:")
set(config "")
if(types)
  string(REGEX REPLACE "^[^=]*=([^;]*).*" "\\1" config "${types}")
elseif(type)
  string(REGEX REPLACE "^[^=]*=" "" config "${type}")
endif()
set(build_config --config "${config}")
if(config STREQUAL "")
  set(build_config "")
endif()

# byte_hex(<out> <value>): the low byte of VALUE as two hex digits, as
# file(READ ... HEX) writes them.
function(byte_hex out value)
  math(EXPR byte "(${value}) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${byte}" 2 -1 byte)
  string(LENGTH "${byte}" length)
  if(length EQUAL 1)
    set(byte "0${byte}")
  endif()
  string(TOLOWER "${byte}" byte)
  set(${out} "${byte}" PARENT_SCOPE)
endfunction()

# The images the project makes for this configuration: `expected`, a list
# of <image>|<build id>|<payload>.
set(manifest "${build}/expected-images-${config}.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "the project wrote no ${manifest}")
endif()
file(STRINGS "${manifest}" lines)
set(expected "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^ ]+) ([^ ]+) (.+)$")
    message(FATAL_ERROR "${manifest} has a line that is no <image> <build id> <payload>: ${line}")
  endif()
  list(APPEND expected "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
endforeach()

# check_image(<entry of expected>): the image holds the build id, low byte
# first, then the payload's CRC by crc_of_stdin, low byte first, then the
# payload.
function(check_image entry)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 id)
  list(GET entry 2 payload)
  if(NOT EXISTS "${build}/${file}")
    message(FATAL_ERROR "the build made no ${file}")
  endif()
  execute_process(COMMAND "${CRC_OF_STDIN}" INPUT_FILE "${payload}" RESULT_VARIABLE status OUTPUT_VARIABLE crc)
  string(STRIP "${crc}" crc)
  if(NOT status EQUAL 0 OR NOT crc MATCHES "^[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$")
    message(FATAL_ERROR "${CRC_OF_STDIN} < ${payload} gave '${crc}', status ${status}")
  endif()
  byte_hex(id_low "${id}")
  byte_hex(id_high "(${id}) >> 8")
  byte_hex(crc_low "0x${crc}")
  byte_hex(crc_high "0x${crc} >> 8")
  file(READ "${payload}" payload_hex HEX)
  file(READ "${build}/${file}" got HEX)
  set(want "${id_low}${id_high}${crc_low}${crc_high}${payload_hex}")
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${file} holds\n  ${got}\nnot the image of ${payload} with build id ${id}:\n  ${want}")
  endif()
endfunction()

run("building the target firmware" "${CMAKE_COMMAND}" --build "${build}" --target firmware ${build_config})
foreach(entry IN LISTS expected)
  if(entry MATCHES "^images/firmware.img\\|")
    check_image("${entry}")
  endif()
endforeach()

run("building" "${CMAKE_COMMAND}" --build "${build}" ${build_config})
if(NOT output MATCHES "Written CRC")
  message(FATAL_ERROR "the build's output shows no seal, so a second build's can't be told apart:\n${output}")
endif()
# Every image in the build folder is one the manifests name (the tool's own
# build, in imgseal/ or _deps/, makes none).
file(GLOB_RECURSE made RELATIVE "${build}" "${build}/*.img")
list(FILTER made EXCLUDE REGEX "^(CMakeFiles|imgseal|_deps)/")
file(GLOB manifests "${build}/expected-images-*.txt")
set(named "")
foreach(other IN LISTS manifests)
  file(STRINGS "${other}" other_lines)
  foreach(line IN LISTS other_lines)
    string(REGEX REPLACE " .*" "" image "${line}")
    list(APPEND named "${image}")
  endforeach()
endforeach()
foreach(image IN LISTS made)
  list(FIND named "${image}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the build made ${image}, which no expected-images-*.txt names")
  endif()
endforeach()
foreach(entry IN LISTS expected)
  check_image("${entry}")
endforeach()

run("building again" "${CMAKE_COMMAND}" --build "${build}" ${build_config})
if(output MATCHES "Written CRC|Making the payload")
  message(FATAL_ERROR "a second build ran the payload step or the tool again:\n${output}")
endif()
list(LENGTH expected count)
get_filename_component(name "${WORK}" NAME)
message(STATUS "${name}: all ${count} images hold their exact bytes; a second build changes nothing")
