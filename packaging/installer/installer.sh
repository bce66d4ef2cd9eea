# The installer's own steps; make-installer.sh puts the settings of one release and the desktop
# entry functions before them and the application folder, compressed, after them.
#
# It runs in three ways:
#   install   [--prefix FOLDER]   a user installs the application for themselves (no root):
#                                 into ~/.local/opt/qyn by default, with menu entries and icons
#                                 under $XDG_DATA_HOME
#   uninstall [--prefix FOLDER]   the same, undone; configuration, logs and shop data stay
#   update    --update EXECUTABLE --wait PID
#                                 the shell hands over to it after verifying its signature:
#                                 once the shell (PID) has ended, the new copy is unpacked
#                                 beside the installed folder and swapped in by rename, and the
#                                 same role is reopened. Should the new copy not unpack or not
#                                 start, the old folder goes back and the old version reopens.
#
# The installed folder holds nothing but what the payload brings: the shell keeps its
# configuration, output log and the shop's data under the XDG folders, which no step here
# touches.

set -u
umask 022

archive=$0
payload_offset=$(printf '%s' "$payload_offset" | tr -d ' ')

# How long a reopened shell must keep running to count as started, and how long the shell may
# take to end after it started this installer.
start_check_seconds=10
shell_end_seconds=60

say() {
  printf '%s\n' "$*"
}

fail() {
  printf 'QYN installer: %s\n' "$*" >&2
  exit 1
}

usage() {
  cat <<USAGE
QYN $qyn_version installer

  sh $(basename "$archive")                     install for this user into ~/.local/opt/qyn
  sh $(basename "$archive") --prefix FOLDER     install into FOLDER instead
  sh $(basename "$archive") --uninstall [--prefix FOLDER]
                                                remove it again; configuration, logs and shop
                                                data are kept

No root is needed. QYN needs GTK 3 and WebKitGTK 4.1 on the system (on Debian 12:
sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 libbrotli1).
USAGE
}

# --- the payload -------------------------------------------------------------------------------

# check_payload: fails, saying why in $payload_problem, when the archive is cut short or damaged.
check_payload() {
  payload_problem="the installer cannot be read"
  total=$(wc -c < "$archive") || return 1
  if [ "$total" -ne $((payload_offset + payload_size)) ]; then
    payload_problem="the installer is $total bytes long instead of $((payload_offset + payload_size))"
    return 1
  fi
  sum=$(tail -c +$((payload_offset + 1)) "$archive" | sha256sum | cut -d ' ' -f 1)
  if [ "$sum" != "$payload_sha256" ]; then
    payload_problem="the installer is damaged: its contents do not match their checksum"
    return 1
  fi
}

# unpack_payload FOLDER: FOLDER/app is the application folder, FOLDER/desktop the entries.
unpack_payload() {
  case $payload_compression in
    xz) decompress="xz -dc" ;;
    *) decompress="gzip -dc" ;;
  esac
  tail -c +$((payload_offset + 1)) "$archive" | $decompress | tar -x -C "$1" --no-same-owner
}

# --- processes ---------------------------------------------------------------------------------

# process_start PID: the process's start time (ticks since boot), which tells it apart from a
# later process given the same number; fails when there is no such process or it has ended
# (a zombie, waiting for its parent).
process_start() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The command name, in parentheses, may hold spaces: the fields after it count from 3.
  set -- ${stat##*) }
  [ "$1" != Z ] || return 1
  shift 19
  printf '%s\n' "$1"
}

# running_from FOLDER: succeeds when a process of this user runs an executable of FOLDER.
running_from() {
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    case $target in "$1"/*) return 0 ;; esac
  done
  return 1
}

# start_role FOLDER EXECUTABLE OUTPUT: starts it detached from this script, as a desktop
# launcher would (home folder, no terminal); its process id in $started_pid.
start_role() {
  (
    cd "${HOME:-/}" 2>/dev/null || cd /
    exec "$1/$2" < /dev/null > "$3" 2>&1
  ) &
  started_pid=$!
}

# keeps_running PID: succeeds when the child is still running after the start check's time.
keeps_running() {
  checks=$((start_check_seconds * 10))
  while [ "$checks" -gt 0 ]; do
    if ! process_start "$1" > /dev/null; then
      wait "$1"
      log "it ended at once with status $?"
      return 1
    fi
    sleep 0.1
    checks=$((checks - 1))
  done
}

# --- libraries ---------------------------------------------------------------------------------

# missing_libraries FOLDER: the shared libraries the folder's programs need and this system
# lacks, one a line. libcurl and libsodium are opened only when the shell checks for updates,
# so the loader does not name them; they are looked up by name.
missing_libraries() {
  {
    for program in "$1"/qyn-admin "$1"/qyn-client "$1"/qyn-tv "$1"/qyn-server-keeper \
      "$1"/node; do
      [ -f "$program" ] && ldd "$program" 2>/dev/null | awk '/not found/ { print $1 }'
    done
    known=$( (ldconfig -p || /sbin/ldconfig -p) 2>/dev/null)
    for library in libcurl.so.4 libsodium.so.23; do
      case $known in *"$library "*) ;; *) say "$library" ;; esac
    done
  } | sort -u
}

# --- install and uninstall ---------------------------------------------------------------------

# absolute_folder FOLDER: without ".", ".." or a trailing slash; links are kept as written.
absolute_folder() {
  realpath -m -s -- "$1"
}

holds_qyn() {
  for role in $qyn_roles; do
    [ -f "$1/qyn-$role" ] && return 0
  done
  return 1
}

check_prefix() {
  case $1 in
    / | "$HOME" | *'
'*) fail "\"$1\" cannot be the installation folder: choose another with --prefix" ;;
  esac
  if [ -e "$1/$package_manager_marker" ]; then
    fail "$1 belongs to the system's package manager: install and update QYN there with apt"
  fi
}

install_for_user() {
  prefix=$1
  data_home=${XDG_DATA_HOME:-$HOME/.local/share}
  check_prefix "$prefix"
  if [ -e "$prefix" ] && ! holds_qyn "$prefix" && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
    fail "$prefix is not empty and holds no QYN installation: choose another folder with --prefix"
  fi
  if running_from "$prefix"; then
    fail "QYN is running from $prefix: close it, then run the installer again"
  fi
  check_payload || fail "$payload_problem. Download it again."

  parent=$(dirname "$prefix")
  mkdir -p "$parent" || fail "cannot create $parent"
  work=$(mktemp -d "$parent/.$(basename "$prefix").install.XXXXXX") || fail "cannot write into $parent"
  trap 'rm -rf "$work"' EXIT
  say "Unpacking QYN $qyn_version..."
  unpack_payload "$work" || fail "cannot unpack into $parent (is the disk full?)"

  missing=$(missing_libraries "$work/app")
  if [ -n "$missing" ]; then
    fail "QYN needs libraries this system lacks:
$missing
On Debian 12: sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 libbrotli1
Then run the installer again."
  fi

  if [ -e "$prefix" ]; then
    mv "$prefix" "$work/old" || fail "cannot replace $prefix"
  fi
  if ! mv "$work/app" "$prefix"; then
    [ -e "$work/old" ] && mv "$work/old" "$prefix"
    fail "cannot move QYN into $prefix"
  fi
  write_desktop_entries "$work/desktop" "$prefix" "$data_home/applications" ||
    fail "QYN is in $prefix, but its menu entries could not be written to $data_home/applications"
  install_icons "$prefix/icons" "$data_home/icons/hicolor" ||
    say "The menu icons could not be written to $data_home/icons."
  update-desktop-database -q "$data_home/applications" > /dev/null 2>&1 || true
  gtk-update-icon-cache -q -t "$data_home/icons/hicolor" > /dev/null 2>&1 || true

  say "QYN $qyn_version is installed in $prefix."
  say "Start it from the applications menu: QYN Admin, QYN Client or QYN TV."
}

uninstall_for_user() {
  prefix=$1
  data_home=${XDG_DATA_HOME:-$HOME/.local/share}
  check_prefix "$prefix"
  if [ -e "$prefix" ] && ! holds_qyn "$prefix"; then
    fail "$prefix holds no QYN installation: nothing removed"
  fi
  if running_from "$prefix"; then
    fail "QYN is running from $prefix: close it, then run the uninstaller again"
  fi
  rm -rf "$prefix" || fail "cannot remove $prefix"
  remove_desktop_entries "$data_home/applications" "$prefix"
  has_desktop_entries "$data_home/applications" || remove_icons "$data_home/icons/hicolor"
  update-desktop-database -q "$data_home/applications" > /dev/null 2>&1 || true
  say "QYN is removed from $prefix. Its configuration, logs and shop data are kept"
  say "(${XDG_CONFIG_HOME:-$HOME/.config}/app.qyn.admin, $data_home/app.qyn.admin, $data_home/QYN)."
}

# --- update ------------------------------------------------------------------------------------

log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$*"
}

# The copy the shell ran from is reopened, the installer ends. Nothing was changed.
reopen_unchanged() {
  log "$1; $installed stays as it was"
  start_role "$installed" "$role_executable" /dev/null
  exit 1
}

# The shell left this program in a folder of its own; nothing else uses either.
remove_staged_archive() {
  case $archive in
    */qyn-update-*/installer)
      rm -f "$archive"
      rmdir "$(dirname "$archive")" 2>/dev/null
      ;;
  esac
}

update_from_shell() {
  executable=$1 shell_pid=$2
  trap remove_staged_archive EXIT
  installed=$(dirname "$executable")
  role_executable=$(basename "$executable")
  parent=$(dirname "$installed")
  # Everything from here on goes to a log beside the installed folder: nobody watches this
  # process, and support wants to know what happened. Without a log the update still runs.
  if : >> "$installed-installer.log" 2> /dev/null; then
    exec >> "$installed-installer.log" 2>&1 < /dev/null
  else
    exec > /dev/null 2>&1 < /dev/null
  fi
  log "QYN $qyn_version: updating $installed ($role_executable) once process $shell_pid has ended"

  case $role_executable in
    qyn-admin | qyn-client | qyn-tv) ;;
    *) log "$role_executable is no QYN executable: nothing changed"; exit 1 ;;
  esac
  [ -e "$installed/$package_manager_marker" ] && {
    log "$installed belongs to the system's package manager: nothing changed"
    exit 1
  }

  # The shell stops the shop server and ends after starting this; until then nothing changes.
  shell_started=$(process_start "$shell_pid") || shell_started=""
  waits=$((shell_end_seconds * 10))
  while [ -n "$shell_started" ] && [ "$(process_start "$shell_pid")" = "$shell_started" ]; do
    if [ "$waits" -le 0 ]; then
      log "the shell did not end within $shell_end_seconds seconds: nothing changed"
      exit 1
    fi
    sleep 0.1
    waits=$((waits - 1))
  done
  log "the shell has ended"

  check_payload || reopen_unchanged "$payload_problem"
  work=$(mktemp -d "$parent/.$(basename "$installed").update.XXXXXX") ||
    reopen_unchanged "cannot write into $parent"
  if ! unpack_payload "$work" || [ ! -x "$work/app/$role_executable" ]; then
    rm -rf "$work"
    reopen_unchanged "the new copy could not be unpacked (is the disk full?)"
  fi

  if ! mv "$installed" "$work/old"; then
    rm -rf "$work"
    reopen_unchanged "the installed folder could not be moved aside"
  fi
  if ! mv "$work/app" "$installed"; then
    mv "$work/old" "$installed"
    rm -rf "$work"
    reopen_unchanged "the new copy could not be moved into place"
  fi
  log "swapped in the new copy; starting it"

  # The last line of the log is written once nothing of the update is left.
  start_role "$installed" "$role_executable" "$work/started.log"
  if keeps_running "$started_pid"; then
    rm -rf "$work"
    remove_staged_archive
    log "QYN $qyn_version runs (process $started_pid); the old copy is removed"
  else
    sed 's/^/    /' "$work/started.log" 2>/dev/null
    if mv "$installed" "$work/failed" && mv "$work/old" "$installed"; then
      rm -rf "$work"
      remove_staged_archive
      start_role "$installed" "$role_executable" /dev/null
      log "the new copy did not start: the old copy is back and reopened"
    else
      log "the new copy did not start and the old copy could not be put back: it is in $work/old"
    fi
    exit 1
  fi
}

# --- command line ------------------------------------------------------------------------------

mode=install
prefix=""
update_executable=""
wait_pid=""
while [ $# -gt 0 ]; do
  case $1 in
    --prefix | --update | --wait)
      [ $# -ge 2 ] || fail "$1 needs a value (see --help)"
      case $1 in
        --prefix) prefix=$2 ;;
        --update) mode=update update_executable=$2 ;;
        --wait) wait_pid=$2 ;;
      esac
      shift 2
      ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --uninstall) mode=uninstall; shift ;;
    --version) say "$qyn_version"; exit 0 ;;
    -h | --help) usage; exit 0 ;;
    *) fail "unknown option $1 (see --help)" ;;
  esac
done

if [ "$mode" != update ]; then
  # The menu entries go into the home folder, whatever the installation folder.
  [ -n "${HOME:-}" ] || fail "HOME is not set"
  [ -n "$prefix" ] || prefix=$HOME/.local/opt/qyn
fi
case $mode in
  install) install_for_user "$(absolute_folder "$prefix")" ;;
  uninstall) uninstall_for_user "$(absolute_folder "$prefix")" ;;
  update)
    case $wait_pid in
      '' | *[!0-9]*) fail "--update needs --wait with the shell's process id" ;;
    esac
    update_from_shell "$update_executable" "$wait_pid"
    ;;
esac
exit 0
