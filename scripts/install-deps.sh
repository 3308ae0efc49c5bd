#!/usr/bin/env bash
# Installs everything the i386 build and its tests need. Idempotent. It first
# checks what is missing; only installing needs root, so a developer whose
# machine already has everything runs it (and the build and test scripts)
# as an ordinary user.
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive

# Stops with the list of what is missing unless we are root.
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing: $*" >&2
    echo "install-deps: run scripts/install-deps.sh as root once to install it" >&2
    exit 1
  fi
}

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_root "the i386 package architecture"
  dpkg --add-architecture i386
fi

# Build tools, the multilib compilers and the i386 development packages.
PKGS=(
  build-essential gcc-multilib g++-multilib cmake ninja-build ccache file qemu-user-static
  googletest
  zlib1g-dev:i386 libicu-dev:i386 libssl-dev:i386 libc6-dev:i386
  zlib1g:i386 libicu72:i386 libssl3:i386
  icu-devtools openssl gzip
  python3  # the build's table generators and message compiler
  bison  # the parser's table generator (its automaton goes to engine/parser/gen_parse_tables.py)
)
# Tools the tests compare against.
PKGS+=( unixodbc odbcinst procps util-linux )
PKGS+=( freetds-bin libjtds-java default-jdk-headless )  # tsql, bsqldb and jTDS (run by a small Java program): the TDS presentation's peers
PKGS+=( python3 )  # html, urllib.parse, uuid and calendar are the references of the text and UUID tests
PKGS+=( libxml2-utils )  # xmllint judges the XML built-ins' texts
PKGS+=( python3-dateutil libc-bin )  # month arithmetic and iconv: the references of the date and string built-in tests
PKGS+=( binutils gdb )  # readelf and gdb read the mini core
# The directory and Kerberos client libraries the server loads at run time
# (i386, as the server is), and the peers their tests start: a directory
# server with its search tools, and a Kerberos KDC with its database and
# client tools.
PKGS+=( libldap-2.5-0:i386 libgssapi-krb5-2:i386 libkrb5-3:i386 )
PKGS+=( slapd ldap-utils krb5-kdc krb5-admin-server krb5-user )
# Benchmarks and the libraries they are measured beside.
PKGS+=( libbenchmark-dev:i386 libsqlite3-dev:i386 libboost-context-dev:i386 )
# The server the commit benchmark starts beside ours (bench/pg_peer.h): the
# machine's own build, as the i386 package cannot be installed beside it
# (installing it removes the machine's one).
PKGS+=( postgresql-15 )

missing=()
for p in "${PKGS[@]}"; do
  case "$p" in *-) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  need_root "${missing[*]}"
  # slapd and the Kerberos packages ask no questions: the tests make their
  # own scratch configurations and never use the machine's.
  printf '%s\n' "slapd slapd/no_configuration boolean true" \
    "krb5-config krb5-config/default_realm string EXAMPLE.INVALID" \
    "krb5-config krb5-config/add_servers_realm string EXAMPLE.INVALID" \
    "krb5-config krb5-config/kerberos_servers string" \
    "krb5-config krb5-config/admin_server string" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The machine must be able to run 32-bit programs. A kernel without IA32
# emulation runs them through qemu's user-mode emulator, registered with
# binfmt_misc so that i386 programs start like native ones.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'int main(void){return sizeof(void*)==4?0:1;}\n' > "$probe_dir/p.c"
if ! gcc -m32 -o "$probe_dir/p" "$probe_dir/p.c" 2>"$probe_dir/err"; then
  echo "install-deps: gcc -m32 cannot build 32-bit x86 programs:" >&2
  cat "$probe_dir/err" >&2
  exit 1
fi
if ! "$probe_dir/p" 2>/dev/null; then
  need_root "a way to run i386 programs (qemu-i386 registered with binfmt_misc)"
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  fi
  if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-i386" ]; then
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      > "$binfmt/register" 2>/dev/null || true
  fi
  if ! "$probe_dir/p" 2>/dev/null; then
    echo "install-deps: this machine cannot run 32-bit x86 programs: the kernel has no IA32" >&2
    echo "  emulation and qemu-i386 could not be registered with binfmt_misc" >&2
    exit 1
  fi
  echo "install-deps: i386 programs run through qemu-i386 (binfmt_misc)"
fi

# GoogleTest and GoogleMock built for -m32 from Debian's sources.
GT_PREFIX=/opt/orv-gtest-i386
if [ ! -f "$GT_PREFIX/lib/libgtest.a" ]; then
  need_root "GoogleTest built for -m32 in $GT_PREFIX"
  rm -rf "$probe_dir/gt"
  cmake -S /usr/src/googletest -B "$probe_dir/gt" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
    -DCMAKE_INSTALL_PREFIX="$GT_PREFIX" -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
  cmake --build "$probe_dir/gt" >/dev/null
  cmake --install "$probe_dir/gt" >/dev/null
fi
echo "install-deps: ready"
