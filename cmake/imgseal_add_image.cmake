# imgseal_add_image(<name> PAYLOAD <file> BUILD_ID <id> [OUTPUT <file>]
#                   [DEPENDS <target-or-file>...])
#
# The seal step of a firmware build: a custom command that seals PAYLOAD
# into OUTPUT with imgseal::imgseal, and a target <name> in the default build
# that owns OUTPUT.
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
# another run is still writing it. For the same reason the image itself is
# no rule's OUTPUT but a by-product (of its own target under Make, of the
# seal's rule under Ninja), which every rule that reads it waits for.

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
  # A payload that no rule names but that a target of this directory writes
  # (a POST_BUILD step), named in DEPENDS, is declared a by-product of the
  # driver, or Ninja stops a clean build on a missing input with no rule to
  # make it. Never one that a target of another directory makes: that
  # directory's rule or by-product it is. Only under this directory's build
  # folder: a by-product is removed by a clean. A payload with a generator
  # expression is a source, or a rule's OUTPUT or BYPRODUCTS, which
  # GENERATED does not tell yet; one that names a target is written by a
  # POST_BUILD step of one that DEPENDS names, and can't be a rule's.
  set(ours FALSE)
  set(theirs FALSE)
  foreach(item IN LISTS needs)
    if(TARGET "${item}")
      get_target_property(item_dir "${item}" BINARY_DIR)
      if(item_dir STREQUAL CMAKE_CURRENT_BINARY_DIR)
        set(ours TRUE)
      else()
        set(theirs TRUE)
      endif()
    endif()
  endforeach()
  set(byproduct FALSE)
  if(NOT payload MATCHES [[\$<]] AND ours AND NOT theirs)
    get_source_file_property(generated "${payload}" GENERATED)
    file(RELATIVE_PATH below_build "${CMAKE_CURRENT_BINARY_DIR}" "${payload}")
    if(NOT generated AND NOT below_build MATCHES "^\\.\\./")
      set(byproduct TRUE)
    endif()
  endif()
  # Under Ninja, when every target that writes the payload is a program or
  # a library, the payload is declared by a rule rather than by a command
  # of the driver, which would run every build: the rule depends on those
  # targets' files, so it runs after a link, and Ninja then reads the
  # payload's time stamp again, as it does a by-product's. A utility
  # target runs every build anyway, and a rule has no file of it to follow.
  set(writers "")
  set(linked_writers TRUE)
  foreach(item IN LISTS needs)
    if(TARGET "${item}")
      list(APPEND writers "${item}")
      get_target_property(type "${item}" TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
        set(linked_writers FALSE)
      endif()
    endif()
  endforeach()
  if(payload MATCHES [[\$<TARGET_]])
    add_custom_target(${driver})
  elseif(byproduct AND linked_writers AND CMAKE_GENERATOR MATCHES "Ninja")
    set(declared "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/imgseal/${driver}.written")
    add_custom_command(
      OUTPUT "${declared}"
      BYPRODUCTS "${payload}"
      COMMAND "${CMAKE_COMMAND}" -E touch "${declared}"
      DEPENDS ${writers}
      VERBATIM)
    add_custom_target(${driver} DEPENDS "${declared}")
  elseif(byproduct)
    add_custom_target(${driver} COMMAND "${CMAKE_COMMAND}" -E true BYPRODUCTS "${payload}" VERBATIM)
  else()
    add_custom_target(${driver} DEPENDS "${payload}")
  endif()
endfunction()

# Called at the end of the top-level directory, once every target is
# defined: the driver depends on the targets that its images' DEPENDS name,
# from any directory, defined before or after the images.
function(_imgseal_add_driver_dependencies driver)
  get_property(needs GLOBAL PROPERTY _imgseal_needs_${driver})
  foreach(item IN LISTS needs)
    if(TARGET "${item}")
      add_dependencies(${driver} "${item}")
    endif()
  endforeach()
endfunction()

# Stops the configure if a keyword of the call is given twice:
# cmake_parse_arguments() would keep the last value without a word.
function(_imgseal_refuse_repeats name)
  foreach(keyword IN ITEMS PAYLOAD BUILD_ID OUTPUT DEPENDS)
    set(count 0)
    foreach(argument IN LISTS ARGN)
      if(argument STREQUAL keyword)
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(count GREATER 1)
      message(FATAL_ERROR "imgseal_add_image(${name}): ${keyword} is given ${count} times: give it once")
    endif()
  endforeach()
endfunction()

# Sets out_var to the full path of a relative PAYLOAD as add_custom_command()
# takes a relative name in DEPENDS: the file of that name in the source
# folder if there is one, otherwise the file of that name in the binary
# folder, as another rule's OUTPUT usually is.
function(_imgseal_payload_path path out_var)
  if(path MATCHES [[\$<]] OR IS_ABSOLUTE "${path}" OR EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    _imgseal_full_path("${path}" "${CMAKE_CURRENT_SOURCE_DIR}" full)
  else()
    _imgseal_full_path("${path}" "${CMAKE_CURRENT_BINARY_DIR}" full)
  endif()
  set(${out_var} "${full}" PARENT_SCOPE)
endfunction()

# Stops the configure if output is the OUTPUT of an earlier call, from this
# directory or another, or this call's own payload; then records it. Two
# rules writing one file would give one image or the other from one build to
# the next, and an image sealed over its payload would seal nothing.
function(_imgseal_claim_output name output payload)
  if(output STREQUAL payload)
    message(FATAL_ERROR "imgseal_add_image(${name}): OUTPUT \"${output}\" is the PAYLOAD: "
                        "the image would be written over the file it seals")
  endif()
  string(SHA1 key "${output}")
  get_property(owner GLOBAL PROPERTY _imgseal_output_${key})
  if(owner)
    list(GET owner 0 owner_name)
    list(GET owner 1 owner_dir)
    message(FATAL_ERROR "imgseal_add_image(${name}): OUTPUT \"${output}\" is already the OUTPUT of "
                        "imgseal_add_image(${owner_name}) in ${owner_dir}: give each image a file of its own")
  endif()
  set_property(GLOBAL PROPERTY _imgseal_output_${key} "${name}" "${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

function(imgseal_add_image name)
  _imgseal_refuse_repeats(${name} ${ARGN})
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

  _imgseal_payload_path("${arg_PAYLOAD}" payload)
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

  _imgseal_claim_output(${name} "${output}" "${payload}")

  # The image belongs to its target <name> alone, as a by-product of it, and
  # the seal's own rule writes a stamp in a folder of ours. A rule in this
  # directory that reads the image (DEPENDS on its file) then waits for
  # <name> and runs no seal of its own: were the image a rule's OUTPUT,
  # Makefile generators would copy that rule into every target that reads
  # it, and under make -j one copy would seal the image again, its header
  # still the placeholder, while another target's rule reads it. The stamp
  # is written once the tool has succeeded, so a seal cut short, even by
  # SIGKILL, runs again in the next build. A stamp per configuration where
  # the image has one.
  if(output MATCHES [[\$<CONFIG]])
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/imgseal/${name}-$<CONFIG>.sealed")
  else()
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/imgseal/${name}.sealed")
  endif()
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/imgseal")
  # DEPENDS on the tool's target builds it first and, for the built and the
  # imported tool alike, makes its file an input, so a rebuilt or reinstalled
  # tool seals the image again. make_directory: OUTPUT may name a folder
  # that does not exist yet. On failure the tool removes the half-written
  # image, so the next build tries again.
  set(seal "$<TARGET_FILE:imgseal::imgseal>" "${payload}" "${build_id}" "${output}")
  #
  # Ninja keeps one rule for a file however many targets read it, so there
  # the image is a by-product of the seal's rule: Ninja runs a rule again
  # when one of its outputs is missing, and a no-op build has no work. Make
  # copies rules, so there the target's own command seals again an image
  # removed since its seal; Make runs a target's command every build, and
  # that one does nothing else.
  set(rule_image "")
  set(target_seal COMMAND sh -c [[test -e "$0" || exec "$@"]] "${output}" ${seal} BYPRODUCTS "${output}")
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(rule_image BYPRODUCTS "${output}")
    set(target_seal "")
  endif()
  add_custom_command(
    OUTPUT "${stamp}"
    ${rule_image}
    ${make_output_dir}
    COMMAND ${seal}
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${payload_input} imgseal::imgseal ${arg_DEPENDS}
    COMMENT "Sealing ${arg_OUTPUT} (build id ${arg_BUILD_ID})"
    VERBATIM)
  add_custom_target(${name} ALL
    ${target_seal}
    DEPENDS "${stamp}"
    VERBATIM)
  # A tool built for the host under a cross toolchain is an imported
  # executable whose build is a target of its own.
  get_target_property(tool_build imgseal::imgseal IMGSEAL_BUILT_BY)
  if(tool_build)
    add_dependencies(${name} ${tool_build})
  endif()

  _imgseal_payload_driver("${payload}" driver)
  set_property(GLOBAL APPEND PROPERTY _imgseal_needs_${driver} ${arg_DEPENDS})
  get_property(driver_planned GLOBAL PROPERTY _imgseal_planned_${driver})
  if(NOT driver_planned)
    set_property(GLOBAL PROPERTY _imgseal_planned_${driver} ON)
    # A deferred call reads variables when it runs: the values go in now.
    # The driver is made at the end of this directory, its dependencies at
    # the end of the top-level one, which comes later or, for this very
    # directory, is scheduled after it.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _imgseal_add_payload_driver [==[${payload}]==] ${driver})")
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [==[${CMAKE_SOURCE_DIR}]==] CALL _imgseal_add_driver_dependencies ${driver})")
  endif()
  add_dependencies(${name} ${driver})
endfunction()

cmake_policy(POP)
