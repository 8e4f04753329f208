# Fails when the shared library LIBRARY needs a library whose name contains
# FORBIDDEN: libzabdll only reads packs and decodes Vorbis, so the writers and
# libvorbisenc must stay out of it.
find_program(OBJDUMP NAMES objdump REQUIRED)
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump -p ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
if(NOT needed)
  message(FATAL_ERROR "no NEEDED entries read from ${LIBRARY}")
endif()
foreach(entry ${needed})
  if(entry MATCHES "${FORBIDDEN}")
    message(FATAL_ERROR "${LIBRARY} needs ${entry}")
  endif()
endforeach()
