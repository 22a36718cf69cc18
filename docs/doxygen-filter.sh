#!/bin/sh
# SPDX-License-Identifier: MIT
# Doxygen's input filter for the guide (docs/Doxyfile): the guide's links are relative links
# to the repository's files, which a Markdown viewer follows; for the HTML they become links
# to the reference's own pages.
#   [text](../include/tessra.h#NAME)  ->  [text](@ref NAME)       a record or function
#   [text](../include/NAME.h)         ->  [text](@ref NAME.h)     a header's page
#   [text](../examples/NAME.c)        ->  [text](@ref NAME.c)     an example's page
#   [text](../examples/)              ->  [text](examples.html)   the list of examples
exec sed -e 's|](\.\./include/tessra\.h#\([A-Za-z_0-9]*\))|](@ref \1)|g' \
  -e 's|](\.\./include/\(tessra[-a-z]*\.h\))|](@ref \1)|g' \
  -e 's|](\.\./examples/\([a-z_]*\.c\))|](@ref \1)|g' \
  -e 's|](\.\./examples/)|](examples.html)|g' "$1"
