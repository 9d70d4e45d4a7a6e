# Included by the package scripts cpack runs: sets SOURCE_DATE_EPOCH in the
# environment, the time stamp of every member and entry of a package, unless
# the environment sets it already, as Debian's builders do. Otherwise it is
# the last commit's date when the source (CPACK_IMGSEAL_SOURCE_DIR) is a git
# checkout of its own, and the date of packaging/changelog's latest entry
# when it is not (an exported tree). With the gzip -n of the man page and
# changelog and fixed owners, modes and order, the same source then gives the
# same package from any folder at any time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(imgseal_epoch_from "SOURCE_DATE_EPOCH in the environment")
else()
  set(imgseal_epoch "")
  # Only the source's own repository: a tree copied into a firmware
  # project's repository must not take that project's last commit.
  find_program(imgseal_git git)
  if(imgseal_git AND EXISTS "${CPACK_IMGSEAL_SOURCE_DIR}/.git")
    set(git "${imgseal_git}" -C "${CPACK_IMGSEAL_SOURCE_DIR}" -c "safe.directory=${CPACK_IMGSEAL_SOURCE_DIR}")
    execute_process(COMMAND ${git} rev-parse --show-toplevel OUTPUT_VARIABLE top ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${CPACK_IMGSEAL_SOURCE_DIR}" source)
    if(top)
      file(REAL_PATH "${top}" top)
    endif()
    if(top STREQUAL source)
      execute_process(COMMAND ${git} log -1 --format=%ct OUTPUT_VARIABLE imgseal_epoch ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(imgseal_epoch_from "the last commit")
    endif()
  endif()
  if(NOT imgseal_epoch)
    set(changelog "${CPACK_IMGSEAL_SOURCE_DIR}/packaging/changelog")
    execute_process(COMMAND dpkg-parsechangelog -l "${changelog}" -S Timestamp OUTPUT_VARIABLE imgseal_epoch
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(imgseal_epoch_from "the latest entry of ${changelog}")
  endif()
  if(NOT imgseal_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time stamp for the package from git or ${changelog} "
                        "(dpkg-parsechangelog, from dpkg-dev, reads it)")
  endif()
  # CPack's DEB generator reads it from the environment.
  set(ENV{SOURCE_DATE_EPOCH} "${imgseal_epoch}")
endif()
message(STATUS "imgseal: package time stamp $ENV{SOURCE_DATE_EPOCH}, from ${imgseal_epoch_from}")
