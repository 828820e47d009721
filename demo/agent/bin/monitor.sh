#!/bin/sh
# A component of the sample agent: answers "Version" with its version record.
if [ "$1" = "Version" ]; then
  printf '%s' '{"name":"monitor","file_version":"1.4.2.0","product_version":"1.4.2","lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"4b825dc642cb6eb9a060e54bf8d69288fbee4904","compiled_on":"2026-10-02T08:30:00Z","running_since":"2026-12-15T06:00:00Z"}'
fi
