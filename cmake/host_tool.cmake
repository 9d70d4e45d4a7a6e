# Under another project's cross toolchain the tool must still run on the
# build host, so this tree is built once more, apart, with the host's C++
# compiler, in host/ under this tree's build folder, and imgseal::imgseal is
# that build's binary. The host build is top level there: Release and
# hardened as usual, and none of the firmware project's flags or toolchain
# reach it, from its cache or from the environment.
#
# IMGSEAL_HOST_CXX names the host compiler, by its path or, as compilers are
# named, by a bare name looked up on PATH (clang++); by default the first
# c++, g++ or clang++ on the host's PATH, never one from the target's tree.
# A bare name is looked up before find_program() sees it, which would take a
# value given without a type for a path from the current folder; one not
# found stays as given, so that the next configure looks for it again.
# PATH alone is searched: CMAKE_PREFIX_PATH, CMAKE_PROGRAM_PATH (cache or
# environment) and the find root name the target's tree in an SDK set-up,
# whose usr/bin/c++ does not run here.
set(imgseal_on_path_alone NO_DEFAULT_PATH PATHS ENV PATH NO_CMAKE_FIND_ROOT_PATH)
set(imgseal_host_cxx_doc "The build host's C++ compiler, for the imgseal tool the build runs: a path or a name on PATH")
if(DEFINED CACHE{IMGSEAL_HOST_CXX} AND NOT "$CACHE{IMGSEAL_HOST_CXX}" MATCHES "/|-NOTFOUND$|^$")
  set(imgseal_host_cxx_name "$CACHE{IMGSEAL_HOST_CXX}")
  unset(IMGSEAL_HOST_CXX CACHE)
  find_program(IMGSEAL_HOST_CXX NAMES "${imgseal_host_cxx_name}" ${imgseal_on_path_alone} DOC "${imgseal_host_cxx_doc}")
  if(NOT IMGSEAL_HOST_CXX)
    set(IMGSEAL_HOST_CXX "${imgseal_host_cxx_name}" CACHE FILEPATH "${imgseal_host_cxx_doc}" FORCE)
  endif()
else()
  find_program(IMGSEAL_HOST_CXX NAMES c++ g++ clang++ ${imgseal_on_path_alone} DOC "${imgseal_host_cxx_doc}")
endif()
set(imgseal_host_cxx "${IMGSEAL_HOST_CXX}")
if(NOT imgseal_host_cxx OR NOT EXISTS "${imgseal_host_cxx}" OR IS_DIRECTORY "${imgseal_host_cxx}")
  message(FATAL_ERROR
          "imgseal: this project is cross-compiled, so the imgseal tool is built for the build host, "
          "but no host C++ compiler was found (IMGSEAL_HOST_CXX is '${IMGSEAL_HOST_CXX}'). "
          "Install one (on Debian: apt-get install g++), or name it with -DIMGSEAL_HOST_CXX=<path or name on PATH>. "
          "Or install imgseal (its Debian package, or cmake --install of a native build) and use "
          "find_package(imgseal) instead of this source tree; with a toolchain file that keeps packages "
          "to the target's tree, name the install with -Dimgseal_DIR=<prefix>/lib/cmake/imgseal.")
endif()

# One Release build whatever the firmware project's generator and
# configurations: a multi-config generator would put the tool under
# host/<Config>/ and build it unoptimised for Debug, so the host build gets a
# single-config generator of the same family, with the same build program.
get_property(imgseal_outer_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(CMAKE_GENERATOR MATCHES "Ninja")
  set(imgseal_host_generator Ninja)
elseif(imgseal_outer_multi_config)
  set(imgseal_host_generator "Unix Makefiles")
else()
  set(imgseal_host_generator "${CMAKE_GENERATOR}")
endif()
set(imgseal_host_make_program "")
if(imgseal_host_generator STREQUAL CMAKE_GENERATOR OR imgseal_host_generator STREQUAL "Ninja")
  set(imgseal_host_make_program "set(CMAKE_MAKE_PROGRAM [==[${CMAKE_MAKE_PROGRAM}]==] CACHE FILEPATH \"\" FORCE)\n")
endif()

set(imgseal_host_binary_dir "${PROJECT_BINARY_DIR}/host")
set(imgseal_host_tool "${imgseal_host_binary_dir}/imgseal${CMAKE_HOST_EXECUTABLE_SUFFIX}")

# The host build's cache, given to its configure with -C; the generator is
# named here too, so that any change here configures it again. Written only
# when it changes. The firmware project's C++ compiler launcher (ccache) is
# the host build's too: it works for any compiler.
set(imgseal_host_settings "${PROJECT_BINARY_DIR}/imgseal-host-settings.cmake")
string(CONCAT imgseal_host_settings_text
  "# The host build of imgseal (${imgseal_host_generator}), configured from here by host_tool_configure.cmake.\n"
  "set(CMAKE_CXX_COMPILER [==[${imgseal_host_cxx}]==] CACHE FILEPATH \"\" FORCE)\n"
  "set(CMAKE_CXX_COMPILER_LAUNCHER [==[${CMAKE_CXX_COMPILER_LAUNCHER}]==] CACHE STRING \"\" FORCE)\n"
  "${imgseal_host_make_program}"
  "set(CMAKE_BUILD_TYPE Release CACHE STRING \"\" FORCE)\n"
  "set(CMAKE_CXX_FLAGS \"\" CACHE STRING \"\" FORCE)\n"
  "set(CMAKE_EXE_LINKER_FLAGS \"\" CACHE STRING \"\" FORCE)\n"
  "set(CMAKE_EXPORT_COMPILE_COMMANDS ON CACHE BOOL \"\" FORCE)\n"
  "set(IMGSEAL_INSTALL OFF CACHE BOOL \"\" FORCE)\n"
  "set(IMGSEAL_HARDENING [==[${IMGSEAL_HARDENING}]==] CACHE BOOL \"\" FORCE)\n")
file(WRITE "${imgseal_host_settings}.new" "${imgseal_host_settings_text}")
configure_file("${imgseal_host_settings}.new" "${imgseal_host_settings}" COPYONLY)
file(REMOVE "${imgseal_host_settings}.new")

# What CMake reads from the environment for the project it configures is
# meant for the firmware, as a CI image or an SDK's environment script sets
# it: a toolchain file, compilers and their flags, a generator, a build type
# or configurations, launchers, search prefixes. The host build's CMake runs
# without it, at configure and when its build runs CMake again. What says how
# to build (CMAKE_BUILD_PARALLEL_LEVEL, MAKEFLAGS, VERBOSE) passes.
set(imgseal_host_environment "${CMAKE_COMMAND}" -E env)
foreach(variable IN ITEMS
        CMAKE_TOOLCHAIN_FILE CC CXX CFLAGS CXXFLAGS LDFLAGS
        CMAKE_GENERATOR CMAKE_GENERATOR_INSTANCE CMAKE_GENERATOR_PLATFORM CMAKE_GENERATOR_TOOLSET
        CMAKE_BUILD_TYPE CMAKE_CONFIGURATION_TYPES CMAKE_EXPORT_COMPILE_COMMANDS
        CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_LINKER_LAUNCHER CMAKE_CXX_LINKER_LAUNCHER
        CMAKE_PREFIX_PATH CMAKE_PROGRAM_PATH CMAKE_LIBRARY_PATH CMAKE_INCLUDE_PATH
        CMAKE_FRAMEWORK_PATH CMAKE_APPBUNDLE_PATH)
  list(APPEND imgseal_host_environment "--unset=${variable}")
endforeach()

# Under a Makefile generator the host build is a recursive $(MAKE), so it
# shares the outer make's job slots.
if(imgseal_host_generator MATCHES "Makefiles" AND CMAKE_GENERATOR MATCHES "Makefiles")
  set(imgseal_host_build_command ${imgseal_host_environment} "$(MAKE)")
else()
  set(imgseal_host_build_command ${imgseal_host_environment} "${CMAKE_COMMAND}" --build .)
endif()
# Always run: the host build is what knows whether a source changed; it
# relinks the tool only then, and only then are the images sealed again.
# Nothing in it depends on the configuration, so a multi-config generator
# has one rule for it, run once however many configurations are built.
add_custom_target(imgseal_host_build
  COMMAND ${imgseal_host_environment} "${CMAKE_COMMAND}" "-DSETTINGS=${imgseal_host_settings}" "-DGENERATOR=${imgseal_host_generator}"
          "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DBINARY_DIR=${imgseal_host_binary_dir}"
          -P "${CMAKE_CURRENT_LIST_DIR}/host_tool_configure.cmake"
  COMMAND ${imgseal_host_build_command}
  WORKING_DIRECTORY "${imgseal_host_binary_dir}"
  BYPRODUCTS "${imgseal_host_tool}"
  COMMENT "Building imgseal for the build host"
  VERBATIM)
file(MAKE_DIRECTORY "${imgseal_host_binary_dir}")

add_executable(imgseal::imgseal IMPORTED GLOBAL)
set_target_properties(imgseal::imgseal PROPERTIES IMPORTED_LOCATION "${imgseal_host_tool}")
# Read by imgseal_add_image(): an imported target has no build of its own to
# wait for, so each image depends on this one.
set_property(TARGET imgseal::imgseal PROPERTY IMGSEAL_BUILT_BY imgseal_host_build)
