# The random-number streams of a fit. A fit draws only from its own streams, so the user's
# generator is left exactly as it was.

# A function that puts the session's random-number state back as it is now. The kind is
# restored as well: without a saved seed, removing .Random.seed alone would leave the
# session on whatever kind was set in between.
session_rng_restorer <- function() {
  global <- globalenv()
  had_seed <- exists(".Random.seed", envir = global, inherits = FALSE)
  old <- if (had_seed) get(".Random.seed", envir = global, inherits = FALSE)
  kind <- RNGkind()
  function() {
    suppressWarnings(RNGkind(kind[1L], kind[2L], kind[3L]))
    if (had_seed) {
      assign(".Random.seed", old, envir = global)
    } else if (exists(".Random.seed", envir = global, inherits = FALSE)) {
      rm(".Random.seed", envir = global)
    }
  }
}

# Independent L'Ecuyer-CMRG streams derived from one seed.
chain_streams <- function(seed, n) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  # The normal and sample kinds are part of a stream (.Random.seed[1] encodes them): fixed
  # here, so a seed gives the same draws whatever kinds the session was left with.
  suppressWarnings(RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection"))
  set.seed(seed)
  streams <- vector("list", n)
  s <- current_stream()
  for (k in seq_len(n)) {
    s <- parallel::nextRNGStream(s)
    streams[[k]] <- s
  }
  streams
}

current_stream <- function() get(".Random.seed", envir = globalenv(), inherits = FALSE)

# Evaluate `expr` with the generator set to `stream`.
with_stream <- function(stream, expr) {
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  assign(".Random.seed", stream, envir = globalenv())
  expr
}

# Evaluate `expr` after set.seed(seed) with R's default generator kinds, so that a seed
# gives the same numbers whatever kind the session uses; NULL uses the session's stream
# as it is and leaves it advanced.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  restore_rng <- session_rng_restorer()
  on.exit(restore_rng())
  suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rejection"))
  set.seed(seed)
  expr
}
