# SPDX-License-Identifier: MIT
# Sourced by the scripts that fetch packages from Debian 12's backports archive:
#   backports_apt FOLDER
# sets up a private apt configuration under FOLDER (its own lists, cache and an empty status,
# one source: bookworm-backports main, on the archive the machine's own sources name), exports
# APT_CONFIG for it and reads the archive's lists. The machine's apt sources and state are left
# alone; apt-get download and apt-cache then work on the backports alone.
backports_apt() {
  local apt uri
  apt=$(realpath -m "$1")/apt
  # The archive's address as the machine knows it: the first URI of its Debian source.
  uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  if [ -z "$uri" ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list 2>/dev/null || true)
  fi
  if [ -z "$uri" ]; then
    echo "backports_apt: no Debian archive in the machine's apt sources" >&2
    return 1
  fi
  mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/sources.list.d" \
    "$apt/lists/partial" "$apt/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm-backports main" \
    >"$apt/etc/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir::Etc "$apt/etc";
Dir::Etc::sourcelist "$apt/etc/sources.list";
Dir::Etc::sourceparts "$apt/etc/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::State::status "/dev/null";
Dir::Cache "$apt/cache";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
CONF
  # As root, apt would hand the download to its own user, which cannot write into the build.
  [ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";' >>"$apt/apt.conf"
  export APT_CONFIG="$apt/apt.conf"
  apt-get -qq update
}
