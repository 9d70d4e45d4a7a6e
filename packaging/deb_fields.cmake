# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) once the package's files are staged
# and before the .deb is written: what the package says about itself that
# only the built tree can tell.
#
# - The time stamp of every archive member and tar entry
#   (source_date_epoch.cmake). With CPack's fixed owners and sorted entries,
#   the same source then gives the same .deb from any folder at any time.
# - The folders' permissions: staging makes them with the umask of whoever
#   runs cpack (drwx------ under umask 077), and the package would carry it.
# - Architecture: the Debian architecture of the compiler's target, so a
#   cross-compiled tree packages for its target.
# - Depends: dpkg-shlibdeps for the build machine's own architecture; for
#   another, worked out from the staged binary (libc_depends.cmake), since
#   the target's libc is not installed to be inspected.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(imgseal_run variable)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${variable} "${output}" PARENT_SCOPE)
  else()
    set(${variable} "" PARENT_SCOPE)
  endif()
endfunction()

# ---------------------------------------------------------------------------
# The time stamp.
include("${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake")

# ---------------------------------------------------------------------------
# The folders, as the files already are, whatever the umask.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

# ---------------------------------------------------------------------------
# Architecture and Depends. An architecture the user gave stands.
imgseal_run(build_architecture dpkg --print-architecture)
if(NOT build_architecture)
  message(FATAL_ERROR "dpkg --print-architecture failed: the package needs Debian's dpkg")
endif()
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CPACK_IMGSEAL_TARGET_MULTIARCH)
    # dpkg-architecture warns that CC targets the build machine; only the
    # answer counts.
    imgseal_run(CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                dpkg-architecture "-t${CPACK_IMGSEAL_TARGET_MULTIARCH}" -q DEB_HOST_ARCH)
  endif()
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "No Debian architecture for the compiler's target "
                        "'${CPACK_IMGSEAL_TARGET_MULTIARCH}' (dpkg-architecture, from dpkg-dev): "
                        "configure with -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE=<arch>")
  endif()
endif()

if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE STREQUAL build_architecture)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  message(STATUS "imgseal: package for ${build_architecture}, Depends from dpkg-shlibdeps")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  include("${CMAKE_CURRENT_LIST_DIR}/libc_depends.cmake")
  set(binary "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_IMGSEAL_BINDIR}/imgseal")
  imgseal_libc_depends("${CPACK_IMGSEAL_READELF}" "${binary}" CPACK_DEBIAN_PACKAGE_DEPENDS)
  message(STATUS "imgseal: package for ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} built on "
                 "${build_architecture}, Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
