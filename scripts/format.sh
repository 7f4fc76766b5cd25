#!/usr/bin/env bash
# clang-format (settings in .clang-format) over the C++ sources: src/ tests/
# tools/ bench/, every *.h and *.cpp that git knows of.
#
#   scripts/format.sh            formats them in place
#   scripts/format.sh --check    changes nothing; lists each file that is not
#                                formatted and fails when there is one
#   scripts/format.sh [--check] <path>...   only these files or folders
#
# The formatter is $CLANG_FORMAT, default clang-format; another version may
# format some lines differently, so CI and the tree use the same one. Exit
# status 77 when there is no formatter (CTest reads it as skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
cf=${CLANG_FORMAT:-clang-format}
if ! command -v "$cf" >/dev/null; then
  echo "format: no $cf here" >&2
  exit 77
fi
check=0
if [[ ${1:-} == --check ]]; then
  check=1
  shift
fi
[[ $# -gt 0 ]] || set -- src tests tools bench
mapfile -t files < <(git ls-files -- "$@" | grep -E '\.(h|cpp)$' | sort -u)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "format: no files" >&2
  exit 1
fi

if [[ $check -eq 0 ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P 4 "$cf" -i
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

# --dry-run -Werror fails a file with a finding; its name is enough to go
# and run the formatter.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  CF=$cf xargs -0 -n 16 -P 4 sh -c 'for f; do "$CF" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh |
  sort)
if [[ ${#bad[@]} -gt 0 ]]; then
  echo "format: ${#bad[@]} files are not formatted (scripts/format.sh formats them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format says"
