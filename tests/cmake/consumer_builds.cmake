# cmake -DPROJECT=<dir> -DMODE=<package|subdirectory> -DWORK=<dir> -DGENERATOR=<name>
#       [-DINSTALL_FROM=<imgseal build>] [-DARGUMENTS=<|-separated list>] -P consumer_builds.cmake
#
# The firmware project PROJECT (cmake_consumer/), as .ci/consumer.sh builds
# it in its main case: copied into WORK/src, configured with MODE and
# ARGUMENTS, and built in WORK/build. With INSTALL_FROM, that build of
# imgseal is installed into WORK/prefix first and named in CMAKE_PREFIX_PATH.
# The image's own target makes its payload first; after a whole build every
# image holds what the tool the project found writes for firmware.txt and
# the image's build id; a second build runs neither the payload step nor the
# tool.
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
file(READ "${build}/tool-path.txt" tool)

# check_image(<file> <build id>): FILE in the build folder is the image of
# firmware.txt with that build id, cut to 16 bits as imgseal_add_image() cuts it.
function(check_image file id)
  math(EXPR id "${id} & 0xFFFF")
  set(expected "${WORK}/expected.img")
  run("${tool} firmware.txt ${id}" "${tool}" "${src}/firmware.txt" "${id}" "${expected}")
  if(NOT EXISTS "${build}/${file}")
    message(FATAL_ERROR "the build made no ${file}")
  endif()
  file(SHA256 "${expected}" want)
  file(SHA256 "${build}/${file}" got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${file} is not the image of firmware.txt with build id ${id}")
  endif()
endfunction()

run("building the target firmware" "${CMAKE_COMMAND}" --build "${build}" --target firmware)
check_image(images/firmware.img 258)

# Each sealed from a copy of firmware.txt (cmake_consumer/CMakeLists.txt).
set(images images/firmware.img:258 firmware_hex.img:258 firmware_max.img:65535 firmware_min.img:-32768
           sample.img:-1 genex.img:-2 post_build.img:3 byproduct.img:4)
run("building" "${CMAKE_COMMAND}" --build "${build}")
if(NOT output MATCHES "Written CRC")
  message(FATAL_ERROR "the build's output shows no seal, so a second build's can't be told apart:\n${output}")
endif()
foreach(entry IN LISTS images)
  string(REGEX MATCH "^[^:]*" file "${entry}")
  string(REGEX MATCH "[^:]*$" id "${entry}")
  check_image("${file}" "${id}")
endforeach()

run("building again" "${CMAKE_COMMAND}" --build "${build}")
if(output MATCHES "Written CRC|Making the payload")
  message(FATAL_ERROR "a second build ran the payload step or the tool again:\n${output}")
endif()
list(LENGTH images count)
message(STATUS "${MODE}: all ${count} images hold their exact bytes; a second build changes nothing")
