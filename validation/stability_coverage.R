# Coverage of the stability models' prediction intervals on held-out cells and plots of
# replicated public trials (cv_check(), 10 folds over cells): the deviation-variance
# prior's default scale against the alternatives. Writes
# validation/results/stability_coverage.md.
#
#   Rscript validation/stability_coverage.R    (R_LIBS pointing at an installed korvane)

suppressPackageStartupMessages(library(korvane))
here <- if (dir.exists("validation")) "validation" else "."
future::plan(future::sequential)
cache_dir <- Sys.getenv("KOR_STAB_CACHE", "")
source(file.path(here, "cache.R"))

# name, environment columns, replicate column (NA: one plot per cell), response
trials <- list(
  huehn.wheat = list("env", NA, "yield"),
  kang.maize = list("env", NA, "yield"),
  pacheco.soybean = list("env", NA, "yield"),
  vargas.wheat2.yield = list("env", NA, "yield"),
  lin.unbalanced = list("loc", NA, "yield"),
  kang.peanut = list("env", "rep", "yield"),
  omer.sorghum = list("env", "rep", "yield"),
  linder.wheat = list("env", "block", "yield"),
  shaw.oats = list(c("env", "year"), "block", "yield"),
  dasilva.maize = list("env", "rep", "yield"),
  acorsi.grayleafspot = list("env", "rep", "y"),
  buntaran.wheat = list("loc", "rep", "yield"),
  onofri.winterwheat = list("year", "block", "yield"),
  damesa.maize = list("site", "rep", "yield")
)

replicated_trial <- function(name, columns) {
  frame <- new.env()
  utils::data(list = name, package = "agridat", envir = frame)
  d <- frame[[name]]
  d <- d[!is.na(d[[columns[[3]]]]), ]
  data.frame(gen = as.character(d$gen),
             env = do.call(paste, c(lapply(columns[[1]], function(k) as.character(d[[k]])),
                                    sep = ":")),
             rep = if (is.na(columns[[2]])) "1" else as.character(d[[columns[[2]]]]),
             y = d[[columns[[3]]]])
}

check_one <- function(d, model, priors) {
  replicate <- if (length(unique(d$rep)) > 1L) "rep"
  fit <- fit_stability(d, "y", "gen", "env", replicate = replicate, model = model,
                       priors = priors, chains = 2, iter = 1000, warmup = 500, seed = 1,
                       progress = FALSE)
  cc <- suppressWarnings(cv_check(fit, folds = 10))
  cov <- cc$coverage
  at <- function(unit, level) {
    x <- 100 * cov$coverage[cov$unit == unit & cov$level == level]
    if (length(x)) x else NA_real_
  }
  sd2 <- colMeans(as.matrix(posterior::as_draws_matrix(fit)[, grep("^sd2", posterior::variables(fit))]))
  data.frame(elpd = cc$summary$elpd, rmse = cc$summary$rmse, cells_50 = at("cells", 0.5),
             cells_90 = at("cells", 0.9), plots_90 = at("plots", 0.9),
             sigma2 = mean(posterior::as_draws_matrix(fit)[, "sigma2"]),
             sd2 = stats::median(sd2))
}

# the default scale of the deviation variances' prior, and v / 10, a share of the
# response variance
settings <- list(default = function(d) stability_priors(),
                 v10 = function(d) stability_priors(s2_d = stats::var(d$y) / 10))
models <- strsplit(Sys.getenv("KOR_STAB_MODELS", "eberhart_russell"), ",")[[1]]
rows <- list()
for (name in names(trials)) {
  d <- replicated_trial(name, trials[[name]])
  for (model in models) {
    for (s in names(settings)) {
      r <- cached(paste(name, model, s, sep = "-"), check_one(d, model, settings[[s]](d)))
      rows[[length(rows) + 1L]] <- cbind(data.frame(trial = name, model = model, prior = s), r)
      print(utils::tail(rows[[length(rows)]], 1))
    }
  }
}
tab <- do.call(rbind, rows)
print(tab)
if (!nzchar(Sys.getenv("KOR_STAB_MODELS"))) {
  md <- c("# Coverage of the stability models' prediction intervals", "",
          paste0("Made by `Rscript validation/stability_coverage.R` on ", Sys.Date(),
                 "; fits of 2 chains x 1000 iterations (500 warm-up), cv_check() over 10 ",
                 "folds of cells (seed 1). `prior`: the default scale of the deviation ",
                 "variances' prior (the trial's classical deviation variance) or `v10`, a ",
                 "tenth of the response variance. `cells_*`/`plots_90`: % of held-out cell ",
                 "means / plots inside 50/90 % prediction intervals (binomial SE of a 90 % ",
                 "coverage on n cells: 30 / sqrt(n) %); `sigma2`, `sd2`: posterior mean of ",
                 "the plot error variance and median over genotypes of the deviation ",
                 "variances' posterior means."), "",
          paste("|", paste(names(tab), collapse = " | "), "|"),
          paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
          apply(format(tab, digits = 4), 1, function(r) {
            paste("|", paste(trimws(r), collapse = " | "), "|")
          }))
  writeLines(md, file.path(here, "results", "stability_coverage.md"))
}
