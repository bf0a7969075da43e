# Sourced by the end-to-end scripts: the helpers they all need.

# rgb R G B: a palette colour (6-bit components) as ImageMagick names the
# 8-bit colour the window shows, widened the way the graphics library does.
rgb() { printf 'srgb(%d,%d,%d)' $(( $1*4 + $1/16 )) $(( $2*4 + $2/16 )) $(( $3*4 + $3/16 )); }

# poll SECONDS COMMAND...: runs COMMAND until it succeeds or SECONDS (a
# fraction allowed) run out; fails then.
poll() {
  local deadline=$(( $(date +%s%N) + $(awk -v s="$1" 'BEGIN { printf "%.0f", s * 1e9 }') ))
  shift
  until "$@"; do
    (( $(date +%s%N) < deadline )) || return 1
    sleep 0.02
  done
}

# watched STATE COMMAND...: starts COMMAND in the background under a small
# waiter that tells an exit with a status from a death by a signal (bash's
# wait reports both as one number). STATE/pid gets the command's process id
# as soon as it runs, STATE/end "exit N" or "killed by signal N" when it has
# ended. A job that bash starts in the background ignores SIGINT and
# SIGQUIT; the command gets every quit signal's default back (the game keeps
# a signal that was ignored when it started ignored), but starts with the
# signal WATCHED_IGNORE names (HUP, say, as under nohup) ignored.
watched() {
  local state=$1
  shift
  rm -rf "$state" && mkdir -p "$state" || return 1
  perl -e '
    my ($state, @command) = @ARGV;
    $SIG{$_} = "DEFAULT" for qw(INT TERM HUP QUIT);
    my $ignored = $ENV{WATCHED_IGNORE} // "";
    $SIG{$ignored} = "IGNORE" if $ignored ne "";
    sub put { open(my $f, ">", "$state/$_[0].tmp") or die; print $f "$_[1]\n"; close $f; rename "$state/$_[0].tmp", "$state/$_[0]" }
    defined(my $child = fork) or die "fork: $!";
    if (!$child) { exec @command; exit 127 }
    put("pid", $child);
    waitpid($child, 0);
    put("end", ($? & 127) ? "killed by signal " . ($? & 127) : "exit " . ($? >> 8));
  ' "$state" "$@" &
  poll 5 test -s "$state/pid" || return 1
}
