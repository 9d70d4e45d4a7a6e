# The static tarball, included by cmake/install.cmake before CPack: `cpack -G
# TGZ` in a build of the static preset makes
# imgseal-<version>-Linux-<arch>.tar.gz, the tool for machines without
# Debian: the install's files under one top folder, bin/imgseal a static-pie
# binary. The same source gives the same bytes from any folder at any time,
# dated as the .deb is (source_date_epoch.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/tarball_config.cmake")
list(APPEND CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/tarball_files.cmake")
list(APPEND CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/tarball_pack.cmake")
