#!/usr/bin/env bash
# Checks the layout of src/dizodi/ and the format of every C++ file:
#   1. no two folders of src/dizodi/ include each other both ways;
#   2. a floor includes only itself and the floors below (an internal/ folder
#      belongs to its floor);
#   3. only facade/ and platform/ call ::shared();
#   4. the app header src/dizodi/dizodi.h preprocesses to at most
#      app_header_max_lines lines;
#   5. every *.cpp and *.h under src/ tests/ bench/ examples/ fuzz/ matches
#      .clang-format;
#   6. the numbers README.md and docs/ state match the code they come from
#      (doc_numbers below, the app header's bound, the planted faults).
# Prints each break it finds (file:line where there is one) and exits 1 if
# there is any. Runs from any directory.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floors of src/dizodi/, bottom to top. A folder includes only its own
# floor and the floors below; folders that share a floor include neither each
# other nor anything above.
floors=(
  "core"
  "platform"
  "frames rest"
  "records"
  "messages cache"
  "mesh hub"
  "services"
  "facade"
)
# The folders whose files may call ::shared().
shared_callers=(facade platform)
# The most lines the app header may preprocess to.
app_header_max_lines=110000
app_header=src/dizodi/dizodi.h
format_dirs=(src tests bench examples fuzz)
# Numbers the pages state and the constants they come from, one a line:
# page ~ the page's words around the number (a Perl pattern, the number as
# its first group; thousands may be written 110,000) ~ source file ~ the
# constant's pattern there (the number as its first group).
doc_numbers=$(
  cat <<'EOF'
docs/contributing.md~stays at most ([0-9,]+) lines~scripts/check-layout.sh~^app_header_max_lines=([0-9]+)
docs/reference.md~`maxResponseBytes` \(([0-9]+) MiB\)~src/dizodi/platform/http/http_client.h~kDefaultMaxResponseBytes = ([0-9]+) \* 1024 \* 1024
docs/reference.md~\(at most ([0-9]+) under way at once\)~src/dizodi/services/sync/sync_services.h~kMaxSyncFetchesInFlight = ([0-9]+)
docs/reference.md~at most ([0-9]+) of them a run~src/dizodi/services/sync/sync_services.h~kMaxUnlistedChecksPerRun = ([0-9]+)
docs/reference.md~at most ([0-9]+) services~src/dizodi/hub/local_network_helper.h~kMaxServicesPerExchange = ([0-9]+)
docs/reference.md~no redirects, ([0-9]+)-second time-out~src/dizodi/rest/router.cpp~request\.timeout = std::chrono::seconds\(([0-9]+)\)
README.md~holding no place \(([0-9]+) wait at most~src/dizodi/hub/local_network_server.h~kMaxWaitingNewcomers = ([0-9]+)
docs/reference.md~waits only when\s+([0-9,]+) lines wait~src/dizodi/platform/internal/log_turns.h~kWaitingLogLines = ([0-9]+)
docs/reference.md~has delivered\s+([0-9,]+) lines of others~src/dizodi/platform/internal/log_turns.h~kLogLinesPerTurn = ([0-9]+)
EOF
)

breaks=0
report() {
  printf '%s\n' "$*"
  breaks=$((breaks + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

declare -A floor_of
for i in "${!floors[@]}"; do
  for folder in ${floors[$i]}; do floor_of[$folder]=$i; done
done

for dir in src/dizodi/*/; do
  folder=$(basename "$dir")
  if [ -z "${floor_of[$folder]+set}" ]; then
    report "src/dizodi/$folder/: on no floor; add it to the floor list in scripts/check-layout.sh"
  fi
done

# Every include of a project header by a file of a folder, one a line:
# <from folder> TAB <to folder> TAB <file>:<line> TAB <included path>.
# The app header at the top is no folder's and is left out.
grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"dizodi/' src/dizodi |
  sed -nE 's#^(src/dizodi/([^/:]+)/[^:]*):([0-9]+):[^"]*"(dizodi/([^/"]+)[^"]*)".*#\2\t\5\t\1:\3\t\4#p' \
    >"$scratch/includes" || true

# 1. Folder pairs that include each other both ways, each with one include of
#    either way.
awk -F'\t' '
  $1 != $2 && !(($1, $2) in seen) { seen[$1, $2] = $3 " includes " $4 }
  END {
    for (key in seen) {
      split(key, ab, SUBSEP)
      if (ab[1] < ab[2] && ((ab[2], ab[1]) in seen))
        print ab[1] "/ and " ab[2] "/ include each other: " seen[key] "; " seen[ab[2], ab[1]]
    }
  }' "$scratch/includes" | sort >"$scratch/pairs"
while IFS= read -r pair; do report "$pair"; done <"$scratch/pairs"

# 2. Includes of a floor above, of a folder beside on the same floor, or of
#    something on no floor.
while IFS=$'\t' read -r from to where target; do
  if [ "$from" = "$to" ] || [ -z "${floor_of[$from]+set}" ]; then
    continue # its own floor, or a folder on no floor (reported above)
  elif [ "$target" = "dizodi/dizodi.h" ]; then
    report "$where: $from/ includes $target, the app header above every floor"
  elif [ -z "${floor_of[$to]+set}" ]; then
    report "$where: $from/ includes $target, which is on no floor"
  elif [ "${floor_of[$to]}" -gt "${floor_of[$from]}" ]; then
    report "$where: $from/ includes $target, a floor above"
  elif [ "${floor_of[$to]}" -eq "${floor_of[$from]}" ]; then
    report "$where: $from/ includes $target, beside it on its floor"
  fi
done <"$scratch/includes"

# 3. Calls of ::shared() outside the folders allowed to (comments aside).
callers_pattern=$(printf '%s|' "${shared_callers[@]}")
grep -rnE --include='*.h' --include='*.cpp' '::shared[[:space:]]*\(' src/dizodi |
  grep -vE "^src/dizodi/(${callers_pattern%|})/" |
  awk '{ code = $0; sub(/^[^:]*:[0-9]+:/, "", code); sub(/\/\/.*/, "", code) } code ~ /::shared[[:space:]]*\(/' \
    >"$scratch/shared" || true
while IFS= read -r hit; do
  where=$(cut -d: -f1,2 <<<"$hit")
  report "$where: calls ::shared(); only ${shared_callers[*]/%//} may"
done <"$scratch/shared"

# 4. What the app parses: the app header's preprocessed size.
# Runs the preprocessor on what an app writes, with the given options.
preprocess_app_header() {
  echo '#include "dizodi/dizodi.h"' | g++ -std=c++20 -Isrc -x c++ "$@" -
}
if ! command -v g++ >/dev/null; then
  report "g++ is missing: run scripts/install-deps.sh"
elif ! preprocess_app_header -E >"$scratch/app.ii" 2>"$scratch/app.err"; then
  report "$app_header: does not preprocess:"
  cat "$scratch/app.err"
else
  lines=$(wc -l <"$scratch/app.ii")
  if [ "$lines" -gt "$app_header_max_lines" ]; then
    report "$app_header: preprocesses to $lines lines, over the bound of $app_header_max_lines (app_header_max_lines); the project headers it reaches:"
    preprocess_app_header -MM |
      grep -oE 'src/dizodi/[^/[:space:]]+/[^[:space:]]+' | sed 's#^src/dizodi/##' | sort -u |
      awk '{ i = index($0, "/"); folder = substr($0, 1, i); name = substr($0, i + 1) }
        NR == 1 || folder != last { if (NR > 1) print line; line = "  " folder ":"; last = folder }
        { line = line " " name }
        END { if (NR) print line }'
  fi
fi

# 5. The format, in parallel.
if ! command -v clang-format >/dev/null; then
  report "clang-format is missing: run scripts/install-deps.sh (Debian package clang-format)"
else
  dirs=()
  for d in "${format_dirs[@]}"; do [ -d "$d" ] && dirs+=("$d"); done
  mapfile -d '' files < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
  # One batch per processor: clang-format takes longer to start than to check a file.
  jobs=$(nproc)
  batch=$(((${#files[@]} + jobs - 1) / jobs))
  status=0
  if [ "$batch" -gt 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n "$batch" clang-format --dry-run --Werror \
      >"$scratch/format" 2>&1 || status=$?
  fi
  # One line per file: its first unformatted line and how many more there are.
  # clang-format quotes the line after each place; a place past that line's
  # end is the whitespace before the next line.
  awk -F: 'quoted { if ($0 != "" && length($0) < col) first[file]++; quoted = 0; next }
    /: error: code should be clang-formatted/ {
      file = $1
      count[file]++
      if (!(file in first)) { first[file] = $2; order[++n] = file; col = $3; quoted = 1 }
    }
    END {
      for (i = 1; i <= n; i++) {
        f = order[i]
        more = count[f] > 2 ? " (and " count[f] - 1 " more places)" : count[f] == 2 ? " (and 1 more place)" : ""
        print f ":" first[f] ": not as .clang-format says" more "; fix with clang-format -i " f
      }
    }' \
    "$scratch/format" | sort >"$scratch/unformatted"
  while IFS= read -r file; do report "$file"; done <"$scratch/unformatted"
  if [ "$status" -ne 0 ] && [ ! -s "$scratch/unformatted" ]; then
    report "clang-format failed:"
    cat "$scratch/format"
  fi
  if [ "$status" -ne 0 ]; then
    version=$(clang-format --version | sed -nE 's/.*version ([0-9]+).*/\1/p')
    if [ "$version" != 14 ]; then
      echo "note: this is clang-format $version; the format is clang-format 14's (Debian 12)"
    fi
  fi
fi

# 6. The numbers the pages state.
# The first group of the Perl pattern $2 in file $1, without thousands commas.
number_in() {
  perl -0ne "if (/$2/m) { my \$n = \$1 // ''; \$n =~ s/,//g; print \$n; exit }" "$1" 2>/dev/null || true
}
while IFS='~' read -r page words source constant; do
  [ -n "$page" ] || continue
  if [ ! -f "$page" ] || [ ! -f "$source" ]; then
    report "doc_numbers: $page or $source is missing"
    continue
  fi
  stated=$(number_in "$page" "$words")
  actual=$(number_in "$source" "$constant")
  if [ -z "$actual" ]; then
    report "$source: no longer holds /$constant/ (doc_numbers in scripts/check-layout.sh)"
  elif [ -z "$stated" ]; then
    report "$page: no longer says /$words/ (doc_numbers in scripts/check-layout.sh)"
  elif [ "$stated" != "$actual" ]; then
    report "$page: states $stated where $source has $actual"
  fi
done <<<"$doc_numbers"
planted=$(awk '/^faults=\$\(cat <</ { inside = 1; next } /^EOF$/ { inside = 0 } inside && /~/ { n++ } END { print n + 0 }' \
  scripts/mutants.sh)
stated=$(number_in docs/contributing.md 'plants ([0-9]+) known faults')
if [ "$stated" != "$planted" ]; then
  report "docs/contributing.md: says scripts/mutants.sh plants ${stated:-an unstated number of} faults; it plants $planted"
fi

if [ "$breaks" -ne 0 ]; then
  echo "check-layout: $breaks break(s)"
  exit 1
fi
echo "check-layout: layout and format hold"
