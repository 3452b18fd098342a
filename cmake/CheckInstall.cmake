# Installs the build into a scratch prefix and checks that the program finds
# everything an install needs there. Run by CTest with BUILD_DIR, PREFIX, VERSION.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

foreach(exe IN ITEMS bin/pellinor bin/pn-update-swap bin/helpers/pn-llm bin/helpers/pn-vision
                     bin/helpers/pn-screen bin/helpers/pn-audio bin/helpers/pn-text)
  # EXISTS follows the stand-ins' links to the program they name.
  if(NOT EXISTS ${PREFIX}/${exe} OR IS_DIRECTORY ${PREFIX}/${exe})
    message(FATAL_ERROR "${exe} is not installed")
  endif()
  execute_process(COMMAND ldd ${PREFIX}/${exe} OUTPUT_VARIABLE libs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR libs MATCHES "not found")
    message(FATAL_ERROR "${exe} cannot load from the install folder: ${libs}")
  endif()
endforeach()

# Each program runs from there and refuses a flag it does not know (exit 2).
foreach(run IN ITEMS "bin/pellinor;summarise" "bin/helpers/pn-llm;probe" "bin/helpers/pn-vision;detect")
  list(GET run 0 exe)
  list(GET run 1 sub)
  execute_process(COMMAND ${PREFIX}/${exe} ${sub} --no-such-flag RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET
                  TIMEOUT 30)
  if(NOT rc EQUAL 2)
    message(FATAL_ERROR "${exe} ${sub} --no-such-flag ended with ${rc}, not 2")
  endif()
endforeach()

# The swap helper is the one the program starts for an update.
execute_process(COMMAND ${PREFIX}/bin/pn-update-swap ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0 OR NOT err MATCHES "--install and --staged are required")
  message(FATAL_ERROR "pn-update-swap did not answer as itself: ${rc} ${err}")
endif()

set(version_file ${PREFIX}/lib/pellinor/version)
if(VERSION STREQUAL "")
  if(EXISTS ${version_file})
    message(FATAL_ERROR "a build without a version installed ${version_file}")
  endif()
else()
  file(READ ${version_file} got)
  if(NOT got STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "version file holds '${got}', not ${VERSION}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
