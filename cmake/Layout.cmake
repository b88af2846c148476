# The root directory as the agent expects it, made by `cmake --install <build> --prefix ROOT`:
#   ROOT/bin/agent, ROOT/lldb-server, ROOT/libzvmpi.so, ROOT/libstdc++.so, ROOT/solvarin/ (and ROOT/examples/).
# The debug server and the C++ run-time are the system's, linked with their final paths so that a later switch of
# the system's alternatives does not change what a root directory runs. The package for the field, built on the
# oldest supported release, links to the names that every later release keeps instead (AGENT_PORTABLE_LINKS).

option(AGENT_PORTABLE_LINKS "Link the debug server and the C++ runtime by names that later releases keep" OFF)
if(AGENT_PORTABLE_LINKS)
  set(link_form ABSOLUTE)
else()
  set(link_form REALPATH)
endif()

set(AGENT_LLDB_SERVER "" CACHE FILEPATH "The debug server ROOT/lldb-server points to (found on PATH when empty)")
if(AGENT_LLDB_SERVER)
  set(lldb_server_candidate ${AGENT_LLDB_SERVER})
else()
  find_program(AGENT_LLDB_SERVER_FOUND NAMES lldb-server lldb-server-14 lldb-server-15 lldb-server-16)
  set(lldb_server_candidate ${AGENT_LLDB_SERVER_FOUND})
endif()
set(AGENT_LLDB_SERVER_RESOLVED "")
if(lldb_server_candidate AND EXISTS ${lldb_server_candidate})
  get_filename_component(AGENT_LLDB_SERVER_RESOLVED ${lldb_server_candidate} ${link_form})
else()
  message(WARNING "No lldb-server found: the installed root directory will lack ROOT/lldb-server")
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                OUTPUT_VARIABLE libstdcxx_candidate OUTPUT_STRIP_TRAILING_WHITESPACE)
set(AGENT_LIBSTDCXX_RESOLVED "")
if(IS_ABSOLUTE "${libstdcxx_candidate}" AND EXISTS "${libstdcxx_candidate}")
  get_filename_component(AGENT_LIBSTDCXX_RESOLVED ${libstdcxx_candidate} ${link_form})
else()
  message(WARNING "The compiler names no shared libstdc++: the installed root directory will lack ROOT/libstdc++.so")
endif()
# The benchmarks preload it as the agent does.
set_property(GLOBAL PROPERTY AGENT_LIBSTDCXX_RESOLVED "${AGENT_LIBSTDCXX_RESOLVED}")

install(DIRECTORY DESTINATION solvarin)
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(pair \"lldb-server=${AGENT_LLDB_SERVER_RESOLVED}\" \"libstdc++.so=${AGENT_LIBSTDCXX_RESOLVED}\")
    string(REGEX REPLACE \"=.*\" \"\" name \"\${pair}\")
    string(REGEX REPLACE \"^[^=]*=\" \"\" target \"\${pair}\")
    if(target)
      message(STATUS \"Installing: \${root}/\${name} -> \${target}\")
      file(REMOVE \"\${root}/\${name}\")
      file(CREATE_LINK \"\${target}\" \"\${root}/\${name}\" SYMBOLIC)
    endif()
  endforeach()
")
