# SPDX-FileCopyrightText: 2026 The libostrel developers
# SPDX-License-Identifier: MIT
# cmake -DSCDOC=scdoc -DVERSION=1.1.0 -DPREFIX=/usr/local -DIN=page.scd -DOUT=page -P scdoc.cmake:
# the page's footer gets the kit's version in place of the "@VERSION@" that
# every source's preamble line holds ("ostrel @VERSION@"), and so does any
# other "ostrel @VERSION@" of the text; "@PREFIX@" becomes the prefix the
# kit installs into, so that paths of installed files are those of this
# build (/usr for the Debian packages); then scdoc reads
# the source on standard input and writes the page on standard output.  The
# page then turns hyphenation and justification off once more after its .TH
# line, which turns them back on: a function name is never split across two
# lines.  A failed run leaves no page behind.
cmake_minimum_required(VERSION 3.25)  # "@VERSION@" stays a plain string
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(STRINGS ${IN} preamble LIMIT_COUNT 1)
if(NOT preamble MATCHES "\"ostrel @VERSION@\"")
  message(FATAL_ERROR "${IN}: the first line names no \"ostrel @VERSION@\" for the footer: ${preamble}")
endif()
file(READ ${IN} source)
string(REPLACE "\"ostrel @VERSION@\"" "\"ostrel ${VERSION}\"" source "${source}")
string(REPLACE "@PREFIX@" "${PREFIX}" source "${source}")
file(WRITE ${OUT}.scd "${source}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUT}.scd OUTPUT_VARIABLE page
  ERROR_VARIABLE error RESULT_VARIABLE result)
file(REMOVE ${OUT}.scd)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${error}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
