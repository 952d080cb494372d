#!/usr/bin/env bash
# Fails when a source file under src/ includes from a folder above its own.
# From the bottom up: common; dns, json and metrics; config, store and report;
# query; transport; startup, which alone may include everything.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [common]=""
  [dns]="common"
  [json]="common"
  [metrics]="common"
  [config]="common dns json"
  [store]="common dns json metrics"
  [report]="common dns json metrics"
  [query]="common dns json metrics store report"
  [transport]="common dns json metrics store report query"
  [startup]="common dns json metrics store report query transport config"
)

status=0
for dir in */; do
  folder=${dir%/}
  if [[ ! -v allowed[$folder] ]]; then
    echo "src/$folder: a folder missing from the include order in $0"
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    [[ $target == "$folder" || " ${allowed[$folder]} " == *" $target "* ]] && continue
    echo "src/$file:$line: $folder/ includes $target/, which sits above it"
    status=1
  done < <(grep -nHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$folder"/* |
           sed -E 's/^([^:]*):([0-9]+):.*"([^/"]+)\/$/\1:\2:\3/')
done
exit $status
