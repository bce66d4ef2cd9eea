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

# write_desktop_entries TEMPLATES INSTALLED_FOLDER APPLICATIONS_FOLDER [EXEC_FOLDER]
# Writes the entry of every role whose executable INSTALLED_FOLDER holds, its Exec pointing at
# EXEC_FOLDER (by default INSTALLED_FOLDER: a package builds in one folder what runs from another).
write_desktop_entries() {
  entries_exec_folder=${4:-$2}
  mkdir -p "$3" || return 1
  for entries_role in $qyn_roles; do
    [ -f "$2/qyn-$entries_role" ] || continue
    entries_file=$3/app.qyn.$entries_role.desktop
    QYN_EXEC_LINE="Exec=$(desktop_exec_argument "$entries_exec_folder/qyn-$entries_role")" \
      awk '/^Exec=/ { print ENVIRON["QYN_EXEC_LINE"]; next } { print }' \
      "$1/app.qyn.$entries_role.desktop" > "$entries_file.new" &&
      chmod 644 "$entries_file.new" && mv -f "$entries_file.new" "$entries_file" || return 1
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
