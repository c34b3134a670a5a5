#!/bin/sh
# Fails when the module given as $1 carries the database engine or the HTTP client: it is
# loaded into sshd, sudo and login, and needs neither. Checked in the symbols it asks the loader
# for, in every symbol it holds (code linked in statically) and in the libraries it names.
set -u
module=$1
undefined=$(nm -D --undefined-only "$module") || { echo "nm -D failed on $module"; exit 1; }
all=$(nm "$module") || { echo "nm failed on $module"; exit 1; }
needed=$(readelf -d "$module") || { echo "readelf failed on $module"; exit 1; }
# The module's own symbols show the listings are the right ones.
echo "$undefined" | grep -q ' pam_get_user' || { echo "no PAM symbols in $module"; exit 1; }
echo "$all" | grep -q ' pam_sm_authenticate$' || { echo "no symbol table in $module"; exit 1; }
status=0
if echo "$undefined" | grep -E ' (sqlite3|curl|Curl)_'; then
  echo "$module asks the loader for database or HTTP symbols"
  status=1
fi
if echo "$all" | grep -E ' (sqlite3|curl|Curl)_'; then
  echo "$module holds database or HTTP symbols"
  status=1
fi
if echo "$needed" | grep -E 'NEEDED.*(sqlite|sqlcipher|curl)'; then
  echo "$module loads a database or HTTP library"
  status=1
fi
exit $status
