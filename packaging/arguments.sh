# The arguments of the package makers (deb/make-deb.sh, installer/make-installer.sh), sourced
# by both with their own arguments:
#
#   APP_FOLDER VERSION OUTPUT [xz|gzip]
#
# Sets app (made absolute), version, output and compression (xz unless given).
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 APP_FOLDER VERSION OUTPUT [xz|gzip]" >&2
  exit 2
fi
app=$(cd "$1" && pwd)
version=$2
output=$3
compression=${4:-xz}
