#!/usr/bin/env bash
# Builds the Debian package from a configured build directory and checks it: the files it must
# hold, and the systemd unit as systemd-analyze verify sees it (any complaint fails).
# Usage: scripts/check_package.sh <build-dir>
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/korvel_*.deb)

contents=$(dpkg-deb -c "$deb")
for want in ./usr/bin/korvel ./usr/lib/systemd/system/korvel.service ./etc/korvel/korvel.json \
  ./usr/share/man/man1/korvel.1; do
  grep -q " $want\$" <<<"$contents" || { echo "package lacks $want"; echo "$contents"; exit 1; }
done
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/korvel$' <<<"$contents" ||
  { echo "usr/bin/korvel is not an executable owned by root"; exit 1; }
[[ $(dpkg-deb -f "$deb" Package) == korvel ]] || { echo "wrong package name"; exit 1; }
# The runtime libraries come from dpkg-shlibdeps; the client's tar library must be among them.
grep -q 'libarchive13' <<<"$(dpkg-deb -f "$deb" Depends)" ||
  { echo "the package does not depend on libarchive13"; exit 1; }
# Listed into a variable first: with pipefail, grep -q leaving early could fail the pipe.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf -)
grep -q '^./conffiles$' <<<"$control" ||
  { echo "no conffiles: /etc/korvel/korvel.json would be overwritten on upgrade"; exit 1; }

# The unit is verified as installed, with its program taken from the package. Its man page is
# checked above by its place in the package: the verifier would look it up with man(1), which a
# minimal system does not have.
root="$work/root"
dpkg-deb -x "$deb" "$root"
mkdir "$work/unit"
sed "s|/usr/bin/korvel|$root/usr/bin/korvel|" "$root/usr/lib/systemd/system/korvel.service" \
  >"$work/unit/korvel.service"
status=0
complaints=$(systemd-analyze verify --man=no "$work/unit/korvel.service" 2>&1) ||
  status=$?
if [[ $status -ne 0 || -n $complaints ]]; then
  echo "systemd-analyze verify (status $status):"
  echo "$complaints"
  exit 1
fi
"$root/usr/bin/korvel" server -h 2>/dev/null || { echo "the packaged program does not run"; exit 1; }
echo "package ok: $(basename "$deb")"
