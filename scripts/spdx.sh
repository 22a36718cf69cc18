#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every source, script and build file of the repository names its licence in its first line
# (after a "#!" line where there is one), as a comment in the file's own syntax:
#   /* SPDX-License-Identifier: MIT */   C sources, the public headers, .dox, the version script,
#                                        CSS
#   // SPDX-License-Identifier: MIT      C++ sources and headers, JavaScript
#   # SPDX-License-Identifier: MIT       shell, Python, CMake, pkg-config, suppressions,
#                                        fuzzing dictionaries, configuration files
#   <!-- SPDX-License-Identifier: MIT -->  HTML and XML (the live view's page, its resource list)
# Data without comments (JSON, PNG, the fuzzing corpus) and the documentation are left out.
#
#   scripts/spdx.sh           adds the line where it is missing
#   scripts/spdx.sh --check   only lists the files without it; exits 1 if there are any
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=0
[ "${1:-}" = --check ] && check=1
tag="SPDX-License-Identifier: MIT"

# The comment for a path, or nothing for a file that takes none.
comment_for() {
  case $1 in
    fuzz/corpus/* | *.json | *.md | *.png | LICENSE | cmake/debian-copyright) ;;
    include/*.h | *.c | *.c.in | *.dox | *.map | *.css) echo "/* $tag */" ;;
    *.cpp | *.h | *.mjs | *.js) echo "// $tag" ;;
    *.html | *.xml) echo "<!-- $tag -->" ;;
    *.sh | *.py | .ci/* | *CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.supp | *.dict | \
      .clang-format | .gitignore | */.gitignore | docs/Doxyfile)
      echo "# $tag" ;;
    *) echo "spdx: no comment syntax known for $1" >&2; return 1 ;;
  esac
}

missing=0
while IFS= read -r path; do
  [ -f "$path" ] || continue
  comment=$(comment_for "$path")
  [ -n "$comment" ] || continue
  first=$(head -n 1 "$path")
  if [[ $first == '#!'* ]]; then
    second=$(sed -n 2p "$path")
    [[ $second == *"$tag"* ]] && continue
  else
    [[ $first == *"$tag"* ]] && continue
  fi
  if [ "$check" = 1 ]; then
    echo "spdx: $path does not name its licence in its first line" >&2
    missing=1
    continue
  fi
  if [[ $first == '#!'* ]]; then
    { printf '%s\n%s\n' "$first" "$comment"; tail -n +2 "$path"; } >"$path.spdx"
  else
    { printf '%s\n' "$comment"; cat "$path"; } >"$path.spdx"
  fi
  chmod --reference="$path" "$path.spdx"
  mv "$path.spdx" "$path"
done < <(git ls-files)
exit $missing
