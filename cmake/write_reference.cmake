# Writes the man page (KIND man) or the bash completion (KIND bash) that the
# built tool ZAB prints, into OUT.
execute_process(COMMAND ${ZAB} --reference ${KIND} OUTPUT_FILE ${OUT}.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "${ZAB} --reference ${KIND} failed (${rc})")
endif()
file(RENAME ${OUT}.new ${OUT})
