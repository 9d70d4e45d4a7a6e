# cmake -DFROM=<file> -DTO=<file> -DRUNS=<file> -P slow_copy.cmake
#
# Copies the text file FROM to TO as a slow objcopy writes a large payload:
# TO is emptied first, then written in three pieces with a pause before
# each, so an image sealed meanwhile would be short. Each run adds a line to
# RUNS.
file(APPEND "${RUNS}" "run\n")
# Read whole: file(READ) with LIMIT ends a text piece in a newline.
file(READ "${FROM}" text)
string(LENGTH "${text}" length)
math(EXPR piece "(${length} + 2) / 3")
math(EXPR last "${length} - 1")
file(WRITE "${TO}" "")
foreach(start RANGE 0 ${last} ${piece})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
  string(SUBSTRING "${text}" ${start} ${piece} part)
  file(APPEND "${TO}" "${part}")
endforeach()
