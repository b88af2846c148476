# The Debian package of a root directory: `cpack -G DEB` in a build directory (or scripts/package) makes
# corvane-agent_<version>_<arch>.deb, which lays out /opt/corvane exactly as `cmake --install` does.
# Its dependencies: what dpkg-shlibdeps finds for the agent and the interception library (cmake/PackageDepends.cmake,
# at packaging time), plus libcurl, which the agent loads at run time, and the packages that own the targets of the
# root directory's links, which no tool can see. The example programs need their MPI's library, the agent none: an
# MPI is recommended, not required. So is the unwinder, which the interception library loads at run time for the
# stacks of deadlock records: without it the records carry none.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-agent)
set(CPACK_PACKAGE_VENDOR corvane)
set(CPACK_PACKAGE_CONTACT "corvane developers <agent@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Per-rank agent of the corvane debugger for MPI applications")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/corvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_AGENT_SHLIBDEPS_FILES $<TARGET_FILE:agent>)
if(TARGET zvmpi)
  list(APPEND CPACK_AGENT_SHLIBDEPS_FILES $<TARGET_FILE:zvmpi>)
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackShlibdepsFiles.cmake
     CONTENT "set(CPACK_AGENT_SHLIBDEPS_FILES \"${CPACK_AGENT_SHLIBDEPS_FILES}\")\n")
set(CPACK_AGENT_SHLIBDEPS_LIST ${PROJECT_BINARY_DIR}/CPackShlibdepsFiles.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageDepends.cmake)
# The agent runs under the launcher of the job; the examples are built for both MPI families.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openmpi-bin | mpich, libunwind8")
set(CPACK_STRIP_FILES ON)

# The package that owns a file of this system, e.g. lldb-14 for /usr/lib/llvm-14/bin/lldb-server.
function(agent_owning_package path out)
  set(${out} "" PARENT_SCOPE)
  if(NOT path)
    return()
  endif()
  execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner RESULT_VARIABLE failed ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(WARNING "No package owns ${path}: the Debian package will not depend on it")
    return()
  endif()
  string(REGEX REPLACE "[:,].*" "" owner "${owner}")
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

set(link_owners "")
set(layout_dir ${PROJECT_SOURCE_DIR}/interception)
if(TARGET zvmpi)
  foreach(link_target AGENT_LLDB_SERVER_RESOLVED AGENT_LIBSTDCXX_RESOLVED)
    get_directory_property(path DIRECTORY ${layout_dir} DEFINITION ${link_target})
    agent_owning_package("${path}" owner)
    if(owner)
      list(APPEND link_owners ${owner})
    endif()
  endforeach()
endif()
# The agent loads libcurl at run time, where dpkg-shlibdeps cannot see it; Debian 13 renamed the package.
list(APPEND link_owners "libcurl4 | libcurl4t64")
list(REMOVE_DUPLICATES link_owners)
list(JOIN link_owners ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)
