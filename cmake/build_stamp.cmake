# Writes the build id (git short revision) and build time into OUT.
execute_process(COMMAND git -C ${SRC} rev-parse --short HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR rev STREQUAL "")
  set(rev "unknown")
endif()
string(TIMESTAMP when "%Y-%m-%d_%H:%M:%S" UTC)
set(text "// Generated at build time.\nnamespace vl::version {\nextern const char kBuildVersion[] = \"${rev}\";\nextern const char kBuildTime[] = \"${when}\";\n}\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
