# Runs mkimage into OUT and compares the result with EXPECTED byte for byte.
execute_process(COMMAND ${MKIMAGE} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mkimage failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${EXPECTED}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "${EXPECTED} differs from mkimage's output; regenerate it with mkimage")
endif()
