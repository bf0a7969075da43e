#!/usr/bin/env bash
# Keeps the documents true to the tree, in a few seconds:
#   - every relative link in README.md, CONTRIBUTING.md and docs/*.md leads
#     to a file or folder that exists, and every #anchor to a heading of
#     its page (GitHub's slugs: lower case, punctuation dropped, spaces to
#     hyphens, a repeated heading's slug numbered -1, -2, ...);
#   - every test file (tests/*_test.cpp, tests/*.sh, tests/e2e/*.sh, the
#     fuzz targets) and every ctest entry stands in a row of the map in
#     docs/testing.md, and every file a row names exists.
# The ctest entries are read from tests/CMakeLists.txt and, given a
# configured build folder, from its `ctest -N` as well.
#   scripts/check-docs.sh [BUILD-DIR]
set -uo pipefail
cd "$(dirname "$(realpath "$0")")/.."
build=${1:-}
map_doc=docs/testing.md
map_heading="## Map of the tests"
problems=0
problem() { echo "check-docs: $*" >&2; problems=$((problems + 1)); }

# Prose lines of a Markdown file: fenced code blocks blanked (line numbers
# kept) and inline code spans removed, so that neither is read as a link.
prose() {
  awk '/^[[:space:]]*```/ { fenced = !fenced; print ""; next }
       fenced { print ""; next }
       { gsub(/`[^`]*`/, ""); print }' "$1"
}

# The anchors a Markdown file's headings make, one a line. A heading keeps
# its code spans: the slug drops only their backquotes.
anchors() {
  awk '/^[[:space:]]*```/ { fenced = !fenced; next }
       !fenced && /^#+[[:space:]]/ {
      h = $0; sub(/^#+[[:space:]]+/, "", h); sub(/[[:space:]]+#*[[:space:]]*$/, "", h)
      h = tolower(h); gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h)
      n = seen[h]++; print (n ? h "-" n : h) }' "$1"
}

# LINE<TAB>TARGET for every inline link and picture of a Markdown file.
links() {
  prose "$1" | awk '{
      line = $0
      while (match(line, /\]\([^)[:space:]]+/)) {
        print NR "\t" substr(line, RSTART + 2, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      } }'
}

check_links() {   # check_links FILE
  local file=$1 dir line target path anchor
  dir=$(dirname "$file")
  while IFS=$'\t' read -r line target; do
    [[ $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] && continue   # http:, mailto: and the like
    path=${target%%#*}
    anchor=
    [[ $target == *"#"* ]] && anchor=${target#*#}
    if [[ -z $path ]]; then
      path=$file
    else
      path=$dir/$path
      if [[ ! -e $path ]]; then
        problem "$file:$line: the link to $target leads to no file"
        continue
      fi
    fi
    [[ -z $anchor ]] && continue
    if [[ $path != *.md || ! -f $path ]]; then
      problem "$file:$line: the link to $target has an anchor into a page that is no Markdown file"
    elif ! anchors "$path" | grep -qxF -- "$anchor"; then
      problem "$file:$line: the link to $target names no heading of $(realpath --relative-to=. "$path")"
    fi
  done < <(links "$file")
}

# The ctest entries tests/CMakeLists.txt registers, one a line: the first
# argument of each call that registers a test, outside the functions that
# define those calls, with a foreach's variable expanded.
cmake_tests() {
  awk '{ sub(/#.*/, "") }
       /^[[:space:]]*function\(/ { infunction = 1; next }
       /^[[:space:]]*endfunction\(/ { infunction = 0; next }
       infunction { next }
       /^[[:space:]]*foreach\(/ {
         s = $0; sub(/^[[:space:]]*foreach\([[:space:]]*/, "", s); sub(/\).*/, "", s)
         nitems = split(s, items, /[[:space:]]+/) - 1; var = items[1]; next }
       /^[[:space:]]*endforeach\(/ { var = ""; next }
       match($0, /(roruvir_(register|game|plain)_test|add_test)\([[:space:]]*(NAME[[:space:]]+)?[^[:space:])]+/) {
         s = substr($0, RSTART, RLENGTH); sub(/^[^(]*\([[:space:]]*(NAME[[:space:]]+)?/, "", s)
         if (var != "" && index(s, "${" var "}")) {
           for (i = 2; i <= nitems + 1; i++) { t = s; gsub("\\$\\{" var "\\}", items[i], t); print t }
         } else print s }' tests/CMakeLists.txt
}

# The backquoted names in the rows of the map.
map_names() {
  awk -v heading="$map_heading" '$0 == heading { inmap = 1; next }
       inmap && /^## / { inmap = 0 }
       inmap && /^\|/ { line = $0
         while (match(line, /`[^`]+`/)) { print substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, RSTART + RLENGTH) } }' "$map_doc"
}

check_map() {
  local names wanted name
  grep -qxF "$map_heading" "$map_doc" || { problem "$map_doc has no heading \"$map_heading\""; return; }
  names=$(map_names | sort -u)
  wanted=$(
    ls tests/*_test.cpp tests/*.sh tests/e2e/*.sh tests/fuzz/*.cpp tests/fuzz/run.sh 2>/dev/null
    cmake_tests
    if [[ -n $build && -f $build/CTestTestfile.cmake ]]; then
      (cd "$build" && ctest -N) | sed -nE 's/^ *Test +#[0-9]+: +//p'
    fi
  )
  while read -r name; do
    [[ -z $name ]] && continue
    grep -qxF -- "$name" <<<"$names" || problem "$map_doc: $name is in no row of the map"
  done < <(sort -u <<<"$wanted")
  while read -r name; do
    [[ $name =~ ^(tests|debian|scripts|tools|src|bench|packaging)/.*[^/]$ && ! -e $name ]] &&
      problem "$map_doc: the map names $name, which does not exist"
  done <<<"$names"
}

[[ -z $build || -d $build ]] || { echo "check-docs: no build folder $build" >&2; exit 2; }
docs=(README.md CONTRIBUTING.md docs/*.md)
for file in "${docs[@]}"; do
  [[ -f $file ]] || { problem "$file is missing"; continue; }
  check_links "$file"
done
check_map
if (( problems > 0 )); then
  echo "check-docs: $problems problems in the documents" >&2
  exit 1
fi
echo "check-docs: the links and anchors of ${#docs[@]} documents resolve, and every test is in the map"
