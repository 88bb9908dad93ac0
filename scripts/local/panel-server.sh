# Sourced by run-local.sh before panel-server starts: the web back-end on a free loopback port, with a
# password of the local run whose change is required at the first login, as on a new appliance, and the
# stand-in of the operating system's logs bundler that GET /api/v1/logs runs (the run's program logs).
install -m 0755 "$top/scripts/local/kesto-lorawan-logs-bundler.sh" "$root/usr/bin/kesto-lorawan-logs-bundler.sh"
http_port=$(free_port)
export GW_HTTP_LISTEN=127.0.0.1:$http_port
local_password=Local-Factory-1
conf_set webui.password.argon2-encoded \
  "$(printf '%s' "$local_password" | argon2 "$(head -c 12 /dev/urandom | base64)" -id -t 4 -k 9216 -p 1 -l 32 -e)"
conf_set webui.password.change-required 1
local_new_password=Local-Changed-2
panel_api=http://127.0.0.1:$http_port/api/v1
cat <<MSG
run-local: panel-server will answer on $panel_api/ (HEAD $panel_api/ping needs no token)
  log in (sets TOKEN in your shell; paste the lines as they stand):
      TOKEN=\$(curl -s -X POST $panel_api/login -d '{"password": "$local_password"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  the password must be changed before the other routes open (this sets it to $local_new_password; the
  change ends the token it was made with, and its answer carries the next one):
      TOKEN=\$(curl -s -X PUT -H "Authorization: Bearer \$TOKEN" $panel_api/users/me/password -d '{"currentPassword": "$local_password", "newPassword": "$local_new_password"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  then, for example:
      curl -s -H "Authorization: Bearer \$TOKEN" $panel_api/global-info
      curl -s -H "Authorization: Bearer \$TOKEN" '$panel_api/sensors?limit=10'
      curl -s -H "Authorization: Bearer \$TOKEN" $panel_api/logs -o logs.tgz      # the run's logs
MSG
