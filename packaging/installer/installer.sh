# The installer's own steps; make-installer.sh puts the settings of one release and the desktop
# entry functions before them and the application folder, compressed, after them.
#
# It runs in three ways:
#   install   [--prefix FOLDER] [--autostart ROLE]...
#                                 a user installs the application for themselves (no root):
#                                 into ~/.local/opt/qyn by default, with menu entries, icons and
#                                 systemd user units under $XDG_DATA_HOME; each ROLE named
#                                 starts at login (an entry in $XDG_CONFIG_HOME/autostart)
#   uninstall [--prefix FOLDER]   the same, undone; configuration, logs and shop data stay
#   update    --update EXECUTABLE --wait PID
#                                 the shell hands over to it after verifying its signature:
#                                 once the shell (PID) has ended, the new copy is unpacked
#                                 beside the installed folder and takes its place, and the
#                                 same role is reopened. Should the new copy not unpack, not be
#                                 newer than the installed one or not start, the old copy stays
#                                 or goes back and the old version reopens.
#
# Whatever ends it (a logout, a power cut, the out-of-memory killer), the installed folder is at
# every moment a whole copy, the old one or the new one: the new copy is unpacked into a work
# folder beside it and exchanged with it in one step by the qyn-install-helper it brings. A work
# folder is named .FOLDER.update.XXXXXX or .FOLDER.install.XXXXXX and holds the work mark; one
# that a run cut short left behind is removed by the next run, or by the next start of the
# shell (desktop/src/updater/installed_folder.cpp knows the same names). Nothing else beside the
# folder is ever removed.
#
# One installer at a time works on a folder: each holds a lock on the folder's log,
# FOLDER-installer.log beside it, which the shell takes too before it removes a work folder.
#
# The installed folder holds nothing but what the payload brings and the version it records:
# the shell keeps its configuration, output log and the shop's data under the XDG folders,
# which no step here touches.

set -u
umask 022

archive=$0
payload_offset=$(printf '%s' "$payload_offset" | tr -d ' ')

# How long a reopened shell must keep running to count as started, and how long the shell may
# take to end after it started this installer.
start_check_seconds=10
shell_end_seconds=60
# How long an update waits for another installer of the same folder to finish, and for the
# programs of the folder that still run once the shell has ended (its shop server stopping).
lock_wait_seconds=120
in_use_wait_seconds=10

helper_name=qyn-install-helper
work_mark=.qyn-installer-work
work_mark_text="QYN installer work folder"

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
  sh $(basename "$archive") --autostart ROLE    also start ROLE (admin, client or tv) at login;
                                                QYN TV then starts full screen
  sh $(basename "$archive") --uninstall [--prefix FOLDER]
                                                remove it again, with its login starts;
                                                configuration, logs and shop data are kept

Each role also gets a systemd user unit that starts it again after a crash:
systemctl --user enable --now qyn-tv.service

No root is needed. QYN needs GTK 3 and WebKitGTK 4.1 on the system (on Debian 12:
sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 libbrotli1 libxss1).
USAGE
}

log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$*"
}

# checkpoint NAME: the update reaches one of its steps. The tests stop the installer there
# (QYN_INSTALLER_TEST_PAUSE_AT=NAME) and kill it, as a logout or a power cut would.
checkpoint() {
  [ "${QYN_INSTALLER_TEST_PAUSE_AT:-}" != "$1" ] || kill -STOP $$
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

# unpack_payload FOLDER: FOLDER/app is the application folder, FOLDER/desktop the entries and
# FOLDER/systemd the user units; fails
# unless the folder is whole enough to take the installed folder's place. The helper is copied
# out of it: after the exchange the application folder is no longer where it was unpacked.
unpack_payload() {
  case $payload_compression in
    xz) decompress="xz -dc" ;;
    *) decompress="gzip -dc" ;;
  esac
  tail -c +$((payload_offset + 1)) "$archive" | $decompress | tar -x -C "$1" --no-same-owner &&
    [ -x "$1/app/$helper_name" ] && cp "$1/app/$helper_name" "$1/$helper_name"
}

# --- processes ---------------------------------------------------------------------------------

# process_start PID: the process's start time (ticks since boot), which tells it apart from a
# later process given the same number; fails when there is no such process or it has ended
# (a zombie, waiting for its parent).
process_start() {
  # read is built into the shell: the start check asks ten times a second, starting nothing.
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  # The command name, in parentheses, may hold spaces: the fields after it count from 3.
  set -- ${stat##*) }
  [ "$1" != Z ] || return 1
  shift 19
  printf '%s\n' "$1"
}

# running_from FOLDER: succeeds when a process of this user runs an executable of FOLDER, and
# names it in $found_process ("PID EXECUTABLE"). One ls for all processes: a readlink for each
# would start hundreds of programs.
running_from() {
  found_process=$(ls -l /proc/[0-9]*/exe 2>/dev/null | QYN_FOLDER="$1/" awk '
    {
      at = index($0, " -> ")
      if (at == 0 || index(substr($0, at + 4), ENVIRON["QYN_FOLDER"]) != 1) next
      if (match($0, /\/proc\/[0-9]+\/exe/)) {
        print substr($0, RSTART + 6, RLENGTH - 10), substr($0, at + 4)
        exit
      }
    }')
  [ -n "$found_process" ]
}

# start_role FOLDER EXECUTABLE OUTPUT: starts it detached from this script, as a desktop
# launcher would (home folder, no terminal, without the folder's lock); its process id in
# $started_pid.
start_role() {
  (
    exec 9>&-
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
      "$1/$helper_name" "$1"/node; do
      [ -f "$program" ] && ldd "$program" 2>/dev/null | awk '/not found/ { print $1 }'
    done
    known=$( (ldconfig -p || /sbin/ldconfig -p) 2>/dev/null)
    for library in libcurl.so.4 libsodium.so.23; do
      case $known in *"$library "*) ;; *) say "$library" ;; esac
    done
  } | sort -u
}

# --- the installed folder ----------------------------------------------------------------------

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

# lock_folder FOLDER SECONDS: takes the lock of FOLDER's installers, waiting SECONDS at most. It
# is held on descriptor 9 until this installer and the short-lived programs it runs have ended;
# a role it reopens does not inherit it.
lock_folder() {
  exec 9>> "$1-installer.log" || return 1
  if [ "$2" -gt 0 ]; then flock -w "$2" 9; else flock -n 9; fi
}

# make_work_folder FOLDER KIND: a fresh work folder beside FOLDER with the work mark, in $work.
make_work_folder() {
  work=$(mktemp -d "$(dirname "$1")/.$(basename "$1").$2.XXXXXX") || return 1
  printf '%s\n' "$work_mark_text" > "$work/$work_mark" || {
    rm -rf "$work"
    return 1
  }
}

# remove_work WORK: the work folder with everything in it, the mark last, so that a run cut
# short while removing leaves it recognisable.
remove_work() {
  find "$1" -mindepth 1 -maxdepth 1 ! -name "$work_mark" -exec rm -rf {} + &&
    checkpoint emptied &&
    rm -f "$1/$work_mark" && rmdir "$1"
}

# remove_leftovers FOLDER: the work folders that runs cut short left beside FOLDER: this user's
# folders with a work folder's name and the mark, or with the name and nothing in them (a run
# stopped before it wrote the mark).
remove_leftovers() {
  for leftover in "$(dirname "$1")/.$(basename "$1")".update.?????? \
    "$(dirname "$1")/.$(basename "$1")".install.??????; do
    [ -d "$leftover" ] && [ ! -L "$leftover" ] && [ -O "$leftover" ] || continue
    if [ "$(cat "$leftover/$work_mark" 2>/dev/null)" = "$work_mark_text" ]; then
      log "removing $leftover, left by an interrupted run"
      remove_work "$leftover" || log "$leftover could not be removed"
    else
      rmdir "$leftover" 2>/dev/null
    fi
  done
}

# installed_version FOLDER: the version the folder records; nothing for a folder installed
# before versions were recorded.
installed_version() {
  head -n 1 "$1/$installed_version_file" 2>/dev/null
}

# version_order WORK FOLDER MODE: whether the copy unpacked in WORK may replace FOLDER's by its
# version, with the ordering of the helper it brings. An update must bring a newer version; an
# installation must not bring an older one (installing the same version again repairs a copy).
# Says why not in $version_problem. A folder that records no version, or none that reads as
# one, was installed before versions were recorded: any version may replace it.
version_order() {
  installed_as=$(installed_version "$2")
  [ -n "$installed_as" ] || return 0
  if [ "$3" = update ]; then
    "$1/$helper_name" newer "$qyn_version" "$installed_as"
    case $? in
      0 | 2) return 0 ;;
      1) version_problem="QYN $qyn_version is not newer than the installed $installed_as" ;;
      *) version_problem="the new copy's $helper_name does not run" ;;
    esac
  else
    "$1/$helper_name" newer "$installed_as" "$qyn_version"
    case $? in
      1 | 2) return 0 ;;
      0) version_problem="QYN $installed_as is installed in $2, newer than this installer's $qyn_version" ;;
      *) version_problem="the new copy's $helper_name does not run" ;;
    esac
  fi
  return 1
}

# take_place WORK FOLDER: the copy unpacked in WORK, with its version recorded, takes FOLDER's
# place in one step; FOLDER's previous copy, if any, is then WORK/app.
take_place() {
  printf '%s\n' "$qyn_version" > "$1/app/$installed_version_file" &&
    "$1/$helper_name" replace "$2" "$1/app"
}

# --- install and uninstall ---------------------------------------------------------------------

install_for_user() {
  prefix=$1
  data_home=${XDG_DATA_HOME:-$HOME/.local/share}
  check_prefix "$prefix"
  for role in $autostart_roles; do
    case " $qyn_roles " in
      *" $role "*) ;;
      *) fail "--autostart takes a role: admin, client or tv (not \"$role\")" ;;
    esac
  done
  if [ -e "$prefix" ] && ! holds_qyn "$prefix" && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
    fail "$prefix is not empty and holds no QYN installation: choose another folder with --prefix"
  fi
  if running_from "$prefix"; then
    fail "QYN is running from $prefix: close it, then run the installer again"
  fi
  check_payload || fail "$payload_problem. Download it again."

  parent=$(dirname "$prefix")
  mkdir -p "$parent" || fail "cannot create $parent"
  lock_folder "$prefix" 0 ||
    fail "another QYN installer is working on $prefix: wait until it has finished, then run this one again"
  remove_leftovers "$prefix" >&9
  make_work_folder "$prefix" install || fail "cannot write into $parent"
  trap 'remove_work "$work"' EXIT
  say "Unpacking QYN $qyn_version..."
  unpack_payload "$work" || fail "cannot unpack into $parent (is the disk full?)"

  missing=$(missing_libraries "$work/app")
  if [ -n "$missing" ]; then
    fail "QYN needs libraries this system lacks:
$missing
On Debian 12: sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsodium23 libbrotli1 libxss1
Then run the installer again."
  fi
  for role in $autostart_roles; do
    [ -f "$work/app/qyn-$role" ] || fail "this installer holds no qyn-$role to start at login: nothing changed"
  done
  version_order "$work" "$prefix" install ||
    fail "$version_problem: nothing changed. To go back to $qyn_version, uninstall QYN first."

  take_place "$work" "$prefix" || fail "cannot move QYN into $prefix"
  log "QYN $qyn_version installed in $prefix" >&9
  write_desktop_entries "$work/desktop" "$prefix" "$data_home/applications" ||
    fail "QYN is in $prefix, but its menu entries could not be written to $data_home/applications"
  install_icons "$prefix/icons" "$data_home/icons/hicolor" ||
    say "The menu icons could not be written to $data_home/icons."
  write_user_units "$work/systemd" "$prefix" "$data_home/systemd/user" ||
    say "The systemd user units could not be written to $data_home/systemd/user."
  for role in $autostart_roles; do
    if write_autostart_entry "$work/desktop" "$prefix" "$autostart_folder" "$role"; then
      say "qyn-$role starts at login ($autostart_folder/app.qyn.$role.desktop)."
    else
      fail "QYN is in $prefix, but the login start could not be written to $autostart_folder"
    fi
  done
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
  if [ -d "$(dirname "$prefix")" ]; then
    lock_folder "$prefix" 0 ||
      fail "a QYN installer is working on $prefix: wait until it has finished, then run this one again"
    remove_leftovers "$prefix" >&9
  fi
  rm -rf "$prefix" || fail "cannot remove $prefix"
  remove_desktop_entries "$data_home/applications" "$prefix"
  remove_autostart_entries "$autostart_folder" "$prefix"
  remove_user_units "$data_home/systemd/user" "$prefix"
  has_desktop_entries "$data_home/applications" || remove_icons "$data_home/icons/hicolor"
  update-desktop-database -q "$data_home/applications" > /dev/null 2>&1 || true
  say "QYN is removed from $prefix. Its configuration, logs and shop data are kept"
  say "(${XDG_CONFIG_HOME:-$HOME/.config}/app.qyn.admin, $data_home/app.qyn.admin, $data_home/QYN)."
}

# --- update ------------------------------------------------------------------------------------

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

# wait_until_unused FOLDER: succeeds once no program runs from FOLDER, within the time allowed;
# it looks twice a second, each look going through every process.
wait_until_unused() {
  checks=$((in_use_wait_seconds * 2))
  while running_from "$1"; do
    [ "$checks" -gt 0 ] || return 1
    sleep 0.5
    checks=$((checks - 1))
  done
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

  lock_folder "$installed" "$lock_wait_seconds" ||
    reopen_unchanged "another QYN installer kept working on $installed"
  checkpoint locked
  # Another role opened meanwhile would keep running the replaced files.
  wait_until_unused "$installed" ||
    reopen_unchanged "process $found_process runs from $installed"
  remove_leftovers "$installed"

  check_payload || reopen_unchanged "$payload_problem"
  make_work_folder "$installed" update || reopen_unchanged "cannot write into $parent"
  if ! unpack_payload "$work" || [ ! -x "$work/app/$role_executable" ]; then
    remove_work "$work"
    reopen_unchanged "the new copy could not be unpacked (is the disk full?)"
  fi
  checkpoint unpacked
  if ! version_order "$work" "$installed" update; then
    remove_work "$work"
    reopen_unchanged "$version_problem"
  fi
  if ! take_place "$work" "$installed"; then
    remove_work "$work"
    reopen_unchanged "the new copy could not take the installed folder's place"
  fi
  checkpoint replaced
  log "swapped in the new copy; starting it"

  # The last line of the log is written once nothing of the update is left.
  start_role "$installed" "$role_executable" "$work/started.log"
  checkpoint started
  if keeps_running "$started_pid"; then
    checkpoint kept
    remove_work "$work"
    remove_staged_archive
    log "QYN $qyn_version runs (process $started_pid); the old copy is removed"
  else
    sed 's/^/    /' "$work/started.log" 2>/dev/null
    if "$work/$helper_name" replace "$installed" "$work/app"; then
      checkpoint rolled-back
      remove_work "$work"
      remove_staged_archive
      start_role "$installed" "$role_executable" /dev/null
      log "the new copy did not start: the old copy is back and reopened"
    else
      # Without its mark the old copy is nobody's leftover: it stays for support to restore.
      rm -f "$work/$work_mark"
      log "the new copy did not start and the old copy could not be put back: it is in $work/app"
    fi
    exit 1
  fi
}

# --- command line ------------------------------------------------------------------------------

mode=install
prefix=""
autostart_roles=""
update_executable=""
wait_pid=""
while [ $# -gt 0 ]; do
  case $1 in
    --prefix | --update | --wait | --autostart)
      [ $# -ge 2 ] || fail "$1 needs a value (see --help)"
      case $1 in
        --prefix) prefix=$2 ;;
        --autostart) autostart_roles="$autostart_roles $2" ;;
        --update) mode=update update_executable=$2 ;;
        --wait) wait_pid=$2 ;;
      esac
      shift 2
      ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    --autostart=*) autostart_roles="$autostart_roles ${1#--autostart=}"; shift ;;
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
  autostart_folder=${XDG_CONFIG_HOME:-$HOME/.config}/autostart
fi
[ -z "$autostart_roles" ] || [ "$mode" = install ] ||
  fail "--autostart goes with an installation (see --help)"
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
