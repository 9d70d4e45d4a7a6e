# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the
# tarball's name and layout. <arch> is the first word of the compiler's
# target triplet (x86_64, aarch64), so a tree configured with a toolchain
# file of cmake/toolchains/ names its target. The files sit under the top
# folder as under an install prefix, not under the .deb's /usr.
if(CPACK_GENERATOR STREQUAL "TGZ")
  string(REGEX MATCH "^[^-]+" imgseal_arch "${CPACK_IMGSEAL_TARGET_MULTIARCH}")
  if(NOT imgseal_arch)
    message(FATAL_ERROR "No target architecture for the tarball's name: the compiler "
                        "gave no target triplet")
  endif()
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-Linux-${imgseal_arch}")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
