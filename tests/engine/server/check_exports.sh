#!/bin/sh
# The engine library exports real_main and no other function or object of
# its own: every defined dynamic symbol other than real_main is a failure.
set -eu
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
echo "$syms" | grep -qx real_main || { echo "real_main is not exported"; exit 1; }
others=$(echo "$syms" | grep -vx real_main || true)
if [ -n "$others" ]; then
  echo "exported besides real_main:"
  echo "$others"
  exit 1
fi
echo "1 passed, 0 failed"
