# In another project's build, find_package(imgseal) finds this tree, so the
# same find_package line works either way and an incompatible version is
# refused as by an install. CMake 3.24 and later read the redirect folder
# first; before that, imgseal_DIR names a folder of this tree's own.
if(imgseal_is_top_level)
  return()
endif()
include(CMakePackageConfigHelpers)
if(DEFINED CMAKE_FIND_PACKAGE_REDIRECTS_DIR)
  set(imgseal_package_dir "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}")
else()
  set(imgseal_package_dir "${PROJECT_BINARY_DIR}/package")
  set(imgseal_DIR "${imgseal_package_dir}" CACHE PATH "The imgseal package: this source tree's build" FORCE)
endif()
file(WRITE "${imgseal_package_dir}/imgseal-config.cmake"
     "# imgseal is built in this tree; imgseal::imgseal and imgseal_add_image() are defined.\n")
write_basic_package_version_file("${imgseal_package_dir}/imgseal-config-version.cmake"
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
