#!/usr/bin/env bash
# The update server as static files: what any web server or object store can serve.
#
#   update-site.sh endpoint BASE_URL
#       prints the endpoint template a release is built with for a site at BASE_URL
#   update-site.sh publish INSTALLER VERSION SECRET_KEY BASE_URL SITE_FOLDER
#       signs the installer with the minisign secret key and lays out, under SITE_FOLDER:
#         shop/admin/linux/x86_64/update.json             the update answer
#         shop/admin/linux/x86_64/<installer>             the installer, the update package
#         shop/admin/linux/x86_64/<installer>.minisig     its signature
#
# A static server cannot answer for every installed version in the path, and it need not:
# the shell offers only a version newer than its own, so one answer serves every version. The
# installed version travels as a query, which a static server ignores and an update server
# of its own may still read: {{target}} and {{arch}} choose the folder, as they would choose
# the answer.
set -euo pipefail

answer_path='shop/admin/{{target}}/{{arch}}/update.json'

endpoint() {
  printf '%s/%s?current_version={{current_version}}\n' "${1%/}" "$answer_path"
}

publish() {
  local installer=$1 version=$2 secret_key=$3 base_url=${4%/} site=$5
  local platform_path=${answer_path//\{\{target\}\}/linux}
  platform_path=$(dirname "${platform_path//\{\{arch\}\}/x86_64}")
  local folder="$site/$platform_path" name
  name=$(basename "$installer")
  mkdir -p "$folder"
  cp "$installer" "$folder/$name.part"
  mv "$folder/$name.part" "$folder/$name"
  # minisign asks for the key's password, if it has one.
  minisign -S -s "$secret_key" -m "$folder/$name" -x "$folder/$name.minisig" \
    -t "QYN $version linux-x86_64 $name"

  # Written last and whole: a server never hands out an answer whose package is not there.
  QYN_VERSION=$version QYN_URL="$base_url/$platform_path/$name" \
  QYN_NOTES=${QYN_RELEASE_NOTES:-"QYN $version"} \
  QYN_SIGNATURE=$(base64 -w 0 "$folder/$name.minisig") \
  QYN_PUB_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ) \
    node -e '
      const env = process.env;
      const answer = {
        version: env.QYN_VERSION,
        notes: env.QYN_NOTES,
        pub_date: env.QYN_PUB_DATE,
        platforms: { "linux-x86_64": { url: env.QYN_URL, signature: env.QYN_SIGNATURE } },
      };
      process.stdout.write(JSON.stringify(answer, null, 2) + "\n");
    ' > "$folder/update.json.part"
  mv "$folder/update.json.part" "$folder/update.json"
}

case ${1:-} in
  endpoint)
    [ $# -eq 2 ] || { echo "usage: $0 endpoint BASE_URL" >&2; exit 2; }
    endpoint "$2"
    ;;
  publish)
    [ $# -eq 6 ] || {
      echo "usage: $0 publish INSTALLER VERSION SECRET_KEY BASE_URL SITE_FOLDER" >&2
      exit 2
    }
    publish "$2" "$3" "$4" "$5" "$6"
    ;;
  *)
    echo "usage: $0 endpoint BASE_URL | publish INSTALLER VERSION SECRET_KEY BASE_URL SITE_FOLDER" >&2
    exit 2
    ;;
esac
