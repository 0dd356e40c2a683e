#!/usr/bin/env bash
# Starts a loopback nginx for the tests (HTTP static files and HLS, RTMP live)
# and prints the VAR=value lines that scripts/test-env.sh exports:
#   MOVIRA_HTTP_PORT   HTTP on 127.0.0.1
#   MOVIRA_HTTP_ROOT   directory served at http://127.0.0.1:PORT/ (tests put files here)
#   MOVIRA_HLS_LIVE_DIR  directory served at /live/ with no caching, for `ffmpeg -f hls`
#   MOVIRA_RTMP_PORT   RTMP on 127.0.0.1, application "live" (publish and play)
#   MOVIRA_RTMP_HLS_DIR  HLS that nginx makes from each RTMP stream, served at /rtmp-hls/
#   MOVIRA_RTMP_VOD_DIR  files played on demand by the RTMP application "vod"
#   MOVIRA_HTTPS_PORT  HTTPS on 127.0.0.1, the same root as HTTP, with a certificate
#                      for 127.0.0.1 and localhost from the run's own authority
#   MOVIRA_HTTPS_SELF_SIGNED_PORT, MOVIRA_HTTPS_UNKNOWN_CA_PORT, MOVIRA_HTTPS_OTHER_HOST_PORT
#                      the same root again, with a self-signed certificate, one
#                      from another authority, and one of the run's authority
#                      for another host name (other.invalid)
#   MOVIRA_TLS_CA_FILE the run's authority (PEM): a client that trusts it
#                      accepts MOVIRA_HTTPS_PORT, and no other of these
#   MOVIRA_RTMPS_PORT, MOVIRA_RTMPS_SELF_SIGNED_PORT
#                      RTMP over TLS in front of MOVIRA_RTMP_PORT (nginx's stream
#                      module; absent without libnginx-mod-stream)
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
stream_module=/usr/lib/nginx/modules/ngx_stream_module.so
tls="$prefix/tls"

running() {
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

listening() {  # a connection to 127.0.0.1:$1 succeeds
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

free_port() {  # a random port below the ephemeral range on which nothing listens, none of $@
  local port taken
  while :; do
    port=$((20000 + RANDOM % 12000))
    for taken in "$@"; do [ "$port" = "$taken" ] && continue 2; done
    listening "$port" || break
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
  echo "MOVIRA_HTTPS_PORT=$https_port"
  echo "MOVIRA_HTTPS_SELF_SIGNED_PORT=$https_self_port"
  echo "MOVIRA_HTTPS_UNKNOWN_CA_PORT=$https_unknown_port"
  echo "MOVIRA_HTTPS_OTHER_HOST_PORT=$https_other_port"
  echo "MOVIRA_TLS_CA_FILE=$tls/ca.crt"
  if [ -n "$rtmps_port" ]; then
    echo "MOVIRA_RTMPS_PORT=$rtmps_port"
    echo "MOVIRA_RTMPS_SELF_SIGNED_PORT=$rtmps_self_port"
  fi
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

if ! command -v nginx >/dev/null || [ ! -f "$module" ] || ! command -v openssl >/dev/null; then
  echo "nginx.sh: nginx, libnginx-mod-rtmp or openssl is not installed" >&2
  exit 1
fi

config_mark="# movira test servers: http, https, rtmp live and vod, rtmps"

if running && [ -f "$state" ]; then
  # shellcheck disable=SC1090
  . "$state"
  # An instance started by an older version of this script lacks what the
  # tests now expect: it is started again.
  if listening "$http_port" && listening "$rtmp_port" && listening "${https_port:-0}" &&
     grep -qF "$config_mark" "$prefix/nginx.conf"; then
    print_vars
    exit 0
  fi
  kill -QUIT "$(cat "$pidfile")" 2>/dev/null || true
  sleep 0.5
fi

mkdir -p "$prefix"/{html/live,html/rtmp-hls,rtmp-vod,temp,logs}

# Certificates made for this run: an authority of the run's own and what it
# signs, a self-signed one, and one from an authority nobody trusts.
authority() {  # name, common name
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=$2" \
    -keyout "$tls/$1.key" -out "$tls/$1.crt" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
signed() {  # name, authority, subject alternative names
  openssl req -newkey rsa:2048 -nodes -subj "/CN=movira test server" -keyout "$tls/$1.key" -out "$tls/$1.csr"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$3" >"$tls/$1.ext"
  openssl x509 -req -days 7 -in "$tls/$1.csr" -CA "$tls/$2.crt" -CAkey "$tls/$2.key" \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$tls/$1.ext" -out "$tls/$1.crt"
}
make_certificates() {
  rm -rf "$tls"
  mkdir -p "$tls"
  authority ca "Movira test authority"
  authority unknown-ca "Movira unknown authority"
  signed server ca "IP:127.0.0.1,DNS:localhost"
  signed unknown unknown-ca "IP:127.0.0.1,DNS:localhost"
  signed other-host ca "DNS:other.invalid"
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=localhost" -keyout "$tls/self-signed.key" \
    -out "$tls/self-signed.crt" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
}
if ! make_certificates >"$prefix/logs/certificates.log" 2>&1; then
  echo "nginx.sh: the test certificates could not be made:" >&2
  cat "$prefix/logs/certificates.log" >&2
  exit 1
fi

# RTMP over TLS needs nginx's stream module, a package of its own.
stream_load=""
[ -f "$stream_module" ] && stream_load="load_module $stream_module;"

# Workers run as whoever started nginx: as root that needs the directive,
# as an ordinary user the directive is not allowed.
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"

write_config() {
cat >"$prefix/nginx.conf" <<EOF
$config_mark
load_module $module;
$stream_load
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
$(https_server "$https_port" server)
$(https_server "$https_self_port" self-signed)
$(https_server "$https_unknown_port" unknown)
$(https_server "$https_other_port" other-host)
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
  if [ -n "$stream_load" ]; then
    cat >>"$prefix/nginx.conf" <<EOF

stream {
$(rtmps_server "$rtmps_port" server)
$(rtmps_server "$rtmps_self_port" self-signed)
}
EOF
  fi
}

https_server() {  # port, certificate name: the HTTP root over TLS
cat <<EOF
    server {
        listen 127.0.0.1:$1 ssl;
        server_name localhost;
        root $prefix/html;
        ssl_certificate $tls/$2.crt;
        ssl_certificate_key $tls/$2.key;
        location /live/ { add_header Cache-Control no-cache; }
    }
EOF
}

rtmps_server() {  # port, certificate name: the RTMP port behind TLS
cat <<EOF
    server {
        listen 127.0.0.1:$1 ssl;
        proxy_pass 127.0.0.1:$rtmp_port;
        ssl_certificate $tls/$2.crt;
        ssl_certificate_key $tls/$2.key;
    }
EOF
}

started=no
for _ in $(seq 10); do
  http_port=$(free_port)
  rtmp_port=$(free_port "$http_port")
  https_port=$(free_port "$http_port" "$rtmp_port")
  https_self_port=$(free_port "$http_port" "$rtmp_port" "$https_port")
  https_unknown_port=$(free_port "$http_port" "$rtmp_port" "$https_port" "$https_self_port")
  https_other_port=$(free_port "$http_port" "$rtmp_port" "$https_port" "$https_self_port" "$https_unknown_port")
  rtmps_port="" rtmps_self_port=""
  if [ -n "$stream_load" ]; then
    rtmps_port=$(free_port "$http_port" "$rtmp_port" "$https_port" "$https_self_port" "$https_unknown_port" \
      "$https_other_port")
    rtmps_self_port=$(free_port "$http_port" "$rtmp_port" "$https_port" "$https_self_port" "$https_unknown_port" \
      "$https_other_port" "$rtmps_port")
  fi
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
cat >"$state" <<EOF
http_port=$http_port
rtmp_port=$rtmp_port
https_port=$https_port
https_self_port=$https_self_port
https_unknown_port=$https_unknown_port
https_other_port=$https_other_port
rtmps_port=$rtmps_port
rtmps_self_port=$rtmps_self_port
EOF
for _ in $(seq 50); do
  listening "$http_port" && listening "$rtmp_port" && listening "$https_port" && break
  sleep 0.1
done
print_vars
