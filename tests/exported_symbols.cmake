# Fails unless the shared library defines exactly the twelve exported calls,
# each under the version node ZABDLL_1.0 (which nm lists as an absolute symbol).
include(${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
read_exported_names(${LIBRARY} names)
list(SORT names)
set(expected ZABDLL_1.0)
foreach(call FreeZABDll InitZABDll ZABCloseORN ZABConvertMOD ZABConvertZAB ZABErrorStr
    ZABGetORNUnitID ZABGetORNUnitType ZABGetVersion ZABLoadORN ZABLoadORNUnit ZABSetPassword)
  list(APPEND expected ${call}@@ZABDLL_1.0)
endforeach()
list(SORT expected)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
