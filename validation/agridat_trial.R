# A trial of the agridat package with its genotype and environment labels as strings, the
# form the validation scripts fit. Sourced by them.
agri <- function(name) {
  env <- new.env()
  utils::data(list = name, package = "agridat", envir = env)
  d <- env[[name]]
  d$gen <- as.character(d$gen)
  d$env <- as.character(d$env)
  d
}
