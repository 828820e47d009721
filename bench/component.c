/* A stand-in for one of the agent's executables: answers "Version" with its
 * version record on one line, as every executable of the agent does. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "Version") != 0) {
    return 1;
  }
  const char* name = strrchr(argv[0], '/');
  name = name ? name + 1 : argv[0];
  printf(
      "{\"name\":\"%s\",\"file_version\":\"2.4.1.0\",\"product_version\":\"2.4.1\","
      "\"lastModifiedOn\":\"0001-01-01T00:00:00Z\",\"build_sha\":\"\","
      "\"compiled_on\":\"0001-01-01T00:00:00Z\",\"running_since\":\"0001-01-01T00:00:00Z\"}",
      name);
  return 0;
}
