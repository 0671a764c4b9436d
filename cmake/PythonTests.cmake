# nibwright_python_tests(<prefix> <folder> <out_ids> [ENV <var=value>...]):
# adds every test method of <folder>'s test_*.py modules as the ctest test
# <prefix>.<module.Class.method>, run with `python3 -m unittest` in <folder>,
# one process per test. The list is read at configure time (ENV is the
# environment the modules are imported in); editing a module re-runs
# configure. A module that cannot be imported becomes one failing test,
# <prefix>.<module>.IMPORT. <out_ids> gets the ids, for per-test properties.
function(nibwright_python_tests prefix folder out_ids)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "ENV")
  set(lister ${PROJECT_SOURCE_DIR}/tests/e2e/list_tests.py)
  file(GLOB modules CONFIGURE_DEPENDS ${folder}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${modules} ${lister})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 ${arg_ENV}
            ${Python3_EXECUTABLE} ${lister} ${folder}
    OUTPUT_VARIABLE ids
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "listing the ${prefix} tests failed (exit ${rc})")
  endif()
  string(REPLACE "\n" ";" ids "${ids}")
  foreach(id IN LISTS ids)
    if(id MATCHES "^(.+)\\.IMPORT$")
      set(run ${CMAKE_MATCH_1})
    else()
      set(run ${id})
    endif()
    add_test(NAME ${prefix}.${id}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${run}
             WORKING_DIRECTORY ${folder})
  endforeach()
  set(${out_ids} ${ids} PARENT_SCOPE)
endfunction()
