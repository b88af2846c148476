/* A stand-in debug server for the start-up benchmark: the first thing it does is append the wall-clock time in
 * nanoseconds to the file that STAMP_FILE names; then it ends at once, without a word (a port conflict to the
 * agent). Plain C and statically small, so that its own start costs as little as possible and the same in the
 * measured run and in the reference run. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const char* path = getenv("STAMP_FILE");
  if (path == NULL) return 0;
  char line[32];
  int length = snprintf(line, sizeof line, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  if (write(fd, line, (size_t)length) != length) {
    close(fd);
    return 0;
  }
  close(fd);
  return 0;
}
