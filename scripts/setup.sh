#!/usr/bin/env bash
# Installs the Debian packages that korvel needs, only those that are missing, so a second run
# returns at once. Usage: scripts/setup.sh [--bench]
#   (no option)  what building, testing and fuzzing need
#   --bench      also the baselines that bench/run.sh measures against
set -euo pipefail

packages=(
  ca-certificates g++ cmake ninja-build pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  python3-cryptography
  chromium chromium-driver python3-selenium node-qrcode-generator zbar-tools
  libpq-dev postgresql
  python3-prometheus-client dpkg-dev file systemd
)
if [[ ${1:-} == --bench ]]; then
  packages+=(curl wrk nginx-light time openssl liburing-dev)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
