# imgseal_libc_depends(<readelf> <binary> <variable>): the Debian dependency
# on libc6 that a dynamically linked binary needs, worked out from the binary
# alone. A package for another architecture than the build machine's needs
# it: dpkg-shlibdeps reads the target's libc and its symbols file, and those
# are only there when the target's libc6 is installed through multiarch.
#
# glibc versions every symbol it exports, so the binary names the versions it
# needs: the latest GLIBC_x.y among them is the oldest libc that can run it.
# Debian's libc6 symbols file, which dpkg-shlibdeps reads, asks for a later
# libc6 than their version for a few symbols (listed below, from glibc 2.36),
# and GLIBC_ABI_DT_RELR, the packed relocations, came with 2.36. A library
# that is not glibc's, or glibc's private symbols, stop the packaging: their
# dependency can't be worked out this way. A static binary needs nothing.
#
# As a script, prints the dependency for the build machine's checks:
#   cmake -DREADELF=readelf -DBINARY=build/imgseal -P packaging/libc_depends.cmake

# <symbol> <libc6 version> pairs where Debian's symbols file for glibc 2.36
# asks for more than the symbol's version node on every architecture.
set(imgseal_libc_later_symbols sysconf 2.34 __sysconf 2.34)

function(imgseal_libc_depends readelf binary variable)
  foreach(what IN ITEMS --dynamic --version-info --dyn-syms)
    execute_process(COMMAND "${readelf}" --wide ${what} "${binary}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR error)
      message(FATAL_ERROR "${readelf} ${what} ${binary} failed: ${status} ${error}")
    endif()
    string(MAKE_C_IDENTIFIER "${what}" key)
    string(REPLACE ";" "\\;" output "${output}")
    string(REPLACE "\n" ";" ${key} "${output}")
  endforeach()

  # glibc's libraries and dynamic loaders, which Debian's libc6 holds.
  set(libc_libraries "^(libc\\.so\\.6|libm\\.so\\.6|libmvec\\.so\\.1|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1|libresolv\\.so\\.2|libutil\\.so\\.1|libanl\\.so\\.1|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+|ld64\\.so\\.[12]|ld\\.so\\.1)$")
  set(needed "")
  foreach(line IN LISTS __dynamic)
    if(line MATCHES "\\(NEEDED\\)[^[]*\\[([^]]+)\\]")
      set(library "${CMAKE_MATCH_1}")
      if(NOT library MATCHES "${libc_libraries}")
        message(FATAL_ERROR "${binary} needs ${library}, which is not glibc's: its package "
                            "dependency can't be worked out without the target's libraries")
      endif()
      list(APPEND needed "${library}")
    endif()
  endforeach()
  if(NOT needed)
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()

  set(minimum "")
  set(in_needs OFF)
  foreach(line IN LISTS __version_info)
    if(line MATCHES "^Version needs section")
      set(in_needs ON)
    elseif(line MATCHES "^Version [a-z]+ section")
      set(in_needs OFF)
    elseif(in_needs AND line MATCHES " Name: ([^ ]+) ")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "^GLIBC_([0-9]+(\\.[0-9]+)+)$")
        set(version "${CMAKE_MATCH_1}")
      elseif(name STREQUAL "GLIBC_ABI_DT_RELR")
        set(version 2.36)
      else()
        message(FATAL_ERROR "${binary} needs the version ${name}, of which the libc6 dependency "
                            "is not known")
      endif()
      if(NOT minimum OR version VERSION_GREATER minimum)
        set(minimum "${version}")
      endif()
    endif()
  endforeach()
  if(NOT minimum)
    message(FATAL_ERROR "${binary} needs ${needed} but no version of glibc")
  endif()

  set(later ${imgseal_libc_later_symbols})
  while(later)
    list(POP_FRONT later symbol version)
    foreach(line IN LISTS __dyn_syms)
      if(line MATCHES " UND ${symbol}@GLIBC_[0-9.]+( |$)" AND version VERSION_GREATER minimum)
        set(minimum "${version}")
      endif()
    endforeach()
  endwhile()
  set(${variable} "libc6 (>= ${minimum})" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT READELF OR NOT BINARY)
    message(FATAL_ERROR "usage: cmake -DREADELF=<readelf> -DBINARY=<binary> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  imgseal_libc_depends("${READELF}" "${BINARY}" depends)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${depends}")
endif()
