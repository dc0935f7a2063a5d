#!/usr/bin/env bash
# Installs everything korvane, its web app (and its browser tests, in headless Chromium), its
# tests, its main job, its validation, its benchmark and its documentation site need.
# Debian's prebuilt r-cran-* packages first (they match this machine's R); CRAN, through the
# repository R is configured with, only for what Debian lacks. Safe to run again.
set -euo pipefail

debian_pkgs=(
  r-base-dev
  r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-cli r-cran-rlang
  r-cran-posterior r-cran-loo r-cran-coda r-cran-matrixstats
  r-cran-future r-cran-future.apply r-cran-progressr
  r-cran-ggplot2 r-cran-ggrepel r-cran-bayesplot
  r-cran-roxygen2 r-cran-pkgbuild r-cran-knitr r-cran-rmarkdown pandoc r-cran-openxlsx r-cran-xml2
  r-cran-pkgdown
  jags r-cran-rjags
  r-cran-shiny r-cran-bslib r-cran-dt r-cran-callr r-cran-processx r-cran-zip
  r-cran-promises r-cran-later
  chromium libssl-dev
  r-cran-lme4 r-cran-glmmtmb
)
# chromote drives the app's browser tests (its websocket dependency compiles against libssl)
cran_pkgs=(agridat chromote)
# Debian package:CRAN package, from Debian when its archive has the package, else from CRAN
# (running chains on a cluster through batchtools' schedulers)
either_pkgs=(r-cran-batchtools:batchtools r-cran-future.batchtools:future.batchtools)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${debian_pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
for pair in "${either_pkgs[@]}"; do
  deb=${pair%%:*}
  installed "$deb" && continue
  candidate=$(apt-cache policy "$deb" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  if [ -n "$candidate" ] && [ "$candidate" != "(none)" ]; then
    missing+=("$deb")
  else
    cran_pkgs+=("${pair##*:}")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

Rscript - "${cran_pkgs[@]}" <<'RS'
pkgs <- commandArgs(trailingOnly = TRUE)
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  stop("setup: R has no CRAN repository configured (options('repos'))")
}
need <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(need)) {
  message("setup: installing from CRAN: ", paste(need, collapse = ", "))
  utils::install.packages(need, repos = repos, quiet = TRUE)
  still <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("setup: could not install ", paste(still, collapse = ", "))
}
RS
echo "setup: done"
