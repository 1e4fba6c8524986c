#!/usr/bin/env bash
# Checks the source layout: no folder includes (or imports) from a folder that depends on it.
#
# Native: every quoted include in src/ names its folder ("exiftool/argfile.hpp") and exists under
# src/; the folders' include graph must have no cycle, and the core (every folder but shell/) no
# GTK, GDK, WebKit or libsoup include. Tests and benchmarks are exempt from the order (a test may
# drive a module through a higher one) but their includes must exist, in exactly one of src/ and
# tests/. Interface: every relative import in ui/src/ resolves, and neither its folders nor its
# modules import in a cycle (tests and the helpers in test/ are exempt from the cycle check).
#
# Usage: scripts/test.d/05-layout.sh [checkout]   (default: the current directory). Exit 1 on any finding.
set -euo pipefail
cd "${1:-.}"
[[ -d src && -d tests ]] || { echo "layout-check: no src/ and tests/ here" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
problem() { echo "layout-check: $*"; status=1; }

# Headers the build generates (cmake/NAME.in) are included by bare name.
generated() { [[ $1 != */* && -e cmake/$1.in ]]; }

# FILE -> "LINE<TAB>NAME" for each quoted include.
includes() {
  grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$1" |
    sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1\t\2/' || true
}

# The folder a native source belongs to; files at the root of src/ (main.cpp) are "main".
native_folder() { local rest=${1#src/}; [[ $rest == */* ]] && echo "${rest%%/*}" || echo main; }

# Edges go to $work/X.edges as "FROM TO<TAB>WHERE: WHAT".
: >"$work/native.edges" >"$work/native.nodes"
shopt -s nullglob
for file in src/*.cpp src/*.hpp src/*/*.cpp src/*/*.hpp; do
  from=$(native_folder "$file")
  echo "$from $from" >>"$work/native.nodes"
  while IFS=$'\t' read -r line name; do
    [[ -n $name ]] || continue
    generated "$name" && continue
    if [[ $name != */* ]]; then
      problem "$file:$line: include \"$name\" does not name its folder"
    elif [[ ! -f src/$name ]]; then
      problem "$file:$line: include \"$name\": no such file src/$name"
    else
      to=${name%%/*}
      if [[ $to != "$from" ]]; then
        printf '%s %s\t%s:%s: #include "%s"\n' "$from" "$to" "$file" "$line" "$name" >>"$work/native.edges"
      fi
    fi
  done < <(includes "$file")
done

for file in tests/*/*.cpp tests/*/*.hpp; do
  while IFS=$'\t' read -r line name; do
    [[ -n $name ]] || continue
    generated "$name" && continue
    if [[ $name != */* ]]; then
      problem "$file:$line: include \"$name\" does not name its folder"
    elif [[ -f src/$name && -f tests/$name ]]; then
      problem "$file:$line: include \"$name\" names both src/$name and tests/$name"
    elif [[ ! -f src/$name && ! -f tests/$name ]]; then
      problem "$file:$line: include \"$name\": no such file in src/ or tests/"
    fi
  done < <(includes "$file")
done

for file in bench/*.cpp bench/*.hpp; do
  while IFS=$'\t' read -r line name; do
    [[ -n $name ]] || continue
    generated "$name" && continue
    if [[ $name != */* ]]; then
      if [[ ! -f bench/$name ]]; then problem "$file:$line: include \"$name\" does not name its folder"; fi
    elif [[ ! -f src/$name ]]; then
      problem "$file:$line: include \"$name\": no such file src/$name"
    fi
  done < <(includes "$file")
done

for file in src/*/*.cpp src/*/*.hpp; do
  [[ $(native_folder "$file") == shell ]] && continue
  while IFS=: read -r line text; do
    problem "$file:$line: $text (the core must not use the shell's toolkit)"
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gtk|gdk|gdk-pixbuf|webkit2|JavaScriptCore|libsoup)/' "$file" || true)
done

# Cycles: tsort names the members of each loop. The includes between members are counted by pair
# of folders, and those of the rarest pair, most often the one stray include, are shown.
check_cycles() {  # KIND NODES EDGES [quiet]: prints the order found unless quiet
  local kind=$1 nodes=$2 edges=$3 order loops pairs fewest n a b where pair
  if order=$( { cat "$nodes"; cut -f1 "$edges"; } | tsort 2>"$work/loops"); then
    if [[ ${4:-} != quiet ]]; then echo "$kind, lowest first: $(tac <<<"$order" | tr '\n' ' ')"; fi
    return 0
  fi
  loops=$(sed -n 's/^tsort: \([^ ]*\)$/\1/p' "$work/loops" | sort -u)
  problem "$kind: a cycle through $(tr '\n' ' ' <<<"$loops")"
  while IFS=$'\t' read -r pair where; do
    read -r a b <<<"$pair"
    if grep -qxF "$a" <<<"$loops" && grep -qxF "$b" <<<"$loops"; then printf '%s\t%s\n' "$pair" "$where"; fi
  done <"$edges" >"$work/inside"
  pairs=$(cut -f1 "$work/inside" | sort | uniq -c | sort -n)
  fewest=$(awk 'NR == 1 { print $1 }' <<<"$pairs")
  while read -r n a b; do
    echo "  $a -> $b: $n"
    if ((n == fewest)); then
      grep -F "$a $b"$'\t' "$work/inside" | cut -f2 | sed 's/^/      /'
    fi
  done <<<"$pairs"
  return 0
}
check_cycles "native folders" "$work/native.nodes" "$work/native.edges"

# ---------------------------------------------------------------------------------------------
if [[ -d ui/src ]]; then
  ui_folder() {  # PATH below ui/src -> its folder, "main" for files at the root
    local rest=${1#ui/src/}; [[ $rest == */* ]] && echo "${rest%%/*}" || echo main
  }
  resolve() {  # FILE IMPORT -> the file it names, or nothing
    local base ext
    base=$(realpath -m --relative-to=. "$(dirname "$1")/$2")
    for ext in "" .ts .tsx .d.ts /index.ts /index.tsx; do
      if [[ -f $base$ext ]]; then echo "$base$ext"; return; fi
    done
  }
  : >"$work/ui.edges" >"$work/ui.nodes" >"$work/module.edges" >"$work/module.nodes"
  while IFS= read -r file; do
    from=$(ui_folder "$file")
    exempt=0
    [[ $file == *.test.ts || $file == *.test.tsx || $from == test ]] && exempt=1
    if ((!exempt)); then
      echo "$from $from" >>"$work/ui.nodes"
      echo "$file $file" >>"$work/module.nodes"
    fi
    while IFS=: read -r line imported; do
      imported=$(sed -E "s/.*[\"'](\.[^\"']*)[\"'].*/\1/" <<<"$imported")
      target=$(resolve "$file" "$imported")
      if [[ -z $target ]]; then
        problem "$file:$line: import \"$imported\" names no file"
        continue
      fi
      ((exempt)) && continue
      [[ $target == *.ts || $target == *.tsx ]] || continue  # style sheets and pictures
      printf '%s %s\t%s:%s: "%s"\n' "$file" "$target" "$file" "$line" "$imported" >>"$work/module.edges"
      to=$(ui_folder "$target")
      if [[ $to != "$from" ]]; then
        printf '%s %s\t%s:%s: "%s"\n' "$from" "$to" "$file" "$line" "$imported" >>"$work/ui.edges"
      fi
    done < <(grep -noE "(\bfrom|\bimport\(?)[[:space:]]*[\"']\.\.?/[^\"']*[\"']" "$file" || true)
  done < <(find ui/src -path ui/src/node_modules -prune -o -type f \( -name '*.ts' -o -name '*.tsx' \) -print | sort)
  check_cycles "interface folders" "$work/ui.nodes" "$work/ui.edges"
  check_cycles "interface modules" "$work/module.nodes" "$work/module.edges" quiet
fi

if ((status == 0)); then echo "layout-check: the layout holds"; fi
exit "$status"
