# Makes the Windows zip (run by the windows-zip target, or by hand with cmake -P and the same
# -D settings): ZIP_NAME, SOURCE_DIR, WORK_DIR, OUTPUT, PROGRAMS (a list of .exe files), STRIP
# (a strip program for them, or empty), MANDOC and COL (the manuals' formatter and the filter that
# takes its overstrikes out).
foreach(setting ZIP_NAME SOURCE_DIR WORK_DIR OUTPUT PROGRAMS MANDOC COL)
  if(NOT ${setting})
    message(FATAL_ERROR "windows zip: ${setting} is not set (mandoc and col are needed for the manuals)")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Notepad and every Windows viewer want CR LF; the sources have LF (and none has CR).
function(write_with_crlf text destination)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${destination} "${text}")
endfunction()

set(members)
foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME)
  file(COPY_FILE ${program} ${WORK_DIR}/${name})
  if(STRIP)
    execute_process(COMMAND ${STRIP} ${WORK_DIR}/${name} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "windows zip: ${STRIP} ${name} failed")
    endif()
  endif()
  list(APPEND members ${name})
endforeach()

# The manuals as plain text, named <page>.1.txt: no DOS name, so never taken for a message even in
# a gateway directory (README.txt would be: the zip is unpacked into a folder of its own).
foreach(page pmtoka katopm)
  execute_process(COMMAND ${MANDOC} -T utf8 -O width=78 ${SOURCE_DIR}/man/${page}.1
    COMMAND ${COL} -bx
    OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed OR text STREQUAL "")
    message(FATAL_ERROR "windows zip: ${MANDOC} could not format man/${page}.1")
  endif()
  write_with_crlf("${text}" ${WORK_DIR}/${page}.1.txt)
  list(APPEND members ${page}.1.txt)
endforeach()

file(READ ${SOURCE_DIR}/README.md text)
write_with_crlf("${text}" ${WORK_DIR}/README.txt)
file(READ ${SOURCE_DIR}/LICENSE text)
write_with_crlf("${text}" ${WORK_DIR}/LICENSE.txt)
list(APPEND members README.txt LICENSE.txt)

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip -- ${members}
  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "windows zip: ${OUTPUT} could not be written")
endif()
message(STATUS "windows zip: ${OUTPUT}")
