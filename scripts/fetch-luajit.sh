#!/usr/bin/env bash
# Unpacks Debian's LuaJIT source package into DEST with our patches applied;
# a tree already there from the same patches is reused as it is.
# Usage: fetch-luajit.sh DEST [PATCH...]
set -euo pipefail
package=luajit
dest=$1
shift
patches=()
for patch_file in "$@"; do
  patches+=("$(realpath "$patch_file")")
done

# The tree is keyed on the patches it carries, so editing one unpacks afresh.
key=$(cat "${patches[@]}" /dev/null | sha256sum | cut -d' ' -f1)
stamp=$dest/.varnok-patches
if [[ -f $stamp && $(cat "$stamp") == "$key" ]]; then
  exit 0
fi

parent=$(dirname "$dest")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.fetch-$package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# As root, apt downloads as its own unprivileged user where that user can
# write, else as root with a warning; build folders are often closed to it.
apt_options=()
if [[ $(id -u) -eq 0 ]]; then
  apt_options=(-o APT::Sandbox::User=root)
fi

if ! (cd "$work" && apt-get source "${apt_options[@]}" --only-source -qq "$package" >/dev/null); then
  echo "fetch-luajit.sh: 'apt-get source $package' failed; scripts/install-deps.sh adds the" \
    "deb-src entry and dpkg-dev it needs" >&2
  exit 1
fi
tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*")
for patch_file in "${patches[@]}"; do
  patch --batch --forward --quiet -p1 -d "$tree" -i "$patch_file"
done
echo "$key" >"$tree/.varnok-patches"
rm -rf "$dest"
mv "$tree" "$dest"
