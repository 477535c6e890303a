# shellcheck shell=bash
# updater_tag FACT: the META tag name the Updater reads FACT from (Author, ProductName, Version, ...),
# read from the one table in app/settings/UpdaterTags.h.
updater_tag() {
  local table
  table="$(dirname "${BASH_SOURCE[0]}")/../../app/settings/UpdaterTags.h"
  sed -n "s/^ *static constexpr std::string_view $1 = \"\\([^\"]*\\)\";\$/\\1/p" "$table"
}
