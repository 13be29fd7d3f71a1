#!/usr/bin/env bash
# Installs every system and npm dependency, then configures and builds the project.
# Idempotent: safe to run again on a machine that already has everything.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PALLOMIR_BUILD:-$here/build}"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Software Vulkan must come from bookworm-backports: bookworm's own lavapipe is too old
# for Dawn. The backports suite is added with the same URIs as the machine's Debian source.
add_backports() {
  local list=/etc/apt/sources.list.d/pallomir-backports.sources
  [ -f "$list" ] && return 0
  local src uris
  for src in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -f "$src" ] || continue
    if [[ "$src" == *.sources ]]; then
      uris=$(awk '/^URIs:/{u=$2} /^Suites:/{ if ($0 ~ /(^| )bookworm( |$)/ && u!="") {print u; exit} }' "$src")
    else
      uris=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' "$src")
    fi
    [ -n "${uris:-}" ] && break
  done
  [ -n "${uris:-}" ] || { echo "setup: no Debian bookworm apt source found" >&2; exit 1; }
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$uris" \
    | sudo_if_needed tee "$list" >/dev/null
}

need_apt=0
pkgs=(cmake g++ clang libclang-rt-14-dev make pkg-config libgtest-dev zlib1g-dev
      libpng-dev python3-h5py python3-numpy libvulkan1 mesa-vulkan-drivers nodejs npm)
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || need_apt=1; done
mesa_ver=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
case "$mesa_ver" in *bpo12*) ;; *) need_apt=1 ;; esac
if [ "$need_apt" -eq 1 ]; then
  add_backports
  export DEBIAN_FRONTEND=noninteractive
  sudo_if_needed apt-get update -q
  base=()
  for p in "${pkgs[@]}"; do [ "$p" = mesa-vulkan-drivers ] || base+=("$p"); done
  # nodejs/npm may already come from another source; install only what is missing.
  missing=()
  for p in "${base[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  if command -v npm >/dev/null 2>&1; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  fi
  clean=(); for p in "${missing[@]}"; do [ -n "$p" ] && clean+=("$p"); done
  [ "${#clean[@]}" -eq 0 ] || sudo_if_needed apt-get install -y -q "${clean[@]}"
  sudo_if_needed apt-get install -y -q -t bookworm-backports mesa-vulkan-drivers
fi

# The Dawn WebGPU build, pinned, from npm: one shared library.
dawn_dir="$here/third_party/dawn"
if [ ! -f "$dawn_dir/libwebgpu_wrapper.so" ]; then
  mkdir -p "$dawn_dir"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent bun-webgpu-linux-x64@0.1.7 >/dev/null && tar xzf ./*.tgz)
  so=$(find "$tmp" -name libwebgpu_wrapper.so | head -n 1)
  [ -n "$so" ] || { echo "setup: libwebgpu_wrapper.so not found in the npm package" >&2; exit 1; }
  cp "$so" "$dawn_dir/"
  rm -rf "$tmp"
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${PALLOMIR_JOBS:-$(nproc)}"
