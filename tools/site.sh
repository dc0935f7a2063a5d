#!/usr/bin/env bash
# Builds the documentation site with pkgdown (_pkgdown.yml: the reference grouped by task,
# the vignettes and the articles of vignettes/articles) into ./site. Runs
# pkgdown::check_pkgdown() first and fails on any warning of the check or the build.
# korvane is installed into a temporary library, unless KORVANE_LIB names a library that
# already holds it (tools/test.sh passes the one it built).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

[ -n "${KORVANE_SKIP_SETUP:-}" ] || bash tools/setup.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=${KORVANE_LIB:-}
if [ -z "$lib" ]; then
  lib="$work/lib"
  mkdir -p "$lib"
  echo "site: installing korvane into a temporary library"
  R CMD INSTALL --no-test-load -l "$lib" . > "$work/install.log" 2>&1 || {
    cat "$work/install.log"
    exit 1
  }
fi

echo "site: checking _pkgdown.yml and building into $top/site"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript - <<'RS'
# The site is built from the repository alone: pkgdown asks no package registry whether
# korvane is published there.
options(pkgdown.internet = FALSE)
warnings_seen <- character()
collect <- function(w) {
  warnings_seen <<- c(warnings_seen, conditionMessage(w))
  invokeRestart("muffleWarning")
}
withCallingHandlers({
  pkgdown::check_pkgdown()
  pkgdown::build_site(devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE)
}, warning = collect)

# The README links the vignettes and articles by their source files, which is what a reader
# of the repository follows; on the site's home page they point to the built pages.
home <- file.path("site", "index.html")
html <- readLines(home, encoding = "UTF-8")
html <- gsub('href="vignettes/(articles/)?([A-Za-z0-9_-]+)\\.Rmd"', 'href="articles/\\2.html"', html)
writeLines(html, home, useBytes = TRUE)

if (length(warnings_seen)) {
  cat("site: the build warned:\n", paste0("  ", warnings_seen, "\n"), sep = "")
  quit(status = 1)
}
cat("site: built without warnings; open site/index.html\n")
RS
