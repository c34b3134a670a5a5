#!/bin/sh
# Fails when the module given as $1 calls any getenv (getenv, secure_getenv, ...).
set -u
symbols=$(nm -D --undefined-only "$1") || { echo "nm failed on $1"; exit 1; }
# The module's own PAM calls show the listing is the right one.
echo "$symbols" | grep -q ' pam_get_user' || { echo "no PAM symbols in $1"; exit 1; }
if echo "$symbols" | grep getenv; then
  echo "$1 reads the environment"
  exit 1
fi
exit 0
