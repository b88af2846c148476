/* A program that is not linked to MPI and loads the part that is as a plugin, with dlopen and local scope, as
 * interpreters load their extensions: the MPI library's symbols never reach the global scope. argv[1] is the
 * plugin, whose plugin_main takes the remaining arguments. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: plugin_host PLUGIN [ARGS...]\n");
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "plugin_host: %s\n", dlerror());
    return 2;
  }
  int (*plugin_main)(int, char**) = (int (*)(int, char**))dlsym(plugin, "plugin_main");
  if (plugin_main == NULL) {
    fprintf(stderr, "plugin_host: %s\n", dlerror());
    return 2;
  }
  return plugin_main(argc - 1, argv + 1);
}
