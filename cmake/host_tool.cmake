# Under another project's cross toolchain the tool must still run on the
# build host, so this tree is built once more, apart, as an external project
# with the host's C++ compiler, and imgseal::imgseal is that build's binary.
# The host build is top level there: Release and hardened as usual, and none
# of the firmware project's flags or toolchain reach it, nor the CXXFLAGS and
# LDFLAGS of the environment, which such a build means for the target.
#
# IMGSEAL_HOST_CXX names the host compiler; by default the first c++, g++ or
# clang++ on the host's PATH, never one from the target's tree.
find_program(IMGSEAL_HOST_CXX NAMES c++ g++ clang++ NO_CMAKE_FIND_ROOT_PATH
             DOC "The build host's C++ compiler, for the imgseal tool the build runs")
if(NOT IMGSEAL_HOST_CXX OR NOT EXISTS "${IMGSEAL_HOST_CXX}" OR IS_DIRECTORY "${IMGSEAL_HOST_CXX}")
  message(FATAL_ERROR
          "imgseal: this project is cross-compiled, so the imgseal tool is built for the build host, "
          "but no host C++ compiler was found (IMGSEAL_HOST_CXX is '${IMGSEAL_HOST_CXX}'). "
          "Install one (on Debian: apt-get install g++), or name it with -DIMGSEAL_HOST_CXX=<path>. "
          "Or install imgseal (its Debian package, or cmake --install of a native build) and use "
          "find_package(imgseal) instead of this source tree; with a toolchain file that keeps packages "
          "to the target's tree, name the install with -Dimgseal_DIR=<prefix>/lib/cmake/imgseal.")
endif()

include(ExternalProject)
set(imgseal_host_binary_dir "${PROJECT_BINARY_DIR}/host")
set(imgseal_host_tool "${imgseal_host_binary_dir}/imgseal${CMAKE_HOST_EXECUTABLE_SUFFIX}")
# BUILD_ALWAYS: the inner build is what knows whether a source changed; it
# relinks the tool only then, and only then are the images sealed again.
ExternalProject_Add(imgseal_host_build
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${imgseal_host_binary_dir}"
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${IMGSEAL_HOST_CXX} -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS=
             -DIMGSEAL_INSTALL=OFF -DIMGSEAL_HARDENING=${IMGSEAL_HARDENING}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${imgseal_host_tool}"
  INSTALL_COMMAND ""
  EXCLUDE_FROM_ALL ON)

add_executable(imgseal::imgseal IMPORTED GLOBAL)
set_target_properties(imgseal::imgseal PROPERTIES IMPORTED_LOCATION "${imgseal_host_tool}")
# Read by imgseal_add_image(): an imported target has no build of its own to
# wait for, so each image depends on this one.
set_property(TARGET imgseal::imgseal PROPERTY IMGSEAL_BUILT_BY imgseal_host_build)
