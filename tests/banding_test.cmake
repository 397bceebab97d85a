# The banding proof: a job rendered banded equals the same job rendered as
# full pages, byte for byte, page for page.
#
# Runs PROGRAM (corvane) on JOB with -sDEVICE=DEVICE at RES dpi once with a
# MaxBitmap large enough for a full page, then banded (-dMaxBitmap=10000)
# once per entry of BANDS: a band height ("h7": -dBandHeight=7) or a small
# band buffer ("s200000": -dBufferSpace=200000).  Output files go to OUTDIR
# (emptied first) as <name>-%d.<EXT>; every banded run must make the same
# files with the same bytes.  OPTIONS (a list, optional) are given to every
# run but the first, which renders the reference with the defaults: the
# full page with OPTIONS must equal it as well.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${OUTDIR}")
file(MAKE_DIRECTORY "${OUTDIR}")

function(banding_run name)
  execute_process(COMMAND ${PROGRAM} -dNOPAUSE -dQUIET -sDEVICE=${DEVICE} -r${RES} ${ARGN}
                          -sOutputFile=${OUTDIR}/${name}-%d.${EXT} ${JOB}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 1200)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: exit status '${rc}'; error output: '${err}'")
  endif()
endfunction()

banding_run(full -dMaxBitmap=2000000000)
file(GLOB full_pages RELATIVE ${OUTDIR} ${OUTDIR}/full-*.${EXT})
list(LENGTH full_pages page_count)
if(page_count EQUAL 0)
  message(FATAL_ERROR "the full-page run made no page")
endif()

function(banding_compare run)
  foreach(page IN LISTS full_pages)
    string(REGEX REPLACE "^full-" "${run}-" other "${page}")
    if(NOT EXISTS ${OUTDIR}/${other})
      message(FATAL_ERROR "${run}: no page ${other}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTDIR}/${page} ${OUTDIR}/${other}
                    RESULT_VARIABLE differ)
    if(NOT differ EQUAL 0)
      message(FATAL_ERROR "${JOB}: ${other} differs from the full page ${page}")
    endif()
  endforeach()
endfunction()

if(OPTIONS)
  banding_run(options -dMaxBitmap=2000000000 ${OPTIONS})
  file(GLOB option_pages RELATIVE ${OUTDIR} ${OUTDIR}/options-*.${EXT})
  list(LENGTH option_pages option_count)
  if(NOT option_count EQUAL page_count)
    message(FATAL_ERROR "${OPTIONS}: ${option_count} pages, the full-page run made ${page_count}")
  endif()
  banding_compare(options)
endif()

foreach(band IN LISTS BANDS)
  if(band MATCHES "^h([0-9]+)$")
    set(args -dBandHeight=${CMAKE_MATCH_1})
  elseif(band MATCHES "^s([0-9]+)$")
    set(args -dBufferSpace=${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "unknown banding '${band}'")
  endif()
  banding_run(${band} -dMaxBitmap=10000 ${args} ${OPTIONS})
  file(GLOB banded_pages RELATIVE ${OUTDIR} ${OUTDIR}/${band}-*.${EXT})
  list(LENGTH banded_pages banded_count)
  if(NOT banded_count EQUAL page_count)
    message(FATAL_ERROR "${band}: ${banded_count} pages, the full-page run made ${page_count}")
  endif()
  banding_compare(${band})
  list(TRANSFORM banded_pages PREPEND ${OUTDIR}/)
  file(REMOVE ${banded_pages})
endforeach()
file(REMOVE_RECURSE "${OUTDIR}")
