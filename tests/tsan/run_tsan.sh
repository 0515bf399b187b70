#!/bin/sh
# Runs a ThreadSanitizer test. Some kernels map memory where this compiler's
# ThreadSanitizer cannot work; the run is then repeated without address
# randomisation.
out=$("$@" 2>&1)
rc=$?
if [ $rc -ne 0 ] && printf '%s' "$out" | grep -q "unexpected memory mapping"; then
  out=$(setarch "$(uname -m)" -R "$@" 2>&1)
  rc=$?
fi
printf '%s\n' "$out"
exit $rc
