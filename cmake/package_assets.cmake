# Makes the files the packages ship beside the executable, all from the
# program's own output so they never drift from it:
#   zel.1.gz   the man page, by help2man from `zel --help`, `zel --version`
#              and each command's `--help`
#   zel.bash, _zel, zel.fish   `zel completion bash|zsh|fish`
#
#   cmake -DZEL=<zel> -DOUT=<dir> [-DHELP2MAN=<help2man>] [-DGZIP=<gzip>] -P package_assets.cmake
#
# A step that cannot run (no help2man, a program without the completion
# command) warns and leaves its file out; the install rules treat these
# files as optional.

cmake_minimum_required(VERSION 3.25)

if(NOT ZEL OR NOT OUT)
  message(FATAL_ERROR "package_assets.cmake needs -DZEL=<program> -DOUT=<dir>")
endif()
file(MAKE_DIRECTORY "${OUT}")

# Run the program as a user would, without this build's environment
# settings leaking into the help text (flag defaults come from them).
set(_env ${CMAKE_COMMAND} -E env --unset=ZEL_GATEWAY --unset=ZEL_LOG_SERVER --unset=ZEL_LATEST_URL
         --unset=ZEL_CLIENT_ID ASAN_OPTIONS=detect_leaks=0)

foreach(_shell bash zsh fish)
  if(_shell STREQUAL "bash")
    set(_file "${OUT}/zel.bash")
  elseif(_shell STREQUAL "zsh")
    set(_file "${OUT}/_zel")
  else()
    set(_file "${OUT}/zel.fish")
  endif()
  execute_process(COMMAND ${_env} "${ZEL}" completion ${_shell}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _script ERROR_VARIABLE _err)
  if(_rc EQUAL 0 AND NOT _script STREQUAL "")
    file(WRITE "${_file}.tmp" "${_script}")
    file(RENAME "${_file}.tmp" "${_file}")
  else()
    file(REMOVE "${_file}")
    message(WARNING "zel completion ${_shell} failed (${_rc}); the packages ship no ${_shell} completion. ${_err}")
  endif()
endforeach()

if(NOT HELP2MAN)
  file(REMOVE "${OUT}/zel.1.gz")
  message(WARNING "help2man not found; the packages ship no man page")
  return()
endif()

# Roff text for a block shown as is.
function(_roff_verbatim text out_var)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# One section with every command's own help, in the order `zel --help` lists them.
execute_process(COMMAND ${_env} "${ZEL}" --help RESULT_VARIABLE _rc OUTPUT_VARIABLE _help)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "zel --help failed (${_rc})")
endif()
set(_include "[COMMANDS]\n")
set(_in_commands FALSE)
string(REPLACE "\n" ";" _lines "${_help}")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^Available Commands:")
    set(_in_commands TRUE)
  elseif(_in_commands AND _line MATCHES "^  ([a-z][a-z0-9-]*) ")
    set(_cmd "${CMAKE_MATCH_1}")
    if(NOT _cmd STREQUAL "help")
      execute_process(COMMAND ${_env} "${ZEL}" ${_cmd} --help RESULT_VARIABLE _rc OUTPUT_VARIABLE _cmd_help)
      if(_rc EQUAL 0)
        _roff_verbatim("${_cmd_help}" _text)
        string(APPEND _include ".SS \"zel ${_cmd}\"\n.nf\n${_text}\n.fi\n")
      endif()
    endif()
  elseif(_in_commands AND _line STREQUAL "")
    set(_in_commands FALSE)
  endif()
endforeach()
string(APPEND _include "[SEE ALSO]\n.BR ssh (1)\n")
file(WRITE "${OUT}/zel.h2m" "${_include}")

# The NAME line is the first line of the program's help, without its full stop.
string(REGEX MATCH "^[^\n]*" _name "${_help}")
string(REGEX REPLACE "\\.$" "" _name "${_name}")
execute_process(
  COMMAND ${_env} "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--name=${_name}"
          "--include=${OUT}/zel.h2m" "--output=${OUT}/zel.1" "${ZEL}"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${_rc}): ${_err}")
endif()
if(GZIP)
  execute_process(COMMAND "${GZIP}" -9nf "${OUT}/zel.1" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip failed (${_rc})")
  endif()
else()
  # CMake's own archiver writes no name or time stamp into the file either.
  file(ARCHIVE_CREATE OUTPUT "${OUT}/zel.1.gz" PATHS "${OUT}/zel.1" FORMAT raw COMPRESSION GZip)
  file(REMOVE "${OUT}/zel.1")
endif()
