#!/usr/bin/env bash
# Starts a loopback nginx for the tests (HTTP static files and HLS, RTMP live)
# and prints the VAR=value lines that scripts/test-env.sh exports:
#   MOVIRA_HTTP_PORT   HTTP on 127.0.0.1
#   MOVIRA_HTTP_ROOT   directory served at http://127.0.0.1:PORT/ (tests put files here)
#   MOVIRA_HLS_LIVE_DIR  directory served at /live/ with no caching, for `ffmpeg -f hls`
#   MOVIRA_RTMP_PORT   RTMP on 127.0.0.1, application "live" (publish and play)
#   MOVIRA_RTMP_HLS_DIR  HLS that nginx makes from each RTMP stream, served at /rtmp-hls/
#   MOVIRA_RTMP_VOD_DIR  files played on demand by the RTMP application "vod"
#   MOVIRA_NGINX_DIR   prefix (config, logs, pid, web root)
# MOVIRA_NGINX_DIR chooses the prefix; it is required. A running instance
# from the same prefix is reused. Ports are free ones picked at random;
# when another run takes one first, nginx cannot bind and starts again on others.
#   MOVIRA_NGINX_DIR=DIR tests/servers/nginx.sh        start (or reuse) and print
#   MOVIRA_NGINX_DIR=DIR tests/servers/nginx.sh stop   stop the instance
set -euo pipefail

prefix=${MOVIRA_NGINX_DIR:?nginx.sh: set MOVIRA_NGINX_DIR to the directory of this instance}
state="$prefix/ports"
pidfile="$prefix/nginx.pid"
module=/usr/lib/nginx/modules/ngx_rtmp_module.so

running() {
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

listening() {  # a connection to 127.0.0.1:$1 succeeds
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {  # a random port below the ephemeral range on which nothing listens, other than $1
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [ "$port" != "${1:-}" ] && ! listening "$port" && break
  done
  echo "$port"
}

print_vars() {
  # shellcheck disable=SC1090
  . "$state"
  echo "MOVIRA_HTTP_PORT=$http_port"
  echo "MOVIRA_HTTP_ROOT=$prefix/html"
  echo "MOVIRA_HLS_LIVE_DIR=$prefix/html/live"
  echo "MOVIRA_RTMP_PORT=$rtmp_port"
  echo "MOVIRA_RTMP_HLS_DIR=$prefix/html/rtmp-hls"
  echo "MOVIRA_RTMP_VOD_DIR=$prefix/rtmp-vod"
  echo "MOVIRA_NGINX_DIR=$prefix"
}

if [ "${1:-}" = stop ]; then
  if running; then
    kill -QUIT "$(cat "$pidfile")"
    for _ in $(seq 50); do running || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
  exit 0
fi

if ! command -v nginx >/dev/null || [ ! -f "$module" ]; then
  echo "nginx.sh: nginx or libnginx-mod-rtmp is not installed" >&2
  exit 1
fi

config_mark="# movira test servers: http, rtmp live and vod"

if running && [ -f "$state" ]; then
  # shellcheck disable=SC1090
  . "$state"
  # An instance started by an older version of this script lacks what the
  # tests now expect: it is started again.
  if listening "$http_port" && listening "$rtmp_port" && grep -qF "$config_mark" "$prefix/nginx.conf"; then
    print_vars
    exit 0
  fi
  kill -QUIT "$(cat "$pidfile")" 2>/dev/null || true
  sleep 0.5
fi

mkdir -p "$prefix"/{html/live,html/rtmp-hls,rtmp-vod,temp,logs}

# Workers run as whoever started nginx: as root that needs the directive,
# as an ordinary user the directive is not allowed.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"

write_config() {
cat >"$prefix/nginx.conf" <<EOF
$config_mark
load_module $module;
$user_line
worker_processes 1;
pid $pidfile;
error_log $prefix/logs/error.log warn;

events { worker_connections 256; }

http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $prefix/logs/access.log;
    client_body_temp_path $prefix/temp/body;
    proxy_temp_path $prefix/temp/proxy;
    fastcgi_temp_path $prefix/temp/fastcgi;
    uwsgi_temp_path $prefix/temp/uwsgi;
    scgi_temp_path $prefix/temp/scgi;
    sendfile on;
    keepalive_timeout 30;

    server {
        listen 127.0.0.1:$http_port;
        server_name localhost;
        root $prefix/html;
        location /live/ { add_header Cache-Control no-cache; }
        location /rtmp-hls/ { add_header Cache-Control no-cache; }
    }
}

rtmp {
    server {
        listen 127.0.0.1:$rtmp_port;
        chunk_size 4096;
        access_log $prefix/logs/rtmp-access.log;
        application live {
            live on;
            record off;
            allow publish 127.0.0.1;
            deny publish all;
            allow play all;
            hls on;
            hls_path $prefix/html/rtmp-hls;
            hls_fragment 1s;
            hls_playlist_length 6s;
        }
        application vod {
            play $prefix/rtmp-vod;
        }
    }
}
EOF
}

started=no
for _ in $(seq 10); do
  http_port=$(free_port)
  rtmp_port=$(free_port "$http_port")
  write_config
  : >"$prefix/logs/error.log"
  if nginx -p "$prefix" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" >"$prefix/logs/start.log" 2>&1; then
    started=yes
    break
  fi
  # Another process took a port between the check and the bind: new ports.
  grep -q "Address already in use" "$prefix/logs/start.log" "$prefix/logs/error.log" 2>/dev/null || break
done
if [ "$started" != yes ]; then
  echo "nginx.sh: nginx did not start:" >&2
  cat "$prefix/logs/start.log" "$prefix/logs/error.log" >&2 2>/dev/null || true
  exit 1
fi
printf 'http_port=%s\nrtmp_port=%s\n' "$http_port" "$rtmp_port" >"$state"
for _ in $(seq 50); do
  listening "$http_port" && listening "$rtmp_port" && break
  sleep 0.1
done
print_vars
