# The dynamic symbols a shared library defines, as nm names them (with their
# version, "name@@NODE", and the version nodes themselves), for the scripts
# that check what a library exports.
function(read_exported_names library out_var)
  execute_process(COMMAND nm -D --defined-only ${library} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
