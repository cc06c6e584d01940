#!/usr/bin/env bash
# The daemon's rooms reach only where they may: the core (boards/) no front
# end, and the front ends (mqtt/, web/, local/) not each other. Every daemon
# include names its room, so a grep of the includes tells.
set -euo pipefail
daemon=$1
status=0
forbid() {
  local room=$1 pattern=$2 hits
  hits=$(grep -rnE "#include \"($pattern)/" "$daemon/$room" || true)
  if [[ -n $hits ]]; then
    echo "$room/ reaches where it must not:"
    echo "$hits"
    status=1
  fi
}
forbid boards 'mqtt|web|local'
forbid mqtt 'web|local'
forbid web 'mqtt|local'
forbid local 'mqtt|web'
# The core's own includes: nothing of MQTT, HTTP or TOML.
if hits=$(grep -rnE '#include <(mosquitto|mqtt_protocol|httplib|microhttpd|toml\+\+)' "$daemon/boards"); then
  echo "boards/ includes a front end's or the configuration's library:"
  echo "$hits"
  status=1
fi
# The page's HTTP layer (the server, its scanner and their helpers) knows
# nothing of the application: no boards, no API JSON, no logins; what it says
# in its own refusals the application words (HttpHandlers::refusalBody).
http_layer=(HttpServer HttpMessage RequestScanner ListenAddress WaitTime)
for name in "${http_layer[@]}"; do
  for file in "$daemon/web/$name".*; do
    [[ -e $file ]] || continue
    if hits=$(grep -nE '#include (<nlohmann/|"boards/|"web/)' "$file" |
      grep -vE '"boards/FileDescriptor\.h"|"web/('"$(IFS='|'; echo "${http_layer[*]}")"')\.h"'); then
      echo "web/$(basename "$file") is the HTTP layer but includes the application:"
      echo "$hits"
      status=1
    fi
  done
done
exit $status
