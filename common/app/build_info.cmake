# Writes the texts fixed into the program when it is built: the metadata
# text, the compile time (RFC 1123 with a numeric zone) and the commit id.
# Run at every build; the header is replaced only when its text changes.
# Inputs: SOURCE_DIR, OUTPUT.
file(READ "${SOURCE_DIR}/build-metadata.json" metadata)

# UTC, so the zone is always +0000; SOURCE_DATE_EPOCH is honoured.
string(TIMESTAMP compiled "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(commit "0000000000000000000000000000000000000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    set(commit "${head}")
  endif()
endif()

# One C string literal: backslashes, quotes and line breaks escaped.
string(REPLACE "\\" "\\\\" metadata "${metadata}")
string(REPLACE "\"" "\\\"" metadata "${metadata}")
string(REPLACE "\r" "\\r" metadata "${metadata}")
string(REPLACE "\n" "\\n" metadata "${metadata}")

set(text "// Generated at build time by common/app/build_info.cmake.
#pragma once

#define FERNCASTLE_METADATA_TEXT \"${metadata}\"
#define FERNCASTLE_COMPILE_TIME \"${compiled}\"
#define FERNCASTLE_BUILD_SHA \"${commit}\"
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
