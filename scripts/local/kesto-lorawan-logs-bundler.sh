#!/bin/sh
# The local run's stand-in for the appliance's logs bundler, which belongs to the operating system:
# panel-server runs it with one argument, the path of the archive to write, for GET /api/v1/logs. Here
# the archive is the run's program logs ($GW_FS_ROOT/logs) as a gzip'ed tar. The logs are copied first:
# tar fails on a file that grows while it reads it, and the programs write theirs all the time.
set -eu
archive=${1:?the path of the archive to write}
logs=${GW_FS_ROOT:?the root of the local run}/logs
copy=$(mktemp -d "${TMPDIR:-/tmp}/gw-logs-XXXXXX")
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/logs"
if [ -d "$logs" ]; then
  cp -R "$logs/." "$copy/logs/"
fi
tar -czf "$archive" -C "$copy" logs
