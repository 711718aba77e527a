# Sourced by the benchmarks: serves "$W/www" over HTTP with nginx on a free loopback port,
# its configuration and logs under "$W/nginx". Sets PORT, BASE and NGINX_PID; the caller
# stops the server (kill "$NGINX_PID").
start_loopback_server() {
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  BASE="http://127.0.0.1:$PORT"
  mkdir -p "$W/www" "$W/nginx/logs" "$W/nginx/tmp"
  cat >"$W/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $W/nginx/nginx.pid;
error_log $W/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $W/nginx/tmp/body;
  proxy_temp_path $W/nginx/tmp/proxy;
  fastcgi_temp_path $W/nginx/tmp/fastcgi;
  uwsgi_temp_path $W/nginx/tmp/uwsgi;
  scgi_temp_path $W/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$PORT;
    root $W/www;
  }
}
CONF
  nginx -c "$W/nginx/nginx.conf" -p "$W/nginx" -g 'daemon off;' &
  NGINX_PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "$BASE/" && break; sleep 0.05; done
}

# curl_config STORE URL OUT: a curl configuration fetching every object of the store folder
# STORE, served at URL, into the folder OUT (one file per object).
curl_config() {
  (cd "$1" && find . -type f | sed 's|^\./||') | python3 -c '
import sys
base, out = sys.argv[1:]
for o in sys.stdin.read().split():
    name = o.replace("/", "_")
    print(f"url = \"{base}/{o}\"\noutput = \"{out}/{name}\"")
' "$2" "$3"
}
