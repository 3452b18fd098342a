# The install folder: the program, the helpers it looks for beside itself and
# the update swap helper, laid out as the updater expects an install to be
# (bin/pellinor, lib/pellinor/version). A build without a version installs no
# version file, so such an install never replaces itself.
if(NOT TARGET pellinor)
  return()
endif()

install(TARGETS pellinor pn-update-swap RUNTIME DESTINATION bin)
install(TARGETS pn-llm pn-vision pn-standin RUNTIME DESTINATION bin/helpers)
# The outside helpers' stand-in answers to each of their names.
foreach(_name IN ITEMS pn-screen pn-audio pn-text)
  install(CODE "file(CREATE_LINK pn-standin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/helpers/${_name}\" SYMBOLIC)")
endforeach()
if(NOT PELLINOR_VERSION STREQUAL "")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/version CONTENT "${PELLINOR_VERSION}\n")
  install(FILES ${CMAKE_BINARY_DIR}/install/version DESTINATION lib/pellinor)
endif()

add_test(NAME install_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install/check
          -DVERSION=${PELLINOR_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/CheckInstall.cmake)
