// Drops the page cache of every file named on standard input (one path a
// line), so that the next reader goes to the disk: the cold-cache cases.
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, stdin)) > 0) {
    if (line[n - 1] == '\n') {
      line[n - 1] = '\0';
    }
    int fd = open(line, O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
  }
  return 0;
}
