# Copies the stylesheet IN to OUT without its @import rules that fetch from
# another host ("@import url(https://...)" and "@import "//...""), so no
# embedded page asks a public service for anything.
file(READ ${IN} text)
string(REGEX REPLACE "@import[ \t\r\n]*(url\\()?[ \t]*[\"']?(https?:)?//[^;]*;" "" text "${text}")
if(text MATCHES "@import[^;]*//")
  message(FATAL_ERROR "${IN}: a remote @import is left after stripping")
endif()
file(WRITE ${OUT} "${text}")
