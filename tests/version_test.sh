#!/bin/sh
# Checks that the version the program prints (-h on standard error,
# --version and --help on standard output) and the version on the man page
# are the project's version, the one the package carries.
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

out=$("$dorva" --version 2>/dev/null </dev/null) || fail "dorva --version ends with status $?"
[ "$out" = "dorva $version" ] || fail "dorva --version prints \"$out\", not \"dorva $version\""

first=$("$dorva" --help 2>/dev/null </dev/null | head -n 1)
[ "$first" = "Version $version" ] || fail "dorva --help begins with \"$first\", not \"Version $version\""
"$dorva" --help >/dev/null 2>&1 </dev/null || fail "dorva --help ends with status $?"

th=$(grep '^\.TH ' "$manpage")
case $th in
    *" \"dorva $version\" "*) ;;
    *) fail "the man page's title line \"$th\" does not name \"dorva $version\"" ;;
esac

echo "dorva -h, --version, --help and the man page all give version $version"
