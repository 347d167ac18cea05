#!/bin/sh
# A stand-in for the Claude Code CLI. Its state folder is $FAKE_CLAUDE_STATE; every run leaves
# call-N.argv (NUL-separated arguments), call-N.stdin, call-N.env (the names of its
# environment), call-N.cwd and call-N.pid there. It prints the file "stdout" and exits with
# the number in "exit" (default 0); with a file "hang" it waits until it is killed instead.
state=${FAKE_CLAUDE_STATE:?}
n=$(( $(cat "$state/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$state/count"
printf '%s\0' "$@" > "$state/call-$n.argv"
cat > "$state/call-$n.stdin"
env | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)=.*/\1/p' > "$state/call-$n.env"
pwd > "$state/call-$n.cwd"
echo $$ > "$state/call-$n.pid"
if [ -f "$state/hang" ]; then exec sleep 600; fi
cat "$state/stdout" 2>/dev/null
exit "$(cat "$state/exit" 2>/dev/null || echo 0)"
