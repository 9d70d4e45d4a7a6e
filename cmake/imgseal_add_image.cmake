# imgseal_add_image(<name> PAYLOAD <file> BUILD_ID <id> [OUTPUT <file>])
#
# Adds a custom command that seals PAYLOAD into the image OUTPUT with
# imgseal::imgseal, and a target <name> that builds it. Included by the
# source tree (add_subdirectory, FetchContent) and by the installed package
# config (find_package), so both see the same function; imgseal::imgseal is
# an alias of the built tool in the first case and an imported executable in
# the second.
#
# - PAYLOAD: a relative path is taken from CMAKE_CURRENT_SOURCE_DIR, like any
#   input file. A payload made by another custom command (an objcopy -O
#   binary step) is named by its full path, normally under
#   CMAKE_CURRENT_BINARY_DIR; when that command is in the same directory,
#   building <name> runs it first.
# - BUILD_ID: passed to the tool as it stands, so a value computed at
#   configure time works; the tool reads it like atoi.
# - OUTPUT: a relative path is taken from CMAKE_CURRENT_BINARY_DIR, like the
#   OUTPUT of add_custom_command. Default: ${CMAKE_CURRENT_BINARY_DIR}/<name>.img.
#
# <name> is part of the default build (ALL): the image is what a firmware
# build is run for, just as its executables are.

# Functions are global in CMake, so a second include (find_package after
# add_subdirectory, or from two directories) only redefines the same thing.
function(imgseal_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PAYLOAD;BUILD_ID;OUTPUT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imgseal_add_image(${name}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # An empty value is refused too: it is what an unset variable gives, and
  # the tool would take it as build id 0 without a word.
  foreach(keyword IN ITEMS PAYLOAD BUILD_ID)
    if(NOT DEFINED arg_${keyword} OR arg_${keyword} STREQUAL "")
      message(FATAL_ERROR "imgseal_add_image(${name}): ${keyword} needs a value")
    endif()
  endforeach()
  if("OUTPUT" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "imgseal_add_image(${name}): OUTPUT needs a value")
  endif()
  if(NOT TARGET imgseal::imgseal)
    message(FATAL_ERROR "imgseal_add_image(${name}): no imgseal::imgseal target; "
                        "use find_package(imgseal) or add the imgseal source tree first")
  endif()

  get_filename_component(payload "${arg_PAYLOAD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT DEFINED arg_OUTPUT)
    set(arg_OUTPUT "${name}.img")
  endif()
  get_filename_component(output "${arg_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(output_dir "${output}" DIRECTORY)

  # DEPENDS on the tool's target builds it first and, for the built and the
  # imported tool alike, makes its file an input, so a rebuilt or reinstalled
  # tool seals the image again. make_directory: OUTPUT may name a folder
  # that does not exist yet. On failure the tool removes the half-written
  # image, so the next build tries again.
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND "$<TARGET_FILE:imgseal::imgseal>" "${payload}" "${arg_BUILD_ID}" "${output}"
    DEPENDS "${payload}" imgseal::imgseal
    COMMENT "Sealing ${arg_OUTPUT} (build id ${arg_BUILD_ID})"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
