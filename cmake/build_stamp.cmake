# Writes the build id (git short revision) and build time into OUT. The time
# is SOURCE_DATE_EPOCH when set, else the commit's time, so building the
# same commit again writes the same file and relinks nothing.
execute_process(COMMAND git -C ${SRC} rev-parse --short HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown")
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C ${SRC} log -1 --format=%ct
    OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND committed MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${committed})
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH when it is set; without git and
# without it, the time of the build.
string(TIMESTAMP when "%Y-%m-%d_%H:%M:%S" UTC)
set(text "// Generated at build time.\nnamespace vl::version {\nextern const char kBuildVersion[] = \"${rev}\";\nextern const char kBuildTime[] = \"${when}\";\n}\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
