#!/usr/bin/env bash
# What ./play.sh and ./test.sh would install on a fresh Debian 12 machine:
# apt simulates installing each list of scripts/install-deps.sh against the
# package set of a minimal root (the required packages, apt and what they
# depend on, taken from this machine's own), so nothing here changes.
#   scripts/deps-cost.sh     prints packages, download and installed size
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The minimal root's dpkg status: every package that is required or
# essential, apt, and the closure of their dependencies.
python3 - "$work/status" <<'PY'
import re, sys
packages, provides = {}, {}
for stanza in open('/var/lib/dpkg/status').read().strip().split('\n\n'):
    fields, key = {}, None
    for line in stanza.split('\n'):
        m = re.match(r'^([A-Za-z-]+):\s?(.*)', line)
        if m:
            key = m.group(1)
            fields[key] = m.group(2)
        elif key:
            fields[key] += ' ' + line.strip()
    if fields.get('Status', '').endswith(' installed'):
        packages.setdefault(fields['Package'], []).append((stanza, fields))
for name, entries in packages.items():
    for _, fields in entries:
        for p in fields.get('Provides', '').split(','):
            if p.strip():
                provides.setdefault(p.strip().split(' ')[0], name)
todo = [n for n, e in packages.items()
        if any(f.get('Priority') == 'required' or f.get('Essential') == 'yes' for _, f in e)] + ['apt']
keep = set()
while todo:
    name = todo.pop()
    if name in keep:
        continue
    keep.add(name)
    for _, fields in packages[name]:
        for dep in (fields.get('Depends', '') + ',' + fields.get('Pre-Depends', '')).split(','):
            for alt in [a.strip().split(' ')[0].split(':')[0] for a in dep.split('|') if a.strip()]:
                if alt in packages or alt in provides:
                    todo.append(alt if alt in packages else provides[alt])
                    break
open(sys.argv[1], 'w').write('\n\n'.join(s for n in keep for s, _ in packages[n]) + '\n')
print(f"minimal root: {len(keep)} packages")
PY

for list in build test; do
  apt-get -s -o Dir::State::status="$work/status" install --no-install-recommends \
    $(scripts/install-deps.sh "list-$list") >"$work/$list.sim" 2>&1 \
    || { tail -20 "$work/$list.sim" >&2; exit 1; }
  grep '^Inst' "$work/$list.sim" | sed -E 's/^Inst ([^ ]+) (\[[^]]*\] )?\(([^ ]+) .*/\1=\3/' >"$work/$list.pk"
  apt-cache show $(cat "$work/$list.pk") 2>/dev/null |
    awk -v list="$list" -v n="$(wc -l <"$work/$list.pk")" \
      '/^Installed-Size:/ { i += $2 } /^Size:/ { s += $2 }
       END { printf "%s: %d packages, %.0f MB to download, %.0f MB installed\n", list, n, s / 1e6, i / 1024 }'
done
