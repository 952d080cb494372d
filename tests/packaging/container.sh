# A booted Debian 12 container for the package tests; sourced by boot-test.sh.
# Sets: leader (the container's init, as a host process id), nspawn_pid.

release=bookworm
step_timeout=120  # seconds for any one command in the container

# The first Debian mirror of this machine's apt sources (one-line or deb822);
# fails when there is none: the machine's own sources are the only ones used.
debian_mirror() {
  local uri
  uri=$( (grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
          grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
            sed -E 's/\[[^]]*\] *//' | awk '{print $2}') | grep -v -e security -e '^cdrom:' | head -n 1)
  if [[ -z "$uri" ]]; then
    echo "no Debian mirror in this machine's apt sources (/etc/apt/sources.list, /etc/apt/sources.list.d):" \
      "add one, then run again" >&2
    return 1
  fi
  echo "$uri"
}

# A minimal root with systemd and fresh package lists, made once and kept.
make_base_root() {
  local cache=$1
  mkdir -p "$cache"
  exec {lock}>"$cache/lock"
  flock "$lock"
  if [[ ! -f "$cache/complete" ]]; then
    local mirror; mirror=$(debian_mirror) || return 1
    echo "making a $release minbase root in $cache from $mirror (once)"
    rm -rf "$cache/root"
    timeout 1200 debootstrap --variant=minbase --include=systemd,systemd-sysv "$release" "$cache/root" "$mirror" \
      >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log"; return 1; }
    cp /etc/resolv.conf "$cache/root/etc/resolv.conf"
    timeout 600 chroot "$cache/root" apt-get update -q >>"$cache/debootstrap.log" 2>&1
    touch "$cache/complete"
  fi
  exec {lock}>&-
}

# A fresh copy of the base root holding the packages in /packages and the
# package's dependencies already installed (the container has no network).
prepare_root() {
  local base=$1 root=$2 deb=$3
  cp -a "$base" "$root"
  mkdir -p "$root/packages"
  cp "$deb" "$root/packages/"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  DEBIAN_FRONTEND=noninteractive timeout 600 chroot "$root" \
    apt-get satisfy -y -q --no-install-recommends "$(dpkg-deb -f "$deb" Depends)" >"$root.log" 2>&1 ||
    { tail -n 20 "$root.log"; return 1; }
}

# The same package with a higher version, for the upgrade.
repack_higher() {
  local deb=$1 out=$2 tree
  tree=$(mktemp -d)
  dpkg-deb -R "$deb" "$tree"
  sed -i -E 's/^(Version: .*)$/\1+next/' "$tree/DEBIAN/control"
  dpkg-deb -b "$tree" "$out" >/dev/null
  rm -rf "$tree"
}

boot_container() {
  local root=$1 log=$2
  systemd-nspawn -D "$root" -b --private-network --register=no --keep-unit --console=pipe \
    </dev/null >>"$log" 2>&1 &
  nspawn_pid=$!
  leader=
  for ((i = 0; i < 100; i++)); do
    sleep 0.1
    leader=$(pgrep -P "$nspawn_pid" | head -n 1 || true)
    [[ -z "$leader" ]] || break
  done
  [[ -n "$leader" ]] || { echo "the container did not start"; tail -n 20 "$log"; return 1; }
  local state
  for ((i = 0; i < 900; i++)); do  # 90 s
    state=$(in_container systemctl is-system-running 2>/dev/null || true)
    [[ $state == running || $state == degraded ]] && return 0
    sleep 0.1
  done
  echo "the container did not boot: ${state:-no manager}"
  tail -n 20 "$log"
  return 1
}

stop_container() {
  [[ -n "${nspawn_pid:-}" ]] && kill -0 "$nspawn_pid" 2>/dev/null || return 0
  kill -TERM "$nspawn_pid"  # an orderly shutdown of the container
  for ((i = 0; i < 200; i++)); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$nspawn_pid" "$leader" 2>/dev/null || true  # its processes die with init
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
}

# Runs a command inside the container, as its root sees it.
in_container() {
  timeout "$step_timeout" nsenter -t "$leader" -m -u -i -n -p -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"
}

# Runs a host command in the container's network namespace.
in_net() { timeout "$step_timeout" nsenter -t "$leader" -n -- "$@"; }

# The host's id of the container's process NAME, or of the process with the
# container's id PID.
container_processes() {
  local ns p; ns=$(readlink "/proc/$leader/ns/pid")
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$ns" && $(cat "$p/comm" 2>/dev/null) == "$1" ]] && echo "${p#/proc/}"
  done
  return 0
}
host_pid() {
  local ns p; ns=$(readlink "/proc/$leader/ns/pid")
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/ns/pid" 2>/dev/null) == "$ns" ]] || continue
    [[ $(awk '/^NSpid:/ {print $NF}' "$p/status" 2>/dev/null) == "$1" ]] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}

passed=0
failed=0
# check NAME COMMAND...: runs COMMAND, prints the outcome; its output goes to $check_log.
check() {
  local name=$1; shift
  echo "--- $name" >>"$check_log"
  if "$@" >>"$check_log" 2>&1; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    failed=$((failed + 1))
    tail -n 15 "$check_log" | sed 's/^/    /'
    in_container journalctl -q -u kestrum-dns -n 10 --no-pager 2>/dev/null | sed 's/^/    /' || true
  fi
}
