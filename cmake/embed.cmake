# Files built into a program as bytes. zel_embed(<target> <header> <symbol>
# <file>) adds to <target> a source that includes <header> and defines
# `const std::string_view <symbol>` (namespace-qualified) holding the file's
# bytes, made again whenever the file changes. Included from the top list
# file; run by that build rule with -P to write one source.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(ZEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
  function(zel_embed target header symbol file)
    string(REGEX REPLACE "^.*::" "" base ${symbol})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embed/${target}_${base}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DHEADER=${header} -DSYMBOL=${symbol} -P ${ZEL_EMBED_SCRIPT}
      DEPENDS ${file} ${ZEL_EMBED_SCRIPT}
      COMMENT "Embedding ${file}"
      VERBATIM)
    target_sources(${target} PRIVATE ${out})
  endfunction()
  return()
endif()

# Every byte as a \x escape (an escape ends at the next backslash, so no
# digit that follows is swallowed), 32 to a line of adjacent literals.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REPEAT "[0-9a-f][0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
string(REGEX REPLACE "([^\n]+)" "    \"\\1\"" hex "${hex}")
if(size EQUAL 0)
  set(hex "    \"\"")
endif()
file(WRITE ${OUT}.new "// Made at build time from ${IN}; do not edit.\n#include \"${HEADER}\"\n\n"
  "const std::string_view ${SYMBOL}{\n${hex}, ${size}};\n")
# Rewritten only when it changed, so nothing else is rebuilt.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
