# Warnings are errors for our own targets only; third-party headers come in as system headers.
function(agent_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wformat=2 -Werror)
endfunction()
