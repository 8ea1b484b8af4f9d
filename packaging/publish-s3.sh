#!/usr/bin/env bash
# Publishes a directory made by virelan-make-list to an S3-compatible bucket
# with rclone, in the order that keeps every player's view whole:
#
#   1. the builds (every file but the list and its signature), each with
#      "Cache-Control: public, max-age=31536000, immutable";
#   2. the list, "Cache-Control: no-cache";
#   3. its signature (LIST.minisig), "Cache-Control: no-cache".
#
# Each step starts only once rclone has finished the one before, so a list is
# never in the bucket before a file it names, and a signature never before its
# list. The launcher fetches the list first and its signature right after; in
# this order a launcher with a key refuses the new list (and starts what it
# has) only when both of its requests fall between steps 2 and 3, a few
# milliseconds.
#
# Builds are never replaced in place (caches keep them a year): a build whose
# name is already in the bucket with other bytes stops the publish before the
# list goes up (rclone --immutable). Nothing is deleted; --prune, run later,
# removes what the live list no longer names.
#
#   packaging/publish-s3.sh [--prune] DIR REMOTE BUCKET [PREFIX]
#
# REMOTE is an rclone remote: one of rclone's configuration file, or one set
# in the environment (RCLONE_CONFIG_<NAME>_TYPE=s3, _PROVIDER=Other,
# _ENDPOINT, _ACCESS_KEY_ID, _SECRET_ACCESS_KEY, _FORCE_PATH_STYLE=true). The
# bucket must exist: publishing never creates one (admin keys rarely may).
# VIRELAN_LIST_NAME names another list than manifest_linux32_executables.txt.gz.
set -euo pipefail

me=publish-s3
usage() {
  echo "usage: $me [--prune] DIR REMOTE BUCKET [PREFIX]" >&2
  exit 2
}

prune=0
if [ "${1-}" = "--prune" ]; then
  prune=1
  shift
fi
[ $# -ge 3 ] && [ $# -le 4 ] || usage
dir=${1%/}
remote=${2%:}
bucket=$3
prefix=${4-}
prefix=${prefix#/}
prefix=${prefix%/}
list=${VIRELAN_LIST_NAME:-manifest_linux32_executables.txt.gz}
signature=$list.minisig

command -v rclone >/dev/null || {
  echo "$me: rclone is not installed (Debian package rclone)" >&2
  exit 1
}
[ -d "$dir" ] || {
  echo "$me: $dir is not a directory" >&2
  exit 1
}
[ -f "$dir/$list" ] || {
  echo "$me: $dir/$list is missing: run virelan-make-list $dir first" >&2
  exit 1
}

destination="$remote:$bucket${prefix:+/$prefix}"

# The AWS SDK inside Debian's rclone 1.60 cannot load AWS_CA_BUNDLE through
# rclone's HTTP transport and refuses to start ("LoadCustomCABundleError");
# rclone's own --ca-cert takes the same file.
rclone_options=(--s3-no-check-bucket)
if [ -n "${AWS_CA_BUNDLE-}" ]; then
  rclone_options+=(--ca-cert "$AWS_CA_BUNDLE")
  unset AWS_CA_BUNDLE
fi

# The list and its signature are uploaded on their own; virelan-make-list's
# hidden temporary files are never published.
build_filters=(--exclude "/$list" --exclude "/$signature" --exclude ".virelan-make-list.*")
build_options=(--checksum --immutable
  --header-upload "Cache-Control: public, max-age=31536000, immutable")
list_options=(--checksum --header-upload "Cache-Control: no-cache")

# Every file the list names must be in DIR with its listed size, or the bucket
# would get a list that names a file it does not hold.
check_list_against_directory() {
  local digest size name actual missing=0
  while read -r digest size name; do
    [ -n "$digest" ] || continue
    if [ ! -f "$dir/$name" ]; then
      echo "$me: the list names $name, which is not in $dir" >&2
      missing=1
    elif actual=$(stat -L -c %s -- "$dir/$name") && [ "$actual" != "$size" ]; then
      echo "$me: the list gives $name $size bytes, $dir holds $actual: run virelan-make-list again" >&2
      missing=1
    fi
  done < <(gzip -dc -- "$dir/$list")
  [ "$missing" -eq 0 ]
}

if [ "$prune" -eq 1 ]; then
  # Only what the live list no longer names may go: the bucket's list must be
  # this directory's, so the directory shows what players may still fetch.
  if ! rclone "${rclone_options[@]}" cat "$destination/$list" | cmp -s - "$dir/$list"; then
    echo "$me: the list in $destination is not $dir/$list: publish it before pruning" >&2
    exit 1
  fi
  rclone "${rclone_options[@]}" sync "$dir" "$destination" "${build_options[@]}" \
    "${build_filters[@]}"
  echo "$me: pruned $destination to the files of $dir"
  exit 0
fi

gzip -t -- "$dir/$list" || {
  echo "$me: $dir/$list is not a whole gzip file" >&2
  exit 1
}
check_list_against_directory || exit 1

rclone "${rclone_options[@]}" copy "$dir" "$destination" "${build_options[@]}" "${build_filters[@]}"
rclone "${rclone_options[@]}" copyto "$dir/$list" "$destination/$list" "${list_options[@]}"
if [ -f "$dir/$signature" ]; then
  rclone "${rclone_options[@]}" copyto "$dir/$signature" "$destination/$signature" \
    "${list_options[@]}"
else
  echo "$me: no $signature in $dir: the list goes up unsigned" >&2
fi
echo "$me: published $dir to $destination"
