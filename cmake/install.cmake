# Install rules and the Debian package, included by the top-level
# CMakeLists.txt when IMGSEAL_INSTALL is on. `cmake --install` and the .deb
# hold the same files: the files README.md's Installing section lists, which
# .ci/steps/package.sh checks.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(imgseal_doc_dir "${PROJECT_BINARY_DIR}/doc")

install(TARGETS imgseal EXPORT imgsealTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---------------------------------------------------------------------------
# The man page and the changelog, compressed as Debian wants them. gzip -n
# leaves the name and time stamp out of the header, so the same text always
# gives the same bytes.
find_program(IMGSEAL_GZIP gzip REQUIRED)
set(imgseal_gzipped "")
foreach(source IN ITEMS man/imgseal.1 packaging/changelog)
  get_filename_component(file_name "${source}" NAME)
  set(copy "${imgseal_doc_dir}/${file_name}")
  add_custom_command(
    OUTPUT "${copy}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/${source}" "${copy}"
    COMMAND "${IMGSEAL_GZIP}" -9nf "${copy}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${source}"
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND imgseal_gzipped "${copy}.gz")
endforeach()
add_custom_target(imgseal_docs ALL DEPENDS ${imgseal_gzipped})

install(FILES "${imgseal_doc_dir}/imgseal.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file in Debian's machine-readable format, made from LICENSE
# so the licence text lives in one place. Debian calls MIT "Expat"; its text
# is a paragraph of lines indented by one space, blank lines written " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
if(NOT license MATCHES "Copyright \\(c\\) ([^\n]+)")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c) ...' line")
endif()
set(IMGSEAL_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" start)
if(start LESS 0)
  message(FATAL_ERROR "LICENSE lacks the MIT permission text")
endif()
string(SUBSTRING "${license}" ${start} -1 license)
string(STRIP "${license}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(IMGSEAL_LICENSE_TEXT " ${license}")
configure_file(packaging/copyright.in "${imgseal_doc_dir}/copyright" @ONLY)

install(FILES "${imgseal_doc_dir}/copyright" "${imgseal_doc_dir}/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------------------
# The CMake package: find_package(imgseal 1.0) gives the imported executable
# imgseal::imgseal and imgseal_add_image().
# lib/cmake/imgseal under every prefix, never GNUInstallDirs' LIBDIR: under
# the prefix /usr that is lib/<triplet>, which find_package() searches only
# for a target with that library architecture, so a bare-metal build would
# not find the host tool in a build root. The .deb has the same folder.
set(imgseal_config_dir lib/cmake/imgseal)
install(EXPORT imgsealTargets NAMESPACE imgseal:: DESTINATION ${imgseal_config_dir})
configure_package_config_file(cmake/imgsealConfig.cmake.in "${PROJECT_BINARY_DIR}/imgsealConfig.cmake"
                              INSTALL_DESTINATION ${imgseal_config_dir})
# ARCH_INDEPENDENT: the tool runs on the build machine, so a firmware
# project whose compiler targets a 32-bit device may still use a 64-bit
# build of it. What does matter, that the tool runs on the build machine,
# imgsealConfigVersion.cmake.in checks.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/imgsealBasicConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
file(RELATIVE_PATH imgseal_tool_from_config "/${imgseal_config_dir}" "/${CMAKE_INSTALL_BINDIR}/imgseal")
configure_file(cmake/imgsealConfigVersion.cmake.in "${PROJECT_BINARY_DIR}/imgsealConfigVersion.cmake" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/imgsealConfig.cmake" "${PROJECT_BINARY_DIR}/imgsealConfigVersion.cmake"
              "${PROJECT_BINARY_DIR}/imgsealBasicConfigVersion.cmake"
              cmake/imgseal_add_image.cmake
        DESTINATION ${imgseal_config_dir})

# ---------------------------------------------------------------------------
# `cpack -G DEB` in the build folder makes imgseal_<version>_<arch>.deb, for
# the Debian architecture the compiler targets, the same bytes from the same
# source wherever and whenever it is built.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imgseal)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[imgseal writes an image for a device's loader: a four-byte header holding
a 16-bit build id and the CRC-16/MCRF4XX of the payload, followed by the
payload byte for byte. Every read, write and close is checked, and a
half-written image is removed after a failure, so a build can trust the
exit status. A CMake package with imgseal_add_image() adds the seal step to
a firmware build.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "imgseal maintainers <imgseal@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends: from the binary's shared libraries (needs dpkg-shlibdeps and file)
# when the target is the build machine's architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The time stamp, Architecture and Depends are settled once the files are
# staged (packaging/deb_fields.cmake), from what it is given here: the
# source tree, and the compiler's target as a multiarch triplet, with the
# flags that choose it (-m32, a clang --target).
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb_fields.cmake")
# And the .deb's own ar headers are made the same for everyone, then checked.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb_members.cmake")
set(CPACK_IMGSEAL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_IMGSEAL_BINDIR "${CMAKE_INSTALL_BINDIR}")
if(CMAKE_READELF)
  set(CPACK_IMGSEAL_READELF "${CMAKE_READELF}")
else()
  set(CPACK_IMGSEAL_READELF readelf)
endif()
separate_arguments(imgseal_target_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND imgseal_target_flags "--target=${CMAKE_CXX_COMPILER_TARGET}")
endif()
foreach(option IN ITEMS -print-multiarch -dumpmachine)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_ARG1} ${imgseal_target_flags} ${option}
                  OUTPUT_VARIABLE CPACK_IMGSEAL_TARGET_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND CPACK_IMGSEAL_TARGET_MULTIARCH)
    break()
  endif()
  set(CPACK_IMGSEAL_TARGET_MULTIARCH "")
endforeach()
include("${PROJECT_SOURCE_DIR}/packaging/tarball.cmake")
include(CPack)
