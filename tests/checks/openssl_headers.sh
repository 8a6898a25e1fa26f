#!/bin/sh
# Only the TLS layer's private header may include the library's headers, and only the layer's
# own files include that header: nothing above lib/base/tls compiles against the library.
# Usage: openssl_headers.sh <source root>
set -eu
cd "$1"
status=0

# refuse <what> <include pattern> <allowed files (grep -E on the path)> [grep include options]
refuse() {
  what=$1 pattern=$2 allowed=$3
  shift 3
  found=$(grep -rlE "^[[:space:]]*#[[:space:]]*include[[:space:]]*$pattern" "$@" \
            platform lib mapi fuzz bench tests 2>/dev/null | grep -vE "$allowed" || true)
  if [ -n "$found" ]; then
    echo "$what:"
    echo "$found"
    status=1
  fi
}

refuse "headers that include <openssl/...> outside lib/base/tls/tls_private.h" '<openssl/' \
  '^lib/base/tls/tls_private\.h$' --include='*.h' --include='*.hpp' --include='*.hh'
refuse "files outside lib/base/tls that include its private header" \
  '"lib/base/tls/tls_private\.h"' '^lib/base/tls/'

[ "$status" -eq 0 ] && echo "OpenSSL's headers stay inside lib/base/tls"
exit "$status"
