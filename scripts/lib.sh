# Shared by the scripts: installs what is missing from packages.txt and configures the build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local wanted=() missing=() pkg
  local -A installed=()
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    wanted+=("$pkg")
  done < "$ROOT/scripts/packages.txt"
  # One query for all: a query a package takes a second of every run.
  while read -r status pkg; do
    [ "$status" = ii ] && installed[$pkg]=1
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${wanted[@]}" 2>/dev/null || true)
  for pkg in "${wanted[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# configure_build DIR [extra cmake args...]
configure_build() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
}

# Builds the web interface into ui/dist (the shell embeds it): checks Node,
# installs the npm packages from the lock file when they are missing or stale.
build_ui() {
  local ui="$ROOT/ui"
  if ! command -v node >/dev/null 2>&1; then
    echo "build_ui: Node.js 20.19 or newer is needed to build the web interface, and none is on PATH" >&2
    return 1
  fi
  local version major minor
  version="$(node --version)"
  version="${version#v}"
  major="${version%%.*}"
  minor="${version#*.}"; minor="${minor%%.*}"
  if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
    echo "build_ui: Node.js 20.19 or newer is needed to build the web interface; this one is $version" >&2
    return 1
  fi
  if [ ! -d "$ui/node_modules" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules" ]; then
    (cd "$ui" && npm ci --no-audit --no-fund)
    touch "$ui/node_modules"
  fi
  (cd "$ui" && npm run --silent build)
}
