#!/bin/sh
# The names a shared libdizodi exports for apps: those the installed headers
# declare, and nothing else.
#
#   public_exports.sh OUTPUT HEADERS OBJECT...   writes the linker version script
#   public_exports.sh --check HEADERS LIBRARY    names each name LIBRARY exports
#                                                outside them; fails if any
#   public_exports.sh --declared HEADERS         prints what the headers declare
#
# HEADERS is the folder that holds dizodi/: the source tree's src/, whose
# headers outside <area>/internal/ are the ones installed, or an installed
# include folder. By the mangled names the objects define: exported are
# - a function or variable of a namespace that an installed header declares
#   in that namespace,
# - a member (and the type information, vtable and statics) of a class that
#   an installed header defines, with each class around it;
# kept to the library are
# - everything declared only in headers that are not installed (the mesh
#   stack's, its crypto's, an <area>/internal/ header's) or in a .cpp file,
# - every name in a `detail` namespace (dizodi::detail, dizodi::<area>::detail),
# - the instantiations of the standard library's, Asio's (its asio_*
#   customisation objects too), nlohmann/json's, date's and sdbus-c++'s
#   templates its objects carry (an app that uses another version of one of
#   them binds to its own),
# - the generic helpers at global scope (bytes, hex text, bits, checksums),
#   which are the library's own tools, not its API.
set -eu
check=0
declared=0
if [ "$1" = "--check" ]; then
  check=1
  shift
elif [ "$1" = "--declared" ]; then
  declared=1
  shift
fi
if [ "$declared" = 1 ]; then
  headers=$1
elif [ "$check" = 1 ]; then
  headers=$1
  library=$2
else
  out=$1
  headers=$2
  shift 2
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# What the installed headers declare, one line each: "N ns" a namespace,
# "C ns::Class" a class defined (nested classes with their outer ones), "W
# ns::name" a name written in a declaration at namespace scope. Comments,
# texts and preprocessor lines are left out; function bodies and
# initialisers too.
find "$headers/dizodi" -path '*/internal' -prune -o \( -name '*.h' -o -name '*.hpp' \) -print | sort |
  xargs awk '
function flushToken() {
  if (tok != "") { ntok++; toks[ntok] = tok; tok = "" }
}
function punct(c) { flushToken(); ntok++; toks[ntok] = c }
# The path of the frames 1..d that name a scope.
function path(d,    k, p) {
  p = ""
  for (k = 1; k <= d; k++) if (kind[k] == "n" || kind[k] == "c") p = p (p == "" ? "" : "::") name[k]
  return p
}
function qualify(p, n) { return p == "" ? n : p "::" n }
function scopeKind(    k) {
  for (k = depth; k >= 1; k--) if (kind[k] != "t") return kind[k]
  return "n"
}
# Opens a frame for the "{" that ends the head toks[h0..h1].
function open(h0, h1,    i, a, kw, nm, p, parts, k, n, outer) {
  outer = scopeKind()
  i = h0
  if (toks[i] == "template") {
    i++
    a = 0
    for (; i <= h1; i++) {
      if (toks[i] == "<") a++
      else if (toks[i] == ">") { a--; if (a == 0) { i++; break } }
    }
  }
  while (i <= h1 && toks[i] ~ /^(inline|export|public|protected|private)$/) i++
  kw = toks[i]
  depth++
  kind[depth] = "o"
  name[depth] = ""
  if (kw == "namespace") {
    nm = ""
    for (k = i + 1; k <= h1 && toks[k] != "{"; k++) if (toks[k] != "::") nm = nm (nm == "" ? "" : "::") toks[k]
    if (nm == "") nm = "(anonymous)"
    kind[depth] = "n"
    name[depth] = nm
    p = path(depth)
    n = split(p, parts, "::")
    nm = ""
    for (k = 1; k <= n; k++) { nm = qualify(nm, parts[k]); print "N " nm }
  } else if (kw == "extern" && toks[i + 1] == "\"") {
    kind[depth] = "t"
  } else if (kw == "class" || kw == "struct" || kw == "union") {
    for (k = i + 1; k <= h1 && (toks[k] == "[" || toks[k] == "]" || toks[k] == "alignas"); k++) {}
    nm = toks[k]
    while (toks[k + 1] == "::") { k += 2; nm = nm "::" toks[k] }
    if (nm ~ /^[A-Za-z_]/ && outer != "o") {
      kind[depth] = "c"
      name[depth] = nm
      print "C " path(depth)
    }
  }
}
function scan(    i, h0, t, p) {
  h0 = 1
  for (i = 1; i <= ntok; i++) {
    t = toks[i]
    if (t == "{") {
      open(h0, i - 1)
      h0 = i + 1
    } else if (t == "}") {
      if (depth > 0) depth--
      h0 = i + 1
    } else if (t == ";") {
      h0 = i + 1
    } else if (t ~ /^[A-Za-z_]/ && scopeKind() == "n") {
      print "W " qualify(path(depth), t)
    }
  }
}
FNR == 1 {
  if (NR > 1) scan()
  ntok = 0; depth = 0; tok = ""; inComment = 0; inPre = 0
}
{
  line = $0
  # A preprocessor line, and the lines it continues on.
  if (inPre || (!inComment && line ~ /^[ \t]*#/)) {
    inPre = line ~ /\\$/
    next
  }
  n = length(line)
  for (c = 1; c <= n; c++) {
    ch = substr(line, c, 1)
    if (inComment) {
      if (ch == "*" && substr(line, c + 1, 1) == "/") { inComment = 0; c++ }
      continue
    }
    two = substr(line, c, 2)
    if (two == "//") break
    if (two == "/*") { inComment = 1; c++; continue }
    if (ch == "\"" || ch == "\047") {
      # A text or a character: skipped, escapes included.
      q = ch
      for (c++; c <= n; c++) {
        ch = substr(line, c, 1)
        if (ch == "\\") c++
        else if (ch == q) break
      }
      punct("\"")
      continue
    }
    if (ch ~ /[A-Za-z0-9_]/) { tok = tok ch; continue }
    flushToken()
    if (two == "::") { punct("::"); c++; continue }
    if (ch ~ /[{};<>\[\]]/) punct(ch)
  }
  flushToken()
}
END { if (NR > 0) scan() }
' | sort -u >"$tmp/declared"
if [ "$declared" = 1 ]; then
  cat "$tmp/declared"
  exit 0
fi

# The defined names: of the objects, or of the library's dynamic table.
if [ "$check" = 1 ]; then
  nm -D -P --defined-only "$library" | awk '{ print $1 }' | sed 's/@.*//' | sort -u >"$tmp/names"
else
  nm -P -g --defined-only "$@" | awk '$2 != "U" { print $1 }' | sort -u >"$tmp/names"
fi

awk -v check="$check" '
# The first `most` length-prefixed names at the start of `r` into
# comps[1..], their count as the result; `rest` gets what follows them.
function components(r, most,    k, len, d) {
  k = 0
  while (k < most && match(r, /^[0-9]+/)) {
    len = substr(r, 1, RLENGTH) + 0
    d = RLENGTH
    comps[++k] = substr(r, d + 1, len)
    r = substr(r, d + len + 1)
  }
  rest = r
  return k
}
function exported(n,    r, nested, special, k, i, ns, p, j, next1) {
  r = n
  if (r !~ /^_Z/) return r ~ /^KV/
  r = substr(r, 3)
  # Thunks, type information, vtables, guard and thread-local variables and
  # local statics are judged by what they belong to.
  if (r ~ /^Th/) sub(/^Thn?[0-9]+_/, "", r)
  else if (r ~ /^Tv/) sub(/^Tvn?[0-9]+_n?[0-9]+_/, "", r)
  else if (r ~ /^T[VTIS]/) { r = substr(r, 3); special = 1 }
  else if (r ~ /^T[HW]/ || r ~ /^GV/) r = substr(r, 3)
  else if (r ~ /^T/) return 0
  if (r ~ /^Z/) { r = substr(r, 2); special = 0 }
  if (r ~ /^N/) { r = substr(r, 2); nested = 1 }
  sub(/^[rVKRO]+/, "", r)
  if (r ~ /^S[tabsiod]/) return 0
  # Outside a nested name, one name: its parameters follow it.
  k = components(r, nested ? 1000 : 1)
  if (k == 0) return 0
  if (comps[1] ~ /^(__gnu_cxx|asio|asio_[A-Za-z_0-9]+|nlohmann|date|sdbus)$/) return 0
  # The namespaces the installed headers declare, from the outside in.
  ns = ""
  for (i = 1; i <= k && (qualify(ns, comps[i]) in namespaces); i++) ns = qualify(ns, comps[i])
  if (ns ~ /(^|::)detail(::|$)/) return 0
  # An operator of the namespace itself.
  if (i > k) return ns != ""
  # Each class around the name is one an installed header defines.
  p = ns
  for (j = i; j < k; j++) {
    p = qualify(p, comps[j])
    if (!(p in classes)) return 0
  }
  p = qualify(p, comps[k])
  next1 = substr(rest, 1, 1)
  # Outside a nested name, what follows is the parameters (or template arguments).
  if (!nested && next1 != "I") next1 = "E"
  # The type itself, or a member of it: a constructor, a destructor, an operator.
  if (special || next1 == "C" || next1 == "D" || next1 ~ /[a-z]/) return p in classes
  # A class template or a function template.
  if (next1 == "I") return (p in classes) || k > i || (p in words)
  # A member of a class above, or a name of the namespace.
  if (k > i) return 1
  if (ns == "" && (p in generic)) return 0
  return p in words
}
function qualify(p, n) { return p == "" ? n : p "::" n }
BEGIN {
  split("asKVXError bitsToBytes byteToBits bytesToHexString bytesToInt bytesToUInt16 bytesToUpperHexString " \
        "crc16 hexIdFromManufacturerData hexStringToBytes makeTimestampId meshAppKeyIndexes meshVersionString " \
        "parameterText productIdFromManufacturerData sameDevice toOptionalInt8Array", names, " ")
  for (i in names) generic[names[i]] = 1
}
FILENAME == ARGV[1] {
  if ($1 == "N") namespaces[$2] = 1
  else if ($1 == "C") classes[$2] = 1
  else words[$2] = 1
  next
}
FNR == 1 && !check {
  print "/* Generated by cmake/public_exports.sh: the names a shared libdizodi exports. */"
  print "{"
  print "  global:"
}
{
  ok = exported($1)
  if (check && !ok) { print $1; outside++ }
  if (!check && ok) print "    " $1 ";"
}
END {
  if (!check) {
    print "  local: *;"
    print "};"
  }
  if (outside) exit 1
}' "$tmp/declared" "$tmp/names" >"$tmp/out" || {
  if [ "$check" = 1 ]; then
    cat "$tmp/out"
    exit 1
  fi
  exit 1
}
if [ "$check" = 1 ]; then
  exit 0
fi
mv "$tmp/out" "$out"
