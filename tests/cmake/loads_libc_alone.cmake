# cmake -DTOOL=<imgseal> -DREADELF=<readelf> -P loads_libc_alone.cmake
# Fails unless the tool's only NEEDED entry is libc.so.6.
execute_process(COMMAND "${READELF}" -d "${TOOL}" RESULT_VARIABLE status OUTPUT_VARIABLE dynamic
                ERROR_VARIABLE dynamic)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${TOOL} failed:\n${dynamic}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  list(APPEND needed "${library}")
endforeach()
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "${TOOL} needs '${needed}'; only libc.so.6 is expected")
endif()
message(STATUS "${TOOL} needs libc.so.6 alone")
