# Installs the build in BUILD_DIR into PREFIX (emptied first) and runs the
# installed programs from outside the build and source trees: corvane prints
# the version VERSION and renders the text job JOB (its resident fonts come
# with the program) into one file per page; keldrin and ostrel start.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${out}${err}")
endif()
foreach(program corvane keldrin ostrel)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "${PREFIX}/bin/${program} was not installed; installed: ${out}")
  endif()
endforeach()
set(run_dir "${PREFIX}/run")
file(MAKE_DIRECTORY "${run_dir}")
file(COPY "${JOB}" DESTINATION "${run_dir}")
get_filename_component(job_name "${JOB}" NAME)

execute_process(COMMAND "${PREFIX}/bin/corvane" --version WORKING_DIRECTORY "${run_dir}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "Corvane ${VERSION}\n")
  message(FATAL_ERROR "installed corvane --version: status ${rc}, output '${out}', errors '${err}'")
endif()
execute_process(COMMAND "${PREFIX}/bin/corvane" -dNOPAUSE -sDEVICE=pbmraw -sOutputFile=page-%d.pbm
                        ${job_name}
                WORKING_DIRECTORY "${run_dir}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "installed corvane: status ${rc}, errors '${err}'")
endif()
foreach(page 1 2)
  if(NOT EXISTS "${run_dir}/page-${page}.pbm")
    message(FATAL_ERROR "installed corvane made no page-${page}.pbm")
  endif()
endforeach()
# A page with text has black pixels: the fonts were found.
file(READ "${run_dir}/page-1.pbm" header LIMIT 200)
if(NOT header MATCHES "^(P4\n#[^\n]*\n[0-9]+ [0-9]+\n)")
  message(FATAL_ERROR "installed corvane wrote no PBM: '${header}'")
endif()
string(LENGTH "${CMAKE_MATCH_1}" header_length)
file(READ "${run_dir}/page-1.pbm" rows OFFSET ${header_length} HEX)
if(NOT rows MATCHES "[1-9a-f]")
  message(FATAL_ERROR "installed corvane rendered an empty first page")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY "${PREFIX}/bin/keldrin" shift
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "0\n")
  message(FATAL_ERROR "installed keldrin: status ${rc}, output '${out}'")
endif()
execute_process(COMMAND "${PREFIX}/bin/ostrel" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installed ostrel: status ${rc}")
endif()
message(STATUS "installed into ${PREFIX}: corvane, keldrin and ostrel run")
