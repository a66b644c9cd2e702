# The tables of cases the host's test scripts run, one row a case, its fields separated by '|'
# (included): `table_row("${row}" NAME...)` sets the variables NAME... of the caller to the row's
# fields in order, a name past the row's last field to empty.
# An empty field is a field: the including script requires a CMake that keeps empty list elements.
function(table_row row)
  string(REPLACE "|" ";" fields "${row}")
  list(LENGTH fields count)
  set(i 0)
  foreach(name IN LISTS ARGN)
    set(value "")
    if(i LESS count)
      list(GET fields ${i} value)
    endif()
    set(${name} "${value}" PARENT_SCOPE)
    math(EXPR i "${i} + 1")
  endforeach()
endfunction()
