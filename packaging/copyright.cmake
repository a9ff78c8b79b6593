# SPDX-License-Identifier: MIT
# Writes the Debian copyright file (machine-readable format 1.0) from LICENSE: ilbm_debian_copyright(LICENSE OUT).
function(ilbm_debian_copyright licence output)
  file(READ ${licence} text)
  if(NOT text MATCHES "Copyright \\(c\\) ([^\n]*)\n+(.*[^\n])\n*$")
    message(FATAL_ERROR "${licence}: no copyright line followed by the licence's text")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  set(terms "${CMAKE_MATCH_2}")
  # In the licence's paragraph each line is indented, and an empty line is written as " .".
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " terms "${terms}")
  file(WRITE ${output} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holder}
License: MIT

License: MIT
 ${terms}
")
endfunction()
