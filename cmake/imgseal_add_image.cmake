# imgseal_add_image(<name> PAYLOAD <file> BUILD_ID <id> [OUTPUT <file>]
#                   [DEPENDS <target-or-file>...])
#
# The seal step of a firmware build: a custom command that seals PAYLOAD
# into OUTPUT with imgseal::imgseal, and a target <name> in the default build.
# docs/cmake.md describes the function, its arguments and what the image
# depends on. Included by the source tree (add_subdirectory, FetchContent)
# and by the installed package config (find_package), so both see the same
# function.
#
# BUILD_ID is checked here because the tool reads its operand like C's atoi
# and would seal 0x0102 or v1.2 as build id 0 without a word.
#
# Every image of one payload depends on a single target that drives the
# payload's rule. Makefile generators otherwise run a custom command inside
# each target that lists its output, so several images of one objcopy payload
# would run objcopy at once under make -j, and one could seal the file while
# another run is still writing it.

# Functions are global in CMake, so a second include (find_package after
# add_subdirectory, or from two directories) only redefines the same thing.
# They run under the policies in force here: CMP0118 lets the driver see
# that a payload is made by a rule in another directory.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

# Sets out_var to id in decimal, or stops the configure naming it.
function(_imgseal_build_id_value name id out_var)
  if(id MATCHES [[\$<]])
    set(${out_var} "${id}" PARENT_SCOPE)
    return()
  endif()
  # Leading zeros are dropped before the length check, so that a long value
  # is refused here rather than overflowing math(EXPR).
  if(id MATCHES "^([+-]?)0*([0-9]+)$")
    set(digits "${CMAKE_MATCH_2}")
    set(number "${CMAKE_MATCH_1}${digits}")
    set(limit 5)
  elseif(id MATCHES "^0[xX]0*([0-9a-fA-F]+)$")
    set(digits "${CMAKE_MATCH_1}")
    set(number "0x${digits}")
    set(limit 4)
  else()
    message(FATAL_ERROR "imgseal_add_image(${name}): BUILD_ID \"${id}\" is not a decimal or 0x hexadecimal integer")
  endif()
  string(LENGTH "${digits}" length)
  if(length LESS_EQUAL limit)
    math(EXPR value "${number}" OUTPUT_FORMAT DECIMAL)
    if(value GREATER_EQUAL -32768 AND value LESS_EQUAL 65535)
      set(${out_var} "${value}" PARENT_SCOPE)
      return()
    endif()
  endif()
  message(FATAL_ERROR "imgseal_add_image(${name}): BUILD_ID \"${id}\" does not fit in 16 bits "
                      "(-32768 to 65535, or 0x0 to 0xFFFF)")
endfunction()

# Sets out_var to path as the custom command gets it. One that starts with a
# generator expression is known only at build time and passed on as it
# stands; another relative path is taken from base_dir, by joining the two
# when it holds an expression, which get_filename_component() could take
# apart.
function(_imgseal_full_path path base_dir out_var)
  if(path MATCHES [[^\$<]] OR (path MATCHES [[\$<]] AND IS_ABSOLUTE "${path}"))
    set(full "${path}")
  elseif(path MATCHES [[\$<]])
    set(full "${base_dir}/${path}")
  else()
    get_filename_component(full "${path}" ABSOLUTE BASE_DIR "${base_dir}")
  endif()
  set(${out_var} "${full}" PARENT_SCOPE)
endfunction()

# Sets out_var to the folder of path, or to "" when path's file name holds a
# generator expression with a "/" in it, which makes no sure cut.
function(_imgseal_folder path out_var)
  string(FIND "${path}" "/" slash REVERSE)
  set(folder "")
  if(slash GREATER 0)
    string(SUBSTRING "${path}" 0 ${slash} folder)
    string(REGEX MATCHALL [[\$<]] opened "${folder}")
    string(REGEX MATCHALL ">" closed "${folder}")
    list(LENGTH opened opened)
    list(LENGTH closed closed)
    if(NOT opened EQUAL closed)
      set(folder "")
    endif()
  elseif(slash EQUAL 0)
    set(folder "/")
  endif()
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()

# The name of the target that drives the rule of payload: from its path, so
# that every image of the same file finds the same target.
function(_imgseal_payload_driver payload out_var)
  get_filename_component(file_name "${payload}" NAME)
  string(MAKE_C_IDENTIFIER "${file_name}" file_name)
  string(SHA1 hash "${payload}")
  string(SUBSTRING "${hash}" 0 8 hash)
  set(${out_var} "imgseal_payload_${file_name}_${hash}" PARENT_SCOPE)
endfunction()

# Called at the end of the directory of the first image of payload, so that a
# rule or target defined after that call is seen too.
function(_imgseal_add_payload_driver payload driver)
  get_property(needs GLOBAL PROPERTY _imgseal_needs_${driver})
  set(targets "")
  foreach(item IN LISTS needs)
    if(TARGET "${item}")
      list(APPEND targets "${item}")
    endif()
  endforeach()
  # A payload that no rule names but that a target it depends on writes (a
  # POST_BUILD step) is declared a by-product of the driver, or Ninja stops a
  # clean build on a missing input with no rule to make it. Only under the
  # build folder: a by-product is removed by a clean. A payload with a
  # generator expression is a source, or a rule's OUTPUT or BYPRODUCTS,
  # which GENERATED does not tell yet; one that names a target is written
  # by a POST_BUILD step of one that DEPENDS names, and can't be a rule's.
  set(byproduct FALSE)
  if(NOT payload MATCHES [[\$<]])
    get_source_file_property(generated "${payload}" GENERATED)
    file(RELATIVE_PATH below_build "${CMAKE_BINARY_DIR}" "${payload}")
    if(NOT generated AND targets AND NOT below_build MATCHES "^\\.\\./")
      set(byproduct TRUE)
    endif()
  endif()
  if(payload MATCHES [[\$<TARGET_]])
    add_custom_target(${driver})
  elseif(byproduct)
    add_custom_target(${driver} COMMAND "${CMAKE_COMMAND}" -E true BYPRODUCTS "${payload}" VERBATIM)
  else()
    add_custom_target(${driver} DEPENDS "${payload}")
  endif()
  if(targets)
    add_dependencies(${driver} ${targets})
  endif()
endfunction()

function(imgseal_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PAYLOAD;BUILD_ID;OUTPUT" "DEPENDS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imgseal_add_image(${name}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # An empty value is refused like a missing one: it is what an unset
  # variable gives. Before CMake 3.31 a keyword followed by "" leaves its
  # variable unset, so OUTPUT, which may be left out, is looked for in the
  # arguments themselves.
  foreach(keyword IN ITEMS PAYLOAD BUILD_ID OUTPUT)
    if(keyword STREQUAL "OUTPUT" AND NOT "OUTPUT" IN_LIST ARGN)
      continue()
    endif()
    if(NOT DEFINED arg_${keyword} OR arg_${keyword} STREQUAL "")
      message(FATAL_ERROR "imgseal_add_image(${name}): ${keyword} needs a value")
    endif()
  endforeach()
  if("DEPENDS" IN_LIST arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "imgseal_add_image(${name}): DEPENDS needs a target or file")
  endif()
  if(NOT TARGET imgseal::imgseal)
    message(FATAL_ERROR "imgseal_add_image(${name}): no imgseal::imgseal target; "
                        "use find_package(imgseal) or add the imgseal source tree first")
  endif()
  _imgseal_build_id_value(${name} "${arg_BUILD_ID}" build_id)

  _imgseal_full_path("${arg_PAYLOAD}" "${CMAKE_CURRENT_SOURCE_DIR}" payload)
  # No rule can make a payload that names a target, so Ninja would stop on
  # it as a missing input; the image follows the file of the target whose
  # POST_BUILD step writes it.
  set(payload_input "${payload}")
  if(payload MATCHES [[\$<TARGET_]])
    if(NOT arg_DEPENDS)
      message(FATAL_ERROR "imgseal_add_image(${name}): PAYLOAD \"${arg_PAYLOAD}\" names a target, so only a "
                          "POST_BUILD step can write it: name that target in DEPENDS")
    endif()
    set(payload_input "")
  endif()
  if(NOT DEFINED arg_OUTPUT)
    set(arg_OUTPUT "${name}.img")
  endif()
  _imgseal_full_path("${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}" output)
  _imgseal_folder("${output}" output_dir)
  set(make_output_dir "")
  if(NOT output_dir STREQUAL "")
    set(make_output_dir COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}")
  endif()

  # DEPENDS on the tool's target builds it first and, for the built and the
  # imported tool alike, makes its file an input, so a rebuilt or reinstalled
  # tool seals the image again. make_directory: OUTPUT may name a folder
  # that does not exist yet. On failure the tool removes the half-written
  # image, so the next build tries again.
  add_custom_command(
    OUTPUT "${output}"
    ${make_output_dir}
    COMMAND "$<TARGET_FILE:imgseal::imgseal>" "${payload}" "${build_id}" "${output}"
    DEPENDS ${payload_input} imgseal::imgseal ${arg_DEPENDS}
    COMMENT "Sealing ${arg_OUTPUT} (build id ${arg_BUILD_ID})"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  # A tool built for the host under a cross toolchain is an imported
  # executable whose build is a target of its own.
  get_target_property(tool_build imgseal::imgseal IMGSEAL_BUILT_BY)
  if(tool_build)
    add_dependencies(${name} ${tool_build})
  endif()

  _imgseal_payload_driver("${payload}" driver)
  if(TARGET ${driver})
    # An image in a later directory: its driver is made already.
    foreach(item IN LISTS arg_DEPENDS)
      if(TARGET "${item}")
        add_dependencies(${driver} "${item}")
      endif()
    endforeach()
  else()
    set_property(GLOBAL APPEND PROPERTY _imgseal_needs_${driver} ${arg_DEPENDS})
    get_property(driver_planned GLOBAL PROPERTY _imgseal_planned_${driver})
    if(NOT driver_planned)
      set_property(GLOBAL PROPERTY _imgseal_planned_${driver} ON)
      # A deferred call reads variables when it runs: the values go in now.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _imgseal_add_payload_driver [==[${payload}]==] ${driver})")
    endif()
  endif()
  add_dependencies(${name} ${driver})
endfunction()

cmake_policy(POP)
