# Read by cpack when it makes the package: the shared-library dependencies of the agent and the interception
# library only, which dpkg-shlibdeps reports for the files the build wrote (CPackShlibdepsFiles.cmake lists them).
# CPack's own scan would also take the example programs, and with them a hard dependency on each MPI's library.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR DEFINED agent_shlibdeps_done)
  return()
endif()
set(agent_shlibdeps_done TRUE)
include(${CPACK_AGENT_SHLIBDEPS_LIST})
find_program(agent_dpkg_shlibdeps dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps wants a source package's debian/control, even an empty one.
set(agent_shlibdeps_dir ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
file(MAKE_DIRECTORY ${agent_shlibdeps_dir}/debian)
file(WRITE ${agent_shlibdeps_dir}/debian/control "")
execute_process(COMMAND ${agent_dpkg_shlibdeps} -O ${CPACK_AGENT_SHLIBDEPS_FILES}
                WORKING_DIRECTORY ${agent_shlibdeps_dir} OUTPUT_VARIABLE agent_shlibdeps ERROR_VARIABLE agent_errors
                RESULT_VARIABLE agent_failed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(agent_failed OR NOT agent_shlibdeps MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed for ${CPACK_AGENT_SHLIBDEPS_FILES}: ${agent_errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" agent_shlibdeps "${agent_shlibdeps}")
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${agent_shlibdeps}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${agent_shlibdeps}")
endif()
