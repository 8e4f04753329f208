# Fails unless libzab defines only zab_ names (and its version node), among
# them every call of the contract.
include(${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
read_exported_names(${LIBRARY} symbols)
set(names "")
foreach(symbol ${symbols})
  string(REGEX REPLACE "@.*$" "" name "${symbol}")
  if(name STREQUAL "ZAB_0")
    continue()
  endif()
  if(NOT name MATCHES "^zab_")
    message(FATAL_ERROR "libzab exports ${name}, which is not a zab_ name")
  endif()
  list(APPEND names ${name})
endforeach()
foreach(required zab_context_new zab_context_free zab_set_password zab_use_pack_file zab_use_pack_memory
    zab_decode zab_free zab_tune_query zab_container_open_file zab_container_open_memory zab_container_decode
    zab_encode zab_pack_write_file zab_pack_write_memory zab_result_message zab_version)
  list(FIND names ${required} at)
  if(at EQUAL -1)
    message(FATAL_ERROR "libzab does not export ${required}")
  endif()
endforeach()
