# Run by cpack (CPACK_POST_BUILD_SCRIPTS) on the tarball it has written. Its
# archive writer takes the staged files in the order the file system lists
# them, which differs from one file system to another; so the tarball is
# written again from the same staged files with GNU tar, in name order,
# root's, dated SOURCE_DATE_EPOCH (tarball_files.cmake set it), and gzip -n,
# which leaves the name and time out of the header.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()

get_filename_component(staged_parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
foreach(tarball IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND tar --sort=name --format=gnu --owner=root:0 --group=root:0
            "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${staged_parent}" -cf - "${top}"
    COMMAND gzip -9n
    OUTPUT_FILE "${tarball}.new"
    RESULTS_VARIABLE statuses)
  if(NOT statuses STREQUAL "0;0")
    message(FATAL_ERROR "GNU tar and gzip could not write ${tarball} (status ${statuses})")
  endif()
  file(RENAME "${tarball}.new" "${tarball}")
  message(STATUS "imgseal: ${tarball} written in name order, dated $ENV{SOURCE_DATE_EPOCH}, root's")
endforeach()
