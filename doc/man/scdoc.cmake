# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# cmake -DSCDOC=scdoc -DIN=page.scd -DOUT=page -P scdoc.cmake: scdoc reads
# the source on standard input and writes the page on standard output.  The
# page then turns hyphenation and justification off once more after its .TH
# line, which turns them back on: a function name is never split across two
# lines.  A failed run leaves no page behind.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page
  ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${error}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
