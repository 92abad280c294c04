#!/bin/sh
# Writes the message template of the window's texts to $1 (po/upgrade.pot
# when none is given), from the updater's sources: what the window shows
# through translated() or builds from words marked N_(), and what its
# shown words are made of (refuse's words, the bar's and the label's
# setters' literal texts). Console lines are never extracted.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
out=${1:-$here/upgrade.pot}
cd "$top"
# The folders the updater is built from; tests and the publisher's tool
# show no window.
files=$(ls app/*.cpp check/*.cpp common/*.cpp delta/*.cpp download/*.cpp files/*.cpp format/*.cpp \
  gui/*.cpp platform/*.cpp transfer/*.cpp upgrade/*.cpp | LC_ALL=C sort)
# shellcheck disable=SC2086
xgettext --language=C++ --from-code=UTF-8 --package-name=upgrade --sort-by-file \
  --keyword --keyword=translated --keyword=N_ --keyword=refuse:1 --keyword=show_stop_reason:1 \
  --keyword=set_bar_text:1 --keyword=show_label_text:1 --keyword=end_unstarted:1 --keyword=end_install:2 \
  --add-location=file \
  -o "$out" $files
