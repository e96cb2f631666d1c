#!/usr/bin/env bash
# Fetches and unpacks the Debian source package of one binary dependency
# (for the Windows build, where Debian ships no binary of it), using the
# machine's own package sources. Everything apt needs lives in a private
# directory under the destination: the system's lists stay untouched.
#
#   scripts/fetch-debian-source.sh <source-package> <destination-dir>
#
# Prints the unpacked source directory. A second run reuses what is there.
set -euo pipefail

package=${1:?source package name}
destination=${2:?destination directory}
mkdir -p "$destination"
destination=$(cd "$destination" && pwd)

existing=$(find "$destination" -maxdepth 1 -type d -name "${package}-[0-9]*" | sort | tail -n 1)
if [ -n "$existing" ]; then
  echo "$existing"
  exit 0
fi

apt_dir="$destination/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"

# Derives deb-src entries from the enabled deb entries, in both formats apt
# reads: one-line lists and deb822 stanzas.
shopt -s nullglob
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$list" >>"$apt_dir/sources.list"
done
index=0
for stanzas in /etc/apt/sources.list.d/*.sources; do
  index=$((index + 1))
  awk '
    BEGIN { RS = ""; ORS = "\n\n" }
    {
      if ($0 ~ /(^|\n)Enabled:[[:space:]]*no/) next
      if ($0 !~ /(^|\n)Types:[^\n]*(^|[[:space:]])deb([[:space:]]|\n|$)/) next
      text = $0
      gsub(/(^|\n)#[^\n]*/, "", text)
      sub(/Types:[^\n]*/, "Types: deb-src", text)
      sub(/^\n/, "", text)
      print text
    }' "$stanzas" >"$apt_dir/sources.list.d/derived-$index.sources"
done

apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)"
)
# Index files of third-party entries without sources may fail; what matters
# is that the package's source is found afterwards.
apt-get "${apt_options[@]}" -qq update >&2 || echo "apt-get update reported problems; going on" >&2
(cd "$destination" && apt-get "${apt_options[@]}" -qq source "$package" >&2)

unpacked=$(find "$destination" -maxdepth 1 -type d -name "${package}-[0-9]*" | sort | tail -n 1)
if [ -z "$unpacked" ]; then
  echo "fetch-debian-source: no unpacked source of $package in $destination" >&2
  exit 1
fi
echo "$unpacked"
