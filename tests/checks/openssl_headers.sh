#!/bin/sh
# Only the TLS layer's private header may include the library's headers: every other header of
# the tree stays free of them, so that nothing above lib/base/tls compiles against the library.
# Usage: openssl_headers.sh <source root>
set -eu
root=$1
cd "$root"
found=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<openssl/' \
          --include='*.h' --include='*.hpp' --include='*.hh' \
          platform lib mapi fuzz bench tests 2>/dev/null |
        grep -vx 'lib/base/tls/tls_private.h' || true)
if [ -n "$found" ]; then
  echo "headers that include <openssl/...> outside lib/base/tls/tls_private.h:"
  echo "$found"
  exit 1
fi
echo "no header outside lib/base/tls/tls_private.h includes <openssl/...>"
