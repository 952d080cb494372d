# Shared by the load scripts under bench/ (sourced, not run).

# Builds the release binary in ROOT/build-release and prints its path; given
# NAME and cmake options, in ROOT/build-release-NAME with those options.
build_release_binary() {
  local root=$1 dir=$1/build-release
  if (($# > 1)); then dir+=-$2; fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF \
    -DKESTRUM_SANITIZE=OFF "${@:3}" >/dev/null
  cmake --build "$dir" --target kestrum-dns >&2
  echo "$dir/kestrum-dns"
}

# Starts nginx as the management service on 127.0.0.1:4050 (answering every
# report at once, keep-alive), with its files in DIR; sets nginx_pid.
start_management_service() {
  local root=$1 dir=$2
  mkdir -p "$dir"
  sed "s|@DIR@|$dir|g" "$root/bench/peer/nginx.conf.in" > "$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/nginx-error.log" -g 'daemon off;' &
  nginx_pid=$!
}
