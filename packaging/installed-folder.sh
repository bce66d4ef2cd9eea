# What the package and the per-user installer share about an installed folder: its roles, its
# desktop entries and icons, and the mark of a folder the system's package manager keeps.
# POSIX sh, sourced by packaging/deb/make-deb.sh and built into the installer. POSIX functions
# have no local variables: every variable set here starts with "entries_".

# The roles whose executables a folder may hold; each has a desktop entry app.qyn.<role>.
qyn_roles="admin client tv"

# In a folder the package manager installed: the shell never updates such a folder itself.
package_manager_marker=.managed-by-package-manager

# The version of the copy a folder holds, one line, written as the folder is installed: an
# update may only replace it with a newer one.
installed_version_file=.installed-version

# Prints a path as one argument of an Exec key: quoted when it needs to be, with the quoting
# rule's escapes (\ " ` $) and then the string rule's (\), and % doubled.
desktop_exec_argument() {
  case $1 in
    *[!A-Za-z0-9/._+-]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
      ;;
    *) printf '%s' "$1" ;;
  esac
}

# Prints the command of a systemd unit's ExecStart that runs the program at a path. systemd
# takes no quote or backslash in a program's name, so a path that needs quoting is handed to env
# as an argument instead: quoted, with the C escapes of \\ and ", and % and $ doubled
# (specifiers and variables).
systemd_exec_command() {
  case $1 in
    *[!A-Za-z0-9/._+-]*)
      printf '/usr/bin/env "%s"' \
        "$(printf '%s' "$1" | sed -e 's/[\\"]/\\&/g' -e 's/%/%%/g' -e 's/\$/$$/g')"
      ;;
    *) printf '%s' "$1" ;;
  esac
}

# What a role is started with when nobody is there to ask: the tv role fills its screen.
role_start_arguments() {
  case $1 in
    tv) printf ' --fullscreen' ;;
  esac
}

# write_from_template TEMPLATE FILE KEY VALUE: FILE is TEMPLATE with the line of KEY set to
# KEY=VALUE; written beside FILE and renamed, so that a reader never finds it half written.
write_from_template() {
  QYN_TEMPLATE_KEY=$3 QYN_TEMPLATE_LINE="$3=$4" \
    awk 'index($0, ENVIRON["QYN_TEMPLATE_KEY"] "=") == 1 { print ENVIRON["QYN_TEMPLATE_LINE"]; next }
         { print }' "$1" > "$2.new" &&
    chmod 644 "$2.new" && mv -f "$2.new" "$2"
}

# write_desktop_entries TEMPLATES INSTALLED_FOLDER APPLICATIONS_FOLDER [EXEC_FOLDER]
# Writes the entry of every role whose executable INSTALLED_FOLDER holds, its Exec pointing at
# EXEC_FOLDER (by default INSTALLED_FOLDER: a package builds in one folder what runs from another).
write_desktop_entries() {
  entries_exec_folder=${4:-$2}
  mkdir -p "$3" || return 1
  for entries_role in $qyn_roles; do
    [ -f "$2/qyn-$entries_role" ] || continue
    write_from_template "$1/app.qyn.$entries_role.desktop" "$3/app.qyn.$entries_role.desktop" \
      Exec "$(desktop_exec_argument "$entries_exec_folder/qyn-$entries_role")" || return 1
  done
}

# The Exec line of a role's entry in the autostart folder.
autostart_exec_line() {
  printf 'Exec=%s%s' "$(desktop_exec_argument "$2/qyn-$1")" "$(role_start_arguments "$1")"
}

# write_autostart_entry TEMPLATES INSTALLED_FOLDER AUTOSTART_FOLDER ROLE: the role starts at
# login, as it starts unattended.
write_autostart_entry() {
  mkdir -p "$3" || return 1
  entries_line=$(autostart_exec_line "$4" "$2")
  write_from_template "$1/app.qyn.$4.desktop" "$3/app.qyn.$4.desktop" Exec "${entries_line#Exec=}"
}

# remove_autostart_entries AUTOSTART_FOLDER INSTALLED_FOLDER: the entries that start what
# INSTALLED_FOLDER holds; the user's own entries stay.
remove_autostart_entries() {
  for entries_role in $qyn_roles; do
    entries_file=$1/app.qyn.$entries_role.desktop
    if grep -qxF "$(autostart_exec_line "$entries_role" "$2")" "$entries_file" 2>/dev/null; then
      rm -f "$entries_file"
    fi
  done
}

# The ExecStart line of a role's systemd user unit.
unit_exec_line() {
  printf 'ExecStart=%s%s' "$(systemd_exec_command "$2/qyn-$1")" "$(role_start_arguments "$1")"
}

# write_user_units TEMPLATES INSTALLED_FOLDER UNITS_FOLDER [EXEC_FOLDER]: the systemd user unit
# of every role whose executable INSTALLED_FOLDER holds, starting it from EXEC_FOLDER (by
# default INSTALLED_FOLDER).
write_user_units() {
  entries_exec_folder=${4:-$2}
  mkdir -p "$3" || return 1
  for entries_role in $qyn_roles; do
    [ -f "$2/qyn-$entries_role" ] || continue
    entries_line=$(unit_exec_line "$entries_role" "$entries_exec_folder")
    write_from_template "$1/qyn-$entries_role.service" "$3/qyn-$entries_role.service" \
      ExecStart "${entries_line#ExecStart=}" || return 1
  done
}

# remove_user_units UNITS_FOLDER INSTALLED_FOLDER: the units that start what INSTALLED_FOLDER
# holds; a unit of another installation stays.
remove_user_units() {
  for entries_role in $qyn_roles; do
    entries_file=$1/qyn-$entries_role.service
    if grep -qxF "$(unit_exec_line "$entries_role" "$2")" "$entries_file" 2>/dev/null; then
      rm -f "$entries_file"
    fi
  done
}

# remove_desktop_entries APPLICATIONS_FOLDER INSTALLED_FOLDER: the entries that start what
# INSTALLED_FOLDER holds; an entry of another installation stays.
remove_desktop_entries() {
  for entries_role in $qyn_roles; do
    entries_file=$1/app.qyn.$entries_role.desktop
    if grep -qxF "Exec=$(desktop_exec_argument "$2/qyn-$entries_role")" "$entries_file" \
      2>/dev/null; then
      rm -f "$entries_file"
    fi
  done
}

# has_desktop_entries APPLICATIONS_FOLDER: whether any QYN entry is left.
has_desktop_entries() {
  for entries_role in $qyn_roles; do
    [ -f "$1/app.qyn.$entries_role.desktop" ] && return 0
  done
  return 1
}

# The application icon by size, in the hicolor theme; the folder's icons/ holds them by name.
qyn_icon_sizes="32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png 512x512:icon.png"

# install_icons ICONS_FOLDER HICOLOR_FOLDER
install_icons() {
  for entries_icon in $qyn_icon_sizes; do
    entries_size=${entries_icon%%:*}
    [ -f "$1/${entries_icon#*:}" ] || continue
    mkdir -p "$2/$entries_size/apps" &&
      cp "$1/${entries_icon#*:}" "$2/$entries_size/apps/qyn.png" &&
      chmod 644 "$2/$entries_size/apps/qyn.png" || return 1
  done
}

# remove_icons HICOLOR_FOLDER
remove_icons() {
  for entries_icon in $qyn_icon_sizes; do
    rm -f "$1/${entries_icon%%:*}/apps/qyn.png"
  done
}
