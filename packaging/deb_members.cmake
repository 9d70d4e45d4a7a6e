# Run by cpack (CPACK_POST_BUILD_SCRIPTS) on each .deb it has written.
#
# CPack gives the ar members of a .deb (debian-binary, control.tar.gz,
# data.tar.gz) the permissions of the files it made them from, so the bytes
# of the package would follow the umask of whoever runs cpack: rw------- under
# umask 077. dpkg-deb writes them as 100644, and so does this, in place. Then
# every member header is checked against what a reproducible .deb holds:
# the time stamp SOURCE_DATE_EPOCH (deb_fields.cmake set it), owner and group
# 0, mode 100644.
#
# An ar member header is 60 bytes of text: name (16), time stamp (12), owner
# (6), group (6), mode (8), size (10), "`\n"; members start on even offsets.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(imgseal_ar_field header offset length variable)
  string(SUBSTRING "${header}" ${offset} ${length} field)
  string(STRIP "${field}" field)
  set(${variable} "${field}" PARENT_SCOPE)
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${deb}" size)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  set(offset 8)
  set(members "")
  while(offset LESS size)
    file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    string(LENGTH "${header}" header_length)
    if(NOT header_length EQUAL 60 OR NOT header MATCHES "`\n$")
      message(FATAL_ERROR "${deb}: no ar member header at offset ${offset}")
    endif()
    imgseal_ar_field("${header}" 0 16 name)
    imgseal_ar_field("${header}" 40 8 mode)
    if(NOT mode STREQUAL "100644")
      math(EXPR mode_offset "${offset} + 40")
      execute_process(COMMAND printf "%-8s" 100644
                      COMMAND dd "of=${deb}" bs=1 seek=${mode_offset} conv=notrunc status=none
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${deb}: could not set the mode of member ${name}")
      endif()
      file(READ "${deb}" header OFFSET ${offset} LIMIT 60)
    endif()
    imgseal_ar_field("${header}" 16 12 time)
    imgseal_ar_field("${header}" 28 6 owner)
    imgseal_ar_field("${header}" 34 6 group)
    imgseal_ar_field("${header}" 40 8 mode)
    imgseal_ar_field("${header}" 48 10 length)
    if(NOT time STREQUAL "$ENV{SOURCE_DATE_EPOCH}" OR NOT owner STREQUAL "0" OR NOT group STREQUAL "0"
       OR NOT mode STREQUAL "100644" OR NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${deb}: member ${name} has time ${time}, owner ${owner}, group ${group}, "
                          "mode ${mode}; a reproducible package has $ENV{SOURCE_DATE_EPOCH}, 0, 0, 100644")
    endif()
    list(APPEND members "${name}")
    math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
  endwhile()
  list(JOIN members ", " members)
  message(STATUS "imgseal: ${deb} holds ${members}, each dated $ENV{SOURCE_DATE_EPOCH}, root's, 100644")
endforeach()
