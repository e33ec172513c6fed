#!/usr/bin/env bash
# Builds the .deb and tries it as an operator would, in a throw-away root instead of the
# host: install, files, the system user, the unit (systemd-analyze verify), then purge.
# Usage: tests/package/package_test.sh [BUILD_DIR]   (root needed for dpkg --root)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$(realpath "${1:-${VARNOK_BUILD_DIR:-$root/build}}")
unit=varnok-lambda-server.service

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: dpkg --root and useradd --prefix need root" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build_dir" --target varnok-lambda-server varnok-lambda-call varnok-dev-store \
  varnok-render-template >/dev/null
(cd "$work" && cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >cpack.log) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/varnok-lambda-server_*.deb)
echo "built $(basename "$deb")"

# --- The control data: computed library dependencies, scripts and the conffile.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libgrpc++ libprotobuf libc6 passwd ca-certificates; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done
control=$work/control
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [[ -x $control/$script ]] || fail "no executable $script"
done
grep -qx /etc/default/varnok-lambda-server "$control/conffiles" || fail "conffile not declared"
[[ $(wc -l <"$control/conffiles") -eq 1 ]] || fail "conffiles: $(cat "$control/conffiles")"

# --- A throw-away root: an empty dpkg database and the account files useradd edits.
target=$work/root
mkdir -p "$target"/{etc,var/lib/dpkg/{info,updates,triggers},usr/sbin}
touch "$target"/var/lib/dpkg/{status,available}
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$target/etc/passwd"
printf 'root:x:0:\n' >"$target/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$target/etc/shadow"
printf 'root:*::\n' >"$target/etc/gshadow"
cp /etc/login.defs "$target/etc/"
dpkg_in_target=(dpkg --root="$target" --log=/dev/null --force-script-chrootless
  --force-depends --force-not-root)

"${dpkg_in_target[@]}" -i "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i"; }

for file in usr/bin/varnok-lambda-server usr/bin/varnok-lambda-call usr/bin/varnok-dev-store \
  usr/bin/varnok-render-template; do
  [[ -x $target/$file ]] || fail "missing executable /$file"
done
for file in usr/lib/systemd/system/$unit etc/default/varnok-lambda-server \
  usr/share/varnok-lambda-server/examples/lambdas/hello.lua \
  usr/share/doc/varnok-lambda-server/README.md usr/share/doc/varnok-lambda-server/operators.md \
  usr/share/doc/varnok-lambda-server/lambda-authors.md; do
  [[ -f $target/$file ]] || fail "missing /$file"
done
grep -q '^STORE_URL=' "$target/etc/default/varnok-lambda-server" || fail "no STORE_URL"
grep -q '^PORT=' "$target/etc/default/varnok-lambda-server" || fail "no PORT"
"$target/usr/bin/varnok-lambda-server" --version | grep -q '^varnok-lambda-server ' ||
  fail "installed binary does not run"

# The user: a system account without a login, with its own group.
account=$(grep '^varnok:' "$target/etc/passwd") || fail "no varnok user"
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
((uid < 1000)) || fail "varnok is not a system user (uid $uid)"
[[ $shell == /usr/sbin/nologin && $home == /nonexistent ]] || fail "user: $account"
grep -q "^varnok:x:$gid:" "$target/etc/group" || fail "no varnok group with gid $gid"
[[ -L $target/etc/systemd/system/multi-user.target.wants/$unit ]] || fail "unit not enabled"

# The unit as installed: paths filled in, and accepted by systemd.
grep -qx 'ExecStart=/usr/bin/varnok-lambda-server --systemd' "$target/usr/lib/systemd/system/$unit" ||
  fail "ExecStart is not /usr/bin"
grep -qx 'EnvironmentFile=-/etc/default/varnok-lambda-server' "$target/usr/lib/systemd/system/$unit" ||
  fail "EnvironmentFile is not /etc/default"
# verify resolves the unit's dependencies (sysinit.target, ...) inside the root: lend it the
# host's units for the check, then take them away again.
verify_log=$work/verify.log
host_units=$work/host-units
mkdir -p "$host_units"
cp -an /usr/lib/systemd/system/. "$host_units/"
rm -f "$host_units/$unit"
cp -an "$host_units/." "$target/usr/lib/systemd/system/"
verified=0
SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --root="$target" \
  "$target/usr/lib/systemd/system/$unit" >"$verify_log" 2>&1 && verified=1
(cd "$host_units" && find . -mindepth 1 -depth \( -type f -o -type l \) \
  -exec rm -f "$target/usr/lib/systemd/system/{}" \;)
(cd "$host_units" && find . -mindepth 1 -depth -type d \
  -exec rmdir --ignore-fail-on-non-empty "$target/usr/lib/systemd/system/{}" \;)
if ((!verified)) || grep -q . "$verify_log"; then
  cat "$verify_log" >&2
  fail "systemd-analyze verify"
fi

# An installed second time (upgrade path) keeps the one user.
"${dpkg_in_target[@]}" -i "$deb" >>"$work/install.log" 2>&1 || fail "reinstall"
[[ $(grep -c '^varnok:' "$target/etc/passwd") -eq 1 ]] || fail "user created twice"

# --- Removal keeps the conffile; purge leaves nothing of the package behind.
"${dpkg_in_target[@]}" -r varnok-lambda-server >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -r"; }
[[ ! -e $target/usr/bin/varnok-lambda-server ]] || fail "binary left after remove"
[[ -f $target/etc/default/varnok-lambda-server ]] || fail "conffile lost on remove"
"${dpkg_in_target[@]}" -P varnok-lambda-server >>"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -P"; }
left=$(cd "$target" && find . -path ./var/lib/dpkg -prune -o -type f -print -o -type l -print |
  grep -v '^./etc/\(passwd\|group\|shadow\|gshadow\|login.defs\)-\?$' || true)
[[ -z $left ]] || fail "left after purge: $left"
! grep -q '^varnok:' "$target/etc/passwd" "$target/etc/group" || fail "user left after purge"
echo "package test passed"
