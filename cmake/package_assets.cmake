# Makes the files the packages ship beside the executables, all from the
# programs' own output so they never drift from them:
#   zel.1.gz   the man page, by help2man from `zel --help`, `zel --version`
#              and each command's `--help`, with the sections of
#              ZEL_MAN_EXTRA (environment, files, see also)
#   zel.bash, _zel, zel.fish   `zel completion bash|zsh|fish`
#   zel-gateway.1.gz   the Gateway's man page, the same way, with the
#              hand-written sections of GATEWAY_MAN_EXTRA (a help2man
#              include file: files, the service, see also)
#
#   cmake -DZEL=<zel> -DOUT=<dir> [-DZEL_MAN_EXTRA=<file>] [-DGATEWAY=<zel-gateway> -DGATEWAY_MAN_EXTRA=<file>]
#         [-DHELP2MAN=<help2man>] [-DGZIP=<gzip>] -P package_assets.cmake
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
  if(GATEWAY)
    file(REMOVE "${OUT}/zel-gateway.1.gz")
  endif()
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

# Appends to out_var one section per command that `program words... --help`
# lists, in its order, each with the command's own help; commands that
# have commands of their own are followed by theirs.
function(_commands_help program words help out_var)
  set(_text "")
  set(_in_commands FALSE)
  string(REPLACE "\n" ";" _lines "${help}")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^(Available Commands|Subcommands):")
      set(_in_commands TRUE)
    elseif(_in_commands AND _line MATCHES "^  ([a-z][a-z0-9-]*) ")
      set(_cmd "${CMAKE_MATCH_1}")
      if(NOT _cmd STREQUAL "help")
        set(_words ${words} ${_cmd})
        execute_process(COMMAND ${_env} "${program}" ${_words} --help RESULT_VARIABLE _rc OUTPUT_VARIABLE _cmd_help)
        if(_rc EQUAL 0)
          get_filename_component(_name "${program}" NAME)
          list(JOIN _words " " _title)
          _roff_verbatim("${_cmd_help}" _verbatim)
          string(APPEND _text ".SS \"${_name} ${_title}\"\n.nf\n${_verbatim}\n.fi\n")
          _commands_help("${program}" "${_words}" "${_cmd_help}" _more)
          string(APPEND _text "${_more}")
        endif()
      endif()
    elseif(_in_commands AND _line STREQUAL "")
      set(_in_commands FALSE)
    endif()
  endforeach()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

# OUT/<name>.1.gz from the program's help: a COMMANDS section with every
# command's help, then the sections of the help2man include file `extra`
# (or a SEE ALSO naming ssh(1) when there is none).
function(_man_page program extra)
  get_filename_component(_name "${program}" NAME)
  execute_process(COMMAND ${_env} "${program}" --help RESULT_VARIABLE _rc OUTPUT_VARIABLE _help)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${_name} --help failed (${_rc})")
  endif()
  _commands_help("${program}" "" "${_help}" _commands)
  set(_include "[COMMANDS]\n${_commands}")
  if(extra)
    file(READ "${extra}" _extra)
    string(APPEND _include "${_extra}")
  else()
    string(APPEND _include "[SEE ALSO]\n.BR ssh (1)\n")
  endif()
  file(WRITE "${OUT}/${_name}.h2m" "${_include}")

  # The NAME line is the first line of the program's help, without its
  # full stop or a leading "<name>: ".
  string(REGEX MATCH "^[^\n]*" _what "${_help}")
  string(REGEX REPLACE "\\.$" "" _what "${_what}")
  string(REGEX REPLACE "^${_name}: " "" _what "${_what}")
  execute_process(
    COMMAND ${_env} "${HELP2MAN}" --no-info --no-discard-stderr --section=1 "--name=${_what}"
            "--include=${OUT}/${_name}.h2m" "--output=${OUT}/${_name}.1" "${program}"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${_name} (${_rc}): ${_err}")
  endif()
  if(GZIP)
    execute_process(COMMAND "${GZIP}" -9nf "${OUT}/${_name}.1" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "gzip failed (${_rc})")
    endif()
  else()
    # CMake's own archiver writes no name or time stamp into the file either.
    file(ARCHIVE_CREATE OUTPUT "${OUT}/${_name}.1.gz" PATHS "${OUT}/${_name}.1" FORMAT raw COMPRESSION GZip)
    file(REMOVE "${OUT}/${_name}.1")
  endif()
endfunction()

_man_page("${ZEL}" "${ZEL_MAN_EXTRA}")
if(GATEWAY)
  _man_page("${GATEWAY}" "${GATEWAY_MAN_EXTRA}")
endif()
