# Sourced by the scripts that reach the Debian archive the way this machine
# does (scripts/fresh-root.sh, scripts/symbolic-library.sh).
# apt_sources: every archive the machine's apt reads, one line each:
#   TYPE URI SUITE KEYRING
# TYPE is deb or deb-src, URI has no trailing slash, KEYRING is the entry's
# Signed-By file, or "-" when it names none (apt's trusted keys then apply,
# and an inline key counts as none). Both formats are read: deb822 .sources
# files (a stanza of several types, URIs and suites gives a line for each;
# one with "Enabled: no" gives none) and one-line .list files. Nothing is
# printed, and it still succeeds, where the machine has no sources.
# APT_SOURCES_DIR reads another folder in place of /etc/apt.
apt_sources() {
  local dir=${APT_SOURCES_DIR:-/etc/apt} f
  for f in "$dir"/sources.list.d/*.sources; do
    [[ -r $f ]] || continue
    # A stanza ends at a blank line; continuation lines (an inline key)
    # start with a space and are skipped.
    awk '
      function flush(   i, j, k, t, s, u) {
        if (enabled != "no")
          for (i = 1; i <= split(types, t, " "); i++)
            if (t[i] == "deb" || t[i] == "deb-src")
              for (j = 1; j <= split(uris, u, " "); j++) {
                sub(/\/+$/, "", u[j])
                for (k = 1; k <= split(suites, s, " "); k++)
                  print t[i], u[j], s[k], (key ~ /^\// ? key : "-")
              }
        types = uris = suites = key = enabled = ""
      }
      /^#/ || /^[ \t]/ { next }
      /^$/ { flush(); next }
      {
        field = tolower($1); sub(/:$/, "", field)
        value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "signed-by") key = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done
  for f in "$dir"/sources.list "$dir"/sources.list.d/*.list; do
    [[ -r $f ]] || continue
    # Options come in brackets after the type, one word or several.
    awk '
      $1 != "deb" && $1 != "deb-src" { next }
      {
        key = "-"; n = 2
        if ($2 ~ /^\[/) {
          for (; n <= NF; n++) {
            if ($n ~ /signed-by=/) { key = $n; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
            if ($n ~ /\]$/) { n++; break }
          }
        }
        uri = $n; sub(/\/+$/, "", uri)
        if (uri != "" && $(n + 1) != "") print $1, uri, $(n + 1), key
      }' "$f"
  done
  return 0
}
