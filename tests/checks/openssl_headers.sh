#!/bin/sh
# Only the TLS layer's private header may include the library's headers, and only the layer's
# own files include that header: nothing above lib/base/tls compiles against the library.
# Usage: openssl_headers.sh <source root>
set -eu
root=$1
cd "$root"
status=0
found=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<openssl/' \
          --include='*.h' --include='*.hpp' --include='*.hh' \
          platform lib mapi fuzz bench tests 2>/dev/null |
        grep -vx 'lib/base/tls/tls_private.h' || true)
if [ -n "$found" ]; then
  echo "headers that include <openssl/...> outside lib/base/tls/tls_private.h:"
  echo "$found"
  status=1
fi
found=$(grep -rlE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"lib/base/tls/tls_private\.h"' \
          platform lib mapi fuzz bench tests 2>/dev/null |
        grep -v '^lib/base/tls/' || true)
if [ -n "$found" ]; then
  echo "files outside lib/base/tls that include its private header:"
  echo "$found"
  status=1
fi
[ "$status" -eq 0 ] && echo "OpenSSL's headers stay inside lib/base/tls"
exit "$status"
