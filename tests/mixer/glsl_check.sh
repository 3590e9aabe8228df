#!/usr/bin/env bash
# Compiles every shader source of a folder behind the header the mixer puts
# in front of it: glsl_check.sh VALIDATOR SHADER_DIR. Exit 77 (skipped) when
# the validator is not installed (glslang-tools).
set -u
validator=$1
dir=$2
if [ -z "$validator" ] || [ ! -x "$validator" ]; then
  echo "glslangValidator not found (glslang-tools): skipped"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
count=0
for f in "$dir"/*.vsh "$dir"/*.fsh; do
  name=$(basename "$f")
  case $name in
    *.vsh) stage=vert ;;
    *.fsh) stage=frag ;;
  esac
  out="$tmp/$name.$stage"
  printf '#version 150 core\n#define TDU_OSX\n' >"$out"
  cat "$f" >>"$out"
  if ! "$validator" "$out"; then
    echo "FAILED: $name"
    status=1
  fi
  count=$((count + 1))
done
echo "$count sources checked"
[ "$count" -ge 10 ] || { echo "expected at least 10 sources"; status=1; }
exit $status
