# Replays every seed input and every saved crash input through its target.
# Arguments: TARGETS (;-list), BIN_DIR (where fuzz_<target> lives), SRC_DIR.
string(REPLACE "," ";" TARGETS "${TARGETS}")
set(failed "")
foreach(t IN LISTS TARGETS)
  execute_process(
    COMMAND ${BIN_DIR}/fuzz_${t} ${SRC_DIR}/corpus/${t} ${SRC_DIR}/crashes/${t}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message("---- fuzz_${t} failed (${rc}):\n${out}")
    list(APPEND failed ${t})
  else()
    string(REGEX MATCH "[0-9]+ inputs ran" ran "${out}")
    message("fuzz_${t}: ${ran}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "fuzz regression failed for: ${failed}")
endif()
