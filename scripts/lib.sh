# Shared by scripts/run and scripts/test; sourced, not run.
KESH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KESH_BUILD=${KESH_BUILD:-$KESH_ROOT/build}

# Installs with apt-get whatever scripts/packages.txt lists and the machine lacks.
kesh_ensure_packages() {
  local wanted missing=()
  wanted=$(grep -v '^\s*#' "$KESH_ROOT/scripts/packages.txt" | sed '/^\s*$/d')
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
}

# kesh_build DIR [cmake options...]: configures once, then builds.
kesh_build() {
  local dir=$1; shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$KESH_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  fi
  cmake --build "$dir"
}
