#!/bin/sh
# Checks that the version the program prints and the version on the man
# page are the project's version, the one the package carries.
#
# Usage: version_test.sh DORVA PROJECT_VERSION MAN_PAGE
set -u

dorva=$1
version=$2
manpage=$3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

first=$("$dorva" -h 2>&1 </dev/null | head -n 1)
[ "$first" = "dorva:  Version $version" ] ||
    fail "dorva -h begins with \"$first\", not \"dorva:  Version $version\""

th=$(grep '^\.TH ' "$manpage")
case $th in
    *" \"dorva $version\" "*) ;;
    *) fail "the man page's title line \"$th\" does not name \"dorva $version\"" ;;
esac

echo "dorva -h and the man page both give version $version"
