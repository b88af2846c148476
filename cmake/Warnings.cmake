# Warnings are errors for our own targets only; third-party headers come in as system headers.
function(agent_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wformat=2 -Werror)
endfunction()

# The C++ runtime inside a program that runs on the nodes: a node's older libstdc++ lacks the symbol versions of this
# compiler's. The sanitizers' run-times expect the shared one.
function(agent_static_runtime target)
  if(NOT AGENT_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
