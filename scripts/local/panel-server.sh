# Sourced by run-local.sh before panel-server starts: the web back-end on a free loopback port, with a
# password of the local run whose change is required at the first login, as on a new appliance.
http_port=$(free_port)
export GW_HTTP_LISTEN=127.0.0.1:$http_port
local_password=Local-Factory-1
conf_set webui.password.argon2-encoded \
  "$(printf '%s' "$local_password" | argon2 "$(head -c 12 /dev/urandom | base64)" -id -t 4 -k 9216 -p 1 -l 32 -e)"
conf_set webui.password.change-required 1
cat <<MSG
run-local: panel-server will answer on http://127.0.0.1:$http_port/api/v1/ (HEAD /api/v1/ping needs no token)
  log in:        curl -s -X POST http://127.0.0.1:$http_port/api/v1/login -d '{"password": "$local_password"}'
  then:          curl -s -H "Authorization: Bearer \$TOKEN" http://127.0.0.1:$http_port/api/v1/global-info
  the password must be changed before the other routes open:
                 curl -s -X PUT -H "Authorization: Bearer \$TOKEN" http://127.0.0.1:$http_port/api/v1/users/me/password \\
                      -d '{"currentPassword": "$local_password", "newPassword": "<8 to 254 bytes>"}'
MSG
